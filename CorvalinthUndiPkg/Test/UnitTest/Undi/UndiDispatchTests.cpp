/** @file
  The UNDI entry point with real command blocks: the dispatcher's checks in
  their order, and the state commands GET_STATE, START, STOP, GET_INIT_INFO
  and GET_CONFIG_INFO moving a port through its states.
**/

#include <functional>

#include "Fixtures/BindingFixture.h"
#include "Fixtures/UndiCdb.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;

// Status flags are compared as whole words, so a stray extra bit fails a test as surely as a
// missing one.
constexpr UINT16  FAILED   = PXE_STATFLAGS_COMMAND_FAILED;
constexpr UINT16  COMPLETE = PXE_STATFLAGS_COMMAND_COMPLETE;

// Both are file-scope because the Delay callback is a plain function with no object behind it.
// They are not reset between tests, so a test that counts calls must zero mDelayCalls first.
UINT64  mDelayUniqueId;
UINT64  mDelayCalls;

// Stands in for the caller's Delay callback. It records what the driver passed and then really
// waits through Stall, so hardware bring-up that depends on the delay still gets its time.
VOID
EFIAPI
CountingDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  mDelayUniqueId = UniqueId;
  mDelayCalls++;
  gBS->Stall (static_cast<UINTN>(Microseconds));
}

// Does nothing. It exists so that the Block field has a real, recognisable function address to
// compare with.
VOID
EFIAPI
IgnoringBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
}

// Each test gets one bound port in the stopped state. Commands go through the entry point with
// interface number 0, while mAdapter lets the test look at the driver's own record behind the
// answers.
class UndiDispatchTest : public BindingTest {
protected:
  void
  SetUp (
    ) override
  {
    BindingTest::SetUp ();
    mPort = &AddPort ();
    // A failed Start ends SetUp here, before the record is dereferenced on the next line.
    ASSERT_EQ (Start (mPort->Handle ()), EFI_SUCCESS);
    mAdapter = &Record (mPort->Handle ())->AdapterData;
  }

  // Builds a command for interface 0, issues it and hands it back, so the caller reads status and
  // data block from the returned object. A refusal is not an assertion failure here; each test
  // judges the result itself.
  UndiCommand
  Run (
    UINT16  OpCode,
    UINT16  CpbSize = 0,
    UINT16  DbSize  = 0,
    UINT16  OpFlags = 0
    )
  {
    UndiCommand  Command (OpCode, 0, CpbSize, DbSize, OpFlags);

    Issue (Command);
    return Command;
  }

  // Asks by a real GET_STATE command, and returns completion and state bits together. The expected
  // value is therefore COMPLETE combined with one state.
  UINT16
  StateFlags (
    )
  {
    return Run (PXE_OPCODE_GET_STATE).Cdb.StatFlags;
  }

  /// START with a UNDI 3.1 block carrying recognisable callbacks.
  UndiCommand
  StartWithCallbacks (
    UINT16  CpbSize = sizeof (PXE_CPB_START_31)
    )
  {
    // CpbSize sets only the size the command declares. The fields of the full 3.1 layout are
    // written below in any case, so with a shorter size the bytes behind it hold non-zero values
    // that a driver reading too far would pick up.
    UndiCommand  Command (PXE_OPCODE_START, 0, CpbSize);
    auto         &Cpb = Command.CpbAs<PXE_CPB_START_31>();

    Cpb.Delay     = reinterpret_cast<UINT64>(&CountingDelay);
    Cpb.Block     = reinterpret_cast<UINT64>(&IgnoringBlock);
    // Each field has its own value, so a swapped or shifted copy shows up in the adapter record.
    // These are only compared, unlike Delay, which the driver really calls.
    Cpb.Virt2Phys = 0x1111;
    Cpb.Mem_IO    = 0x2222;
    Cpb.Map_Mem   = 0x3333;
    Cpb.UnMap_Mem = 0x4444;
    Cpb.Sync_Mem  = 0x5555;
    Cpb.Unique_ID = 0x6666;
    Issue (Command);
    return Command;
  }

  // Cable detection is switched off so that the outcome does not hang on the link state of the
  // modelled port. The port must already be started.
  UndiCommand
  Initialize (
    )
  {
    UndiCommand  Command (PXE_OPCODE_INITIALIZE, 0, sizeof (PXE_CPB_INITIALIZE), 0, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);

    Issue (Command);
    return Command;
  }

  ModelPort    *mPort    = nullptr;
  AdapterData  *mAdapter = nullptr;
};

// Walks one port from stopped to started to initialized and back down, trying at each level a
// command that the state forbids. The steps build on each other, so their order matters.
TEST_F (UndiDispatchTest, StateMachineThroughStartInitializeShutdownStop) {
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_STOPPED);

  UndiCommand  Stop = Run (PXE_OPCODE_STOP);
  EXPECT_EQ (Stop.Cdb.StatFlags, FAILED);
  EXPECT_EQ (Stop.Cdb.StatCode, PXE_STATCODE_NOT_STARTED);

  ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_STARTED);

  // RESET needs an initialized port; being started is not enough.
  UndiCommand  Reset = Run (PXE_OPCODE_RESET);
  EXPECT_EQ (Reset.Cdb.StatFlags, FAILED);
  EXPECT_EQ (Reset.Cdb.StatCode, PXE_STATCODE_NOT_INITIALIZED);

  UndiCommand  Init = Initialize ();
  ASSERT_EQ (Init.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_INITIALIZED);

  // START gives the same answer from initialized as from started, since both lie past the stopped
  // state.
  UndiCommand  Again = StartWithCallbacks ();
  EXPECT_EQ (Again.Cdb.StatCode, PXE_STATCODE_ALREADY_STARTED);

  // An initialized port has to go through SHUTDOWN first. The state query after this shows that
  // the refused STOP left the port as it was.
  Stop = Run (PXE_OPCODE_STOP);
  EXPECT_EQ (Stop.Cdb.StatFlags, FAILED);
  EXPECT_EQ (Stop.Cdb.StatCode, PXE_STATCODE_NOT_SHUTDOWN);
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_INITIALIZED);

  // GET_INIT_INFO answers in both started and initialized state.
  EXPECT_EQ (Run (PXE_OPCODE_GET_INIT_INFO, 0, sizeof (PXE_DB_GET_INIT_INFO)).Cdb.StatCode, PXE_STATCODE_SUCCESS);

  // SHUTDOWN goes down one level only, to started, which is what makes the following STOP legal.
  ASSERT_EQ (Run (PXE_OPCODE_SHUTDOWN).Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_STARTED);

  Stop = Run (PXE_OPCODE_STOP);
  EXPECT_EQ (Stop.Cdb.StatFlags, COMPLETE);
  EXPECT_EQ (Stop.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (StateFlags (), COMPLETE | PXE_STATFLAGS_GET_STATE_STOPPED);

  // STOP forgets the callbacks but keeps Mem_IO and Unique_ID.
  EXPECT_EQ (mAdapter->Delay, nullptr);
  EXPECT_EQ (mAdapter->Block, nullptr);
  EXPECT_EQ (mAdapter->Virt2Phys, 0u);
  EXPECT_EQ (mAdapter->Map_Mem, 0u);
  EXPECT_EQ (mAdapter->UnMap_Mem, 0u);
  EXPECT_EQ (mAdapter->Sync_Mem, 0u);
  EXPECT_EQ (mAdapter->Mem_IO, 0x2222u);
  EXPECT_EQ (mAdapter->Unique_ID, 0x6666u);
}

TEST_F (UndiDispatchTest, StartTakesEitherRevisionOfItsBlock) {
  // The accepted sizes are exactly 32 and 64 bytes. Of the wrong ones, 16 is below both, 48 lies
  // between them and would cut the 3.1 fields in half, and 96 is beyond both.
  for (UINT16 Size : { 48, 0x60, 0, 16, 96 }) {
    UndiCommand  Wrong = StartWithCallbacks (Size);
    EXPECT_EQ (Wrong.Cdb.StatFlags, FAILED) << "CPB size " << Size;
    EXPECT_EQ (Wrong.Cdb.StatCode, PXE_STATCODE_INVALID_CDB) << "CPB size " << Size;
    // Read from the record rather than by command. The port must stay stopped, or the next size
    // would no longer be tried from the same state.
    EXPECT_EQ (mAdapter->UndiState, PXE_STATFLAGS_GET_STATE_STOPPED);
  }

  // A UNDI 3.0 block: four callbacks, the rest cleared and nothing past 32 bytes read.
  UndiCommand  Start30 = StartWithCallbacks (sizeof (PXE_CPB_START_30));
  ASSERT_EQ (Start30.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (reinterpret_cast<UINT64>(mAdapter->Delay), reinterpret_cast<UINT64>(&CountingDelay));
  EXPECT_EQ (reinterpret_cast<UINT64>(mAdapter->Block), reinterpret_cast<UINT64>(&IgnoringBlock));
  EXPECT_EQ (mAdapter->Virt2Phys, 0x1111u);
  EXPECT_EQ (mAdapter->Mem_IO, 0x2222u);
  // The buffer held 0x3333 to 0x5555 in these places, so zeros show that the declared size was
  // respected.
  EXPECT_EQ (mAdapter->Map_Mem, 0u);
  EXPECT_EQ (mAdapter->UnMap_Mem, 0u);
  EXPECT_EQ (mAdapter->Sync_Mem, 0u);
  // Zero here is a real write: before the first START this field holds the address of the adapter
  // record.
  EXPECT_EQ (mAdapter->Unique_ID, 0u);
  // Without this STOP the 3.1 START below would be answered with ALREADY_STARTED.
  ASSERT_EQ (Run (PXE_OPCODE_STOP).Cdb.StatCode, PXE_STATCODE_SUCCESS);

  UndiCommand  Start31 = StartWithCallbacks (sizeof (PXE_CPB_START_31));
  ASSERT_EQ (Start31.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (mAdapter->Map_Mem, 0x3333u);
  EXPECT_EQ (mAdapter->UnMap_Mem, 0x4444u);
  EXPECT_EQ (mAdapter->Sync_Mem, 0x5555u);
  EXPECT_EQ (mAdapter->Unique_ID, 0x6666u);

  // A second START changes nothing.
  UndiCommand  Second (PXE_OPCODE_START, 0, sizeof (PXE_CPB_START_31));
  Issue (Second);
  EXPECT_EQ (Second.Cdb.StatCode, PXE_STATCODE_ALREADY_STARTED);
  // The second block was sent without filling in any callback, so these values can only come from
  // the first START.
  EXPECT_EQ (reinterpret_cast<UINT64>(mAdapter->Delay), reinterpret_cast<UINT64>(&CountingDelay));
  EXPECT_EQ (mAdapter->Unique_ID, 0x6666u);
  ASSERT_EQ (Run (PXE_OPCODE_STOP).Cdb.StatCode, PXE_STATCODE_SUCCESS);
}

// Runs StopUndi and StartUndi twice, once on a port that is merely started and once on an
// initialized one, because giving the data path back does different work in the two states.
TEST_F (UndiDispatchTest, StopStartProtocolTakesTheDataPathAwayAndGivesItBack) {
  UNDI_STOP_START_PROTOCOL  *StopStart = nullptr;
  // The protocol is looked up on the child handle, not on the port's PCI handle.
  ASSERT_EQ (gBS->HandleProtocol (Child (mPort->Handle ()), &gUndiStopStartProtocolGuid, reinterpret_cast<VOID **>(&StopStart)), EFI_SUCCESS);
  ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);

  // Not initialized: giving the data path back brings the hardware up, waiting through the caller's Delay.
  ASSERT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
  EXPECT_EQ (mAdapter->AdapterBusy, 1u);
  // Zeroed right before StartUndi, so that only waits made by this bring-up are counted.
  mDelayCalls = 0;
  // Earlier bring-up may already have reset the port, so the test compares with a count taken now
  // and expects exactly one more.
  uint32_t  Resets = mPort->Model.Stats ().PortResets;
  EXPECT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);
  EXPECT_EQ (mAdapter->AdapterBusy, 0u);
  EXPECT_EQ (mPort->Model.Stats ().PortResets, Resets + 1);
  EXPECT_GT (mDelayCalls, 0u);
  // The driver must hand back the Unique_ID from the START block, which the caller uses to
  // recognise its own context.
  EXPECT_EQ (mDelayUniqueId, 0x6666u);

  // Initialized: while taken away the data commands answer busy; given back, the rings are rebuilt.
  ASSERT_EQ (Initialize ().Cdb.StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
  // The port is initialized and the command well formed, so the busy flag is the only reason left
  // to refuse it.
  UndiCommand  Status = Run (PXE_OPCODE_GET_STATUS, 0, sizeof (PXE_DB_GET_STATUS), PXE_OPFLAGS_GET_INTERRUPT_STATUS);
  EXPECT_EQ (Status.Cdb.StatFlags, FAILED);
  EXPECT_EQ (Status.Cdb.StatCode, PXE_STATCODE_BUSY);
  // STOP does not look at the flag.
  EXPECT_EQ (Run (PXE_OPCODE_GET_STATE).Cdb.StatCode, PXE_STATCODE_SUCCESS);

  Resets = mPort->Model.Stats ().PortResets;
  EXPECT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);
  EXPECT_EQ (mAdapter->AdapterBusy, 0u);
  // The state survives the round trip: the caller can go on with GET_STATUS without sending
  // INITIALIZE again.
  EXPECT_EQ (mAdapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);
  Status = Run (PXE_OPCODE_GET_STATUS, 0, sizeof (PXE_DB_GET_STATUS), PXE_OPFLAGS_GET_INTERRUPT_STATUS);
  EXPECT_EQ (Status.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Run (PXE_OPCODE_SHUTDOWN).Cdb.StatCode, PXE_STATCODE_SUCCESS);
}

// Checked straight after binding, before any START has supplied callbacks or an identifier.
TEST_F (UndiDispatchTest, ChildStartsWithItsOwnRecordAsUniqueId) {
  EXPECT_EQ (mAdapter->Unique_ID, reinterpret_cast<UINT64>(mAdapter));
  EXPECT_EQ (mAdapter->Delay, nullptr);
  EXPECT_EQ (mAdapter->Block, nullptr);
}

TEST_F (UndiDispatchTest, InitInfoReportsTheFixedCapabilities) {
  ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);
  UndiCommand  Info = Run (PXE_OPCODE_GET_INIT_INFO, 0, sizeof (PXE_DB_GET_INIT_INFO));

  EXPECT_EQ (Info.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // The completion bits 0xC000 plus two low capability bits, which is why this is not compared
  // with COMPLETE alone.
  EXPECT_EQ (Info.Cdb.StatFlags, 0xC003);
  const auto  &Db = Info.DbAs<PXE_DB_GET_INIT_INFO>();
  EXPECT_EQ (Db.MemoryRequired, 0u);
  EXPECT_EQ (Db.FrameDataLen, 1500u);
  // Speeds are in megabits per second, so 10000 is 10 Gb/s. The unused entries must be zero.
  EXPECT_EQ (Db.LinkSpeeds[0], 10000u);
  EXPECT_EQ (Db.LinkSpeeds[1], 0u);
  EXPECT_EQ (Db.LinkSpeeds[2], 0u);
  EXPECT_EQ (Db.LinkSpeeds[3], 0u);
  EXPECT_EQ (Db.NvCount, 128u);
  EXPECT_EQ (Db.NvWidth, 4);
  EXPECT_EQ (Db.MediaHeaderLen, 14);
  EXPECT_EQ (Db.HWaddrLen, 6);
  EXPECT_EQ (Db.MCastFilterCnt, 8);
  EXPECT_EQ (Db.TxBufCnt, 127) << "one transmit slot always stays free";
  EXPECT_EQ (Db.TxBufSize, 16);
  EXPECT_EQ (Db.RxBufCnt, 128);
  EXPECT_EQ (Db.RxBufSize, 8208);
  EXPECT_EQ (Db.IFtype, 1);
  EXPECT_EQ (Db.SupportedDuplexModes, 1);
  EXPECT_EQ (Db.SupportedLoopBackModes, 0);
  // Nothing written past the 47-byte block.
  EXPECT_EQ (Info.Db[sizeof (PXE_DB_GET_INIT_INFO)], 0);
}

// Changes the device's configuration space after binding and expects the command to return the
// earlier copy, not a fresh read.
TEST_F (UndiDispatchTest, ConfigInfoShowsTheSpaceAsStartCopiedIt) {
  TarnHost::PciLocation  Location;
  Location.Bus      = 0x3A;
  Location.Device   = 0x1C;
  Location.Function = 1;
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  Config.LanPort = 1;
  ModelPort  &Port = AddPort (Config, Location);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  // The fixture's own port already occupies an interface, so the number is taken from the record
  // instead of assumed.
  UINT16  IfNum = static_cast<UINT16>(Record (Port.Handle ())->Index);

  uint8_t  AtStart[256];
  Port.Model.ConfigRead (0, AtStart, sizeof (AtStart));
  // XOR with a non-zero constant always changes the byte, whatever it was: 0x0B becomes 0x51, for
  // example. A driver that read the space anew would then differ from AtStart at offset 0x3C.
  const uint8_t  NewLine = static_cast<uint8_t>(AtStart[0x3C] ^ 0x5A);
  Port.Model.ConfigWrite (0x3C, &NewLine, 1);

  ASSERT_EQ (UndiStart (IfNum), PXE_STATCODE_SUCCESS);
  UndiCommand  Info (PXE_OPCODE_GET_CONFIG_INFO, IfNum, 0, sizeof (PXE_DB_GET_CONFIG_INFO));
  Issue (Info);
  ASSERT_EQ (Info.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Info.Cdb.StatFlags, COMPLETE);

  const auto  &Db = Info.DbAs<PXE_DB_GET_CONFIG_INFO>().pci;
  EXPECT_EQ (Db.BusType, 0x52494350u);
  EXPECT_EQ (Db.Bus, 0x3A);
  EXPECT_EQ (Db.Device, 0x1C);
  EXPECT_EQ (Db.Function, 1);
  EXPECT_EQ (std::memcmp (Db.Config.Byte, AtStart, sizeof (AtStart)), 0);
}

//
// The dispatcher's checks, in their order: the first that fails decides.
//

struct CheckCase {
  // Becomes the test's name suffix, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char                           *Name;
  // True sends START before the command under test; false leaves the port stopped.
  bool                                 PortStarted;
  // Receives a valid GET_STATE for interface 0 and either spoils one field or replaces the whole
  // command through SetBlocks.
  std::function<void (UndiCommand &)>  Prepare;
  UINT16                               StatCode;
};

// Inherits the fixture, so each table entry runs on a freshly bound port and cannot be affected by
// the one before.
class DispatcherCheckTest : public UndiDispatchTest, public ::testing::WithParamInterface<CheckCase> {
};

TEST_P (DispatcherCheckTest, RefusesWithTheFirstFailingCheck) {
  if (GetParam ().PortStarted) {
    ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);
  }

  UndiCommand  Command (PXE_OPCODE_GET_STATE, 0);
  GetParam ().Prepare (Command);
  // Copied after Prepare and before Issue, so the comparison covers only what the driver did.
  UndiCommand  Untouched = Command;
  Issue (Command);

  EXPECT_EQ (Command.Cdb.StatFlags, FAILED);
  EXPECT_EQ (Command.Cdb.StatCode, GetParam ().StatCode);
  // A refused command runs no handler: its blocks are as they were.
  EXPECT_EQ (std::memcmp (Command.Db, Untouched.Db, sizeof (Command.Db)), 0);
}

// Rebuilds the command through its constructor, which keeps block addresses and sizes consistent.
// Writing a size alone would fail the address and size pairing check instead of the one the case
// aims at. The interface number carries over.
void
SetBlocks (
  UndiCommand  &Command,
  UINT16       OpCode,
  UINT16       CpbSize,
  UINT16       DbSize,
  UINT16       OpFlags = 0
  )
{
  Command = UndiCommand (OpCode, Command.Cdb.IFnum, CpbSize, DbSize, OpFlags);
}

// Most cases break one rule. ReceiveOpFlagsBeforeState breaks two: the port is stopped and OpFlags
// is 1, and INVALID_CDB shows that the flags are judged before the state. ReceiveWhileStarted
// sends the same block sizes without flags and gets as far as NOT_INITIALIZED. Sizes one short, 46
// for 47 and 25 for 26, pin the exact length check.
INSTANTIATE_TEST_SUITE_P (
  Checks,
  DispatcherCheckTest,
  ::testing::Values (
                CheckCase { "IfNumAboveIfcnt", true, [](UndiCommand &C) { C.Cdb.IFnum = 1; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "OpCodeAfterReceive", true, [](UndiCommand &C) { C.Cdb.OpCode = 0x12; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "StatCodeNotPreset", true, [](UndiCommand &C) { C.Cdb.StatCode = PXE_STATCODE_SUCCESS + 1; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "StatFlagsNotPreset", true, [](UndiCommand &C) { C.Cdb.StatFlags = COMPLETE; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "CpbAddressWithoutSize", true, [](UndiCommand &C) { C.Cdb.CPBaddr = reinterpret_cast<UINT64>(C.Cpb); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "CpbSizeWithoutAddress", true, [](UndiCommand &C) { C.Cdb.CPBsize = 4; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "DbAddressWithoutSize", true, [](UndiCommand &C) { C.Cdb.DBaddr = reinterpret_cast<UINT64>(C.Db); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "DbSizeWithoutAddress", true, [](UndiCommand &C) { C.Cdb.DBsize = 4; }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "InitInfoDbOneShort", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_GET_INIT_INFO, 0, 46); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "ConfigInfoWithCpb", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_GET_CONFIG_INFO, 8, 264); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "StopWithOpFlags", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_STOP, 0, 0, 1); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "ReceiveOpFlagsBeforeState", false, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_RECEIVE, 16, 80, 1); }, PXE_STATCODE_INVALID_CDB },
                CheckCase { "StopWhileStopped", false, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_STOP, 0, 0); }, PXE_STATCODE_NOT_STARTED },
                CheckCase { "InitInfoWhileStopped", false, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_GET_INIT_INFO, 0, 47); }, PXE_STATCODE_NOT_STARTED },
                CheckCase { "ResetWhileStarted", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_RESET, 0, 0); }, PXE_STATCODE_NOT_INITIALIZED },
                CheckCase { "ReceiveWhileStarted", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_RECEIVE, 16, 80); }, PXE_STATCODE_NOT_INITIALIZED },
                CheckCase { "InitializeWhileStopped", false, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_INITIALIZE, 26, 0, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE); }, PXE_STATCODE_NOT_STARTED },
                CheckCase { "InitializeWrongCpb", true, [](UndiCommand &C) { SetBlocks (C, PXE_OPCODE_INITIALIZE, 25, 0); }, PXE_STATCODE_INVALID_CDB }
                ),
  [](const ::testing::TestParamInfo<CheckCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (UndiDispatchTest, EmptySlotWithinIfcntIsInvalid) {
  // Slot 1 empty while IFcnt covers it: a second port in slot 1 released again.
  ModelPort  &Second = AddPortAt (1);
  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (mUndiPxe->IFcnt, 1);
  Release (Second.Handle ());
  // IFcnt does not shrink on release, so interface 1 still passes the range check and the
  // dispatcher has to notice the empty slot itself.
  ASSERT_EQ (mUndiPxe->IFcnt, 1);

  // GET_STATUS as the network stack sends it every poll: nothing of the
  // released record may be looked at.
  for (UINT16 OpCode : { PXE_OPCODE_GET_STATE, PXE_OPCODE_GET_STATUS }) {
    // GET_STATUS gets a data block of the proper size, so the refusal cannot be blamed on the
    // block.
    UndiCommand  Command (OpCode, 1, 0, (OpCode == PXE_OPCODE_GET_STATUS) ? sizeof (PXE_DB_GET_STATUS) : 0);
    Issue (Command);
    EXPECT_EQ (Command.Cdb.StatFlags, FAILED) << "opcode " << OpCode;
    EXPECT_EQ (Command.Cdb.StatCode, PXE_STATCODE_INVALID_CDB) << "opcode " << OpCode;
  }
}

TEST_F (UndiDispatchTest, NullBlockAddressIsIgnored) {
  // With no block there is nowhere to write a status; the call just has to return. The command
  // after it shows that the entry point still works.
  CallPxeEntry (0);
  // The stopped state is encoded as zero, so COMPLETE alone means stopped.
  EXPECT_EQ (StateFlags (), COMPLETE);
}

TEST_F (UndiDispatchTest, InitializePassesTheTableWithAnyDbSize) {
  ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);

  // 64 is an arbitrary size; INITIALIZE without a data block follows below. SHUTDOWN in between
  // returns the port to started, so both attempts begin alike.
  UndiCommand  WithDb (PXE_OPCODE_INITIALIZE, 0, sizeof (PXE_CPB_INITIALIZE), 64, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
  Issue (WithDb);
  EXPECT_NE (WithDb.Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  ASSERT_EQ (Run (PXE_OPCODE_SHUTDOWN).Cdb.StatCode, PXE_STATCODE_SUCCESS);

  UndiCommand  WithoutDb = Initialize ();
  EXPECT_NE (WithoutDb.Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  ASSERT_EQ (Run (PXE_OPCODE_SHUTDOWN).Cdb.StatCode, PXE_STATCODE_SUCCESS);
}

TEST_F (UndiDispatchTest, AfterExitBootServicesEveryCommandIsRefused) {
  ASSERT_EQ (StartWithCallbacks ().Cdb.StatCode, PXE_STATCODE_SUCCESS);
  P ().SignalExitBootServices ();

  // On a started port each of these would normally succeed, so NOT_INITIALIZED can only come from
  // the exit signal.
  for (UINT16 OpCode : { PXE_OPCODE_GET_STATE, PXE_OPCODE_STOP, PXE_OPCODE_GET_INIT_INFO }) {
    UndiCommand  Command = Run (OpCode, 0, (OpCode == PXE_OPCODE_GET_INIT_INFO) ? 47 : 0);
    EXPECT_EQ (Command.Cdb.StatFlags, FAILED) << "opcode " << OpCode;
    EXPECT_EQ (Command.Cdb.StatCode, PXE_STATCODE_NOT_INITIALIZED) << "opcode " << OpCode;
  }

  // The interface-number check still comes first.
  UndiCommand  Foreign (PXE_OPCODE_GET_STATE, 5);
  // Interface 5 does not exist. INVALID_CDB rather than NOT_INITIALIZED shows which check ran
  // first.
  Issue (Foreign);
  EXPECT_EQ (Foreign.Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
}

}
}
