/** @file
  Statistics against frames the model really received and sent: the
  totals, their mapping onto the UNDI statistics block, the reset, and the
  clearing of the counters when the hardware starts.
**/

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "Fixtures/HwFixture.h"
#include "Descriptors.h"

namespace TarnUndiTest {
namespace {

using namespace TarnModel;

// The first byte, 0x02, has its lowest bit clear, so this is a unicast address. Frame also uses it
// as the source of each frame long enough to hold a header.
constexpr std::array<UINT8, 6>  OTHER_STATION = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };
constexpr std::array<UINT8, 6>  BROADCAST     = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
// SetUp puts this group in the multicast list. OTHER_GROUP differs from it only in the last two
// bytes and stays off the list, so the tests expect its frames to be filtered.
constexpr std::array<UINT8, 6>  LISTED_GROUP  = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 };
constexpr std::array<UINT8, 6>  OTHER_GROUP   = { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 };
// Eight bytes of the 0xEE pattern that Report fills the block with. An entry still equal to it was
// not written by FillStatisticsDb.
constexpr UINT64                SENTINEL      = 0xEEEEEEEEEEEEEEEEULL;

/// A port brought up through the adapter layer: rings, receive on for
/// unicast, broadcast and one multicast group.
class StatisticsTest : public HwTest {
protected:
  // The order matters here: memory decoding and bus mastering are enabled first, then the DMA
  // buffers are allocated, and only then does InitializeAdapter run on them. Filters and the
  // multicast list come last, and RxEnabled confirms that receive is on before a test begins.
  void
  SetUp (
    ) override
  {
    HwTest::SetUp ();
    StartPort ();
    std::memcpy (mStation.data (), TarnHost::DefaultModelConfig ().MacAddress, 6);
    ASSERT_EQ (
      Adapter ().PciIo->Attributes (
                          Adapter ().PciIo,
                          EfiPciIoAttributeOperationEnable,
                          EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                          nullptr
                          ),
      EFI_SUCCESS
      );

    const std::pair<DmaBuffer *, UINTN>  Buffers[] = {
      { &Adapter ().TxRing, TX_RING_BYTES }, { &Adapter ().RxRing, RX_RING_BYTES },
      { &Adapter ().StatusBlock, STATUS_BLOCK_BYTES }, { &Adapter ().RxBuffers, RX_BUFFERS_BYTES }
    };
    for (const auto &Each : Buffers) {
      // AllocateDmaBuffer is given no length argument, so the size has to be in the structure
      // before the call.
      Each.first->Size = Each.second;
      ASSERT_EQ (AllocateDmaBuffer (Adapter ().PciIo, Each.first), EFI_SUCCESS);
    }

    ASSERT_EQ (InitializeAdapter (&Adapter ()), PXE_STATCODE_SUCCESS);
    ASSERT_EQ (ApplyReceiveFilters (&Adapter (), PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST), PXE_STATCODE_SUCCESS);
    // The list entry and its count are both written before ApplyMulticastList, which is handed
    // nothing but the adapter.
    std::memcpy (Adapter ().McastList[0], LISTED_GROUP.data (), 6);
    Adapter ().McastCount = 1;
    (VOID)ApplyMulticastList (&Adapter ());
    ASSERT_TRUE (Adapter ().RxEnabled);
  }

  // Undoes SetUp in reverse: sent buffers are reclaimed, the adapter is shut down, and only then
  // is the memory of the rings freed, so the controller is not left using freed memory. The base
  // fixture goes last.
  void
  TearDown (
    ) override
  {
    // One entry per ring slot, matching the limit passed to the reclaim, so even a full ring
    // cannot overrun the array.
    UINT64  Addresses[TX_RING_SIZE];

    (VOID)ReclaimTransmitBuffers (&Adapter (), TX_RING_SIZE, Addresses);
    (VOID)ShutdownAdapter (&Adapter ());
    for (DmaBuffer *Each : { &Adapter ().TxRing, &Adapter ().RxRing, &Adapter ().StatusBlock, &Adapter ().RxBuffers }) {
      EXPECT_EQ (FreeDmaBuffer (Adapter ().PciIo, Each), EFI_SUCCESS);
    }

    HwTest::TearDown ();
  }

  // Builds a frame of exactly Length bytes, filled with 0x5A. Short lengths are allowed: with 10
  // bytes the destination is followed by four filler bytes and there is no source or type.
  std::vector<uint8_t>
  Frame (
    const std::array<UINT8, 6>  &Destination,
    size_t                      Length = 64
    )
  {
    std::vector<uint8_t>  Bytes (Length, 0x5A);

    // The copy is limited to Length so that a frame shorter than an address does not overrun the
    // vector.
    std::memcpy (Bytes.data (), Destination.data (), std::min<size_t>(6, Length));
    if (Length >= 14) {
      std::memcpy (Bytes.data () + 6, OTHER_STATION.data (), 6);
      Bytes[12] = 0x08;
      Bytes[13] = 0x00;
    }

    return Bytes;
  }

  // Accepted is the answer expected from the model's port for each frame; pass false for
  // destinations that the filters drop.
  void
  ReceiveFrames (
    const std::array<UINT8, 6>  &Destination,
    unsigned                    Count,
    bool                        Accepted = true
    )
  {
    for (unsigned Index = 0; Index < Count; Index++) {
      EXPECT_EQ (Port ().Receive (Frame (Destination)), Accepted);
    }
  }

  void
  SendFrame (
    const std::array<UINT8, 6>  &Destination
    )
  {
    // The frame is stored in the fixture because the controller and the later reclaim refer to it
    // by address. A deque does not move its existing elements on push_back, so earlier frames stay
    // where they are.
    mSent.push_back (Frame (Destination));

    PXE_CPB_TRANSMIT  Cpb = {};
    Cpb.FrameAddr      = reinterpret_cast<UINT64>(mSent.back ().data ());
    Cpb.MediaheaderLen = 14;
    // DataLen excludes the media header: a 64-byte frame is given as 14 + 50.
    Cpb.DataLen        = static_cast<UINT32>(mSent.back ().size () - 14);
    ASSERT_EQ (TransmitFrame (&Adapter (), &Cpb, PXE_OPFLAGS_TRANSMIT_WHOLE), PXE_STATCODE_SUCCESS);
  }

  PXE_DB_STATISTICS
  Report (
    )
  {
    PXE_DB_STATISTICS  Db;

    // The fill makes entries that FillStatisticsDb leaves alone recognisable as SENTINEL.
    std::memset (&Db, 0xEE, sizeof (Db));
    FillStatisticsDb (&Adapter (), &Db);
    return Db;
  }

  std::array<UINT8, 6>               mStation;
  std::deque<std::vector<uint8_t>>  mSent;
};

TEST_F (StatisticsTest, TotalsAndBlockFollowWhatThePortCounted) {
  ReceiveFrames (mStation, 5);
  ReceiveFrames (BROADCAST, 2);
  ReceiveFrames (LISTED_GROUP, 3);
  // Filtered: seen by the receiver only.
  ReceiveFrames (OTHER_STATION, 1, false);
  ReceiveFrames (OTHER_GROUP, 1, false);
  // The error bits apply to the next frame, which the port still accepts; it then counts as a CRC
  // error and not as a good or unicast frame.
  Model ().InjectRxErrorBits (0x80000000);
  ReceiveFrames (mStation, 1);
  // At 10 bytes this frame is refused by the port, yet it still shows up in the total and in the
  // undersize count.
  EXPECT_FALSE (Port ().Receive (Frame (mStation, 10)));

  SendFrame (mStation);
  SendFrame (OTHER_STATION);
  SendFrame (BROADCAST);
  SendFrame (LISTED_GROUP);
  ASSERT_EQ (Port ().Transmitted.size (), 4u);

  AccumulateStatistics (&Adapter ());
  PXE_DB_STATISTICS  Db = Report ();

  // Each set bit marks a Data entry that is filled: bits 0-3, 5-8, 10, 11 and 15-17. The clear
  // bits below 18 are 4, 9, 12, 13 and 14, the same entries that must keep SENTINEL below.
  EXPECT_EQ (Db.Supported, 0x38DEFull);
  // 5 unicast + 2 broadcast + 3 multicast + 2 filtered + 1 with error bits + 1 undersize = 14.
  // Only the first ten are good.
  EXPECT_EQ (Db.Data[0], 14u);    // RxTotalFrames
  EXPECT_EQ (Db.Data[1], 10u);    // RxGoodFrames
  EXPECT_EQ (Db.Data[2], 1u);     // RxUndersizeFrames
  EXPECT_EQ (Db.Data[3], 0u);     // RxOversizeFrames
  EXPECT_EQ (Db.Data[5], 5u);     // RxUnicastFrames
  EXPECT_EQ (Db.Data[6], 2u);     // RxBroadcastFrames
  EXPECT_EQ (Db.Data[7], 3u);     // RxMulticastFrames
  EXPECT_EQ (Db.Data[8], 1u);     // RxCrcErrorFrames
  EXPECT_EQ (Db.Data[10], 4u);    // TxTotalFrames
  EXPECT_EQ (Db.Data[11], 4u);    // TxGoodFrames
  EXPECT_EQ (Db.Data[15], 2u);    // TxUnicastFrames
  EXPECT_EQ (Db.Data[16], 1u);    // TxBroadcastFrames
  EXPECT_EQ (Db.Data[17], 1u);    // TxMulticastFrames
  for (size_t Index : { 4, 9, 12, 13, 14, 18, 63 }) {
    EXPECT_EQ (Db.Data[Index], SENTINEL) << "index " << Index;
  }

  // The counters cleared on reading: a second accumulation adds only new frames.
  ReceiveFrames (BROADCAST, 1);
  AccumulateStatistics (&Adapter ());
  Db = Report ();
  // 10 good frames from before plus the one new broadcast. Had the counters kept their values, the
  // first ten would have been added twice.
  EXPECT_EQ (Db.Data[1], 11u);
  EXPECT_EQ (Db.Data[5], 5u);
  EXPECT_EQ (Db.Data[6], 3u);
  EXPECT_EQ (Db.Data[10], 4u);
}

TEST_F (StatisticsTest, ResetReportsZeroUntilTheNextAccumulation) {
  ReceiveFrames (mStation, 2);
  SendFrame (BROADCAST);
  AccumulateStatistics (&Adapter ());
  ResetStatistics (&Adapter ());

  PXE_DB_STATISTICS  Db = Report ();
  // These 13 indexes are the ones whose bits are set in Supported, so the reset must zero every
  // reported total.
  for (size_t Index : { 0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 15, 16, 17 }) {
    EXPECT_EQ (Db.Data[Index], 0u) << "index " << Index;
  }

  ReceiveFrames (BROADCAST, 1);
  AccumulateStatistics (&Adapter ());
  Db = Report ();
  // Only the new broadcast counts. The two unicast frames and the sent frame from before the reset
  // must not come back.
  EXPECT_EQ (Db.Data[1], 1u);
  EXPECT_EQ (Db.Data[6], 1u);
  EXPECT_EQ (Db.Data[5], 0u);
  EXPECT_EQ (Db.Data[10], 0u);
}

// There is no accumulation before the reset, so the counts of all three frames are still in the
// hardware when ResetStatistics runs.
TEST_F (StatisticsTest, ResetDiscardsTheMulticastCountsItReads) {
  ReceiveFrames (LISTED_GROUP, 2);
  ReceiveFrames (BROADCAST, 1);
  ResetStatistics (&Adapter ());
  AccumulateStatistics (&Adapter ());

  // Good and broadcast were not read by the reset and still count; the
  // per-queue multicast counts were read and dropped.
  PXE_DB_STATISTICS  Db = Report ();
  EXPECT_EQ (Db.Data[1], 3u);
  EXPECT_EQ (Db.Data[6], 1u);
  EXPECT_EQ (Db.Data[7], 0u);
}

TEST_F (StatisticsTest, HardwareStartClearsTheCountersButNotTheTotals) {
  ReceiveFrames (mStation, 3);
  SendFrame (mStation);
  // Values that three received frames and one sent frame could not produce, so a change to the
  // software totals would show.
  Hw ().Stats.RxGood  = 100;
  Hw ().Stats.TxTotal = 50;

  ASSERT_EQ (Hw ().Mac.ClearHardwareCounters (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Hw ().Stats.RxGood, 100u);
  AccumulateStatistics (&Adapter ());
  EXPECT_EQ (Hw ().Stats.RxGood, 100u);
  EXPECT_EQ (Hw ().Stats.TxTotal, 50u);
  // Three frames were received, but their counts were cleared in the hardware before the
  // accumulation, which therefore adds nothing.
  EXPECT_EQ (Hw ().Stats.RxTotal, 0u);
}

TEST_F (StatisticsTest, ClearingReadsEveryCounterInOrderAndSelectsEachBank) {
  // A pattern with bits set both inside and outside the bank field, so that the checks at the end
  // can see whether the other bits survive. The log is cleared next to keep this write out of the
  // comparison.
  Model ().MmioWrite32 (REG_COUNTER_BANK_SELECT, 0x12345678);
  Model ().ClearAccessLog ();
  ASSERT_EQ (ClearHardwareCounters (&Hw ()), HW_SUCCESS);

  using Access = std::pair<AccessKind, uint32_t>;
  std::vector<Access>  Expected;
  // Both helpers append to Expected, so the order of the calls below is the order of accesses the
  // test demands.
  auto                 Read  = [&](uint32_t Offset) { Expected.emplace_back (AccessKind::Read, Offset); };
  auto                 Write = [&](uint32_t Offset) { Expected.emplace_back (AccessKind::Write, Offset); };

  Read (0x11928);
  for (uint32_t Index = 0; Index < 8; Index++) {
    Read (0x19040 + 4 * Index);
  }

  for (uint32_t Offset : { 0x11978u, 0x1921Cu, 0x19218u, 0x11E0Cu, 0x11988u }) {
    Read (Offset);
  }

  // Within a bank the select register is read, then written, and only then is 0x119DC read;
  // reading it earlier would give the counter of the bank selected before.
  for (uint32_t Bank = 0; Bank < 8; Bank++) {
    Read (0x192E0 + 4 * Bank);
    Read (0x192C0 + 4 * Bank);
    Read (0x11E30 + 4 * Bank);
    Read (0x11800);
    Write (0x11800);
    Read (0x119DC);
  }

  for (uint32_t Index = 0; Index < 8; Index++) {
    Read (0x19280 + 4 * Index);
  }

  // One write per queue, from 0x1020 up to 0x2FE0 for queue 127.
  for (uint32_t Queue = 0; Queue < 128; Queue++) {
    Write (0x1020 + 0x40 * Queue);
  }

  for (uint32_t Offset : { 0x12504u, 0x18308u, 0x1250Cu, 0x18310u, 0x11918u, 0x11938u,
                           0x1193Cu, 0x11900u, 0x1181Cu, 0x1182Cu, 0x11824u, 0x12500u })
  {
    Read (Offset);
  }

  std::vector<Access>  Actual;
  for (const AccessRecord &Each : Accesses ()) {
    Actual.emplace_back (Each.Kind, Each.Offset);
  }

  // Comparing whole sequences makes a missing, extra or swapped access fail, not just a wrong set
  // of registers.
  EXPECT_EQ (Actual, Expected);

  // Bank i goes into bits 8..10; the other bits of the register are kept.
  std::vector<uint32_t>  Banks = ValuesWrittenTo (REG_COUNTER_BANK_SELECT);
  ASSERT_EQ (Banks.size (), 8u);
  for (uint32_t Bank = 0; Bank < 8; Bank++) {
    // 0x12345078 is the preset value with bits 8..10 cleared; bank 3, for example, must be written
    // as 0x12345378.
    EXPECT_EQ (Banks[Bank], 0x12345078u | (Bank << 8)) << "bank " << Bank;
  }

  // Queue 77, at offset 0x2360, stands as a sample for the value written; the sequence above
  // already proves that the write took place.
  for (uint32_t Value : ValuesWrittenTo (0x1020 + 0x40 * 77)) {
    EXPECT_EQ (Value, 0u);
  }
}

}
}
