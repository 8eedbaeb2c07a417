/** @file
  Address filtering: the receive-address slots, the 4096-bit multicast hash
  table and its enable, and the VLAN filter tables.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

static_assert (sizeof (PXE_MAC_ADDR) == 32, "a multicast list entry is 32 bytes");

namespace {

/// Bits of address byte 5 above the vector's low part, by filter type 0..3.
constexpr UINT8  MC_TYPE_SHIFTS[] = { 4, 5, 6, 8 };

/// The 12-bit multicast-table vector of an address for a filter type: byte 5 shifted up, the top of byte 4 below it.
UINT32
MulticastVector (
  UINT32       FilterType,
  const UINT8  *Address
  )
{
  if (FilterType >= ARRAY_SIZE (MC_TYPE_SHIFTS)) {
    return 0;
  }

  UINT32  Shift = MC_TYPE_SHIFTS[FilterType];

  return (static_cast<UINT32>(Address[5]) << Shift) | (Address[4] >> (8 - Shift));
}

constexpr UINT32  MC_VECTOR_MASK    = 0xFFF;
constexpr UINT32  MC_WORD_SHIFT     = 5;
constexpr UINT32  MC_WORD_MASK      = 0x7F;
constexpr UINT32  MC_BIT_MASK       = 0x1F;

/// Writes the multicast field of the filter control: the hash type, and the table enable when asked.
VOID
WriteMulticastFilterControl (
  HwData   *Hw,
  BOOLEAN  Enable
  )
{
  UINT32  Value = RegRead32 (Hw->Adapter, Reg::FilterControl::OFFSET) & ~Reg::FilterControl::MC_FIELD;

  Value |= Hw->McFilterType << Reg::FilterControl::MC_TYPE_SHIFT;
  if (Enable) {
    Value |= Reg::FilterControl::MC_ENABLE;
  }

  RegWrite32 (Hw->Adapter, Reg::FilterControl::OFFSET, Value);
}

}  // namespace

/**
  Reads the address held in receive-address slot 0 since power-up.

  @param[out] Address  6 bytes.

  @return HW_SUCCESS.
**/
HW_RESULT
ReadPermanentAddress (
  HwData  *Hw,
  UINT8   *Address
  )
{
  RegWrite32 (Hw->Adapter, Reg::RaSelect::OFFSET, 0);

  UINT32  High = RegRead32 (Hw->Adapter, Reg::RaHigh::OFFSET);
  UINT32  Low  = RegRead32 (Hw->Adapter, Reg::RaLow::OFFSET);

  Address[0] = static_cast<UINT8>(High >> 8);
  Address[1] = static_cast<UINT8>(High);
  Address[2] = static_cast<UINT8>(Low >> 24);
  Address[3] = static_cast<UINT8>(Low >> 16);
  Address[4] = static_cast<UINT8>(Low >> 8);
  Address[5] = static_cast<UINT8>(Low);
  return HW_SUCCESS;
}

/**
  Programs one receive-address slot.

  @param[in] Index    Slot, below RarCount.
  @param[in] Address  6 bytes.
  @param[in] Pools    Pool bitmap of the slot.
  @param[in] Enable   Non-zero to mark the address valid.

  @retval HW_SUCCESS               The slot was written.
  @retval HW_ERR_INVALID_ARGUMENT  Index is out of range; nothing was written.
**/
HW_RESULT
SetReceiveAddress (
  HwData       *Hw,
  UINT32       Index,
  const UINT8  *Address,
  UINT64       Pools,
  UINT32       Enable
  )
{
  if (Index >= Hw->RarCount) {
    return HW_ERR_INVALID_ARGUMENT;
  }

  AdapterData  *Adapter = Hw->Adapter;

  RegWrite32 (Adapter, Reg::RaSelect::OFFSET, Index);
  RegWrite32 (Adapter, Reg::RaPoolLow::OFFSET, static_cast<UINT32>(Pools));
  RegWrite32 (Adapter, Reg::RaPoolHigh::OFFSET, static_cast<UINT32>(Pools >> 32));
  RegWrite32 (
    Adapter,
    Reg::RaLow::OFFSET,
    (static_cast<UINT32>(Address[2]) << 24) | (static_cast<UINT32>(Address[3]) << 16) |
    (static_cast<UINT32>(Address[4]) << 8) | Address[5]
    );

  UINT32  High = RegRead32 (Adapter, Reg::RaHigh::OFFSET) & ~(Reg::RaHigh::VALID | Reg::RaHigh::SOURCE | Reg::RaHigh::ADDRESS);

  High |= (static_cast<UINT32>(Address[0]) << 8) | Address[1];
  if (Enable != 0) {
    High |= Reg::RaHigh::VALID;
  }

  RegWrite32 (Adapter, Reg::RaHigh::OFFSET, High);
  return HW_SUCCESS;
}

UINT8 *
NextMulticastAddress (
  HwData  *Hw,
  UINT8   **Cursor,
  UINT32  *Pool
  )
{
  UINT8  *Address = *Cursor;

  *Cursor += sizeof (PXE_MAC_ADDR);
  return Address;
}

/**
  Rebuilds the multicast table from Count addresses walked with Next, writes
  every table register and, when an address was hashed, enables table
  filtering.

  @param[in] List   Cursor of the first address.
  @param[in] Clear  Start from an empty table instead of the current shadow.

  @return HW_SUCCESS.
**/
HW_RESULT
UpdateMulticastTable (
  HwData              *Hw,
  UINT8               *List,
  UINT32              Count,
  HW_NEXT_MC_ADDRESS  Next,
  BOOLEAN             Clear
  )
{
  UINT8   *Cursor = List;
  UINT32  Pool    = 0;

  Hw->McAddrCount  = Count;
  Hw->McHashesUsed = 0;
  if (Clear) {
    ZeroMem (Hw->MtaShadow, sizeof (Hw->MtaShadow));
  }

  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32  Vector = MulticastVector (Hw->McFilterType, Next (Hw, &Cursor, &Pool)) & MC_VECTOR_MASK;

    Hw->McHashesUsed++;
    Hw->MtaShadow[(Vector >> MC_WORD_SHIFT) & MC_WORD_MASK] |= 1u << (Vector & MC_BIT_MASK);
  }

  for (UINT32 Word = 0; Word < Hw->MtaSize; Word++) {
    RegWrite32 (Hw->Adapter, Reg::McTable::Offset (Word), Hw->MtaShadow[Word]);
  }

  if (Hw->McHashesUsed != 0) {
    WriteMulticastFilterControl (Hw, TRUE);
  }

  return HW_SUCCESS;
}

/**
  Turns multicast-table filtering on, when the last update hashed an address.

  @return HW_SUCCESS.
**/
HW_RESULT
EnableMulticastFilter (
  HwData  *Hw
  )
{
  if (Hw->McHashesUsed != 0) {
    WriteMulticastFilterControl (Hw, TRUE);
  }

  return HW_SUCCESS;
}

/**
  Turns multicast-table filtering off, when the table is in use; the table
  and its shadow keep their contents.

  @return HW_SUCCESS.
**/
HW_RESULT
DisableMulticastFilter (
  HwData  *Hw
  )
{
  if (Hw->McHashesUsed != 0) {
    WriteMulticastFilterControl (Hw, FALSE);
  }

  return HW_SUCCESS;
}

/**
  Zeroes the VLAN filter table, its shadow and the 64 VLAN pool entries.

  @return HW_SUCCESS.
**/
HW_RESULT
ClearVlanFilters (
  HwData  *Hw
  )
{
  for (UINT32 Word = 0; Word < Hw->VftaSize; Word++) {
    RegWrite32 (Hw->Adapter, Reg::VlanTable::Offset (Word), 0);
    Hw->VftaShadow[Word] = 0;
  }

  for (UINT32 Entry = 0; Entry < Reg::VlanPoolSelect::ENTRIES; Entry++) {
    RegWrite32 (Hw->Adapter, Reg::VlanPoolSelect::OFFSET, Entry);
    RegWrite32 (Hw->Adapter, Reg::VlanPoolId::OFFSET, 0);
    RegWrite32 (Hw->Adapter, Reg::VlanPoolLow::OFFSET, 0);
    RegWrite32 (Hw->Adapter, Reg::VlanPoolHigh::OFFSET, 0);
  }

  return HW_SUCCESS;
}
