/** @file
  The port's child handle: its device path (the controller's path and a
  MAC-address node), the NII pointer, NII 3.1 and the stop/start protocol,
  Adapter Information and the setup page; created by Start and removed by a
  failed Start or by Stop of the child.

  The one-call wrappers of boot services are EFIAPI, as the services are:
  on X64 their callers then set up no register shadow area per call.
**/

#include "TarnUndi.h"

static_assert (sizeof (MAC_ADDR_DEVICE_PATH) == 37, "the child's MAC-address node is 37 bytes");
static_assert (OFFSET_OF (MAC_ADDR_DEVICE_PATH, MacAddress) == 4, "MAC address follows the node header");
static_assert (OFFSET_OF (MAC_ADDR_DEVICE_PATH, IfType) == 36, "interface type is the node's last byte");

namespace {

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

  //
  // The end node, written as the MAC node is: type, subtype and length in place.
  //
  EFI_DEVICE_PATH_PROTOCOL  *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + ControllerBytes + sizeof (MAC_ADDR_DEVICE_PATH));
  End->Type    = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength (End, END_DEVICE_PATH_LENGTH);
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
  static_assert (sizeof (Nii.StringId) == sizeof (UINT32), "the NII string id is four characters");
  WriteUnaligned32 (reinterpret_cast<UINT32 *>(Nii.StringId), SIGNATURE_32 ('U', 'N', 'D', 'I'));
  Nii.Type          = EfiNetworkInterfaceUndi;
  Nii.MajorVer      = PXE_ROMID_MAJORVER;
  Nii.MinorVer      = PXE_MINOR_VERSION_31;
  Nii.Ipv6Supported = TRUE;
  Nii.IfNum         = static_cast<UINT16>(Private->Index);
}

/// The information types every port answers for; none can be written.
CONST AIP_TYPE_ENTRY  mPortInformationTypes[] = {
  { EFI_ADAPTER_INFO_MEDIA_STATE_GUID,       GetMediaStateInfo,  NULL },
  { EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID, GetIpv6SupportInfo, NULL },
  { UNDI_ADAPTER_INFO_MEDIA_TYPE_GUID,       GetMediaTypeInfo,   NULL },
};

/// Registers the information types the ports answer for; the first port fills the table.
VOID
RegisterAdapterInfoTypes (
  VOID
  )
{
  for (CONST AIP_TYPE_ENTRY &Entry : mPortInformationTypes) {
    AddAipType (&Entry);
  }
}

/// Installs one protocol on the child handle, creating the handle with the first.
[[nodiscard]] EFI_STATUS
EFIAPI
InstallOnChild (
  UndiPrivateData  *Private,
  EFI_GUID         *Protocol,
  VOID             *Interface
  )
{
  return gBS->InstallMultipleProtocolInterfaces (&Private->DeviceHandle, Protocol, Interface, NULL);
}

/// Uninstalls one protocol from the child handle; the status is not needed.
VOID
EFIAPI
UninstallFromChild (
  UndiPrivateData  *Private,
  EFI_GUID         *Protocol,
  VOID             *Interface
  )
{
  gBS->UninstallProtocolInterface (Private->DeviceHandle, Protocol, Interface);
}

/// Installs the port's Adapter Information on the child handle.
EFI_STATUS
EFIAPI
InstallAdapterInfo (
  UndiPrivateData  *Private
  )
{
  return gBS->InstallProtocolInterface (&Private->DeviceHandle, &gEfiAdapterInformationProtocolGuid, EFI_NATIVE_INTERFACE, &Private->AdapterInfo);
}

/// Links a child to the controller's PCI I/O (BY_CHILD_CONTROLLER); the status is not needed.
VOID
OpenPciIoForChild (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  EFI_HANDLE                   ControllerHandle,
  EFI_HANDLE                   ChildHandle
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo;

  gBS->OpenProtocol (
         ControllerHandle,
         &gEfiPciIoProtocolGuid,
         reinterpret_cast<VOID **>(&PciIo),
         This->DriverBindingHandle,
         ChildHandle,
         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER
         );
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

}  // namespace

/**
  Creates the port's child handle with its protocols, one installation each,
  in this order: stop/start protocol, device path, NII pointer, NII 3.1 (only
  for a port whose hardware this record brought up), Adapter Information,
  then the setup page.  Progress records each step, for RemoveChild.

  @param[in]     This      The driver binding protocol, or NULL.
  @param[in]     Private   The port's record.
  @param[in,out] Progress  The Start's progress.

  @retval EFI_SUCCESS           The child exists.
  @retval EFI_OUT_OF_RESOURCES  Too many children, or no pool for the device path.
  @return The status of a failing installation.
**/
EFI_STATUS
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
  Progress.ChildCounted     = TRUE;
  RefreshPxeInterfaceCount (mUndiPxe);

  AdapterData  *Adapter = &Private->AdapterData;
  ForgetUndiCallbacks (Adapter);
  Adapter->Unique_ID = reinterpret_cast<UINT64>(Adapter);

  Private->StopStart.StopUndi  = StopUndi;
  Private->StopStart.StartUndi = StartUndi;
  EFI_STATUS  Status = InstallOnChild (Private, &gUndiStopStartProtocolGuid, &Private->StopStart);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildStopStart = TRUE;

  Status = BuildChildDevicePath (Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = InstallOnChild (Private, &gEfiDevicePathProtocolGuid, Private->DevicePath);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildDevicePath = TRUE;

  Status = InstallOnChild (Private, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ChildNiiPointer = TRUE;

  if (Adapter->HwStarted == 1) {
    FillNii (Private);
    Status = InstallOnChild (Private, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Private->Nii);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Progress.ChildNii = TRUE;
  }

  RegisterAdapterInfoTypes ();
  Private->AdapterInfo.GetInformation    = UndiAipGetInformation;
  Private->AdapterInfo.SetInformation    = UndiAipSetInformation;
  Private->AdapterInfo.GetSupportedTypes = UndiAipGetSupportedTypes;
  Status = InstallAdapterInfo (Private);
  if (!EFI_ERROR (Status)) {
    Progress.ChildAdapterInfo = TRUE;
  } else if (Status != EFI_UNSUPPORTED) {
    return Status;
  }

  Private->HiiDriverHandle = Private->DeviceHandle;
  UndiHiiSetup (Private);

  if (This != NULL) {
    OpenPciIoForChild (This, Private->ControllerHandle, Private->DeviceHandle);
  }

  Private->PortStarted = 1;
  return EFI_SUCCESS;
}


/**
  Undoes a failed Start's child, as far as Progress says it got: its
  protocols, its handle and its count in the !PXE IFcnt.

  @param[in] Private   The port's record.
  @param[in] Progress  The Start's progress.
**/
VOID
RemoveChild (
  UndiPrivateData      *Private,
  CONST StartProgress  &Progress
  )
{
  if (Progress.ChildAdapterInfo) {
    UninstallFromChild (Private, &gEfiAdapterInformationProtocolGuid, &Private->AdapterInfo);
  }

  if (Progress.ChildNii) {
    UninstallFromChild (Private, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Private->Nii);
  }

  if (Progress.ChildNiiPointer) {
    UninstallFromChild (Private, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer);
  }

  if (Progress.ChildDevicePath) {
    UninstallFromChild (Private, &gEfiDevicePathProtocolGuid, Private->DevicePath);
  }

  if (Progress.ChildStopStart) {
    UninstallFromChild (Private, &gUndiStopStartProtocolGuid, &Private->StopStart);
    Private->DeviceHandle = NULL;
  }

  if (Progress.ChildCounted) {
    mUndiInterfaceCount--;
    Private->InterfaceCounted = FALSE;
    RefreshPxeInterfaceCount (mUndiPxe);
  }
}

/**
  Stop of the port's child: its protocols and form go, the data path stops
  and the ownership bit is given up; the record stays.  A child still in use
  keeps its protocols.

  @param[in] This              The driver binding protocol.
  @param[in] ControllerHandle  The controller.
  @param[in] Private           The port's record.
  @param[in] ChildHandle       The child handle.

  @retval EFI_SUCCESS       The child is gone.
  @retval EFI_DEVICE_ERROR  The child's PCI I/O open could not be closed, or the child is in use.
**/
EFI_STATUS
StopChild (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  EFI_HANDLE                   ControllerHandle,
  UndiPrivateData              *Private,
  EFI_HANDLE                   ChildHandle
  )
{
  EFI_STATUS  AdapterInfoStatus = gBS->UninstallProtocolInterface (Private->DeviceHandle, &gEfiAdapterInformationProtocolGuid, &Private->AdapterInfo);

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
    OpenPciIoForChild (This, ControllerHandle, ChildHandle);
    if (!EFI_ERROR (AdapterInfoStatus)) {
      InstallAdapterInfo (Private);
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
    ReleaseOwnership (Adapter);
  }

  mUndiInterfaceCount--;
  Private->InterfaceCounted = FALSE;
  return EFI_SUCCESS;
}

