/** @file
  EEPROM image: the checksum rule, its base word, and reading the image
  back through the command channel in the chunks the driver uses.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

namespace {

// Checks the EEPROM checksum from two sides: by summing words taken straight from the model, and
// by reading the image through the command channel as a driver would. The rule is that the first
// 2048 words, checksum word included, add up to 0xBABA in 16 bits. The word at 0x1C holds a byte
// offset that decides where the checksum word lies.
uint16_t
SumOfCheckedWords (
  const Controller  &Model
  )
{
  uint16_t  Sum = 0;
  for (uint32_t Index = 0; Index < 2048; Index++) {
    // The cast wraps the sum at 16 bits; the addition itself is done in int.
    Sum = (uint16_t)(Sum + Model.EepromWord (Index));
  }

  return Sum;
}

}  // namespace

class EepromImageTest : public ModelTest {};

TEST_F (EepromImageTest, ChecksumWordFollowsWord0x1C) {
  struct Case {
    uint16_t    BaseByteOffset;
    uint32_t    ChecksumWord;
  };
  // The checksum index is half the byte offset plus 0x2F: 0x0100 gives 0x80 + 0x2F = 0xAF, and
  // 0x0400 gives 0x200 + 0x2F = 0x22F.
  for (const Case &Each : { Case{ 0x0100, 0xAF }, Case{ 0x0000, 0x2F }, Case{ 0x0400, 0x22F } }) {
    SCOPED_TRACE (Each.BaseByteOffset);
    Config.EepromBaseByteOffset = Each.BaseByteOffset;
    Start ();

    EXPECT_EQ (Model->EepromWord (0x1C), Each.BaseByteOffset);
    EXPECT_EQ (Model->EepromChecksumWordIndex (), Each.ChecksumWord);
    EXPECT_EQ (SumOfCheckedWords (*Model), 0xBABA);
    EXPECT_TRUE (Model->EepromChecksumValid ());
  }
}

TEST_F (EepromImageTest, CorruptionBreaksTheChecksumAndFixingRestoresIt) {
  Start ();
  Model->CorruptEepromWord (0x345);
  EXPECT_FALSE (Model->EepromChecksumValid ());
  EXPECT_NE (SumOfCheckedWords (*Model), 0xBABA);

  // Repairs the sum without undoing the changed word.
  Model->FixEepromChecksum ();
  EXPECT_TRUE (Model->EepromChecksumValid ());
  EXPECT_EQ (SumOfCheckedWords (*Model), 0xBABA);

  Config.EepromChecksumValid = false;
  Start ();
  EXPECT_FALSE (Model->EepromChecksumValid ());
}

TEST_F (EepromImageTest, ImageReadIn122WordChunksYieldsTheStoredChecksum) {
  Start ();
  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
  std::vector<uint16_t>  Words;
  int                    Commands = 0;

  while (Words.size () < 2048) {
    // 2048 is 16 times 122 plus 96, so the last chunk is 96 words and the loop takes 17 commands.
    uint32_t  Count = std::min<uint32_t>(122, 2048 - (uint32_t)Words.size ());
    // The channel is taken and released for each chunk, while the EEPROM semaphore is held across
    // the whole image.
    ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_CHANNEL), 0);
    auto  Command = EepromCommand (FW_OPCODE_EEPROM_READ, (uint32_t)Words.size () * 2, (uint16_t)(Count * 2));
    ASSERT_EQ (SubmitCommand (Command.data (), 16), FW_CONTROL_DONE);
    std::vector<uint8_t>  Reply = ReadReply ();
    ReleaseSemaphore (SEM_RESOURCE_CHANNEL);
    Commands++;
    for (uint32_t Word = 0; Word < Count; Word++) {
      Words.push_back ((uint16_t)(Reply[12 + 2 * Word] | (Reply[13 + 2 * Word] << 8)));
    }
  }

  ReleaseSemaphore (SEM_RESOURCE_EEPROM);
  uint32_t  ChecksumWord = (Words[0x1C] >> 1) + 0x2F;
  uint16_t  Sum          = 0;
  for (uint32_t Index = 0; Index < 2048; Index++) {
    // The checksum word is left out of the sum, so that subtracting the sum from 0xBABA yields the
    // value it must hold.
    if (Index != ChecksumWord) {
      Sum = (uint16_t)(Sum + Words[Index]);
    }
  }

  EXPECT_EQ (Commands, 17);
  EXPECT_EQ ((uint16_t)(0xBABA - Sum), Words[ChecksumWord]);
  // Both semaphores must be free again at the end.
  EXPECT_EQ (Model->DriverOwnedResources (), 0u);
}

}  // namespace TarnModelTest
