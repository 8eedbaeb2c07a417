/** @file
  The UNDI commands INITIALIZE to RECEIVE at their edges, through the entry
  point: refused operation flags, busy ports, cable detection, filter and
  multicast handling, data blocks of every size, and the controller
  registers each command programs.
**/

#include <signal.h>
#include <sys/mman.h>

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/UndiCdb.h"

namespace TarnUndiTest {
namespace {

// The first byte tells the kinds apart: 0x02 has bit 0 clear, so the peer is a unicast address,
// while 0x01 marks a multicast one. The two multicast addresses differ only in their last byte,
// which is enough to put them in different words of the multicast table.
const uint8_t  PEER_MAC[6]  = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };
const uint8_t  MCAST_A[6]   = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 };
const uint8_t  MCAST_B[6]   = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB };

using TarnModel::AccessKind;
using InitCommandTest   = DataPathTest;
using FilterCommandTest = DataPathTest;
using DataCommandTest   = DataPathTest;

// ENABLE and DISABLE select the operation and the other names are the filters it acts on. With
// neither operation bit the command is a read, and with both it is refused. Operation bits are
// combined with filter bits by OR in one OpFlags value.
constexpr UINT16  ENABLE   = PXE_OPFLAGS_RECEIVE_FILTER_ENABLE;
constexpr UINT16  DISABLE  = PXE_OPFLAGS_RECEIVE_FILTER_DISABLE;
constexpr UINT16  UNICAST  = PXE_OPFLAGS_RECEIVE_FILTER_UNICAST;
constexpr UINT16  BCAST    = PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST;
constexpr UINT16  FILTERED = PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST;
constexpr UINT16  PROMISC  = PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS;
constexpr UINT16  ALLMULTI = PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
constexpr UINT16  RESET_MC = PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST;

// Walks INITIALIZE through its outcomes on one port: bad flags, busy, success, then already
// initialized. The order matters, because the first two need a port that is only started and the
// last needs the success before it.
TEST_F (InitCommandTest, InitializeRefusalsLeaveThePortAsItWas) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);

  // DETECT_CABLE is 0 and DO_NOT_DETECT_CABLE is 1, so 2 sets a bit outside the defined flags.
  PXE_CDB  Bad = Initialize (2);
  EXPECT_EQ (Bad.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Bad.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STARTED);

  // The flag is set straight in the adapter data, so the command meets a busy port without a
  // second caller. It has to be cleared again before the successful INITIALIZE below.
  Adapter->AdapterBusy = 1;
  EXPECT_EQ (Initialize ().StatCode, PXE_STATCODE_BUSY);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STARTED);
  Adapter->AdapterBusy = 0;

  PXE_DB_INITIALIZE  Db;
  PXE_CDB            Good = Initialize (PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Db);
  EXPECT_EQ (Good.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  EXPECT_EQ (Db.MemoryUsed, 0u);
  EXPECT_EQ (Db.TxBufCnt, 127) << "one transmit slot always stays free";
  EXPECT_EQ (Db.TxBufSize, 16);
  EXPECT_EQ (Db.RxBufCnt, 128);
  EXPECT_EQ (Db.RxBufSize, 8208);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);

  // Offset 16 * 5 + 14 = 94 lies in the sixth 16-byte entry of the receive ring. The marker goes
  // in after the successful INITIALIZE, so a refused one that rebuilt the ring before checking the
  // state would show up as a lost 0x5A.
  UINT8  *UnusedByte = reinterpret_cast<UINT8 *>(Adapter->RxRing.HostAddress) + 16 * 5 + 14;
  *UnusedByte = 0x5A;
  EXPECT_EQ (Initialize ().StatCode, PXE_STATCODE_ALREADY_INITIALIZED);
  EXPECT_EQ (*UnusedByte, 0x5A) << "the rings are not touched";
}

// The cases share one port without a restart between them. That works only because each INITIALIZE
// that finds no media leaves the state at STARTED, which the loop asserts every time.
TEST_F (InitCommandTest, CableDetectionWithoutLinkLeavesThePortStartedWithNoMedia) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  Port->Model.SetLinkUp (false);

  // StatFlags combines the command status with the no-media bit, 0x0001: 0xC001 is a completed
  // command without media, 0x8001 a failed one without media. StatCode is NOT_STARTED in both.
  struct Case {
    const char    *What;
    bool          Unsupported;
    bool          BringUpFails;
    UINT16        StatFlags;
  };
  const Case  Cases[] = {
    { "no link",                           false, false, 0xC001 },
    { "an unsupported module",             true,  false, 0xC001 },
    { "the bring-up fails, no link",       false, true,  0x8001 },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.What);
    Adapter->ModuleUnsupported = Each.Unsupported ? 1 : 0;
    // Clearing HwInitialized makes INITIALIZE go through the hardware start again, where the
    // replaced hook reports an error. Neither change is undone, so this case has to stay last in
    // the table.
    if (Each.BringUpFails) {
      Adapter->HwInitialized = 0;
      Adapter->Hw.Mac.ResetAndStartHardware = [] (HwData *) -> HW_RESULT { return HW_ERR_SEMAPHORE; };
    }

    uint64_t           Before = P ().NowUs ();
    PXE_DB_INITIALIZE  Db;
    // Clearing the block on every pass makes sure the 8208 checked below was written by this call
    // and is not left on the stack from the previous case.
    std::memset (&Db, 0, sizeof (Db));
    PXE_CDB  Cdb = Initialize (PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, &Db);
    EXPECT_EQ (Cdb.StatFlags, Each.StatFlags);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_NOT_STARTED);
    EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STARTED);
    EXPECT_EQ (Db.RxBufSize, 8208) << "the DB is filled in every case";
    EXPECT_LT (P ().NowUs () - Before, 100000u) << "no module asks for a link wait";
  }

  Adapter->ModuleUnsupported = 0;
  // The failing start hook is still installed here, so success cannot be expected. The check is
  // limited to the state: a port left at STARTED must not answer that it is already initialized.
  PXE_CDB  Again = Initialize (PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
  EXPECT_NE (Again.StatCode, PXE_STATCODE_ALREADY_INITIALIZED) << "a following INITIALIZE is accepted";
}

// Six bytes cover the 4-byte MemoryUsed and the 2-byte TxBufCnt, so the block ends on a field
// boundary in the middle of the structure. The array itself has full size, which lets the test see
// any write beyond the stated DBsize.
TEST_F (InitCommandTest, InitializeWritesNoFurtherThanTheDataBlockItWasGiven) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_INITIALIZE  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));

  uint8_t  Db[sizeof (PXE_DB_INITIALIZE)];
  std::memset (Db, 0xAB, sizeof (Db));
  PXE_CDB  Cdb = Command (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Cpb, sizeof (Cpb), Db, 6);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // TxBufCnt starts at offset 4 and is little-endian, so 127 is found whole in its low byte.
  EXPECT_EQ (Db[4], 127) << "TxBufCnt's low byte";
  for (size_t Index = 6; Index < sizeof (Db); Index++) {
    EXPECT_EQ (Db[Index], 0xAB) << Index;
  }

  // A second INITIALIZE would be refused on an initialized port, so SHUTDOWN first takes it back
  // to where INITIALIZE is accepted.
  ASSERT_EQ (Command (PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Command (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_SUCCESS)
    << "no DB at all";
}

// The two RESET flags each suppress one step: 1 leaves interrupts disabled, 2 leaves the filters
// unprogrammed. Both steps are observed through the register access log, since the stored filter
// flags stay the same whatever RESET does.
TEST_F (InitCommandTest, ResetReprogramsFiltersAndInterruptsAsItsFlagsSay) {
  BringUp ();
  Adapter->InterruptEnables = PXE_OPFLAGS_INTERRUPT_RECEIVE;

  struct Case {
    UINT16    OpFlags;
    UINT16    StatCode;
    bool      FiltersProgrammed;
    UINT32    InterruptEnable;   ///< register 0x150 afterwards, ~0 when not written
  };
  // The order is part of the test. The row with flag 1 clears InterruptEnables, as the check after
  // the loop confirms, so placed earlier it would turn the expected 3 of the later rows into 0.
  const Case  Cases[] = {
    { 3, PXE_STATCODE_INVALID_CDB, false, ~0u },
    { 2, PXE_STATCODE_SUCCESS,     false, 3   },
    { 0, PXE_STATCODE_SUCCESS,     true,  3   },
    { 1, PXE_STATCODE_SUCCESS,     true,  0   },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.OpFlags);
    // The log accumulates over commands. Without clearing it, the accesses of BringUp or of an
    // earlier row would be counted for this one.
    Port->Model.ClearAccessLog ();
    UINT16   Filters = Adapter->RxFilterFlags;
    PXE_CDB  Cdb     = Command (PXE_OPCODE_RESET, Each.OpFlags);
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    EXPECT_EQ (Adapter->RxFilterFlags, Filters);
    // Programming the filters involves reading the control register, so the presence of a read in
    // the log is taken as the sign that the step ran. The expected value is negated because the
    // left side asks whether the log is empty.
    EXPECT_EQ (Accesses (Regs::FILTER_CONTROL, AccessKind::Read).empty (), !Each.FiltersProgrammed);
    auto  Writes = Accesses (Regs::INTERRUPT_ENABLE, AccessKind::Write);
    if (Each.InterruptEnable == ~0u) {
      EXPECT_TRUE (Writes.empty ());
    } else {
      ASSERT_EQ (Writes.size (), 1u);
      EXPECT_EQ (Writes[0].Value, Each.InterruptEnable);
    }
  }

  EXPECT_EQ (Adapter->InterruptEnables, 0);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);
}

// Runs the port down in the order the states demand, SHUTDOWN and then STOP. While the port is
// busy SHUTDOWN and RESET are refused and the state stays INITIALIZED, so the later SHUTDOWN still
// has something to do.
TEST_F (InitCommandTest, ShutdownThenStopStopsThePortAndBusyRefusesBoth) {
  BringUp ();
  Adapter->AdapterBusy = 1;
  EXPECT_EQ (Command (PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_BUSY);
  EXPECT_EQ (Command (PXE_OPCODE_RESET).StatCode, PXE_STATCODE_BUSY);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);
  Adapter->AdapterBusy = 0;

  PXE_CDB  Down = Command (PXE_OPCODE_SHUTDOWN);
  EXPECT_EQ (Down.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Down.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  EXPECT_EQ (Adapter->RxFilterFlags, 0);
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Command (PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  // GET_STATE returns the state in the low bits of StatFlags. STOPPED is 0 there, so the expected
  // word is the bare completion status, 0xC000.
  EXPECT_EQ (Command (PXE_OPCODE_GET_STATE).StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATE_STOPPED);
}

// OpFlags uses 0x8000 to enable, 0x4000 to disable and neither to read; the low bits name the
// interrupts, 1 for receive and 2 for transmit. A successful reply returns the resulting set in
// the low bits of StatFlags.
TEST_F (FilterCommandTest, InterruptEnablesReplaceDisableOrRead) {
  BringUp ();

  struct Case {
    UINT16    OpFlags;
    UINT16    StatCode;
    UINT16    StatFlags;
    UINT32    Register;   ///< 0x150 written, ~0 when not
  };
  // The rows build on each other. After 0x8001 the read returns 0xC001, and 0x8002 then returns
  // 0xC002 and not 0xC003, which shows that enabling replaces the set and does not add to it. The
  // register gets 3 for either interrupt alone as well as for both. Refused rows write nothing,
  // and disabling without naming an interrupt, 0x4000, is among them.
  const Case  Cases[] = {
    { 0x8003, PXE_STATCODE_SUCCESS,     0xC003, 3   },
    { 0x8001, PXE_STATCODE_SUCCESS,     0xC001, 3   },
    { 0x0000, PXE_STATCODE_SUCCESS,     0xC001, ~0u },
    { 0x8004, PXE_STATCODE_INVALID_CDB, 0x8000, ~0u },
    { 0x4000, PXE_STATCODE_INVALID_CDB, 0x8000, ~0u },
    { 0xC001, PXE_STATCODE_INVALID_CDB, 0x8000, ~0u },
    { 0x8002, PXE_STATCODE_SUCCESS,     0xC002, 3   },
    { 0x4003, PXE_STATCODE_SUCCESS,     0xC000, 0   },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.OpFlags);
    Port->Model.ClearAccessLog ();
    PXE_CDB  Cdb = Command (PXE_OPCODE_INTERRUPT_ENABLES, Each.OpFlags);
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    EXPECT_EQ (Cdb.StatFlags, Each.StatFlags);
    auto  Writes = Accesses (Regs::INTERRUPT_ENABLE, AccessKind::Write);
    // ~0 serves as the marker for no write expected, so a row cannot ask for a real write of
    // 0xFFFFFFFF.
    if (Each.Register == ~0u) {
      EXPECT_TRUE (Writes.empty ());
    } else {
      ASSERT_EQ (Writes.size (), 1u);
      EXPECT_EQ (Writes[0].Value, Each.Register);
    }
  }
}

// Each request breaks one rule on how operation, filters and CPB may be combined. Flags and
// multicast count are compared after every refusal, so a check that came after a partial update
// would be noticed.
TEST_F (FilterCommandTest, ReceiveFilterRequestsAreCheckedBeforeAnythingChanges) {
  BringUp ();
  PXE_CPB_RECEIVE_FILTERS  List;
  std::memset (&List, 0, sizeof (List));
  std::memcpy (&List.MCastList[0], MCAST_A, 6);

  struct Case {
    const char    *What;
    UINT16        OpFlags;
    UINT16        CpbSize;
  };
  // A CPB size of 32 is one address slot, because a PXE_MAC_ADDR takes 32 bytes although an
  // Ethernet address fills only six of them. A list may come only with an enable that names
  // FILTERED and does not also reset the list.
  const Case  Refused[] = {
    { "enable without a filter",                         ENABLE,                                  0  },
    { "filtered multicast without any list",             ENABLE | FILTERED,                       0  },
    { "filtered and all multicast together",             ENABLE | FILTERED | ALLMULTI,            32 },
    { "a list with all multicast",                       ENABLE | ALLMULTI,                       32 },
    { "a list without filtered multicast",               ENABLE | BCAST,                          32 },
    { "filtered multicast with the list reset",          ENABLE | FILTERED | RESET_MC,            32 },
    { "disable with a CPB",                              DISABLE | BCAST,                         32 },
    { "read with a filter",                              BCAST,                                   0  },
    { "read with a CPB",                                 0,                                       32 },
    { "both operation bits",                             ENABLE | DISABLE | BCAST,                0  },
  };

  for (const Case &Each : Refused) {
    SCOPED_TRACE (Each.What);
    UINT16   Before = Adapter->RxFilterFlags;
    PXE_CDB  Cdb    = Command (PXE_OPCODE_RECEIVE_FILTERS, Each.OpFlags, &List, Each.CpbSize);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
    EXPECT_EQ (Adapter->RxFilterFlags, Before);
    EXPECT_EQ (Adapter->McastCount, 0);
  }

  // The request is well formed and is sent without a CPB, so the busy flag alone accounts for the
  // refusal.
  Adapter->AdapterBusy = 1;
  EXPECT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, ENABLE | PROMISC).StatCode, PXE_STATCODE_BUSY);
  Adapter->AdapterBusy = 0;
}

// The adapter stores at most eight addresses of 32 bytes, 256 bytes in all. Nine make 288 bytes
// and are refused as a whole, not cut down to eight. The full list of eight is then accepted,
// which pins the limit from both sides.
TEST_F (FilterCommandTest, MoreThanEightMulticastAddressesAreRefusedAndNothingIsOverwritten) {
  BringUp ();
  // Filling with 0x01 sets the multicast bit in the first byte of each entry, so the entries pass
  // as multicast addresses and only their number is at fault.
  std::vector<uint8_t>  Big (9 * sizeof (PXE_MAC_ADDR), 0x01);
  std::vector<uint8_t>  Eight (8 * sizeof (PXE_MAC_ADDR), 0);
  for (int Index = 0; Index < 8; Index++) {
    // Entries are 32 bytes apart. The eight addresses run from 01-00-5E-00-00-00 to
    // 01-00-5E-00-00-07, and the remaining 26 bytes of each slot stay zero, so the whole 256 bytes
    // can be compared with the stored list.
    std::memcpy (&Eight[Index * 32], MCAST_A, 6);
    Eight[Index * 32 + 5] = static_cast<uint8_t>(Index);
  }

  UINT16  RxNext = Adapter->RxNextIndex;
  UINT16  TxNext = Adapter->TxNextToUse;
  PXE_CDB Cdb    = Command (PXE_OPCODE_RECEIVE_FILTERS, ENABLE | FILTERED, Big.data (), static_cast<UINT16>(Big.size ()));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Adapter->McastCount, 0);
  EXPECT_EQ (Adapter->RxNextIndex, RxNext) << "the fields after the list are intact";
  EXPECT_EQ (Adapter->TxNextToUse, TxNext);

  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, ENABLE | FILTERED, Eight.data (), static_cast<UINT16>(Eight.size ()));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Adapter->McastCount, 8);
  EXPECT_EQ (0, std::memcmp (Adapter->McastList, Eight.data (), Eight.size ()));
}

// Follows one list of two addresses from the CPB to the stored copy and the hardware table, back
// out through a read, and finally to its removal. Every step relies on the state left by the one
// before.
TEST_F (FilterCommandTest, MulticastListIsStoredHashedReadBackAndReset) {
  BringUp ();
  PXE_CPB_RECEIVE_FILTERS  List;
  std::memset (&List, 0, sizeof (List));
  std::memcpy (&List.MCastList[0], MCAST_A, 6);
  std::memcpy (&List.MCastList[1], MCAST_B, 6);

  PXE_CDB  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, ENABLE | FILTERED, &List, 64);
  // 0xC007 is the completion status 0xC000 plus unicast 1, broadcast 2 and filtered multicast 4.
  // The reply gives the whole active set, not just the filter this command named.
  EXPECT_EQ (Cdb.StatFlags, 0xC007);
  EXPECT_EQ (Adapter->McastCount, 2);
  // Both positions fit a 12-bit value made of the last address byte followed by four zero bits,
  // whose upper seven bits pick the word and lower five the bit. 0x01 gives 0x010, word 0 bit 16;
  // 0xFB gives 0xFB0, word 125 bit 16. Words are 4 bytes apart.
  EXPECT_NE (Port->Model.PeekRegister (Regs::MC_TABLE) & (1u << 16), 0u) << "01-00-5E-00-00-01";
  EXPECT_NE (Port->Model.PeekRegister (Regs::MC_TABLE + 4 * 125) & (1u << 16), 0u) << "01-00-5E-00-00-FB";
  EXPECT_NE (Port->Model.PeekRegister (Regs::FILTER_CONTROL) & 0x80, 0u);

  PXE_DB_RECEIVE_FILTERS  Db;
  // The 0xEE fill separates bytes the driver wrote from untouched ones, which the short read below
  // depends on.
  std::memset (&Db, 0xEE, sizeof (Db));
  // The command still succeeds when the block is too small for the list. A caller therefore cannot
  // tell from StatCode alone that no address was copied.
  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, 0, nullptr, 0, &Db, 32);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Db.MCastList[0][0], 0xEE) << "a 32-byte DB cannot hold two addresses: nothing copied";
  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, 0, nullptr, 0, &Db, 64);
  EXPECT_EQ (0, std::memcmp (Db.MCastList[0], MCAST_A, 6));
  EXPECT_EQ (0, std::memcmp (Db.MCastList[1], MCAST_B, 6));
  EXPECT_EQ (Cdb.StatFlags, 0xC007);

  //
  // Enabling broadcast again without a CPB keeps the stored list.
  //
  EXPECT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, ENABLE | BCAST).StatFlags, 0xC007);
  EXPECT_EQ (Adapter->McastCount, 2);

  // Resetting the list also drops the filtered multicast bit, taking the reply from 0xC007 to
  // 0xC003. Unicast and broadcast stay active.
  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, DISABLE | RESET_MC);
  EXPECT_EQ (Cdb.StatFlags, 0xC003);
  EXPECT_EQ (Adapter->McastCount, 0);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::FILTER_CONTROL) & 0x80, 0u) << "table filtering off";

  // With these last two filters gone, receiving itself is turned off: RxEnabled falls, the
  // broadcast bit 0x400 is cleared and the receive tail goes back to 0.
  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, DISABLE | UNICAST | BCAST);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE) << "reception off: no filter bits";
  EXPECT_FALSE (Adapter->RxEnabled);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::FILTER_CONTROL) & 0x400, 0u);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::RX_TAIL), 0u);
}

// Checks that each flag reaches its own control bit and that enabling and disabling change only
// the filters they name. Unicast remains set throughout, so reception stays enabled even when all
// three control bits are clear.
TEST_F (FilterCommandTest, FilterRegisterBitsFollowTheFlags) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  struct Case {
    UINT16    OpFlags;
    UINT32    Bits;        ///< bits 8..10 of 0x15000 afterwards
    UINT16    StatFlags;
  };
  // The rows are cumulative. Row two adds promiscuous 0x08 and all multicast 0x10 to 0x03, giving
  // 0xC01B and control bits 0x700. Dropping promiscuous removes 0x200 and leaves 0x500, so 0x100
  // belongs to all multicast and 0x400 to broadcast. The last row disables nothing by name and has
  // to change nothing.
  const Case  Cases[] = {
    { ENABLE | BCAST,              0x400, 0xC003 },
    { ENABLE | PROMISC | ALLMULTI, 0x700, 0xC01B },
    { DISABLE | PROMISC,           0x500, 0xC013 },
    { DISABLE | ALLMULTI | BCAST,  0x000, 0xC001 },
    { DISABLE,                     0x000, 0xC001 },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.OpFlags);
    PXE_CDB  Cdb = Command (PXE_OPCODE_RECEIVE_FILTERS, Each.OpFlags);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags, Each.StatFlags);
    EXPECT_EQ (Port->Model.PeekRegister (Regs::FILTER_CONTROL) & 0x700, Each.Bits);
    EXPECT_TRUE (Adapter->RxEnabled);
  }
}

// Takes the station address from permanent to a new one and back, and checks it in the reply, in
// the controller register, in reception and in the adapter's own copy.
TEST_F (FilterCommandTest, StationAddressIsProgrammedResetAndReported) {
  BringUp ();
  const uint8_t  NewMac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

  // The log is emptied after BringUp so that a total of 0 proves the redundant reset touched no
  // register at all.
  Port->Model.ClearAccessLog ();
  EXPECT_EQ (Command (PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_RESET).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "already the permanent address";

  PXE_CPB_STATION_ADDRESS  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  std::memcpy (Cpb.StationAddr, NewMac, 6);
  PXE_DB_STATION_ADDRESS   Db;
  PXE_CDB  Cdb = Command (PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_WRITE, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  EXPECT_EQ (0, std::memcmp (Db.StationAddr, NewMac, 6));
  // Writing a station address must not alter the permanent one, because the later reset has
  // nothing else to return to.
  EXPECT_EQ (0, std::memcmp (Db.PermanentAddr, StationMac (), 6));
  // The address registers are reached through a selector, so slot 0 has to be chosen before RA_LOW
  // is read. Bytes 2 to 5 of NewMac, 22 33 44 55, appear with byte 2 in the most significant
  // place.
  Port->Model.MmioWrite32 (Regs::RA_SELECT, 0);
  EXPECT_EQ (Port->Model.MmioRead32 (Regs::RA_LOW), 0x22334455u) << "slot 0 holds bytes 2..5";

  //
  // The new address receives; classification still compares with the permanent one.
  //
  ASSERT_TRUE (Port->Receive (MakeFrame (NewMac, PEER_MAC, 0x0800, 64, 1)));
  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Rx;
  EXPECT_EQ (Receive (Buffer, &Rx, 2048).StatCode, PXE_STATCODE_SUCCESS);
  // The frame's destination is neither the permanent address nor a broadcast or multicast address,
  // so it falls into the remaining type, promiscuous, although no promiscuous filter was enabled
  // here.
  EXPECT_EQ (Rx.Type, PXE_FRAME_TYPE_PROMISCUOUS);

  //
  // RESET with a DB of 10 bytes: the permanent address is back, and the DB is not written past its size.
  //
  uint8_t  Small[sizeof (PXE_DB_STATION_ADDRESS)];
  std::memset (Small, 0xAB, sizeof (Small));
  Cdb = Command (PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_RESET, nullptr, 0, Small, 10);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (0, std::memcmp (Small, StationMac (), 6));
  // Ten bytes end inside the first 32-byte address field. Everything from offset 10 on, including
  // the space for the permanent address, must keep its fill.
  for (size_t Index = 10; Index < sizeof (Small); Index++) {
    ASSERT_EQ (Small[Index], 0xAB) << Index;
  }

  EXPECT_EQ (0, std::memcmp (Adapter->Hw.StationAddress, StationMac (), 6));
}

// With loopback on, every frame sent is also received, so five transmissions give five in both
// totals. The first two go to the broadcast address, which yields 2 for each broadcast counter.
TEST_F (FilterCommandTest, StatisticsCountFramesAndNeverWritePastTheDataBlock) {
  BringUp ();
  EnableModelLoopback ();
  const uint8_t  Broadcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  for (int Index = 0; Index < 5; Index++) {
    CallerBuffer  Frame{ MakeFrame ((Index < 2) ? Broadcast : StationMac (), PEER_MAC, 0x0800, 100, 1) };
    ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
    PXE_DB_GET_STATUS  Status;
    // Collecting the finished transmit buffer after each frame keeps completed buffers from piling
    // up in the ring during the loop.
    GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  }

  EXPECT_EQ (Command (PXE_OPCODE_STATISTICS, 2).StatCode, PXE_STATCODE_INVALID_CDB);

  // 24 bytes hold the 8-byte Supported mask and the first two counters, so RxTotal, read from
  // offset 8, is the same value as Data[0] in the full structure.
  std::vector<uint8_t>  Small (24, 0xAB);
  PXE_CDB               Cdb = Command (PXE_OPCODE_STATISTICS, 0, nullptr, 0, Small.data (), 24);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  UINT64  Supported = 0;
  UINT64  RxTotal   = 0;
  std::memcpy (&Supported, &Small[0], 8);
  std::memcpy (&RxTotal, &Small[8], 8);
  // Bit n of the mask announces Data[n]. In 0x38DEF the bits 0, 6, 11 and 16 are set, which are
  // the four counters checked further down.
  EXPECT_EQ (Supported, 0x38DEFu);
  EXPECT_EQ (RxTotal, 5u);

  PXE_DB_STATISTICS  Db;
  std::memset (&Db, 0, sizeof (Db));
  Cdb = Command (PXE_OPCODE_STATISTICS, 0, nullptr, 0, &Db, sizeof (Db));
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  // No frame moved between the two reads. The driver has to keep running totals, because a value
  // taken afresh from counters that clear when read would be 0 here.
  EXPECT_EQ (Db.Data[0], 5u) << "the totals kept growing from the first read";
  EXPECT_EQ (Db.Data[6], 2u) << "received broadcast";
  EXPECT_EQ (Db.Data[11], 5u) << "sent";
  EXPECT_EQ (Db.Data[16], 2u) << "sent broadcast";

  EXPECT_EQ (Command (PXE_OPCODE_STATISTICS, PXE_OPFLAGS_STATISTICS_RESET).StatCode, PXE_STATCODE_SUCCESS);
  Command (PXE_OPCODE_STATISTICS, 0, nullptr, 0, &Db, sizeof (Db));
  EXPECT_EQ (Db.Data[0], 0u);
  EXPECT_EQ (Db.Data[11], 0u);
}

// OpFlags 0 maps an IPv4 group and 1 an IPv6 one. The test then covers NVDATA, which is answered
// as unsupported with a failed status.
TEST_F (FilterCommandTest, McastIpToMacAndNvData) {
  BringUp ();

  struct Case {
    UINT16     OpFlags;
    uint8_t    Ip[16];
    uint8_t    Mac[6];
  };
  const Case  Cases[] = {
    { 0, { 239, 255, 255, 250 },                                         { 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA } },
    { 0, { 224, 128, 0, 1 },                                             { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 } },
    { 1, { 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x0A, 0x0B, 0x0C }, { 0x33, 0x33, 0xFF, 0x0A, 0x0B, 0x0C } },
  };

  for (const Case &Each : Cases) {
    PXE_CPB_MCAST_IP_TO_MAC  Cpb;
    std::memcpy (&Cpb, Each.Ip, sizeof (Cpb));
    PXE_DB_MCAST_IP_TO_MAC   Db;
    std::memset (&Db, 0xEE, sizeof (Db));
    PXE_CDB  Cdb = Command (PXE_OPCODE_MCAST_IP_TO_MAC, Each.OpFlags, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
    EXPECT_EQ (0, std::memcmp (Db.MAC, Each.Mac, 6));
    EXPECT_EQ (Db.MAC[6], 0xEE) << "only six bytes written";
  }

  PXE_CDB  Nv = Command (PXE_OPCODE_NVDATA, 0);
  EXPECT_EQ (Nv.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ (Nv.StatCode, PXE_STATCODE_UNSUPPORTED);
}

// The fixed part of the block is 8 bytes, and addresses of transmitted buffers follow at 8 bytes
// each. Anything shorter than the fixed part is refused, while sizes in between, such as 12, are
// accepted.
TEST_F (DataCommandTest, GetStatusDataBlockSizes) {
  BringUp ();

  struct Case {
    UINT16    DbSize;
    UINT16    OpFlags;
    UINT16    StatCode;
    UINT16    StatFlags;
    UINT16    DbSizeAfter;
  };
  // OpFlags 2 asks for transmitted buffers, and bit 0x20 in the reply says that none were written.
  // It appears even in the refused 7-byte case. In the last row DBsize drops from 16 to 8, because
  // with no address returned only the fixed part was used.
  const Case  Cases[] = {
    { 0,  0, PXE_STATCODE_INVALID_CDB, 0x8000, 0 },
    { 4,  0, PXE_STATCODE_INVALID_CDB, 0x8000, 4 },
    { 7,  2, PXE_STATCODE_INVALID_CDB, 0x8020, 7 },
    { 8,  0, PXE_STATCODE_SUCCESS,     0xC000, 8 },
    { 8,  2, PXE_STATCODE_SUCCESS,     0xC020, 8 },
    { 12, 0, PXE_STATCODE_SUCCESS,     0xC000, 12 },
    { 16, 2, PXE_STATCODE_SUCCESS,     0xC020, 8 },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (::testing::Message () << "DBsize " << Each.DbSize << " OpFlags " << Each.OpFlags);
    uint8_t  Db[24];
    std::memset (Db, 0xAB, sizeof (Db));
    PXE_CDB  Cdb = Command (PXE_OPCODE_GET_STATUS, Each.OpFlags, nullptr, 0, Db, Each.DbSize);
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    EXPECT_EQ (Cdb.StatFlags, Each.StatFlags);
    EXPECT_EQ (Cdb.DBsize, Each.DbSizeAfter);
    // After a success only the first 8 bytes may have changed; after a refusal the whole block
    // must still hold the fill, hence the two starting points.
    for (size_t Index = (Each.StatCode == PXE_STATCODE_SUCCESS) ? 8 : 0; Index < sizeof (Db); Index++) {
      ASSERT_EQ (Db[Index], 0xAB) << Index;
    }
  }

  Adapter->AdapterBusy = 1;
  EXPECT_EQ (Command (PXE_OPCODE_GET_STATUS, 0, nullptr, 0, nullptr, 0).StatCode, PXE_STATCODE_BUSY) << "before the DB is looked at";
  Adapter->AdapterBusy = 0;
}

// Two transmissions are complete but the block has room for (16 - 8) / 8 = 1 address. The room has
// to be worked out from the DBsize the caller gave, since writing the block changes that very
// field in the CDB.
TEST_F (DataCommandTest, GetStatusHandsBackNoMoreAddressesThanItsDataBlockHoldsWhenTheBlockCoversTheCdb) {
  BringUp ();
  EnableModelLoopback ();
  // The frames are addressed to this station and looped back, so one is waiting when GET_STATUS
  // runs and RxFrameLen becomes 64 instead of 0.
  CallerBuffer  First{ MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 1) };
  CallerBuffer  Second{ MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 2) };
  ASSERT_EQ (Transmit (First).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Transmit (Second).StatCode, PXE_STATCODE_SUCCESS);

  //
  // A 16-byte DB, room for one address, laid over the CDB from its CPBsize
  // on: RxFrameLen of the frame that came back lands on CPBsize and DBsize.
  // The CDB, packed, sits 4 bytes into an aligned buffer, so that the DB's
  // addresses are aligned.
  //
  alignas (8) uint8_t  Storage[64];
  PXE_CDB              *Cdb = reinterpret_cast<PXE_CDB *>(Storage + OFFSET_OF (PXE_CDB, CPBsize));
  PXE_CDB              Given = MakeCdb (static_cast<UINT16>(Private->Nii.IfNum), PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS);
  Given.DBsize = 16;
  // The block starts at offset 4 of the CDB. Written there as a 32-bit little-endian value, 64
  // leaves 64 in CPBsize and 0 in DBsize, so a count derived from DBsize after that write would no
  // longer start from 16.
  Given.DBaddr = reinterpret_cast<UINT64>(Cdb) + OFFSET_OF (PXE_CDB, CPBsize);
  std::memcpy (Cdb, &Given, sizeof (Given));
  CallPxeEntry (reinterpret_cast<UINT64>(Cdb));

  PXE_DB_GET_STATUS  Status;
  // This call uses an ordinary block apart from its CDB. Finding the second address here shows
  // that the overlapping call consumed exactly one completed buffer.
  PXE_CDB            Next = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  ASSERT_EQ (Next.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Next.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN, 0) << "the second frame was left for this call";
  // One address was returned: 8 bytes of fixed part plus 8 for the address.
  EXPECT_EQ (Next.DBsize, 16);
  EXPECT_EQ (Status.TxBuffer[0], Second.Address ());
}

TEST_F (DataCommandTest, GetStatusReportsTheMediaStateItWasAskedForWhenItsDataBlockCoversTheCdb) {
  BringUp ();
  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 1)));
  Port->Model.SetLinkUp (false);

  //
  // The DB starts at the CDB: RxFrameLen, 64, lands on OpCode and OpFlags.
  // The media state was asked for, and the link is down.
  //
  PXE_CDB  Cdb = MakeCdb (static_cast<UINT16>(Private->Nii.IfNum), PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_MEDIA_STATUS);
  // Eight bytes reach from OpCode through DBsize, so StatCode and StatFlags lie outside the block.
  // The 64 turns OpFlags into 0, which is why the media request must be remembered from before the
  // block is written.
  Cdb.DBsize = 8;
  Cdb.DBaddr = reinterpret_cast<UINT64>(&Cdb);
  CallPxeEntry (Cdb);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATUS_NO_MEDIA);
  EXPECT_EQ (reinterpret_cast<PXE_DB_GET_STATUS *>(&Cdb)->RxFrameLen, 64u);
  Port->Model.SetLinkUp (true);
}

// Covers the interrupt causes first and the media state afterwards. Both groups depend on
// GET_STATUS consuming what it reports, so a repeated call returns only what is new.
TEST_F (DataCommandTest, GetStatusInterruptAndMediaStatus) {
  BringUp ();
  uint8_t  Db[8];

  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 1)));
  PXE_CDB  Cdb = Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS, nullptr, 0, Db, 8);
  // A single received frame reports receive and transmit together; the two causes are not told
  // apart in this reply.
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATUS_RECEIVE | PXE_STATFLAGS_GET_STATUS_TRANSMIT);
  EXPECT_EQ (Port->Model.PeekRegister (Regs::INTERRUPT_ENABLE), 0xFFFFFFFFu);
  Cdb = Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS, nullptr, 0, Db, 8);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE) << "the causes were taken";

  //
  // A link change with the link up re-applies the multicast list and restarts transmission.
  //
  Port->Model.SetLinkUp (false);
  // The call with the link down takes that event out of the status block. What the next call finds
  // therefore comes from the link returning.
  Cdb = Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS | PXE_OPFLAGS_GET_MEDIA_STATUS, nullptr, 0, Db, 8);
  EXPECT_NE (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0);
  Port->Model.SetLinkUp (true);
  // Cleared after the link is back, so the write looked for below can only come from the
  // GET_STATUS that handles the change.
  Port->Model.ClearAccessLog ();
  Cdb = Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS | PXE_OPFLAGS_GET_MEDIA_STATUS, nullptr, 0, Db, 8);
  EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0);
  EXPECT_FALSE (Accesses (0x11008, AccessKind::Write).empty ()) << "transmit restarted after the link came back";
  // Word 1 of the status block holds the pending events and must read zero once they have been
  // handled.
  EXPECT_EQ (reinterpret_cast<volatile UINT32 *>(Adapter->StatusBlock.HostAddress)[1], 0u);
}

//
// The controller writes status-block events by DMA at any time. The status
// block's page is made read-only; the first write into it faults, and the
// handler plays the controller: it sets a link event in word 1, then lets
// the write through. An event taken by one exchange is seen; one read
// before and zeroed after would be lost.
//
struct EventDuringTake {
  // Static because a signal handler gets no pointer to the object. Only one instance may exist at
  // a time, as a second would overwrite the saved address and the saved handler.
  static inline volatile UINT32  *Word;
  static inline void             *Page;
  static inline struct sigaction Previous;

  static void
  Handler (int, siginfo_t *, void *)
  {
    // The page must become writable before the event is stored, or the store would fault inside
    // the handler itself. When the handler returns, the interrupted instruction runs again and now
    // works on the word with 0x100 in it.
    mprotect (Page, EFI_PAGE_SIZE, PROT_READ | PROT_WRITE);
    *Word |= 0x100;
  }

  explicit EventDuringTake (AdapterData *Adapter)
  {
    Word = reinterpret_cast<volatile UINT32 *>(Adapter->StatusBlock.HostAddress) + 1;
    // mprotect takes a page-aligned address, so the offset within the page is masked off. The
    // protection covers the whole page, and the first write anywhere in it triggers the handler,
    // not just one to word 1.
    Page = reinterpret_cast<void *>(Adapter->StatusBlock.HostAddress & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1));
    struct sigaction  Action;
    std::memset (&Action, 0, sizeof (Action));
    Action.sa_sigaction = Handler;
    // SA_SIGINFO selects the three-argument handler form that sa_sigaction is set to.
    Action.sa_flags     = SA_SIGINFO;
    // The handler is installed before the page is locked, so a write can never fault while the
    // previous handler is still in charge.
    sigaction (SIGSEGV, &Action, &Previous);
    mprotect (Page, EFI_PAGE_SIZE, PROT_READ);
  }

  ~EventDuringTake ()
  {
    // Undone in reverse: the page is unlocked first, which also covers the case that no write ever
    // reached the handler, and the previous handler is put back afterwards.
    mprotect (Page, EFI_PAGE_SIZE, PROT_READ | PROT_WRITE);
    sigaction (SIGSEGV, &Previous, nullptr);
  }
};

TEST_F (DataCommandTest, AnEventWrittenWhileGetStatusTakesTheStatusBlockIsNotLost) {
  BringUp ();
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 64, 1) };
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS) << "a queue event for GET_STATUS to take";
  // Word 1 starts at zero, so a link event found in it later can have come only from the handler.
  ASSERT_EQ (reinterpret_cast<volatile UINT32 *>(Adapter->StatusBlock.HostAddress)[1], 0u);

  uint8_t  Db[8];
  Port->Model.ClearAccessLog ();
  {
    // The inner scope ends right after the command, so protection and handler are gone before the
    // results are examined.
    EventDuringTake  Event (Adapter);
    EXPECT_EQ (Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS, nullptr, 0, Db, 8).StatCode, PXE_STATCODE_SUCCESS);
  }

  // This check is the one that tells the two behaviours apart. Word 1 would end at zero even if
  // the event had been overwritten unseen, but transmission would not have been restarted.
  EXPECT_FALSE (Accesses (0x11008, AccessKind::Write).empty ()) << "the link event was seen: transmit restarted";
  EXPECT_EQ (reinterpret_cast<volatile UINT32 *>(Adapter->StatusBlock.HostAddress)[1], 0u);
}

// Combines the length rules of FILL_HEADER with the order in which TRANSMIT and RECEIVE refuse.
// The 64-byte area is shared: the fragmented form writes at its start, the whole form at offset
// 32.
TEST_F (DataCommandTest, FillHeaderTransmitAndReceiveRefusals) {
  BringUp ();
  uint8_t  Header[64];
  std::memset (Header, 0xEE, sizeof (Header));

  PXE_CPB_FILL_HEADER_FRAGMENTED  Frag;
  std::memset (&Frag, 0, sizeof (Frag));
  std::memcpy (Frag.DestAddr, PEER_MAC, 6);
  std::memcpy (Frag.SrcAddr, StationMac (), 6);
  const uint8_t  Ip[2] = { 0x08, 0x00 };
  // The protocol is copied as bytes and not assigned as a number, which keeps it in network order
  // whatever the byte order of the host.
  std::memcpy (&Frag.Protocol, Ip, 2);
  Frag.FragCnt              = 1;
  Frag.FragDesc[0].FragAddr = reinterpret_cast<UINT64>(Header);
  // An Ethernet header takes 6 + 6 + 2 = 14 bytes and has to fit in the first fragment. 13 is one
  // short and must leave the buffer untouched.
  Frag.FragDesc[0].FragLen  = 13;
  EXPECT_EQ (Command (PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Header[0], 0xEE);
  Frag.FragDesc[0].FragLen = 14;
  EXPECT_EQ (Command (PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (0, std::memcmp (Header, PEER_MAC, 6));
  EXPECT_EQ (0, std::memcmp (Header + 6, StationMac (), 6));
  EXPECT_EQ (Header[12], 0x08);
  EXPECT_EQ (Header[13], 0x00);
  EXPECT_EQ (Header[14], 0xEE);
  // The descriptor is still valid, so the refusal comes from the fragment count of 0 alone.
  Frag.FragCnt = 0;
  EXPECT_EQ (Command (PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, &Frag, sizeof (Frag)).StatCode, PXE_STATCODE_INVALID_CDB);

  PXE_CPB_FILL_HEADER  Whole;
  std::memset (&Whole, 0, sizeof (Whole));
  std::memcpy (Whole.DestAddr, PEER_MAC, 6);
  Whole.MediaHeader = reinterpret_cast<UINT64>(Header + 32);
  std::memcpy (&Whole.Protocol, Ip, 2);
  EXPECT_EQ (Command (PXE_OPCODE_FILL_HEADER, 0, &Whole, sizeof (Whole)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (0, std::memcmp (Header + 32, PEER_MAC, 6));
  EXPECT_EQ (Header[32 + 12], 0x08);

  Adapter->AdapterBusy = 1;
  // The port is busy here as well, so the answer shows that the CPB size is checked ahead of the
  // busy flag.
  EXPECT_EQ (Command (PXE_OPCODE_TRANSMIT, 0).StatCode, PXE_STATCODE_INVALID_CDB) << "CPBsize 0 is refused first";
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 64, 1) };
  EXPECT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_BUSY);
  CallerBuffer    Buffer{ std::vector<uint8_t>(64) };
  PXE_DB_RECEIVE  Db;
  EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_BUSY);
  Adapter->AdapterBusy = 0;

  ASSERT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, DISABLE | UNICAST | BCAST).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_NOT_INITIALIZED) << "initialized, but no filter enabled";
}


// Each request is complete in memory, but its stated CPB size or buffer address is not acceptable.
// The driver has to go by the stated size; reading on would find plausible data and go unnoticed
// without these checks.
TEST_F (DataCommandTest, ParameterBlocksTooShortForWhatIsReadAreRefused) {
  BringUp ();
  uint8_t  Header[16];
  std::memset (Header, 0xEE, sizeof (Header));

  PXE_CPB_FILL_HEADER_FRAGMENTED  Frag;
  std::memset (&Frag, 0, sizeof (Frag));
  Frag.FragCnt              = 1;
  Frag.FragDesc[0].FragAddr = reinterpret_cast<UINT64>(Header);
  Frag.FragDesc[0].FragLen  = 14;
  PXE_CPB_FILL_HEADER  Whole;
  std::memset (&Whole, 0, sizeof (Whole));
  Whole.MediaHeader = reinterpret_cast<UINT64>(Header);
  // Copied after the valid block is filled in, so the copy differs from it only by the missing
  // buffer address.
  PXE_CPB_FILL_HEADER_FRAGMENTED  NoFragmentBuffer = Frag;
  NoFragmentBuffer.FragDesc[0].FragAddr = 0;
  PXE_CPB_FILL_HEADER  NoHeaderBuffer = Whole;
  NoHeaderBuffer.MediaHeader = 0;

  CallerBuffer                 Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 64, 1) };
  PXE_CPB_TRANSMIT_FRAGMENTS   Fragments;
  std::memset (&Fragments, 0, sizeof (Fragments));
  Fragments.FragCnt = 3;
  for (auto &Desc : Fragments.FragDesc) {
    Desc.FragAddr = Frame.Address ();
    Desc.FragLen  = 20;
  }
  PXE_CPB_TRANSMIT  Single;
  std::memset (&Single, 0, sizeof (Single));
  Single.FrameAddr = Frame.Address ();
  Single.DataLen   = 64;
  PXE_CPB_STATION_ADDRESS  Station;
  // 0x5A has bit 0 clear, so the bytes form a valid unicast address. Only the stated size of 4,
  // less than the 6 bytes of an address, gives cause for refusal.
  std::memset (&Station, 0x5A, sizeof (Station));

  // Size of a block with two descriptors, while FragCnt says three. The third does exist in the
  // structure behind it, so the refusal must come from comparing the count with the size.
  const UINTN  TwoFragments = OFFSET_OF (PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc) + 2 * sizeof (Fragments.FragDesc[0]);
  struct Case {
    const char  *Name;
    UINT16      OpCode;
    UINT16      OpFlags;
    VOID        *Cpb;
    UINTN       CpbSize;
  } const  Cases[] = {
    { "fragmented header, block ends before the first fragment", PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, &Frag, OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc) },
    { "fragmented header without a buffer", PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, &NoFragmentBuffer, sizeof (NoFragmentBuffer) },
    { "whole header, block shorter than its structure", PXE_OPCODE_FILL_HEADER, 0, &Whole, sizeof (Whole) - 4 },
    { "whole header without a buffer", PXE_OPCODE_FILL_HEADER, 0, &NoHeaderBuffer, sizeof (NoHeaderBuffer) },
    { "transmit, block shorter than its structure", PXE_OPCODE_TRANSMIT, 0, &Single, sizeof (Single) - 4 },
    { "transmit of three fragments, block holds two", PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Fragments, TwoFragments },
    { "station address from a 4-byte block", PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_WRITE, &Station, 4 },
  };

  // Taken before the loop, so that the check after it covers both refused transmissions at once.
  const UINT16  NextSlot = Adapter->TxNextToUse;
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    PXE_CDB  Cdb = Command (C.OpCode, C.OpFlags, C.Cpb, C.CpbSize);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  }

  EXPECT_EQ (Header[0], 0xEE) << "no header written";
  EXPECT_EQ (Adapter->TxNextToUse, NextSlot) << "nothing queued";
  EXPECT_EQ (0, std::memcmp (Adapter->Hw.StationAddress, StationMac (), 6)) << "station address kept";
}

}
}
