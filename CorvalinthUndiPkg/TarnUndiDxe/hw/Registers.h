/** @file
  Register map of the controller's BAR 0: byte offsets of 32-bit registers,
  each register in a namespace of its own with the fields the driver uses,
  and indexed registers as constexpr functions of their index.  The PCS and
  auto-negotiation registers sit behind the indirect window (IndirectAddress,
  IndirectData); PciLinkStatus is in PCI configuration space.

  Only the hardware layer (hw/) and the adapter layer name these.
**/

#ifndef TARN_HW_REGISTERS_H_
#define TARN_HW_REGISTERS_H_

#include "../EdkIncludes.h"

namespace Reg {

//
// Interrupt causes, enables and the status block.
//
namespace InterruptGeneral {
constexpr UINT32  OFFSET  = 0x0200;
constexpr UINT32  INITIAL = 0x800000C8;   ///< Value the ring re-initialisation writes.
}

namespace InterruptEventAck {
constexpr UINT32  OFFSET      = 0x0108;
constexpr UINT32  LINK_EVENTS = 0x40100;  ///< Link-change bits, as word 1 of the status block reports them.
}

namespace InterruptCauseClear {
constexpr UINT32  OFFSET = 0x0110;
}

namespace InterruptCause {
constexpr UINT32  OFFSET      = 0x0140;
constexpr UINT32  QUEUE_EVENT = 0x1;      ///< Bit 0: a queue (transmit or receive) event.
constexpr UINT32  EVENTS      = 0x3;      ///< Bits 1..0: an event to look at in the status block.
}

namespace InterruptEnable {
constexpr UINT32  OFFSET    = 0x0150;
constexpr UINT32  DATA_PATH = 0x3;        ///< The two causes of the data path.
constexpr UINT32  ALL       = 0xFFFFFFFF; ///< Every cause, as GET_STATUS re-arms them.
}

namespace StatusBlockAddressLow {
constexpr UINT32  OFFSET = 0x0160;
}

namespace StatusBlockAddressHigh {
constexpr UINT32  OFFSET = 0x0164;
}

namespace InterruptMap {
constexpr UINT32  OFFSET  = 0x04FC;
constexpr UINT32  INITIAL = 0x81;
}

namespace InterruptVector {
constexpr UINT32  OFFSET  = 0x0500;
constexpr UINT32  INITIAL = 0x8080;
}

//
// Receive and transmit rings.  Both ring control registers keep their
// enable in bit 0, and the receive ring reflects it while it runs.
//
namespace RxRingAddressLow {
constexpr UINT32  OFFSET = 0x1000;
}

namespace RxRingAddressHigh {
constexpr UINT32  OFFSET = 0x1004;
}

namespace RxRingTail {
constexpr UINT32  OFFSET = 0x1008;
}

namespace RxRingHead {
constexpr UINT32  OFFSET = 0x100C;
}

namespace RxRingControl {
constexpr UINT32  OFFSET = 0x1010;
constexpr UINT32  ENABLE = 0x1;
constexpr UINT32  SETUP  = 0x10002;       ///< Written first by the ring re-initialisation, before FIELD.
constexpr UINT32  KEEP   = 0xFBFF00FF;    ///< Bits kept when FIELD is written.
constexpr UINT32  FIELD  = 0x14202;       ///< Bits 15..8 = 0x42, bits 16 and 1 set.
}

namespace TxRingAddressLow {
constexpr UINT32  OFFSET = 0x3000;
}

namespace TxRingAddressHigh {
constexpr UINT32  OFFSET = 0x3004;
}

namespace TxRingTail {
constexpr UINT32  OFFSET = 0x3008;
}

namespace TxRingHead {
constexpr UINT32  OFFSET = 0x300C;
}

namespace TxRingControl {
constexpr UINT32  OFFSET = 0x3010;
constexpr UINT32  ENABLE = 0x1;
constexpr UINT32  SETUP  = 0x200002;      ///< Written by the ring re-initialisation.
}

namespace RxDmaSetup {
constexpr UINT32  OFFSET  = 0x19020;
constexpr UINT32  INITIAL = 0x80000;
}

namespace TxDmaSetup {
constexpr UINT32  OFFSET  = 0x18020;
constexpr UINT32  INITIAL = 10;
}

//
// Port reset, semaphore, EEPROM status and the firmware command channel
// (docs/firmware-command-channel.md).
//
namespace PortReset {
constexpr UINT32  OFFSET = 0x1000C;
constexpr UINT32  LAN0   = 0x2;           ///< Resets LAN port 0.
constexpr UINT32  LAN1   = 0x4;           ///< Resets LAN port 1.
}

namespace Semaphore {
constexpr UINT32  OFFSET        = 0x1002C;   ///< Shared with the controller's firmware.
constexpr UINT32  BUSY          = 0x1;       ///< The firmware holds the semaphore.
constexpr UINT32  REQUEST_SHIFT = 8;         ///< Bits 15..8: resources the driver asks for.
constexpr UINT32  GRANT_SHIFT   = 16;        ///< Bits 23..16: resources the driver owns.
constexpr UINT32  RESOURCES     = 0xFF;      ///< One resource field, unshifted.
}

namespace EepromStatus {
constexpr UINT32  OFFSET = 0x1010C;
constexpr UINT32  ABSENT = 0x80000000;
}

/// The 256-byte mailbox of the firmware command channel, dword by dword.
namespace FwMailbox {
constexpr UINT32  BYTES  = 256;

constexpr UINT32
Offset (
  UINT32  Dword
  )
{
  return 0x10800 + 4 * Dword;
}
}

namespace FwControl {
constexpr UINT32  OFFSET = 0x10900;
constexpr UINT32  GO     = 0x1;           ///< Write: submit.  Read: the firmware is busy.
constexpr UINT32  DONE   = 0x2;
constexpr UINT32  FAILED = 0x4;
}

namespace FwLength {
constexpr UINT32  OFFSET = 0x10904;
}

namespace FwReplyLength {
constexpr UINT32  OFFSET = 0x10908;
}

//
// MAC transmit and receive control, transmit restart after a link change.
//
namespace MacTxControl {
constexpr UINT32  OFFSET = 0x11000;
constexpr UINT32  ENABLE = 0x1;           ///< MAC transmit on.
}

namespace MacRxControl {
constexpr UINT32  OFFSET   = 0x11004;
constexpr UINT32  ENABLE   = 0x1;         ///< MAC receive on.
constexpr UINT32  LOOPBACK = 0x400;       ///< Bit 10: transmissions looped back to the receiver.
}

namespace MacTxRestart {
constexpr UINT32  OFFSET = 0x11008;
constexpr UINT32  GO     = 0x1;
}

namespace MacTxRestartStatus {
constexpr UINT32  OFFSET = 0x1100C;       ///< Read and written back to acknowledge.
}

namespace TxMacControl {
constexpr UINT32  OFFSET = 0x18000;
constexpr UINT32  ENABLE = 0x1;           ///< Transmit path on, set before MacTxControl.
}

namespace TxQueueSelect {
constexpr UINT32  OFFSET = 0x1820C;       ///< Index of the queue TxQueueRegister reaches.
}

namespace TxQueueRegister {
constexpr UINT32  OFFSET = 0x18404;       ///< Of the queue selected in TxQueueSelect.
}

namespace RxControl {
constexpr UINT32  OFFSET = 0x19000;
constexpr UINT32  ENABLE = 0x80000000;    ///< Bit 31: receive on.
constexpr UINT32  READY  = 0x1;           ///< Bit 0: examined while receive stops on revision 1.
}

namespace RxState {
constexpr UINT32  OFFSET = 0x1906C;
constexpr UINT32  FIELD  = 0x3FF;         ///< Bits 9..0: the receive state.
constexpr UINT32  IDLE   = 0x143;         ///< The state once receive stopped on revision 1.
}

//
// Receive-path pause handshake.
//
namespace RxPathControl {
constexpr UINT32  OFFSET        = 0x17000;
constexpr UINT32  PAUSE_REQUEST = 0x2;
}

namespace RxPathStatus {
constexpr UINT32  OFFSET = 0x17004;
constexpr UINT32  PAUSED = 0x1;           ///< Acknowledges PAUSE_REQUEST.
}

//
// Indirect window and the ownership register.
//
namespace IndirectAddress {
constexpr UINT32  OFFSET = 0x13000;
}

namespace IndirectData {
constexpr UINT32  OFFSET = 0x13004;
}

namespace PortControl {
constexpr UINT32  OFFSET     = 0x14400;
constexpr UINT32  OWNED      = 0x8;       ///< Bit 3: a running driver instance owns the controller.
constexpr UINT32  FORCE_LINK = 0x10;      ///< Bit 4: link forced up for internal loopback.
}

/// Auto-negotiation advertisement of the Ethernet PCS: an indirect address (MMD 31, register 4).
namespace AnAdvertisement {
constexpr UINT32  ADDRESS          = 0x1F0004;   ///< MMD << 16 | register.
constexpr UINT32  PAUSE_SYMMETRIC  = 0x080;
constexpr UINT32  PAUSE_ASYMMETRIC = 0x100;
constexpr UINT32  PAUSE            = PAUSE_SYMMETRIC | PAUSE_ASYMMETRIC;
}

//
// Port status and LEDs.
//
namespace PortStatus {
constexpr UINT32  OFFSET     = 0x14404;
constexpr UINT32  LINK_UP    = 0x001;
constexpr UINT32  SPEED_10G  = 0x002;     ///< While up: 10 Gb/s (speed code 4).
constexpr UINT32  SPEED_1G   = 0x004;     ///< While up: 1 Gb/s (speed code 2).
constexpr UINT32  SPEED_100M = 0x008;     ///< While up: 100 Mb/s (speed code 1).
constexpr UINT32  LAN1       = 0x100;     ///< Bit 8: this function is LAN port 1.
}

namespace LedControl {
constexpr UINT32  OFFSET         = 0x14424;   ///< LED n: bit n, and bit n + 16 for software control.
constexpr UINT32  SOFTWARE_SHIFT = 16;
}

//
// I2C master in front of the optics module.
//
namespace I2cControl {
constexpr UINT32  OFFSET       = 0x14900;
constexpr UINT32  MASTER_SETUP = 0x63;
}

namespace I2cTarget {
constexpr UINT32  OFFSET        = 0x14904;
constexpr UINT32  OPTICS_MODULE = 0x50;   ///< 7-bit form of device address 0xA0.
}

namespace I2cDataCommand {
constexpr UINT32  OFFSET = 0x14910;
constexpr UINT32  READ   = 0x100;
constexpr UINT32  STOP   = 0x200;
}

/// Both clock counts of the I2C master take I2C_CLOCK_PERIOD.
namespace I2cClockHigh {
constexpr UINT32  OFFSET = 0x14914;
}

namespace I2cClockLow {
constexpr UINT32  OFFSET = 0x14918;
}

constexpr UINT32  I2C_CLOCK_PERIOD = 0x258;

namespace I2cInterruptMask {
constexpr UINT32  OFFSET = 0x14930;
}

namespace I2cRawStatus {
constexpr UINT32  OFFSET   = 0x14934;
constexpr UINT32  RX_READY = 0x04;
constexpr UINT32  TX_EMPTY = 0x10;
}

namespace I2cRxThreshold {
constexpr UINT32  OFFSET = 0x14938;
}

namespace I2cTxThreshold {
constexpr UINT32  OFFSET  = 0x1493C;
constexpr UINT32  INITIAL = 4;
}

namespace I2cEnable {
constexpr UINT32  OFFSET = 0x1496C;
}

/// Both stuck-bus time-outs of the I2C master take I2C_STUCK_TIMEOUT.
namespace I2cSclStuckTimeout {
constexpr UINT32  OFFSET = 0x149AC;
}

namespace I2cSdaStuckTimeout {
constexpr UINT32  OFFSET = 0x149B0;
}

constexpr UINT32  I2C_STUCK_TIMEOUT = 0xFFFFFF;

//
// Receive filtering: filter control, multicast table, receive-address slots,
// VLAN tables.
//
namespace FilterControl {
constexpr UINT32  OFFSET        = 0x15000;
constexpr UINT32  MC_TYPE_SHIFT = 5;
constexpr UINT32  MC_FIELD      = 0xE0;      ///< Multicast filter type (bits 6..5) and enable (bit 7).
constexpr UINT32  MC_ENABLE     = 0x80;
constexpr UINT32  ALL_MULTICAST = 0x100;
constexpr UINT32  PROMISCUOUS   = 0x200;
constexpr UINT32  BROADCAST     = 0x400;
constexpr UINT32  RX_SECURITY   = 0x40000;   ///< Bit 18, cleared while MAC receive is off.
}

/// Multicast table word k, k below the record's MtaSize.
namespace McTable {
constexpr UINT32
Offset (
  UINT32  Word
  )
{
  return 0x15200 + 4 * Word;
}
}

/// VLAN filter table word k, k below the record's VftaSize.
namespace VlanTable {
constexpr UINT32
Offset (
  UINT32  Word
  )
{
  return 0x16000 + 4 * Word;
}
}

/// Receive-address slot selected in RaSelect: low four address bytes.
namespace RaLow {
constexpr UINT32  OFFSET = 0x16200;
}

namespace RaHigh {
constexpr UINT32  OFFSET  = 0x16204;
constexpr UINT32  VALID   = 0x80000000;
constexpr UINT32  SOURCE  = 0x40000000;   ///< Match the source address instead of the destination.
constexpr UINT32  ADDRESS = 0x0000FFFF;   ///< The address's last two bytes.
}

namespace RaPoolLow {
constexpr UINT32  OFFSET = 0x16208;
}

namespace RaPoolHigh {
constexpr UINT32  OFFSET = 0x1620C;
}

namespace RaSelect {
constexpr UINT32  OFFSET = 0x16210;
}

namespace VlanPoolId {
constexpr UINT32  OFFSET = 0x16220;
}

namespace VlanPoolLow {
constexpr UINT32  OFFSET = 0x16224;
}

namespace VlanPoolHigh {
constexpr UINT32  OFFSET = 0x16228;
}

namespace VlanPoolSelect {
constexpr UINT32  OFFSET  = 0x16230;
constexpr UINT32  ENTRIES = 64;           ///< Entries that can be selected.
}

//
// Counters: 32-bit registers, cleared by reading.
//
namespace Counter {
constexpr UINT32  TX_TOTAL     = 0x1181C;
constexpr UINT32  TX_BROADCAST = 0x11824;
constexpr UINT32  TX_MULTICAST = 0x1182C;
constexpr UINT32  RX_TOTAL     = 0x11900;
constexpr UINT32  RX_BROADCAST = 0x11918;
constexpr UINT32  RX_CRC_ERROR = 0x11928;
constexpr UINT32  RX_UNDERSIZE = 0x11938;
constexpr UINT32  RX_FRAGMENT  = 0x1193C;
constexpr UINT32  RX_GOOD      = 0x12504;
constexpr UINT32  TX_GOOD      = 0x18308;

/// Multicast frames received on queue q, q below RX_QUEUES; written 0 to clear.
constexpr UINT32  RX_QUEUES = 128;

constexpr UINT32
RxQueueMulticast (
  UINT32  Queue
  )
{
  return 0x1020 + 0x40 * Queue;
}

//
// Counters the driver reads only to clear them when the hardware starts.
//
constexpr UINT32  GROUP_SIZE = 8;         ///< Registers of GroupA, GroupB; banks of the banked ones.

constexpr UINT32
GroupA (
  UINT32  Index
  )
{
  return 0x19040 + 4 * Index;
}

constexpr UINT32
GroupB (
  UINT32  Index
  )
{
  return 0x19280 + 4 * Index;
}

constexpr UINT32  SINGLE[] = { 0x11978, 0x1921C, 0x19218, 0x11E0C, 0x11988 };

constexpr UINT32
BankedA (
  UINT32  Bank
  )
{
  return 0x192E0 + 4 * Bank;
}

constexpr UINT32
BankedB (
  UINT32  Bank
  )
{
  return 0x192C0 + 4 * Bank;
}

constexpr UINT32
BankedC (
  UINT32  Bank
  )
{
  return 0x11E30 + 4 * Bank;
}

constexpr UINT32  OF_SELECTED_BANK = 0x119DC;   ///< Reads the bank selected in CounterBankSelect.

/// The frame counters again, with three of their neighbours, read last.
constexpr UINT32  FINAL[] = {
  RX_GOOD, TX_GOOD, 0x1250C, 0x18310, RX_BROADCAST, RX_UNDERSIZE,
  RX_FRAGMENT, RX_TOTAL, TX_TOTAL, TX_MULTICAST, TX_BROADCAST, 0x12500
};
}

namespace CounterBankSelect {
constexpr UINT32  OFFSET     = 0x11800;
constexpr UINT32  BANK_MASK  = 0x700;     ///< Bits 10..8: the selected bank.
constexpr UINT32  BANK_SHIFT = 8;
}

//
// PCI configuration space.
//
namespace PciLinkStatus {
constexpr UINT32  OFFSET = 0xB2;          ///< PCI Express Link Status.
constexpr UINT16  SPEED  = 0x000F;        ///< Bits 3..0: current link speed.
constexpr UINT16  WIDTH  = 0x03F0;        ///< Bits 9..4: negotiated link width.
constexpr UINT32  WIDTH_SHIFT = 4;
}

}  // namespace Reg

#endif
