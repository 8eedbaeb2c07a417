/** @file
  The optics module in the port's cage (its SFF-8472 identification bytes
  behind the controller's I2C master), the link it carries, and the
  interrupt causes and status-block words that link and module changes raise.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

namespace {

// Models the pluggable module, its two-wire access and the link that depends on it. Plugging a
// module builds its identification bytes, which the driver then fetches one at a time through I2C
// commands, status polls and data reads, each timed against the model clock. Module and link
// changes end in RaiseOtherEvent, which latches the event and mirrors it into the host's status
// block. Link state is computed on demand from module presence, flap timing and a manual switch,
// while mLinkReported remembers what was last announced. Calls that change the module or the link
// state therefore finish with CheckLinkChange.
constexpr uint32_t SFP_IDENTIFIER   = 0;
constexpr uint32_t SFP_CONNECTOR    = 2;
constexpr uint32_t SFP_10G_CODES    = 3;
constexpr uint32_t SFP_ETH_CODES    = 6;
constexpr uint32_t SFP_CABLE_TECH   = 8;
constexpr uint32_t SFP_BIT_RATE     = 12;
constexpr uint32_t SFP_VENDOR_NAME  = 20;
constexpr uint32_t SFP_VENDOR_OUI   = 37;
constexpr uint32_t SFP_CABLE_COMPLIANCE = 60;
// Holds the low eight bits of the sum of bytes 0 to 62.
constexpr uint32_t SFP_CHECK_BASE   = 63;

bool
IsGigabitModule (
  ModuleKind  Kind
  )
{
  return (Kind == ModuleKind::Base1000T) || (Kind == ModuleKind::Sx) || (Kind == ModuleKind::Lx);
}

}  // namespace

// Rebuilds the whole image from zero, so nothing of the previous module survives. Common 10 Gb/s
// optical defaults go in first, the switch then overrides what differs for the kind, and the
// checksum comes last because it covers those bytes. Absent and Custom leave the image all zero
// without a checksum.
void
Controller::BuildModuleImage (
  ModuleKind  Kind
  )
{
  uint8_t  *Id = mModuleEeprom;

  ZeroBytes (Id, MODULE_EEPROM_BYTES);
  if ((Kind == ModuleKind::Absent) || (Kind == ModuleKind::Custom)) {
    return;
  }

  // sizeof counts the terminating null, hence 17 for 16 characters. The field has room for exactly
  // 16 and the null is not copied.
  static_assert (sizeof ("TARN MODEL OPTIC") == 17, "vendor name is 16 characters");
  CopyBytes (&Id[SFP_VENDOR_NAME], "TARN MODEL OPTIC", 16);
  Id[SFP_IDENTIFIER]     = 0x03;
  Id[1]                  = 0x04;
  Id[SFP_CONNECTOR]      = 0x07;   // LC
  // The unit is 100 Mb/s, so 103 means 10.3 Gb/s and the 13 used for gigabit kinds below means 1.3
  // Gb/s.
  Id[SFP_BIT_RATE]       = 103;    // 10.3 Gb/s
  Id[SFP_VENDOR_OUI]     = 0x00;
  Id[SFP_VENDOR_OUI + 1] = 0x1B;
  Id[SFP_VENDOR_OUI + 2] = 0x21;

  switch (Kind) {
    case ModuleKind::PassiveDirectAttach:
      Id[SFP_CONNECTOR]  = 0x21;   // copper pigtail
      Id[SFP_CABLE_TECH] = 0x04;
      break;
    case ModuleKind::ActiveDirectAttach:
      Id[SFP_CONNECTOR]  = 0x21;
      Id[SFP_CABLE_TECH] = 0x08;
      Id[SFP_CABLE_COMPLIANCE] = 0x04;
      break;
    // Differs from ActiveDirectAttach only in leaving the compliance byte at zero, which lets a
    // test cover that one condition.
    case ModuleKind::ActiveDirectAttachNoCompliance:
      Id[SFP_CONNECTOR]  = 0x21;
      Id[SFP_CABLE_TECH] = 0x08;
      break;
    case ModuleKind::Sr:
      Id[SFP_10G_CODES] = 0x10;
      break;
    case ModuleKind::Lr:
      Id[SFP_10G_CODES] = 0x20;
      break;
    case ModuleKind::DualRateSr:
      Id[SFP_10G_CODES] = 0x10;
      Id[SFP_ETH_CODES] = 0x01;
      break;
    case ModuleKind::Base1000T:
      Id[SFP_CONNECTOR] = 0x22;    // RJ45
      Id[SFP_ETH_CODES] = 0x08;
      Id[SFP_BIT_RATE]  = 13;
      break;
    case ModuleKind::Sx:
      Id[SFP_ETH_CODES] = 0x01;
      Id[SFP_BIT_RATE]  = 13;
      break;
    case ModuleKind::Lx:
      Id[SFP_ETH_CODES] = 0x02;
      Id[SFP_BIT_RATE]  = 13;
      break;
    case ModuleKind::UnsupportedSfp:
      Id[SFP_ETH_CODES] = 0x04;    // 1000BASE-CX
      Id[SFP_BIT_RATE]  = 13;
      break;
    case ModuleKind::Qsfp:
      Id[SFP_IDENTIFIER] = 0x0D;
      Id[SFP_10G_CODES]  = 0x10;
      break;
    default:
      break;
  }

  // The sum wraps modulo 256 by design; for example, 0xF0 + 0x20 leaves 0x10.
  uint8_t  Sum = 0;
  for (uint32_t Index = 0; Index < SFP_CHECK_BASE; Index++) {
    Sum = (uint8_t)(Sum + Id[Index]);
  }

  Id[SFP_CHECK_BASE] = Sum;
}

void
Controller::PlugModule (
  ModuleKind  Kind
  )
{
  CatchUp ();
  // Plugging in the same kind again raises no event. Custom is exempt because the kind does not
  // say which bytes the image holds.
  if ((Kind == mModuleKind) && (Kind != ModuleKind::Custom)) {
    return;
  }

  mModuleKind = Kind;
  BuildModuleImage (Kind);
  RaiseOtherEvent (STATUS_WORD1_MODULE);
  CheckLinkChange ();
}

void
Controller::SetModuleEeprom (
  const uint8_t  *Bytes,
  uint32_t       Length
  )
{
  CatchUp ();
  mModuleKind = ModuleKind::Custom;
  ZeroBytes (mModuleEeprom, MODULE_EEPROM_BYTES);
  // Longer input is cut to the image size, and shorter input leaves zeros behind it. No checksum
  // is added, so the caller's bytes stay exactly as given, even when malformed.
  CopyBytes (mModuleEeprom, Bytes, (Length < MODULE_EEPROM_BYTES) ? Length : MODULE_EEPROM_BYTES);
  RaiseOtherEvent (STATUS_WORD1_MODULE);
  CheckLinkChange ();
}

void
Controller::SetModuleAnswers (
  bool  Answers
  )
{
  mModuleAnswers = Answers;
}

void
Controller::SetModuleUnreadableByte (
  int32_t  ByteOffset
  )
{
  mModuleUnreadableByte = ByteOffset;
}

ModuleKind
Controller::Module (
  void
  ) const
{
  return mModuleKind;
}

// A negative mModuleUnreadableByte matches no byte pointer, so it turns the single-byte failure
// off.
bool
Controller::ModuleAnswersByte (
  uint32_t  ByteOffset
  ) const
{
  return (mModuleKind != ModuleKind::Absent) && mModuleAnswers &&
         ((int32_t)ByteOffset != mModuleUnreadableByte);
}

//
// I2C master. A byte written without the read bit sets the module's byte
// pointer; a read command returns the byte at the pointer and advances it.
// A module that does not answer leaves the received-byte bit clear.
//

void
Controller::I2cWrite (
  uint32_t  Offset,
  uint32_t  Value
  )
{
  uint64_t  NowUs = Now ();

  if (Offset != REG_I2C_DATA_COMMAND) {
    Reg (Offset) = Value;
    // Disabling the master discards a pending byte, so it cannot be taken for the answer to a
    // later command.
    if ((Offset == REG_I2C_ENABLE) && ((Value & 1) == 0)) {
      mI2cRxValid = false;
    }

    return;
  }

  if (((Reg (REG_I2C_ENABLE) & 1) == 0) || (Reg (REG_I2C_TARGET) != I2C_MODULE_TARGET)) {
    return;
  }

  // Commands queue behind one another. With I2cByteUs at 90, two commands written at time 1000
  // finish at 1090 and 1180.
  uint64_t  Start = (mI2cBusyUntilUs > NowUs) ? mI2cBusyUntilUs : NowUs;
  mI2cBusyUntilUs = Start + mConfig.I2cByteUs;

  if ((Value & I2C_DATA_READ) == 0) {
    mModulePointer = (uint8_t)Value;
    return;
  }

  if (ModuleAnswersByte (mModulePointer)) {
    mI2cRxByte     = mModuleEeprom[mModulePointer];
    mI2cRxValid    = true;
    mI2cReadyAtUs  = mI2cBusyUntilUs;
    // The cast wraps the pointer from 255 to 0. An unanswered read does not get here and leaves
    // the pointer where it was.
    mModulePointer = (uint8_t)(mModulePointer + 1);
  }
}

uint32_t
Controller::I2cStatusRead (
  void
  )
{
  uint64_t  NowUs  = Now ();
  uint32_t  Status = 0;

  if (((Reg (REG_I2C_ENABLE) & 1) == 0) || (Reg (REG_I2C_TARGET) != I2C_MODULE_TARGET)) {
    return 0;
  }

  if (NowUs >= mI2cBusyUntilUs) {
    Status |= I2C_STATUS_TX_EMPTY;
  }

  if (mI2cRxValid && (NowUs >= mI2cReadyAtUs)) {
    Status |= I2C_STATUS_RX_READY;
  }

  return Status;
}

// Fetching the byte consumes it: a second read, or one made before the byte time has passed,
// returns 0.
uint32_t
Controller::I2cDataRead (
  void
  )
{
  if (mI2cRxValid && (Now () >= mI2cReadyAtUs)) {
    mI2cRxValid = false;
    return mI2cRxByte;
  }

  return 0;
}

//
// Link.
//

void
Controller::SetLinkUp (
  bool  Up
  )
{
  CatchUp ();
  // A zero cycle ends any flapping; otherwise ComputeLinkUp would keep ignoring the manual switch.
  mFlapUpUs   = 0;
  mFlapDownUs = 0;
  mLinkKnobUp = Up;
  CheckLinkChange ();
}

void
Controller::SetLinkSpeed (
  LinkSpeed  Speed
  )
{
  // Only the reported speed changes; no link event is raised.
  mLinkSpeed = Speed;
}

void
Controller::SetLinkFlapping (
  uint32_t  UpUs,
  uint32_t  DownUs
  )
{
  CatchUp ();
  mFlapUpUs    = UpUs;
  mFlapDownUs  = DownUs;
  mFlapStartUs = Now ();
  CheckLinkChange ();
}

bool
Controller::LinkIsUp (
  void
  )
{
  CatchUp ();
  return ComputeLinkUp (Now ());
}

bool
Controller::ComputeLinkUp (
  uint64_t  NowUs
  ) const
{
  if (mModuleKind == ModuleKind::Absent) {
    return false;
  }

  uint64_t  Cycle = (uint64_t)mFlapUpUs + mFlapDownUs;
  // With 300 us up and 200 us down, the link is up at 100 us after the start, down at 350 us and
  // up again at 500 us. Two zero durations make the cycle zero, which avoids the division and
  // falls back to the manual switch.
  if (Cycle != 0) {
    return ((NowUs - mFlapStartUs) % Cycle) < mFlapUpUs;
  }

  return mLinkKnobUp;
}

uint32_t
Controller::PortStatusValue (
  void
  )
{
  uint32_t  Value = (mConfig.LanPort != 0) ? PORT_STATUS_LAN1 : 0;

  if (!ComputeLinkUp (Now ())) {
    return Value;
  }

  Value |= PORT_STATUS_LINK_UP;
  switch (mLinkSpeed) {
    case LinkSpeed::FromModule:
      Value |= IsGigabitModule (mModuleKind) ? PORT_STATUS_SPEED_1G : PORT_STATUS_SPEED_10G;
      break;
    case LinkSpeed::Speed10G:
      Value |= PORT_STATUS_SPEED_10G;
      break;
    case LinkSpeed::Speed1G:
      Value |= PORT_STATUS_SPEED_1G;
      break;
    case LinkSpeed::Speed100M:
      Value |= PORT_STATUS_SPEED_100M;
      break;
    case LinkSpeed::Unreported:
      break;
  }

  return Value;
}

void
Controller::CheckLinkChange (
  void
  )
{
  bool  Up = ComputeLinkUp (Now ());

  // Comparing with the last announced state yields one event per observed change, however often
  // this is called.
  if (Up != mLinkReported) {
    mLinkReported = Up;
    RaiseOtherEvent (STATUS_WORD1_LINK_CHANGE);
  }
}

//
// Interrupt causes and the status block. Causes latch whatever the enables
// say and stay until acknowledged (0x110 bit 0 for the queue cause, the
// event bits written to 0x108 for the other cause); the status block is
// written only once the driver has given its address and bus mastering is
// allowed.
//

void
Controller::RaiseOtherEvent (
  uint32_t  StatusBits
  )
{
  mOtherEventsPending |= StatusBits;
  OrStatusBlockWord (4, StatusBits);
}

void
Controller::RaiseQueueEvent (
  uint32_t  StatusBits
  )
{
  Reg (REG_INTERRUPT_CAUSE) |= CAUSE_QUEUE;
  OrStatusBlockWord (0, StatusBits);
}

void
Controller::OrStatusBlockWord (
  uint32_t  ByteOffset,
  uint32_t  Bits
  )
{
  uint64_t  Block = ((uint64_t)Reg (REG_STATUS_BLOCK_HIGH) << 32) | Reg (REG_STATUS_BLOCK_LOW);

  // The event stays latched in the model even when the host copy is skipped here.
  if ((Block == 0) || !BusMasterEnabled () || (mHost.DmaRead == nullptr) || (mHost.DmaWrite == nullptr)) {
    return;
  }

  uint8_t  Word[4];
  if (!mHost.DmaRead (mHost.Context, Block + ByteOffset, Word, 4)) {
    mStats.DmaFaults++;
    return;
  }

  // Merging into the word just read keeps earlier bits that the driver has not cleared yet. A
  // failed read returns before this point, so no undefined bytes are written back.
  WriteLe32 (Word, ReadLe32 (Word) | Bits);
  if (!mHost.DmaWrite (mHost.Context, Block + ByteOffset, Word, 4)) {
    mStats.DmaFaults++;
  }
}

}  // namespace TarnModel
