/** @file
  BAR 0 register file of the controller model: access decoding, per-port
  reset, the indirect PCS window, the access log and the model's clock.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

// Decodes 32-bit accesses to BAR 0 and keeps the register words behind them. A read or write first
// catches the model up with the host's clock, then passes the access checks, then goes to a
// per-register handler or to plain storage. No thread runs behind this: elapsed time shows only
// when an access or Poll calls CatchUp. Init must run before other calls, because it clears the
// whole object and installs the host callbacks that supply time, DMA and the wire. A port reset
// clears the register words but leaves the configuration, statistics and access log alone.
void
InitModelConfig (
  ModelConfig  &Config
  )
{
  // Fields without an assignment below stay zero.
  ZeroBytes (&Config, sizeof (Config));
  Config.VendorId               = 0x8088;
  Config.DeviceId               = 0x1001;
  Config.SubsystemVendorId      = 0x8088;
  Config.SubsystemId            = 0x0001;
  Config.RevisionId             = 0;
  Config.PcieLinkStatus         = 0x0082;
  Config.LanPort                = 0;
  Config.MacAddress[0]          = 0x00;
  Config.MacAddress[1]          = 0x1B;
  Config.MacAddress[2]          = 0x21;
  Config.MacAddress[3]          = 0x0A;
  Config.MacAddress[4]          = 0x0B;
  Config.MacAddress[5]          = 0x0C;
  Config.EepromPresent          = true;
  Config.EepromWordCount        = EEPROM_MAX_WORDS;
  Config.EepromBaseByteOffset   = 0x0100;
  Config.EepromChecksumValid    = true;
  Config.Module                 = ModuleKind::Sr;
  Config.LinkUp                 = true;
  Config.Speed                  = LinkSpeed::FromModule;
  Config.RxBufferBytes          = 8192;
  Config.ResetSettleUs          = 10000;
  Config.CommandLatencyUs       = 20;
  Config.I2cByteUs              = 100;
  Config.EnforceCommandRegister = false;
}

void
Controller::Init (
  const ModelHost    &Host,
  const ModelConfig  &Config
  )
{
  // Wipes the whole object, so knobs, statistics and log entries from an earlier Init are gone.
  // Host and configuration must be stored after this line.
  ZeroBytes (this, sizeof (*this));
  mHost   = Host;
  mConfig = Config;
  // An out-of-range word count is replaced by the maximum, not moved to the nearest limit: one
  // word less than EEPROM_CHECKSUM_SPAN also yields EEPROM_MAX_WORDS.
  if ((mConfig.EepromWordCount < EEPROM_CHECKSUM_SPAN) || (mConfig.EepromWordCount > EEPROM_MAX_WORDS)) {
    mConfig.EepromWordCount = EEPROM_MAX_WORDS;
  }

  if (mConfig.RxBufferBytes > MAX_FRAME_BYTES) {
    mConfig.RxBufferBytes = MAX_FRAME_BYTES;
  }

  mAccessLogEnabled      = true;
  mModuleAnswers         = true;
  // Zero is a valid byte index, so the cleared object needs -1 here to mean that no byte is
  // singled out.
  mModuleUnreadableByte  = -1;
  mPauseAcknowledges     = true;
  mRxStatusBits          = RX_STATUS_DONE | RX_STATUS_END_OF_FRAME;
  mLinkKnobUp            = Config.LinkUp;
  mLinkSpeed             = Config.Speed;
  InitPciConfig ();
  BuildEepromImage ();
  mModuleKind = Config.Module;
  BuildModuleImage (Config.Module);
  // Comes after the link knobs and module are set, because ResetPort computes the current link
  // state.
  ResetPort ();
  mResetUntilUs = 0;
}

uint64_t
Controller::Now (
  void
  )
{
  // Without a clock callback time stands at 0, so a wait longer than zero never ends.
  return (mHost.NowUs != nullptr) ? mHost.NowUs (mHost.Context) : 0;
}

// Applies whatever has fallen due since the last call. The access functions call it before
// decoding, so a command that finished between two polls is already complete when the second poll
// reads its status.
void
Controller::CatchUp (
  void
  )
{
  uint64_t  NowUs = Now ();

  AdvanceFirmware (NowUs);
  // A hung command stays busy however much time passes. Once the hang is lifted, the next call
  // completes it if its due time has gone by.
  if (mCommandBusy && !mCommandHung && (NowUs >= mCommandDoneAtUs)) {
    CompleteFirmwareCommand ();
  }

  CheckLinkChange ();
}

void
Controller::Poll (
  void
  )
{
  CatchUp ();
}

void
Controller::ResetPort (
  void
  )
{
  // Saved before the clear below, since the register array is about to be wiped. Without the knob
  // the flags restart at 0.
  uint32_t  PortFlags = mResetKeepsPortFlags ? Reg (REG_PORT_FLAGS) : 0;

  ZeroBytes (mRegisters, sizeof (mRegisters));
  Reg (REG_PORT_FLAGS) = PortFlags;
  ZeroBytes (mRaSlots, sizeof (mRaSlots));
  ZeroBytes (mIndirect, sizeof (mIndirect));

  const uint8_t  *Mac = mConfig.MacAddress;
  // Slot 0 gets the configured address, last four bytes in Low and first two in High. For
  // 00:1B:21:0A:0B:0C, Low is 0x210A0B0C and High is 0x001B plus the valid bit.
  mRaSlots[0].Low  = ((uint32_t)Mac[2] << 24) | ((uint32_t)Mac[3] << 16) | ((uint32_t)Mac[4] << 8) | Mac[5];
  mRaSlots[0].High = RA_HIGH_VALID | ((uint32_t)Mac[0] << 8) | Mac[1];

  // Slot 0 of the indirect table is taken from the start, so a reset leaves one slot fewer for
  // other addresses.
  mIndirect[0].Address = INDIRECT_AN_ADVERTISE;
  mIndirect[0].Value   = 0x0001;
  mIndirect[0].Used    = true;

  mOtherEventsPending = 0;
  mModulePointer      = 0;
  mI2cRxValid         = false;
  mI2cReadyAtUs       = 0;
  mI2cBusyUntilUs     = 0;
  mPauseRequestedAtUs = 0;
  mRxStatePulsesSeen  = 0;
  mLinkReported       = ComputeLinkUp (Now ());
}

void
Controller::SetResetKeepsPortFlags (
  bool  Keeps
  )
{
  mResetKeepsPortFlags = Keeps;
}

// Raw storage access without side effects. The modulo keeps the index inside the array, and the
// division drops the low two bits, so 0x107 selects the same word as 0x104.
uint32_t &
Controller::Reg (
  uint32_t  Offset
  )
{
  return mRegisters[(Offset % BAR0_BYTES) / 4];
}

uint32_t
Controller::RegValue (
  uint32_t  Offset
  ) const
{
  return mRegisters[(Offset % BAR0_BYTES) / 4];
}

// Returns the stored word without catching up, logging or clearing counters. Values that
// ReadRegister computes, such as the busy bit, can therefore differ from what is seen here.
uint32_t
Controller::PeekRegister (
  uint32_t  Offset
  ) const
{
  return RegValue (Offset);
}

// Decides whether an access reaches a register. The checks run in order and the first failure ends
// them, so a rejected access adds to one statistic only.
bool
Controller::DecodeAccessible (
  uint32_t  Offset
  )
{
  if ((Offset >= BAR0_BYTES) || ((Offset & 3) != 0)) {
    mStats.BadRegisterAccesses++;
    return false;
  }

  // Bit 1 of the PCI command register enables memory space. The check applies only when the
  // configuration asks for it.
  if (mConfig.EnforceCommandRegister && ((mPciConfig[4] & 0x2) == 0)) {
    mStats.AccessesWhileDisabled++;
    return false;
  }

  // The end of the window is exclusive: with mResetUntilUs at 15000, an access at 14999 is
  // rejected and one at 15000 is served.
  if (Now () < mResetUntilUs) {
    mStats.AccessesDuringReset++;
    return false;
  }

  return true;
}

uint32_t
Controller::MmioRead32 (
  uint32_t  Offset
  )
{
  // A rejected read returns all ones, as a PCI read that no device answers does.
  uint32_t  Value = 0xFFFFFFFF;

  CatchUp ();
  if (DecodeAccessible (Offset)) {
    ReadRegister (Offset, Value);
  }

  // Logged after the read so that the record holds the value returned, including the all-ones
  // value of a rejected read.
  LogAccess (AccessKind::Read, Offset, Value);
  return Value;
}

void
Controller::MmioWrite32 (
  uint32_t  Offset,
  uint32_t  Value
  )
{
  CatchUp ();
  // Logged before it takes effect, so the record comes ahead of accesses made from host callbacks
  // during the write. Rejected writes are recorded as well.
  LogAccess (AccessKind::Write, Offset, Value);
  if (DecodeAccessible (Offset)) {
    WriteRegister (Offset, Value);
  }
}

bool
Controller::ReadRegister (
  uint32_t  Offset,
  uint32_t  &Value
  )
{
  // Counters clear on read: a count of 5 is returned once, and the next read gives 0 unless more
  // events arrived.
  if (IsCounter (Offset)) {
    Value       = Reg (Offset);
    Reg (Offset) = 0;
    return true;
  }

  switch (Offset) {
    case REG_INTERRUPT_CAUSE:
      // The other-cause bit is derived from the pending events on each read, so it drops only when
      // the last of them is acknowledged.
      Value = Reg (REG_INTERRUPT_CAUSE) | ((mOtherEventsPending != 0) ? CAUSE_OTHER : 0);
      break;
    case REG_QUEUE_CAUSE_ACK:
    case REG_OTHER_CAUSE_ACK:
      Value = 0;
      break;
    case REG_RX_CONTROL:
      // The enable bit reads back as set only if the ring also has a nonzero base. A driver that
      // enables the ring before programming its base sees the bit clear.
      Value = Reg (Offset) & ~RING_CONTROL_ENABLE;
      if (RxRingRunning ()) {
        Value |= RING_CONTROL_ENABLE;
      }

      break;
    case REG_TX_CONTROL:
      Value = Reg (Offset) & ~RING_CONTROL_ENABLE;
      // Tests the bit and base directly instead of calling TxRingRunning, which also demands the
      // two MAC enables.
      if (((Reg (Offset) & RING_CONTROL_ENABLE) != 0) && (TxRingBase () != 0)) {
        Value |= RING_CONTROL_ENABLE;
      }

      break;
    case REG_SEMAPHORE:
      Value = SemaphoreRead ();
      break;
    case REG_FW_CONTROL:
      Value = Reg (Offset) | (mCommandBusy ? FW_CONTROL_GO : 0);
      break;
    case REG_EEPROM_STATUS:
      Value = mConfig.EepromPresent ? 0 : EEPROM_STATUS_ABSENT;
      break;
    case REG_PORT_STATUS:
      Value = PortStatusValue ();
      break;
    case REG_I2C_DATA_COMMAND:
      Value = I2cDataRead ();
      break;
    case REG_I2C_RAW_STATUS:
      Value = I2cStatusRead ();
      break;
    case REG_RA_LOW:
    case REG_RA_HIGH:
    case REG_RA_POOL_LOW:
    case REG_RA_POOL_HIGH:
      Value = RaRead (Offset);
      break;
    case REG_INDIRECT_DATA:
      Value = IndirectRead ();
      break;
    case REG_RX_PATH_STATUS:
      Value = 0;
      // The pause shows once the delay has passed: requested at 1000 with a delay of 50, the
      // status reads paused from 1050 on. Withdrawing the request clears it at once.
      if (((Reg (REG_RX_PATH_CONTROL) & RX_PATH_PAUSE_REQUEST) != 0) && mPauseAcknowledges &&
          (Now () >= mPauseRequestedAtUs + mPauseDelayUs))
      {
        Value = RX_PATH_PAUSED;
      }

      break;
    case REG_RX_MAC_CONTROL:
      Value = Reg (Offset) | RX_MAC_READY;
      break;
    case REG_RX_STATE:
      Value = RX_STATE_RUNNING;
      // Idle needs the receiver disabled and enough off-to-on enable transitions, which the write
      // side counts.
      if (((Reg (REG_RX_MAC_CONTROL) & RX_MAC_ENABLE) == 0) && (mRxStatePulsesSeen >= mRxStatePulsesNeeded)) {
        Value = RX_STATE_IDLE;
      }

      break;
    default:
      Value = Reg (Offset);
      break;
  }

  return true;
}

bool
Controller::WriteRegister (
  uint32_t  Offset,
  uint32_t  Value
  )
{
  if (IsCounter (Offset)) {
    //
    // Only the per-queue counters can be written (cleared); the MAC
    // counters are read-only and clear on read.
    //
    if ((Offset >= REG_RX_QUEUE_MCAST_FIRST) && (Offset < REG_TX_BASE_LOW)) {
      Reg (Offset) = Value;
    }

    return true;
  }

  switch (Offset) {
    case REG_QUEUE_CAUSE_ACK:
      //
      // Bit 0 acknowledges the queue cause; the other cause stays until every
      // event behind it is acknowledged through 0x108.
      //
      Reg (REG_INTERRUPT_CAUSE) &= ~(Value & CAUSE_QUEUE);
      break;
    case REG_OTHER_CAUSE_ACK:
      // Write one to clear: the set bits of Value remove those events and the rest stay pending.
      mOtherEventsPending &= ~Value;
      break;
    case REG_INTERRUPT_CAUSE:
    case REG_EEPROM_STATUS:
    case REG_PORT_STATUS:
    case REG_FW_REPLY_LENGTH:
    case REG_I2C_RAW_STATUS:
    case REG_RX_PATH_STATUS:
    case REG_RX_STATE:
      break;
    case REG_PORT_RESET:
      // Only the reset bit of this model's own port counts. A write carrying just the other port's
      // bit changes nothing.
      if (((mConfig.LanPort == 0) && ((Value & PORT_RESET_LAN0) != 0)) ||
          ((mConfig.LanPort == 1) && ((Value & PORT_RESET_LAN1) != 0)))
      {
        mStats.PortResets++;
        ResetPort ();
        // Opens the window in which DecodeAccessible rejects accesses. A reset at 5000 with a
        // settle time of 10000 ends at 15000.
        mResetUntilUs = Now () + mConfig.ResetSettleUs;
      }

      break;
    case REG_RX_TAIL:
    case REG_RX_HEAD:
    case REG_TX_HEAD:
      // A ring index must be below RING_ENTRIES. A larger one is counted and the register keeps
      // its old value.
      if (Value >= RING_ENTRIES) {
        mStats.BadTailWrites++;
        break;
      }

      Reg (Offset) = Value;
      break;
    case REG_TX_TAIL:
      if (Value >= RING_ENTRIES) {
        mStats.BadTailWrites++;
        break;
      }

      Reg (Offset) = Value;
      ProcessTransmit ();
      break;
    case REG_TX_CONTROL:
    case REG_TX_MAC_CONTROL:
    case REG_MAC_TX_ENABLE:
      Reg (Offset) = Value;
      // Enables may be written after the tail, so each of these writes also tries to send frames
      // already queued.
      ProcessTransmit ();
      break;
    case REG_SEMAPHORE:
      SemaphoreWrite (Value);
      break;
    case REG_FW_CONTROL:
      FirmwareControlWrite (Value);
      break;
    case REG_RX_PATH_CONTROL:
      // Only the change from clear to set starts the delay. Rewriting the register with the
      // request still set does not restart it.
      if (((Value & RX_PATH_PAUSE_REQUEST) != 0) && ((Reg (Offset) & RX_PATH_PAUSE_REQUEST) == 0)) {
        mPauseRequestedAtUs = Now ();
      }

      Reg (Offset) = Value;
      break;
    case REG_RX_MAC_CONTROL:
      // Compared with the old value before the store below, so writing an already set enable again
      // is not a new pulse.
      if (((Value & RX_MAC_ENABLE) != 0) && ((Reg (Offset) & RX_MAC_ENABLE) == 0)) {
        mRxStatePulsesSeen++;
      }

      Reg (Offset) = Value & ~RX_MAC_READY;
      break;
    case REG_LED_CONTROL:
      LedWrite (Value);
      break;
    case REG_I2C_CONTROL:
    case REG_I2C_TARGET:
    case REG_I2C_DATA_COMMAND:
    case REG_I2C_ENABLE:
      I2cWrite (Offset, Value);
      break;
    case REG_RA_LOW:
    case REG_RA_HIGH:
    case REG_RA_POOL_LOW:
    case REG_RA_POOL_HIGH:
      RaWrite (Offset, Value);
      break;
    case REG_INDIRECT_DATA:
      IndirectWrite (Value);
      break;
    default:
      Reg (Offset) = Value;
      break;
  }

  return true;
}

// Looks for the address first and takes a free slot only if it is absent. This keeps one entry per
// address, which IndirectRegister relies on when it returns the first match.
void
Controller::IndirectWrite (
  uint32_t  Value
  )
{
  uint32_t  Address = Reg (REG_INDIRECT_ADDRESS);

  for (uint32_t Index = 0; Index < INDIRECT_REGISTER_SLOTS; Index++) {
    if (mIndirect[Index].Used && (mIndirect[Index].Address == Address)) {
      mIndirect[Index].Value = Value;
      return;
    }
  }

  for (uint32_t Index = 0; Index < INDIRECT_REGISTER_SLOTS; Index++) {
    if (!mIndirect[Index].Used) {
      mIndirect[Index].Used    = true;
      mIndirect[Index].Address = Address;
      mIndirect[Index].Value   = Value;
      return;
    }
  }

  // With the table full, a new address is dropped and counted; existing entries can still be
  // updated.
  mStats.BadRegisterAccesses++;
}

uint32_t
Controller::IndirectRead (
  void
  ) const
{
  return IndirectRegister (RegValue (REG_INDIRECT_ADDRESS));
}

uint32_t
Controller::IndirectRegister (
  uint32_t  Address
  ) const
{
  for (uint32_t Index = 0; Index < INDIRECT_REGISTER_SLOTS; Index++) {
    if (mIndirect[Index].Used && (mIndirect[Index].Address == Address)) {
      return mIndirect[Index].Value;
    }
  }

  // An address that was never written reads as 0, the same as one written with 0.
  return 0;
}

void
Controller::LogAccess (
  AccessKind  Kind,
  uint32_t    Offset,
  uint32_t    Value
  )
{
  if (!mAccessLogEnabled) {
    return;
  }

  AccessRecord  &Record = mAccessLog[mAccessLogNext];

  Record.TimeUs  = Now ();
  Record.Offset  = Offset;
  Record.Value   = Value;
  Record.Kind    = Kind;
  // The log is a ring: once full, each new record overwrites the oldest, while the total keeps
  // counting.
  mAccessLogNext = (mAccessLogNext + 1) % ACCESS_LOG_CAPACITY;
  mAccessLogTotal++;
}

uint32_t
Controller::AccessLogCount (
  void
  ) const
{
  return (mAccessLogTotal < ACCESS_LOG_CAPACITY) ? mAccessLogTotal : ACCESS_LOG_CAPACITY;
}

uint32_t
Controller::AccessLogTotal (
  void
  ) const
{
  return mAccessLogTotal;
}

// Index 0 is the oldest record kept. After ACCESS_LOG_CAPACITY + 3 accesses the next slot is 3,
// which is also the oldest, so counting starts there. An index past the end gives the newest
// record. The reference points into the ring, so later accesses can overwrite what it shows.
const AccessRecord &
Controller::AccessLogEntry (
  uint32_t  Index
  ) const
{
  uint32_t  Count = AccessLogCount ();
  uint32_t  First = (mAccessLogTotal < ACCESS_LOG_CAPACITY) ? 0 : mAccessLogNext;

  if (Count == 0) {
    return mAccessLog[0];
  }

  if (Index >= Count) {
    Index = Count - 1;
  }

  return mAccessLog[(First + Index) % ACCESS_LOG_CAPACITY];
}

void
Controller::ClearAccessLog (
  void
  )
{
  // Only the positions are reset. The old records stay in memory but are no longer counted.
  mAccessLogNext  = 0;
  mAccessLogTotal = 0;
}

void
Controller::SetAccessLogEnabled (
  bool  Enabled
  )
{
  mAccessLogEnabled = Enabled;
}

const ModelStats &
Controller::Stats (
  void
  ) const
{
  // A reference to the live counters: copy the structure to compare values before and after an
  // action.
  return mStats;
}

void
Controller::ClearStats (
  void
  )
{
  ZeroBytes (&mStats, sizeof (mStats));
}

}  // namespace TarnModel
