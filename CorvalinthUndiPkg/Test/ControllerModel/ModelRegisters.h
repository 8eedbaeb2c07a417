/** @file
  BAR 0 register map of the controller as the model implements it.

  The model reads the controller's register tables on its own: these
  constants are deliberately not shared with the driver, so that a wrong
  offset on either side shows up as a failing test.
**/

#ifndef TARN_MODEL_REGISTERS_H_
#define TARN_MODEL_REGISTERS_H_

#include <stdint.h>

namespace TarnModel {

// Fixes the numbers with which the model decodes register accesses, firmware commands and ring
// descriptors. The REG_ constants are byte offsets into BAR 0, and all of them lie below
// BAR0_BYTES, which is 128 KiB. The other names are mostly bits, shifts, sizes and counts that
// belong to the registers listed near them. Some offsets start an array, and some open a window
// whose target is chosen by another register, so an offset alone does not always tell which state
// is reached.
constexpr uint32_t BAR0_BYTES = 0x20000;

//
// Interrupts and the status block.
//
constexpr uint32_t REG_OTHER_CAUSE_ACK      = 0x0108;
constexpr uint32_t REG_QUEUE_CAUSE_ACK      = 0x0110;
constexpr uint32_t REG_INTERRUPT_CAUSE      = 0x0140;  // reading changes nothing; the two registers above acknowledge
constexpr uint32_t REG_INTERRUPT_ENABLE     = 0x0150;
// The low and high halves join into one 64-bit bus address. While the joined value is zero,
// OrStatusBlockWord leaves host memory untouched.
constexpr uint32_t REG_STATUS_BLOCK_LOW     = 0x0160;
constexpr uint32_t REG_STATUS_BLOCK_HIGH    = 0x0164;
constexpr uint32_t CAUSE_QUEUE              = 0x1;     // a frame was received or sent
constexpr uint32_t CAUSE_OTHER              = 0x2;     // details in status block word 1
// RaiseQueueEvent merges its bits into word 0 at byte offset 0 of the block, and RaiseOtherEvent
// merges into word 1 at byte offset 4. A WORD0 bit passed to the wrong one of the two would land
// in the other word.
constexpr uint32_t STATUS_WORD0_RX          = 0x1;
constexpr uint32_t STATUS_WORD0_TX          = 0x2;
// CheckLinkChange raises this for a change in either direction, so the bit alone does not tell
// whether the link is now up.
constexpr uint32_t STATUS_WORD1_LINK_CHANGE = 0x00000100;
// PlugModule and SetModuleEeprom raise this, so removing a module sets it just as inserting one
// does.
constexpr uint32_t STATUS_WORD1_MODULE      = 0x00040000;

//
// Receive ring (queue 0) and the per-queue multicast counters.
//
constexpr uint32_t REG_RX_BASE_LOW          = 0x1000;
constexpr uint32_t REG_RX_BASE_HIGH         = 0x1004;
constexpr uint32_t REG_RX_TAIL              = 0x1008;
constexpr uint32_t REG_RX_HEAD              = 0x100C;
constexpr uint32_t REG_RX_CONTROL           = 0x1010;
constexpr uint32_t RING_CONTROL_ENABLE      = 0x1;
// Queue 127, the last one, has its counter at 0x1020 + 127 x 0x40 = 0x2FE0, which still lies below
// the transmit ring registers at 0x3000.
constexpr uint32_t REG_RX_QUEUE_MCAST_FIRST = 0x1020;  // + 0x40 x queue
constexpr uint32_t RX_QUEUE_MCAST_STRIDE    = 0x40;
constexpr uint32_t RX_QUEUE_COUNT           = 128;

//
// Transmit ring (queue 0).
//
constexpr uint32_t REG_TX_BASE_LOW          = 0x3000;
constexpr uint32_t REG_TX_BASE_HIGH         = 0x3004;
constexpr uint32_t REG_TX_TAIL              = 0x3008;
constexpr uint32_t REG_TX_HEAD              = 0x300C;
constexpr uint32_t REG_TX_CONTROL           = 0x3010;

//
// Port reset, semaphore, firmware command channel, EEPROM status.
//
constexpr uint32_t REG_PORT_RESET           = 0x1000C;
constexpr uint32_t PORT_RESET_LAN0          = 0x2;
constexpr uint32_t PORT_RESET_LAN1          = 0x4;
constexpr uint32_t REG_SEMAPHORE            = 0x1002C;
constexpr uint32_t SEM_BUSY                 = 0x1;
// A resource bit is shifted into the request or the grant field. SEM_RESOURCE_CHANNEL, 0x4,
// becomes 0x400 as a request and 0x40000 as a grant; SEM_RESOURCE_EEPROM, 0x8, becomes 0x800 and
// 0x80000. Each field is eight bits wide, so the two never overlap.
constexpr uint32_t SEM_REQUEST_SHIFT        = 8;
constexpr uint32_t SEM_REQUEST_MASK         = 0x0000FF00;
constexpr uint32_t SEM_GRANT_SHIFT          = 16;
constexpr uint32_t SEM_GRANT_MASK           = 0x00FF0000;
constexpr uint32_t SEM_RESOURCE_CHANNEL     = 0x4;
constexpr uint32_t SEM_RESOURCE_EEPROM      = 0x8;
constexpr uint32_t REG_EEPROM_STATUS        = 0x1010C;
constexpr uint32_t EEPROM_STATUS_ABSENT     = 0x80000000;

// The mailbox covers 0x10800 to 0x108FF and ends right before REG_FW_CONTROL, so it cannot grow
// without running into the control registers.
constexpr uint32_t REG_FW_MAILBOX           = 0x10800;  // 64 registers, 256 bytes
constexpr uint32_t FW_MAILBOX_BYTES         = 256;
constexpr uint32_t REG_FW_CONTROL           = 0x10900;
constexpr uint32_t FW_CONTROL_GO            = 0x1;      // write 1: submit; reads 1 while busy
constexpr uint32_t FW_CONTROL_DONE          = 0x2;
constexpr uint32_t FW_CONTROL_FAILED        = 0x4;
constexpr uint32_t REG_FW_LENGTH            = 0x10904;
constexpr uint32_t REG_FW_REPLY_LENGTH      = 0x10908;

constexpr uint8_t FW_OPCODE_EEPROM_READ     = 0x31;
constexpr uint8_t FW_OPCODE_EEPROM_WRITE    = 0x32;
constexpr uint8_t FW_STATUS_SUCCESS         = 0x00;
constexpr uint8_t FW_STATUS_BAD_OPCODE      = 0x01;
constexpr uint8_t FW_STATUS_BAD_LENGTH      = 0x02;
constexpr uint8_t FW_STATUS_BAD_ADDRESS     = 0x03;
constexpr uint8_t FW_STATUS_NOT_OWNER       = 0x04;
constexpr uint8_t FW_STATUS_NO_EEPROM       = 0x05;
constexpr uint8_t FW_STATUS_MALFORMED       = 0x06;
constexpr uint32_t FW_COMMAND_BYTES         = 16;
constexpr uint32_t FW_REPLY_HEADER_BYTES    = 12;
// Together with the 12-byte reply header this fills the 256-byte mailbox exactly: 12 + 244 = 256.
// A larger header or mailbox changes this limit too.
constexpr uint32_t FW_READ_MAX_BYTES        = 244;      // 122 words

//
// MAC.
//
constexpr uint32_t REG_MAC_TX_ENABLE        = 0x11000;  // bit 0
constexpr uint32_t REG_MAC_RX_CONTROL       = 0x11004;
constexpr uint32_t MAC_RX_ENABLE            = 0x001;
constexpr uint32_t MAC_RX_LOOPBACK          = 0x400;
constexpr uint32_t REG_COUNTER_BANK_SELECT  = 0x11800;
constexpr uint32_t REG_TX_TOTAL             = 0x1181C;
constexpr uint32_t REG_TX_BROADCAST         = 0x11824;
constexpr uint32_t REG_TX_MULTICAST         = 0x1182C;
constexpr uint32_t REG_RX_TOTAL             = 0x11900;
constexpr uint32_t REG_RX_BROADCAST         = 0x11918;
constexpr uint32_t REG_RX_CRC_ERRORS        = 0x11928;
constexpr uint32_t REG_RX_UNDERSIZE         = 0x11938;
constexpr uint32_t REG_RX_FRAGMENTS         = 0x1193C;
constexpr uint32_t REG_RX_GOOD              = 0x12504;
constexpr uint32_t REG_TX_GOOD              = 0x18308;

//
// Indirect window onto the PCS and auto-negotiation registers.
//
constexpr uint32_t REG_INDIRECT_ADDRESS     = 0x13000;
constexpr uint32_t REG_INDIRECT_DATA        = 0x13004;
// This is larger than BAR0_BYTES and so is no BAR offset; it is an address within the indirect
// window's own space.
constexpr uint32_t INDIRECT_AN_ADVERTISE    = 0x1F0004;

//
// Port status, ownership flags, LEDs.
//
constexpr uint32_t REG_PORT_FLAGS           = 0x14400;
constexpr uint32_t PORT_FLAG_OWNED          = 0x08;
constexpr uint32_t PORT_FLAG_LOOPBACK       = 0x10;
constexpr uint32_t REG_PORT_STATUS          = 0x14404;
// PortStatusValue adds a speed bit only together with this one, and never more than one of them.
// LinkSpeed::Unreported gives link up with no speed bit at all.
constexpr uint32_t PORT_STATUS_LINK_UP      = 0x001;
constexpr uint32_t PORT_STATUS_SPEED_10G    = 0x002;
constexpr uint32_t PORT_STATUS_SPEED_1G     = 0x004;
constexpr uint32_t PORT_STATUS_SPEED_100M   = 0x008;
// Depends on the configured port alone, so it is reported while the link is down as well.
constexpr uint32_t PORT_STATUS_LAN1         = 0x100;
constexpr uint32_t REG_LED_CONTROL          = 0x14424;

//
// I2C master in front of the optics module.
//
constexpr uint32_t REG_I2C_CONTROL          = 0x14900;
constexpr uint32_t REG_I2C_TARGET           = 0x14904;
constexpr uint32_t REG_I2C_DATA_COMMAND     = 0x14910;
constexpr uint32_t REG_I2C_CLOCK_HIGH       = 0x14914;
constexpr uint32_t REG_I2C_CLOCK_LOW        = 0x14918;
constexpr uint32_t REG_I2C_INTERRUPT_MASK   = 0x14930;
constexpr uint32_t REG_I2C_RAW_STATUS       = 0x14934;
constexpr uint32_t REG_I2C_RX_THRESHOLD     = 0x14938;
constexpr uint32_t REG_I2C_TX_THRESHOLD     = 0x1493C;
// Bit 0 switches the master on. While it is clear, data commands are ignored and the raw status
// reads as zero; clearing it also drops a received byte that has not been fetched.
constexpr uint32_t REG_I2C_ENABLE           = 0x1496C;
constexpr uint32_t REG_I2C_SCL_TIMEOUT      = 0x149AC;
constexpr uint32_t REG_I2C_SDA_TIMEOUT      = 0x149B0;
// Sits above the low eight bits, which carry the module's byte pointer when this bit is clear.
// With it set, the low byte is ignored and the current pointer is used.
constexpr uint32_t I2C_DATA_READ            = 0x100;
constexpr uint32_t I2C_DATA_STOP            = 0x200;
constexpr uint32_t I2C_STATUS_RX_READY      = 0x04;
constexpr uint32_t I2C_STATUS_TX_EMPTY      = 0x10;
// The only target the model answers: with another value in REG_I2C_TARGET, commands have no effect
// and the status reads as zero.
constexpr uint32_t I2C_MODULE_TARGET        = 0x50;

//
// Receive filter, multicast table, receive-address slots, VLAN tables.
//
constexpr uint32_t REG_FILTER_CONTROL       = 0x15000;
// The mask is two bits wide, giving types 0 to 3, each of which picks different address bits for
// the multicast hash.
constexpr uint32_t FILTER_MC_TYPE_SHIFT     = 5;
constexpr uint32_t FILTER_MC_TYPE_MASK      = 0x60;
constexpr uint32_t FILTER_MC_TABLE_ENABLE   = 0x080;
constexpr uint32_t FILTER_ALL_MULTICAST     = 0x100;
// FilterAccepts consults this for unicast destinations only; multicast and broadcast frames each
// depend on their own bits.
constexpr uint32_t FILTER_PROMISCUOUS       = 0x200;
constexpr uint32_t FILTER_BROADCAST         = 0x400;
// 128 registers of 32 bits give 4096 hash bits, matching the 12-bit hash: its upper seven bits
// choose the register and its lower five the bit.
constexpr uint32_t REG_MC_TABLE_FIRST       = 0x15200;  // 128 registers
constexpr uint32_t MC_TABLE_WORDS           = 128;
constexpr uint32_t REG_VLAN_TABLE_FIRST     = 0x16000;
// The four RA registers from here to REG_RA_POOL_HIGH are a window onto one slot, so REG_RA_SELECT
// has to be written before them.
constexpr uint32_t REG_RA_LOW               = 0x16200;
constexpr uint32_t REG_RA_HIGH              = 0x16204;
constexpr uint32_t REG_RA_POOL_LOW          = 0x16208;
constexpr uint32_t REG_RA_POOL_HIGH         = 0x1620C;
constexpr uint32_t REG_RA_SELECT            = 0x16210;
constexpr uint32_t RA_SLOT_COUNT            = 128;
// The valid and source flags share the high register with the first two address bytes, which
// occupy its low 16 bits.
constexpr uint32_t RA_HIGH_VALID            = 0x80000000;
constexpr uint32_t RA_HIGH_SOURCE           = 0x40000000;

//
// Receive-path pause handshake, transmit and receive MAC control.
//
constexpr uint32_t REG_RX_PATH_CONTROL      = 0x17000;
constexpr uint32_t RX_PATH_PAUSE_REQUEST    = 0x2;
constexpr uint32_t REG_RX_PATH_STATUS       = 0x17004;
constexpr uint32_t RX_PATH_PAUSED           = 0x1;
constexpr uint32_t REG_TX_MAC_CONTROL       = 0x18000;  // bit 0
constexpr uint32_t REG_RX_MAC_CONTROL       = 0x19000;
constexpr uint32_t RX_MAC_ENABLE            = 0x80000000;
constexpr uint32_t RX_MAC_READY             = 0x00000001;
constexpr uint32_t REG_RX_STATE             = 0x1906C;
constexpr uint32_t RX_STATE_IDLE            = 0x143;
constexpr uint32_t RX_STATE_RUNNING         = 0x041;

//
// Descriptors.
//
constexpr uint32_t RING_ENTRIES             = 128;
constexpr uint32_t DESCRIPTOR_BYTES         = 16;
constexpr uint32_t TX_COMMAND_EOP           = 0x01000000;
constexpr uint32_t TX_COMMAND_INSERT_FCS    = 0x02000000;
constexpr uint32_t TX_COMMAND_REPORT_STATUS = 0x08000000;
// The length uses the low 16 bits, clear of the command bits, which start at bit 24, so both fit
// in one 32-bit word.
constexpr uint32_t TX_LENGTH_MASK           = 0x0000FFFF;
constexpr uint32_t TX_STATUS_DONE           = 0x1;
constexpr uint32_t RX_STATUS_DONE           = 0x1;
constexpr uint32_t RX_STATUS_END_OF_FRAME   = 0x2;
// Covers the top twelve bits and leaves the done and end-of-frame bits out, so a frame without
// errors gives zero under this mask.
constexpr uint32_t RX_STATUS_ERROR_MASK     = 0xFFF00000;

}  // namespace TarnModel

#endif
