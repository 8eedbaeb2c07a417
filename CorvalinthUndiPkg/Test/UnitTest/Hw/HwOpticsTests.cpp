/** @file
  The optics module and the link against the model: module identification
  over I2C for every module kind and read failure, the link capabilities
  that follow from it, and the link state with and without waiting.
**/

#include "Fixtures/HwFixture.h"

namespace TarnUndiTest {
namespace {

using namespace TarnModel;

// Gives the model different modules, read failures and link states, and checks what the driver
// concludes and how much traffic and time that takes. IdentifySfpModule reads identification bytes
// from the module and leaves its verdict in SfpModuleCode; GetLinkCapabilities is called after it.
// CheckLink is tested separately, since it looks at the port status. Output variables often start
// with values the driver would not report, so a result that was not written shows up.
constexpr UINT32  CODE_BEFORE = 0x1234;   ///< Set before identifying, to show what is kept.

// Speeds is a bit mask: 4 for 10G and 2 for 1G, so the dual-rate module has 6. Speeds and
// Negotiates are compared just for cases that succeed. A Code of CODE_BEFORE means that
// identification leaves the old code in place.
struct ModuleCase {
  const char    *Name;
  ModuleKind    Kind;
  HW_RESULT     Result;
  UINT32        Code;
  UINT8         Multispeed;
  UINT32        Speeds;
  BOOLEAN       Negotiates;
};

class ModuleIdentificationTest : public HwTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P (ModuleIdentificationTest, ClassifiesTheModule) {
  const ModuleCase  &Case  = GetParam ();
  ModelConfig       Config = TarnHost::DefaultModelConfig ();

  Config.Module = Case.Kind;
  StartPort (Config);
  Hw ().SfpModuleCode   = CODE_BEFORE;
  Hw ().MultispeedFiber = 7;

  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), Case.Result);
  EXPECT_EQ (Hw ().SfpModuleCode, Case.Code);
  // MultispeedFiber is compared where a module was found and the code was changed. The seed of 7
  // then proves that the field was written, even where 0 is expected.
  if (Case.Result != HW_ERR_SFP_NOT_PRESENT && Case.Code != CODE_BEFORE) {
    EXPECT_EQ (Hw ().MultispeedFiber, Case.Multispeed);
  }

  UINT32   Speeds     = 0;
  BOOLEAN  Negotiates = 2;
  // The call has to succeed even after a failed identification; the values it returns are then not
  // checked.
  EXPECT_EQ (Hw ().Mac.GetLinkCapabilities (&Hw (), &Speeds, &Negotiates), HW_SUCCESS);
  if (Case.Result == HW_SUCCESS) {
    EXPECT_EQ (Speeds, Case.Speeds);
    EXPECT_EQ (Negotiates, Case.Negotiates);
  }

  // What the driver acquires for the module reads must be given back on the failing paths too.
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
}

// Code 0xFFFF appears both with success, for the active cable without compliance, and with
// HW_ERR_SFP_NOT_SUPPORTED, so the code alone does not tell whether a module is usable.
INSTANTIATE_TEST_SUITE_P (
  Kinds,
  ModuleIdentificationTest,
  ::testing::Values (
    ModuleCase{ "PassiveCable", ModuleKind::PassiveDirectAttach, HW_SUCCESS, 3, 0, 4, FALSE },
    ModuleCase{ "ActiveCable", ModuleKind::ActiveDirectAttach, HW_SUCCESS, 7, 0, 4, FALSE },
    ModuleCase{ "ActiveCableWithoutCompliance", ModuleKind::ActiveDirectAttachNoCompliance, HW_SUCCESS, 0xFFFF, 0, 4, FALSE },
    ModuleCase{ "Sr", ModuleKind::Sr, HW_SUCCESS, 5, 0, 4, FALSE },
    ModuleCase{ "Lr", ModuleKind::Lr, HW_SUCCESS, 5, 0, 4, FALSE },
    ModuleCase{ "DualRateSr", ModuleKind::DualRateSr, HW_SUCCESS, 5, 1, 6, TRUE },
    ModuleCase{ "Base1000T", ModuleKind::Base1000T, HW_SUCCESS, 9, 0, 2, FALSE },
    ModuleCase{ "Sx", ModuleKind::Sx, HW_SUCCESS, 11, 0, 2, FALSE },
    ModuleCase{ "Lx", ModuleKind::Lx, HW_SUCCESS, 13, 0, 2, FALSE },
    ModuleCase{ "UnsupportedSfp", ModuleKind::UnsupportedSfp, HW_ERR_SFP_NOT_SUPPORTED, 0xFFFF, 0, 0, FALSE },
    ModuleCase{ "Qsfp", ModuleKind::Qsfp, HW_ERR_SFP_NOT_SUPPORTED, CODE_BEFORE, 0, 0, FALSE },
    ModuleCase{ "Absent", ModuleKind::Absent, HW_ERR_SFP_NOT_PRESENT, 0xFFFE, 0, 0, FALSE }
    ),
  [](const ::testing::TestParamInfo<ModuleCase> &Info) { return std::string (Info.param.Name); }
  );

struct ReadFailureCase {
  ModuleKind    Kind;
  // Offset within the module of the one byte that gets no answer.
  int32_t       UnreadableByte;
  HW_RESULT     Result;
  UINT32        Code;
};

class ModuleReadFailureTest : public HwTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P (ModuleReadFailureTest, AnUnansweredByte) {
  const ReadFailureCase  &Case  = GetParam ();
  ModelConfig            Config = TarnHost::DefaultModelConfig ();

  Config.Module = Case.Kind;
  StartPort (Config);
  Model ().SetModuleUnreadableByte (Case.UnreadableByte);
  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), Case.Result);
  EXPECT_EQ (Hw ().SfpModuleCode, Case.Code);
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
}

// The seven offsets 0, 3, 6, 8, 37, 38 and 39 are those read for an Sr module. Losing any one of
// them counts as no module, even when earlier bytes were read.
INSTANTIATE_TEST_SUITE_P (
  Bytes,
  ModuleReadFailureTest,
  ::testing::Values (
    ReadFailureCase{ ModuleKind::Sr, 0, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 6, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 3, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 8, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 37, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 38, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    ReadFailureCase{ ModuleKind::Sr, 39, HW_ERR_SFP_NOT_PRESENT, 0xFFFE },
    // The active cable's compliance byte counts as 0 when unreadable.
    ReadFailureCase{ ModuleKind::ActiveDirectAttach, 60, HW_SUCCESS, 0xFFFF },
    // Bytes the identification does not read change nothing.
    ReadFailureCase{ ModuleKind::Sr, 60, HW_SUCCESS, 5 }
    )
  );

class OpticsTest : public HwTest {};

TEST_F (OpticsTest, SilentModuleIsNotPresent) {
  StartPort ();
  // The module stays plugged in but does not answer, which must end in the same result and code as
  // an empty cage.
  Model ().SetModuleAnswers (false);
  MarkTime ();
  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_ERR_SFP_NOT_PRESENT);
  EXPECT_EQ (Hw ().SfpModuleCode, 0xFFFEu);
  // One byte tried: the receive poll gives up after 10 waits of 100 us.
  EXPECT_EQ (AccessesTo (REG_I2C_DATA_COMMAND, AccessKind::Write).size (), 2u);
  EXPECT_EQ (ElapsedUs (), 1000u);
}

TEST_F (OpticsTest, StuckSemaphoreLeavesTheI2cMasterAlone) {
  // A marker value: a failed read must leave the caller's byte as it was.
  UINT8  Byte = 0x77;

  StartPort ();
  Model ().SetSemaphoreStuck (true);
  EXPECT_EQ (Hw ().Phy.ReadSfpByte (&Hw (), 0, &Byte), HW_ERR_SEMAPHORE);
  EXPECT_EQ (Byte, 0x77);
  EXPECT_EQ (AccessesWithin (REG_I2C_CONTROL, REG_I2C_SDA_TIMEOUT), 0u);

  // Identification turns the semaphore error into "not present", so its caller cannot tell the two
  // apart; ReadSfpByte above does report the difference.
  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_ERR_SFP_NOT_PRESENT);
  EXPECT_EQ (Hw ().SfpModuleCode, 0xFFFEu);
}

TEST_F (OpticsTest, ByteReadProgramsTheMasterAndReadsUnderTheSemaphore) {
  UINT8  Byte = 0;

  StartPort ();
  ASSERT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_SUCCESS);

  // The master is programmed first, in order, ending with the enable.
  std::vector<AccessRecord>  Log = Accesses ();
  const std::vector<std::pair<uint32_t, uint32_t>>  Programming = {
    { REG_I2C_ENABLE, 0 }, { REG_I2C_CONTROL, 0x63 }, { REG_I2C_TARGET, 0x50 }, { REG_I2C_CLOCK_HIGH, 0x258 },
    { REG_I2C_CLOCK_LOW, 0x258 }, { REG_I2C_RX_THRESHOLD, 0 }, { REG_I2C_TX_THRESHOLD, 4 },
    { REG_I2C_SCL_TIMEOUT, 0xFFFFFF }, { REG_I2C_SDA_TIMEOUT, 0xFFFFFF }, { REG_I2C_INTERRUPT_MASK, 0 },
    { REG_I2C_ENABLE, 1 }
  };
  // ASSERT, because the loop below would index past the end of a shorter log.
  ASSERT_GE (Log.size (), Programming.size ());
  for (size_t Index = 0; Index < Programming.size (); Index++) {
    EXPECT_EQ (Log[Index].Kind, AccessKind::Write);
    EXPECT_EQ (Log[Index].Offset, Programming[Index].first) << Index;
    EXPECT_EQ (Log[Index].Value, Programming[Index].second) << Index;
  }

  // Bytes 0, 6, 3, 8, 37, 38, 39: the offset with stop, then a read with stop.
  std::vector<uint32_t>  Commands = ValuesWrittenTo (REG_I2C_DATA_COMMAND);
  // 0x200 is the stop and 0x100 marks a read, so byte 37 (0x25) is fetched with 0x225 and then
  // 0x300. Seven bytes make 14 commands, in the order the driver needs them.
  EXPECT_EQ (
    Commands,
    (std::vector<uint32_t>{ 0x200, 0x300, 0x206, 0x300, 0x203, 0x300, 0x208, 0x300, 0x225, 0x300, 0x226, 0x300, 0x227, 0x300 })
    );

  // Cleared so that entry 0 below belongs to a single byte read and not to the identification.
  Model ().ClearAccessLog ();
  ASSERT_EQ (Hw ().Phy.ReadSfpByte (&Hw (), 37, &Byte), HW_SUCCESS);
  EXPECT_EQ (Byte, 0x00);   // the OUI 00-1B-21
  ASSERT_EQ (Hw ().Phy.ReadSfpByte (&Hw (), 38, &Byte), HW_SUCCESS);
  EXPECT_EQ (Byte, 0x1B);
  // The semaphore is polled before the master is touched.
  EXPECT_EQ (Model ().AccessLogEntry (0).Offset, REG_SEMAPHORE);
}

// The code must follow the module at each call: 5, then 0xFFFE, then 11. Neither an earlier
// success nor an earlier "not present" may stick.
TEST_F (OpticsTest, PulledModuleIsSeenAtTheNextIdentification) {
  StartPort ();
  ASSERT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Hw ().SfpModuleCode, 5u);
  Model ().PlugModule (ModuleKind::Absent);
  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_ERR_SFP_NOT_PRESENT);
  EXPECT_EQ (Hw ().SfpModuleCode, 0xFFFEu);
  Model ().PlugModule (ModuleKind::Sx);
  EXPECT_EQ (Hw ().Phy.IdentifySfpModule (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Hw ().SfpModuleCode, 11u);
}

struct LinkCase {
  bool         Up;
  LinkSpeed    Speed;
  BOOLEAN      ReportedUp;
  UINT32       ReportedSpeed;
};

class CheckLinkTest : public HwTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P (CheckLinkTest, WithoutWaitingReadsTheStatusOnce) {
  const LinkCase  &Case  = GetParam ();
  ModelConfig     Config = TarnHost::DefaultModelConfig ();
  // 99 and 2 are not valid results, so an output left unwritten fails the comparison.
  UINT32          Speed  = 99;
  BOOLEAN         Up     = 2;

  Config.LinkUp = Case.Up;
  Config.Speed  = Case.Speed;
  StartPort (Config);
  ASSERT_EQ (Hw ().Mac.CheckLink (&Hw (), &Speed, &Up, FALSE), HW_SUCCESS);
  EXPECT_EQ (Up, Case.ReportedUp);
  EXPECT_EQ (Speed, Case.ReportedSpeed);
  EXPECT_EQ (Model ().AccessLogTotal (), 1u);
  EXPECT_EQ (ElapsedUs (), 0u);
}

// The last case has 10G configured but the link down, and the speed must still be 0. A link that
// is up without a known speed is reported as 8.
INSTANTIATE_TEST_SUITE_P (
  States,
  CheckLinkTest,
  ::testing::Values (
    LinkCase{ true, LinkSpeed::Speed10G, TRUE, 4 },
    LinkCase{ true, LinkSpeed::Speed1G, TRUE, 2 },
    LinkCase{ true, LinkSpeed::Speed100M, TRUE, 1 },
    LinkCase{ true, LinkSpeed::Unreported, TRUE, 8 },
    LinkCase{ false, LinkSpeed::Speed10G, FALSE, 0 }
    )
  );

TEST_F (OpticsTest, WaitingForALinkThatNeverComesTakesNineSeconds) {
  ModelConfig  Config = TarnHost::DefaultModelConfig ();
  UINT32       Speed  = 99;
  BOOLEAN      Up     = TRUE;

  Config.LinkUp = false;
  StartPort (Config);
  // A link that does not come up is not an error: the call succeeds and Up carries the answer.
  ASSERT_EQ (Hw ().Mac.CheckLink (&Hw (), &Speed, &Up, TRUE), HW_SUCCESS);
  EXPECT_FALSE (Up);
  EXPECT_EQ (Speed, 0u);
  // 90 reads over 9 s are 100 ms apart, with a wait after the last read as well.
  EXPECT_EQ (AccessesTo (REG_PORT_STATUS, AccessKind::Read).size (), 90u);
  EXPECT_EQ (ElapsedUs (), 9000000u);
}

TEST_F (OpticsTest, WaitingEndsWhenTheLinkComesUp) {
  UINT32   Speed = 0;
  BOOLEAN  Up    = FALSE;

  StartPort ();
  // Up for 1 us from now, then down for 2.5 s, then up again.
  Model ().SetLinkFlapping (1, 2500000);
  // Moves past the short up phase, so that the timed wait begins exactly when the link goes down.
  P ().AdvanceTimeUs (1);
  MarkTime ();
  ASSERT_EQ (Hw ().Mac.CheckLink (&Hw (), &Speed, &Up, TRUE), HW_SUCCESS);
  EXPECT_TRUE (Up);
  EXPECT_EQ (Speed, 4u);
  EXPECT_EQ (ElapsedUs (), 2500000u);
  // The first read comes at once and 25 more follow at 100 ms steps, the last at 2.5 s, just as
  // the link returns.
  EXPECT_EQ (AccessesTo (REG_PORT_STATUS, AccessKind::Read).size (), 26u);

  // Up already: no wait at all.
  MarkTime ();
  ASSERT_EQ (Hw ().Mac.CheckLink (&Hw (), &Speed, &Up, TRUE), HW_SUCCESS);
  EXPECT_TRUE (Up);
  EXPECT_EQ (ElapsedUs (), 0u);
}

}
}
