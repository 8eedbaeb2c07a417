/** @file
  Controller binding through the driver-binding protocol, with model ports
  behind PCI I/O: Supported's answers, the record and its child handle,
  Stop, the ownership bit, interface numbers and IFcnt.
**/

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnModel::AccessKind;

// Takes references so that vector elements can be passed directly, while CompareGuid wants
// pointers.
bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  return CompareGuid (&A, &B);
}

/// A MAC-address device-path node followed by the end node.
struct MacNodePath {
  // The two members form one contiguous device path: a walker adds the node length to reach the
  // next node, so the struct is packed and End must directly follow Mac.
  MAC_ADDR_DEVICE_PATH        Mac;
  EFI_DEVICE_PATH_PROTOCOL    End;

  // IfType and Length can be set to values that do not fit an Ethernet MAC node, which gives the
  // tests malformed nodes. Length only changes the header; the storage stays the full node, so
  // nothing is written out of bounds with a short one.
  MacNodePath (
    const uint8_t  *Address,
    UINT8          IfType = PXE_IFTYPE_ETHERNET,
    UINT16         Length = sizeof (MAC_ADDR_DEVICE_PATH)
    )
  {
    // Clears the address bytes behind the six that are copied below, so the padding of the node is
    // zero and not stack contents.
    std::memset (this, 0, sizeof (*this));
    Mac.Header.Type    = MESSAGING_DEVICE_PATH;
    Mac.Header.SubType = MSG_MAC_ADDR_DP;
    SetDevicePathNodeLength (&Mac.Header, Length);
    std::memcpy (Mac.MacAddress.Addr, Address, 6);
    Mac.IfType = IfType;
    SetDevicePathEndNode (&End);
  }

  // The pointer leads into this object, so the object has to outlive each use of the path.
  EFI_DEVICE_PATH_PROTOCOL *
  Path (
    )
  {
    return &Mac.Header;
  }
} __attribute__ ((packed));

class ControllerBindingTest : public BindingTest {
protected:
  /// Marks the controller as driven by another running instance.
  static void
  SetOwnershipBit (
    ModelPort  &Port
    )
  {
    // Sets the bit by read-modify-write, leaving the other bits of the register alone. A test that
    // judges the access log clears it afterwards, so that this write is not taken for one by the
    // driver.
    Port.Model.MmioWrite32 (OWNERSHIP_REGISTER, Port.Model.PeekRegister (OWNERSHIP_REGISTER) | OWNERSHIP_BIT);
  }

  static bool
  OwnershipBit (
    ModelPort  &Port
    )
  {
    return (Port.Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT) != 0;
  }
};

// IFcnt holds the highest interface number and not a count: with one port it stays 0, with two it
// becomes 1. The test checks it after each Start, then follows both ports from record to published
// NII.
TEST_F (ControllerBindingTest, TwoPortsTakeSlotsZeroAndOneAndRaiseIfcnt) {
  auto  Ports = TarnHost::AddTwoPortController (TarnHost::DefaultModelConfig ());

  EXPECT_EQ (mUndiPxe->IFcnt, 0);
  ASSERT_EQ (Supported (Ports.first.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Ports.first.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (mUndiPxe->IFcnt, 0);
  // The bytes of the !PXE structure have to add up to zero modulo 256, so a change of IFcnt must
  // be balanced by the checksum byte. Checked before and after IFcnt moves.
  EXPECT_EQ (PxeByteSum (), 0);

  ASSERT_EQ (Supported (Ports.second.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Ports.second.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (mUndiPxe->IFcnt, 1);
  EXPECT_EQ (PxeByteSum (), 0);

  // The position in this array is the slot expected for the port, as slots are handed out in the
  // order of the starts.
  ModelPort  *InOrder[] = { &Ports.first, &Ports.second };
  for (UINT16 Slot = 0; Slot < 2; Slot++) {
    UndiPrivateData  *Private = Record (InOrder[Slot]->Handle ());
    ASSERT_NE (Private, nullptr);
    EXPECT_EQ (Private->Index, Slot);
    // The record must be reachable from both sides: by its handle and through the device list, at
    // the index it carries itself.
    EXPECT_EQ (UndiDeviceList[Slot], Private);

    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii = nullptr;
    ASSERT_EQ (gBS->HandleProtocol (Child (InOrder[Slot]->Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31, reinterpret_cast<VOID **>(&Nii)), EFI_SUCCESS);
    EXPECT_EQ (Nii->IfNum, Slot);
    // Id carries the address of the !PXE structure, which both ports share; only IfNum tells them
    // apart.
    EXPECT_EQ (Nii->Id, reinterpret_cast<UINT64>(mUndiPxe));
    EXPECT_EQ (Nii->Revision, 0x00020000u);
    // StringId is four characters without a terminator, hence a compare of exactly four bytes and
    // no string compare.
    EXPECT_EQ (std::memcmp (Nii->StringId, "UNDI", 4), 0);
    EXPECT_EQ (Nii->Type, EfiNetworkInterfaceUndi);
    EXPECT_EQ (Nii->MajorVer, 3);
    EXPECT_EQ (Nii->MinorVer, 0x10);
    EXPECT_TRUE (Nii->Ipv6Supported);
    EXPECT_TRUE (OwnershipBit (*InOrder[Slot]));

    // Every published interface number reaches its port.
    UndiCommand  GetState (PXE_OPCODE_GET_STATE, Nii->IfNum);
    Issue (GetState);
    EXPECT_EQ (GetState.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  }

  // Records and interfaces are counted apart. They agree here because both ports have a child; a
  // port started with the end node, or one whose child was stopped, counts as a record only.
  EXPECT_EQ (mUndiRecordCount, 2);
  EXPECT_EQ (mUndiInterfaceCount, 2);
}

TEST_F (ControllerBindingTest, ChildCarriesItsProtocolsInInstallationOrder) {
  ModelPort  &Port = AddPort ();

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());
  ASSERT_NE (ChildHandle, nullptr);

  std::vector<EFI_GUID>  Expected = {
    gUndiStopStartProtocolGuid,
    gEfiDevicePathProtocolGuid,
    gUndiNiiPointerProtocolGuid,
    gEfiNetworkInterfaceIdentifierProtocolGuid_31,
    gEfiAdapterInformationProtocolGuid,
  };
  std::vector<EFI_GUID>  Actual = ProtocolsOn (ChildHandle);
  // Has to be fatal: the loop below indexes Actual up to the size of Expected.
  ASSERT_GE (Actual.size (), Expected.size ());
  for (size_t Index = 0; Index < Expected.size (); Index++) {
    EXPECT_TRUE (SameGuid (Actual[Index], Expected[Index])) << "protocol " << Index;
  }

  // Anything after them is the setup page's Config Access.
  for (size_t Index = Expected.size (); Index < Actual.size (); Index++) {
    EXPECT_TRUE (SameGuid (Actual[Index], gEfiHiiConfigAccessProtocolGuid)) << "protocol " << Index;
  }

  // The controller handle carries an NII pointer of its own, which Stop needs to find the port
  // again.
  EXPECT_TRUE (HasProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid));

  // The NII pointers of controller and child both lead to the port's NII.
  UNDI_NII_POINTER_PROTOCOL  *FromController = nullptr;
  UNDI_NII_POINTER_PROTOCOL  *FromChild      = nullptr;
  ASSERT_EQ (gBS->HandleProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid, reinterpret_cast<VOID **>(&FromController)), EFI_SUCCESS);
  ASSERT_EQ (gBS->HandleProtocol (ChildHandle, &gUndiNiiPointerProtocolGuid, reinterpret_cast<VOID **>(&FromChild)), EFI_SUCCESS);
  // The pointer leads to the NII embedded in the record, not to a copy, so it is valid only as
  // long as the record exists.
  EXPECT_EQ (FromController->NiiProtocol31, &Record (Port.Handle ())->Nii);
  EXPECT_EQ (FromChild->NiiProtocol31, FromController->NiiProtocol31);

  // The driver model sees the child through the BY_CHILD_CONTROLLER open of PCI I/O.
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 2u);
}

TEST_F (ControllerBindingTest, ChildDevicePathIsControllerPathPlusPermanentMacNode) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  const uint8_t           Mac[6] = { 0x00, 0x1B, 0x21, 0x55, 0x66, 0x77 };
  // The address must be in the configuration before the port is added, because the model port is
  // made from it.
  std::memcpy (Config.MacAddress, Mac, sizeof (Mac));
  ModelPort  &Port = AddPort (Config);

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL  *ChildPath = nullptr;
  ASSERT_EQ (gBS->HandleProtocol (Child (Port.Handle ()), &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&ChildPath)), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL  *ControllerPath = Port.Pci.DevicePath ();
  // The size of a path includes its end node. Without it, what remains is the prefix that the
  // child's path must share with the controller's.
  UINTN                     ControllerBytes = GetDevicePathSize (ControllerPath) - END_DEVICE_PATH_LENGTH;
  // Prefix, one MAC node of 37 bytes and one end node of 4 bytes: the child's path is exactly 41
  // bytes longer than the prefix.
  ASSERT_EQ (GetDevicePathSize (ChildPath), ControllerBytes + sizeof (MAC_ADDR_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
  EXPECT_EQ (std::memcmp (ChildPath, ControllerPath, ControllerBytes), 0);

  auto  *Node = reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(reinterpret_cast<UINT8 *>(ChildPath) + ControllerBytes);
  EXPECT_EQ (Node->Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ (Node->Header.SubType, MSG_MAC_ADDR_DP);
  // 37 is the 4-byte header, the 32-byte address field and the one byte of interface type.
  EXPECT_EQ (DevicePathNodeLength (&Node->Header), 37u);
  EXPECT_EQ (std::memcmp (Node->MacAddress.Addr, Mac, 6), 0);
  // An Ethernet address fills six of the 32 bytes. The other 26 must be zero, since device paths
  // are compared byte by byte and stray contents would make equal ports differ.
  for (UINTN Index = 6; Index < sizeof (Node->MacAddress.Addr); Index++) {
    EXPECT_EQ (Node->MacAddress.Addr[Index], 0) << "byte " << Index;
  }

  EXPECT_EQ (Node->IfType, 1);
  // Steps on by the node's own length, so this also proves that the length in the header agrees
  // with where the end node really lies.
  EXPECT_TRUE (IsDevicePathEnd (NextDevicePathNode (&Node->Header)));
}

// A controller that is already owned still gets a record and a child, but no NII, so no network
// stack can bind to it. The access log shows that the driver kept to a few registers while doing
// so.
TEST_F (ControllerBindingTest, OwnedControllerGetsChildWithoutNiiAndIsNotTouched) {
  ModelPort  &Port = AddPort ();
  // The bit has to be set before Start, which decides by it whether to bring the hardware up.
  SetOwnershipBit (Port);
  Port.Model.ClearAccessLog ();
  Port.Model.ClearStats ();

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());
  ASSERT_NE (ChildHandle, nullptr);
  EXPECT_FALSE (HasProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  EXPECT_TRUE (HasProtocol (ChildHandle, &gUndiStopStartProtocolGuid));
  EXPECT_TRUE (HasProtocol (ChildHandle, &gEfiDevicePathProtocolGuid));
  EXPECT_TRUE (HasProtocol (ChildHandle, &gUndiNiiPointerProtocolGuid));
  EXPECT_TRUE (HasProtocol (ChildHandle, &gEfiAdapterInformationProtocolGuid));
  // HwStarted stays 0 and is what later tells such a port from one the driver has brought up
  // itself.
  EXPECT_EQ (Record (Port.Handle ())->AdapterData.HwStarted, 0);

  // Only the permanent address and the ownership flag were read: no reset, no bring-up.
  for (uint32_t Index = 0; Index < Port.Model.AccessLogCount (); Index++) {
    // Each logged access is judged by its offset: one register may be written, three may be read,
    // and anything else fails with its offset in the message.
    const TarnModel::AccessRecord  &Access = Port.Model.AccessLogEntry (Index);
    if (Access.Kind == AccessKind::Write) {
      EXPECT_EQ (Access.Offset, 0x16210u) << "write " << Index << " value " << Access.Value;
    } else {
      EXPECT_TRUE ((Access.Offset == OWNERSHIP_REGISTER) || (Access.Offset == 0x16200) || (Access.Offset == 0x16204))
        << "read of 0x" << std::hex << Access.Offset;
    }
  }

  EXPECT_EQ (Port.Model.Stats ().PortResets, 0u);

  // Stopping the child neither shuts the hardware down nor gives the ownership up.
  Port.Model.ClearAccessLog ();
  // The log was emptied just before, so it holds the accesses of this Stop alone. Here not a
  // single write is tolerated, not even the one register allowed during Start.
  ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
  EXPECT_TRUE (OwnershipBit (Port));
  for (uint32_t Index = 0; Index < Port.Model.AccessLogCount (); Index++) {
    EXPECT_NE (Port.Model.AccessLogEntry (Index).Kind, AccessKind::Write) << "write to 0x" << std::hex << Port.Model.AccessLogEntry (Index).Offset;
  }

  ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
}

// Ownership follows the child: it is taken by Start and given up when the child is stopped, before
// the controller itself is released.
TEST_F (ControllerBindingTest, StartedPortOwnsTheControllerUntilItsChildStops) {
  ModelPort  &Port = AddPort ();

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_TRUE (OwnershipBit (Port));
  EXPECT_EQ (Record (Port.Handle ())->AdapterData.HwStarted, 1);

  EFI_HANDLE  ChildHandle = Child (Port.Handle ());
  ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
  EXPECT_FALSE (OwnershipBit (Port));
  ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
}

TEST_F (ControllerBindingTest, ReleasingAPortThatNeverHadAChildGivesTheControllerUp) {
  ModelPort  &Port = AddPort ();

  // The end node asks for no child, so Start makes only the record, yet it already takes
  // ownership. With no child to stop, the bit has to be cleared by the controller's own release.
  ASSERT_EQ (Start (Port.Handle (), EndNode ()), EFI_SUCCESS);
  ASSERT_TRUE (OwnershipBit (Port));
  ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
  EXPECT_FALSE (OwnershipBit (Port));

  // Taken on again, the port is brought up and published with NII.
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
}

// Binding in two steps: the end node creates the record, and a later start with a null path adds
// the child to that same record instead of making a second one.
TEST_F (ControllerBindingTest, EndNodeStartMakesRecordOnlyAndNullStartAddsChild) {
  ModelPort  &Port = AddPort ();

  ASSERT_EQ (Supported (Port.Handle (), EndNode ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Port.Handle (), EndNode ()), EFI_SUCCESS);
  UndiPrivateData  *Private = Record (Port.Handle ());
  ASSERT_NE (Private, nullptr);
  EXPECT_EQ (Private->DeviceHandle, nullptr);
  // PortStarted is 0 as long as no child was ever made, which is the state in which a child can
  // still be added.
  EXPECT_EQ (Private->PortStarted, 0);
  EXPECT_TRUE (HasProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid));
  EXPECT_TRUE (OwnershipBit (Port));
  EXPECT_EQ (mUndiInterfaceCount, 0);
  EXPECT_EQ (mUndiPxe->IFcnt, 0);
  // One open is the driver's own on the controller. The second one, seen in the tests with a
  // child, is made on behalf of the child.
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 1u);

  // Again with the end node: nothing more happens.
  ASSERT_EQ (Start (Port.Handle (), EndNode ()), EFI_SUCCESS);
  // The same pointer shows that the record was reused; a second record would also have taken a
  // second slot.
  EXPECT_EQ (Record (Port.Handle ()), Private);
  EXPECT_EQ (Private->DeviceHandle, nullptr);

  // A record without a child does not count as started, so Supported must answer success here and
  // let the null start through.
  ASSERT_EQ (Supported (Port.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (Record (Port.Handle ()), Private);
  ASSERT_NE (Private->DeviceHandle, nullptr);
  EXPECT_TRUE (HasProtocol (Private->DeviceHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  EXPECT_EQ (Private->PortStarted, 1);
  EXPECT_EQ (mUndiInterfaceCount, 1);
  EXPECT_EQ (mUndiRecordCount, 1);
  // Once the child exists, the answer changes to already started.
  EXPECT_EQ (Supported (Port.Handle ()), EFI_ALREADY_STARTED);
}

TEST_F (ControllerBindingTest, StopWithZeroOneAndTwoChildren) {
  ModelPort  &Port = AddPort ();

  // Never started: no NII pointer on the controller.
  EXPECT_NE (Stop (Port.Handle ()), EFI_SUCCESS);

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());
  // The same handle twice is enough, as the number of children alone decides the refusal.
  EFI_HANDLE  Two[]       = { ChildHandle, ChildHandle };

  // The driver makes at most one child per port, so a count of two is refused before anything is
  // taken down. A count of one with a null buffer is refused too, with a different status.
  EXPECT_EQ (Stop (Port.Handle (), 2, Two), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Stop (Port.Handle (), 1, nullptr), EFI_DEVICE_ERROR);
  // Proves that neither refused call took the child apart.
  EXPECT_TRUE (HasProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31));

  ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
  // A handle without protocols no longer exists in the handle database, so ChildHandle must not be
  // used for further calls after this.
  EXPECT_TRUE (ProtocolsOn (ChildHandle).empty ());
  EXPECT_EQ (mUndiInterfaceCount, 0);
  UndiPrivateData  *Private = Record (Port.Handle ());
  ASSERT_NE (Private, nullptr);
  // PortStarted is not reset with the child. That sets this record apart from one made by an
  // end-node start, where it is 0 and a child may still come.
  EXPECT_EQ (Private->PortStarted, 1);
  EXPECT_TRUE (HasProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid));
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 1u);

  // The record stays until the controller is released: no second child meanwhile.
  EXPECT_EQ (Supported (Port.Handle ()), EFI_ALREADY_STARTED);

  // Taken after the child is gone, so that the difference below counts only what the controller's
  // release gives back.
  size_t  PagesBefore = P ().OutstandingPages ();
  ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (Record (Port.Handle ()), nullptr);
  EXPECT_EQ (mUndiRecordCount, 0);
  EXPECT_FALSE (HasProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid));
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 0u);
  EXPECT_EQ (Port.Pci.OutstandingMappings (), 0u);
  // The release returns 259 pages: three buffers of one page and one of 256. The count is exact,
  // so a change to a DMA buffer's size has to be followed here.
  EXPECT_EQ (PagesBefore - P ().OutstandingPages (), 1u + 1u + 1u + 256u);

  // Released: the controller is the driver's to take again.
  EXPECT_EQ (Supported (Port.Handle ()), EFI_SUCCESS);
  // With the record and the NII pointer gone, a second release finds nothing to stop, just as
  // before the first start.
  EXPECT_NE (Stop (Port.Handle ()), EFI_SUCCESS);
}

// Restoring the PCI attributes can fail, so it must come before anything is freed. If it does
// fail, the record has to stay usable and a later Stop must be able to finish the job.
TEST_F (ControllerBindingTest, ReleaseThatCannotRestoreTheAttributesKeepsTheRecordWhole) {
  for (bool WithChild : { false, true }) {
    SCOPED_TRACE (WithChild ? "the child was stopped first" : "the port never had a child");
    // Each pass gets a port at a position of its own, so the second does not meet the controller
    // of the first.
    ModelPort  &Port = AddPortAt (WithChild ? 1 : 0);
    ASSERT_EQ (Start (Port.Handle (), WithChild ? nullptr : EndNode ()), EFI_SUCCESS);
    if (WithChild) {
      EFI_HANDLE  ChildHandle = Child (Port.Handle ());
      ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
    }

    const UINT64  Enabled  = Port.Pci.CurrentAttributes ();
    const size_t  Mappings = Port.Pci.OutstandingMappings ();
    // The value differs between the passes: set for the port that never had a child, already clear
    // where the child was stopped. The check below therefore compares with this snapshot and not
    // with a fixed state.
    const bool    Owned    = OwnershipBit (Port);
    // Only the first attributes call from here on fails, which is the one made by the Stop below.
    P ().FailNthCall (TarnHost::Service::PciIoAttributes, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ (Stop (Port.Handle ()), EFI_DEVICE_ERROR);
    // Without this the fault setup could reach into the calls that follow, which are expected to
    // succeed.
    P ().ClearFaults ();

    // Nothing was released: the buffers, the NII pointer and the ownership stay as they were.
    UndiPrivateData  *Private = Record (Port.Handle ());
    ASSERT_NE (Private, nullptr);
    EXPECT_EQ (Port.Pci.CurrentAttributes (), Enabled);
    EXPECT_EQ (Port.Pci.OutstandingMappings (), Mappings);
    EXPECT_TRUE (HasProtocol (Port.Handle (), &gUndiNiiPointerProtocolGuid));
    EXPECT_EQ (OwnershipBit (Port), Owned);
    // A nonzero device address means that the buffer is still mapped. All four are checked, since
    // a partly released port would hand the hardware memory it no longer owns.
    for (DmaBuffer *Buffer : { &Private->AdapterData.TxRing, &Private->AdapterData.StatusBlock, &Private->AdapterData.RxRing, &Private->AdapterData.RxBuffers }) {
      EXPECT_NE (Buffer->DeviceAddress, 0u);
    }

    // A port that never had a child can still get one, and it works.
    if (!WithChild) {
      // Uses the surviving record: a null path adds the child to it, and the commands below prove
      // that its rings and buffers still work.
      ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
      ASSERT_EQ (UndiStart (static_cast<UINT16>(Private->Index)), PXE_STATCODE_SUCCESS);
      // UNDI must have been started before it can be initialized. The flag skips cable detection,
      // so the result does not depend on the link.
      UndiCommand  Initialize (PXE_OPCODE_INITIALIZE, static_cast<UINT16>(Private->Index), sizeof (PXE_CPB_INITIALIZE), 0, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
      Issue (Initialize);
      EXPECT_EQ (Initialize.Cdb.StatCode, PXE_STATCODE_SUCCESS);
      // The status code alone would not show a misuse that the model noticed on the way, so its
      // complaints must be empty as well.
      EXPECT_TRUE (P ().TakeComplaints ().empty ());
      // Shut down first, so that the child is stopped with the interface no longer running.
      UndiCommand  Shutdown (PXE_OPCODE_SHUTDOWN, static_cast<UINT16>(Private->Index));
      Issue (Shutdown);
      EFI_HANDLE  ChildHandle = Child (Port.Handle ());
      ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
    }

    // Once the attributes can be set, the controller is released completely.
    ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
    EXPECT_EQ (Record (Port.Handle ()), nullptr);
    EXPECT_EQ (Port.Pci.OutstandingMappings (), 0u);
    EXPECT_FALSE (OwnershipBit (Port));
  }
}

TEST_F (ControllerBindingTest, ReleasedSlotIsTakenByTheNextPort) {
  ModelPort  &First  = AddPortAt (0);
  ModelPort  &Second = AddPortAt (1);
  ModelPort  &Third  = AddPortAt (2);

  ASSERT_EQ (Start (First.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);
  // A full release frees slot 0, whereas stopping only the child would keep it taken, as the next
  // test shows.
  Release (First.Handle ());

  ASSERT_EQ (Start (Third.Handle ()), EFI_SUCCESS);
  // The lowest free slot is used, so the third port gets 0 and not 2, and the second port keeps
  // its number.
  EXPECT_EQ (Record (Third.Handle ())->Index, 0u);
  EXPECT_EQ (Record (Second.Handle ())->Index, 1u);
  EXPECT_EQ (mUndiPxe->IFcnt, 1);
  EXPECT_EQ (PxeByteSum (), 0);
}

// Slots can have gaps, because a record keeps its slot after its child is gone. IFcnt must then
// cover the highest interface number in use, even when fewer interfaces exist.
TEST_F (ControllerBindingTest, PortStartedAfterAnotherChildStoppedStillPassesTheInterfaceCheck) {
  ModelPort  &First  = AddPortAt (0);
  ModelPort  &Second = AddPortAt (1);
  ModelPort  &Third  = AddPortAt (2);

  ASSERT_EQ (Start (First.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);

  // The first port's child goes, its record (slot 0) stays; the new port gets slot 2.
  EFI_HANDLE  FirstChild = Child (First.Handle ());
  ASSERT_EQ (Stop (First.Handle (), 1, &FirstChild), EFI_SUCCESS);
  ASSERT_EQ (Start (Third.Handle ()), EFI_SUCCESS);
  // Two interfaces exist, with numbers 1 and 2. An IFcnt derived from the count would be 1 and
  // would shut out interface 2.
  EXPECT_EQ (mUndiInterfaceCount, 2);
  EXPECT_EQ (Record (Third.Handle ())->Index, 2u);
  EXPECT_EQ (PxeByteSum (), 0);

  for (ModelPort *Port : { &Second, &Third }) {
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii = nullptr;
    ASSERT_EQ (gBS->HandleProtocol (Child (Port->Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31, reinterpret_cast<VOID **>(&Nii)), EFI_SUCCESS);
    // IFcnt is the upper limit for interface numbers, so a higher IfNum could not be addressed.
    // The start command then confirms that each port is really reached.
    EXPECT_LE (Nii->IfNum, mUndiPxe->IFcnt);
    EXPECT_EQ (UndiStart (Nii->IfNum), PXE_STATCODE_SUCCESS) << "IfNum " << Nii->IfNum;
  }

  // With only the middle port's child left, a new refresh still covers it.
  EFI_HANDLE  ThirdChild = Child (Third.Handle ());
  ASSERT_EQ (Stop (Third.Handle (), 1, &ThirdChild), EFI_SUCCESS);
  // Frees slot 2 while slot 0 is still held by the first port's record, so the next port gets 2
  // again.
  Release (Third.Handle ());
  ModelPort  &Fourth = AddPortAt (3);
  // Started in two steps, so that the record exists before the child is added and IFcnt is
  // refreshed with the record already in its slot.
  ASSERT_EQ (Start (Fourth.Handle (), EndNode ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Fourth.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (Record (Fourth.Handle ())->Index, 2u);
  EXPECT_EQ (mUndiPxe->IFcnt, 2);
}

//
// Supported.
//

struct IdentityCase {
  // One pair of PCI identifiers given to the model, and the answer Supported must give for it.
  uint16_t      VendorId;
  uint16_t      DeviceId;
  EFI_STATUS    Expected;
};

class SupportedIdentityTest : public BindingTest, public ::testing::WithParamInterface<IdentityCase> {
};

// Runs once per identity. Whatever the answer is, the PCI I/O open that Supported makes for its
// test must be closed again.
TEST_P (SupportedIdentityTest, AcceptsTheFamilyAndClosesPciIoAgain) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.VendorId = GetParam ().VendorId;
  Config.DeviceId = GetParam ().DeviceId;
  ModelPort  &Port = AddPort (Config);

  EXPECT_EQ (Supported (Port.Handle ()), GetParam ().Expected);
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 0u);

  // Nothing of the test is left open: another driver can take the controller.
  EFI_HANDLE           Other = P ().CreateAgentHandle ();
  EFI_PCI_IO_PROTOCOL  *PciIo;
  // An open BY_DRIVER is refused while another agent holds the protocol that way, so success here
  // proves that nothing was left behind.
  EXPECT_EQ (gBS->OpenProtocol (Port.Handle (), &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo), Other, Port.Handle (), EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  gBS->CloseProtocol (Port.Handle (), &gEfiPciIoProtocolGuid, Other, Port.Handle ());
}

// Three device identifiers are accepted, and only under vendor 0x8088. The last case swaps vendor
// and device, which would pass if the two fields were read in the wrong order.
INSTANTIATE_TEST_SUITE_P (
  Identities,
  SupportedIdentityTest,
  ::testing::Values (
                IdentityCase { 0x8088, 0x1001, EFI_SUCCESS },
                IdentityCase { 0x8088, 0x2001, EFI_SUCCESS },
                IdentityCase { 0x8088, 0x0000, EFI_SUCCESS },
                IdentityCase { 0x8088, 0x1234, EFI_UNSUPPORTED },
                IdentityCase { 0x8088, 0xFFFF, EFI_UNSUPPORTED },
                IdentityCase { 0x8086, 0x1001, EFI_UNSUPPORTED },
                IdentityCase { 0x1001, 0x8088, EFI_UNSUPPORTED }
                )
  );

TEST_F (ControllerBindingTest, SupportedRefusesWhatIsNotOurs) {
  ModelPort  &Port = AddPort ();
  EFI_HANDLE Other = P ().CreateAgentHandle ();

  // Another driver holds the controller.
  EFI_PCI_IO_PROTOCOL  *PciIo;
  // The foreign open makes the driver's own BY_DRIVER open fail, and Supported must hand that
  // status on. It is closed again below, or the later checks would all end in access denied.
  ASSERT_EQ (gBS->OpenProtocol (Port.Handle (), &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo), Other, Port.Handle (), EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ (Supported (Port.Handle ()), EFI_ACCESS_DENIED);
  gBS->CloseProtocol (Port.Handle (), &gEfiPciIoProtocolGuid, Other, Port.Handle ());

  // The configuration read fails: its status, and PCI I/O is closed again.
  P ().FailNthCall (TarnHost::Service::PciIoConfigRead, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (Supported (Port.Handle ()), EFI_DEVICE_ERROR);
  // The failure comes after PCI I/O was opened, so this covers the cleanup on the error path.
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 0u);

  // Without a record a MAC node passes whatever its address; other nodes do not.
  const uint8_t  AnyAddress[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
  MacNodePath    AnyMac (AnyAddress);
  // Both nodes differ from the valid one in a single field: the interface type is 6 instead of
  // Ethernet, or the header claims 8 bytes instead of 37.
  MacNodePath    TokenRing (AnyAddress, 6);
  MacNodePath    Truncated (AnyAddress, PXE_IFTYPE_ETHERNET, 8);
  EXPECT_EQ (Supported (Port.Handle (), AnyMac.Path ()), EFI_SUCCESS);
  EXPECT_EQ (Supported (Port.Handle (), TokenRing.Path ()), EFI_UNSUPPORTED);
  EXPECT_EQ (Supported (Port.Handle (), Truncated.Path ()), EFI_UNSUPPORTED);

  // Packed for the same reason as MacNodePath: the end node must lie directly behind the first
  // node. It is a well-formed messaging node, so only its subtype can be the ground for the
  // refusal.
  struct {
    IPv4_DEVICE_PATH            Ip;
    EFI_DEVICE_PATH_PROTOCOL    End;
  } __attribute__ ((packed)) IpPath;
  std::memset (&IpPath, 0, sizeof (IpPath));
  IpPath.Ip.Header.Type    = MESSAGING_DEVICE_PATH;
  IpPath.Ip.Header.SubType = MSG_IPv4_DP;
  SetDevicePathNodeLength (&IpPath.Ip.Header, sizeof (IpPath.Ip));
  SetDevicePathEndNode (&IpPath.End);
  EXPECT_EQ (Supported (Port.Handle (), &IpPath.Ip.Header), EFI_UNSUPPORTED);
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 0u);
}

TEST_F (ControllerBindingTest, SupportedComparesMacNodeWithStationAddressOfKnownPort) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  ModelPort               &Port  = AddPort (Config);
  uint8_t                 Other[6];
  std::memcpy (Other, Config.MacAddress, 6);
  // Flips one bit of the last byte, so the two addresses differ as little as possible and a
  // compare that stops early would miss it.
  Other[5] ^= 0x01;

  // The station address is known only once a record exists. The end node makes one without a
  // child, so the matching node can still be answered with success.
  ASSERT_EQ (Start (Port.Handle (), EndNode ()), EFI_SUCCESS);
  MacNodePath  Own (Config.MacAddress);
  MacNodePath  Foreign (Other);
  EXPECT_EQ (Supported (Port.Handle (), Own.Path ()), EFI_SUCCESS);
  EXPECT_EQ (Supported (Port.Handle (), Foreign.Path ()), EFI_UNSUPPORTED);

  ASSERT_EQ (Start (Port.Handle (), Own.Path ()), EFI_SUCCESS);
  EXPECT_EQ (Supported (Port.Handle (), Own.Path ()), EFI_ALREADY_STARTED);
  // The foreign address is refused as unsupported even though the port is started, so the address
  // is judged before the started state.
  EXPECT_EQ (Supported (Port.Handle (), Foreign.Path ()), EFI_UNSUPPORTED);
  EXPECT_EQ (Supported (Port.Handle (), EndNode ()), EFI_ALREADY_STARTED);

  // A record whose PCI I/O is gone cannot be judged.
  UndiPrivateData      *Private = Record (Port.Handle ());
  EFI_PCI_IO_PROTOCOL  *Saved   = Private->AdapterData.PciIo;
  // Simulates the loss on the live record. The pointer must be put back afterwards, because
  // releasing the port goes through PCI I/O.
  Private->AdapterData.PciIo = nullptr;
  EXPECT_EQ (Supported (Port.Handle ()), EFI_DEVICE_ERROR);
  Private->AdapterData.PciIo = Saved;
}

//
// Stop of a child that its user does not let go.
//

TEST_F (ControllerBindingTest, ChildStillInUseIsKeptWholeAndControllerStaysBound) {
  ModelPort  &Port = AddPort ();

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());

  // A user of the NII protocol that is not a driver the platform can stop.
  EFI_HANDLE  User = P ().CreateAgentHandle ();
  VOID        *Nii = nullptr;
  ASSERT_EQ (gBS->OpenProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Nii, User, ChildHandle, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  // Snapshot taken after the user's open, to be compared with what the failed Stop leaves.
  std::vector<EFI_GUID>  Before = ProtocolsOn (ChildHandle);

  EXPECT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_DEVICE_ERROR);
  std::vector<EFI_GUID>  After = ProtocolsOn (ChildHandle);
  ASSERT_EQ (After.size (), Before.size ());
  // Checks presence and not order, since protocols that were removed and installed again may come
  // back in another sequence.
  for (const EFI_GUID &Guid : Before) {
    EXPECT_TRUE (HasProtocol (ChildHandle, const_cast<EFI_GUID *>(&Guid)));
  }

  // Both opens of PCI I/O must remain, the driver's and the child's; without the latter the
  // platform would no longer know the child.
  EXPECT_EQ (DriverOpensOfPciIo (Port.Handle ()), 2u);
  EXPECT_EQ (mUndiInterfaceCount, 1);

  // With the user's open closed, the very same Stop succeeds, so the failed attempt left nothing
  // that blocks another.
  gBS->CloseProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, User, ChildHandle);
  ASSERT_EQ (Stop (Port.Handle (), 1, &ChildHandle), EFI_SUCCESS);
  ASSERT_EQ (Stop (Port.Handle ()), EFI_SUCCESS);
}


//
// A controller another running instance owns: the port is published without
// NII, and nothing of this driver writes its registers afterwards.
//

class OwnedControllerTest : public SetupPortTest {
protected:
  // Returns the number of writes in the access log and also fails the test when there is one. Only
  // the first is reported: with three writes there is one message and the result is 3.
  uint32_t
  Writes (
    ModelPort  &Port
    )
  {
    uint32_t  Count = 0;

    for (uint32_t Index = 0; Index < Port.Model.AccessLogCount (); Index++) {
      const TarnModel::AccessRecord  &Access = Port.Model.AccessLogEntry (Index);
      // The order of the two conditions matters: Count is raised only for writes, because the
      // right side is not evaluated for a read.
      if ((Access.Kind == AccessKind::Write) && (Count++ == 0)) {
        ADD_FAILURE () << "first write: 0x" << std::hex << Access.Value << " to 0x" << Access.Offset;
      }
    }

    return Count;
  }
};

TEST_F (OwnedControllerTest, TakesNoCommandsAndKeepsItsRegisters) {
  ModelPort  &Port = AddPort (PortConfig ());
  Port.Model.MmioWrite32 (OWNERSHIP_REGISTER, Port.Model.PeekRegister (OWNERSHIP_REGISTER) | OWNERSHIP_BIT);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  UndiPrivateData  *Private = Record (Port.Handle ());
  ASSERT_EQ (Private->AdapterData.HwStarted, 0);
  // Cleared after Start, so its own accesses do not count. From here to the end the log is left to
  // grow, and the final check covers everything in between.
  Port.Model.ClearAccessLog ();
  Port.Model.ClearStats ();

  // Its interface number is refused as an empty slot's, whatever the command.
  const UINT16  IfNum = static_cast<UINT16>(Private->Index);
  // The parameter block sizes fit their commands, so the refusal comes from the port's state and
  // not from a malformed request.
  UndiCommand   Commands[] = {
    UndiCommand (PXE_OPCODE_GET_STATE, IfNum),
    UndiCommand (PXE_OPCODE_START, IfNum, sizeof (PXE_CPB_START_31)),
    UndiCommand (PXE_OPCODE_INITIALIZE, IfNum, sizeof (PXE_CPB_INITIALIZE), 0, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE),
    UndiCommand (PXE_OPCODE_STOP, IfNum),
  };
  // Iterates by reference, because the status is read back from the same object that was issued.
  for (UndiCommand &Command : Commands) {
    Issue (Command);
    EXPECT_EQ (Command.Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED) << "opcode " << Command.Cdb.OpCode;
    EXPECT_EQ (Command.Cdb.StatCode, PXE_STATCODE_INVALID_CDB) << "opcode " << Command.Cdb.OpCode;
  }

  // The refused Start and Initialize must not have moved the state machine on.
  EXPECT_EQ (Private->AdapterData.UndiState, PXE_STATFLAGS_GET_STATE_STOPPED);

  // The stop/start protocol answers success and leaves the hardware alone.
  UNDI_STOP_START_PROTOCOL  *StopStart = nullptr;
  ASSERT_EQ (gBS->HandleProtocol (Child (Port.Handle ()), &gUndiStopStartProtocolGuid, reinterpret_cast<VOID **>(&StopStart)), EFI_SUCCESS);
  EXPECT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
  EXPECT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);

  // Health is not examined on hardware that is not ours, nor is the EEPROM tested.
  EFI_DRIVER_HEALTH_STATUS       Health   = EfiDriverHealthStatusFailed;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = nullptr;
  EFI_HII_HANDLE                 Form      = nullptr;
  // Health was set to failed beforehand, so the healthy answer below must have been written by
  // this call.
  EXPECT_EQ (gUndiDriverHealth.GetHealthStatus (&gUndiDriverHealth, Port.Handle (), nullptr, &Health, &Messages, &Form), EFI_SUCCESS);
  EXPECT_EQ (Health, EfiDriverHealthStatusHealthy);
  EXPECT_EQ (Messages, nullptr);
  // A null controller asks about all controllers together, and the optional outputs may be null as
  // well.
  EXPECT_EQ (gUndiDriverHealth.GetHealthStatus (&gUndiDriverHealth, nullptr, nullptr, &Health, nullptr, nullptr), EFI_SUCCESS);

  for (EFI_DRIVER_DIAGNOSTIC_TYPE Type : { EfiDriverDiagnosticTypeStandard, EfiDriverDiagnosticTypeExtended }) {
    // Reset for each type, so a buffer left by the first run cannot pass for a result of the
    // second.
    EFI_GUID  *ErrorType = nullptr;
    UINTN     Size       = 0;
    CHAR16    *Buffer    = nullptr;
    EXPECT_EQ (
      gUndiDriverDiagnostics2.RunDiagnostics (&gUndiDriverDiagnostics2, Port.Handle (), nullptr, Type, const_cast<CHAR8 *>("en-US"), &ErrorType, &Size, &Buffer),
      EFI_UNSUPPORTED
      ) << "diagnostic type " << Type;
    EXPECT_EQ (Buffer, nullptr);
  }

  // The setup page reads, and a Blink LEDs duration blinks nothing.
  EFI_STRING  Progress = nullptr;
  EFI_STRING  Results  = nullptr;
  ASSERT_EQ (Private->ConfigAccess.ExtractConfig (&Private->ConfigAccess, nullptr, &Progress, &Results), EFI_SUCCESS);
  // The result string is allocated by ExtractConfig and belongs to the caller.
  FreePool (Results);

  // A copy, so the duration reaches the driver only through RouteConfig and not by changing the
  // record directly.
  UndiNVData  Block = Private->NvData;
  Block.BlinkLedsSeconds = 2;
  std::u16string  Configuration = BlockConfiguration (Private, Block);
  EXPECT_EQ (Private->ConfigAccess.RouteConfig (&Private->ConfigAccess, C16 (Configuration), &Progress), EFI_SUCCESS);

  std::u16string  Name = U16 ("UndiNVData");
  // Hands the browser the raw bytes of the block, from its start up to one past its end, so the
  // callback finds the same duration of 2 there.
  P ().BrowserOpen (gUndiNVDataGuid, C16 (Name), std::vector<uint8_t>(reinterpret_cast<UINT8 *>(&Block), reinterpret_cast<UINT8 *>(&Block + 1)));
  EFI_IFR_TYPE_VALUE          Value   = {};
  EFI_BROWSER_ACTION_REQUEST  Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // The member set has to match the 16-bit type passed to the callback.
  Value.u16 = 2;
  EXPECT_EQ (Private->ConfigAccess.Callback (&Private->ConfigAccess, EFI_BROWSER_ACTION_CHANGED, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, &Value, &Request), EFI_SUCCESS);
  P ().BrowserClose ();
  // Covers both ways a duration can arrive, by RouteConfig and by the callback.
  EXPECT_EQ (Port.Model.LedLogCount (), 0u);

  // At ExitBootServices the other owner keeps its controller as it was.
  P ().SignalExitBootServices ();
  EXPECT_TRUE ((Port.Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT) != 0);
  EXPECT_EQ (Port.Model.Stats ().PortResets, 0u);
  // Also takes in the exit handler: at ExitBootServices a port that was never brought up must not
  // be reset or written.
  EXPECT_EQ (Writes (Port), 0u);
}

}
}
