/** @file
  The configuration EEPROM, reached through firmware commands under the
  EEPROM semaphore: word reads and writes, and the checksum of the
  checksummed area.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

constexpr UINT8   OPCODE_EEPROM_READ   = 0x31;
constexpr UINT8   OPCODE_EEPROM_WRITE  = 0x32;
constexpr UINT32  EEPROM_COMMAND_BYTES = 16;
constexpr UINT32  COMMAND_OPCODE       = 0;
constexpr UINT32  COMMAND_ADDRESS      = 4;    ///< Big-endian byte address.
constexpr UINT32  COMMAND_BYTE_COUNT   = 8;    ///< Big-endian byte count.
constexpr UINT32  COMMAND_WORD_VALUE   = 10;   ///< Little-endian word to write.
constexpr UINT32  REPLY_DATA           = 12;   ///< Little-endian words read.

/// The most words one read command returns: the reply's words fill the mailbox.
constexpr UINT16  MAX_READ_WORDS = 122;

static_assert (REPLY_DATA + 2 * MAX_READ_WORDS <= sizeof (HostCommandBuffer), "a full read reply fits the mailbox");

/**
  Builds an EEPROM command for Words words (1 for a write) starting at word
  First and exchanges it with the firmware; the reply replaces it.
**/
[[nodiscard]] HW_RESULT
SendEepromCommand (
  HwData             *Hw,
  HostCommandBuffer  *Command,
  UINT8              Opcode,
  UINT32             First,
  UINT16             Words,
  UINT16             Value,
  UINT32             *ReplyLength
  )
{
  ZeroMem (Command, sizeof (*Command));
  Command->Bytes[COMMAND_OPCODE] = Opcode;
  WriteUnaligned32 (reinterpret_cast<UINT32 *>(&Command->Bytes[COMMAND_ADDRESS]), SwapBytes32 (First * 2));
  WriteUnaligned16 (reinterpret_cast<UINT16 *>(&Command->Bytes[COMMAND_BYTE_COUNT]), SwapBytes16 (static_cast<UINT16>(Words * 2)));
  if (Opcode == OPCODE_EEPROM_WRITE) {
    WriteUnaligned16 (reinterpret_cast<UINT16 *>(&Command->Bytes[COMMAND_WORD_VALUE]), Value);
  }

  return SendHostCommand (Hw, Command, EEPROM_COMMAND_BYTES, ReplyLength);
}

/**
  Reads Words consecutive words (at most MAX_READ_WORDS) with one command;
  the caller holds the EEPROM semaphore.  A reply too short for the words
  asked for counts as a command that did not complete.
**/
[[nodiscard]] HW_RESULT
ReadWords (
  HwData  *Hw,
  UINT32  First,
  UINT16  Words,
  UINT16  *Data
  )
{
  HostCommandBuffer  Command;
  UINT32             ReplyLength = 0;

  HW_RESULT  Result = SendEepromCommand (Hw, &Command, OPCODE_EEPROM_READ, First, Words, 0, &ReplyLength);

  if (Result != HW_SUCCESS) {
    return Result;
  }

  if (ReplyLength < REPLY_DATA + 2u * Words) {
    return HW_ERR_HOST_IF_COMMAND;
  }

  for (UINT16 Index = 0; Index < Words; Index++) {
    Data[Index] = ReadUnaligned16 (reinterpret_cast<const UINT16 *>(&Command.Bytes[REPLY_DATA + 2 * Index]));
  }

  return HW_SUCCESS;
}

UINT16
ChecksumWordIndex (
  HwData  *Hw
  )
{
  return static_cast<UINT16>(Hw->EepromBase + EEPROM_CHECKSUM_WORD);
}

/**
  Reads word 0, which shows the EEPROM answers, then computes the checksum.

  @return The checksum (0..0xFFFF), or the negative result of the failed read.
**/
HW_RESULT
ReadAndComputeChecksum (
  HwData  *Hw
  )
{
  UINT16     Word   = 0;
  HW_RESULT  Result = Hw->Eeprom.ReadEepromWord (Hw, 0, &Word);

  if (Result != HW_SUCCESS) {
    return Result;
  }

  return Hw->Eeprom.CalcEepromChecksum (Hw);
}

}  // namespace

/**
  Decides the EEPROM kind on the first call, then re-reads the base of the
  checksummed area from word 0x1C.

  @return The result of the word read; EepromBase is kept when it failed.
**/
HW_RESULT
InitEepromParams (
  HwData  *Hw
  )
{
  if (Hw->EepromType == 0) {
    Hw->EepromType = EEPROM_TYPE_NONE;
    if ((RegRead32 (Hw->Adapter, Reg::EepromStatus::OFFSET) & Reg::EepromStatus::ABSENT) == 0) {
      Hw->EepromType = EEPROM_TYPE_PRESENT;
    }
  }

  UINT16     BaseByteOffset = 0;
  HW_RESULT  Result         = Hw->Eeprom.ReadEepromWord (Hw, EEPROM_BASE_WORD, &BaseByteOffset);

  if (Result == HW_SUCCESS) {
    Hw->EepromBase = BaseByteOffset >> 1;
  }

  return Result;
}

/**
  Reads one EEPROM word: a buffer of one word, one command under one hold
  of the semaphore.

  @retval HW_SUCCESS  *Data holds the word.
  @return HW_ERR_SEMAPHORE or a result of the firmware command.
**/
HW_RESULT
ReadEepromWord (
  HwData  *Hw,
  UINT16  Word,
  UINT16  *Data
  )
{
  return ReadEepromBuffer (Hw, Word, 1, Data);
}

/**
  Reads Count consecutive EEPROM words under one hold of the semaphore, in
  commands of at most 122 words.

  @retval HW_SUCCESS  Buffer holds the words (also for Count 0).
  @return HW_ERR_SEMAPHORE or the result of the first failing command.
**/
HW_RESULT
ReadEepromBuffer (
  HwData  *Hw,
  UINT16  FirstWord,
  UINT16  Count,
  UINT16  *Buffer
  )
{
  SemaphoreGuard  Eeprom (Hw, SEMAPHORE_MASK_EEPROM);

  if (Eeprom.Result () != HW_SUCCESS) {
    return HW_ERR_SEMAPHORE;
  }

  for (UINT32 Done = 0; Done < Count; ) {
    UINT16     Words  = static_cast<UINT16>(MIN (static_cast<UINT32>(Count) - Done, static_cast<UINT32>(MAX_READ_WORDS)));
    HW_RESULT  Result = ReadWords (Hw, FirstWord + Done, Words, Buffer + Done);

    if (Result != HW_SUCCESS) {
      return Result;
    }

    Done += Words;
  }

  return HW_SUCCESS;
}

/**
  Writes one EEPROM word.

  @return HW_SUCCESS, HW_ERR_SEMAPHORE or a result of the firmware command.
**/
HW_RESULT
WriteEepromWord (
  HwData  *Hw,
  UINT16  Word,
  UINT16  Data
  )
{
  SemaphoreGuard  Eeprom (Hw, SEMAPHORE_MASK_EEPROM);

  if (Eeprom.Result () != HW_SUCCESS) {
    return HW_ERR_SEMAPHORE;
  }

  HostCommandBuffer  Command;
  UINT32             ReplyLength = 0;

  return SendEepromCommand (Hw, &Command, OPCODE_EEPROM_WRITE, Word, 1, Data, &ReplyLength);
}

/**
  Computes the checksum word that makes words 0..2047 add up to 0xBABA.

  @return The checksum (0..0xFFFF), or the negative result of the failed read.
**/
HW_RESULT
CalcEepromChecksum (
  HwData  *Hw
  )
{
  UINT16  Words[EEPROM_CHECKSUM_WORDS];

  (VOID)Hw->Eeprom.InitEepromParams (Hw);

  HW_RESULT  Result = Hw->Eeprom.ReadEepromBuffer (Hw, 0, EEPROM_CHECKSUM_WORDS, Words);

  if (Result != HW_SUCCESS) {
    return Result;
  }

  UINT16  ChecksumWord = ChecksumWordIndex (Hw);
  UINT16  Sum          = 0;

  for (UINT16 Index = 0; Index < EEPROM_CHECKSUM_WORDS; Index++) {
    if (Index != ChecksumWord) {
      Sum = static_cast<UINT16>(Sum + Words[Index]);
    }
  }

  //
  // A checksum is a result of its own: 0..0xFFFF, apart from the negative codes.
  //
  return static_cast<HW_RESULT>(static_cast<UINT16>(EEPROM_CHECKSUM_SUM - Sum));
}

/**
  Checks the stored checksum word against the computed one.

  @param[out] Computed  Optional: the computed checksum, also on a mismatch.

  @retval HW_SUCCESS              The checksum is valid.
  @retval HW_ERR_EEPROM_CHECKSUM  The stored word differs from the computed one.
  @return The result of the first EEPROM operation that failed.
**/
HW_RESULT
ValidateEepromChecksum (
  HwData  *Hw,
  UINT16  *Computed
  )
{
  HW_RESULT  Checksum = ReadAndComputeChecksum (Hw);

  if (Checksum < 0) {
    return Checksum;
  }

  UINT16     Stored = 0;
  HW_RESULT  Result = Hw->Eeprom.ReadEepromWord (Hw, ChecksumWordIndex (Hw), &Stored);
  if (Result != HW_SUCCESS) {
    return Result;
  }

  if (Computed != NULL) {
    *Computed = static_cast<UINT16>(Checksum);
  }

  return (Stored == static_cast<UINT16>(Checksum)) ? HW_SUCCESS : HW_ERR_EEPROM_CHECKSUM;
}

/**
  Rewrites the checksum word from the current contents; writes nothing when
  a read failed.

  @return HW_SUCCESS or the result of the first EEPROM operation that failed.
**/
HW_RESULT
UpdateEepromChecksum (
  HwData  *Hw
  )
{
  HW_RESULT  Checksum = ReadAndComputeChecksum (Hw);

  if (Checksum < 0) {
    return Checksum;
  }

  return Hw->Eeprom.WriteEepromWord (Hw, ChecksumWordIndex (Hw), static_cast<UINT16>(Checksum));
}
