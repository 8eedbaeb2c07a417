/** @file
  The semaphore shared with the controller's firmware, the firmware command
  channel and the EEPROM words and checksum behind it, against the model.
**/

#include "Fixtures/HwFixture.h"

namespace TarnUndiTest {
namespace {

using namespace TarnModel;

// Resource masks shifted into the request field of the semaphore register. The tests compare whole
// written values, so the OR of the two stands for both resources held at once, and 0 for both
// given back.
constexpr uint32_t  SEM_REQUEST_EEPROM  = SEM_RESOURCE_EEPROM << SEM_REQUEST_SHIFT;
constexpr uint32_t  SEM_REQUEST_CHANNEL = SEM_RESOURCE_CHANNEL << SEM_REQUEST_SHIFT;

/// The checksum word that makes words 0..2047 sum to 0xBABA, from the model's image.
uint16_t
ExpectedChecksum (
  const Controller  &Model
  )
{
  // Asked of the model on each call, since the word's position follows the base pointer in the
  // EEPROM and the tests move that pointer.
  uint32_t  ChecksumWord = Model.EepromChecksumWordIndex ();
  uint16_t  Sum          = 0;

  // The checksum word itself is left out, so a corrupt or outdated value in it cannot affect the
  // result. The sum wraps at 16 bits.
  for (uint32_t Index = 0; Index < EEPROM_CHECKSUM_SPAN; Index++) {
    if (Index != ChecksumWord) {
      Sum = static_cast<uint16_t>(Sum + Model.EepromWord (Index));
    }
  }

  // The subtraction may go below zero as an int, and the cast wraps it back. If the other words
  // sum to 0xC000, the result is 0xFABA, and 0xC000 + 0xFABA = 0x1BABA, which is 0xBABA in 16
  // bits.
  return static_cast<uint16_t>(0xBABA - Sum);
}

// For tests that need no special model configuration: the port is already started when the body
// runs. Tests that choose their own configuration derive from HwTest and call StartPort
// themselves.
class SemaphoreEepromTest : public HwTest {
protected:
  void
  SetUp (
    ) override
  {
    HwTest::SetUp ();
    StartPort ();
  }
};

TEST_F (SemaphoreEepromTest, WordReadTakesEepromThenChannelAndSendsOneCommand) {
  UINT16  Data = 0;

  ASSERT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 0x123, &Data), HW_SUCCESS);
  EXPECT_EQ (Data, Model ().EepromWord (0x123));

  // Request bits: EEPROM, then channel added, channel given back, EEPROM given back.
  EXPECT_EQ (
    ValuesWrittenTo (REG_SEMAPHORE),
    (std::vector<uint32_t>{ SEM_REQUEST_EEPROM, SEM_REQUEST_EEPROM | SEM_REQUEST_CHANNEL, SEM_REQUEST_EEPROM, 0 })
    );
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);

  // The doorbell rings while both resources are held.
  std::vector<AccessRecord>  Log = Accesses ();
  // The indices start at 0, so a doorbell that never rang leaves Doorbell at 0 and fails the first
  // comparison below.
  size_t                     Doorbell = 0, ChannelTaken = 0, ChannelGiven = 0;
  for (size_t Index = 0; Index < Log.size (); Index++) {
    const AccessRecord  &Each = Log[Index];
    if (Each.Kind != AccessKind::Write) {
      continue;
    }

    if ((Each.Offset == REG_SEMAPHORE) && (Each.Value == (SEM_REQUEST_EEPROM | SEM_REQUEST_CHANNEL))) {
      ChannelTaken = Index;
    } else if ((Each.Offset == REG_SEMAPHORE) && (Each.Value == SEM_REQUEST_EEPROM)) {
      // This value is written twice, first to take the EEPROM and again to drop the channel. The
      // later match overwrites the earlier one, so the index ends on the release of the channel.
      ChannelGiven = Index;
    } else if ((Each.Offset == REG_FW_CONTROL) && (Each.Value == FW_CONTROL_GO)) {
      Doorbell = Index;
    }
  }

  EXPECT_LT (ChannelTaken, Doorbell);
  EXPECT_LT (Doorbell, ChannelGiven);

  // The command: read opcode, big-endian byte address 0x246, big-endian byte count 2.
  EXPECT_EQ (ValuesWrittenTo (REG_FW_LENGTH), std::vector<uint32_t>{ 16 });
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX), std::vector<uint32_t>{ 0x31 });
  // A mailbox register holds its lowest byte first, so bytes 4..7 are 00 00 02 46: word 0x123
  // doubled to byte address 0x246, most significant byte first.
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX + 4), std::vector<uint32_t>{ 0x46020000 });
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX + 8), std::vector<uint32_t>{ 0x00000200 });
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX + 12), std::vector<uint32_t>{ 0 });
  EXPECT_EQ (Model ().Stats ().FirmwareCommands, 1u);
  EXPECT_EQ (Model ().Stats ().FirmwareCommandsFailed, 0u);
}

// 300 words split as 122 + 122 + 56. The EEPROM stays held across the pieces, while the command
// channel is given up between them.
TEST_F (SemaphoreEepromTest, BufferReadSplitsIntoCommandsOf122WordsUnderOneHold) {
  std::vector<UINT16>  Words (300, 0);

  ASSERT_EQ (Hw ().Eeprom.ReadEepromBuffer (&Hw (), 0x700, 300, Words.data ()), HW_SUCCESS);
  for (UINT16 Index = 0; Index < 300; Index++) {
    // A fatal assertion, so a wrong split reports its first bad word and not hundreds of them.
    ASSERT_EQ (Words[Index], Model ().EepromWord (0x700 + Index)) << "word " << Index;
  }

  EXPECT_EQ (Model ().Stats ().FirmwareCommands, 3u);
  // Byte counts 244, 244, 112 at bytes 8..9, big-endian.
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX + 8), (std::vector<uint32_t>{ 0xF400, 0xF400, 0x7000 }));
  // Mask 8 once around all three, mask 4 around each.
  std::vector<uint32_t>  Semaphore = ValuesWrittenTo (REG_SEMAPHORE);
  EXPECT_EQ (Semaphore.front (), SEM_REQUEST_EEPROM);
  EXPECT_EQ (Semaphore.back (), 0u);
  // Two writes take and give back the EEPROM, and each of the three commands adds two for the
  // channel: 8 in all. An EEPROM hold taken per command would give more.
  EXPECT_EQ (Semaphore.size (), 2u + 2u * 3u);
}

// With a count of 0 the null buffer is acceptable and the call succeeds, yet it still goes through
// the EEPROM hold.
TEST_F (SemaphoreEepromTest, EmptyBufferReadTakesAndGivesBackTheEepromOnly) {
  ASSERT_EQ (Hw ().Eeprom.ReadEepromBuffer (&Hw (), 0, 0, nullptr), HW_SUCCESS);
  EXPECT_EQ (ValuesWrittenTo (REG_SEMAPHORE), (std::vector<uint32_t>{ SEM_REQUEST_EEPROM, 0 }));
  EXPECT_TRUE (ValuesWrittenTo (REG_FW_CONTROL).empty ());
}

TEST_F (SemaphoreEepromTest, WordWriteReachesTheEeprom) {
  ASSERT_EQ (Hw ().Eeprom.WriteEepromWord (&Hw (), 0x321, 0xA55A), HW_SUCCESS);
  EXPECT_EQ (Model ().EepromWord (0x321), 0xA55A);
  // Writes use opcode 0x32, where the reads above use 0x31.
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX), std::vector<uint32_t>{ 0x32 });
  // Byte count 2 big-endian, then the word little-endian in bytes 10..11.
  EXPECT_EQ (ValuesWrittenTo (REG_FW_MAILBOX + 8), std::vector<uint32_t>{ 0xA55A0200 });
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
}

TEST_F (SemaphoreEepromTest, FirmwareHoldIsWaitedOut) {
  UINT16  Data = 0;

  // The hold of 30 ms is shorter than the roughly 100 ms the driver is prepared to wait, so the
  // read has to succeed late and not fail.
  Model ().HoldSemaphoreFor (30000);
  MarkTime ();
  ASSERT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 5, &Data), HW_SUCCESS);
  EXPECT_EQ (Data, Model ().EepromWord (5));
  EXPECT_GE (ElapsedUs (), 30000u);
  // The spare 1 ms covers the last poll interval and the command itself.
  EXPECT_LT (ElapsedUs (), 31000u);
}

TEST_F (SemaphoreEepromTest, StuckSemaphoreFailsAfterAbout100MsAndSendsNothing) {
  // A marker value: the output must keep it when the call fails before any checksum was computed.
  UINT16  Computed = 0x1234;

  Model ().SetSemaphoreStuck (true);
  MarkTime ();
  EXPECT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), &Computed), HW_ERR_SEMAPHORE);
  // 2001 waits of 50 us.
  EXPECT_GE (ElapsedUs (), 100000u);
  // 2001 waits of 50 us make 100050 us, inside the window of 100000 to 100100.
  EXPECT_LE (ElapsedUs (), 100100u);
  EXPECT_EQ (Computed, 0x1234);
  EXPECT_EQ (Model ().Stats ().FirmwareCommands, 0u);
  EXPECT_EQ (AccessesWithin (REG_FW_MAILBOX, REG_FW_REPLY_LENGTH), 0u);
  // The request bits may be written only after the busy bit was obtained, so a stuck semaphore
  // sees no write at all.
  EXPECT_TRUE (ValuesWrittenTo (REG_SEMAPHORE).empty ());

  MarkTime ();
  EXPECT_EQ (Hw ().Eeprom.UpdateEepromChecksum (&Hw ()), HW_ERR_SEMAPHORE);
  // Even an empty resource mask has to get past the busy bit, so it fails in the same way.
  EXPECT_EQ (Hw ().Mac.AcquireSemaphore (&Hw (), 0), HW_ERR_SEMAPHORE);
  EXPECT_TRUE (Model ().EepromChecksumValid ());
}

TEST_F (SemaphoreEepromTest, CommandThatNeverCompletesFailsWithTheSemaphoreReleased) {
  UINT16  Data = 0x1111;

  Model ().SetCommandChannelHung (true);
  MarkTime ();
  EXPECT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 7, &Data), HW_ERR_HOST_IF_COMMAND);
  EXPECT_EQ (Data, 0x1111);
  // The time-out path has to give back both resources, or the firmware would stay locked out of
  // them.
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
  EXPECT_EQ (ValuesWrittenTo (REG_SEMAPHORE).back (), 0u);
  // 1000 polls 10 us apart.
  EXPECT_GE (ElapsedUs (), 10000u);
  EXPECT_LT (ElapsedUs (), 11000u);

  // While the old command still runs nothing new is submitted.
  EXPECT_EQ (Hw ().Eeprom.WriteEepromWord (&Hw (), 7, 0), HW_ERR_HOST_IF_COMMAND);
  // The count remains at the one read that hung: the write was turned away before its doorbell.
  EXPECT_EQ (Model ().Stats ().FirmwareCommands, 1u);
  EXPECT_EQ (Model ().Stats ().DoorbellsWhileBusy, 0u);
  // The write asked for 0, so a nonzero word shows that it did not reach the EEPROM. This relies
  // on the model's image having a nonzero word 7.
  EXPECT_NE (Model ().EepromWord (7), 0);

  // Once the channel is idle again the driver recovers by itself, with no reset in between.
  Model ().SetCommandChannelHung (false);
  ASSERT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 8, &Data), HW_SUCCESS);
  EXPECT_EQ (Data, Model ().EepromWord (8));
}

TEST_F (SemaphoreEepromTest, LateReplyIsNeverTakenForTheNextCommand) {
  UINT16  Data = 0;

  // Word 0x10 and 0x11 differ, so a stale reply would show.
  ASSERT_NE (Model ().EepromWord (0x10), Model ().EepromWord (0x11));
  // 15 ms is longer than the 10 ms the driver polls for, so the first read gives up while its
  // command is still running.
  Model ().SetCommandLatency (15000);
  EXPECT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 0x10, &Data), HW_ERR_HOST_IF_COMMAND);
  // The first command completes 5 ms into this one's wait if it were submitted.
  EXPECT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 0x11, &Data), HW_ERR_HOST_IF_COMMAND);
  EXPECT_EQ (Model ().Stats ().DoorbellsWhileBusy, 0u);

  // Once the late command is done the channel works again.
  P ().AdvanceTimeUs (10000);
  // The clock has moved at least 20 ms since the first doorbell, past its 15 ms latency. A short
  // latency now lets the new read finish within its wait.
  Model ().SetCommandLatency (20);
  ASSERT_EQ (Hw ().Eeprom.ReadEepromWord (&Hw (), 0x11, &Data), HW_SUCCESS);
  EXPECT_EQ (Data, Model ().EepromWord (0x11));
}

// One length given to SendHostCommand, with how far the call may get. Lengths of 0 or above 256
// are refused before the semaphore is read; 18 and 3 are refused after the channel was taken,
// without a doorbell.
struct LengthCase {
  UINT32       Length;
  HW_RESULT    Expected;
  bool         TouchesSemaphore;
  bool         RingsDoorbell;
  bool         HoldsEeprom;     ///< the test holds the EEPROM resource around the command
};

class HostCommandLengthTest : public HwTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P (HostCommandLengthTest, LengthRules) {
  const LengthCase   &Case = GetParam ();
  HostCommandBuffer  Buffer;
  // A marker that shows the reply length is set to 0 on failure and not left as the caller had it.
  UINT32             ReplyLength = 99;

  StartPort ();
  ZeroMem (&Buffer, sizeof (Buffer));
  Buffer.Bytes[0] = 0x31;   // read of word 0
  // Byte 9 is the low half of the big-endian byte count, so the command asks for two bytes, one
  // word.
  Buffer.Bytes[9] = 2;
  if (Case.HoldsEeprom) {
    ASSERT_EQ (Hw ().Mac.AcquireSemaphore (&Hw (), SEM_RESOURCE_EEPROM), HW_SUCCESS);
    // Drops the test's own acquisition from the log, so the list compared below starts with the
    // command's first write.
    Model ().ClearAccessLog ();
  }

  EXPECT_EQ (SendHostCommand (&Hw (), &Buffer, Case.Length, &ReplyLength), Case.Expected);
  if (Case.HoldsEeprom) {
    // Taking and dropping the channel must leave the caller's EEPROM request bit set in both
    // writes. The test gives the EEPROM back only after this comparison, as that release writes
    // the register too.
    EXPECT_EQ (ValuesWrittenTo (REG_SEMAPHORE), (std::vector<uint32_t>{ SEM_REQUEST_EEPROM | SEM_REQUEST_CHANNEL, SEM_REQUEST_EEPROM }));
    (VOID)Hw ().Mac.ReleaseSemaphore (&Hw (), SEM_RESOURCE_EEPROM);
  } else if (Case.TouchesSemaphore) {
    EXPECT_EQ (ValuesWrittenTo (REG_SEMAPHORE), (std::vector<uint32_t>{ SEM_REQUEST_CHANNEL, 0 }));
  }

  EXPECT_EQ (AccessesTo (REG_SEMAPHORE, AccessKind::Read).empty (), !Case.TouchesSemaphore);
  EXPECT_EQ (ValuesWrittenTo (REG_FW_CONTROL).empty (), !Case.RingsDoorbell);
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);

  if (Case.Expected == HW_SUCCESS) {
    // Read once: a length read again after its bound was checked could be a larger one.
    EXPECT_EQ (AccessesTo (REG_FW_REPLY_LENGTH, AccessKind::Read).size (), 1u);
    // The word comes back in bytes 12..13, so the reply is 12 bytes of header and two of data.
    EXPECT_EQ (ReplyLength, 14u);
    EXPECT_EQ (Buffer.Bytes[1], 0);   // firmware status
    EXPECT_EQ (Buffer.Bytes[12] | (Buffer.Bytes[13] << 8), Model ().EepromWord (0));
  } else {
    EXPECT_EQ (ReplyLength, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  SendHostCommand,
  HostCommandLengthTest,
  ::testing::Values (
    LengthCase{ 0, HW_ERR_HOST_IF_LENGTH, false, false, false },
    LengthCase{ 257, HW_ERR_HOST_IF_LENGTH, false, false, false },
    LengthCase{ 0xFFFFFFFF, HW_ERR_HOST_IF_LENGTH, false, false, false },
    LengthCase{ 18, HW_ERR_INVALID_ARGUMENT, true, false, false },
    LengthCase{ 3, HW_ERR_INVALID_ARGUMENT, true, false, false },
    // Accepted by the driver; the firmware takes only 16-byte commands and fails it.
    LengthCase{ 256, HW_ERR_HOST_IF_COMMAND, true, true, true },
    // An EEPROM read without the EEPROM resource is refused by the firmware.
    LengthCase{ 16, HW_ERR_HOST_IF_COMMAND, true, true, false },
    LengthCase{ 16, HW_SUCCESS, true, true, true }
    )
  );

// The base pointer is in bytes and the checksum sits 0x2F words past it: 0x0100 / 2 + 0x2F = 0xAF.
struct ChecksumCase {
  uint16_t    BaseByteOffset;
  uint16_t    ChecksumWord;
};

class ChecksumRoundTripTest : public HwTest, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P (ChecksumRoundTripTest, ValidateCorruptUpdateValidate) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  UINT16                  Computed = 0;

  // Must be set before StartPort, which receives the configuration.
  Config.EepromBaseByteOffset = GetParam ().BaseByteOffset;
  StartPort (Config);
  ASSERT_EQ (Model ().EepromChecksumWordIndex (), GetParam ().ChecksumWord);

  ASSERT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), &Computed), HW_SUCCESS);
  EXPECT_EQ (Hw ().EepromBase, GetParam ().BaseByteOffset / 2);
  EXPECT_EQ (Hw ().EepromType, 2u);
  EXPECT_EQ (Computed, Model ().EepromWord (GetParam ().ChecksumWord));
  // Word 0, word 0x1C, 17 commands for the 2048 words, the checksum word.
  EXPECT_EQ (Model ().Stats ().FirmwareCommands, 20u);
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);

  Model ().CorruptEepromWord (0x400);
  // Cleared so that the next check shows the computed value is handed out on a mismatch too.
  Computed = 0;
  EXPECT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), &Computed), HW_ERR_EEPROM_CHECKSUM);
  EXPECT_EQ (Computed, ExpectedChecksum (Model ()));
  EXPECT_NE (Computed, Model ().EepromWord (GetParam ().ChecksumWord));
  // The output pointer is optional, and the verdict is the same without it.
  EXPECT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), nullptr), HW_ERR_EEPROM_CHECKSUM);

  ASSERT_EQ (Hw ().Eeprom.UpdateEepromChecksum (&Hw ()), HW_SUCCESS);
  EXPECT_TRUE (Model ().EepromChecksumValid ());
  // The update stores the same value the failed validation computed. It changes the checksum to
  // fit the data and does not restore the corrupted word.
  EXPECT_EQ (Model ().EepromWord (GetParam ().ChecksumWord), Computed);
  EXPECT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), &Computed), HW_SUCCESS);
}

// The last base puts the checksum at 0x7D0 + 0x2F = 0x7FF, the final word of the summed range,
// where a loop ending one word early would show.
INSTANTIATE_TEST_SUITE_P (
  EepromBase,
  ChecksumRoundTripTest,
  ::testing::Values (
    ChecksumCase{ 0x0000, 0x2F },
    ChecksumCase{ 0x0100, 0xAF },
    ChecksumCase{ 0x0FA0, 0x7FF }
    )
  );

TEST_F (SemaphoreEepromTest, CalculationFollowsABaseMovedSinceTheLastOne) {
  ASSERT_EQ (Hw ().Eeprom.CalcEepromChecksum (&Hw ()), ExpectedChecksum (Model ()));
  // The base is kept in words, so 0x80 stands for byte offset 0x0100.
  EXPECT_EQ (Hw ().EepromBase, 0x80);

  // Move the base; the model's checksum word moves with it.
  Model ().SetEepromWord (0x1C, 0x0040);
  // Byte offset 0x40 is word 0x20, which puts the checksum word at 0x4F. A base cached from the
  // first calculation would skip the wrong word.
  EXPECT_EQ (Hw ().Eeprom.CalcEepromChecksum (&Hw ()), ExpectedChecksum (Model ()));
  EXPECT_EQ (Hw ().EepromBase, 0x20);
}

TEST_F (SemaphoreEepromTest, UpdateWritesNothingWhenAReadFails) {
  // Makes the stored checksum wrong beforehand. If the failing update wrote a proper one anyway,
  // the validity check at the end would turn true.
  Model ().CorruptEepromWord (3);
  Model ().SetCommandChannelHung (true);
  EXPECT_EQ (Hw ().Eeprom.UpdateEepromChecksum (&Hw ()), HW_ERR_HOST_IF_COMMAND);
  Model ().SetCommandChannelHung (false);
  EXPECT_FALSE (Model ().EepromChecksumValid ());
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
}

// Kept apart from SemaphoreEepromTest, whose SetUp would already have started the port with an
// EEPROM present.
class EepromPresenceTest : public HwTest {};

TEST_F (EepromPresenceTest, AbsentEepromIsRecordedAndItsReadsFail) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  UINT16                  Computed = 0x5555;

  Config.EepromPresent = false;
  StartPort (Config);
  EXPECT_EQ (Hw ().Eeprom.ValidateEepromChecksum (&Hw (), &Computed), HW_ERR_HOST_IF_COMMAND);
  EXPECT_EQ (Computed, 0x5555);
  // Checksum and error code share one return value, so a failed read comes back as the error
  // itself.
  EXPECT_EQ (Hw ().Eeprom.CalcEepromChecksum (&Hw ()), HW_ERR_HOST_IF_COMMAND);
  // The type is recorded although the calls fail: 3 here, against 2 when an EEPROM is found.
  EXPECT_EQ (Hw ().EepromType, 3u);
  EXPECT_EQ (Model ().DriverOwnedResources (), 0u);
}

}
}
