/** @file
  Transmit and receive rings: descriptor write-back, head and tail, the
  wire, internal loopback, injected faults, counters and the port reset.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

namespace {

// Offsets into host memory that must not overlap: each ring takes 128 * 16 = 0x800 bytes, so the
// status block starts right where the receive ring ends, and the receive buffers run from 0x10000
// up to 0x110000, below the transmit frames.
constexpr uint32_t TX_RING      = 0x0000;
constexpr uint32_t RX_RING      = 0x1000;
constexpr uint32_t STATUS_BLOCK = 0x1800;
constexpr uint32_t RX_BUFFERS   = 0x10000;
constexpr uint32_t TX_FRAMES    = 0x120000;

// Registers and descriptors take device addresses, while Platform reads and writes by host offset.
// Anything handed to the controller has to pass through here first.
uint64_t
Device (
  uint32_t  HostOffset
  )
{
  return FakePlatform::DEVICE_BASE + HostOffset;
}

// Bytes count up from Seed and wrap at 256, so a misplaced byte shows and frames with different
// seeds can be told apart. The destination then overwrites the start, so Length must not be
// smaller than the destination.
std::vector<uint8_t>
MakeFrame (
  const std::vector<uint8_t>  &Destination,
  uint32_t                    Length,
  uint8_t                     Seed = 0
  )
{
  std::vector<uint8_t>  Frame (Length);
  for (uint32_t Index = 0; Index < Length; Index++) {
    Frame[Index] = (uint8_t)(Index + Seed);
  }

  std::copy (Destination.begin (), Destination.end (), Frame.begin ());
  return Frame;
}

const std::vector<uint8_t>  OWN_MAC   = { 0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C };
const std::vector<uint8_t>  BROADCAST = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

}  // namespace

// SetUp starts the model and programs both rings, so each test begins with an enabled port.
// Sending takes two steps: QueueFragment fills descriptors, and writing NextTx to the transmit
// tail hands them over. Received frames are checked through RxStatus and RxLength, which read what
// the model wrote back into the descriptors.
class RingTest : public ModelTest {
protected:
  // Index of the next free transmit descriptor and also the value to write as the new tail.
  uint32_t  NextTx = 0;

  void
  SetUp (
    ) override
  {
    ModelTest::SetUp ();
    Start ();
    BringUp ();
  }

  /// The register programming the driver does at initialisation and receive enable.
  void
  BringUp (
    )
  {
    for (uint32_t Index = 0; Index < RING_ENTRIES; Index++) {
      Platform.Write64 (RX_RING + Index * 16, Device (RX_BUFFERS + Index * 8192));
    }

    // The status block address has to be known before the first event, since tests read the
    // transmit event from that block.
    Write (REG_STATUS_BLOCK_LOW, (uint32_t)Device (STATUS_BLOCK));
    Write (REG_STATUS_BLOCK_HIGH, (uint32_t)(Device (STATUS_BLOCK) >> 32));
    Write (REG_RX_BASE_LOW, (uint32_t)Device (RX_RING));
    Write (REG_RX_BASE_HIGH, (uint32_t)(Device (RX_RING) >> 32));
    Write (REG_RX_HEAD, 0);
    Write (REG_TX_HEAD, 0);
    Write (REG_TX_TAIL, 0);
    // The tail stays one short of a full circle, because a tail equal to the head means that no
    // descriptor is available.
    Write (REG_RX_TAIL, 0x7F);
    // Enables go through SetBits to keep the other bits of the register, and follow once base,
    // head and tail of the ring are set.
    SetBits (REG_RX_CONTROL, RING_CONTROL_ENABLE);
    Write (REG_TX_BASE_LOW, (uint32_t)Device (TX_RING));
    Write (REG_TX_BASE_HIGH, (uint32_t)(Device (TX_RING) >> 32));
    SetBits (REG_TX_MAC_CONTROL, 1);
    SetBits (REG_MAC_TX_ENABLE, 1);
    SetBits (REG_TX_CONTROL, RING_CONTROL_ENABLE);
    SetBits (REG_RX_MAC_CONTROL, RX_MAC_ENABLE);
    SetBits (REG_MAC_RX_CONTROL, MAC_RX_ENABLE);
    // Needed by the loopback test, whose broadcast frame has to pass the filter on its way back.
    SetBits (REG_FILTER_CONTROL, FILTER_BROADCAST);
  }

  /// Put one buffer into the next transmit descriptor, without the doorbell.
  uint32_t
  QueueFragment (
    const std::vector<uint8_t>  &Bytes,
    bool                        Last,
    uint32_t                    Command = 0x0A000000
    )
  {
    uint32_t  Index  = NextTx;
    // Buffers lie 0x200 bytes apart, so a fragment above 512 bytes has to be sent before the next
    // one is queued, as the 1024-byte frames are.
    uint32_t  Buffer = TX_FRAMES + Index * 0x200;
    std::copy (Bytes.begin (), Bytes.end (), Platform.Memory.begin () + Buffer);
    Platform.Write64 (TX_RING + Index * 16, Device (Buffer));
    // The command word shares its low bits with the fragment length, and the end-of-packet bit
    // marks the last fragment of a frame.
    Platform.Write32 (TX_RING + Index * 16 + 8, Command | (Last ? TX_COMMAND_EOP : 0) | (uint32_t)Bytes.size ());
    // The length sits above bit 13 of the same word in which the model later sets the done bit.
    // Writing the whole word also clears a done bit left from an earlier use.
    Platform.Write32 (TX_RING + Index * 16 + 12, (uint32_t)Bytes.size () << 13);
    NextTx = (NextTx + 1) % RING_ENTRIES;
    return Index;
  }

  uint32_t
  RxStatus (
    uint32_t  Index
    ) const
  {
    return Platform.Read32 (RX_RING + Index * 16 + 8);
  }

  uint32_t
  RxLength (
    uint32_t  Index
    ) const
  {
    // The upper half of the word is masked off, leaving the 16-bit frame length.
    return Platform.Read32 (RX_RING + Index * 16 + 12) & 0xFFFF;
  }
};

TEST_F (RingTest, TransmitWritesDoneBackAdvancesHeadAndSendsTheFrame) {
  auto      Frame = MakeFrame (BROADCAST, 1024);
  uint32_t  Index = QueueFragment (Frame, true);
  Write (REG_TX_TAIL, NextTx);

  // The write-back adds the done bit and leaves the length field as it was queued.
  EXPECT_EQ (Platform.Read32 (TX_RING + Index * 16 + 12), (1024u << 13) | TX_STATUS_DONE);
  EXPECT_EQ (Read (REG_TX_HEAD), 1u);
  ASSERT_EQ (Platform.Wire.size (), 1u);
  EXPECT_EQ (Platform.Wire[0], Frame);
  EXPECT_EQ (Read (REG_TX_TOTAL), 1u);
  EXPECT_EQ (Read (REG_TX_GOOD), 1u);
  EXPECT_EQ (Read (REG_TX_BROADCAST), 1u);
  // Statistics clear when read, so the second read gives 0.
  EXPECT_EQ (Read (REG_TX_GOOD), 0u);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_QUEUE);
  EXPECT_EQ (Platform.Read32 (STATUS_BLOCK), STATUS_WORD0_TX);

  // Even with all bits set, this register leaves the queue cause pending; that one is cleared
  // through its own register.
  Write (REG_OTHER_CAUSE_ACK, 0xFFFFFFFF);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), CAUSE_QUEUE) << "0x108 acknowledges only the other cause";
  Write (REG_QUEUE_CAUSE_ACK, CAUSE_QUEUE);
  EXPECT_EQ (Read (REG_INTERRUPT_CAUSE), 0u);
}

TEST_F (RingTest, FragmentedFrameLeavesOnlyOnceItsLastDescriptorIsPosted) {
  auto  Frame = MakeFrame (OWN_MAC, 300);
  QueueFragment ({ Frame.begin (), Frame.begin () + 14 }, false);
  QueueFragment ({ Frame.begin () + 14, Frame.begin () + 100 }, false);
  // The tail already covers two descriptors, yet neither is consumed because no end of packet has
  // been posted.
  Write (REG_TX_TAIL, NextTx);
  EXPECT_TRUE (Platform.Wire.empty ());
  EXPECT_EQ (Read (REG_TX_HEAD), 0u);

  uint32_t  Last = QueueFragment ({ Frame.begin () + 100, Frame.end () }, true);
  Write (REG_TX_TAIL, NextTx);
  ASSERT_EQ (Platform.Wire.size (), 1u);
  EXPECT_EQ (Platform.Wire[0], Frame);
  // All three descriptors complete together, so the head jumps from 0 to 3.
  EXPECT_EQ (Read (REG_TX_HEAD), 3u);
  EXPECT_EQ (Platform.Read32 (TX_RING + Last * 16 + 12) & TX_STATUS_DONE, TX_STATUS_DONE);
}

TEST_F (RingTest, DescriptorWithoutReportStatusGetsNoWriteBackAndShortFramesArePadded) {
  // The default command asks for a done write-back; this one carries the FCS bit without that
  // request, so the test has to rely on the head to see completion.
  uint32_t  Index = QueueFragment (MakeFrame (OWN_MAC, 42), true, TX_COMMAND_INSERT_FCS);
  Write (REG_TX_TAIL, NextTx);

  EXPECT_EQ (Platform.Read32 (TX_RING + Index * 16 + 12), 42u << 13);
  EXPECT_EQ (Read (REG_TX_HEAD), 1u);
  ASSERT_EQ (Platform.Wire.size (), 1u);
  // 42 bytes grow to 60, the Ethernet minimum without the FCS. Byte 41 is the last of the original
  // data and the padding after it is zero.
  ASSERT_EQ (Platform.Wire[0].size (), 60u);
  EXPECT_EQ (Platform.Wire[0][41], 41);
  EXPECT_EQ (Platform.Wire[0][59], 0);
}

TEST_F (RingTest, TransmitWaitsForEveryEnableAndCompletesWithoutLink) {
  Write (REG_TX_CONTROL, 0);
  QueueFragment (MakeFrame (OWN_MAC, 64), true);
  Write (REG_TX_TAIL, NextTx);
  EXPECT_EQ (Read (REG_TX_HEAD), 0u);

  Model->SetLinkUp (false);
  // Setting the enable is enough to send what was queued earlier; the tail is not written again.
  SetBits (REG_TX_CONTROL, RING_CONTROL_ENABLE);
  EXPECT_EQ (Read (REG_TX_HEAD), 1u);
  EXPECT_TRUE (Platform.Wire.empty ());
  // Without a link the descriptor is still consumed and counted in the total, but the frame is
  // neither good nor on the wire.
  EXPECT_EQ (Read (REG_TX_TOTAL), 1u);
  EXPECT_EQ (Read (REG_TX_GOOD), 0u);
}

TEST_F (RingTest, ReceiveFillsDescriptorsBetweenHeadAndTail) {
  // Head starts at 0 and tail at 127, so exactly 127 frames fit before the two meet.
  for (uint32_t Count = 0; Count < 127; Count++) {
    ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64, (uint8_t)Count).data (), 64)) << Count;
  }

  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (Read (REG_RX_HEAD), 127u);
  EXPECT_EQ (RxStatus (126), RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
  EXPECT_EQ (RxLength (126), 64u);
  // Byte 6 is the first one after the destination address; in frame 126 it holds 6 + 126 = 132,
  // which ties the buffer to its own frame.
  EXPECT_EQ (Platform.Memory[RX_BUFFERS + 126 * 8192 + 6], (uint8_t)(6 + 126));
  EXPECT_EQ (RxStatus (127), 0u);

  // Moving the tail to 0 frees descriptor 127, and filling it wraps the head from 127 to 0.
  Write (REG_RX_TAIL, 0);
  EXPECT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (RxStatus (127), RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
  EXPECT_EQ (Read (REG_RX_HEAD), 0u);
  // 127 + 1 frames were delivered; the total also counts the one refused while the ring was full.
  EXPECT_EQ (Read (REG_RX_GOOD), 128u);
  EXPECT_EQ (Read (REG_RX_TOTAL), 129u);
}

TEST_F (RingTest, InjectedFaultsShowInTheNextDescriptorOnly) {
  Model->InjectRxErrorBits (0x20000000);
  Model->InjectRxLength (9000);
  ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (RxStatus (0), 0x20000000u | RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
  EXPECT_EQ (RxLength (0), 9000u);
  // The injected length changes the descriptor and not the data: nothing is written beyond the 64
  // bytes that really arrived.
  EXPECT_EQ (Platform.Memory[RX_BUFFERS + 64], 0);
  EXPECT_EQ (Read (REG_RX_CRC_ERRORS), 1u);

  Model->DropNextFrames (2);
  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (RxStatus (1), RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
  EXPECT_EQ (RxLength (1), 64u);
  // Of the four frames just the last is good: the first carried the error bit and the next two
  // were dropped.
  EXPECT_EQ (Read (REG_RX_GOOD), 1u);
}

TEST_F (RingTest, ReceiveStatusBitsCanBeWrittenOneAtATime) {
  // The last entry, 0, sets no override, so both bits are expected again.
  const uint32_t  Cases[] = { RX_STATUS_DONE, RX_STATUS_END_OF_FRAME, 0 };
  const uint32_t  Written[] = { RX_STATUS_DONE, RX_STATUS_END_OF_FRAME, RX_STATUS_DONE | RX_STATUS_END_OF_FRAME };

  for (uint32_t Index = 0; Index < 3; Index++) {
    Model->SetRxStatusBits (Cases[Index]);
    ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
    EXPECT_EQ (RxStatus (Index), Written[Index]) << Index;
    EXPECT_EQ (RxLength (Index), 64u);
  }
}

TEST_F (RingTest, FramesLongerThanTheBufferAreDroppedAndShortOnesPadded) {
  // One byte more than the 8192-byte buffer holds.
  std::vector<uint8_t>  Long = MakeFrame (OWN_MAC, 8193);
  EXPECT_FALSE (Model->ReceiveFromWire (Long.data (), (uint32_t)Long.size ()));
  EXPECT_EQ (Model->Stats ().RxDroppedTooLong, 1u);

  ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 42).data (), 42));
  EXPECT_EQ (RxLength (0), 60u);
  EXPECT_FALSE (Model->ReceiveFromWire (OWN_MAC.data (), 6));
  // The 42-byte frame was padded and not counted here; the 6-byte one, an address and nothing
  // more, is the one undersize.
  EXPECT_EQ (Read (REG_RX_UNDERSIZE), 1u);
}

TEST_F (RingTest, InternalLoopbackNeedsBothLoopbackBits) {
  auto  Frame = MakeFrame (BROADCAST, 1024);
  SetBits (REG_MAC_RX_CONTROL, MAC_RX_LOOPBACK);
  QueueFragment (Frame, true);
  Write (REG_TX_TAIL, NextTx);
  // With the MAC bit alone the frame still leaves on the wire and nothing comes back.
  EXPECT_EQ (Platform.Wire.size (), 1u);
  EXPECT_EQ (RxStatus (0), 0u);

  SetBits (REG_PORT_FLAGS, PORT_FLAG_LOOPBACK);
  QueueFragment (Frame, true);
  Write (REG_TX_TAIL, NextTx);
  // The count stays at 1, so the second frame went to receive descriptor 0 instead of the wire.
  EXPECT_EQ (Platform.Wire.size (), 1u);
  EXPECT_EQ (RxStatus (0), RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
  EXPECT_EQ (RxLength (0), 1024u);
  EXPECT_TRUE (std::equal (Frame.begin (), Frame.end (), Platform.Memory.begin () + RX_BUFFERS));
  // While looped back, the port takes no frames from outside.
  EXPECT_FALSE (Model->ReceiveFromWire (Frame.data (), 1024));
}

TEST_F (RingTest, ReceiverOffOrRingDisabledDeliversNothing) {
  Write (REG_RX_MAC_CONTROL, 0);
  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  // With the receiver off the frame is not even counted, unlike in the paused case below.
  EXPECT_EQ (Read (REG_RX_TOTAL), 0u);

  SetBits (REG_RX_MAC_CONTROL, RX_MAC_ENABLE);
  Write (REG_RX_CONTROL, 0);
  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (Read (REG_RX_CONTROL) & RING_CONTROL_ENABLE, 0u);
}

TEST_F (RingTest, APausedReceivePathDeliversNothingUntilThePauseIsWithdrawn) {
  SetBits (REG_RX_PATH_CONTROL, RX_PATH_PAUSE_REQUEST);
  EXPECT_FALSE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (RxStatus (0), 0u);
  EXPECT_EQ (Model->Stats ().RxDroppedPaused, 1u);
  EXPECT_EQ (Read (REG_RX_TOTAL), 1u) << "the receiver saw it";

  Write (REG_RX_PATH_CONTROL, 0);
  ASSERT_TRUE (Model->ReceiveFromWire (MakeFrame (OWN_MAC, 64).data (), 64));
  EXPECT_EQ (RxStatus (0), RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
}

TEST_F (RingTest, PortResetClearsThePortFlagsOrKeepsThemAsTheKnobSays) {
  for (bool Keeps : { false, true }) {
    Model->SetResetKeepsPortFlags (Keeps);
    Write (REG_PORT_FLAGS, PORT_FLAG_OWNED | PORT_FLAG_LOOPBACK);
    Write (REG_PORT_RESET, PORT_RESET_LAN0);
    Delay (Config.ResetSettleUs);
    EXPECT_EQ (Read (REG_PORT_FLAGS), Keeps ? (PORT_FLAG_OWNED | PORT_FLAG_LOOPBACK) : 0u) << Keeps;
    // On the first pass this register still held the broadcast bit from BringUp, so a zero shows
    // that the reset reached it.
    EXPECT_EQ (Read (REG_FILTER_CONTROL), 0u) << "every other register is reset";
  }
}

TEST_F (RingTest, PortResetRestoresPowerOnStateAfterTheSettleTime) {
  // Resetting the other port must leave this one running, and it does not count in PortResets
  // below.
  Write (REG_PORT_RESET, PORT_RESET_LAN1);
  EXPECT_EQ (Read (REG_RX_CONTROL) & RING_CONTROL_ENABLE, RING_CONTROL_ENABLE);

  Write (REG_PORT_RESET, PORT_RESET_LAN0);
  // Until the settle time has passed, reads return all ones and writes are lost. This read and the
  // write after it are the two accesses counted during the reset.
  EXPECT_EQ (Read (REG_RX_CONTROL), 0xFFFFFFFFu);
  Write (REG_FILTER_CONTROL, FILTER_PROMISCUOUS);
  Delay (Config.ResetSettleUs);

  EXPECT_EQ (Read (REG_RX_CONTROL), 0u);
  EXPECT_EQ (Read (REG_FILTER_CONTROL), 0u);
  Write (REG_RA_SELECT, 0);
  // The reset brings the port's own address back into slot 0, marked valid, without any help from
  // the driver.
  EXPECT_EQ (Read (REG_RA_LOW), 0x210A0B0Cu);
  EXPECT_EQ (Read (REG_RA_HIGH), RA_HIGH_VALID | 0x001Bu);
  EXPECT_EQ (Model->Stats ().AccessesDuringReset, 2u);
  EXPECT_EQ (Model->Stats ().PortResets, 1u);
}

TEST_F (RingTest, AccessLogRecordsEveryAccessInOrderWithItsTime) {
  // SetUp has already made many accesses, so the log has to be emptied for the entries to start at
  // 0.
  Model->ClearAccessLog ();
  Write (REG_LED_CONTROL, 0x10001);
  Delay (200);
  Read (REG_PORT_STATUS);
  Write (REG_LED_CONTROL, 0x00001);

  ASSERT_EQ (Model->AccessLogCount (), 3u);
  EXPECT_EQ (Model->AccessLogEntry (0).Kind, AccessKind::Write);
  EXPECT_EQ (Model->AccessLogEntry (1).Offset, REG_PORT_STATUS);
  EXPECT_EQ (Model->AccessLogEntry (1).Value, 0x3u);
  EXPECT_EQ (Model->AccessLogEntry (2).TimeUs - Model->AccessLogEntry (0).TimeUs, 200u);
  // The LED log leaves out the port status read, so its entry 1 is entry 2 of the access log.
  ASSERT_EQ (Model->LedLogCount (), 2u);
  EXPECT_EQ (Model->LedLogEntry (1).Value, 0x1u);
  EXPECT_EQ (Model->LedLogEntry (1).TimeUs - Model->LedLogEntry (0).TimeUs, 200u);
}

}  // namespace TarnModelTest
