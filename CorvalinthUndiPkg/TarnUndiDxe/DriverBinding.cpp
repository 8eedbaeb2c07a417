/** @file
  The driver's binding to a controller: Supported, Start and Stop, the
  bring-up of a new port record, and the one teardown that undoes a failed
  Start and releases a record at Stop.

  Start takes, in this order: a slot for the record, the controller's PCI I/O
  and Device Path (BY_DRIVER), the PCI attributes, the DMA buffers, the
  hardware (unless another instance owns it) with the ownership bit, the
  controller names and the NII pointer on the controller; then the child
  handle (ChildHandle.cpp).  ReleaseRecord gives them back in the reverse
  order.

  The helpers here that mostly call boot services and PCI I/O use the
  firmware's calling convention (EFIAPI), as those services do: on X64 a
  call between two such functions needs no register shadow area set up
  around it.
**/

#include "TarnUndi.h"

#ifdef TARN_TSC_ACCOUNTING
  #include "TscAccounting.h"
#endif

namespace {

constexpr UINT16  SUPPORTED_VENDOR_ID   = 0x8088;
constexpr UINT16  BRANDING_CATCH_ALL_ID = 0xFFFF;   ///< Device id of the branding table's "Invalid" row.
constexpr UINTN   PCI_CONFIG_DWORDS     = 64;

/// IO, memory, bus mastering and dual-address cycles, as far as the controller supports them.
constexpr UINT64  PCI_ATTRIBUTES_WANTED =
  EFI_PCI_IO_ATTRIBUTE_IO |
  EFI_PCI_IO_ATTRIBUTE_MEMORY |
  EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
  EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

static_assert (PCI_ATTRIBUTES_WANTED == 0x8700, "attributes Start enables");
static_assert (sizeof (PCI_TYPE00) == 64, "Supported reads the 64-byte type 0 header");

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
EFIAPI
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

/// Opens a protocol of the controller BY_DRIVER for this driver.
[[nodiscard]] EFI_STATUS
OpenByDriver (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  EFI_HANDLE                   ControllerHandle,
  EFI_GUID                     *Protocol,
  VOID                         **Interface
  )
{
  return gBS->OpenProtocol (ControllerHandle, Protocol, Interface, This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

/// Sets the attributes back to those Start found.
EFI_STATUS
EFIAPI
RestorePciAttributes (
  AdapterData  *Adapter
  )
{
  return Adapter->PciIo->Attributes (Adapter->PciIo, EfiPciIoAttributeOperationSet, Adapter->SavedPciAttributes, NULL);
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

/// Publishes the port's NII pointer on the controller handle, through which Stop finds the record.
EFI_STATUS
EFIAPI
InstallControllerNiiPointer (
  UndiPrivateData  *Private
  )
{
  EFI_HANDLE  ControllerHandle = Private->ControllerHandle;

  return gBS->InstallMultipleProtocolInterfaces (&ControllerHandle, &gUndiNiiPointerProtocolGuid, &Private->NiiPointer, NULL);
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
  EFI_STATUS   Status   = OpenByDriver (This, Private->ControllerHandle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&Adapter->PciIo));
  if (EFI_ERROR (Status)) {
    return Status;
  }
 #ifdef TARN_TSC_ACCOUNTING
  Adapter->PciIo = TscAccountedPciIo (Adapter->PciIo);
 #endif

  Status = OpenByDriver (This, Private->ControllerHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Private->ControllerDevicePath));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EnablePciAttributes (Adapter);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The location goes straight into the record, which is zero-filled: a
  // failing GetLocation leaves 0.  The segment is not kept.
  //
  EFI_PCI_IO_PROTOCOL  *PciIo  = Adapter->PciIo;
  UINTN                Segment = 0;

  static_assert (sizeof (Adapter->PciBus) == sizeof (UINTN), "GetLocation writes the location fields themselves");
  PciIo->GetLocation (PciIo, &Segment, &Adapter->PciBus, &Adapter->PciDevice, &Adapter->PciFunction);
  PciIo->Pci.Read (PciIo, EfiPciIoWidthUint32, 0, PCI_CONFIG_DWORDS, Adapter->PciConfig);

  Status = AllocatePortDmaBuffers (Adapter);
  if (EFI_ERROR (Status)) {
    RestorePciAttributes (Adapter);
    return Status;
  }

  Progress.PciEnabled = TRUE;

  SetMem (Adapter->BroadcastAddress, ETHERNET_ADDRESS_BYTES, 0xFF);

  HwData  *Hw = &Adapter->Hw;
  InitHwData (Hw, Adapter, Adapter->PciConfig);
  (VOID)Hw->Mac.ReadPermanentAddress (Hw, Hw->PermanentAddress);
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
  BOOLEAN  OwnedElsewhere = FALSE;
  if (EFI_ERROR (ReadOwnership (Adapter, &OwnedElsewhere))) {
    return EFI_DEVICE_ERROR;
  }

  if (OwnedElsewhere) {
    Adapter->HwStarted = 0;
  } else {
    Status = InitializeHardware (Adapter);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    ClaimOwnership (Adapter);
    Progress.OwnershipTaken         = TRUE;
    Adapter->HwStarted              = 1;
    mUndiEntryPorts[Private->Index] = Adapter;
  }

  RegisterControllerNames (Private);

  Private->NiiPointer.NiiProtocol31 = &Private->Nii;
  Status = InstallControllerNiiPointer (Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Progress.ControllerNiiPointer = TRUE;
  return EFI_SUCCESS;
}

/// What a record that finished its bring-up holds, as ReleaseRecord and a continued Start see it.
StartProgress
ProgressOfRecord (
  CONST UndiPrivateData  *Private
  )
{
  StartProgress  Progress = {};

  //
  // A port that never had a child still holds the ownership bit it set at
  // Start; Stop of a child gives it up otherwise.
  //
  Progress.PciEnabled           = TRUE;
  Progress.OwnershipTaken       = (Private->AdapterData.HwStarted == 1) && !Private->PortStarted;
  Progress.ControllerNiiPointer = TRUE;
  return Progress;
}

/**
  Gives back what Start took for a record, in the reverse order of
  acquisition, and frees the record.  A failed Start passes what it got so
  far; Stop with no children passes ProgressOfRecord.

  Once the NII pointer is on the controller, Stop finds the record through
  it: if that pointer cannot be uninstalled or the PCI attributes cannot be
  restored, the record is left whole (ownership bit and NII pointer put back,
  DMA buffers and names kept) so that a later Stop can release it.  The
  attributes are restored before anything is freed for that reason, and the
  ownership bit is written while the controller still decodes memory.
  Without the NII pointer nothing could find the record again, and the
  release goes on regardless.

  @param[in] This      The driver binding protocol.
  @param[in] Private   The record.
  @param[in] Progress  What the record holds.

  @retval EFI_SUCCESS       The record is gone.
  @retval EFI_DEVICE_ERROR  The record is left whole, as above.
**/
[[nodiscard]] EFI_STATUS
EFIAPI
ReleaseRecord (
  EFI_DRIVER_BINDING_PROTOCOL  *This,
  UndiPrivateData              *Private,
  CONST StartProgress          &Progress
  )
{
  AdapterData  *Adapter = &Private->AdapterData;
  EFI_STATUS   Status;

  RemoveChild (Private, Progress);

  if (Progress.ControllerNiiPointer) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    Private->ControllerHandle,
                    &gUndiNiiPointerProtocolGuid,
                    &Private->NiiPointer,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      return EFI_DEVICE_ERROR;
    }
  }

  //
  // No instance drives the controller once this record is gone: a set
  // ownership bit would keep every later Start off the hardware.
  //
  if (Progress.OwnershipTaken) {
    ReleaseOwnership (Adapter);
  }

  if (Progress.PciEnabled) {
    Status = RestorePciAttributes (Adapter);
    if (EFI_ERROR (Status) && Progress.ControllerNiiPointer) {
      if (Progress.OwnershipTaken) {
        ClaimOwnership (Adapter);
      }

      (VOID)InstallControllerNiiPointer (Private);
      return EFI_DEVICE_ERROR;
    }
  }

  if (Private->ControllerNameTable != NULL) {
    FreeUnicodeStringTable (Private->ControllerNameTable);
    Private->ControllerNameTable = NULL;
  }

  if (Progress.PciEnabled) {
    ReleasePortDmaBuffers (Adapter);
  }

  (VOID)CloseControllerProtocols (Private->ControllerHandle, This);

  UndiDeviceList[Private->Index]  = NULL;
  mUndiEntryPorts[Private->Index] = NULL;
  mUndiRecordCount--;
  if (Private->DevicePath != NULL) {
    FreePool (Private->DevicePath);
  }

  FreePool (Private);
  return EFI_SUCCESS;
}

}  // namespace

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
  EFI_STATUS           Status = OpenByDriver (This, ControllerHandle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo));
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

    Progress = ProgressOfRecord (Private);
  } else {
    Status = CreateRecord (ControllerHandle, &Private);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = BringUpController (This, Private, Progress);
    if (EFI_ERROR (Status)) {
      (VOID)ReleaseRecord (This, Private, Progress);
      return Status;
    }

    if (!ChildWanted) {
      return EFI_SUCCESS;
    }
  }

  Status = CreateChild (This, Private, Progress);
  if (EFI_ERROR (Status)) {
    (VOID)ReleaseRecord (This, Private, Progress);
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
    return (Private == NULL) ? EFI_DEVICE_ERROR : ReleaseRecord (This, Private, ProgressOfRecord (Private));
  }

  if (NumberOfChildren > 1) {
    return EFI_OUT_OF_RESOURCES;
  }

  if ((ChildHandleBuffer == NULL) || (Private == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  return StopChild (This, ControllerHandle, Private, ChildHandleBuffer[0]);
}

