/** @file
  Entry point, unload and driver binding of the virtual controller. The
  driver binds to the platform's own network interface (an SNP handle that
  no UNDI stands behind), takes it exclusively, and creates one child handle
  per virtual port with the port's PCI I/O protocol and PCI device path; a
  recursive connect then binds the network driver to those children.
**/

#include "VirtualController.h"

namespace {

/// The one adapter this driver runs; NULL while no backend is bound.
VIRTUAL_ADAPTER  *mAdapter;

VOID
RemovePort (
  VIRTUAL_ADAPTER  *Adapter,
  VIRTUAL_PORT     *Port,
  EFI_HANDLE       DriverBindingHandle
  )
{
  if (Port->Handle != NULL) {
    gBS->CloseProtocol (Adapter->Wire.BackendHandle, &gEfiSimpleNetworkProtocolGuid, DriverBindingHandle, Port->Handle);
    gBS->UninstallMultipleProtocolInterfaces (
           Port->Handle,
           &gEfiDevicePathProtocolGuid,
           &Port->DevicePath,
           &gEfiPciIoProtocolGuid,
           &Port->PciIo,
           NULL
           );
    Port->Handle = NULL;
  }

  ReleaseVirtualPort (Port);
}

EFI_STATUS
CreatePort (
  VIRTUAL_ADAPTER  *Adapter,
  UINT32           Index,
  EFI_HANDLE       DriverBindingHandle
  )
{
  VIRTUAL_PORT  *Port   = &Adapter->Ports[Index];
  EFI_STATUS    Status  = InitializeVirtualPort (Port, Index, &Adapter->Wire, &Adapter->Settings);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->InstallMultipleProtocolInterfaces (
                  &Port->Handle,
                  &gEfiDevicePathProtocolGuid,
                  &Port->DevicePath,
                  &gEfiPciIoProtocolGuid,
                  &Port->PciIo,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    Port->Handle = NULL;
    ReleaseVirtualPort (Port);
    return Status;
  }

  EFI_SIMPLE_NETWORK_PROTOCOL  *Snp;
  return gBS->OpenProtocol (
                Adapter->Wire.BackendHandle,
                &gEfiSimpleNetworkProtocolGuid,
                (VOID **)&Snp,
                DriverBindingHandle,
                Port->Handle,
                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER
                );
}

VOID
ReleaseAdapter (
  VIRTUAL_ADAPTER  *Adapter,
  EFI_HANDLE       DriverBindingHandle
  )
{
  StopWire (Adapter);
  for (UINT32 Index = 0; Index < VIRTUAL_MAX_PORTS; Index++) {
    RemovePort (Adapter, &Adapter->Ports[Index], DriverBindingHandle);
  }

  gBS->CloseProtocol (Adapter->Wire.BackendHandle, &gEfiSimpleNetworkProtocolGuid, DriverBindingHandle,
                      Adapter->Wire.BackendHandle);
  FreePool (Adapter);
}

EFI_STATUS
EFIAPI
VirtualControllerSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath OPTIONAL
  )
{
  if (mAdapter != NULL) {
    return (mAdapter->Wire.BackendHandle == ControllerHandle) ? EFI_ALREADY_STARTED : EFI_UNSUPPORTED;
  }

  // An SNP over an UNDI (such as SnpDxe's over the ports of this very
  // controller) is not the platform's own interface.
  EFI_STATUS  Status = gBS->OpenProtocol (ControllerHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, NULL,
                                          This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR (Status)) {
    return EFI_UNSUPPORTED;
  }

  Status = gBS->OpenProtocol (ControllerHandle, &gEfiDevicePathProtocolGuid, NULL, This->DriverBindingHandle,
                              ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR (Status)) {
    return EFI_UNSUPPORTED;
  }

  return gBS->OpenProtocol (ControllerHandle, &gEfiSimpleNetworkProtocolGuid, NULL, This->DriverBindingHandle,
                            ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS
EFIAPI
VirtualControllerStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath OPTIONAL
  )
{
  if (mAdapter != NULL) {
    return EFI_ALREADY_STARTED;
  }

  VIRTUAL_ADAPTER  *Adapter = static_cast<VIRTUAL_ADAPTER *>(AllocateZeroPool (sizeof (VIRTUAL_ADAPTER)));
  if (Adapter == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  ReadVirtualSettings (&Adapter->Settings);
  Adapter->Wire.BackendHandle = ControllerHandle;

  // Exclusive: the platform's network stack is disconnected from the
  // interface and cannot bind to it again while the ports exist.
  EFI_STATUS  Status = gBS->OpenProtocol (
                              ControllerHandle,
                              &gEfiSimpleNetworkProtocolGuid,
                              (VOID **)&Adapter->Wire.Backend,
                              This->DriverBindingHandle,
                              ControllerHandle,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE
                              );
  if (EFI_ERROR (Status)) {
    FreePool (Adapter);
    return Status;
  }

  for (UINT32 Index = 0; Index < Adapter->Settings.PortCount; Index++) {
    Status = CreatePort (Adapter, Index, This->DriverBindingHandle);
    if (EFI_ERROR (Status)) {
      ReleaseAdapter (Adapter, This->DriverBindingHandle);
      return Status;
    }
  }

  Status = StartWire (Adapter);
  if (EFI_ERROR (Status)) {
    ReleaseAdapter (Adapter, This->DriverBindingHandle);
    return Status;
  }

  mAdapter = Adapter;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VirtualControllerStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer OPTIONAL
  )
{
  VIRTUAL_ADAPTER  *Adapter = mAdapter;

  if ((Adapter == NULL) || (Adapter->Wire.BackendHandle != ControllerHandle)) {
    return EFI_DEVICE_ERROR;
  }

  // No frame may reach a port that is going away.
  StopWire (Adapter);
  for (UINTN Child = 0; Child < NumberOfChildren; Child++) {
    for (UINT32 Index = 0; Index < VIRTUAL_MAX_PORTS; Index++) {
      if ((Adapter->Ports[Index].Handle != NULL) && (Adapter->Ports[Index].Handle == ChildHandleBuffer[Child])) {
        RemovePort (Adapter, &Adapter->Ports[Index], This->DriverBindingHandle);
      }
    }
  }

  if (NumberOfChildren == 0) {
    mAdapter = NULL;
    ReleaseAdapter (Adapter, This->DriverBindingHandle);
  }

  return EFI_SUCCESS;
}

}  // namespace

EFI_DRIVER_BINDING_PROTOCOL  gVirtualControllerDriverBinding = {
  VirtualControllerSupported,
  VirtualControllerStart,
  VirtualControllerStop,
  0x10000000,
  NULL,
  NULL
};

/**
  Unload: give the backend back to the platform and remove the driver's protocols.
**/
EFI_STATUS
EFIAPI
VirtualControllerUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  if (mAdapter != NULL) {
    gBS->DisconnectController (mAdapter->Wire.BackendHandle, ImageHandle, NULL);
    if (mAdapter != NULL) {
      return EFI_ACCESS_DENIED;
    }
  }

  return gBS->UninstallMultipleProtocolInterfaces (
                ImageHandle,
                &gEfiDriverBindingProtocolGuid,
                &gVirtualControllerDriverBinding,
                &gEfiComponentNameProtocolGuid,
                &gVirtualControllerComponentName,
                &gEfiComponentName2ProtocolGuid,
                &gVirtualControllerComponentName2,
                NULL
                );
}

/**
  Entry point: calibrate the models' clock and install the driver binding
  and the component names.
**/
EFI_STATUS
EFIAPI
VirtualControllerEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  InitializeModelClock ();
  return EfiLibInstallDriverBindingComponentName2 (
           ImageHandle,
           SystemTable,
           &gVirtualControllerDriverBinding,
           ImageHandle,
           &gVirtualControllerComponentName,
           &gVirtualControllerComponentName2
           );
}
