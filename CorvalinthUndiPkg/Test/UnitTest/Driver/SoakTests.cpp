/** @file
  Soak: the whole life of a port, over and over. Each cycle binds the
  driver to the controller, runs the network stack's sequence (START,
  INITIALIZE, RECEIVE_FILTERS, frames both ways, SHUTDOWN, STOP) and
  releases the controller. After every cycle pool, pages and mappings are
  back at their baseline, and over the whole soak the model has sent and
  received exactly the frames of the traffic.
**/

#include "Fixtures/BindingFixture.h"
#include "Fixtures/DataPathFixture.h"

namespace TarnUndiTest {
namespace {

// Four frames each way per cycle make 4000 sent and 4000 received over a full run, the totals that
// the model's counters must match at the end.
constexpr int     SOAK_CYCLES       = 1000;
constexpr int     FRAMES_PER_CYCLE  = 4;
constexpr size_t  FRAME_BYTES       = 128;
constexpr UINT16  FILTERS           = PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST |
                                      PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;

// The helpers record failures without stopping the test, so a bad cycle still runs on to its
// release, and the loop condition then keeps the next one from starting.
class SoakTest : public BindingTest {
protected:
  /// Sends a command block and expects it to succeed.
  static void
  Expect (
    UndiCommand  &Command,
    const char   *What
    )
  {
    Issue (Command);
    EXPECT_EQ (Command.Cdb.StatCode, PXE_STATCODE_SUCCESS) << What;
  }

  /// Transmits each frame and waits for GET_STATUS to hand every one back.
  static void
  TransmitAll (
    UINT16                                   IfNum,
    const std::vector<std::vector<uint8_t>>  &Frames
    )
  {
    // The command carries only the address of the frame, so the caller's vectors must stay alive
    // and unmoved until GET_STATUS has handed the addresses back.
    for (const std::vector<uint8_t> &Frame : Frames) {
      UndiCommand  Transmit (PXE_OPCODE_TRANSMIT, IfNum, sizeof (PXE_CPB_TRANSMIT));
      auto         &Cpb = Transmit.CpbAs<PXE_CPB_TRANSMIT>();
      Cpb.FrameAddr      = reinterpret_cast<UINT64>(Frame.data ());
      // DataLen leaves out the media header: a 128-byte frame with its 14-byte Ethernet header
      // gives 114.
      Cpb.DataLen        = static_cast<UINT32>(Frame.size () - PXE_MAC_HEADER_LEN_ETHER);
      Cpb.MediaheaderLen = PXE_MAC_HEADER_LEN_ETHER;
      Expect (Transmit, "TRANSMIT");
    }

    size_t  Returned = 0;
    // The bound of 16 polls turns a lost completion into a failed count below instead of an
    // endless loop.
    for (int Poll = 0; Poll < 16 && Returned < Frames.size (); Poll++) {
      UndiCommand  Status (PXE_OPCODE_GET_STATUS, IfNum, 0, sizeof (PXE_DB_GET_STATUS), PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS);
      Expect (Status, "GET_STATUS");
      if ((Status.Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) == 0) {
        // The data block starts with 8 bytes of receive length and reserved space, one UINT64 slot
        // that is no address. Four returned frames give a DBsize of 40, and 40 / 8 - 1 = 4.
        Returned += (Status.Cdb.DBsize / sizeof (UINT64)) - 1;
      }
    }

    EXPECT_EQ (Returned, Frames.size ()) << "every frame address comes back";
  }

  /// Receives until NO_DATA; returns the number of frames delivered.
  static size_t
  ReceiveAll (
    UINT16  IfNum
    )
  {
    size_t  Delivered = 0;

    for (;;) {
      std::vector<uint8_t>  Buffer (2048);
      UndiCommand           Receive (PXE_OPCODE_RECEIVE, IfNum, sizeof (PXE_CPB_RECEIVE), sizeof (PXE_DB_RECEIVE));
      Receive.CpbAs<PXE_CPB_RECEIVE>().BufferAddr = reinterpret_cast<UINT64>(Buffer.data ());
      Receive.CpbAs<PXE_CPB_RECEIVE>().BufferLen  = static_cast<UINT32>(Buffer.size ());
      Issue (Receive);
      // Any status but success ends the loop, so an unexpected error is recorded once and cannot
      // spin here.
      if (Receive.Cdb.StatCode != PXE_STATCODE_SUCCESS) {
        EXPECT_EQ (Receive.Cdb.StatCode, PXE_STATCODE_NO_DATA);
        return Delivered;
      }

      EXPECT_EQ (Receive.DbAs<PXE_DB_RECEIVE>().FrameLen, FRAME_BYTES);
      Delivered++;
    }
  }
};

TEST_F (SoakTest, ThousandCyclesOfBindingAndTrafficReturnToTheBaseline) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  TarnHost::ModelPort     &Port  = AddPort (Config);
  const uint8_t        Broadcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  const uint8_t        Peer[6]      = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };

  // The baselines are taken with the driver loaded and the port added but not started, so what
  // those two steps hold is not counted as a leak.
  const size_t  BaselinePool     = P ().OutstandingPoolBlocks ();
  const size_t  BaselinePages    = P ().OutstandingPages ();
  const size_t  BaselineMappings = Port.Pci.OutstandingMappings ();
  const uint64_t  StartUs        = P ().NowUs ();
  size_t        Sent             = 0;
  size_t        Received         = 0;

  // Cleared once, before the first cycle, and not again: the counters must add up over all cycles
  // to compare with Sent and Received.
  Port.Model.ClearStats ();
  for (int Cycle = 0; Cycle < SOAK_CYCLES && !HasFailure (); Cycle++) {
    SCOPED_TRACE (::testing::Message () << "cycle " << Cycle);
    // This one is fatal because the next line dereferences the record, which a failed Start does
    // not leave behind.
    ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
    UINT16  IfNum = static_cast<UINT16>(Record (Port.Handle ())->Nii.IfNum);

    // The local command hides the fixture's UndiStart method, which would send START without
    // filling in the Delay and Block callbacks.
    UndiCommand  UndiStart (PXE_OPCODE_START, IfNum, sizeof (PXE_CPB_START_31));
    UndiStart.CpbAs<PXE_CPB_START_31>().Delay = reinterpret_cast<UINT64>(&RecordingDelay);
    UndiStart.CpbAs<PXE_CPB_START_31>().Block = reinterpret_cast<UINT64>(&RecordingBlock);
    Expect (UndiStart, "START");
    UndiCommand  Initialize (PXE_OPCODE_INITIALIZE, IfNum, sizeof (PXE_CPB_INITIALIZE), sizeof (PXE_DB_INITIALIZE), PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
    Expect (Initialize, "INITIALIZE");
    UndiCommand  Filters (PXE_OPCODE_RECEIVE_FILTERS, IfNum, 0, 0, FILTERS);
    Expect (Filters, "RECEIVE_FILTERS");

    std::vector<std::vector<uint8_t>>  Frames;
    for (int Index = 0; Index < FRAMES_PER_CYCLE; Index++) {
      // The last argument varies with the cycle and wraps at 256: cycle 255, frame 1 passes 0.
      Frames.push_back (MakeFrame (Peer, Config.MacAddress, 0x0800, FRAME_BYTES, static_cast<uint8_t>(Cycle + Index)));
    }

    TransmitAll (IfNum, Frames);
    Sent += Frames.size ();
    // These frames go to the broadcast address, so they depend on the broadcast filter enabled
    // above. They are all queued before ReceiveAll, which stops at the first NO_DATA.
    for (int Index = 0; Index < FRAMES_PER_CYCLE; Index++) {
      EXPECT_TRUE (Port.Receive (MakeFrame (Broadcast, Peer, 0x0806, FRAME_BYTES, static_cast<uint8_t>(Index))));
    }

    Received += ReceiveAll (IfNum);
    // Emptied each cycle so that nothing piles up over the soak; the final totals come from the
    // model's counters, not from here.
    Port.Transmitted.clear ();

    // UNDI goes back through its states in order, from initialized to started to stopped, before
    // the binding is released.
    UndiCommand  Shutdown (PXE_OPCODE_SHUTDOWN, IfNum);
    Expect (Shutdown, "SHUTDOWN");
    UndiCommand  UndiStop (PXE_OPCODE_STOP, IfNum);
    Expect (UndiStop, "STOP");
    Release (Port.Handle ());

    // Compared only after Release, since a started port holds pool, pages and mappings of its own.
    EXPECT_EQ (P ().OutstandingPoolBlocks (), BaselinePool);
    EXPECT_EQ (P ().OutstandingPages (), BaselinePages);
    EXPECT_EQ (Port.Pci.OutstandingMappings (), BaselineMappings);
  }

  const TarnModel::ModelStats  &Stats = Port.Model.Stats ();
  EXPECT_EQ (Stats.WireFramesSent, Sent);
  EXPECT_EQ (Stats.RxDelivered, Received);
  EXPECT_EQ (Received, Sent) << "every frame from the wire was received";
  EXPECT_EQ (Stats.DmaFaults, 0u);
  EXPECT_EQ (Stats.BadRegisterAccesses, 0u);
  EXPECT_EQ (Stats.BadTailWrites, 0u);
  EXPECT_EQ (Stats.AccessesDuringReset, 0u);
  std::cout << "soak: " << SOAK_CYCLES << " cycles, " << Sent << " frames sent, " << Received << " received, "
            << (P ().NowUs () - StartUs) / 1000000 << " s of virtual time" << std::endl;
}

}
}
