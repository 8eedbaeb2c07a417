/** @file
  Register access primitives: every touch of the controller goes through
  these, over the port's PCI I/O protocol, fenced on both sides.
**/

#include "../TarnUndi.h"

namespace {

constexpr INT32   DEFAULT_POLL_TRIES = 100;

}  // namespace

/** Reads a 32-bit register of BAR 0. **/
UINT32
RegRead32 (
  AdapterData  *Adapter,
  UINT32       Offset
  )
{
  return PciIoRegRead32 (Adapter->PciIo, Offset);
}

/**
  Reads a 32-bit register of BAR 0, fenced as RegRead32 is, and reports
  whether the read itself succeeded: a failed read would otherwise pass for
  a register of all ones.
**/
EFI_STATUS
RegReadChecked32 (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       *Value
  )
{
  MemoryFence ();
  EFI_STATUS  Status = Adapter->PciIo->Mem.Read (Adapter->PciIo, EfiPciIoWidthUint32, REGISTER_BAR, Offset, 1, Value);
  MemoryFence ();
  return Status;
}

/** Writes a 32-bit register of BAR 0. **/
VOID
RegWrite32 (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       Value
  )
{
  PciIoRegWrite32 (Adapter->PciIo, Offset, Value);
}

/** Flushes posted writes to the controller. **/
VOID
RegFlush (
  AdapterData  *Adapter
  )
{
  MemoryFence ();
  Adapter->PciIo->Flush (Adapter->PciIo);
  MemoryFence ();
}

/** Reads a 16-bit word of the PCI configuration space. **/
UINT16
PciConfigRead16 (
  AdapterData  *Adapter,
  UINT32       Offset
  )
{
  UINT16  Value = 0;

  MemoryFence ();
  Adapter->PciIo->Pci.Read (Adapter->PciIo, EfiPciIoWidthUint16, Offset, 1, &Value);
  MemoryFence ();
  return Value;
}

/**
  Waits the given microseconds: through the UNDI caller's Delay callback when
  it gave one at START, called with the argument list of the CPB's UNDI
  revision, else through the boot-services Stall.
**/
VOID
UsDelay (
  AdapterData  *Adapter,
  UINT32       Microseconds
  )
{
  if (Adapter->Delay == NULL) {
    gBS->Stall (Microseconds);
  } else if (Adapter->Callbacks30) {
    reinterpret_cast<UNDI30_DELAY_CALLBACK>(Adapter->Delay)(Microseconds);
  } else {
    Adapter->Delay (Adapter->Unique_ID, Microseconds);
  }
}

/**
  Read-modify-write: clears the bits of Clear, then sets those of Set;
  always one read and one write.  The one body of the three forms below.
**/
namespace {

__attribute__ ((noinline)) UINT32
RegUpdateBits (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       Clear,
  UINT32       Set
  )
{
  UINT32  Value = (RegRead32 (Adapter, Offset) & ~Clear) | Set;

  RegWrite32 (Adapter, Offset, Value);
  return Value;
}

}  // namespace

/** Read-modify-write of the bits in Mask; always one read and one write. **/
VOID
RegModify (
  HwData  *Hw,
  UINT32  Offset,
  UINT32  Mask,
  UINT32  Value
  )
{
  RegUpdateBits (Hw->Adapter, Offset, Mask, Value & Mask);
}

/** Sets bits of a register; returns the value written. **/
UINT32
RegSetBits (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       Bits
  )
{
  return RegUpdateBits (Adapter, Offset, 0, Bits);
}

/** Clears bits of a register; returns the value written. **/
UINT32
RegClearBits (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       Bits
  )
{
  return RegUpdateBits (Adapter, Offset, Bits, 0);
}

/** Writes Count registers in table order. **/
VOID
RegWriteSequence (
  AdapterData          *Adapter,
  const RegisterWrite  *Writes,
  UINTN                Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    RegWrite32 (Adapter, Writes[Index].Offset, Writes[Index].Value);
  }
}

/** Writes a PCS register through the indirect window ((MMD << 16) | register). **/
VOID
IndirectWrite (
  HwData  *Hw,
  UINT32  Address,
  UINT32  Value
  )
{
  RegWrite32 (Hw->Adapter, Reg::IndirectAddress::OFFSET, Address);
  RegWrite32 (Hw->Adapter, Reg::IndirectData::OFFSET, Value);
}

/** Reads a PCS register through the indirect window. **/
UINT32
IndirectRead (
  HwData  *Hw,
  UINT32  Address
  )
{
  RegWrite32 (Hw->Adapter, Reg::IndirectAddress::OFFSET, Address);
  return RegRead32 (Hw->Adapter, Reg::IndirectData::OFFSET);
}

/**
  Polls a register until (value XOR Expected) AND Mask is 0.  The Tries
  waits (100 when Tries is 0) together span about one millisecond.

  @retval HW_SUCCESS           The register matched, at the latest on read Tries + 1.
  @retval HW_ERR_POLL_TIMEOUT  It never matched.
**/
HW_RESULT
PollRegister (
  HwData  *Hw,
  UINT32  Offset,
  UINT32  Mask,
  UINT32  Expected,
  INT32   Tries
  )
{
  INT32   Count = (Tries == 0) ? DEFAULT_POLL_TRIES : Tries;
  UINT32  Wait  = static_cast<UINT32>((Count + 999) / Count);

  for (INT32 Waits = 0; ; Waits++) {
    if (((RegRead32 (Hw->Adapter, Offset) ^ Expected) & Mask) == 0) {
      return HW_SUCCESS;
    }

    if (Waits >= Count) {
      return HW_ERR_POLL_TIMEOUT;
    }

    UsDelay (Hw->Adapter, Wait);
  }
}
