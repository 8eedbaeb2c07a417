/** @file
  The clearing of the controller's counters when the hardware starts: every
  clear-on-read counter read once, the per-queue counters written 0.  The
  software totals of the adapter layer (Statistics.cpp) are left alone.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

VOID
ReadAndDiscard (
  AdapterData  *Adapter,
  UINT32       Offset
  )
{
  (VOID)RegRead32 (Adapter, Offset);
}

}  // namespace

HW_RESULT
ClearHardwareCounters (
  HwData  *Hw
  )
{
  AdapterData  *Adapter = Hw->Adapter;

  ReadAndDiscard (Adapter, Reg::Counter::RX_CRC_ERROR);
  for (UINT32 Index = 0; Index < Reg::Counter::GROUP_SIZE; Index++) {
    ReadAndDiscard (Adapter, Reg::Counter::GroupA (Index));
  }

  for (UINT32 Offset : Reg::Counter::SINGLE) {
    ReadAndDiscard (Adapter, Offset);
  }

  //
  // The banked counter 0x119DC reads the bank selected in bits 8..10 of the
  // bank select register, the bits its field mask names: bank i is written
  // as i << 8.
  //
  for (UINT32 Bank = 0; Bank < Reg::Counter::GROUP_SIZE; Bank++) {
    ReadAndDiscard (Adapter, Reg::Counter::BankedA (Bank));
    ReadAndDiscard (Adapter, Reg::Counter::BankedB (Bank));
    ReadAndDiscard (Adapter, Reg::Counter::BankedC (Bank));
    RegModify (Hw, Reg::CounterBankSelect::OFFSET, Reg::CounterBankSelect::BANK_MASK, Bank << Reg::CounterBankSelect::BANK_SHIFT);
    ReadAndDiscard (Adapter, Reg::Counter::OF_SELECTED_BANK);
  }

  for (UINT32 Index = 0; Index < Reg::Counter::GROUP_SIZE; Index++) {
    ReadAndDiscard (Adapter, Reg::Counter::GroupB (Index));
  }

  for (UINT32 Queue = 0; Queue < Reg::Counter::RX_QUEUES; Queue++) {
    RegWrite32 (Adapter, Reg::Counter::RxQueueMulticast (Queue), 0);
  }

  for (UINT32 Offset : Reg::Counter::FINAL) {
    ReadAndDiscard (Adapter, Offset);
  }

  return HW_SUCCESS;
}
