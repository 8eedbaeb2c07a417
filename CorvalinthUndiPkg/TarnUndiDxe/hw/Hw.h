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
constexpr UINT32  INTERRUPT_VECTOR     = 0x0500;
constexpr UINT32  INTERRUPT_MAP        = 0x04FC;
constexpr UINT32  INTERRUPT_GENERAL    = 0x0200;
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
UINT32  RegRead32 (AdapterData *Adapter, UINT32 Offset);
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

#endif
