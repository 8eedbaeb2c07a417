/** @file
  The controller's firmware as the driver sees it: the semaphore that
  arbitrates the shared resources, the firmware command channel and the
  configuration EEPROM behind it.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

namespace {

// Reads four bytes, most significant first: 00 00 01 00 gives 0x100. The cast to uint32_t comes
// before the shift because a first byte of 0x80 or more would not fit a signed int shifted by 24.
uint32_t
ReadBe32 (
  const uint8_t  *Bytes
  )
{
  return ((uint32_t)Bytes[0] << 24) | ((uint32_t)Bytes[1] << 16) | ((uint32_t)Bytes[2] << 8) | Bytes[3];
}

uint16_t
ReadBe16 (
  const uint8_t  *Bytes
  )
{
  return (uint16_t)(((uint32_t)Bytes[0] << 8) | Bytes[1]);
}

bool
AllZero (
  const uint8_t  *Bytes,
  uint32_t       Length
  )
{
  for (uint32_t Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0) {
      return false;
    }
  }

  return true;
}

}  // namespace

//
// Semaphore.
//

void
Controller::UpdateGrant (
  void
  )
{
  //
  // While the firmware holds the semaphore a request waits; a release is
  // always immediate.
  //
  if (mFirmwareBusy) {
    // Masking with the request can only remove grants, so a release works during a hold while a
    // new request stays recorded until the hold ends.
    mSemaphoreGrant &= mSemaphoreRequest;
    return;
  }

  //
  // A withheld request counts as one once the driver withdraws it; the next
  // request with resources not yet granted is withheld while any remain.
  //
  if ((mWithheldRequest != 0) && ((mSemaphoreRequest & mWithheldRequest) == 0)) {
    // Reached only when every withheld bit has been withdrawn. With one request to withhold,
    // asking for 0x3 grants nothing, writing 0 uses up the count, and asking for 0x3 again is
    // granted.
    mWithheldRequest = 0;
    if ((mGrantsToWithhold != 0) && (mGrantsToWithhold != WITHHOLD_EVERY_GRANT)) {
      mGrantsToWithhold--;
    }
  }

  uint32_t  NewlyRequested = mSemaphoreRequest & ~mSemaphoreGrant & ~mWithheldRequest;

  if ((NewlyRequested != 0) && (mGrantsToWithhold != 0)) {
    // Bits added while a request is already withheld join it and count once with it; resources
    // granted earlier stay granted.
    mWithheldRequest |= NewlyRequested;
  }

  mSemaphoreGrant = mSemaphoreRequest & ~mWithheldRequest;
}

// Ends an expired hold, then decides whether a new one begins. A running hold blocks the schedule
// and any pending hold until it is over.
void
Controller::AdvanceFirmware (
  uint64_t  NowUs
  )
{
  if (mFirmwareBusy && !mSemaphoreStuck && (NowUs >= mFirmwareBusyUntilUs)) {
    mFirmwareBusy = false;
    // Must run before DriverOwnsSomething is computed: a request that waited out the hold is
    // granted here, ahead of the firmware's next hold.
    UpdateGrant ();
  }

  if (mFirmwareBusy) {
    return;
  }

  bool  DriverOwnsSomething = (mSemaphoreGrant != 0);

  if ((mSchedulePeriodUs != 0) && (NowUs >= mNextScheduledHoldUs)) {
    // Finds the latest window start not after NowUs, so missed windows collapse into one. With a
    // period of 100, a next start of 1000 and NowUs 1250, Start is 1200 and the following window
    // 1300. A hold of 60 then lasts until 1260, counted from Start; one of 30 is already over and
    // is skipped.
    uint64_t  Start = mNextScheduledHoldUs +
                      ((NowUs - mNextScheduledHoldUs) / mSchedulePeriodUs) * mSchedulePeriodUs;
    mNextScheduledHoldUs = Start + mSchedulePeriodUs;
    //
    // The firmware never takes resources away from the driver: a window
    // that opens while the driver owns something is skipped.
    //
    if (!DriverOwnsSomething && (NowUs < Start + mScheduleHoldUs)) {
      mFirmwareBusy        = true;
      mFirmwareBusyUntilUs = Start + mScheduleHoldUs;
    }
  }

  if (mFirmwareBusy || DriverOwnsSomething) {
    return;
  }

  if (mSemaphoreStuck) {
    // No end time is needed, since the expiry test above ignores the clock while mSemaphoreStuck
    // is set.
    mFirmwareBusy = true;
  } else if (mPendingHoldUs != 0) {
    mFirmwareBusy        = true;
    mFirmwareBusyUntilUs = NowUs + mPendingHoldUs;
    mPendingHoldUs       = 0;
  }
}

uint32_t
Controller::SemaphoreRead (
  void
  )
{
  return (mFirmwareBusy ? SEM_BUSY : 0) |
         (mSemaphoreRequest << SEM_REQUEST_SHIFT) |
         (mSemaphoreGrant << SEM_GRANT_SHIFT);
}

void
Controller::SemaphoreWrite (
  uint32_t  Value
  )
{
  mSemaphoreRequest = (Value & SEM_REQUEST_MASK) >> SEM_REQUEST_SHIFT;
  // The grant is updated first, so a write that releases the last resource lets a waiting firmware
  // hold begin within the same write.
  UpdateGrant ();
  AdvanceFirmware (Now ());
}

void
Controller::HoldSemaphoreFor (
  uint32_t  DurationUs
  )
{
  // There is one pending hold: a second call before it starts replaces it, and 0 cancels it. A
  // hold already running is not shortened.
  mPendingHoldUs = DurationUs;
  AdvanceFirmware (Now ());
}

void
Controller::SetSemaphoreStuck (
  bool  Stuck
  )
{
  mSemaphoreStuck = Stuck;
  // Clearing the flag ends whatever hold is running, a timed one included, and grants a waiting
  // request before the firmware may take the semaphore again.
  if (!Stuck && mFirmwareBusy) {
    mFirmwareBusy = false;
    UpdateGrant ();
  }

  AdvanceFirmware (Now ());
}

void
Controller::SetFirmwareSemaphoreSchedule (
  uint32_t  PeriodUs,
  uint32_t  HoldUs
  )
{
  mSchedulePeriodUs    = PeriodUs;
  mScheduleHoldUs      = HoldUs;
  // The first window opens at once. A PeriodUs of 0 is tested before the division in
  // AdvanceFirmware.
  mNextScheduledHoldUs = Now ();
  AdvanceFirmware (Now ());
}

void
Controller::WithholdSemaphoreGrant (
  uint32_t  Requests
  )
{
  mGrantsToWithhold = Requests;
  if (Requests == 0) {
    // Forgetting the withheld bits lets UpdateGrant grant a request that is still standing,
    // without the driver having to repeat it.
    mWithheldRequest = 0;
  }

  UpdateGrant ();
}

bool
Controller::FirmwareHoldsSemaphore (
  void
  )
{
  CatchUp ();
  return mFirmwareBusy;
}

// Does not catch up with the clock, so the result is the grant as last updated.
uint32_t
Controller::DriverOwnedResources (
  void
  ) const
{
  return mSemaphoreGrant;
}

//
// Firmware command channel.
//

void
Controller::FirmwareControlWrite (
  uint32_t  Value
  )
{
  if ((Value & FW_CONTROL_GO) == 0) {
    return;
  }

  if (mCommandBusy) {
    mStats.DoorbellsWhileBusy++;
    return;
  }

  // Length, mailbox and owned resources are captured at the doorbell. Later mailbox writes or a
  // semaphore release do not change how this command is judged.
  mCommandLength = Reg (REG_FW_LENGTH);
  for (uint32_t Index = 0; Index < FW_MAILBOX_BYTES / 4; Index++) {
    WriteLe32 (&mCommand[Index * 4], Reg (REG_FW_MAILBOX + Index * 4));
  }

  mCommandResourcesAtSubmit = mSemaphoreGrant;
  mCommandBusy              = true;
  mCommandDoneAtUs          = Now () + mConfig.CommandLatencyUs;
  // Clears the previous command's done and failed bits, so a polling driver cannot take them for
  // this command's completion.
  Reg (REG_FW_CONTROL)      = 0;
  mStats.FirmwareCommands++;
  if (!mCommandHung && (mConfig.CommandLatencyUs == 0)) {
    CompleteFirmwareCommand ();
  }
}

void
Controller::CompleteFirmwareCommand (
  void
  )
{
  uint8_t   Reply[FW_MAILBOX_BYTES];
  uint32_t  ReplyLength = 0;

  // The whole mailbox is overwritten with the reply, so bytes past ReplyLength read as 0 instead
  // of leftovers of the command.
  ZeroBytes (Reply, sizeof (Reply));
  uint8_t  Status = ExecuteFirmwareCommand (mCommand, mCommandLength, Reply, ReplyLength);

  for (uint32_t Index = 0; Index < FW_MAILBOX_BYTES / 4; Index++) {
    Reg (REG_FW_MAILBOX + Index * 4) = ReadLe32 (&Reply[Index * 4]);
  }

  Reg (REG_FW_REPLY_LENGTH) = ReplyLength;
  Reg (REG_FW_CONTROL)      = FW_CONTROL_DONE | ((Status != FW_STATUS_SUCCESS) ? FW_CONTROL_FAILED : 0);
  mCommandBusy              = false;
  if (Status != FW_STATUS_SUCCESS) {
    mStats.FirmwareCommandsFailed++;
  }
}

// Checks run in a fixed order and the first failure sets the status: an unknown opcode sent
// without the EEPROM resource gives FW_STATUS_BAD_OPCODE, not FW_STATUS_NOT_OWNER. A failed
// command still returns the reply header, with the status in byte 1.
uint8_t
Controller::ExecuteFirmwareCommand (
  const uint8_t  *Command,
  uint32_t       Length,
  uint8_t        *Reply,
  uint32_t       &ReplyLength
  )
{
  uint8_t  Status = FW_STATUS_SUCCESS;

  CopyBytes (Reply, Command, FW_REPLY_HEADER_BYTES);
  Reply[2]    = 0;
  Reply[3]    = 0;
  Reply[10]   = 0;
  Reply[11]   = 0;
  ReplyLength = FW_REPLY_HEADER_BYTES;

  uint8_t   Opcode    = Command[0];
  // Address and count arrive high byte first and count bytes, while EEPROM data travels low byte
  // first in both directions.
  uint64_t  Address   = ReadBe32 (&Command[4]);
  uint32_t  ByteCount = ReadBe16 (&Command[8]);
  uint64_t  WordCount = mConfig.EepromWordCount;

  if (Length != FW_COMMAND_BYTES) {
    Status = FW_STATUS_BAD_LENGTH;
  } else if ((mCommandResourcesAtSubmit & SEM_RESOURCE_CHANNEL) == 0) {
    Status = FW_STATUS_NOT_OWNER;
  } else if ((Opcode != FW_OPCODE_EEPROM_READ) && (Opcode != FW_OPCODE_EEPROM_WRITE)) {
    Status = FW_STATUS_BAD_OPCODE;
  } else if (!AllZero (&Command[1], 3) || !AllZero (&Command[12], 4) ||
             ((Opcode == FW_OPCODE_EEPROM_READ) && !AllZero (&Command[10], 2)))
  {
    Status = FW_STATUS_MALFORMED;
  } else if ((mCommandResourcesAtSubmit & SEM_RESOURCE_EEPROM) == 0) {
    Status = FW_STATUS_NOT_OWNER;
  } else if (!mConfig.EepromPresent) {
    Status = FW_STATUS_NO_EEPROM;
  } else if (Opcode == FW_OPCODE_EEPROM_READ) {
    if ((ByteCount == 0) || ((ByteCount & 1) != 0) || (ByteCount > FW_READ_MAX_BYTES)) {
      Status = FW_STATUS_BAD_LENGTH;
    } else if (((Address & 1) != 0) || (Address / 2 + ByteCount / 2 > WordCount)) {
      Status = FW_STATUS_BAD_ADDRESS;
    } else {
      for (uint32_t Word = 0; Word < ByteCount / 2; Word++) {
        uint16_t  Value = mEeprom[Address / 2 + Word];
        Reply[FW_REPLY_HEADER_BYTES + Word * 2]     = (uint8_t)Value;
        Reply[FW_REPLY_HEADER_BYTES + Word * 2 + 1] = (uint8_t)(Value >> 8);
      }

      ReplyLength = FW_REPLY_HEADER_BYTES + ByteCount;
    }
  } else {
    if (ByteCount != 2) {
      Status = FW_STATUS_BAD_LENGTH;
    } else if (((Address & 1) != 0) || (Address / 2 >= WordCount)) {
      Status = FW_STATUS_BAD_ADDRESS;
    } else {
      // The checksum is left alone, so it goes stale unless the driver rewrites that word too.
      mEeprom[Address / 2] = (uint16_t)(Command[10] | ((uint32_t)Command[11] << 8));
    }
  }

  Reply[1] = Status;
  return Status;
}

void
Controller::SetCommandChannelHung (
  bool  Hung
  )
{
  mCommandHung = Hung;
  // Lets an overdue command finish when Hung is cleared, without waiting for a register access.
  CatchUp ();
}

void
Controller::SetCommandLatency (
  uint32_t  LatencyUs
  )
{
  // Applies from the next doorbell; a command in flight keeps its completion time.
  mConfig.CommandLatencyUs = LatencyUs;
}

//
// EEPROM image.
//

void
Controller::BuildEepromImage (
  void
  )
{
  for (uint32_t Index = 0; Index < EEPROM_MAX_WORDS; Index++) {
    // The filler depends on the index alone, so each build is repeatable: word 1 is 0x9E37 ^
    // 0x5A5A = 0xC46D.
    mEeprom[Index] = (Index < mConfig.EepromWordCount)
                     ? (uint16_t)((Index * 0x9E37u) ^ (Index >> 3) ^ 0x5A5Au)
                     : (uint16_t)0xFFFF;
  }

  // Must precede FixEepromChecksum, which finds the checksum's place through this word.
  mEeprom[EEPROM_BASE_WORD] = mConfig.EepromBaseByteOffset;
  FixEepromChecksum ();
  if (!mConfig.EepromChecksumValid) {
    CorruptEepromWord (EepromChecksumWordIndex ());
  }
}

uint16_t
Controller::EepromWord (
  uint32_t  WordIndex
  ) const
{
  return (WordIndex < EEPROM_MAX_WORDS) ? mEeprom[WordIndex] : (uint16_t)0xFFFF;
}

void
Controller::SetEepromWord (
  uint32_t  WordIndex,
  uint16_t  Value
  )
{
  if (WordIndex < EEPROM_MAX_WORDS) {
    mEeprom[WordIndex] = Value;
  }
}

void
Controller::CorruptEepromWord (
  uint32_t  WordIndex
  )
{
  SetEepromWord (WordIndex, (uint16_t)(EepromWord (WordIndex) ^ 0x0001));
}

uint32_t
Controller::EepromChecksumWordIndex (
  void
  ) const
{
  // The base is a byte offset, hence the halving: 0x0100 gives word 0x80 + 0x2F = 0xAF. A large
  // base can point past the array, so callers use the bounds-checked accessors.
  return (uint32_t)(mEeprom[EEPROM_BASE_WORD] >> 1) + EEPROM_CHECKSUM_OFFSET;
}

bool
Controller::EepromChecksumValid (
  void
  ) const
{
  uint32_t  ChecksumWord = EepromChecksumWordIndex ();
  uint16_t  Sum          = 0;

  for (uint32_t Index = 0; Index < EEPROM_CHECKSUM_SPAN; Index++) {
    if (Index != ChecksumWord) {
      Sum = (uint16_t)(Sum + mEeprom[Index]);
    }
  }

  // The checksum word is skipped in the loop and added here, so it counts once even when it lies
  // beyond the summed span.
  return (uint16_t)(Sum + EepromWord (ChecksumWord)) == EEPROM_CHECKSUM_TARGET;
}

void
Controller::FixEepromChecksum (
  void
  )
{
  uint32_t  ChecksumWord = EepromChecksumWordIndex ();
  uint16_t  Sum          = 0;

  for (uint32_t Index = 0; Index < EEPROM_CHECKSUM_SPAN; Index++) {
    if (Index != ChecksumWord) {
      Sum = (uint16_t)(Sum + mEeprom[Index]);
    }
  }

  // Subtraction wraps at 16 bits: a Sum of 0xC000 stores 0xFABA, and the two add up to 0x1BABA,
  // which truncates to 0xBABA.
  SetEepromWord (ChecksumWord, (uint16_t)(EEPROM_CHECKSUM_TARGET - Sum));
}

}  // namespace TarnModel
