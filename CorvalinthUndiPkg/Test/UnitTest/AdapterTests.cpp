/** @file
  The adapter layer's bring-up and reception switching: re-initialisation
  without a new hardware bring-up, the ring contents it leaves, the bounded
  waits of reception on and off, filters and multicast list against the
  reception state, and the link query.
**/

#include "DataPathFixture.h"
#include "Descriptors.h"

namespace DataPath {
namespace {

using AdapterTest = DataPathTest;

// InitializeAdapter is called directly on a port that Start has already brought up. HwInitialized
// is set by then, so the call must take the short path: rebuild the rings, leave reception off and
// keep the filter flags the test puts in place beforehand.
TEST_F (AdapterTest, ReinitialisationRebuildsTheRingsWithoutANewBringUp) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_TRUE (Adapter->HwInitialized);
  Adapter->RxFilterFlags = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;

  // The clock is sampled after Start, so the limit of 1000 µs covers the second initialisation
  // alone and not the first bring-up's waits.
  uint64_t  Before = P ().NowUs ();
  EXPECT_EQ (InitializeAdapter (Adapter), PXE_STATCODE_SUCCESS);
  EXPECT_LT (P ().NowUs () - Before, 1000u) << "no reset wait";
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Adapter->RxFilterFlags, PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  for (UINT16 Index = 0; Index < RX_RING_SIZE; Index++) {
    // Receive buffers lie back to back at a stride of 0x2000 bytes from the start of one shared
    // mapping, so entry 3 must point at DeviceAddress + 0x6000.
    ASSERT_EQ (RxRingEntry (Adapter, Index)->BufferAddress, Adapter->RxBuffers.DeviceAddress + Index * 0x2000u) << Index;
  }

  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_TAIL), 0x7Fu);
  EXPECT_EQ (Port->Model.PeekRegister (0x0164), static_cast<uint32_t>(Adapter->StatusBlock.DeviceAddress >> 32))
    << "the status block's high address half";
  EXPECT_EQ (Adapter->Hw.FcRequestedMode, 0u);
}

TEST_F (AdapterTest, AFailedBringUpOnlyZeroesTheRings) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  // Clearing the flag sends InitializeAdapter down the full bring-up path, where the replaced
  // reset hook fails at once. The error has to surface as NOT_STARTED with the flag still clear,
  // so that a later call tries the bring-up again.
  Adapter->HwInitialized              = 0;
  Adapter->Hw.Mac.ResetAndStartHardware = [] (HwData *) -> HW_RESULT { return HW_ERR_SEMAPHORE; };
  Port->Model.ClearAccessLog ();

  EXPECT_EQ (InitializeAdapter (Adapter), PXE_STATCODE_NOT_STARTED);
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "no register written";
  EXPECT_FALSE (Adapter->HwInitialized);
}

TEST_F (AdapterTest, ReceptionThatNeverStartsIsReportedAfterItsBound) {
  BringUp ();
  // Reception has to be off first; otherwise the enable below would find it running and have
  // nothing to wait for.
  ASSERT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_DISABLE | 0x3).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_FALSE (Adapter->RxEnabled);

  //
  // A receive ring without a base address never reports running.
  //
  Port->Model.MmioWrite32 (Regs::RX_RING_LOW, 0);
  Port->Model.MmioWrite32 (Regs::RX_RING_HIGH, 0);
  uint64_t  Before = P ().NowUs ();
  PXE_CDB   Cdb    = Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ (P ().NowUs () - Before, 10000u) << "10 ms of 1 µs waits";
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_RING_CONTROL) & 1, 0u) << "the enable is taken back";

  CallerBuffer    Buffer{ std::vector<uint8_t>(64) };
  PXE_DB_RECEIVE  Db;
  // After the failed enable, RECEIVE answers NOT_INITIALIZED rather than NO_DATA, so a caller can
  // tell reception that is off from an empty ring.
  EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_NOT_INITIALIZED);
}

TEST_F (AdapterTest, ReceptionThatNeverStopsIsReportedAfterItsBound) {
  BringUp ();

  //
  // A controller that has gone away reads all ones: the ring never reports stopped.
  //
  P ().FailNthCall (TarnHost::Service::PciIoMemRead, 1, EFI_DEVICE_ERROR, 1000000);
  uint64_t  Before = P ().NowUs ();
  PXE_CDB   Cdb    = Command (PXE_OPCODE_SHUTDOWN);
  // The faults are lifted before the checks because the second SHUTDOWN at the end needs a
  // controller that answers again.
  P ().ClearFaults ();
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_LT (P ().NowUs () - Before, 1000000u) << "the wait is bounded";
  EXPECT_GE (P ().NowUs () - Before, 10000u);
  EXPECT_FALSE (Adapter->RxEnabled) << "MAC receive is off and the ring cleared all the same";
  // The failed SHUTDOWN leaves the port in the INITIALIZED state, which is what lets the caller
  // simply repeat the command.
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);

  EXPECT_EQ (Command (PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS) << "with the controller back, SHUTDOWN succeeds";
}

// The steps build on each other: each starts from the reception state, filter flags and list that
// the one before it left, so they can't be reordered.
TEST_F (AdapterTest, FiltersAndMulticastListSwitchReceptionAsTheyChange) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  EXPECT_EQ (ApplyReceiveFilters (Adapter, 0), PXE_STATCODE_SUCCESS);
  EXPECT_FALSE (Adapter->RxEnabled) << "no filter, no reception";

  Adapter->McastCount = 0;
  Port->Model.ClearAccessLog ();
  EXPECT_EQ (ApplyMulticastList (Adapter), 0u);
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_TRUE (Accesses (Regs::RX_RING_CONTROL, TarnModel::AccessKind::Write).empty ()) << "reception not touched";

  const uint8_t  Group[6] = { 0x01, 0x00, 0x5E, 0x01, 0x02, 0x03 };
  // The list goes straight into the adapter, which exercises ApplyMulticastList without a
  // RECEIVE_FILTERS command around it.
  CopyMem (&Adapter->McastList[0], Group, 6);
  Adapter->McastCount = 1;
  EXPECT_EQ (ApplyMulticastList (Adapter), 0u);
  EXPECT_TRUE (Adapter->RxEnabled) << "a list turns reception on";
  EXPECT_EQ (Adapter->RxFilterFlags, PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST);

  // DisableReceive stops the ring but leaves RxFilterFlags alone. The next call therefore adds no
  // filter yet finds the multicast one in force and restarts reception, while the same call at the
  // top of the test, with no filter set, left it off.
  ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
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
  // The model's link is up again at this point, so a false answer can come from the flag alone.
  Adapter->ModuleUnsupported = 1;
  Port->Model.ClearAccessLog ();
  EXPECT_FALSE (IsLinkUp (Adapter));
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "the hardware is not asked";
  Adapter->ModuleUnsupported = 0;

  // Filter flags are set while reception is off, so the shutdown has to clear them even though
  // there is no running receive ring to stop.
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
