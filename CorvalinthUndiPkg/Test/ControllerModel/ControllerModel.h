/** @file
  Model of one port (one PCI function) of the 10 Gigabit Ethernet controller
  and of the firmware running on it.

  The model is portable C++17 without heap, standard library, virtual
  functions or constructors, so that host tests and the UEFI test driver
  compile the same sources. Everything time-driven is computed from the
  platform's clock (ModelHost::NowUs); DMA goes through the platform's
  DmaRead and DmaWrite with the device addresses the driver programmed.

  The contract is written down in docs/controller-model.md, the semaphore and
  the firmware command channel in docs/firmware-command-channel.md.
**/

#ifndef TARN_CONTROLLER_MODEL_H_
#define TARN_CONTROLLER_MODEL_H_

#include <stddef.h>
#include <stdint.h>

#include "ModelRegisters.h"

namespace TarnModel {

/// What the model needs from its platform.
struct ModelHost {
  void        *Context;
  uint64_t    (*NowUs)(void *Context);
  bool        (*DmaRead)(void *Context, uint64_t DeviceAddress, void *Buffer, uint32_t Length);
  bool        (*DmaWrite)(void *Context, uint64_t DeviceAddress, const void *Buffer, uint32_t Length);
  /// A frame leaves on the wire; may be NULL.
  void        (*WireTransmit)(void *Context, const uint8_t *Frame, uint32_t Length);
};

/// The pluggable module in the port's cage, as its identification EEPROM describes it.
enum class ModuleKind : uint8_t {
  Absent,                   ///< cage empty: the module never answers
  PassiveDirectAttach,      ///< byte 8 bit 2
  ActiveDirectAttach,       ///< byte 8 bit 3, byte 60 bit 2
  ActiveDirectAttachNoCompliance, ///< byte 8 bit 3, byte 60 without bit 2
  Sr,                       ///< 10GBASE-SR (byte 3 bit 4)
  Lr,                       ///< 10GBASE-LR (byte 3 bit 5)
  DualRateSr,               ///< 10GBASE-SR and 1000BASE-SX: a multispeed module
  Base1000T,                ///< byte 6 bit 3
  Sx,                       ///< byte 6 bit 0
  Lx,                       ///< byte 6 bit 1
  UnsupportedSfp,           ///< identifier 3, no compliance bit the driver knows (byte 6 = 0x04)
  Qsfp,                     ///< identifier 0x0D
  Custom                    ///< the bytes given to SetModuleEeprom
};

/// Speed the port reports in its status register while the link is up.
enum class LinkSpeed : uint8_t {
  FromModule,   ///< 1 Gb/s for 1000BASE-T, SX and LX modules, 10 Gb/s otherwise
  Speed10G,
  Speed1G,
  Speed100M,
  Unreported    ///< link up with no speed bit
};

/// Identity and power-on state of the modelled port. Fill with InitModelConfig.
struct ModelConfig {
  uint16_t      VendorId;
  uint16_t      DeviceId;
  uint16_t      SubsystemVendorId;
  uint16_t      SubsystemId;
  uint8_t       RevisionId;
  uint16_t      PcieLinkStatus;         ///< configuration offset 0xB2
  uint8_t       LanPort;                ///< 0 or 1
  uint8_t       MacAddress[6];          ///< receive-address slot 0 at power-up
  bool          EepromPresent;
  uint16_t      EepromWordCount;        ///< 2048 .. EEPROM_MAX_WORDS
  uint16_t      EepromBaseByteOffset;   ///< EEPROM word 0x1C
  bool          EepromChecksumValid;
  ModuleKind    Module;
  bool          LinkUp;
  LinkSpeed     Speed;
  uint32_t      RxBufferBytes;          ///< size of every receive buffer the driver posts
  uint32_t      ResetSettleUs;          ///< port unreachable this long after a reset
  uint32_t      CommandLatencyUs;       ///< firmware command completion time
  uint32_t      I2cByteUs;              ///< I2C time per byte
  bool          EnforceCommandRegister; ///< MMIO and DMA need memory space and bus master enabled
};

/**
  Fill Config with the defaults: vendor 0x8088, device 0x1001, revision 0,
  a x8 5 GT/s link, LAN port 0, MAC 00-1B-21-0A-0B-0C, a valid 4096-word
  EEPROM with word 0x1C = 0x0100, an SR module, link up at 10 Gb/s, 8192-byte
  receive buffers, a 10 ms reset, 20 us firmware commands, 100 us I2C bytes.
**/
void
InitModelConfig (
  ModelConfig  &Config
  );

constexpr uint32_t EEPROM_MAX_WORDS       = 4096;
constexpr uint32_t MODULE_EEPROM_BYTES    = 256;
constexpr uint32_t MAX_FRAME_BYTES        = 9728;
constexpr uint32_t MIN_FRAME_BYTES        = 60;
constexpr uint32_t ACCESS_LOG_CAPACITY    = 4096;
constexpr uint32_t LED_LOG_CAPACITY       = 256;
constexpr uint32_t INDIRECT_REGISTER_SLOTS = 32;
constexpr uint16_t EEPROM_CHECKSUM_TARGET = 0xBABA;
constexpr uint16_t EEPROM_BASE_WORD       = 0x1C;
constexpr uint16_t EEPROM_CHECKSUM_OFFSET = 0x2F;
constexpr uint16_t EEPROM_CHECKSUM_SPAN   = 2048;
constexpr uint32_t WITHHOLD_EVERY_GRANT   = 0xFFFFFFFF;  ///< WithholdSemaphoreGrant: never grant

enum class AccessKind : uint8_t {
  Read,
  Write
};

/// One BAR 0 access by the driver.
struct AccessRecord {
  uint64_t      TimeUs;
  uint32_t      Offset;
  uint32_t      Value;
  AccessKind    Kind;
};

/// One change of the LED control register.
struct LedRecord {
  uint64_t    TimeUs;
  uint32_t    Value;
};

/// What the model saw, for tests; these are not controller registers.
struct ModelStats {
  uint32_t    WireFramesSent;
  uint32_t    LoopbackFrames;
  uint32_t    TxDroppedNoLink;
  uint32_t    TxDroppedMalformed;       ///< longer than MAX_FRAME_BYTES or empty
  uint32_t    RxDelivered;
  uint32_t    RxIgnoredReceiverOff;
  uint32_t    RxDroppedByFilter;
  uint32_t    RxDroppedNoDescriptor;
  uint32_t    RxDroppedOnRequest;
  uint32_t    RxDroppedTooLong;         ///< longer than the receive buffer
  uint32_t    RxDroppedPaused;          ///< arrived while the receive path was paused
  uint32_t    DmaFaults;
  uint32_t    BadRegisterAccesses;      ///< unaligned or outside BAR 0
  uint32_t    BadTailWrites;            ///< tail index not below 128
  uint32_t    AccessesDuringReset;
  uint32_t    AccessesWhileDisabled;    ///< with EnforceCommandRegister
  uint32_t    FirmwareCommands;
  uint32_t    FirmwareCommandsFailed;
  uint32_t    DoorbellsWhileBusy;
  uint32_t    PortResets;
};

class Controller {
public:
  /**
    Bring the port to its power-on state. No other member may be called first.
  **/
  void
  Init (
    const ModelHost    &Host,
    const ModelConfig  &Config
    );

  uint32_t
  MmioRead32 (
    uint32_t  Offset
    );

  void
  MmioWrite32 (
    uint32_t  Offset,
    uint32_t  Value
    );

  /// 256-byte configuration space; bytes beyond it read as 0xFF.
  void
  ConfigRead (
    uint32_t  Offset,
    void      *Buffer,
    uint32_t  Length
    );

  void
  ConfigWrite (
    uint32_t    Offset,
    const void  *Buffer,
    uint32_t    Length
    );

  /**
    A frame arrives from the wire.

    @return true when the frame was written into the receive ring.
  **/
  bool
  ReceiveFromWire (
    const uint8_t  *Frame,
    uint32_t       Length
    );

  /**
    Let time-driven behaviour catch up with the clock: firmware semaphore
    holds, command completion, link changes and their interrupt causes.
    Every register access does the same first.
  **/
  void
  Poll (
    void
    );

  //
  // Semaphore and firmware knobs.
  //

  /// The firmware takes the semaphore for DurationUs, as soon as the driver owns no resource.
  void
  HoldSemaphoreFor (
    uint32_t  DurationUs
    );

  /// Hold the semaphore forever (Stuck) or give it back.
  void
  SetSemaphoreStuck (
    bool  Stuck
    );

  /// The firmware takes the semaphore for HoldUs at the start of every PeriodUs; 0 stops it.
  void
  SetFirmwareSemaphoreSchedule (
    uint32_t  PeriodUs,
    uint32_t  HoldUs
    );

  /**
    The firmware leaves the next Requests requests of the driver ungranted
    while it keeps the semaphore free (BUSY 0): a request is a write that asks
    for resources not yet granted, and it counts once the driver withdraws it.
    WITHHOLD_EVERY_GRANT withholds every request; 0 grants as usual.
  **/
  void
  WithholdSemaphoreGrant (
    uint32_t  Requests
    );

  bool
  FirmwareHoldsSemaphore (
    void
    );

  uint32_t
  DriverOwnedResources (
    void
    ) const;

  /// Submitted commands never complete while Hung is set.
  void
  SetCommandChannelHung (
    bool  Hung
    );

  void
  SetCommandLatency (
    uint32_t  LatencyUs
    );

  //
  // EEPROM helpers.
  //

  uint16_t
  EepromWord (
    uint32_t  WordIndex
    ) const;

  /// Change a word without touching the checksum.
  void
  SetEepromWord (
    uint32_t  WordIndex,
    uint16_t  Value
    );

  /// Flip the low bit of a word, leaving the checksum stale.
  void
  CorruptEepromWord (
    uint32_t  WordIndex
    );

  uint32_t
  EepromChecksumWordIndex (
    void
    ) const;

  bool
  EepromChecksumValid (
    void
    ) const;

  void
  FixEepromChecksum (
    void
    );

  //
  // Optics module and link knobs.
  //

  /// Swap the module at run time (ModuleKind::Absent pulls it).
  void
  PlugModule (
    ModuleKind  Kind
    );

  /// Plug a module whose identification bytes are Bytes.
  void
  SetModuleEeprom (
    const uint8_t  *Bytes,
    uint32_t       Length
    );

  /// A present module that does not answer on I2C.
  void
  SetModuleAnswers (
    bool  Answers
    );

  /// Reads of one identification byte go unanswered; -1 for none.
  void
  SetModuleUnreadableByte (
    int32_t  ByteOffset
    );

  ModuleKind
  Module (
    void
    ) const;

  void
  SetLinkUp (
    bool  Up
    );

  void
  SetLinkSpeed (
    LinkSpeed  Speed
    );

  /// Link alternates: up for UpUs, then down for DownUs, starting now; 0 and 0 stop it.
  void
  SetLinkFlapping (
    uint32_t  UpUs,
    uint32_t  DownUs
    );

  bool
  LinkIsUp (
    void
    );

  //
  // Data path knobs.
  //

  /// The next received frame carries these error bits (20..31) in its status.
  void
  InjectRxErrorBits (
    uint32_t  ErrorBits
    );

  /**
    The status bits (bit 0 done, bit 1 end of frame) the model writes for each
    received frame: 0x3 by default, 0x1 or 0x2 for one of them alone; 0 gives
    the default back.
  **/
  void
  SetRxStatusBits (
    uint32_t  Bits
    );

  /// The next received frame reports this length although only its real bytes are written.
  void
  InjectRxLength (
    uint16_t  Length
    );

  /// The next Count frames arriving from the wire are lost.
  void
  DropNextFrames (
    uint32_t  Count
    );

  /// The next Count frames looped back by internal loopback are lost.
  void
  DropNextLoopbackFrames (
    uint32_t  Count
    );

  /// The receive-path pause request is acknowledged after DelayUs, or never.
  void
  SetPauseAcknowledge (
    bool      Acknowledges,
    uint32_t  DelayUs
    );

  /// A port reset keeps the ownership and loopback flags of 0x14400 (Keeps) or clears them (the power-on default).
  void
  SetResetKeepsPortFlags (
    bool  Keeps
    );

  /// Revision 1: the receive state reaches idle only after this many receive-enable pulses.
  void
  SetRxStatePulsesNeeded (
    uint32_t  Pulses
    );

  //
  // Observation.
  //

  /// The stored register value, with no side effect and no log entry.
  uint32_t
  PeekRegister (
    uint32_t  Offset
    ) const;

  const ModelStats &
  Stats (
    void
    ) const;

  void
  ClearStats (
    void
    );

  uint32_t
  AccessLogCount (
    void
    ) const;

  /// Entries recorded since the last clear, including those no longer kept.
  uint32_t
  AccessLogTotal (
    void
    ) const;

  /// Index 0 is the oldest entry kept.
  const AccessRecord &
  AccessLogEntry (
    uint32_t  Index
    ) const;

  void
  ClearAccessLog (
    void
    );

  void
  SetAccessLogEnabled (
    bool  Enabled
    );

  uint32_t
  LedLogCount (
    void
    ) const;

  const LedRecord &
  LedLogEntry (
    uint32_t  Index
    ) const;

  void
  ClearLedLog (
    void
    );

  uint32_t
  IndirectRegister (
    uint32_t  Address
    ) const;

private:
  struct RaSlot {
    uint32_t    Low;
    uint32_t    High;
    uint32_t    PoolLow;
    uint32_t    PoolHigh;
  };

  struct IndirectSlot {
    uint32_t    Address;
    uint32_t    Value;
    bool        Used;
  };

  uint64_t Now (void);
  void     CatchUp (void);
  void     ResetPort (void);
  uint32_t &Reg (uint32_t Offset);
  uint32_t RegValue (uint32_t Offset) const;
  bool     ReadRegister (uint32_t Offset, uint32_t &Value);
  bool     WriteRegister (uint32_t Offset, uint32_t Value);
  void     LogAccess (AccessKind Kind, uint32_t Offset, uint32_t Value);
  bool     DecodeAccessible (uint32_t Offset);

  void     InitPciConfig (void);
  bool     BusMasterEnabled (void) const;

  void     AdvanceFirmware (uint64_t NowUs);
  uint32_t SemaphoreRead (void);
  void     SemaphoreWrite (uint32_t Value);
  void     UpdateGrant (void);
  void     FirmwareControlWrite (uint32_t Value);
  void     CompleteFirmwareCommand (void);
  uint8_t  ExecuteFirmwareCommand (const uint8_t *Command, uint32_t Length, uint8_t *Reply, uint32_t &ReplyLength);
  void     BuildEepromImage (void);

  void     BuildModuleImage (ModuleKind Kind);
  void     I2cWrite (uint32_t Offset, uint32_t Value);
  uint32_t I2cDataRead (void);
  uint32_t I2cStatusRead (void);
  bool     ModuleAnswersByte (uint32_t ByteOffset) const;
  bool     ComputeLinkUp (uint64_t NowUs) const;
  uint32_t PortStatusValue (void);
  void     CheckLinkChange (void);
  void     RaiseOtherEvent (uint32_t StatusBits);
  void     RaiseQueueEvent (uint32_t StatusBits);
  void     OrStatusBlockWord (uint32_t ByteOffset, uint32_t Bits);

  bool     RxRingRunning (void) const;
  bool     TxRingRunning (void) const;
  bool     MacReceiverOn (void) const;
  bool     LoopbackActive (void) const;
  uint64_t RxRingBase (void) const;
  uint64_t TxRingBase (void) const;
  bool     DmaIn (uint64_t DeviceAddress, void *Buffer, uint32_t Length);
  bool     DmaOut (uint64_t DeviceAddress, const void *Buffer, uint32_t Length);
  void     ProcessTransmit (void);
  void     SendFrame (const uint8_t *Frame, uint32_t Length);
  bool     DeliverFrame (const uint8_t *Frame, uint32_t Length);

  bool     FilterAccepts (const uint8_t *Destination) const;
  bool     MatchesReceiveAddress (const uint8_t *Destination) const;
  bool     MulticastHashHit (const uint8_t *Destination) const;
  void     RaWrite (uint32_t Offset, uint32_t Value);
  uint32_t RaRead (uint32_t Offset) const;

  static bool IsCounter (uint32_t Offset);
  void     CountReceived (const uint8_t *Frame, bool Delivered);
  void     CountTransmitted (const uint8_t *Frame, bool Sent);
  void     BumpCounter (uint32_t Offset);

  void     LedWrite (uint32_t Value);

  void     IndirectWrite (uint32_t Value);
  uint32_t IndirectRead (void) const;

  ModelHost       mHost;
  ModelConfig     mConfig;
  uint32_t        mRegisters[BAR0_BYTES / 4];
  uint8_t         mPciConfig[256];

  uint64_t        mResetUntilUs;
  uint32_t        mOtherEventsPending;   ///< status-block word 1 bits not yet acknowledged through 0x108

  // Semaphore and firmware.
  bool            mFirmwareBusy;
  bool            mSemaphoreStuck;
  uint64_t        mFirmwareBusyUntilUs;
  uint32_t        mPendingHoldUs;
  uint32_t        mSchedulePeriodUs;
  uint32_t        mScheduleHoldUs;
  uint64_t        mNextScheduledHoldUs;
  uint32_t        mSemaphoreRequest;
  uint32_t        mSemaphoreGrant;
  uint32_t        mGrantsToWithhold;
  uint32_t        mWithheldRequest;
  bool            mCommandBusy;
  bool            mCommandHung;
  uint64_t        mCommandDoneAtUs;
  uint32_t        mCommandLength;
  uint32_t        mCommandResourcesAtSubmit;
  uint8_t         mCommand[FW_MAILBOX_BYTES];
  uint16_t        mEeprom[EEPROM_MAX_WORDS];

  // Optics module and link.
  ModuleKind      mModuleKind;
  uint8_t         mModuleEeprom[MODULE_EEPROM_BYTES];
  bool            mModuleAnswers;
  int32_t         mModuleUnreadableByte;
  uint8_t         mModulePointer;
  uint8_t         mI2cRxByte;
  bool            mI2cRxValid;
  uint64_t        mI2cReadyAtUs;
  uint64_t        mI2cBusyUntilUs;
  bool            mLinkKnobUp;
  LinkSpeed       mLinkSpeed;
  uint32_t        mFlapUpUs;
  uint32_t        mFlapDownUs;
  uint64_t        mFlapStartUs;
  bool            mLinkReported;

  // Data path.
  uint32_t        mRxStatusBits;
  uint32_t        mRxInjectedErrors;
  bool            mRxLengthInjected;
  uint16_t        mRxInjectedLength;
  uint32_t        mRxDropCount;
  uint32_t        mLoopbackDropCount;
  bool            mPauseAcknowledges;
  uint32_t        mPauseDelayUs;
  uint64_t        mPauseRequestedAtUs;
  uint32_t        mRxStatePulsesNeeded;
  uint32_t        mRxStatePulsesSeen;
  bool            mResetKeepsPortFlags;
  uint8_t         mTxFrame[MAX_FRAME_BYTES];
  uint8_t         mRxPadded[MIN_FRAME_BYTES];
  bool            mInTransmit;

  RaSlot          mRaSlots[RA_SLOT_COUNT];
  IndirectSlot    mIndirect[INDIRECT_REGISTER_SLOTS];

  // Logs and statistics.
  ModelStats      mStats;
  AccessRecord    mAccessLog[ACCESS_LOG_CAPACITY];
  uint32_t        mAccessLogNext;
  uint32_t        mAccessLogTotal;
  bool            mAccessLogEnabled;
  LedRecord       mLedLog[LED_LOG_CAPACITY];
  uint32_t        mLedLogCount;
};

}  // namespace TarnModel

#endif
