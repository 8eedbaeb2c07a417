/** @file
  Start under failure: every allocation, open, attribute call, DMA buffer
  and installation of Start fails in turn.  Each failure returns its status
  and leaves the platform, the controller and the driver's counters as they
  were, and a following Start succeeds.
**/

#include "Fixtures/BindingFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnHost::Service;

/// What a failed Start must leave exactly as it found it.
struct WorldState {
  size_t                   Handles;
  size_t                   PoolBlocks;
  size_t                   PoolBytes;
  size_t                   Pages;
  size_t                   Mappings;
  size_t                   DriverOpens;
  std::vector<EFI_GUID>    ControllerProtocols;
  UINT64                   Attributes;
  bool                     OwnershipBit;
  UINT16                   Records;
  UINT16                   Interfaces;
  UINT8                    PxeSum;
  std::vector<void *>      Slots;
};

class StartFaultTest : public BindingTest {
protected:
  WorldState
  Capture (
    ModelPort  &Port
    )
  {
    WorldState  State;
    UINTN       Count   = 0;
    EFI_HANDLE  *Buffer = nullptr;

    EXPECT_EQ (gBS->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
    gBS->FreePool (Buffer);
    State.Handles             = Count;
    State.ControllerProtocols = ProtocolsOn (Port.Handle ());
    State.PoolBlocks          = P ().OutstandingPoolBlocks ();
    State.PoolBytes           = P ().OutstandingPoolBytes ();
    State.Pages               = P ().OutstandingPages ();
    State.Mappings            = Port.Pci.OutstandingMappings ();
    State.DriverOpens         = DriverOpensOfPciIo (Port.Handle ());
    State.Attributes          = Port.Pci.CurrentAttributes ();
    State.OwnershipBit        = (Port.Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT) != 0;
    State.Records             = mUndiRecordCount;
    State.Interfaces          = mUndiInterfaceCount;
    State.PxeSum              = PxeByteSum ();
    State.Slots.assign (std::begin (UndiDeviceList), std::end (UndiDeviceList));
    return State;
  }

  static void
  ExpectSame (
    const WorldState  &Before,
    const WorldState  &After
    )
  {
    EXPECT_EQ (After.Handles, Before.Handles);
    EXPECT_EQ (After.PoolBlocks, Before.PoolBlocks);
    EXPECT_EQ (After.PoolBytes, Before.PoolBytes);
    EXPECT_EQ (After.Pages, Before.Pages);
    EXPECT_EQ (After.Mappings, Before.Mappings);
    EXPECT_EQ (After.DriverOpens, Before.DriverOpens);
    EXPECT_EQ (After.ControllerProtocols.size (), Before.ControllerProtocols.size ());
    EXPECT_EQ (After.Attributes, Before.Attributes);
    EXPECT_EQ (After.OwnershipBit, Before.OwnershipBit);
    EXPECT_EQ (After.Records, Before.Records);
    EXPECT_EQ (After.Interfaces, Before.Interfaces);
    EXPECT_EQ (After.PxeSum, 0);
    EXPECT_TRUE (After.Slots == Before.Slots);
    ExpectEveryInterfaceNumberInRange ();
  }

  /// Stop of a child leaves IFcnt as it was; whatever it is, every published IfNum must pass the IFnum check.
  static void
  ExpectEveryInterfaceNumberInRange (
    )
  {
    for (UndiPrivateData *Private : UndiDeviceList) {
      if ((Private != nullptr) && Private->InterfaceCounted && HasProtocol (Private->DeviceHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31)) {
        EXPECT_LE (Private->Nii.IfNum, mUndiPxe->IFcnt);
      }
    }
  }

  /// Calls of Which that one successful Start makes.
  uint64_t
  CallsOfOneStart (
    ModelPort                 &Port,
    Service                   Which,
    EFI_DEVICE_PATH_PROTOCOL  *Remaining
    )
  {
    uint64_t  Before = P ().CallCount (Which);

    EXPECT_EQ (Start (Port.Handle (), Remaining), EFI_SUCCESS);
    uint64_t  Calls = P ().CallCount (Which) - Before;
    Release (Port.Handle ());
    return Calls;
  }

  /**
    Fails each call of Which that Start makes, one Start at a time: the calls
    that a Start with CountWith as its remaining path makes, and the Extra
    calls after them.

    @return The number of failures that made Start fail; the others were tolerated.
  **/
  size_t
  Sweep (
    Service                   Which,
    EFI_STATUS                Injected,
    EFI_STATUS                Expected,
    EFI_DEVICE_PATH_PROTOCOL  *CountWith = nullptr,
    uint64_t                  Extra     = 0
    )
  {
    ModelPort  &Other = AddPortAt (1);
    ModelPort  &Port  = AddPortAt (0);
    size_t     Failed = 0;

    // A second port already running, so that slots and IFcnt have something to keep.
    EXPECT_EQ (Start (Other.Handle ()), EFI_SUCCESS);

    const uint64_t  Calls = CallsOfOneStart (Port, Which, CountWith) + Extra;
    EXPECT_GT (Calls, 0u);
    for (uint64_t Nth = 1; Nth <= Calls; Nth++) {
      SCOPED_TRACE (::testing::Message () << TarnHost::ServiceName (Which) << " call " << Nth << " of " << Calls);
      WorldState  Before = Capture (Port);

      P ().FailNthCall (Which, Nth, Injected);
      EFI_STATUS  Status = Start (Port.Handle ());
      P ().ClearFaults ();

      if (EFI_ERROR (Status)) {
        Failed++;
        EXPECT_EQ (Status, Expected);
        ExpectSame (Before, Capture (Port));
        EXPECT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
        EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
      }

      Release (Port.Handle ());
      ExpectSame (Before, Capture (Port));
    }

    Release (Other.Handle ());
    return Failed;
  }
};

TEST_F (StartFaultTest, EveryPoolAllocationOfTheRecordAndThePathFailsStart) {
  // Every allocation up to the child's device path, the first one of the child; the
  // controller-name allocations among them are tolerated.  The setup page's are its own.
  EXPECT_GE (Sweep (Service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EndNode (), 1), 2u);
}

TEST_F (StartFaultTest, EveryOpenOfTheControllerFailsStart) {
  // The two BY_DRIVER opens; the BY_CHILD_CONTROLLER open is not counted here.
  EXPECT_EQ (Sweep (Service::OpenProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED, EndNode ()), 2u);
}

TEST_F (StartFaultTest, EveryAttributeCallFailsStartWithOutOfResources) {
  EXPECT_EQ (Sweep (Service::PciIoAttributes, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES), 3u);
}

TEST_F (StartFaultTest, EveryDmaPageAllocationFailsStartWithOutOfResources) {
  EXPECT_EQ (Sweep (Service::PciIoAllocateBuffer, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES), 4u);
}

TEST_F (StartFaultTest, EveryDmaMappingFailsStartWithOutOfResources) {
  EXPECT_EQ (Sweep (Service::PciIoMap, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES), 4u);
}

TEST_F (StartFaultTest, EveryMultipleInstallationFailsStartWithItsStatus) {
  // NII pointer on the controller; stop/start, device path, NII pointer and NII on the child.
  EXPECT_GE (Sweep (Service::InstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED), 5u);
}

TEST_F (StartFaultTest, AdapterInformationInstallationFailsStartWithItsStatus) {
  EXPECT_GE (Sweep (Service::InstallProtocolInterface, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR), 1u);
}

TEST_F (StartFaultTest, ShortMappingFailsStartAndGivesThePagesBack) {
  ModelPort   &Port  = AddPort ();
  WorldState  Before = Capture (Port);

  Port.Pci.ShortenNextMap (0x400);
  EXPECT_EQ (Start (Port.Handle ()), EFI_OUT_OF_RESOURCES);
  ExpectSame (Before, Capture (Port));
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, AdapterInformationThatIsUnsupportedDoesNotFailStart) {
  ModelPort  &Port = AddPort ();

  P ().FailNthCall (Service::InstallProtocolInterface, 1, EFI_UNSUPPORTED);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  P ().ClearFaults ();
  EXPECT_FALSE (HasProtocol (Child (Port.Handle ()), &gEfiAdapterInformationProtocolGuid));
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, FailedChildOfAnEarlierRecordTakesTheWholeRecord) {
  ModelPort   &Port  = AddPort ();
  WorldState  Before = Capture (Port);

  ASSERT_EQ (Start (Port.Handle (), EndNode ()), EFI_SUCCESS);
  ASSERT_TRUE ((Port.Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT) != 0);

  // The child's first installation (stop/start protocol) fails.
  P ().FailNthCall (Service::InstallMultipleProtocolInterfaces, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Start (Port.Handle ()), EFI_OUT_OF_RESOURCES);
  P ().ClearFaults ();
  EXPECT_EQ (Record (Port.Handle ()), nullptr);
  ExpectSame (Before, Capture (Port));

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, FailedBringUpLeavesTheControllerFreeForTheNextStart) {
  ModelPort   &Port  = AddPort ();
  WorldState  Before = Capture (Port);

  // The NII pointer on the controller is the last step after the hardware came up.
  P ().FailNthCall (Service::InstallMultipleProtocolInterfaces, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Start (Port.Handle ()), EFI_OUT_OF_RESOURCES);
  P ().ClearFaults ();
  ExpectSame (Before, Capture (Port));
  EXPECT_FALSE ((Port.Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT) != 0);

  // So the next Start brings the hardware up and publishes NII.
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (Record (Port.Handle ())->AdapterData.HwStarted, 1);
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, FailedReadOfTheOwnershipRegisterFailsStartWithDeviceError) {
  ModelPort  &Port = AddPort ();

  // Which register read of a clean Start is the first read of the ownership register.
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  uint64_t  Nth = 0;
  for (uint32_t Index = 0, Reads = 0; (Index < Port.Model.AccessLogCount ()) && (Nth == 0); Index++) {
    const TarnModel::AccessRecord  &Access = Port.Model.AccessLogEntry (Index);
    if (Access.Kind == TarnModel::AccessKind::Read) {
      Reads++;
      Nth = (Access.Offset == OWNERSHIP_REGISTER) ? Reads : 0;
    }
  }

  ASSERT_GT (Nth, 0u);
  Release (Port.Handle ());
  Port.Model.ClearAccessLog ();

  // A failed read is no owned controller: Start fails and leaves nothing.
  WorldState  Before = Capture (Port);
  P ().FailNthCall (Service::PciIoMemRead, Nth, EFI_DEVICE_ERROR);
  EXPECT_EQ (Start (Port.Handle ()), EFI_DEVICE_ERROR);
  P ().ClearFaults ();
  EXPECT_EQ (Record (Port.Handle ()), nullptr);
  ExpectSame (Before, Capture (Port));

  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, FullTablesRefuseStartWithOutOfResources) {
  ModelPort   &Port  = AddPort ();
  WorldState  Before = Capture (Port);

  // 256 records: refused before anything is taken.
  mUndiRecordCount = 256;
  EXPECT_EQ (Start (Port.Handle ()), EFI_OUT_OF_RESOURCES);
  mUndiRecordCount = 0;
  ExpectSame (Before, Capture (Port));

  // 256 children: the record goes again.
  mUndiInterfaceCount = 256;
  EXPECT_EQ (Start (Port.Handle ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mUndiInterfaceCount, 256);
  mUndiInterfaceCount = 0;
  ExpectSame (Before, Capture (Port));
}

TEST_F (StartFaultTest, PortWithoutAStationAddressIsRefusedAndLeavesNothing) {
  struct Case {
    const char    *Name;
    uint8_t       Address[6];
  };
  const Case  Cases[] = {
    { "all zeros (registers of a dead function)", { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } },
    { "multicast",                                { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 } },
    { "broadcast",                                { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
    { "group bit of an otherwise vendor address", { 0x01, 0x1B, 0x21, 0x0A, 0x0B, 0x0C } },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
    std::memcpy (Config.MacAddress, C.Address, sizeof (C.Address));
    ModelPort   &Port  = AddPortAt (static_cast<UINTN>(&C - Cases), Config);
    WorldState  Before = Capture (Port);

    EXPECT_EQ (Start (Port.Handle ()), EFI_DEVICE_ERROR);
    EXPECT_EQ (Record (Port.Handle ()), nullptr);
    ExpectSame (Before, Capture (Port));
    // Refused before the bring-up: no reset, nothing beyond reading the address.
    EXPECT_EQ (Port.Model.Stats ().PortResets, 0u);
  }

  // The lowest station address a vendor could assign is a port like any other.
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  std::memcpy (Config.MacAddress, "\x00\x00\x00\x00\x00\x01", 6);
  ModelPort  &Port = AddPortAt (7, Config);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_TRUE (HasProtocol (Child (Port.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
  Release (Port.Handle ());
}

TEST_F (StartFaultTest, StartWithoutBindingProtocolIsInvalidAndLeavesNothing) {
  ModelPort   &Port  = AddPort ();
  WorldState  Before = Capture (Port);

  EXPECT_EQ (UndiDriverStart (nullptr, Port.Handle (), nullptr), EFI_INVALID_PARAMETER);
  ExpectSame (Before, Capture (Port));
}

}
}
