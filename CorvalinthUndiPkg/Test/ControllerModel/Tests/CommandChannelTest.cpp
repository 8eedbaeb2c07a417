/** @file
  Firmware command channel: EEPROM reads and writes, their bounds, and
  completion.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

// Tests EEPROM commands sent through the firmware mailbox, from submission to the reply and its
// status byte. A test starts the model, acquires the semaphores the command needs, submits it and
// then checks the control register and the reply. Configuration changes must come before Start,
// which hands the settings to the model. The EEPROM is set to 2048 words, so word 2047 is the last
// valid one and the bounds cases are built around it.
class CommandChannelTest : public ModelTest {
protected:
  void
  SetUp (
    ) override
  {
    ModelTest::SetUp ();
    Config.EepromWordCount = 2048;
  }

  // Takes the EEPROM semaphore before the channel. A failed ASSERT leaves only this helper, so the
  // calling test still runs on, marked as failed.
  void
  Own (
    uint32_t  Resources
    )
  {
    if ((Resources & SEM_RESOURCE_EEPROM) != 0) {
      ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
    }

    if ((Resources & SEM_RESOURCE_CHANNEL) != 0) {
      ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_CHANNEL), 0);
    }
  }

  uint32_t
  Submit (
    const std::vector<uint8_t>  &Command
    )
  {
    return SubmitCommand (Command.data (), (uint32_t)Command.size ());
  }
};

TEST_F (CommandChannelTest, BufferReadOf122WordsFillsTheMailbox) {
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);

  // 244 bytes are 122 words. With the 12-byte reply header that makes exactly 256 bytes.
  uint32_t  Control = Submit (EepromCommand (FW_OPCODE_EEPROM_READ, 0x100 * 2, 244));

  // Compared for equality, so a leftover go bit or a failed bit also fails the test.
  ASSERT_EQ (Control, FW_CONTROL_DONE);
  std::vector<uint8_t>  Reply = ReadReply ();
  ASSERT_EQ (Reply.size (), 256u);
  EXPECT_EQ (Reply[0], FW_OPCODE_EEPROM_READ);
  EXPECT_EQ (Reply[1], FW_STATUS_SUCCESS);
  // The reply repeats the request high byte first: byte address 0x00000200 and count 0x00F4, which
  // is 244.
  EXPECT_EQ (std::vector<uint8_t>(Reply.begin () + 4, Reply.begin () + 10),
             (std::vector<uint8_t>{ 0x00, 0x00, 0x02, 0x00, 0x00, 0xF4 }));
  for (uint32_t Word = 0; Word < 122; Word++) {
    // Data starts after the header, and each word has its low byte first, unlike the address and
    // count.
    uint16_t  Value = (uint16_t)(Reply[12 + 2 * Word] | (Reply[13 + 2 * Word] << 8));
    ASSERT_EQ (Value, Model->EepromWord (0x100 + Word)) << "word " << Word;
  }
}

TEST_F (CommandChannelTest, WordWriteChangesTheEepromAndRepliesWithTheHeaderOnly) {
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);

  // Byte address 0xFFC is word 0x7FE, the last but one of the 2048.
  ASSERT_EQ (Submit (EepromCommand (FW_OPCODE_EEPROM_WRITE, 0x7FE * 2, 2, 0xBEEF)), FW_CONTROL_DONE);
  EXPECT_EQ (Read (REG_FW_REPLY_LENGTH), 12u);
  EXPECT_EQ (Model->EepromWord (0x7FE), 0xBEEF);
}

TEST_F (CommandChannelTest, MalformedOrOutOfBoundsCommandsFailWithTheirReason) {
  struct Case {
    const char              *Name;
    std::vector<uint8_t>    Command;
    uint32_t                Owned;
    uint8_t                 Status;
  };
  auto  Reserved = EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2);
  // EepromCommand leaves byte 13 at zero, so this is the only difference from a valid command.
  Reserved[13] = 1;
  auto  Long = EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2);
  Long.resize (20, 0);
  const uint32_t  Both = SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL;
  // Most cases sit just past a limit. 246 bytes are 123 words, one more than fits. A 4-byte read
  // at word 2047 also needs word 2048, which does not exist. 0xFFFFFFFE + 4 wraps to 2 in 32 bits,
  // so a bounds check on the wrapped sum would accept it.
  const Case      Cases[] = {
    { "123 words",           EepromCommand (FW_OPCODE_EEPROM_READ, 0, 246),           Both, FW_STATUS_BAD_LENGTH  },
    { "no words",            EepromCommand (FW_OPCODE_EEPROM_READ, 0, 0),             Both, FW_STATUS_BAD_LENGTH  },
    { "odd byte count",      EepromCommand (FW_OPCODE_EEPROM_READ, 0, 3),             Both, FW_STATUS_BAD_LENGTH  },
    { "write of 4 bytes",    EepromCommand (FW_OPCODE_EEPROM_WRITE, 0, 4),            Both, FW_STATUS_BAD_LENGTH  },
    { "20-byte command",     Long,                                                    Both, FW_STATUS_BAD_LENGTH  },
    { "odd address",         EepromCommand (FW_OPCODE_EEPROM_READ, 1, 2),             Both, FW_STATUS_BAD_ADDRESS },
    { "read past the end",   EepromCommand (FW_OPCODE_EEPROM_READ, 2047 * 2, 4),      Both, FW_STATUS_BAD_ADDRESS },
    { "write past the end",  EepromCommand (FW_OPCODE_EEPROM_WRITE, 2048 * 2, 2),     Both, FW_STATUS_BAD_ADDRESS },
    { "address wraps",       EepromCommand (FW_OPCODE_EEPROM_READ, 0xFFFFFFFE, 4),    Both, FW_STATUS_BAD_ADDRESS },
    { "unknown opcode",      EepromCommand (0x33, 0, 2),                              Both, FW_STATUS_BAD_OPCODE  },
    { "reserved byte set",   Reserved,                                                Both, FW_STATUS_MALFORMED   },
    { "channel not owned",   EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2),             SEM_RESOURCE_EEPROM, FW_STATUS_NOT_OWNER },
    { "EEPROM not owned",    EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2),             SEM_RESOURCE_CHANNEL, FW_STATUS_NOT_OWNER },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.Name);
    // A fresh start for each case, so semaphores or errors from the previous one cannot affect it.
    Start ();
    Own (Each.Owned);
    uint16_t  LastWord = Model->EepromWord (2047);

    // A rejected command still completes: done is set together with failed, and the reply is a
    // bare header whose byte 1 gives the reason.
    EXPECT_EQ (Submit (Each.Command), FW_CONTROL_DONE | FW_CONTROL_FAILED);
    EXPECT_EQ (Read (REG_FW_REPLY_LENGTH), 12u);
    EXPECT_EQ (ReadReply ()[1], Each.Status);
    // Catches a rejected write that was clamped to the last word instead of refused.
    EXPECT_EQ (Model->EepromWord (2047), LastWord);
  }
}

TEST_F (CommandChannelTest, ReadOfTheLastWordsIsWithinBounds) {
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);

  // Bytes 4092 to 4095 end exactly at the 4096-byte limit, the largest range that must still be
  // accepted.
  EXPECT_EQ (Submit (EepromCommand (FW_OPCODE_EEPROM_READ, 2046 * 2, 4)), FW_CONTROL_DONE);
}

TEST_F (CommandChannelTest, MissingEepromIsReportedInStatusAndByTheChannel) {
  Config.EepromPresent = false;
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);

  EXPECT_EQ (Read (REG_EEPROM_STATUS) & EEPROM_STATUS_ABSENT, EEPROM_STATUS_ABSENT);
  EXPECT_EQ (Submit (EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2)), FW_CONTROL_DONE | FW_CONTROL_FAILED);
  EXPECT_EQ (ReadReply ()[1], FW_STATUS_NO_EEPROM);
}

TEST_F (CommandChannelTest, CompletionTakesTheFirmwareLatency) {
  Config.CommandLatencyUs = 500;
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);
  auto  Command = EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2);
  uint64_t  Started = Platform.NowUs;

  EXPECT_EQ (Submit (Command), FW_CONTROL_DONE);
  // The clock moves only by the 10 us poll delay, so completion is noticed at most one poll after
  // the 500 us latency.
  EXPECT_GE (Platform.NowUs - Started, 500u);
  EXPECT_LE (Platform.NowUs - Started, 510u);
}

TEST_F (CommandChannelTest, HungChannelNeverCompletesAndIgnoresFurtherDoorbells) {
  Start ();
  Own (SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);
  Model->SetCommandChannelHung (true);
  auto  Command = EepromCommand (FW_OPCODE_EEPROM_READ, 0, 2);

  // All 1000 polls run out, about 10 ms, with the command still busy.
  EXPECT_EQ (Submit (Command), FW_CONTROL_GO);
  Write (REG_FW_CONTROL, FW_CONTROL_GO);
  EXPECT_EQ (Model->Stats ().DoorbellsWhileBusy, 1u);

  Model->SetCommandChannelHung (false);
  // The latency passed long ago, so the first read after the hang is lifted completes the original
  // command. The ignored doorbell started no second one.
  EXPECT_EQ (Read (REG_FW_CONTROL), FW_CONTROL_DONE);
  EXPECT_EQ (Submit (Command), FW_CONTROL_DONE);
}

}  // namespace TarnModelTest
