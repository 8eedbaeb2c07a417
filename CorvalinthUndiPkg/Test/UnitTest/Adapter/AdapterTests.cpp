/** @file
  The adapter layer's bring-up and reception switching: re-initialisation
  without a new hardware bring-up, the ring contents it leaves, the bounded
  waits of reception on and off, filters and multicast list against the
  reception state, and the link query.
**/

#include "Fixtures/DataPathFixture.h"
#include "Descriptors.h"

namespace TarnUndiTest {
namespace {

using AdapterTest = DataPathTest;

constexpr size_t   PORT_MAPPINGS = 4;   ///< The port's own rings, status block and receive buffers.
const uint8_t      PEER[6]       = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };

// Start brings the hardware up once, so the direct InitializeAdapter call below finds
// HwInitialized set and must take the short path: rebuild the rings, no reset. Reception stays off
// until filters are applied again.
TEST_F (AdapterTest, ReinitialisationRebuildsTheRingsWithoutANewBringUp) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_TRUE (Adapter->HwInitialized);
  // Set by hand while reception is off, so the check after InitializeAdapter shows that rebuilding
  // the rings does not drop the recorded filters.
  Adapter->RxFilterFlags = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;

  uint64_t  Before = P ().NowUs ();
  EXPECT_EQ (InitializeAdapter (Adapter), PXE_STATCODE_SUCCESS);
  // The clock is virtual, so the margin is exact enough to tell the paths apart: a port reset
  // costs about 1 s, far above this 1 ms limit.
  EXPECT_LT (P ().NowUs () - Before, 1000u) << "no reset wait";
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Adapter->RxFilterFlags, PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  for (UINT16 Index = 0; Index < RX_RING_SIZE; Index++) {
    // Receive buffers lie in one block, 0x2000 bytes apart, so descriptor 3 must point at the
    // block's device address plus 0x6000. Reception writes these descriptors back, so a rebuild
    // has to restore every address.
    ASSERT_EQ (RxRingEntry (Adapter, Index)->BufferAddress, Adapter->RxBuffers.DeviceAddress + Index * 0x2000u) << Index;
  }

  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_TAIL), 0x7Fu);
  EXPECT_EQ (Port->Model.PeekRegister (0x0164), static_cast<uint32_t>(Adapter->StatusBlock.DeviceAddress >> 32))
    << "the status block's high address half";
  EXPECT_EQ (Adapter->Hw.FcRequestedMode, 0u);
}

// Clearing HwInitialized forces the bring-up path, and the replaced ResetAndStartHardware fails
// without touching a register. Any access in the log would therefore come from InitializeAdapter
// carrying on after the failure.
TEST_F (AdapterTest, AFailedBringUpOnlyZeroesTheRings) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  Adapter->HwInitialized              = 0;
  Adapter->Hw.Mac.ResetAndStartHardware = [] (HwData *) -> HW_RESULT { return HW_ERR_SEMAPHORE; };
  // Start has already filled the log; without this the zero count below could not hold.
  Port->Model.ClearAccessLog ();

  EXPECT_EQ (InitializeAdapter (Adapter), PXE_STATCODE_NOT_STARTED);
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "no register written";
  EXPECT_FALSE (Adapter->HwInitialized);
}

TEST_F (AdapterTest, ReceptionThatNeverStartsIsReportedAfterItsBound) {
  BringUp ();
  // Reception has to be off first, so that the later enable really tries to start the ring and
  // runs into the wait.
  ASSERT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_DISABLE | 0x3).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_FALSE (Adapter->RxEnabled);

  //
  // A receive ring without a base address never reports running.
  //
  Port->Model.MmioWrite32 (Regs::RX_RING_LOW, 0);
  Port->Model.MmioWrite32 (Regs::RX_RING_HIGH, 0);
  // Sampled after the two register writes, so the difference measures the command alone.
  uint64_t  Before = P ().NowUs ();
  PXE_CDB   Cdb    = Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  // Equality rather than an upper bound: the virtual clock moves by the waits the driver asks for,
  // and 10000 waits of 1 µs give exactly 10000.
  EXPECT_EQ (P ().NowUs () - Before, 10000u) << "10 ms of 1 µs waits";
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_RING_CONTROL) & 1, 0u) << "the enable is taken back";
  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_CONTROL) & 0x80000000u, 0u) << "receive control as it was";
  EXPECT_EQ (Port->Model.PeekRegister (Regs::FILTER_CONTROL) & 0x400u, 0u) << "the refused broadcast bit is taken back";
  EXPECT_EQ (Adapter->RxFilterFlags, 0) << "the refused filters are not claimed";

  CallerBuffer    Buffer{ std::vector<uint8_t>(64) };
  PXE_DB_RECEIVE  Db;
  // After the failed enable, RECEIVE must refuse outright instead of reporting an empty ring,
  // since reception is not running.
  EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_NOT_INITIALIZED);
}

//
// A ring whose enable bit keeps reading as set, whatever the driver writes:
// the port's PCI I/O reports it so, and notes how many mappings were still
// open when the port reset was written.
//
struct StuckRing {
  // The hooks are plain function pointers without a context argument of their own, so their state
  // is static. This allows one live StuckRing at a time; a second would save the first one's hooks
  // as the originals.
  static inline EFI_PCI_IO_PROTOCOL_IO_MEM  Read;
  static inline EFI_PCI_IO_PROTOCOL_IO_MEM  Write;
  static inline UINT64                      Control;
  static inline EFI_PCI_IO_PROTOCOL         *PciIo;
  static inline TarnHost::PciFunction       *Pci;
  static inline size_t                      MappingsAtReset;

  // Forwards to the saved read, then sets bit 0 in the result for the chosen ring control
  // register, so a stored 0 reads as 1. The model's register is not changed, and other offsets
  // pass through as read.
  static EFI_STATUS EFIAPI
  StuckRead (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer)
  {
    EFI_STATUS  Status = Read (This, Width, Bar, Offset, Count, Buffer);
    if (Offset == Control) {
      *static_cast<UINT32 *>(Buffer) |= 1;
    }

    return Status;
  }

  static EFI_STATUS EFIAPI
  NotingWrite (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer)
  {
    // Counted before the write is forwarded, so the figure is the state at the moment the driver
    // asks for the reset.
    if (Offset == PORT_RESET) {
      MappingsAtReset = Pci->OutstandingMappings ();
    }

    return Write (This, Width, Bar, Offset, Count, Buffer);
  }

  // The original functions must be saved before the hooks go in; in the other order each hook
  // would call itself without end.
  StuckRing (TarnHost::ModelPort &Port, uint32_t RingControl)
  {
    Pci             = &Port.Pci;
    PciIo           = Port.Pci.PciIo ();
    Read            = PciIo->Mem.Read;
    Write           = PciIo->Mem.Write;
    Control         = RingControl;
    // A value no real count reaches, so a shutdown that never writes the reset fails the
    // comparison instead of passing by chance.
    MappingsAtReset = SIZE_MAX;
    PciIo->Mem.Read  = StuckRead;
    PciIo->Mem.Write = NotingWrite;
  }

  // Puts the real accessors back, so that the bring-up after the shutdown sees the ring's true
  // enable bit.
  ~StuckRing ()
  {
    PciIo->Mem.Read  = Read;
    PciIo->Mem.Write = Write;
  }

  static constexpr UINT64  PORT_RESET = 0x1000C;
};

TEST_F (AdapterTest, AShutdownWhoseRingDoesNotStopResetsThePortAndSucceeds) {
  BringUp ();

  struct Case {
    const char    *What;
    uint32_t      RingControl;
    int           Queued;        ///< frames left queued, with the transmitter held
  };
  const Case  Cases[] = {
    { "the receive ring",                                Regs::RX_RING_CONTROL, 0 },
    { "the transmit ring, with frames still queued",     Regs::TX_RING_CONTROL, 3 },
  };

  // Both rounds use the same port: the bring-up at the end of the first is the starting state of
  // the second.
  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.What);
    // Declared outside the inner scope so the frame buffers outlive SHUTDOWN, which is what unmaps
    // them.
    std::vector<CallerBuffer>  Frames;
    if (Each.Queued != 0) {
      // With the transmitter held, the frames stay queued and mapped until SHUTDOWN has to deal
      // with them.
      HoldTransmitter ();
    }

    for (int Index = 0; Index < Each.Queued; Index++) {
      Frames.push_back (CallerBuffer{ MakeFrame (StationMac (), StationMac (), 0x0800, 64, static_cast<uint8_t>(Index)) });
      ASSERT_EQ (Transmit (Frames.back ()).StatCode, PXE_STATCODE_SUCCESS);
    }

    // The model's counter runs on across rounds, so the check compares against this snapshot.
    uint32_t  ResetsBefore = Port->Model.Stats ().PortResets;
    uint64_t  Before       = P ().NowUs ();
    PXE_CDB   Cdb;
    size_t    MappingsAtReset;
    {
      // The scope keeps the stuck bit in place for SHUTDOWN alone.
      StuckRing  Stuck (*Port, Each.RingControl);
      Cdb             = Command (PXE_OPCODE_SHUTDOWN);
      MappingsAtReset = StuckRing::MappingsAtReset;
    }

    //
    // The reset stops the port's DMA before any queued frame is unmapped;
    // SHUTDOWN succeeds, so the caller's state and the port's agree.
    //
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
    EXPECT_EQ (Port->Model.Stats ().PortResets, ResetsBefore + 1);
    // 4 + 0 = 4 for the receive ring and 4 + 3 = 7 for the transmit ring; afterwards both must be
    // back at 4.
    EXPECT_EQ (MappingsAtReset, PORT_MAPPINGS + Each.Queued) << "nothing unmapped before the reset";
    EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
    EXPECT_LT (P ().NowUs () - Before, 1100000u) << "a bounded wait, then the 1 s reset";
    EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STARTED);

    //
    // What SnpDxe does next: STOP, START, INITIALIZE, then its filters; the
    // port is brought up again and receives.
    //
    ASSERT_EQ (Command (PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
    BringUp ();
    ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER, 0x0800, 64, 9)));
    CallerBuffer    Buffer{ std::vector<uint8_t>(64) };
    PXE_DB_RECEIVE  Db;
    EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_SUCCESS);
  }
}

TEST_F (AdapterTest, ResetProgramsTheInterruptsEvenWhenTheFiltersFail) {
  BringUp ();
  ASSERT_EQ (Command (PXE_OPCODE_INTERRUPT_ENABLES, PXE_OPFLAGS_INTERRUPT_ENABLE | PXE_OPFLAGS_INTERRUPT_RECEIVE).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Port->Model.PeekRegister (Regs::INTERRUPT_ENABLE), 3u);
  // Turns reception off but leaves RxFilterFlags in force, so RESET has filters to restore and
  // tries to start the ring, which the zeroed base address then prevents.
  ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
  Port->Model.MmioWrite32 (Regs::RX_RING_LOW, 0);
  Port->Model.MmioWrite32 (Regs::RX_RING_HIGH, 0);

  PXE_CDB  Cdb = Command (PXE_OPCODE_RESET, PXE_OPFLAGS_RESET_DISABLE_INTERRUPTS);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_DEVICE_FAILURE) << "reception could not be turned on again";
  EXPECT_EQ (Adapter->InterruptEnables, 0);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::INTERRUPT_ENABLE), 0u) << "the interrupts are disabled all the same";
  // Unlike a refused RECEIVE_FILTERS enable, which leaves no filters claimed, a failed RESET keeps
  // those that were already in force.
  EXPECT_EQ (Adapter->RxFilterFlags, PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
}

TEST_F (AdapterTest, FiltersAndMulticastListSwitchReceptionAsTheyChange) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  EXPECT_EQ (ApplyReceiveFilters (Adapter, 0), PXE_STATCODE_SUCCESS);
  EXPECT_FALSE (Adapter->RxEnabled) << "no filter, no reception";

  // An empty list with reception off must be a no-op on the receive ring; the cleared log makes a
  // needless off-and-on cycle visible.
  Adapter->McastCount = 0;
  Port->Model.ClearAccessLog ();
  EXPECT_EQ (ApplyMulticastList (Adapter), 0u);
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_TRUE (Accesses (Regs::RX_RING_CONTROL, TarnModel::AccessKind::Write).empty ()) << "reception not touched";

  const uint8_t  Group[6] = { 0x01, 0x00, 0x5E, 0x01, 0x02, 0x03 };
  CopyMem (&Adapter->McastList[0], Group, 6);
  Adapter->McastCount = 1;
  EXPECT_EQ (ApplyMulticastList (Adapter), 0u);
  EXPECT_TRUE (Adapter->RxEnabled) << "a list turns reception on";
  EXPECT_EQ (Adapter->RxFilterFlags, PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST);

  ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
  // The same call with 0 left reception off at the start of this test. Now the multicast flag set
  // by ApplyMulticastList is in force, so new filters add to the recorded ones and reception
  // starts.
  EXPECT_EQ (ApplyReceiveFilters (Adapter, 0), PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Adapter->RxEnabled) << "filters in force turn reception back on";
  ASSERT_TRUE (Port->Receive (MakeFrame (Group, StationMac (), 0x0800, 64, 1)));
}

TEST_F (AdapterTest, LinkQueryAndShutdownOfAPortWithReceptionOff) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  EXPECT_TRUE (IsLinkUp (Adapter));
  Port->Model.SetLinkUp (false);
  EXPECT_FALSE (IsLinkUp (Adapter));
  Port->Model.SetLinkUp (true);
  // The link is up again here, so a false answer can come from this flag alone, and the empty log
  // shows it is tested before any register is read.
  Adapter->ModuleUnsupported = 1;
  Port->Model.ClearAccessLog ();
  EXPECT_FALSE (IsLinkUp (Adapter));
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "the hardware is not asked";
  Adapter->ModuleUnsupported = 0;

  // Filters recorded while reception is off: ShutdownAdapter must still clear them and stop the
  // transmit ring, not return early because there is no reception to stop.
  Adapter->RxFilterFlags = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  ASSERT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (ShutdownAdapter (Adapter), 0u);
  EXPECT_EQ (Adapter->RxFilterFlags, 0);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::TX_RING_CONTROL) & 1, 0u);
  EXPECT_EQ (Port->Model.PeekRegister (0x0500), 0u);
  EXPECT_EQ (Port->Model.PeekRegister (0x04FC), 0u);
}

}
}
