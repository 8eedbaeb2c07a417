/** @file
  The hardware abstraction layer: the per-port hardware record HwData, its
  three operation tables, the result codes and the register access
  primitives.  The register map is hw/Registers.h.
**/

#ifndef TARN_HW_H_
#define TARN_HW_H_

#include "../EdkIncludes.h"
#include "Registers.h"

struct AdapterData;
struct HwData;

constexpr UINTN  ETHERNET_ADDRESS_BYTES = 6;

//
// Result codes of every hardware-layer operation: HW_SUCCESS or one of the
// negative HW_ERR_ codes.  A result that is dropped is a compile error in
// waiting: callers that mean to ignore one say so with a (VOID) cast.
//
enum [[nodiscard]] HW_RESULT : INT32 {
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

static_assert (sizeof (HW_RESULT) == sizeof (INT32), "hardware results are signed 32-bit values");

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
  UINT8                 StationAddress[ETHERNET_ADDRESS_BYTES];
  UINT8                 PermanentAddress[ETHERNET_ADDRESS_BYTES];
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
  The base library's MemoryFence, inline for the per-frame path.  On X64 the
  library's fence is this compiler barrier (the processor keeps these
  accesses in order); elsewhere it is a real barrier, and the library's own.
**/
inline VOID
InlineMemoryFence (
  VOID
  )
{
 #if defined (MDE_CPU_X64)
  __asm__ __volatile__ ("" ::: "memory");
 #else
  MemoryFence ();
 #endif
}

//
// On X64 an out-of-line primitive needs a stack frame of its own for the
// platform call's stack arguments and shadow space, on top of its caller's:
// there the primitives are always inline, also where link-time optimisation
// would keep one copy.  Elsewhere the arguments travel in registers and the
// compiler decides.
//
#if defined (MDE_CPU_X64)
  #define REGISTER_PRIMITIVE  __attribute__ ((always_inline)) inline
#else
  #define REGISTER_PRIMITIVE  inline
#endif

/**
  Reads a 32-bit register of BAR 0 through the given PCI I/O protocol, fenced
  on both sides: the body of RegRead32, inline for the per-frame path.  A
  failed PCI I/O read gives the value the platform left in the buffer, which
  starts as all ones, as a read of an absent device would.  In the
  firmware's calling convention, as the per-frame operations that use it:
  where the compiler keeps a call, neither side saves registers for it.
**/
REGISTER_PRIMITIVE UINT32
EFIAPI
PciIoRegRead32 (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT32               Offset
  )
{
  UINT32  Value = MAX_UINT32;

  InlineMemoryFence ();
  PciIo->Mem.Read (PciIo, EfiPciIoWidthUint32, REGISTER_BAR, Offset, 1, &Value);
  InlineMemoryFence ();
  return Value;
}

/** Writes a 32-bit register of BAR 0, fenced on both sides: the body of RegWrite32, inline, EFIAPI as the read. **/
REGISTER_PRIMITIVE VOID
EFIAPI
PciIoRegWrite32 (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT32               Offset,
  UINT32               Value
  )
{
  InlineMemoryFence ();
  PciIo->Mem.Write (PciIo, EfiPciIoWidthUint32, REGISTER_BAR, Offset, 1, &Value);
  InlineMemoryFence ();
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

/// One write of a fixed register sequence.
struct RegisterWrite {
  UINT32    Offset;
  UINT32    Value;
};

VOID  RegWriteSequence (AdapterData *Adapter, const RegisterWrite *Writes, UINTN Count);

/// Writes a fixed register sequence, in table order.
template<UINTN Count>
inline VOID
RegWriteSequence (
  AdapterData          *Adapter,
  const RegisterWrite  (&Writes)[Count]
  )
{
  RegWriteSequence (Adapter, Writes, Count);
}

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
