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

/// Where a total lives in HwStatistics: kept as a byte offset, so that the tables stay small.
#define TOTAL_AT(Name)  static_cast<UINT8>(OFFSET_OF (HwStatistics, Name))

static_assert (sizeof (HwStatistics) < 256, "every total has a one-byte offset");

/// The total at a TOTAL_AT offset.
UINT64 &
Total (
  HwStatistics  &Stats,
  UINT8         Offset
  )
{
  return *reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(&Stats) + Offset);
}

/// A frame counter and the total it feeds.
struct CounterFeed {
  UINT32    Offset;
  UINT8     Total;
};

/// The counters read before the per-queue multicast counters, then those read after them.
constexpr CounterFeed  mCountersBeforeQueues[] = {
  { Reg::Counter::RX_TOTAL,     TOTAL_AT (RxTotal)     },
  { Reg::Counter::RX_GOOD,      TOTAL_AT (RxGood)      },
  { Reg::Counter::RX_UNDERSIZE, TOTAL_AT (RxUndersize) },
  { Reg::Counter::RX_FRAGMENT,  TOTAL_AT (RxUndersize) },
  { Reg::Counter::RX_BROADCAST, TOTAL_AT (RxBroadcast) },
};

constexpr CounterFeed  mCountersAfterQueues[] = {
  { Reg::Counter::TX_TOTAL,     TOTAL_AT (TxTotal)     },
  { Reg::Counter::TX_GOOD,      TOTAL_AT (TxGood)      },
  { Reg::Counter::TX_BROADCAST, TOTAL_AT (TxBroadcast) },
  { Reg::Counter::TX_MULTICAST, TOTAL_AT (TxMulticast) },
  { Reg::Counter::RX_CRC_ERROR, TOTAL_AT (RxCrcErrors) },
};

/// A total and the Data index that reports it.
struct ReportedTotal {
  UINT8    DataIndex;
  UINT8    Total;
};

constexpr ReportedTotal  mReportedTotals[] = {
  { STAT_RX_TOTAL,     TOTAL_AT (RxTotal)     },
  { STAT_RX_GOOD,      TOTAL_AT (RxGood)      },
  { STAT_RX_UNDERSIZE, TOTAL_AT (RxUndersize) },
  { STAT_RX_OVERSIZE,  TOTAL_AT (RxOversize)  },
  { STAT_RX_BROADCAST, TOTAL_AT (RxBroadcast) },
  { STAT_RX_MULTICAST, TOTAL_AT (RxMulticast) },
  { STAT_RX_CRC_ERROR, TOTAL_AT (RxCrcErrors) },
  { STAT_TX_TOTAL,     TOTAL_AT (TxTotal)     },
  { STAT_TX_GOOD,      TOTAL_AT (TxGood)      },
  { STAT_TX_BROADCAST, TOTAL_AT (TxBroadcast) },
  { STAT_TX_MULTICAST, TOTAL_AT (TxMulticast) },
};

template<UINTN Count>
VOID
AddCounters (
  AdapterData        *Adapter,
  const CounterFeed  (&Feeds)[Count]
  )
{
  for (const CounterFeed &Feed : Feeds) {
    Total (Adapter->Hw.Stats, Feed.Total) += RegRead32 (Adapter, Feed.Offset);
  }
}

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
  AddCounters (Adapter, mCountersBeforeQueues);
  Adapter->Hw.Stats.RxMulticast += SumQueueMulticastCounters (Adapter);
  AddCounters (Adapter, mCountersAfterQueues);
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
  (VOID)SumQueueMulticastCounters (Adapter);
  ZeroMem (&Adapter->Hw.Stats, sizeof (Adapter->Hw.Stats));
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
  HwStatistics  &Stats = Adapter->Hw.Stats;

  Db->Supported = STAT_SUPPORTED;
  for (const ReportedTotal &Reported : mReportedTotals) {
    Db->Data[Reported.DataIndex] = Total (Stats, Reported.Total);
  }

  Db->Data[STAT_RX_UNICAST] = Stats.RxGood - Stats.RxBroadcast - Stats.RxMulticast;
  Db->Data[STAT_TX_UNICAST] = Stats.TxGood - Stats.TxBroadcast - Stats.TxMulticast;
}
