/** @file
  Driver entry, unload and exit-boot-services handling, and the driver-wide
  state every port shares: the table of port records, the two counters and
  the one !PXE structure that all ports publish.
**/

#include "TarnUndi.h"

UndiPrivateData  *UndiDeviceList[UNDI_MAX_DEVICES];
UINT16           mUndiRecordCount;
UINT16           mUndiInterfaceCount;
VOID             *mUndiPxeAllocation;
PXE_SW_UNDI      *mUndiPxe;
EFI_EVENT        mExitBootServicesEvent;
BOOLEAN          mExitBootServicesDone;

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

/// Everything the driver supports as a software UNDI, virtual addressing included.
constexpr UINT32  PXE_IMPLEMENTATION_FLAGS =
  PXE_ROMID_IMP_SW_VIRT_ADDR |
  PXE_ROMID_IMP_FRAG_SUPPORTED |
  PXE_ROMID_IMP_CMD_LINK_SUPPORTED |
  PXE_ROMID_IMP_NVDATA_READ_ONLY |
  PXE_ROMID_IMP_STATION_ADDR_SETTABLE |
  PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED |
  PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED |
  PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED |
  PXE_ROMID_IMP_FILTERED_MULTICAST_RX_SUPPORTED |
  PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED |
  PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED;

static_assert (PXE_IMPLEMENTATION_FLAGS == 0x4000C5F6, "advertised UNDI capabilities");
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
  Sets the !PXE IFcnt from the number of ports with a child handle and
  restores the checksum.

  @param[in,out] Pxe  The !PXE structure.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
RefreshPxeInterfaceCount (
  PXE_SW_UNDI  *Pxe
  )
{
  Pxe->IFcnt = static_cast<UINT8>(static_cast<UINT8>(mUndiInterfaceCount) - 1);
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
  the data path of every port with a child and releases each controller's
  ownership bit.  Nothing is freed.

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
    if (Adapter->Hw.DeviceId == 0) {
      continue;
    }

    if (Record->PortStarted) {
      ShutdownAdapter (Adapter);
      RegFlush (Adapter);
    }

    RegClearBits (Adapter, Reg::CONTROL_OWNER, Reg::OWNER_BIT);
  }
}

/**
  The image's entry point: installs the driver-model protocols on the image
  handle, creates the exit-boot-services event and builds the !PXE structure.

  @param[in] ImageHandle  The driver's image handle.
  @param[in] SystemTable  The EFI system table.

  @retval EFI_SUCCESS           The driver is ready to bind.
  @retval EFI_OUT_OF_RESOURCES  The !PXE block could not be allocated.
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
  return EFI_SUCCESS;
}

/**
  The image's unload handler: disconnects the driver from every controller
  and, once no port record is left, removes the driver-model protocols, the
  event and the !PXE block.

  The protocols are uninstalled before the !PXE block is freed: if the
  uninstall fails the driver stays bindable, and a later Start must still
  find a valid !PXE structure to count its interface into.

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

  if (gST->Hdr.Revision > SUPPORTED_EFI_VERSION_THRESHOLD) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    ImageHandle,
                    &gEfiDriverSupportedEfiVersionProtocolGuid,
                    &gUndiSupportedEfiVersion,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = gBS->CloseEvent (mExitBootServicesEvent);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mExitBootServicesEvent = NULL;

  Status = gBS->FreePool (mUndiPxeAllocation);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mUndiPxeAllocation = NULL;
  mUndiPxe           = NULL;
  return EFI_SUCCESS;
}

/**
  Driver Binding Supported: no controller is claimed until controller binding
  is built.
**/
EFI_STATUS
EFIAPI
UndiDriverSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
UndiDriverStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
UndiDriverStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  return EFI_UNSUPPORTED;
}

// Placeholder until controller binding is built.
UndiPrivateData *FindUndiDevice (EFI_HANDLE ControllerHandle) { return NULL; }
EFI_STATUS CloseControllerProtocols (EFI_HANDLE ControllerHandle, EFI_DRIVER_BINDING_PROTOCOL *This) { return EFI_UNSUPPORTED; }
BOOLEAN IsMacAddressNode (CONST EFI_DEVICE_PATH_PROTOCOL *Node) { return FALSE; }
