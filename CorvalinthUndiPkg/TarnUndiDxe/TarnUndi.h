/** @file
  The driver's private header: the per-port record UndiPrivateData, the
  adapter state AdapterData, the DMA buffer record and the driver-wide state
  shared by the driver core, the UNDI commands, the adapter layer and the
  management protocols.
**/

#ifndef TARN_UNDI_H_
#define TARN_UNDI_H_

#include "EdkIncludes.h"
#include "UndiNvData.h"
#include "hw/Hw.h"

constexpr UINTN   UNDI_MAX_DEVICES            = 256;
constexpr UINT32  UNDI_DRIVER_BINDING_VERSION = 0x01000000;
constexpr UINT32  UNDI_PRIVATE_DATA_SIGNATURE = SIGNATURE_32 ('P', 'R', '0', 'x');
/// Most records, and most children, that the 8-bit !PXE IFcnt can count.
constexpr UINTN   MAX_INTERFACE_COUNT = 255;
/// UNDI 3.1, as NII 3.1 clients expect it: the !PXE MinorVer and the NII's.
constexpr UINT8   PXE_MINOR_VERSION_31 = 0x10;

constexpr UINT16  TX_RING_SIZE   = 128;
constexpr UINT16  RX_RING_SIZE   = 128;
/// Frames the transmit ring holds at once: one slot always stays free (see Transmit.cpp).
constexpr UINT16  TX_FRAMES_IN_FLIGHT = TX_RING_SIZE - 1;
constexpr UINT32  RX_BUFFER_SIZE = 8192;
constexpr UINT32  MAX_MCAST_ADDRESSES = 8;

/// Size of one transmit or receive descriptor (Descriptors.h lays them out).
constexpr UINTN  DESCRIPTOR_BYTES   = 16;
constexpr UINTN  TX_RING_BYTES      = TX_RING_SIZE * DESCRIPTOR_BYTES;
constexpr UINTN  RX_RING_BYTES      = RX_RING_SIZE * DESCRIPTOR_BYTES;
constexpr UINTN  STATUS_BLOCK_BYTES = 0x10;
constexpr UINTN  RX_BUFFERS_BYTES   = RX_RING_SIZE * RX_BUFFER_SIZE;

static_assert ((TX_RING_BYTES == 0x800) && (RX_RING_BYTES == 0x800) && (RX_BUFFERS_BYTES == 0x100000), "the port's DMA buffer sizes");

/// One bus-master buffer: host address, device address, size, mapping token.
struct DmaBuffer {
  UINT64                  HostAddress;
  EFI_PHYSICAL_ADDRESS    DeviceAddress;
  UINTN                   Size;
  VOID                    *Mapping;
};

static_assert (sizeof (DmaBuffer) == 32, "DmaBuffer is four 64-bit fields");

/// The UNDI caller's callbacks (UNDI 3.1 argument lists, Unique_ID first).
typedef VOID (EFIAPI *UNDI_DELAY_CALLBACK)(UINT64 UniqueId, UINT64 Microseconds);
typedef VOID (EFIAPI *UNDI_BLOCK_CALLBACK)(UINT64 UniqueId, UINT32 Enable);

/// The same callbacks of a UNDI 3.0 caller, whose argument lists carry no Unique_ID.
typedef VOID (EFIAPI *UNDI30_DELAY_CALLBACK)(UINTN Microseconds);
typedef VOID (EFIAPI *UNDI30_BLOCK_CALLBACK)(UINT32 Enable);

/// The per-port adapter state, embedded in UndiPrivateData.
struct AdapterData {
  UINT16                 UndiState;
  HwData                 Hw;
  UINT64                 PciBus;
  UINT64                 PciDevice;
  UINT64                 PciFunction;
  PXE_MAC_ADDR           BroadcastAddress;
  UINT8                  PciConfig[256];
  UINT64                 HwInitialized;
  UINT32                 ModuleUnsupported;
  UINT64                 AdapterBusy;
  UINT16                 InitLinkSpeed;
  UINT8                  InitDuplexMode;
  UINT8                  DetectCable;
  UINT8                  InitLoopbackMode;
  UINT8                  HwStarted;
  UINT64                 Unique_ID;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  UINT64                 SavedPciAttributes;
  UNDI_DELAY_CALLBACK    Delay;
  UINT64                 Virt2Phys;
  UNDI_BLOCK_CALLBACK    Block;
  BOOLEAN                Callbacks30;   ///< START gave a UNDI 3.0 CPB: Delay and Block take the 3.0 argument lists.
  UINT64                 Mem_IO;
  UINT64                 Map_Mem;
  UINT64                 UnMap_Mem;
  UINT64                 Sync_Mem;
  DmaBuffer              TxRing;
  DmaBuffer              RxRing;
  DmaBuffer              StatusBlock;
  DmaBuffer              RxBuffers;
  UINT16                 RxFilterFlags;
  UINT8                  InterruptEnables;
  UINT16                 McastCount;
  PXE_MAC_ADDR           McastList[MAX_MCAST_ADDRESSES];
  UINT16                 RxNextIndex;
  UINT16                 TxNextToUse;
  UINT8                  RxEnabled;
  UINT16                 TxNextToClean;
  DmaBuffer              TxSlots[TX_RING_SIZE];
};

/// The per-port record that Start creates and Stop frees.
struct UndiPrivateData {
  UINTN                                        Signature;
  UINTN                                        Index;
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL    Nii;
  UNDI_NII_POINTER_PROTOCOL                    NiiPointer;
  EFI_HANDLE                                   ControllerHandle;
  EFI_HANDLE                                   DeviceHandle;
  EFI_HANDLE                                   HiiDriverHandle;
  EFI_DEVICE_PATH_PROTOCOL                     *ControllerDevicePath;
  EFI_DEVICE_PATH_PROTOCOL                     *DevicePath;
  ::AdapterData                                AdapterData;
  CONST CHAR16                                 *BrandingName;
  EFI_HII_HANDLE                               HiiHandle;
  EFI_UNICODE_STRING_TABLE                     *ControllerNameTable;
  EFI_HII_CONFIG_ACCESS_PROTOCOL               ConfigAccess;
  UndiNVData                                   NvData;
  EFI_HII_DATABASE_PROTOCOL                    *HiiDatabase;
  EFI_HII_STRING_PROTOCOL                      *HiiString;
  EFI_HII_CONFIG_ROUTING_PROTOCOL              *HiiConfigRouting;
  EFI_FORM_BROWSER2_PROTOCOL                   *FormBrowser2;
  UNDI_STOP_START_PROTOCOL                     StopStart;
  EFI_ADAPTER_INFORMATION_PROTOCOL             AdapterInfo;
  UINT8                                        PortStarted;
  BOOLEAN                                      InterfaceCounted;   ///< The child exists and is counted in mUndiInterfaceCount.
};

//
// From an embedded protocol instance to its record; the signature is checked
// (debug builds assert "CR has Bad Signature" on a mismatch).
//
inline UndiPrivateData *
PrivateFromNii (EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii)
{
  return CR (Nii, UndiPrivateData, Nii, UNDI_PRIVATE_DATA_SIGNATURE);
}

inline UndiPrivateData *
PrivateFromStopStart (UNDI_STOP_START_PROTOCOL *StopStart)
{
  return CR (StopStart, UndiPrivateData, StopStart, UNDI_PRIVATE_DATA_SIGNATURE);
}

inline UndiPrivateData *
PrivateFromConfigAccess (CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess)
{
  return CR (ConfigAccess, UndiPrivateData, ConfigAccess, UNDI_PRIVATE_DATA_SIGNATURE);
}

inline UndiPrivateData *
PrivateFromAdapterInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *AdapterInfo)
{
  return CR (AdapterInfo, UndiPrivateData, AdapterInfo, UNDI_PRIVATE_DATA_SIGNATURE);
}

inline UndiPrivateData *
PrivateFromAdapter (AdapterData *Adapter)
{
  return CR (Adapter, UndiPrivateData, AdapterData, UNDI_PRIVATE_DATA_SIGNATURE);
}

/// A UTF-16 literal as the CHAR16 string EDK II expects.
#define TEXT16(s)  (reinterpret_cast<CONST CHAR16 *>(u"" s))

/// What UndiDriverEntry installed on the image handle, so that a failed entry and Unload remove exactly that.
struct DriverSetupSteps {
  BOOLEAN    DriverBinding;
  BOOLEAN    ManagementProtocols;   ///< Component Name and Name 2, Driver Diagnostics and Diagnostics 2, Driver Health.
  BOOLEAN    SupportedEfiVersion;
};

//
// Driver-wide state.
//
/**
  The UNDI_MAX_DEVICES slots of port records, indexed by interface number.
  The slots live in the driver-wide tables the entry point allocates (not in
  the image, where they would be 2 KiB of zeros); before the entry point and
  after Unload there are none, and a walk over the table visits nothing.
**/
struct UndiDeviceTable {
  UndiPrivateData    **Slots;

  UndiPrivateData *&
  operator[] (
    UINTN  Slot
    ) const
  {
    return Slots[Slot];
  }

  UndiPrivateData **
  begin (
    ) const
  {
    return Slots;
  }

  UndiPrivateData **
  end (
    ) const
  {
    return (Slots == NULL) ? Slots : Slots + UNDI_MAX_DEVICES;
  }
};

extern UndiDeviceTable                              UndiDeviceList;
extern UINT16                                       mUndiRecordCount;
extern UINT16                                       mUndiInterfaceCount;
extern VOID                                         *mUndiPxeAllocation;
extern PXE_SW_UNDI                                  *mUndiPxe;
extern EFI_EVENT                                    mExitBootServicesEvent;
extern BOOLEAN                                      mExitBootServicesDone;

/**
  The interface numbers the UNDI entry point's per-frame path takes: below
  IFcnt + 1 while boot services last, none (0) before the first count, after
  ExitBootServices and after Unload.  Every other CDB goes through the full
  checks, which read IFcnt itself.
**/
extern UINT16                                       mUndiEntryIfLimit;

/**
  The ports the UNDI entry point's per-frame path takes, by interface
  number: the adapter state of each slot's record whose hardware this
  driver brought up, else NULL.  Set with HwStarted, cleared with the slot;
  in the driver-wide tables.
**/
extern AdapterData                                  **mUndiEntryPorts;
extern DriverSetupSteps                             mDriverSetup;
extern EFI_DRIVER_BINDING_PROTOCOL                  gUndiDriverBinding;
extern EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL    gUndiSupportedEfiVersion;
extern EFI_COMPONENT_NAME_PROTOCOL                  gUndiComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL                 gUndiComponentName2;
extern EFI_DRIVER_DIAGNOSTICS_PROTOCOL              gUndiDriverDiagnostics;
extern EFI_DRIVER_DIAGNOSTICS2_PROTOCOL             gUndiDriverDiagnostics2;
extern EFI_DRIVER_HEALTH_PROTOCOL                   gUndiDriverHealth;

//
// Driver entry and global state.
//
extern "C" EFI_STATUS EFIAPI  UndiDriverEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI  UndiUnload (IN EFI_HANDLE ImageHandle);
VOID EFIAPI       UndiExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS RefreshPxeInterfaceCount (PXE_SW_UNDI *Pxe);
UndiPrivateData  *NextUndiDevice (UndiPrivateData *Record);

//
// Controller binding.
//
EFI_STATUS EFIAPI  UndiDriverSupported (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI  UndiDriverStart (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI  UndiDriverStop (IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer);

//
// UNDI entry point (its address is the !PXE EntryPoint).
//
VOID EFIAPI  UndiApiEntry (IN UINT64 Cdb);

//
// Component Name.
//
EFI_STATUS EFIAPI  UndiGetDriverName (IN EFI_COMPONENT_NAME_PROTOCOL *This, IN CHAR8 *Language, OUT CHAR16 **DriverName);
EFI_STATUS EFIAPI  UndiGetControllerName (IN EFI_COMPONENT_NAME_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle, IN CHAR8 *Language, OUT CHAR16 **ControllerName);
CONST CHAR16      *SelectBrandingName (UINT16 VendorId, UINT16 DeviceId, UINT16 SubsystemVendorId, UINT16 SubsystemId);
VOID               RegisterControllerNames (UndiPrivateData *Private);
[[nodiscard]] EFI_STATUS ManagedPortRecord (EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, EFI_HANDLE RecordHandle, UndiPrivateData **Private);

//
// Controller binding helpers, the child handle and the stop/start protocol.
//
UndiPrivateData   *FindUndiDevice (EFI_HANDLE ControllerHandle);
[[nodiscard]] EFI_STATUS RecordFromHandle (EFI_HANDLE Handle, EFI_HANDLE Agent, UndiPrivateData **Private);
[[nodiscard]] EFI_STATUS CloseControllerProtocols (EFI_HANDLE ControllerHandle, EFI_DRIVER_BINDING_PROTOCOL *This);
BOOLEAN            IsMacAddressNode (CONST EFI_DEVICE_PATH_PROTOCOL *Node);

/// What a Start has set up so far, so that a failure undoes exactly that: one bit a step, two bytes in all.
struct StartProgress {
  BOOLEAN    PciEnabled           : 1; ///< Attributes enabled and the DMA buffers allocated.
  BOOLEAN    OwnershipTaken       : 1; ///< This record set the controller's ownership bit.
  BOOLEAN    ControllerNiiPointer : 1;
  BOOLEAN    ChildCounted         : 1; ///< The child is counted in mUndiInterfaceCount.
  BOOLEAN    ChildStopStart       : 1; ///< The child handle exists.
  BOOLEAN    ChildDevicePath      : 1;
  BOOLEAN    ChildNiiPointer      : 1;
  BOOLEAN    ChildNii             : 1;
  BOOLEAN    ChildAdapterInfo     : 1;
};

[[nodiscard]] EFI_STATUS  CreateChild (EFI_DRIVER_BINDING_PROTOCOL *This, UndiPrivateData *Private, StartProgress &Progress);
VOID                      RemoveChild (UndiPrivateData *Private, CONST StartProgress &Progress);
[[nodiscard]] EFI_STATUS  StopChild (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UndiPrivateData *Private, EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI  StopUndi (IN UNDI_STOP_START_PROTOCOL *This);
EFI_STATUS EFIAPI  StartUndi (IN UNDI_STOP_START_PROTOCOL *This);

//
// DMA buffers.
//
[[nodiscard]] EFI_STATUS AllocateDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer);
[[nodiscard]] EFI_STATUS UnmapDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer);
[[nodiscard]] EFI_STATUS FreeDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer);
[[nodiscard]] EFI_STATUS  AllocatePortDmaBuffers (AdapterData *Adapter);
VOID                      ReleasePortDmaBuffers (AdapterData *Adapter);

//
// Adapter layer: bring-up and shutdown.
//
[[nodiscard]] EFI_STATUS InitializeHardware (AdapterData *Adapter);
[[nodiscard]] PXE_STATCODE InitializeAdapter (AdapterData *Adapter);
VOID           ConfigureInterruptRegisters (AdapterData *Adapter);
[[nodiscard]] PXE_STATCODE EnableReceive (AdapterData *Adapter);
[[nodiscard]] PXE_STATCODE DisableReceive (AdapterData *Adapter);
PXE_STATCODE StartMacReceive (AdapterData *Adapter);
PXE_STATCODE StopMacReceive (AdapterData *Adapter);
[[nodiscard]] PXE_STATCODE ApplyReceiveFilters (AdapterData *Adapter, UINT16 Flags);
PXE_STATCODE ApplyMulticastList (AdapterData *Adapter);
PXE_STATCODE ApplyInterruptEnables (AdapterData *Adapter);
PXE_STATCODE ShutdownAdapter (AdapterData *Adapter);
BOOLEAN        IsLinkUp (AdapterData *Adapter);
BOOLEAN        CheckModuleUnsupported (AdapterData *Adapter);
VOID           ClearReceiveFilterBits (AdapterData *Adapter, UINT16 Filters);
PXE_STATFLAGS  TakeInterruptCauses (AdapterData *Adapter);
VOID           QuiesceAdapter (AdapterData *Adapter);
VOID           EnableInternalLoopback (AdapterData *Adapter);
VOID           ForgetUndiCallbacks (AdapterData *Adapter);
VOID           DisableInternalLoopback (AdapterData *Adapter);

//
// Adapter layer: the controller's ownership bit, shared by every driver instance.
//
[[nodiscard]] EFI_STATUS  ReadOwnership (AdapterData *Adapter, BOOLEAN *Owned);
VOID                      ClaimOwnership (AdapterData *Adapter);
VOID                      ReleaseOwnership (AdapterData *Adapter);

//
// Adapter layer: transmit, receive and statistics.
//
//
// The per-frame operations and the doorbell lock use the firmware's calling
// convention, as the UNDI entry and the platform's services do: no registers
// to save at either boundary.
//
[[nodiscard]] PXE_STATCODE EFIAPI TransmitFrame (AdapterData *Adapter, VOID *Cpb, UINT16 OpFlags);
VOID          ReleaseTransmitBuffers (AdapterData *Adapter);
VOID EFIAPI    SetBlocking (AdapterData *Adapter, BOOLEAN On);
[[nodiscard]] PXE_STATCODE EFIAPI ReceiveFrame (AdapterData *Adapter, PXE_CPB_RECEIVE *Cpb, PXE_DB_RECEIVE *Db);
VOID          AccumulateStatistics (AdapterData *Adapter);
VOID          ResetStatistics (AdapterData *Adapter);
VOID          FillStatisticsDb (AdapterData *Adapter, PXE_DB_STATISTICS *Db);

//
// Setup page (HII form, strings and configuration access).
//
VOID        UndiHiiSetup (UndiPrivateData *Private);
[[nodiscard]] EFI_STATUS UpdateHiiStrings (UndiPrivateData *Private);
EFI_STATUS EFIAPI  UndiExtractConfig (IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Request, OUT EFI_STRING *Progress, OUT EFI_STRING *Results);
EFI_STATUS EFIAPI  UndiRouteConfig (IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Configuration, OUT EFI_STRING *Progress);
EFI_STATUS EFIAPI  UndiFormCallback (IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN EFI_IFR_TYPE_VALUE *Value, OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);
[[nodiscard]] EFI_STATUS ParseHexNumber (CONST CHAR16 *String, UINT8 **Bytes, UINTN *Length);
BOOLEAN     HexCharToNibble (CHAR16 Char, UINT8 *Nibble);

/// Set once a blink ran on CHANGING of Blink LEDs, so that the CHANGED after it does not blink again (all ports).
extern BOOLEAN  mBlinkOnChanging;

//
// Driver Health and Driver Diagnostics.
//
EFI_STATUS EFIAPI  UndiGetHealthStatus (IN EFI_DRIVER_HEALTH_PROTOCOL *This, IN EFI_HANDLE ControllerHandle OPTIONAL, IN EFI_HANDLE ChildHandle OPTIONAL, OUT EFI_DRIVER_HEALTH_STATUS *HealthStatus, OUT EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList OPTIONAL, OUT EFI_HII_HANDLE *FormHiiHandle OPTIONAL);
EFI_STATUS EFIAPI  UndiRepair (IN EFI_DRIVER_HEALTH_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL, IN EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify OPTIONAL);
[[nodiscard]] EFI_STATUS GetControllerHealth (UndiPrivateData *Private, EFI_DRIVER_HEALTH_STATUS *HealthStatus, EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList);
EFI_STATUS EFIAPI  UndiRunDiagnostics (IN EFI_DRIVER_DIAGNOSTICS_PROTOCOL *This, IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL, IN EFI_DRIVER_DIAGNOSTIC_TYPE DiagnosticType, IN CHAR8 *Language, OUT EFI_GUID **ErrorType, OUT UINTN *BufferSize, OUT CHAR16 **Buffer);
[[nodiscard]] EFI_STATUS RunLoopbackTest (AdapterData *Adapter, PXE_CPB_TRANSMIT *TransmitCpb);

//
// Adapter Information.
//
typedef EFI_STATUS (*AIP_GETTER)(EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize);
typedef EFI_STATUS (*AIP_SETTER)(EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID *InformationBlock, UINTN InformationBlockSize);

/// One information type the ports answer for.
struct AIP_TYPE_ENTRY {
  EFI_GUID      InformationType;
  AIP_GETTER    Getter;
  AIP_SETTER    Setter;
};

static_assert (sizeof (AIP_TYPE_ENTRY) == 32, "an information type entry is 32 bytes");

constexpr UINTN  AIP_MAX_TYPES = 20;

/// The AIP_MAX_TYPES information types of all ports, in the driver-wide tables; filled by the first Start and never cleared.
extern AIP_TYPE_ENTRY  *mAipTypeTable;
extern UINT8           mAipTypeCount;

EFI_STATUS AddAipType (CONST AIP_TYPE_ENTRY *Entry);
EFI_STATUS         GetMediaStateInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize);
EFI_STATUS         GetIpv6SupportInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize);
EFI_STATUS         GetMediaTypeInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize);
EFI_STATUS EFIAPI  UndiAipGetInformation (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, OUT VOID **InformationBlock, OUT UINTN *InformationBlockSize);
EFI_STATUS EFIAPI  UndiAipSetInformation (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, IN VOID *InformationBlock, IN UINTN InformationBlockSize);
EFI_STATUS EFIAPI  UndiAipGetSupportedTypes (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, OUT EFI_GUID **InfoTypesBuffer, OUT UINTN *InfoTypesBufferCount);

/// Rows of the branding table that Supported also consults for device ids.
struct BrandingEntry {
  UINT16    VendorId;
  UINT16    SubsystemVendorId;
  UINT16    DeviceId;
  UINT16    SubsystemId;
  UINT16    NameOffset;   ///< Where the row's name starts among the branding names, in characters.
};

constexpr UINTN               BRANDING_TABLE_ROWS = 4;
extern CONST BrandingEntry    BrandingTable[BRANDING_TABLE_ROWS];

#endif
