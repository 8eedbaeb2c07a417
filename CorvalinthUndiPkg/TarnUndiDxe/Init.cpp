/** @file
  Driver entry, unload and exit-boot-services handling, and the driver-wide
  state every port shares: the table of port records with its lookups, the
  two counters and the one !PXE structure that all ports publish.

  The binding (Supported, Start, Stop) is in DriverBinding.cpp, the port's
  child handle in ChildHandle.cpp.
**/

#include "TarnUndi.h"

UndiDeviceTable  UndiDeviceList;
UINT16           mUndiRecordCount;
UINT16           mUndiInterfaceCount;
VOID             *mUndiPxeAllocation;
PXE_SW_UNDI      *mUndiPxe;
EFI_EVENT        mExitBootServicesEvent;
BOOLEAN          mExitBootServicesDone;
UINT16           mUndiEntryIfLimit;
AdapterData      **mUndiEntryPorts;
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
  EFI_2_70_SYSTEM_TABLE_REVISION
};

namespace {

/// Firmware of this revision (UEFI 2.1, where the protocol appeared) and later gets the Driver Supported EFI Version protocol.
constexpr UINT32  SUPPORTED_EFI_VERSION_FIRST = EFI_2_10_SYSTEM_TABLE_REVISION;

static_assert (EFI_2_70_SYSTEM_TABLE_REVISION == 0x00020046, "the driver supports UEFI 2.70");
static_assert (SUPPORTED_EFI_VERSION_FIRST == 0x00020009 + 1, "revisions above 0x00020009 get the protocol");

constexpr UINTN   PXE_ALLOCATION_SIZE = 96;
constexpr UINT8   PXE_STRUCTURE_LENGTH = 32;

/// The driver-wide tables, one zero-filled pool block that starts with the port table.
struct DriverTables {
  UndiPrivateData    *DeviceList[UNDI_MAX_DEVICES];
  AIP_TYPE_ENTRY     AipTypes[AIP_MAX_TYPES];
  AdapterData        *EntryPorts[UNDI_MAX_DEVICES];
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

  if (!mExitBootServicesDone) {
    mUndiEntryIfLimit = static_cast<UINT16>(IfCount + 1);
  }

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
  mUndiEntryIfLimit     = 0;

  for (UndiPrivateData *Record : UndiDeviceList) {
    if (Record == NULL) {
      continue;
    }

    AdapterData  *Adapter = &Record->AdapterData;
    if (Adapter->HwStarted != 1) {
      continue;
    }

    if (Record->PortStarted) {
      QuiesceAdapter (Adapter);
    }

    ReleaseOwnership (Adapter);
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
  // with them the two go in one call; without them the list ends after
  // Driver Binding.
  //
  if (mDriverSetup.DriverBinding) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    ImageHandle,
                    &gEfiDriverBindingProtocolGuid,
                    &gUndiDriverBinding,
                    mDriverSetup.ManagementProtocols ? &gEfiComponentNameProtocolGuid : NULL,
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
    mUndiEntryPorts      = NULL;
  }

  if (mUndiPxeAllocation != NULL) {
    Status = gBS->FreePool (mUndiPxeAllocation);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mUndiPxeAllocation = NULL;
    mUndiPxe           = NULL;
    mUndiEntryIfLimit  = 0;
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

  if (SystemTable->Hdr.Revision >= SUPPORTED_EFI_VERSION_FIRST) {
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
  mUndiEntryPorts      = Tables->EntryPorts;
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

