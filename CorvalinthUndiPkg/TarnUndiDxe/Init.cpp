/** @file
  Driver entry, unload and exit-boot-services handling, and the driver-wide
  state every port shares: the table of port records, the two counters and
  the one !PXE structure that all ports publish.
**/

#include "TarnUndi.h"

UndiDeviceTable  UndiDeviceList;
UINT16           mUndiRecordCount;
UINT16           mUndiInterfaceCount;
VOID             *mUndiPxeAllocation;
PXE_SW_UNDI      *mUndiPxe;
EFI_EVENT        mExitBootServicesEvent;
BOOLEAN          mExitBootServicesDone;
DriverSetupSteps mDriverSetup;

EFI_DRIVER_BINDING_PROTOCOL  gUndiDriverBinding = {
  UndiDriverSupported,
  UndiDriverStart,
  UndiDriverStop,
  UNDI_DRIVER_BINDING_VERSION,
  NULL,
  NULL
};

EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL  gUndiSupportedEfiVersion = {
  sizeof (EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL),
  0x00020046
};

namespace {

/// Firmware revisions above this one (UEFI 2.10 and later) get the Driver Supported EFI Version protocol.
constexpr UINT32  SUPPORTED_EFI_VERSION_THRESHOLD = 0x00020009;

constexpr UINTN   PXE_ALLOCATION_SIZE = 96;
constexpr UINT8   PXE_STRUCTURE_LENGTH = 32;
constexpr UINT8   PXE_MINOR_VERSION_31 = 0x10;   ///< UNDI 3.1, as NII 3.1 clients expect it.

/// The driver-wide tables, one zero-filled pool block that starts with the port table.
struct DriverTables {
  UndiPrivateData    *DeviceList[UNDI_MAX_DEVICES];
  AIP_TYPE_ENTRY     AipTypes[AIP_MAX_TYPES];
};

static_assert (OFFSET_OF (DriverTables, DeviceList) == 0, "the block is freed through the port table");

/// Everything the driver supports as a software UNDI, virtual addressing included.
/// Not command linking: the entry point handles exactly one CDB per call.
constexpr UINT32  PXE_IMPLEMENTATION_FLAGS =
  PXE_ROMID_IMP_SW_VIRT_ADDR |
  PXE_ROMID_IMP_FRAG_SUPPORTED |
  PXE_ROMID_IMP_NVDATA_READ_ONLY |
  PXE_ROMID_IMP_STATION_ADDR_SETTABLE |
  PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED |
  PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED |
  PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED |
  PXE_ROMID_IMP_FILTERED_MULTICAST_RX_SUPPORTED |
  PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED |
  PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED;

static_assert (PXE_IMPLEMENTATION_FLAGS == 0x400085F6, "advertised UNDI capabilities");
static_assert (sizeof (PXE_SW_UNDI) == PXE_STRUCTURE_LENGTH, "the !PXE structure is 32 bytes");
static_assert (OFFSET_OF (PXE_SW_UNDI, EntryPoint) == 16, "!PXE entry point offset");
static_assert (OFFSET_OF (PXE_SW_UNDI, BusType) == 28, "!PXE bus type offset");

/// The 8-bit sum of the structure's Len bytes.
UINT8
PxeByteSum (CONST PXE_SW_UNDI *Pxe)
{
  CONST UINT8  *Bytes = reinterpret_cast<CONST UINT8 *>(Pxe);
  UINT8        Sum    = 0;

  for (UINTN Index = 0; Index < Pxe->Len; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }

  return Sum;
}

/// Fills the !PXE structure of a new image, checksum included.
VOID
BuildPxeStructure (PXE_SW_UNDI *Pxe)
{
  Pxe->Signature      = PXE_ROMID_SIGNATURE;
  Pxe->Len            = PXE_STRUCTURE_LENGTH;
  Pxe->Fudge          = 0;
  Pxe->Rev            = PXE_ROMID_REV;
  Pxe->IFcnt          = 0;
  Pxe->MajorVer       = PXE_ROMID_MAJORVER;
  Pxe->MinorVer       = PXE_MINOR_VERSION_31;
  Pxe->IFcntExt       = 0;
  Pxe->reserved1      = 0;
  Pxe->Implementation = PXE_IMPLEMENTATION_FLAGS;
  Pxe->EntryPoint     = reinterpret_cast<UINT64>(&UndiApiEntry);
  Pxe->reserved2[0]   = 0;
  Pxe->reserved2[1]   = 0;
  Pxe->reserved2[2]   = 0;
  Pxe->BusCnt         = 1;
  Pxe->BusType[0]     = PXE_BUSTYPE_PCI;
  Pxe->Fudge          = static_cast<UINT8>(0 - PxeByteSum (Pxe));
}

}  // namespace

/**
  Sets the !PXE IFcnt from the ports with a child handle and restores the
  checksum.

  Interface numbers are slot numbers, and a port whose child was stopped
  keeps its slot, so the count of children alone can leave a child's IfNum
  above IFcnt.  IFcnt therefore follows the highest slot whose port has a
  child; with the children in slots 0 to n - 1 that is the count minus one,
  and with no child it is 0xFF.

  @param[in,out] Pxe  The !PXE structure.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
RefreshPxeInterfaceCount (
  PXE_SW_UNDI  *Pxe
  )
{
  UINT8  IfCount = static_cast<UINT8>(static_cast<UINT8>(mUndiInterfaceCount) - 1);

  for (UINTN Slot = UNDI_MAX_DEVICES; Slot-- > 0;) {
    if ((UndiDeviceList[Slot] != NULL) && UndiDeviceList[Slot]->InterfaceCounted) {
      IfCount = static_cast<UINT8>(Slot);
      break;
    }
  }

  Pxe->IFcnt = IfCount;
  Pxe->Fudge = static_cast<UINT8>(Pxe->Fudge - PxeByteSum (Pxe));
  return EFI_SUCCESS;
}

/**
  Gives the record in the next occupied slot after the given record's slot.

  @param[in] Record  A port record, or NULL.

  @return The next record, or NULL when there is none.
**/
UndiPrivateData *
NextUndiDevice (
  UndiPrivateData  *Record
  )
{
  if ((Record == NULL) || (Record->Index >= UNDI_MAX_DEVICES)) {
    return NULL;
  }

  for (UINTN Slot = Record->Index + 1; Slot < UNDI_MAX_DEVICES; Slot++) {
    if (UndiDeviceList[Slot] != NULL) {
      return UndiDeviceList[Slot];
    }
  }

  return NULL;
}

/**
  Exit-boot-services notification: refuses all further UNDI commands, stops
  the data path of every port whose hardware this driver brought up and has
  a child, and releases the ownership bit of every controller it brought
  up.  A controller found owned by another instance is left alone.  Nothing
  is freed.

  @param[in] Event    The exit-boot-services event.
  @param[in] Context  NULL.
**/
VOID
EFIAPI
UndiExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mExitBootServicesDone = TRUE;

  UndiPrivateData  *Record = UndiDeviceList[0];
  if (Record == NULL) {
    for (UINTN Slot = 1; Slot < UNDI_MAX_DEVICES && Record == NULL; Slot++) {
      Record = UndiDeviceList[Slot];
    }
  }

  for ( ; Record != NULL; Record = NextUndiDevice (Record)) {
    AdapterData  *Adapter = &Record->AdapterData;
    if (Adapter->HwStarted != 1) {
      continue;
    }

    if (Record->PortStarted) {
      ShutdownAdapter (Adapter);
      RegFlush (Adapter);
    }

    RegClearBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
  }
}

namespace {

/**
  Removes what UndiDriverEntry set up, as far as it got, and forgets each
  step it undid, so that a call after a failure goes on with the step that
  failed.  The driver-model protocols go first: while they cannot be
  uninstalled the driver stays bindable, and a later Start must still find
  a valid !PXE structure to count its interface into.

  @param[in] ImageHandle  The driver's image handle.

  @retval EFI_SUCCESS  Nothing of the entry point is left.
  @return The status of the first failing uninstall, CloseEvent or FreePool.
**/
[[nodiscard]] EFI_STATUS
UninstallDriver (
  EFI_HANDLE  ImageHandle
  )
{
  EFI_STATUS  Status;

  //
  // The management protocols are installed only after Driver Binding, so
  // with them the two go in one call.
  //
  if (mDriverSetup.ManagementProtocols) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    ImageHandle,
                    &gEfiDriverBindingProtocolGuid,
                    &gUndiDriverBinding,
                    &gEfiComponentNameProtocolGuid,
                    &gUndiComponentName,
                    &gEfiComponentName2ProtocolGuid,
                    &gUndiComponentName2,
                    &gEfiDriverDiagnosticsProtocolGuid,
                    &gUndiDriverDiagnostics,
                    &gEfiDriverDiagnostics2ProtocolGuid,
                    &gUndiDriverDiagnostics2,
                    &gEfiDriverHealthProtocolGuid,
                    &gUndiDriverHealth,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mDriverSetup.ManagementProtocols = FALSE;
    mDriverSetup.DriverBinding       = FALSE;
  } else if (mDriverSetup.DriverBinding) {
    Status = gBS->UninstallMultipleProtocolInterfaces (ImageHandle, &gEfiDriverBindingProtocolGuid, &gUndiDriverBinding, NULL);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mDriverSetup.DriverBinding = FALSE;
  }

  if (mDriverSetup.SupportedEfiVersion) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    ImageHandle,
                    &gEfiDriverSupportedEfiVersionProtocolGuid,
                    &gUndiSupportedEfiVersion,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mDriverSetup.SupportedEfiVersion = FALSE;
  }

  if (mExitBootServicesEvent != NULL) {
    Status = gBS->CloseEvent (mExitBootServicesEvent);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mExitBootServicesEvent = NULL;
  }

  if (UndiDeviceList.Slots != NULL) {
    Status = gBS->FreePool (UndiDeviceList.Slots);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    UndiDeviceList.Slots = NULL;
    mAipTypeTable        = NULL;
  }

  if (mUndiPxeAllocation != NULL) {
    Status = gBS->FreePool (mUndiPxeAllocation);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mUndiPxeAllocation = NULL;
    mUndiPxe           = NULL;
  }

  return EFI_SUCCESS;
}

/// The entry point's steps; UndiDriverEntry undoes them all when one fails.
[[nodiscard]] EFI_STATUS
InstallDriver (
  EFI_HANDLE        ImageHandle,
  EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gUndiDriverBinding.ImageHandle         = ImageHandle;
  gUndiDriverBinding.DriverBindingHandle = ImageHandle;

  EFI_STATUS  Status = gBS->InstallMultipleProtocolInterfaces (
                              &ImageHandle,
                              &gEfiDriverBindingProtocolGuid,
                              &gUndiDriverBinding,
                              NULL
                              );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mDriverSetup.DriverBinding = TRUE;

  Status = gBS->InstallMultipleProtocolInterfaces (
                  &ImageHandle,
                  &gEfiComponentNameProtocolGuid,
                  &gUndiComponentName,
                  &gEfiComponentName2ProtocolGuid,
                  &gUndiComponentName2,
                  &gEfiDriverDiagnosticsProtocolGuid,
                  &gUndiDriverDiagnostics,
                  &gEfiDriverDiagnostics2ProtocolGuid,
                  &gUndiDriverDiagnostics2,
                  &gEfiDriverHealthProtocolGuid,
                  &gUndiDriverHealth,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mDriverSetup.ManagementProtocols = TRUE;

  if (SystemTable->Hdr.Revision > SUPPORTED_EFI_VERSION_THRESHOLD) {
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &ImageHandle,
                    &gEfiDriverSupportedEfiVersionProtocolGuid,
                    &gUndiSupportedEfiVersion,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mDriverSetup.SupportedEfiVersion = TRUE;
  }

  Status = gBS->CreateEvent (
                  EVT_SIGNAL_EXIT_BOOT_SERVICES,
                  TPL_NOTIFY,
                  UndiExitBootServicesNotify,
                  NULL,
                  &mExitBootServicesEvent
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mUndiPxeAllocation = AllocateZeroPool (PXE_ALLOCATION_SIZE);
  if (mUndiPxeAllocation == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  mUndiPxe = reinterpret_cast<PXE_SW_UNDI *>(ALIGN_VALUE (reinterpret_cast<UINTN>(mUndiPxeAllocation), 16));
  BuildPxeStructure (mUndiPxe);

  DriverTables  *Tables = static_cast<DriverTables *>(AllocateZeroPool (sizeof (DriverTables)));
  if (Tables == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  UndiDeviceList.Slots = Tables->DeviceList;
  mAipTypeTable        = Tables->AipTypes;
  mAipTypeCount        = 0;
  return EFI_SUCCESS;
}

}  // namespace

/**
  The image's entry point: installs the driver-model protocols on the image
  handle, creates the exit-boot-services event, builds the !PXE structure
  and allocates the driver-wide tables (port records, information types).
  A failure undoes every earlier step: the firmware frees a failed image,
  and nothing may be left pointing into it.

  @param[in] ImageHandle  The driver's image handle.
  @param[in] SystemTable  The EFI system table.

  @retval EFI_SUCCESS           The driver is ready to bind.
  @retval EFI_OUT_OF_RESOURCES  The !PXE block or the driver-wide tables could not be allocated.
  @return The status of the first failing installation or CreateEvent.
**/
extern "C"
EFI_STATUS
EFIAPI
UndiDriverEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status = InstallDriver (ImageHandle, SystemTable);

  if (EFI_ERROR (Status)) {
    (VOID)UninstallDriver (ImageHandle);
  }

  return Status;
}

/**
  The image's unload handler: disconnects the driver from every controller
  and, once no port record is left, removes the driver-model protocols, the
  event, the driver-wide tables and the !PXE block.  An Unload that fails
  part-way can be repeated: it goes on with what is left.

  @param[in] ImageHandle  The driver's image handle.

  @retval EFI_SUCCESS            The driver is gone.
  @retval EFI_INVALID_PARAMETER  A port is still bound; nothing was torn down.
  @return The status of LocateHandleBuffer, an uninstall, CloseEvent or FreePool.
**/
extern "C"
EFI_STATUS
EFIAPI
UndiUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  UINTN       HandleCount  = 0;
  EFI_HANDLE  *HandleBuffer = NULL;

  EFI_STATUS  Status = gBS->LocateHandleBuffer (AllHandles, NULL, NULL, &HandleCount, &HandleBuffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    gBS->DisconnectController (HandleBuffer[Index], ImageHandle, NULL);
  }

  FreePool (HandleBuffer);

  if (mUndiRecordCount != 0) {
    return EFI_INVALID_PARAMETER;
  }

  return UninstallDriver (ImageHandle);
}

namespace {

constexpr UINT16  SUPPORTED_VENDOR_ID   = 0x8088;
constexpr UINT16  BRANDING_CATCH_ALL_ID = 0xFFFF;   ///< Device id of the branding table's "Invalid" row.
constexpr UINTN   ETHERNET_ADDRESS_BYTES = 6;
constexpr UINTN   PCI_CONFIG_DWORDS      = 64;
constexpr UINTN   MAX_INTERFACE_COUNT    = 255;

/// IO, memory, bus mastering and dual-address cycles, as far as the controller supports them.
constexpr UINT64  PCI_ATTRIBUTES_WANTED =
  EFI_PCI_IO_ATTRIBUTE_IO |
  EFI_PCI_IO_ATTRIBUTE_MEMORY |
  EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
  EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

static_assert (PCI_ATTRIBUTES_WANTED == 0x8700, "attributes Start enables");
static_assert (sizeof (PCI_TYPE00) == 64, "Supported reads the 64-byte type 0 header");
static_assert (sizeof (MAC_ADDR_DEVICE_PATH) == 37, "the child's MAC-address node is 37 bytes");
static_assert (OFFSET_OF (MAC_ADDR_DEVICE_PATH, MacAddress) == 4, "MAC address follows the node header");
static_assert (OFFSET_OF (MAC_ADDR_DEVICE_PATH, IfType) == 36, "interface type is the node's last byte");

/// The port's long-lived bus-master buffers, in the order Start allocates and releases them.
struct PortDmaBufferLayout {
  DmaBuffer AdapterData::*Member;
  UINTN                   Size;
};

constexpr PortDmaBufferLayout  mPortDmaBuffers[] = {
  { &AdapterData::TxRing,      TX_RING_BYTES      },
  { &AdapterData::StatusBlock, STATUS_BLOCK_BYTES },
  { &AdapterData::RxRing,      RX_RING_BYTES      },
  { &AdapterData::RxBuffers,   RX_BUFFERS_BYTES   },
};

/// What a Start has set up so far, so that a failure undoes exactly that.
struct StartProgress {
  BOOLEAN    PciEnabled;              ///< Attributes enabled and the DMA buffers allocated.
  BOOLEAN    OwnershipTaken;          ///< This record set the controller's ownership bit.
  BOOLEAN    ControllerNiiPointer;
  BOOLEAN    ChildStopStart;
  BOOLEAN    ChildDevicePath;
  BOOLEAN    ChildNiiPointer;
  BOOLEAN    ChildNii;
  BOOLEAN    ChildAdapterInfo;
};

/// TRUE for an address a port may own: not all zeros and not a group (multicast or broadcast) address.
BOOLEAN
IsStationAddress (
  CONST UINT8  *Address
  )
{
  if ((Address[0] & 0x01) != 0) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < ETHERNET_ADDRESS_BYTES; Index++) {
    if (Address[Index] != 0) {
      return TRUE;
    }
  }

  return FALSE;
}

/// TRUE when a row of the branding table names the device id.
BOOLEAN
IsSupportedDeviceId (
  UINT16  DeviceId
  )
{
  for (CONST BrandingEntry &Row : BrandingTable) {
    if ((Row.DeviceId != BRANDING_CATCH_ALL_ID) && (Row.DeviceId == DeviceId)) {
      return TRUE;
    }
  }

  return FALSE;
}

/// Supported's decision for a controller whose PCI I/O is at hand.
[[nodiscard]] EFI_STATUS
CheckSupportedPort (
  CONST UndiPrivateData     *Private,
  EFI_PCI_IO_PROTOCOL       *PciIo,
  EFI_DEVICE_PATH_PROTOCOL  *RemainingDevicePath
  )
{
  PCI_TYPE00  Config;
  EFI_STATUS  Status = PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, 0, sizeof (Config), &Config);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Config.Hdr.VendorId != SUPPORTED_VENDOR_ID) || !IsSupportedDeviceId (Config.Hdr.DeviceId)) {
    return EFI_UNSUPPORTED;
  }

  BOOLEAN  NodeGiven = (RemainingDevicePath != NULL) && !IsDevicePathEnd (RemainingDevicePath);

  if (Private == NULL) {
    return (NodeGiven && !IsMacAddressNode (RemainingDevicePath)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }

  if (NodeGiven) {
    CONST MAC_ADDR_DEVICE_PATH  *Mac = reinterpret_cast<CONST MAC_ADDR_DEVICE_PATH *>(RemainingDevicePath);
    if (!IsMacAddressNode (RemainingDevicePath) ||
        (CompareMem (Mac->MacAddress.Addr, Private->AdapterData.Hw.StationAddress, ETHERNET_ADDRESS_BYTES) != 0))
    {
      return EFI_UNSUPPORTED;
    }
  }

  return Private->PortStarted ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

VOID
RestorePciAttributes (
  AdapterData  *Adapter
  )
{
  Adapter->PciIo->Attributes (Adapter->PciIo, EfiPciIoAttributeOperationSet, Adapter->SavedPciAttributes, NULL);
}

/// Saves the current attributes and enables the wanted ones; restores them itself on failure.
[[nodiscard]] EFI_STATUS
EnablePciAttributes (
  AdapterData  *Adapter
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;

  if (EFI_ERROR (PciIo->Attributes (PciIo, EfiPciIoAttributeOperationGet, 0, &Adapter->SavedPciAttributes))) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT64      Supports = 0;
  EFI_STATUS  Status   = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSupported, 0, &Supports);

  if (!EFI_ERROR (Status)) {
    Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationEnable, Supports & PCI_ATTRIBUTES_WANTED, NULL);
  }

  if (EFI_ERROR (Status)) {
    RestorePciAttributes (Adapter);
    return EFI_OUT_OF_RESOURCES;
  }

  return EFI_SUCCESS;
}

/// Frees those of the port's long-lived buffers that are mapped.
VOID
ReleasePortDmaBuffers (
  AdapterData  *Adapter
  )
{
  for (CONST PortDmaBufferLayout &Entry : mPortDmaBuffers) {
    DmaBuffer  &Buffer = Adapter->*Entry.Member;
    if (Buffer.Mapping != NULL) {
      FreeDmaBuffer (Adapter->PciIo, &Buffer);
    }
  }
}

/// Allocates the port's long-lived buffers; on a failure releases those it got and the attributes.
[[nodiscard]] EFI_STATUS
AllocatePortDmaBuffers (
  AdapterData  *Adapter
  )
{
  for (CONST PortDmaBufferLayout &Entry : mPortDmaBuffers) {
    DmaBuffer  &Buffer = Adapter->*Entry.Member;
    Buffer.Size = Entry.Size;
    if (EFI_ERROR (AllocateDmaBuffer (Adapter->PciIo, &Buffer))) {
      ReleasePortDmaBuffers (Adapter);
      RestorePciAttributes (Adapter);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  return EFI_SUCCESS;
}

/// Takes a zero-filled record into the lowest free slot.  Nothing is left behind on failure.
[[nodiscard]] EFI_STATUS
CreateRecord (
  EFI_HANDLE       ControllerHandle,
  UndiPrivateData  **Record
  )
{
  UndiPrivateData  *Private = static_cast<UndiPrivateData *>(AllocateZeroPool (sizeof (UndiPrivateData)));

  if (Private == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Private->Signature        = UNDI_PRIVATE_DATA_SIGNATURE;
  Private->ControllerHandle = ControllerHandle;
  Private->DeviceHandle     = NULL;

  UINTN  Slot = 0;
  if (mUndiRecordCount <= MAX_INTERFACE_COUNT) {
    while ((Slot < UNDI_MAX_DEVICES) && (UndiDeviceList[Slot] != NULL)) {
      Slot++;
    }
  }

  if ((mUndiRecordCount > MAX_INTERFACE_COUNT) || (Slot == UNDI_MAX_DEVICES)) {
    FreePool (Private);
    return EFI_OUT_OF_RESOURCES;
  }

  Private->Index        = Slot;
  UndiDeviceList[Slot]  = Private;
  mUndiRecordCount++;
  *Record = Private;
  return EFI_SUCCESS;
}

/// Opens the controller, enables it, allocates the buffers, brings the hardware up and
/// publishes the NII pointer on the controller handle.
[[nodiscard]] EFI_STATUS
BringUpController (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  UndiPrivateData              *Private,
  StartProgress                &Progress
  )
{
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  AdapterData  *Adapter = &Private->AdapterData;
  EFI_STATUS   Status   = gBS->OpenProtocol (
                                 Private->ControllerHandle,
                                 &gEfiPciIoProtocolGuid,
                                 reinterpret_cast<VOID **>(&Adapter->PciIo),
                                 This->DriverBindingHandle,
                                 Private->ControllerHandle,
                                 EFI_OPEN_PROTOCOL_BY_DRIVER
                                 );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->OpenProtocol (
                  Private->ControllerHandle,
                  &gEfiDevicePathProtocolGuid,
                  reinterpret_cast<VOID **>(&Private->ControllerDevicePath),
                  This->DriverBindingHandle,
                  Private->ControllerHandle,
                  EFI_OPEN_PROTOCOL_BY_DRIVER
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EnablePciAttributes (Adapter);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_PCI_IO_PROTOCOL  *PciIo   = Adapter->PciIo;
  UINTN                Segment  = 0;
  UINTN                Bus      = 0;
  UINTN                Device   = 0;
  UINTN                Function = 0;

  PciIo->GetLocation (PciIo, &Segment, &Bus, &Device, &Function);
  Adapter->PciBus      = Bus;
  Adapter->PciDevice   = Device;
  Adapter->PciFunction = Function;
  PciIo->Pci.Read (PciIo, EfiPciIoWidthUint32, 0, PCI_CONFIG_DWORDS, Adapter->PciConfig);

  Status = AllocatePortDmaBuffers (Adapter);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.PciEnabled = TRUE;

  SetMem (Adapter->BroadcastAddress, ETHERNET_ADDRESS_BYTES, 0xFF);

  HwData  *Hw = &Adapter->Hw;
  InitHwData (Hw, Adapter, Adapter->PciConfig);
  Hw->Mac.ReadPermanentAddress (Hw, Hw->PermanentAddress);
  CopyMem (Hw->StationAddress, Hw->PermanentAddress, ETHERNET_ADDRESS_BYTES);

  //
  // A function whose registers read as zeros (dead or absent) or an address that
  // no station may own would be published as a working port; refuse it before the
  // hardware is touched.
  //
  if (!IsStationAddress (Hw->PermanentAddress)) {
    return EFI_DEVICE_ERROR;
  }

  //
  // A set ownership bit means another running instance drives this controller:
  // the port is published without touching the hardware and without NII.  A
  // read that fails tells nothing about the owner and fails Start.
  //
  UINT32  Owner = 0;
  if (EFI_ERROR (RegReadChecked32 (Adapter, Reg::CONTROL_OWNER, &Owner))) {
    return EFI_DEVICE_ERROR;
  }

  if ((Owner & Reg::OWNER_BIT) != 0) {
    Adapter->HwStarted = 0;
  } else {
    Status = InitializeHardware (Adapter);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    RegSetBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
    Progress.OwnershipTaken = TRUE;
    Adapter->HwStarted      = 1;
  }

  RegisterControllerNames (Private);

  Private->NiiPointer.NiiProtocol31 = &Private->Nii;
  EFI_HANDLE  ControllerHandle = Private->ControllerHandle;
  Status = gBS->InstallMultipleProtocolInterfaces (
                  &ControllerHandle,
                  &gUndiNiiPointerProtocolGuid,
                  &Private->NiiPointer,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ControllerNiiPointer = TRUE;
  return EFI_SUCCESS;
}

/// Allocates the child's device path: the controller's nodes, the MAC-address node, the end node.
[[nodiscard]] EFI_STATUS
BuildChildDevicePath (
  UndiPrivateData  *Private
  )
{
  UINTN  ControllerBytes = 0;

  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Private->ControllerDevicePath;
       !IsDevicePathEnd (Node);
       Node = NextDevicePathNode (Node))
  {
    ControllerBytes += DevicePathNodeLength (Node);
  }

  UINT8  *Path = static_cast<UINT8 *>(
                   AllocateZeroPool (ControllerBytes + sizeof (MAC_ADDR_DEVICE_PATH) + END_DEVICE_PATH_LENGTH)
                   );
  if (Path == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (Path, Private->ControllerDevicePath, ControllerBytes);

  MAC_ADDR_DEVICE_PATH  *Mac = reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Path + ControllerBytes);
  Mac->Header.Type    = MESSAGING_DEVICE_PATH;
  Mac->Header.SubType = MSG_MAC_ADDR_DP;
  SetDevicePathNodeLength (&Mac->Header, sizeof (MAC_ADDR_DEVICE_PATH));
  CopyMem (Mac->MacAddress.Addr, Private->AdapterData.Hw.PermanentAddress, ETHERNET_ADDRESS_BYTES);
  Mac->IfType = PXE_IFTYPE_ETHERNET;

  SetDevicePathEndNode (Path + ControllerBytes + sizeof (MAC_ADDR_DEVICE_PATH));
  Private->DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  return EFI_SUCCESS;
}

VOID
FillNii (
  UndiPrivateData  *Private
  )
{
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  &Nii = Private->Nii;

  Nii.Revision  = EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION;
  Nii.Id        = reinterpret_cast<UINT64>(mUndiPxe);
  Nii.ImageAddr = 0;
  Nii.ImageSize = 0;
  CopyMem (Nii.StringId, "UNDI", sizeof (Nii.StringId));
  Nii.Type          = EfiNetworkInterfaceUndi;
  Nii.MajorVer      = PXE_ROMID_MAJORVER;
  Nii.MinorVer      = PXE_MINOR_VERSION_31;
  Nii.Ipv6Supported = TRUE;
  Nii.IfNum         = static_cast<UINT16>(Private->Index);
}

/// Registers the information types the ports answer for; the first port fills the table.
VOID
RegisterAdapterInfoTypes (
  VOID
  )
{
  CONST AIP_TYPE_ENTRY  MediaState  = { gEfiAdapterInfoMediaStateGuid, GetMediaStateInfo, NULL };
  CONST AIP_TYPE_ENTRY  Ipv6Support = { gEfiAdapterInfoUndiIpv6SupportGuid, GetIpv6SupportInfo, NULL };
  CONST AIP_TYPE_ENTRY  MediaType   = { gUndiAdapterInfoMediaTypeGuid, GetMediaTypeInfo, NULL };

  AddAipType (&MediaState);
  AddAipType (&Ipv6Support);
  AddAipType (&MediaType);
}

/// Creates the port's child handle with its protocols, one installation each.
[[nodiscard]] EFI_STATUS
CreateChild (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  UndiPrivateData              *Private,
  StartProgress                &Progress
  )
{
  if (mUndiInterfaceCount > MAX_INTERFACE_COUNT) {
    return EFI_OUT_OF_RESOURCES;
  }

  mUndiInterfaceCount++;
  Private->InterfaceCounted = TRUE;
  RefreshPxeInterfaceCount (mUndiPxe);

  AdapterData  *Adapter = &Private->AdapterData;
  Adapter->Delay     = NULL;
  Adapter->Virt2Phys = 0;
  Adapter->Block     = NULL;
  Adapter->Map_Mem   = 0;
  Adapter->UnMap_Mem = 0;
  Adapter->Sync_Mem  = 0;
  Adapter->Unique_ID = reinterpret_cast<UINT64>(Adapter);

  Private->StopStart.StopUndi  = StopUndi;
  Private->StopStart.StartUndi = StartUndi;
  EFI_STATUS  Status = gBS->InstallMultipleProtocolInterfaces (
                              &Private->DeviceHandle,
                              &gUndiStopStartProtocolGuid,
                              &Private->StopStart,
                              NULL
                              );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildStopStart = TRUE;

  Status = BuildChildDevicePath (Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->InstallMultipleProtocolInterfaces (&Private->DeviceHandle, &gEfiDevicePathProtocolGuid, Private->DevicePath, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildDevicePath = TRUE;

  Status = gBS->InstallMultipleProtocolInterfaces (&Private->DeviceHandle, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildNiiPointer = TRUE;

  if (Adapter->HwStarted == 1) {
    FillNii (Private);
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &Private->DeviceHandle,
                    &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                    &Private->Nii,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Progress.ChildNii = TRUE;
  }

  RegisterAdapterInfoTypes ();
  Private->AdapterInfo.GetInformation    = UndiAipGetInformation;
  Private->AdapterInfo.SetInformation    = UndiAipSetInformation;
  Private->AdapterInfo.GetSupportedTypes = UndiAipGetSupportedTypes;
  Status = gBS->InstallProtocolInterface (
                  &Private->DeviceHandle,
                  &gEfiAdapterInformationProtocolGuid,
                  EFI_NATIVE_INTERFACE,
                  &Private->AdapterInfo
                  );
  if (!EFI_ERROR (Status)) {
    Progress.ChildAdapterInfo = TRUE;
  } else if (Status != EFI_UNSUPPORTED) {
    return Status;
  }

  Private->HiiDriverHandle = Private->DeviceHandle;
  UndiHiiSetup (Private);

  if (This != NULL) {
    EFI_PCI_IO_PROTOCOL  *PciIo;
    gBS->OpenProtocol (
           Private->ControllerHandle,
           &gEfiPciIoProtocolGuid,
           reinterpret_cast<VOID **>(&PciIo),
           This->DriverBindingHandle,
           Private->DeviceHandle,
           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER
           );
  }

  Private->PortStarted = 1;
  return EFI_SUCCESS;
}

/// Undoes a failed Start completely, the record included.
VOID
TearDownRecord (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  UndiPrivateData              *Private,
  CONST StartProgress          &Progress
  )
{
  AdapterData  *Adapter = &Private->AdapterData;

  if (Progress.ChildAdapterInfo) {
    gBS->UninstallProtocolInterface (Private->DeviceHandle, &gEfiAdapterInformationProtocolGuid, &Private->AdapterInfo);
  }

  if (Progress.ChildNii) {
    gBS->UninstallProtocolInterface (Private->DeviceHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Private->Nii);
  }

  if (Progress.ChildNiiPointer) {
    gBS->UninstallProtocolInterface (Private->DeviceHandle, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer);
  }

  if (Progress.ChildDevicePath) {
    gBS->UninstallProtocolInterface (Private->DeviceHandle, &gEfiDevicePathProtocolGuid, Private->DevicePath);
  }

  if (Progress.ChildStopStart) {
    gBS->UninstallProtocolInterface (Private->DeviceHandle, &gUndiStopStartProtocolGuid, &Private->StopStart);
  }

  Private->DeviceHandle = NULL;

  if (Progress.ControllerNiiPointer) {
    gBS->UninstallProtocolInterface (Private->ControllerHandle, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer);
  }

  if (Private->DevicePath != NULL) {
    FreePool (Private->DevicePath);
  }

  if (Private->InterfaceCounted) {
    mUndiInterfaceCount--;
    Private->InterfaceCounted = FALSE;
    RefreshPxeInterfaceCount (mUndiPxe);
  }

  //
  // No instance drives the controller once this record is gone: a set
  // ownership bit would keep every later Start off the hardware.
  //
  if (Progress.OwnershipTaken) {
    RegClearBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
  }

  if (Private->ControllerNameTable != NULL) {
    FreeUnicodeStringTable (Private->ControllerNameTable);
  }

  if (Progress.PciEnabled) {
    ReleasePortDmaBuffers (Adapter);
    RestorePciAttributes (Adapter);
  }

  CloseControllerProtocols (Private->ControllerHandle, This);

  UndiDeviceList[Private->Index] = NULL;
  mUndiRecordCount--;
  FreePool (Private);
}

/**
  Stop with no children: frees the record and everything it holds.  The
  PCI attributes are restored before anything is freed, so that a
  failure leaves the record whole (its DMA buffers, its names, the NII
  pointer on the controller and the ownership it holds) and a later Stop
  can release it.
**/
[[nodiscard]] EFI_STATUS
ReleaseController (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  EFI_HANDLE                   ControllerHandle,
  UndiPrivateData              *Private
  )
{
  if (Private == NULL) {
    return EFI_DEVICE_ERROR;
  }

  EFI_STATUS  Status = gBS->UninstallMultipleProtocolInterfaces (
                              ControllerHandle,
                              &gUndiNiiPointerProtocolGuid,
                              &Private->NiiPointer,
                              NULL
                              );
  if (EFI_ERROR (Status)) {
    return EFI_DEVICE_ERROR;
  }

  //
  // A port that never had a child still holds the ownership bit it set at
  // Start (Stop of a child gives it up otherwise); no instance drives the
  // controller once it is released.  The bit is written while the
  // controller still decodes memory.
  //
  AdapterData  *Adapter       = &Private->AdapterData;
  BOOLEAN      HoldsOwnership = (Adapter->HwStarted == 1) && !Private->PortStarted;
  if (HoldsOwnership) {
    RegClearBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
  }

  Status = Adapter->PciIo->Attributes (Adapter->PciIo, EfiPciIoAttributeOperationSet, Adapter->SavedPciAttributes, NULL);
  if (EFI_ERROR (Status)) {
    if (HoldsOwnership) {
      RegSetBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
    }

    EFI_HANDLE  Controller = ControllerHandle;
    gBS->InstallMultipleProtocolInterfaces (&Controller, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer, NULL);
    return EFI_DEVICE_ERROR;
  }

  if (Private->ControllerNameTable != NULL) {
    FreeUnicodeStringTable (Private->ControllerNameTable);
    Private->ControllerNameTable = NULL;
  }

  ReleasePortDmaBuffers (Adapter);
  CloseControllerProtocols (ControllerHandle, This);

  UndiDeviceList[Private->Index] = NULL;
  mUndiRecordCount--;
  if (Private->DevicePath != NULL) {
    FreePool (Private->DevicePath);
  }

  FreePool (Private);
  return EFI_SUCCESS;
}

/// Removes the protocols of the child handle that Start installed in one piece.
EFI_STATUS
UninstallChildProtocols (
  UndiPrivateData  *Private
  )
{
  if (Private->AdapterData.HwStarted == 1) {
    return gBS->UninstallMultipleProtocolInterfaces (
                  Private->DeviceHandle,
                  &gUndiStopStartProtocolGuid,
                  &Private->StopStart,
                  &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                  &Private->Nii,
                  &gUndiNiiPointerProtocolGuid,
                  &Private->NiiPointer,
                  &gEfiDevicePathProtocolGuid,
                  Private->DevicePath,
                  NULL
                  );
  }

  return gBS->UninstallMultipleProtocolInterfaces (
                Private->DeviceHandle,
                &gUndiStopStartProtocolGuid,
                &Private->StopStart,
                &gUndiNiiPointerProtocolGuid,
                &Private->NiiPointer,
                &gEfiDevicePathProtocolGuid,
                Private->DevicePath,
                NULL
                );
}

/// Stop of the port's child: its protocols and form go, the record stays.
[[nodiscard]] EFI_STATUS
StopChild (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  EFI_HANDLE                   ControllerHandle,
  UndiPrivateData              *Private,
  EFI_HANDLE                   ChildHandle
  )
{
  EFI_STATUS  AdapterInfoStatus = gBS->UninstallProtocolInterface (
                                     Private->DeviceHandle,
                                     &gEfiAdapterInformationProtocolGuid,
                                     &Private->AdapterInfo
                                     );

  EFI_STATUS  Status = gBS->CloseProtocol (ControllerHandle, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, ChildHandle);
  if (EFI_ERROR (Status)) {
    return EFI_DEVICE_ERROR;
  }

  Status = UninstallChildProtocols (Private);
  if (Status == EFI_ACCESS_DENIED) {
    Status = UninstallChildProtocols (Private);
  }

  //
  // A child that is still in use keeps its protocols, which point into the
  // record: it stays whole and linked to the controller, so that the
  // controller is not released and the record not freed under it.
  //
  if (EFI_ERROR (Status)) {
    EFI_PCI_IO_PROTOCOL  *PciIo;
    gBS->OpenProtocol (
           ControllerHandle,
           &gEfiPciIoProtocolGuid,
           reinterpret_cast<VOID **>(&PciIo),
           This->DriverBindingHandle,
           ChildHandle,
           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER
           );
    if (!EFI_ERROR (AdapterInfoStatus)) {
      gBS->InstallProtocolInterface (&Private->DeviceHandle, &gEfiAdapterInformationProtocolGuid, EFI_NATIVE_INTERFACE, &Private->AdapterInfo);
    }

    return EFI_DEVICE_ERROR;
  }

  if ((Private->HiiDatabase != NULL) && (Private->HiiString != NULL) &&
      (Private->FormBrowser2 != NULL) && (Private->HiiConfigRouting != NULL))
  {
    if (!EFI_ERROR (Private->HiiDatabase->RemovePackageList (Private->HiiDatabase, Private->HiiHandle))) {
      //
      // The record may outlive its child (a child-only Stop): nothing may
      // reach the removed package list through it afterwards.
      //
      Private->HiiHandle = NULL;
      gBS->UninstallProtocolInterface (Private->HiiDriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess);
    }
  }

  AdapterData  *Adapter = &Private->AdapterData;
  if (Adapter->HwStarted == 1) {
    ShutdownAdapter (Adapter);
    RegClearBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
  }

  mUndiInterfaceCount--;
  Private->InterfaceCounted = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

/**
  Gives the record of the port on a controller handle.

  @param[in] ControllerHandle  The PCI controller.

  @return The first record whose ControllerHandle matches, or NULL.
**/
UndiPrivateData *
FindUndiDevice (
  EFI_HANDLE  ControllerHandle
  )
{
  for (UndiPrivateData *Record : UndiDeviceList) {
    if ((Record != NULL) && (Record->ControllerHandle == ControllerHandle)) {
      return Record;
    }
  }

  return NULL;
}

/**
  Finds the port record behind a controller or child handle through the NII
  pointer protocol installed there.

  @param[in]  Handle   The port's controller handle or child handle.
  @param[in]  Agent    The agent that opens the protocol.
  @param[out] Private  The record, or NULL when the protocol points at none.

  @retval EFI_SUCCESS  *Private is set.
  @return The status of opening the NII pointer protocol.
**/
EFI_STATUS
RecordFromHandle (
  EFI_HANDLE       Handle,
  EFI_HANDLE       Agent,
  UndiPrivateData  **Private
  )
{
  UNDI_NII_POINTER_PROTOCOL  *NiiPointer;
  EFI_STATUS                 Status = gBS->OpenProtocol (
                                             Handle,
                                             &gUndiNiiPointerProtocolGuid,
                                             reinterpret_cast<VOID **>(&NiiPointer),
                                             Agent,
                                             Handle,
                                             EFI_OPEN_PROTOCOL_GET_PROTOCOL
                                             );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Private = (NiiPointer->NiiProtocol31 == NULL) ? NULL : PrivateFromNii (NiiPointer->NiiProtocol31);
  return EFI_SUCCESS;
}

/**
  Closes the driver's BY_DRIVER opens of the controller's Device Path and
  PCI I/O protocols.  PCI I/O is closed even when Device Path fails.

  @param[in] ControllerHandle  The PCI controller.
  @param[in] This              The driver binding protocol.

  @retval EFI_SUCCESS            Both closed.
  @retval EFI_INVALID_PARAMETER  An argument is NULL.
  @return The first failing CloseProtocol status.
**/
EFI_STATUS
CloseControllerProtocols (
  EFI_HANDLE                   ControllerHandle,
  EFI_DRIVER_BINDING_PROTOCOL  *This
  )
{
  if ((ControllerHandle == NULL) || (This == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS  DevicePathStatus = gBS->CloseProtocol (ControllerHandle, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  EFI_STATUS  PciIoStatus      = gBS->CloseProtocol (ControllerHandle, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, ControllerHandle);

  return EFI_ERROR (DevicePathStatus) ? DevicePathStatus : PciIoStatus;
}

/**
  Tells whether a device-path node is an Ethernet MAC-address node.  A node
  too short to hold the interface type is not one.

  @param[in] Node  The node, or NULL.

  @return TRUE for a messaging MAC-address node of interface type 1.
**/
BOOLEAN
IsMacAddressNode (
  CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  if ((Node == NULL) ||
      (DevicePathType (Node) != MESSAGING_DEVICE_PATH) ||
      (DevicePathSubType (Node) != MSG_MAC_ADDR_DP) ||
      (DevicePathNodeLength (Node) < sizeof (MAC_ADDR_DEVICE_PATH)))
  {
    return FALSE;
  }

  return reinterpret_cast<CONST MAC_ADDR_DEVICE_PATH *>(Node)->IfType == PXE_IFTYPE_ETHERNET;
}

/**
  Driver Binding Supported: accepts the family's PCI functions, and for a
  port already taken on tells whether a child can still be created.

  @param[in] This                 The driver binding protocol.
  @param[in] ControllerHandle     The controller to test.
  @param[in] RemainingDevicePath  NULL, the end node, or a MAC-address node.

  @retval EFI_SUCCESS          The controller can be started.
  @retval EFI_ALREADY_STARTED  The port's child was created.
  @retval EFI_UNSUPPORTED      Not one of the family, or a node that is not this port's.
  @retval EFI_DEVICE_ERROR     The port's record has no PCI I/O.
  @return The status of opening PCI I/O or of reading the configuration space.
**/
EFI_STATUS
EFIAPI
UndiDriverSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  UndiPrivateData  *Private = FindUndiDevice (ControllerHandle);

  if (Private != NULL) {
    if (Private->AdapterData.PciIo == NULL) {
      return EFI_DEVICE_ERROR;
    }

    return CheckSupportedPort (Private, Private->AdapterData.PciIo, RemainingDevicePath);
  }

  EFI_PCI_IO_PROTOCOL  *PciIo;
  EFI_STATUS           Status = gBS->OpenProtocol (
                                       ControllerHandle,
                                       &gEfiPciIoProtocolGuid,
                                       reinterpret_cast<VOID **>(&PciIo),
                                       This->DriverBindingHandle,
                                       ControllerHandle,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER
                                       );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = CheckSupportedPort (NULL, PciIo, RemainingDevicePath);
  gBS->CloseProtocol (ControllerHandle, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return Status;
}

/**
  Driver Binding Start: takes the controller on (record, PCI set-up, DMA
  buffers, hardware bring-up, NII pointer on the controller) and, unless
  RemainingDevicePath is the end node, creates the port's child handle.  A
  failure after the record was entered tears the whole record down.

  @param[in] This                 The driver binding protocol.
  @param[in] ControllerHandle     The controller to start.
  @param[in] RemainingDevicePath  NULL, the end node, or a MAC-address node.

  @retval EFI_SUCCESS            The port (and its child, when wanted) is up.
  @retval EFI_OUT_OF_RESOURCES   No record, slot, PCI attributes, DMA buffer or child path.
  @retval EFI_INVALID_PARAMETER  This is NULL.
  @retval EFI_DEVICE_ERROR       The ownership register could not be read.
  @return The status of a failing open, InitializeHardware or installation.
**/
EFI_STATUS
EFIAPI
UndiDriverStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  BOOLEAN          ChildWanted = (RemainingDevicePath == NULL) || !IsDevicePathEnd (RemainingDevicePath);
  UndiPrivateData  *Private    = FindUndiDevice (ControllerHandle);
  StartProgress    Progress    = {};
  EFI_STATUS       Status;

  if (Private != NULL) {
    if (!ChildWanted) {
      return EFI_SUCCESS;
    }

    Progress.PciEnabled           = TRUE;
    Progress.OwnershipTaken       = (Private->AdapterData.HwStarted == 1);
    Progress.ControllerNiiPointer = TRUE;
  } else {
    Status = CreateRecord (ControllerHandle, &Private);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = BringUpController (This, Private, Progress);
    if (EFI_ERROR (Status)) {
      TearDownRecord (This, Private, Progress);
      return Status;
    }

    if (!ChildWanted) {
      return EFI_SUCCESS;
    }
  }

  Status = CreateChild (This, Private, Progress);
  if (EFI_ERROR (Status)) {
    TearDownRecord (This, Private, Progress);
    return Status;
  }

  return EFI_SUCCESS;
}

/**
  Driver Binding Stop: with one child stops the port's child handle (the
  record stays), with none releases the controller and frees the record.

  @param[in] This               The driver binding protocol.
  @param[in] ControllerHandle   The controller.
  @param[in] NumberOfChildren   0 or 1.
  @param[in] ChildHandleBuffer  The child handle when NumberOfChildren is 1.

  @retval EFI_SUCCESS           Done.
  @retval EFI_OUT_OF_RESOURCES  More than one child.
  @retval EFI_DEVICE_ERROR      No record, no child buffer, a child still in use, or PCI
                                attributes that could not be restored.
  @return The status of opening the NII pointer on the controller.
**/
EFI_STATUS
EFIAPI
UndiDriverStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  UndiPrivateData  *Private;
  EFI_STATUS       Status = RecordFromHandle (ControllerHandle, This->DriverBindingHandle, &Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (NumberOfChildren == 0) {
    return ReleaseController (This, ControllerHandle, Private);
  }

  if (NumberOfChildren > 1) {
    return EFI_OUT_OF_RESOURCES;
  }

  if ((ChildHandleBuffer == NULL) || (Private == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  return StopChild (This, ControllerHandle, Private, ChildHandleBuffer[0]);
}
