/** @file
  Statistics of a port: 64-bit software totals fed from the controller's
  32-bit clear-on-read frame counters, their mapping onto the UNDI
  statistics block.  The clearing of the counters when the hardware starts
  is hw/Counters.cpp.
**/

#include "TarnUndi.h"
#include "hw/HwOperations.h"

namespace {

// Data indices of PXE_DB_STATISTICS: the field order of EFI_NETWORK_STATISTICS.
constexpr UINTN  STAT_RX_TOTAL     = 0;
constexpr UINTN  STAT_RX_GOOD      = 1;
constexpr UINTN  STAT_RX_UNDERSIZE = 2;
constexpr UINTN  STAT_RX_OVERSIZE  = 3;
constexpr UINTN  STAT_RX_UNICAST   = 5;
constexpr UINTN  STAT_RX_BROADCAST = 6;
constexpr UINTN  STAT_RX_MULTICAST = 7;
constexpr UINTN  STAT_RX_CRC_ERROR = 8;
constexpr UINTN  STAT_TX_TOTAL     = 10;
constexpr UINTN  STAT_TX_GOOD      = 11;
constexpr UINTN  STAT_TX_UNICAST   = 15;
constexpr UINTN  STAT_TX_BROADCAST = 16;
constexpr UINTN  STAT_TX_MULTICAST = 17;

constexpr UINT64  STAT_SUPPORTED =
  (1ull << STAT_RX_TOTAL) | (1ull << STAT_RX_GOOD) | (1ull << STAT_RX_UNDERSIZE) | (1ull << STAT_RX_OVERSIZE) |
  (1ull << STAT_RX_UNICAST) | (1ull << STAT_RX_BROADCAST) | (1ull << STAT_RX_MULTICAST) |
  (1ull << STAT_RX_CRC_ERROR) | (1ull << STAT_TX_TOTAL) | (1ull << STAT_TX_GOOD) |
  (1ull << STAT_TX_UNICAST) | (1ull << STAT_TX_BROADCAST) | (1ull << STAT_TX_MULTICAST);

static_assert (STAT_SUPPORTED == 0x38DEF, "the supported statistics");
static_assert (
  OFFSET_OF (EFI_NETWORK_STATISTICS, TxMulticastFrames) / sizeof (UINT64) == STAT_TX_MULTICAST,
  "Data indices follow EFI_NETWORK_STATISTICS"
  );
static_assert (
  OFFSET_OF (EFI_NETWORK_STATISTICS, RxCrcErrorFrames) / sizeof (UINT64) == STAT_RX_CRC_ERROR,
  "Data indices follow EFI_NETWORK_STATISTICS"
  );
static_assert (STAT_TX_MULTICAST < sizeof (PXE_DB_STATISTICS::Data) / sizeof (UINT64), "the block holds every index");

UINT64
SumQueueMulticastCounters (
  AdapterData  *Adapter
  )
{
  UINT64  Sum = 0;

  for (UINT32 Queue = 0; Queue < Reg::Counter::RX_QUEUES; Queue++) {
    Sum += RegRead32 (Adapter, Reg::Counter::RxQueueMulticast (Queue));
  }

  return Sum;
}

}  // namespace

/**
  Adds one read of every frame counter to the port's totals; the reads clear
  the counters.

  @param[in,out] Adapter  The port.
**/
VOID
AccumulateStatistics (
  AdapterData  *Adapter
  )
{
  HwStatistics  &Stats = Adapter->Hw.Stats;

  Stats.RxTotal     += RegRead32 (Adapter, Reg::Counter::RX_TOTAL);
  Stats.RxGood      += RegRead32 (Adapter, Reg::Counter::RX_GOOD);
  Stats.RxUndersize += RegRead32 (Adapter, Reg::Counter::RX_UNDERSIZE);
  Stats.RxUndersize += RegRead32 (Adapter, Reg::Counter::RX_FRAGMENT);
  Stats.RxBroadcast += RegRead32 (Adapter, Reg::Counter::RX_BROADCAST);
  Stats.RxMulticast += SumQueueMulticastCounters (Adapter);
  Stats.TxTotal     += RegRead32 (Adapter, Reg::Counter::TX_TOTAL);
  Stats.TxGood      += RegRead32 (Adapter, Reg::Counter::TX_GOOD);
  Stats.TxBroadcast += RegRead32 (Adapter, Reg::Counter::TX_BROADCAST);
  Stats.TxMulticast += RegRead32 (Adapter, Reg::Counter::TX_MULTICAST);
  Stats.RxCrcErrors += RegRead32 (Adapter, Reg::Counter::RX_CRC_ERROR);
}

/**
  Sets the totals to 0 and discards the per-queue multicast counts; the other
  counters keep what they gathered until the next AccumulateStatistics.

  @param[in,out] Adapter  The port.
**/
VOID
ResetStatistics (
  AdapterData  *Adapter
  )
{
  HwStatistics  &Stats = Adapter->Hw.Stats;

  Stats.RxTotal     = 0;
  Stats.RxGood      = 0;
  Stats.RxUndersize = 0;
  Stats.RxBroadcast = 0;
  (VOID)SumQueueMulticastCounters (Adapter);
  Stats.RxMulticast = 0;
  Stats.TxGood      = 0;
  Stats.TxTotal     = 0;
  Stats.TxBroadcast = 0;
  Stats.TxMulticast = 0;
  Stats.RxCrcErrors = 0;
}

/**
  Maps the totals onto an UNDI statistics block.  Entries at indices the
  port does not support are left as they are.

  @param[in]  Adapter  The port.
  @param[out] Db       The block.
**/
VOID
FillStatisticsDb (
  AdapterData        *Adapter,
  PXE_DB_STATISTICS  *Db
  )
{
  const HwStatistics  &Stats = Adapter->Hw.Stats;

  Db->Supported               = STAT_SUPPORTED;
  Db->Data[STAT_RX_TOTAL]     = Stats.RxTotal;
  Db->Data[STAT_RX_GOOD]      = Stats.RxGood;
  Db->Data[STAT_RX_UNDERSIZE] = Stats.RxUndersize;
  Db->Data[STAT_RX_OVERSIZE]  = Stats.RxOversize;
  Db->Data[STAT_RX_UNICAST]   = Stats.RxGood - Stats.RxBroadcast - Stats.RxMulticast;
  Db->Data[STAT_RX_BROADCAST] = Stats.RxBroadcast;
  Db->Data[STAT_RX_MULTICAST] = Stats.RxMulticast;
  Db->Data[STAT_RX_CRC_ERROR] = Stats.RxCrcErrors;
  Db->Data[STAT_TX_TOTAL]     = Stats.TxTotal;
  Db->Data[STAT_TX_GOOD]      = Stats.TxGood;
  Db->Data[STAT_TX_UNICAST]   = Stats.TxGood - Stats.TxBroadcast - Stats.TxMulticast;
  Db->Data[STAT_TX_BROADCAST] = Stats.TxBroadcast;
  Db->Data[STAT_TX_MULTICAST] = Stats.TxMulticast;
}
