/** @file
  MAC operations against the model: the wiring step, reset and start, flow
  control, bus information, receive enable with its pause, and the LED.
**/

#include "Fixtures/HwFixture.h"

namespace TarnUndiTest {
namespace {

using namespace TarnModel;

// Runs the driver's MAC operations on a simulated port and checks the registers they change, the
// order of the accesses and the simulated time they take. A test starts a port, prepares registers
// or model behaviour, calls the operation, usually through Hw ().Mac, and reads the result from
// the model. Preparation can leave entries in the same access log as the driver's work, so the log
// is cleared where these would disturb a count. MarkTime restarts the interval that ElapsedUs
// reports.
class MacTest : public HwTest {};

TEST_F (MacTest, WiringSetsIdentityDefaultsAndEveryEntry) {
  ModelConfig  Config = TarnHost::DefaultModelConfig ();

  // Identity values are set explicitly, so the checks below show that they come from this port's
  // configuration.
  Config.DeviceId          = 0x2001;
  Config.SubsystemVendorId = 0x1234;
  Config.SubsystemId       = 0x5678;
  Config.RevisionId        = 1;
  StartPort (Config);

  EXPECT_EQ (Hw ().Adapter, &Adapter ());
  EXPECT_EQ (Hw ().VendorId, 0x8088);
  EXPECT_EQ (Hw ().DeviceId, 0x2001);
  EXPECT_EQ (Hw ().SubsystemVendorId, 0x1234);
  EXPECT_EQ (Hw ().SubsystemId, 0x5678);
  EXPECT_EQ (Hw ().RevisionId, 1);
  EXPECT_EQ (Hw ().SfpModuleCode, 0xFFFFu);
  // Mode 4 is the value before start; SetupFlowControl later replaces it with 3.
  EXPECT_EQ (Hw ().FcRequestedMode, 4u);
  EXPECT_EQ (Hw ().MediaType, 0u);
  EXPECT_EQ (Hw ().MtaSize, 128u);
  EXPECT_EQ (Hw ().VftaSize, 128u);
  EXPECT_EQ (Hw ().RarCount, 128u);
  EXPECT_EQ (Hw ().TxQueueCount, 128u);
  // The wiring step touches no register.
  EXPECT_EQ (Model ().AccessLogTotal (), 0u);

  // The operation tables are read as arrays of pointers, so an entry added later is checked
  // without changing the test. This works as long as the tables hold nothing but pointers.
  const void * const  *Entries = reinterpret_cast<const void * const *>(&Hw ().Mac);
  for (size_t Index = 0; Index < sizeof (Hw ().Mac) / sizeof (void *); Index++) {
    EXPECT_NE (Entries[Index], nullptr) << "MAC entry " << Index;
  }

  Entries = reinterpret_cast<const void * const *>(&Hw ().Phy);
  for (size_t Index = 0; Index < sizeof (Hw ().Phy) / sizeof (void *); Index++) {
    EXPECT_NE (Entries[Index], nullptr) << "PHY entry " << Index;
  }

  Entries = reinterpret_cast<const void * const *>(&Hw ().Eeprom);
  for (size_t Index = 0; Index < sizeof (Hw ().Eeprom) / sizeof (void *); Index++) {
    EXPECT_NE (Entries[Index], nullptr) << "EEPROM entry " << Index;
  }
}

class ResetTest : public HwTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P (ResetTest, ResetsThisFunctionsLanPortAndWaitsOneSecond) {
  ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.LanPort = GetParam ();
  StartPort (Config);
  ASSERT_EQ (Hw ().Mac.ResetHardware (&Hw ()), HW_SUCCESS);
  // Each LAN port has its own reset bit, 2 for port 0 and 4 for port 1. The exact match shows that
  // the other port is not reset along with it.
  EXPECT_EQ (ValuesWrittenTo (REG_PORT_RESET), std::vector<uint32_t>{ GetParam () == 0 ? 2u : 4u });
  EXPECT_EQ (Model ().Stats ().PortResets, 1u);
  EXPECT_EQ (ElapsedUs (), 1000000u);
  // The port answers again after the wait.
  EXPECT_EQ (Model ().Stats ().AccessesDuringReset, 0u);
  // A PCI device that does not answer reads as all ones, so any other value means the port is
  // back.
  EXPECT_NE (Model ().MmioRead32 (REG_PORT_STATUS), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P (LanPort, ResetTest, ::testing::Values (0, 1));

TEST_F (MacTest, ResetAndStartBringsThePortToAKnownState) {
  StartPort ();
  ASSERT_EQ (Hw ().Mac.ResetAndStartHardware (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (ElapsedUs (), 2500000u);
  EXPECT_EQ (Hw ().MediaType, 1u);
  // The mode 4 left by the wiring step has become 3, which goes with both pause bits, 0x180, in
  // the advertisement.
  EXPECT_EQ (Hw ().FcRequestedMode, 3u);
  EXPECT_EQ (Model ().IndirectRegister (INDIRECT_AN_ADVERTISE) & 0x180u, 0x180u);
  // Word 127 is the last of the VLAN table, so its zero shows that clearing reached the end.
  EXPECT_EQ (ValuesWrittenTo (REG_VLAN_TABLE_FIRST + 4 * 127), std::vector<uint32_t>{ 0 });
  EXPECT_EQ (Model ().Stats ().AccessesDuringReset, 0u);

  // Every transmit queue: its index selected, then its register cleared.
  std::vector<uint32_t>      Selected;
  std::vector<AccessRecord>  Log = Accesses ();
  // Comparing Index + 1 keeps the look at the following entry in bounds and also copes with an
  // empty log, where size () - 1 would wrap around.
  for (size_t Index = 0; Index + 1 < Log.size (); Index++) {
    if ((Log[Index].Offset == 0x1820C) && (Log[Index].Kind == AccessKind::Write)) {
      Selected.push_back (Log[Index].Value);
      // The clear must directly follow its select, because the register acts on the queue selected
      // at that moment.
      EXPECT_EQ (Log[Index + 1].Offset, 0x18404u);
      EXPECT_EQ (Log[Index + 1].Value, 0u);
    }
  }

  ASSERT_EQ (Selected.size (), 128u);
  for (uint32_t Queue = 0; Queue < 128; Queue++) {
    EXPECT_EQ (Selected[Queue], Queue);
  }
}

// StoredMode is what FcRequestedMode holds after the call; it differs from Mode just for 4, which
// becomes 3. PauseBits is not used when Result is an error.
struct FlowControlCase {
  uint32_t     Mode;
  uint32_t     StoredMode;
  HW_RESULT    Result;
  uint32_t     PauseBits;
};

class FlowControlTest : public HwTest, public ::testing::WithParamInterface<FlowControlCase> {};

TEST_P (FlowControlTest, PauseBitsOfTheAdvertisement) {
  const FlowControlCase  &Case = GetParam ();

  StartPort ();
  // Other bits set, and the pause bits set the other way round from the mode.
  IndirectWrite (&Hw (), INDIRECT_AN_ADVERTISE, 0xA421 | (0x180 & ~Case.PauseBits));
  // Starts the log afresh, so that the failing case can demand no access at all.
  Model ().ClearAccessLog ();
  Hw ().FcRequestedMode = Case.Mode;

  EXPECT_EQ (Hw ().Mac.SetupFlowControl (&Hw ()), Case.Result);
  EXPECT_EQ (Hw ().FcRequestedMode, Case.StoredMode);
  if (Case.Result == HW_SUCCESS) {
    // For mode 2 the register starts at 0xA521 and must end at 0xA4A1: 0x100 is cleared, 0x80 is
    // set and 0xA421 is kept. Starting from the opposite pause bits shows both directions of
    // change.
    EXPECT_EQ (Model ().IndirectRegister (INDIRECT_AN_ADVERTISE), 0xA421u | Case.PauseBits);
  } else {
    // An unknown mode has to be refused before the advertisement is read or written.
    EXPECT_EQ (Model ().AccessLogTotal (), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Mode,
  FlowControlTest,
  ::testing::Values (
    FlowControlCase{ 0, 0, HW_SUCCESS, 0x000 },
    FlowControlCase{ 1, 1, HW_SUCCESS, 0x180 },
    FlowControlCase{ 2, 2, HW_SUCCESS, 0x080 },
    FlowControlCase{ 3, 3, HW_SUCCESS, 0x180 },
    FlowControlCase{ 4, 3, HW_SUCCESS, 0x180 },
    FlowControlCase{ 5, 5, HW_ERR_FC_MODE, 0 }
    )
  );

TEST_F (MacTest, StartPassesAnUnknownFlowControlModeOnAfterItsOtherSteps) {
  StartPort ();
  Hw ().FcRequestedMode = 7;
  EXPECT_EQ (Hw ().Mac.StartHardware (&Hw ()), HW_ERR_FC_MODE);
  // All 128 queues were still selected, so the error is reported after that work and does not cut
  // it short.
  EXPECT_EQ (ValuesWrittenTo (0x1820C).size (), 128u);
}

struct BusInfoCase {
  uint16_t    LinkStatus;
  uint32_t    Width;
  uint32_t    Speed;
};

class BusInfoTest : public HwTest, public ::testing::WithParamInterface<BusInfoCase> {};

TEST_P (BusInfoTest, DecodesLinkStatus) {
  ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.PcieLinkStatus = GetParam ().LinkStatus;
  StartPort (Config);
  ASSERT_EQ (Hw ().Mac.GetBusInfo (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Hw ().PcieLinkWidth, GetParam ().Width);
  EXPECT_EQ (Hw ().PcieLinkSpeed, GetParam ().Speed);
  EXPECT_EQ (Hw ().BusType, 3u);
}

// The low four bits select the speed: 1, 2 and 3 give 2500, 5000 and 8000, and the other codes
// tested, 0 and 5, give 0. The width starts at bit 4: 0x0083 is width 8. Widths 3 (0x0030) and 16
// (0x0100) are reported as 0.
INSTANTIATE_TEST_SUITE_P (
  LinkStatus,
  BusInfoTest,
  ::testing::Values (
    BusInfoCase{ 0x0083, 8, 8000 },
    BusInfoCase{ 0x0041, 4, 2500 },
    BusInfoCase{ 0x0045, 4, 0 },
    BusInfoCase{ 0x0082, 8, 5000 },
    BusInfoCase{ 0x0011, 1, 2500 },
    BusInfoCase{ 0x0022, 2, 5000 },
    BusInfoCase{ 0x1013, 1, 8000 },   // bits above the width field are not the width
    BusInfoCase{ 0x0030, 0, 0 },
    BusInfoCase{ 0x0100, 0, 0 }
    )
  );

TEST_F (MacTest, ReceiveEnableRunsInsideAPause) {
  StartPort ();
  ASSERT_EQ (Hw ().Mac.SetRxEnable (&Hw (), 0x80000000), HW_SUCCESS);
  EXPECT_EQ (Model ().PeekRegister (REG_MAC_RX_CONTROL) & MAC_RX_ENABLE, MAC_RX_ENABLE);
  EXPECT_EQ (Model ().PeekRegister (REG_RX_MAC_CONTROL) & RX_MAC_ENABLE, RX_MAC_ENABLE);
  EXPECT_EQ (Model ().PeekRegister (REG_RX_PATH_CONTROL) & RX_PATH_PAUSE_REQUEST, 0u);

  std::vector<uint32_t>  Pause = ValuesWrittenTo (REG_RX_PATH_CONTROL);
  // Exactly two writes are expected, the pause request and its withdrawal.
  ASSERT_EQ (Pause.size (), 2u);
  EXPECT_EQ (Pause[0] & RX_PATH_PAUSE_REQUEST, RX_PATH_PAUSE_REQUEST);
  EXPECT_EQ (Pause[1] & RX_PATH_PAUSE_REQUEST, 0u);

  // Receive enable is written between the request and its withdrawal.
  std::vector<AccessRecord>  Log = Accesses ();
  // Positions are stored plus one, so 0 means not seen yet. The first write to the path control
  // goes to Request and later ones to Withdraw. A write that is missing leaves 0 and makes one of
  // the comparisons below fail.
  size_t                     Request = 0, Enable = 0, Withdraw = 0;
  for (size_t Index = 0; Index < Log.size (); Index++) {
    if (Log[Index].Kind != AccessKind::Write) {
      continue;
    }

    if (Log[Index].Offset == REG_RX_PATH_CONTROL) {
      (Request == 0 ? Request : Withdraw) = Index + 1;
    } else if (Log[Index].Offset == REG_RX_MAC_CONTROL) {
      Enable = Index + 1;
    }
  }

  EXPECT_LT (Request, Enable);
  EXPECT_LT (Enable, Withdraw);

  ASSERT_EQ (Hw ().Mac.SetRxEnable (&Hw (), 0), HW_SUCCESS);
  EXPECT_EQ (Model ().PeekRegister (REG_MAC_RX_CONTROL) & MAC_RX_ENABLE, 0u);
  EXPECT_EQ (Model ().PeekRegister (REG_RX_MAC_CONTROL) & RX_MAC_ENABLE, 0u);
}

TEST_F (MacTest, ReceiveSecurityBitIsClearedWhileReceiveIsOffAndRestored) {
  StartPort ();
  // Receive must be on first, because DisableMacRx stops after one read when it is already off.
  Hw ().Mac.EnableMacRx (&Hw ());
  Model ().MmioWrite32 (REG_FILTER_CONTROL, 0x40400);

  Hw ().Mac.DisableMacRx (&Hw ());
  // Only 0x40000 is removed; RxSecurityWasEnabled remembers that it has to come back.
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x400u);
  EXPECT_EQ (Hw ().RxSecurityWasEnabled, 1);

  Hw ().Mac.EnableMacRx (&Hw ());
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x40400u);
  // The flag is used up by the restore, so a later enable does not set the bit again by mistake.
  EXPECT_EQ (Hw ().RxSecurityWasEnabled, 0);

  // Without the bit, nothing is restored.
  Model ().MmioWrite32 (REG_FILTER_CONTROL, 0x400);
  Hw ().Mac.DisableMacRx (&Hw ());
  EXPECT_EQ (Hw ().RxSecurityWasEnabled, 0);
  Hw ().Mac.EnableMacRx (&Hw ());
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x400u);
}

TEST_F (MacTest, DisableWhileReceiveIsOffMakesOneRead) {
  StartPort ();
  // The flag stands for an earlier disable that still awaits its restore. A second disable must
  // not overwrite it, or the next enable would leave the bit cleared.
  Hw ().RxSecurityWasEnabled = 1;
  Hw ().Mac.DisableMacRx (&Hw ());
  ASSERT_EQ (Model ().AccessLogTotal (), 1u);
  EXPECT_EQ (Model ().AccessLogEntry (0).Offset, REG_RX_MAC_CONTROL);
  EXPECT_EQ (Model ().AccessLogEntry (0).Kind, AccessKind::Read);
  EXPECT_EQ (Hw ().RxSecurityWasEnabled, 1);
}

// PulsesNeeded tells the model how many pulses it takes to go idle; PulsesMade is how many the
// driver is expected to issue.
struct IdleWaitCase {
  uint8_t     Revision;
  uint32_t    PulsesNeeded;
  uint32_t    PulsesMade;
};

class ReceiveIdleTest : public HwTest, public ::testing::WithParamInterface<IdleWaitCase> {};

TEST_P (ReceiveIdleTest, RevisionOneWaitsForIdleWithinItsBound) {
  ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.RevisionId = GetParam ().Revision;
  StartPort (Config);
  Hw ().Mac.EnableMacRx (&Hw ());
  Model ().SetRxStatePulsesNeeded (GetParam ().PulsesNeeded);
  // EnableMacRx above also turned receive on, and its write would otherwise be counted as a pulse.
  Model ().ClearAccessLog ();

  Hw ().Mac.DisableMacRx (&Hw ());
  // Each pulse turns receive enable on once more.
  uint32_t  Pulses = 0;
  for (uint32_t Value : ValuesWrittenTo (REG_RX_MAC_CONTROL)) {
    Pulses += (Value & RX_MAC_ENABLE) != 0;
  }

  EXPECT_EQ (Pulses, GetParam ().PulsesMade);
  // The state register is read on revision 1 and left alone on revision 0, so the list must be
  // empty exactly when the revision is not 1.
  EXPECT_EQ (AccessesTo (REG_RX_STATE, AccessKind::Read).empty (), GetParam ().Revision != 1);
  // Receive ends up off whether or not the state went idle.
  EXPECT_EQ (Model ().PeekRegister (REG_RX_MAC_CONTROL) & RX_MAC_ENABLE, 0u);
  EXPECT_EQ (Model ().PeekRegister (REG_MAC_RX_CONTROL) & MAC_RX_ENABLE, 0u);
}

INSTANTIATE_TEST_SUITE_P (
  Revision,
  ReceiveIdleTest,
  ::testing::Values (
    IdleWaitCase{ 0, 5, 0 },
    IdleWaitCase{ 1, 0, 0 },
    IdleWaitCase{ 1, 3, 3 },
    // Never idle: the wait gives up after its 100 rounds.
    IdleWaitCase{ 1, 1000, 100 }
    )
  );

TEST_F (MacTest, PauseThatIsNeverAcknowledgedCosts40Ms) {
  StartPort ();
  Model ().SetPauseAcknowledge (false, 0);
  EXPECT_EQ (Hw ().Mac.PauseRxPath (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (ElapsedUs (), 40000u);
  // 40 reads in 40 ms make one poll per millisecond. Running out of polls is not an error: the
  // call still returns success.
  EXPECT_EQ (AccessesTo (REG_RX_PATH_STATUS, AccessKind::Read).size (), 40u);

  Model ().SetPauseAcknowledge (true, 3000);
  // The pause is withdrawn first, so that the next call makes a new request, which the model
  // acknowledges after 3 ms.
  EXPECT_EQ (Hw ().Mac.ResumeRxPath (&Hw ()), HW_SUCCESS);
  MarkTime ();
  EXPECT_EQ (Hw ().Mac.PauseRxPath (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (ElapsedUs (), 3000u);
}

TEST_F (MacTest, LedOnAndOff) {
  StartPort ();
  Model ().MmioWrite32 (REG_LED_CONTROL, 0x00010001);
  ASSERT_EQ (Hw ().Mac.LedOff (&Hw (), 1), HW_SUCCESS);
  // LedOff takes 1 << 16 out and leaves the low half alone. LedOn with 4 then adds 0x00040004,
  // which gives 0x00040005.
  EXPECT_EQ (Model ().PeekRegister (REG_LED_CONTROL), 0x00000001u);
  ASSERT_EQ (Hw ().Mac.LedOn (&Hw (), 4), HW_SUCCESS);
  EXPECT_EQ (Model ().PeekRegister (REG_LED_CONTROL), 0x00040005u);
  EXPECT_GE (Port ().Pci.FlushCount (), 2u);
}

class BlinkTest : public HwTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P (BlinkTest, StepsEvery200MsThenRestores) {
  uint32_t  Seconds = GetParam ();

  StartPort ();
  Model ().MmioWrite32 (REG_LED_CONTROL, 0x00000004);
  Model ().ClearLedLog ();
  Model ().ClearAccessLog ();
  MarkTime ();
  // LED log entries carry absolute times, so the start is kept to turn them into offsets.
  uint64_t  Start = P ().NowUs ();

  BlinkLeds (&Adapter (), Seconds);
  EXPECT_EQ (ElapsedUs (), Seconds * 1000000ull);
  EXPECT_EQ (Model ().PeekRegister (REG_LED_CONTROL), 0x00000004u);

  // 5 steps a second, on first, then the saved value at the end.
  uint32_t  Steps = 5 * Seconds;
  // Two seconds give 10 steps and 11 entries, the last being the restore. For zero seconds the log
  // stays empty.
  ASSERT_EQ (Model ().LedLogCount (), Steps == 0 ? 0u : Steps + 1);
  for (uint32_t Step = 0; Step < Steps; Step++) {
    const LedRecord  &Record = Model ().LedLogEntry (Step);
    EXPECT_EQ (Record.TimeUs - Start, Step * 200000ull) << "step " << Step;
    // The saved value 4 stays in each step. An on step adds 0x00010001, while an off step drops
    // just the upper bit, hence 0x00000005.
    EXPECT_EQ (Record.Value, (Step % 2 == 0) ? 0x00010005u : 0x00000005u) << "step " << Step;
  }

  if (Steps != 0) {
    EXPECT_EQ (Model ().LedLogEntry (Steps).TimeUs - Start, Seconds * 1000000ull);
    EXPECT_EQ (Model ().LedLogEntry (Steps).Value, 0x00000004u);
  } else {
    // Even with no steps the saved value is written back once, although the LED log has no entry
    // for it.
    EXPECT_EQ (ValuesWrittenTo (REG_LED_CONTROL), std::vector<uint32_t>{ 0x00000004u });
  }
}

INSTANTIATE_TEST_SUITE_P (Seconds, BlinkTest, ::testing::Values (0, 1, 2, 3));

}
}
