/** @file
  The hardware abstraction layer: the per-port hardware record HwData, its
  three operation tables, the result codes and the register map of the
  controller's BAR 0.  Nothing outside hw/ names a register offset.
**/

#ifndef TARN_HW_H_
#define TARN_HW_H_

#include "../EdkIncludes.h"

struct AdapterData;
struct HwData;

//
// Result codes of every hardware-layer operation: 0 or one of these.
//
enum : INT32 {
  HW_SUCCESS                = 0,
  HW_ERR_SEMAPHORE_TIMEOUT  = -101,
  HW_ERR_EEPROM_CHECKSUM    = -102,
  HW_ERR_FC_MODE            = -104,
  HW_ERR_SEMAPHORE          = -116,
  HW_ERR_SFP_NOT_SUPPORTED  = -119,
  HW_ERR_SFP_NOT_PRESENT    = -120,
  HW_ERR_INVALID_ARGUMENT   = -132,
  HW_ERR_HOST_IF_LENGTH     = -133,
  HW_ERR_POLL_TIMEOUT       = -143,
  HW_ERR_HOST_IF_COMMAND    = -147,
};

typedef INT32 HW_RESULT;

constexpr UINT32  SFP_CODE_UNIDENTIFIED = 0xFFFF;
constexpr UINT32  SFP_CODE_NOT_PRESENT  = 0xFFFE;
constexpr UINT32  SFP_CODE_PASSIVE_DA   = 3;
constexpr UINT32  SFP_CODE_SR_LR        = 5;
constexpr UINT32  SFP_CODE_ACTIVE_DA    = 7;
constexpr UINT32  SFP_CODE_1000BASE_T   = 9;
constexpr UINT32  SFP_CODE_1000BASE_SX  = 11;
constexpr UINT32  SFP_CODE_1000BASE_LX  = 13;
constexpr UINT32  SFP_CODE_1G_FIRST     = 9;     ///< Codes 9..14 are the 1 Gb/s modules.
constexpr UINT32  SFP_CODE_1G_LAST      = 14;

/// Link speed codes of CheckLink and GetLinkCapabilities.
constexpr UINT32  LINK_SPEED_10G        = 4;
constexpr UINT32  LINK_SPEED_1G         = 2;
constexpr UINT32  LINK_SPEED_100M       = 1;
constexpr UINT32  LINK_SPEED_UNKNOWN    = 8;

constexpr UINT32  FC_MODE_NONE          = 0;
constexpr UINT32  FC_MODE_FULL          = 3;
constexpr UINT32  FC_MODE_DEFAULT       = 4;
constexpr UINT32  MEDIA_TYPE_FIBER      = 1;
constexpr UINT32  BUS_TYPE_PCI_EXPRESS  = 3;
constexpr UINT32  EEPROM_TYPE_NONE      = 3;
constexpr UINT32  EEPROM_TYPE_PRESENT   = 2;

/// Semaphore masks: the firmware command channel and the EEPROM behind it.
constexpr UINT32  SEMAPHORE_MASK_COMMAND_CHANNEL = 4;
constexpr UINT32  SEMAPHORE_MASK_EEPROM          = 8;

/// Checksummed EEPROM area: words 0..2047 add up to this, checksum word included.
constexpr UINT16  EEPROM_CHECKSUM_SUM   = 0xBABA;
constexpr UINT16  EEPROM_CHECKSUM_WORDS = 2048;
constexpr UINT16  EEPROM_BASE_WORD      = 0x1C;   ///< Byte offset of the checksummed area's base.
constexpr UINT16  EEPROM_CHECKSUM_WORD  = 0x2F;   ///< Checksum word, relative to EepromBase.
constexpr UINT32  HW_TABLE_SIZE         = 128;

//
// Register map of BAR 0 (byte offsets, 32-bit registers) and the bits the
// driver uses.  The PCS and auto-negotiation registers sit behind the
// indirect window (REG_INDIRECT_ADDRESS / REG_INDIRECT_DATA).
//
namespace Reg {
constexpr UINT32  INDIRECT_ADDRESS = 0x13000;
constexpr UINT32  INDIRECT_DATA    = 0x13004;
constexpr UINT32  CONTROL_OWNER    = 0x14400;     ///< Bit 3: a driver instance owns the controller.
constexpr UINT32  OWNER_BIT        = 0x8;
constexpr UINT32  FORCE_LINK_BIT   = 0x10;        ///< Bit 4: link forced up for internal loopback.

constexpr UINT32  RX_RING_ADDRESS_LOW  = 0x1000;
constexpr UINT32  RX_RING_ADDRESS_HIGH = 0x1004;
constexpr UINT32  RX_RING_TAIL         = 0x1008;
constexpr UINT32  RX_RING_HEAD         = 0x100C;
constexpr UINT32  RX_RING_CONTROL      = 0x1010;   ///< Bit 0: ring enable, reflected while running.
constexpr UINT32  TX_RING_ADDRESS_LOW  = 0x3000;
constexpr UINT32  TX_RING_ADDRESS_HIGH = 0x3004;
constexpr UINT32  TX_RING_TAIL         = 0x3008;
constexpr UINT32  TX_RING_HEAD         = 0x300C;
constexpr UINT32  TX_RING_CONTROL      = 0x3010;   ///< Bit 0: ring enable.
constexpr UINT32  RING_ENABLE          = 0x1;

// Ring set-up of the adapter layer's re-initialisation.
constexpr UINT32  RX_RING_CONTROL_SETUP = 0x10002;     ///< Set first, before the field below.
constexpr UINT32  RX_RING_CONTROL_KEEP  = 0xFBFF00FF;  ///< Bits kept when the field is written.
constexpr UINT32  RX_RING_CONTROL_FIELD = 0x14202;     ///< Bits 15..8 = 0x42, bits 16 and 1 set.
constexpr UINT32  TX_RING_CONTROL_SETUP = 0x200002;
constexpr UINT32  RX_DMA_SETUP          = 0x19020;
constexpr UINT32  RX_DMA_SETUP_VALUE    = 0x80000;
constexpr UINT32  TX_DMA_SETUP          = 0x18020;
constexpr UINT32  TX_DMA_SETUP_VALUE    = 10;

// Interrupt causes, enables and the status block.
constexpr UINT32  INTERRUPT_EVENT_ACK     = 0x0108;   ///< Written with the link events taken from the status block.
constexpr UINT32  INTERRUPT_CAUSE_CLEAR   = 0x0110;
constexpr UINT32  INTERRUPT_CAUSE         = 0x0140;   ///< Bit 0: queue event; bits 1..0: an event to look at.
constexpr UINT32  INTERRUPT_CAUSE_QUEUE   = 0x1;
constexpr UINT32  INTERRUPT_CAUSE_ANY     = 0x3;
constexpr UINT32  INTERRUPT_ENABLE        = 0x0150;
constexpr UINT32  INTERRUPT_ENABLE_DATA   = 0x3;
constexpr UINT32  INTERRUPT_ENABLE_REARM  = 0xFFFFFFFF;
constexpr UINT32  STATUS_BLOCK_ADDRESS_LOW  = 0x0160;
constexpr UINT32  STATUS_BLOCK_ADDRESS_HIGH = 0x0164;
constexpr UINT32  STATUS_LINK_EVENTS      = 0x40100;  ///< Link-change bits of status block word 1.
constexpr UINT32  INTERRUPT_VECTOR_VALUE  = 0x8080;
constexpr UINT32  INTERRUPT_MAP_VALUE     = 0x81;
constexpr UINT32  INTERRUPT_GENERAL_VALUE = 0x800000C8;

// Transmit restart after a link change.
constexpr UINT32  MAC_TX_RESTART        = 0x11008;
constexpr UINT32  MAC_TX_RESTART_GO     = 0x1;
constexpr UINT32  MAC_TX_RESTART_STATUS = 0x1100C;    ///< Read and written back to acknowledge.

// Receive filter control bits owned by the adapter layer (register FILTER_CONTROL).
constexpr UINT32  FILTER_ALL_MULTICAST  = 0x100;
constexpr UINT32  FILTER_PROMISCUOUS    = 0x200;
constexpr UINT32  FILTER_BROADCAST      = 0x400;
constexpr UINT32  INTERRUPT_VECTOR     = 0x0500;
constexpr UINT32  INTERRUPT_MAP        = 0x04FC;
constexpr UINT32  INTERRUPT_GENERAL    = 0x0200;

// Port reset, semaphore and EEPROM status.
constexpr UINT32  PORT_RESET           = 0x1000C;
constexpr UINT32  PORT_RESET_LAN0      = 0x2;
constexpr UINT32  PORT_RESET_LAN1      = 0x4;
constexpr UINT32  SEMAPHORE            = 0x1002C;   ///< Shared with the controller's firmware.
constexpr UINT32  SEMAPHORE_BUSY       = 0x1;       ///< The firmware holds the semaphore.
constexpr UINT32  SEMAPHORE_REQUEST_SHIFT = 8;      ///< Bits 15..8: resources the driver asks for.
constexpr UINT32  SEMAPHORE_GRANT_SHIFT   = 16;     ///< Bits 23..16: resources the driver owns.
constexpr UINT32  SEMAPHORE_RESOURCES  = 0xFF;
constexpr UINT32  EEPROM_STATUS        = 0x1010C;
constexpr UINT32  EEPROM_STATUS_ABSENT = 0x80000000;

// Firmware command channel: a 256-byte mailbox, a length and a doorbell.
constexpr UINT32  FW_MAILBOX           = 0x10800;
constexpr UINT32  FW_MAILBOX_BYTES     = 256;
constexpr UINT32  FW_CONTROL           = 0x10900;
constexpr UINT32  FW_CONTROL_GO        = 0x1;       ///< Write: submit.  Read: the firmware is busy.
constexpr UINT32  FW_CONTROL_DONE      = 0x2;
constexpr UINT32  FW_CONTROL_FAILED    = 0x4;
constexpr UINT32  FW_LENGTH            = 0x10904;
constexpr UINT32  FW_REPLY_LENGTH      = 0x10908;

// MAC receive and transmit control, counters.
constexpr UINT32  MAC_TX_ENABLE        = 0x11000;
constexpr UINT32  MAC_RX_CONTROL       = 0x11004;
constexpr UINT32  MAC_RX_ENABLE        = 0x1;
constexpr UINT32  MAC_RX_LOOPBACK      = 0x400;     ///< Bit 10: transmissions looped back to the receiver.
constexpr UINT32  COUNTER_BANK_SELECT  = 0x11800;
constexpr UINT32  COUNTER_BANK_MASK    = 0x700;
constexpr UINT32  COUNTER_BANK_SHIFT   = 8;
constexpr UINT32  TX_TOTAL_COUNT       = 0x1181C;
constexpr UINT32  TX_BROADCAST_COUNT   = 0x11824;
constexpr UINT32  TX_MULTICAST_COUNT   = 0x1182C;
constexpr UINT32  RX_TOTAL_COUNT       = 0x11900;
constexpr UINT32  RX_BROADCAST_COUNT   = 0x11918;
constexpr UINT32  RX_CRC_ERROR_COUNT   = 0x11928;
constexpr UINT32  RX_UNDERSIZE_COUNT   = 0x11938;
constexpr UINT32  RX_FRAGMENT_COUNT    = 0x1193C;
constexpr UINT32  RX_GOOD_COUNT        = 0x12504;
constexpr UINT32  TX_GOOD_COUNT        = 0x18308;
constexpr UINT32  RX_QUEUE_MCAST_COUNT = 0x1020;    ///< Queue q at + RX_QUEUE_STRIDE x q.
constexpr UINT32  RX_QUEUE_STRIDE      = 0x40;
constexpr UINT32  RX_QUEUE_COUNT       = 128;

// Counters read only to clear them when the hardware starts.
constexpr UINT32  CLEAR_COUNTER_ERROR        = 0x11928;
constexpr UINT32  CLEAR_COUNTER_GROUP_A      = 0x19040;   ///< Eight registers, 4 apart.
constexpr UINT32  CLEAR_COUNTER_SINGLE[]     = { 0x11978, 0x1921C, 0x19218, 0x11E0C, 0x11988 };
constexpr UINT32  CLEAR_COUNTER_BANKED_A     = 0x192E0;   ///< + 4 x bank
constexpr UINT32  CLEAR_COUNTER_BANKED_B     = 0x192C0;   ///< + 4 x bank
constexpr UINT32  CLEAR_COUNTER_BANKED_C     = 0x11E30;   ///< + 4 x bank
constexpr UINT32  CLEAR_COUNTER_OF_BANK      = 0x119DC;   ///< Reads the selected bank.
constexpr UINT32  CLEAR_COUNTER_BANKS        = 8;
constexpr UINT32  CLEAR_COUNTER_GROUP_B      = 0x19280;   ///< Eight registers, 4 apart.
constexpr UINT32  CLEAR_COUNTER_GROUP_COUNT  = 8;
constexpr UINT32  CLEAR_COUNTER_FINAL[]      = {
  0x12504, 0x18308, 0x1250C, 0x18310, 0x11918, 0x11938,
  0x1193C, 0x11900, 0x1181C, 0x1182C, 0x11824, 0x12500
};

// Indirect (MMD << 16 | register) addresses.
constexpr UINT32  AN_ADVERTISEMENT     = 0x1F0004;  ///< MMD 31 register 4.
constexpr UINT32  AN_PAUSE_SYMMETRIC   = 0x080;
constexpr UINT32  AN_PAUSE_ASYMMETRIC  = 0x100;
constexpr UINT32  AN_PAUSE_BITS        = AN_PAUSE_SYMMETRIC | AN_PAUSE_ASYMMETRIC;

// Port status and LEDs.
constexpr UINT32  PORT_STATUS          = 0x14404;
constexpr UINT32  PORT_STATUS_LINK_UP  = 0x001;
constexpr UINT32  PORT_STATUS_SPEED_A  = 0x002;     ///< Reported as speed code 4 (10 Gb/s).
constexpr UINT32  PORT_STATUS_SPEED_B  = 0x004;     ///< Reported as speed code 2 (1 Gb/s).
constexpr UINT32  PORT_STATUS_SPEED_C  = 0x008;     ///< Reported as speed code 1.
constexpr UINT32  PORT_STATUS_LAN1     = 0x100;
constexpr UINT32  LED_CONTROL          = 0x14424;   ///< LED n: bit n, bit n + 16 software control.
constexpr UINT32  LED_SOFTWARE_SHIFT   = 16;

// I2C master in front of the optics module.
constexpr UINT32  I2C_CONTROL          = 0x14900;
constexpr UINT32  I2C_TARGET           = 0x14904;
constexpr UINT32  I2C_DATA_COMMAND     = 0x14910;
constexpr UINT32  I2C_CLOCK_HIGH       = 0x14914;
constexpr UINT32  I2C_CLOCK_LOW        = 0x14918;
constexpr UINT32  I2C_INTERRUPT_MASK   = 0x14930;
constexpr UINT32  I2C_RAW_STATUS       = 0x14934;
constexpr UINT32  I2C_RX_THRESHOLD     = 0x14938;
constexpr UINT32  I2C_TX_THRESHOLD     = 0x1493C;
constexpr UINT32  I2C_ENABLE           = 0x1496C;
constexpr UINT32  I2C_SCL_STUCK_TIMEOUT = 0x149AC;
constexpr UINT32  I2C_SDA_STUCK_TIMEOUT = 0x149B0;
constexpr UINT32  I2C_CONTROL_VALUE    = 0x63;
constexpr UINT32  I2C_MODULE_TARGET    = 0x50;      ///< 7-bit form of device address 0xA0.
constexpr UINT32  I2C_CLOCK_PERIOD     = 0x258;
constexpr UINT32  I2C_TX_THRESHOLD_VALUE = 4;
constexpr UINT32  I2C_STUCK_TIMEOUT    = 0xFFFFFF;
constexpr UINT32  I2C_DATA_READ        = 0x100;
constexpr UINT32  I2C_DATA_STOP        = 0x200;
constexpr UINT32  I2C_STATUS_RX_READY  = 0x04;
constexpr UINT32  I2C_STATUS_TX_EMPTY  = 0x10;

// Receive filter control, multicast table, receive-address slots, VLAN tables.
constexpr UINT32  FILTER_CONTROL        = 0x15000;
constexpr UINT32  FILTER_MC_TYPE_SHIFT  = 5;
constexpr UINT32  FILTER_MC_FIELD       = 0xE0;     ///< Filter type (bits 6..5) and enable (bit 7).
constexpr UINT32  FILTER_MC_ENABLE      = 0x80;
constexpr UINT32  FILTER_RX_SECURITY    = 0x40000;  ///< Bit 18, cleared while MAC receive is off.
constexpr UINT32  MC_TABLE              = 0x15200;  ///< + 4 x k, k below MtaSize.
constexpr UINT32  VLAN_TABLE            = 0x16000;  ///< + 4 x k, k below VftaSize.
constexpr UINT32  RA_LOW                = 0x16200;
constexpr UINT32  RA_HIGH               = 0x16204;
constexpr UINT32  RA_POOL_LOW           = 0x16208;
constexpr UINT32  RA_POOL_HIGH          = 0x1620C;
constexpr UINT32  RA_SELECT             = 0x16210;
constexpr UINT32  RA_HIGH_VALID         = 0x80000000;
constexpr UINT32  RA_HIGH_SOURCE        = 0x40000000;
constexpr UINT32  RA_HIGH_ADDRESS       = 0x0000FFFF;
constexpr UINT32  VLAN_POOL_ID          = 0x16220;
constexpr UINT32  VLAN_POOL_LOW         = 0x16224;
constexpr UINT32  VLAN_POOL_HIGH        = 0x16228;
constexpr UINT32  VLAN_POOL_SELECT      = 0x16230;
constexpr UINT32  VLAN_POOL_ENTRIES     = 64;

// Receive-path pause handshake, receive and transmit MAC control, queues.
constexpr UINT32  RX_PATH_CONTROL       = 0x17000;
constexpr UINT32  RX_PATH_PAUSE_REQUEST = 0x2;
constexpr UINT32  RX_PATH_STATUS        = 0x17004;
constexpr UINT32  RX_PATH_PAUSED        = 0x1;
constexpr UINT32  TX_MAC_CONTROL        = 0x18000;
constexpr UINT32  TX_QUEUE_SELECT       = 0x1820C;
constexpr UINT32  TX_QUEUE_REGISTER     = 0x18404;  ///< Of the queue selected in TX_QUEUE_SELECT.
constexpr UINT32  RX_CONTROL            = 0x19000;
constexpr UINT32  RX_CONTROL_ENABLE     = 0x80000000;
constexpr UINT32  RX_CONTROL_READY      = 0x1;
constexpr UINT32  RX_STATE              = 0x1906C;
constexpr UINT32  RX_STATE_FIELD        = 0x3FF;
constexpr UINT32  RX_STATE_IDLE         = 0x143;

// PCI configuration space.
constexpr UINT32  PCI_LINK_STATUS       = 0xB2;     ///< PCI Express Link Status.
constexpr UINT16  PCI_LINK_SPEED_FIELD  = 0x000F;
constexpr UINT16  PCI_LINK_WIDTH_FIELD  = 0x03F0;
}

/// A cursor walk over a multicast list: returns the address at the cursor and advances it.
typedef UINT8 *(*HW_NEXT_MC_ADDRESS)(HwData *Hw, UINT8 **Cursor, UINT32 *Pool);

/// MAC operation table (slot order is the record's format).
struct HwMacOperations {
  HW_RESULT (*ResetAndStartHardware)(HwData *Hw);
  HW_RESULT (*ResetHardware)(HwData *Hw);
  HW_RESULT (*StartHardware)(HwData *Hw);
  VOID      (*AccumulateStatistics)(AdapterData *Adapter);
  UINT32    (*GetMediaType)(HwData *Hw);
  HW_RESULT (*ReadPermanentAddress)(HwData *Hw, UINT8 *Address);
  HW_RESULT (*GetBusInfo)(HwData *Hw);
  HW_RESULT (*SetRxEnable)(HwData *Hw, UINT32 RxControl);
  HW_RESULT (*PauseRxPath)(HwData *Hw);
  HW_RESULT (*ResumeRxPath)(HwData *Hw);
  HW_RESULT (*AcquireSemaphore)(HwData *Hw, UINT32 Mask);
  HW_RESULT (*ReleaseSemaphore)(HwData *Hw, UINT32 Mask);
  HW_RESULT (*CheckLink)(HwData *Hw, UINT32 *Speed, BOOLEAN *LinkUp, BOOLEAN Wait);
  HW_RESULT (*GetLinkCapabilities)(HwData *Hw, UINT32 *Speed, BOOLEAN *AutoNeg);
  HW_RESULT (*LedOn)(HwData *Hw, UINT32 LedMask);
  HW_RESULT (*LedOff)(HwData *Hw, UINT32 LedMask);
  HW_RESULT (*SetReceiveAddress)(HwData *Hw, UINT32 Index, const UINT8 *Address, UINT64 Pools, UINT32 Enable);
  HW_RESULT (*UpdateMulticastTable)(HwData *Hw, UINT8 *List, UINT32 Count, HW_NEXT_MC_ADDRESS Next, BOOLEAN Clear);
  HW_RESULT (*EnableMulticastFilter)(HwData *Hw);
  HW_RESULT (*DisableMulticastFilter)(HwData *Hw);
  HW_RESULT (*ClearVlanFilters)(HwData *Hw);
  HW_RESULT (*SetupFlowControl)(HwData *Hw);
  VOID      (*DisableMacRx)(HwData *Hw);
  VOID      (*EnableMacRx)(HwData *Hw);
  HW_RESULT (*ClearHardwareCounters)(HwData *Hw);
};

/// PHY (optics module) operation table.
struct HwPhyOperations {
  HW_RESULT (*IdentifySfpModule)(HwData *Hw);
  HW_RESULT (*ReadI2cByte)(HwData *Hw, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 *Data);
  HW_RESULT (*ReadSfpByte)(HwData *Hw, UINT8 ByteOffset, UINT8 *Data);
};

/// EEPROM operation table.
struct HwEepromOperations {
  HW_RESULT (*InitEepromParams)(HwData *Hw);
  HW_RESULT (*ReadEepromWord)(HwData *Hw, UINT16 Word, UINT16 *Data);
  HW_RESULT (*ReadEepromBuffer)(HwData *Hw, UINT16 FirstWord, UINT16 Count, UINT16 *Buffer);
  HW_RESULT (*WriteEepromWord)(HwData *Hw, UINT16 Word, UINT16 Data);
  HW_RESULT (*ValidateEepromChecksum)(HwData *Hw, UINT16 *Computed);
  HW_RESULT (*UpdateEepromChecksum)(HwData *Hw);
  HW_RESULT (*CalcEepromChecksum)(HwData *Hw);
};

/// 64-bit software totals of the controller's frame counters.
struct HwStatistics {
  UINT64    RxTotal;
  UINT64    RxGood;
  UINT64    RxUndersize;
  UINT64    RxOversize;
  UINT64    RxBroadcast;
  UINT64    RxMulticast;
  UINT64    RxCrcErrors;
  UINT64    TxTotal;
  UINT64    TxGood;
  UINT64    TxBroadcast;
  UINT64    TxMulticast;
};

/// The per-port hardware record, embedded in AdapterData.
struct HwData {
  AdapterData           *Adapter;
  HwMacOperations       Mac;
  UINT8                 StationAddress[6];
  UINT8                 PermanentAddress[6];
  UINT32                MtaShadow[HW_TABLE_SIZE];
  UINT32                McFilterType;
  UINT32                MtaSize;
  UINT32                VftaShadow[HW_TABLE_SIZE];
  UINT32                VftaSize;
  UINT32                RarCount;
  UINT32                TxQueueCount;
  UINT8                 RxSecurityWasEnabled;
  UINT32                McAddrCount;
  UINT32                McHashesUsed;
  UINT32                FcRequestedMode;
  HwPhyOperations       Phy;
  UINT32                SfpModuleCode;
  UINT32                MediaType;
  UINT32                PhySemaphoreMask;
  UINT8                 MultispeedFiber;
  HwEepromOperations    Eeprom;
  UINT32                EepromType;
  UINT16                EepromBase;
  UINT32                PcieLinkSpeed;
  UINT32                PcieLinkWidth;
  UINT32                BusType;
  UINT16                DeviceId;
  UINT16                VendorId;
  UINT16                SubsystemId;
  UINT16                SubsystemVendorId;
  UINT8                 RevisionId;
  HwStatistics          Stats;
};

//
// Register access primitives.
//

constexpr UINT8  REGISTER_BAR = 0;   ///< Every register lives in memory BAR 0.

/**
  Reads a 32-bit register of BAR 0 through the given PCI I/O protocol, fenced
  on both sides: the body of RegRead32, inline for the per-frame path.  A
  failed PCI I/O read gives the value the platform left in the buffer, which
  starts as all ones, as a read of an absent device would.
**/
inline UINT32
PciIoRegRead32 (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT32               Offset
  )
{
  UINT32  Value = MAX_UINT32;

  MemoryFence ();
  PciIo->Mem.Read (PciIo, EfiPciIoWidthUint32, REGISTER_BAR, Offset, 1, &Value);
  MemoryFence ();
  return Value;
}

/** Writes a 32-bit register of BAR 0, fenced on both sides: the body of RegWrite32, inline. **/
inline VOID
PciIoRegWrite32 (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT32               Offset,
  UINT32               Value
  )
{
  MemoryFence ();
  PciIo->Mem.Write (PciIo, EfiPciIoWidthUint32, REGISTER_BAR, Offset, 1, &Value);
  MemoryFence ();
}

UINT32  RegRead32 (AdapterData *Adapter, UINT32 Offset);
/// Reads a 32-bit register of BAR 0 and gives the PCI I/O status, for reads whose failure must not pass for a value.
[[nodiscard]] EFI_STATUS  RegReadChecked32 (AdapterData *Adapter, UINT32 Offset, UINT32 *Value);
VOID    RegWrite32 (AdapterData *Adapter, UINT32 Offset, UINT32 Value);
VOID    RegFlush (AdapterData *Adapter);
UINT16  PciConfigRead16 (AdapterData *Adapter, UINT32 Offset);
VOID    UsDelay (AdapterData *Adapter, UINT32 Microseconds);
VOID    RegModify (HwData *Hw, UINT32 Offset, UINT32 Mask, UINT32 Value);
UINT32  RegSetBits (AdapterData *Adapter, UINT32 Offset, UINT32 Bits);
UINT32  RegClearBits (AdapterData *Adapter, UINT32 Offset, UINT32 Bits);
VOID    IndirectWrite (HwData *Hw, UINT32 Address, UINT32 Value);
UINT32  IndirectRead (HwData *Hw, UINT32 Address);
[[nodiscard]] HW_RESULT  PollRegister (HwData *Hw, UINT32 Offset, UINT32 Mask, UINT32 Expected, INT32 Tries);

/**
  Wires a port's hardware record: back pointer, identity from the PCI
  configuration copy, defaults and the three operation tables.

  @param[in,out] Hw        The record, zero-filled.
  @param[in]     Adapter   The owning adapter record.
  @param[in]     PciConfig The 256-byte configuration space copy.
**/
VOID  InitHwData (HwData *Hw, AdapterData *Adapter, const UINT8 *PciConfig);

/**
  Blinks LED 0 of the port: on and off every 200 ms, starting with on, for
  the given seconds, then restores the LED register.

  @param[in] Adapter  The port.
  @param[in] Seconds  Blink time; 0 only restores the register.
**/
VOID  BlinkLeds (AdapterData *Adapter, UINT32 Seconds);

/**
  The multicast-list walk given to UpdateMulticastTable: returns the address
  of the PXE_MAC_ADDR entry at the cursor and advances the cursor by one entry.
  The pool output is not written.
**/
UINT8  *NextMulticastAddress (HwData *Hw, UINT8 **Cursor, UINT32 *Pool);

/**
  Reads (and so clears) the controller's frame counters and zeroes the
  per-queue ones, leaving the software totals alone.

  @return HW_SUCCESS.
**/
HW_RESULT  ClearHardwareCounters (HwData *Hw);

#endif
