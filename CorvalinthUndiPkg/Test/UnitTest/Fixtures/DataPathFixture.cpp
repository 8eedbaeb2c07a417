/** @file
  Fixture of the data-path suites.
**/

#include "DataPathFixture.h"
#include "UndiCdb.h"

namespace TarnUndiTest {

// Binds the driver to one model port per test and sends it UNDI commands, which Command builds as
// CDBs and passes through the published entry point. SetUp connects the port and keeps Private and
// Adapter, on which the command helpers rely; TearDown disconnects it. Start can hand the driver
// two recording callbacks, whose calls add up in gCallbacks until the next SetUp resets it.
// BringUp runs START, INITIALIZE and RECEIVE_FILTERS in that order, so that frames can flow. The
// loopback and transmitter helpers bypass the driver and write the model's registers directly.
CallbackLog  gCallbacks;

VOID
EFIAPI
RecordingDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  gCallbacks.DelayCalls++;
  gCallbacks.DelayMicroseconds += Microseconds;
  gCallbacks.LastUniqueId       = UniqueId;
  // The delay is passed on to the platform, so a driver that waits through this callback still
  // gets the time it asked for.
  gBS->Stall (static_cast<UINTN>(Microseconds));
}

VOID
EFIAPI
RecordingBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
  gCallbacks.LastUniqueId = UniqueId;
  if (Enable != 0) {
    gCallbacks.BlockOn++;
    // Calls may nest: on, on, off leaves BlockDepth at 1 and MaxBlockDepth at 2. Balanced calls
    // end at 0.
    gCallbacks.BlockDepth++;
    if (gCallbacks.BlockDepth > gCallbacks.MaxBlockDepth) {
      gCallbacks.MaxBlockDepth = gCallbacks.BlockDepth;
    }
  } else {
    gCallbacks.BlockOff++;
    gCallbacks.BlockDepth--;
  }
}

// Length must be at least 14, since the header is written without a check. With Seed 1 the first
// payload byte is 1 + 14 * 7 = 99; larger sums wrap at 256.
std::vector<uint8_t>
MakeFrame (
  const uint8_t  Destination[6],
  const uint8_t  Source[6],
  uint16_t       Protocol,
  size_t         Length,
  uint8_t        Seed
  )
{
  std::vector<uint8_t>  Frame (Length);

  std::memcpy (&Frame[0], Destination, 6);
  std::memcpy (&Frame[6], Source, 6);
  Frame[12] = static_cast<uint8_t>(Protocol >> 8);
  Frame[13] = static_cast<uint8_t>(Protocol);
  for (size_t Index = 14; Index < Length; Index++) {
    Frame[Index] = static_cast<uint8_t>(Seed + Index * 7);
  }

  return Frame;
}

TarnModel::ModelConfig
DataPathTest::ModelConfiguration (
  )
{
  return TarnHost::DefaultModelConfig ();
}

void
DataPathTest::SetUp (
  )
{
  BindingTest::SetUp ();
  // A fatal assertion in the base SetUp only returns from that function, so it has to be looked
  // for here before the port is added.
  if (HasFatalFailure ()) {
    return;
  }

  gCallbacks = CallbackLog ();
  mConfig    = ModelConfiguration ();
  Port       = &AddPort (mConfig);

  ASSERT_EQ (gBS->ConnectController (Port->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
  Private = Record (Port->Handle ());
  ASSERT_NE (Private, nullptr);
  Adapter = &Private->AdapterData;
}

void
DataPathTest::TearDown (
  )
{
  //
  // After ExitBootServices the driver stays as the notification left it:
  // its memory belongs to the operating system.
  //
  if (!P ().ExitBootServicesSignalled () && (Private != nullptr)) {
    // Private is still null when SetUp stopped before it found the record, and the disconnect is
    // then skipped.
    EXPECT_EQ (gBS->DisconnectController (Port->Handle (), nullptr, nullptr), EFI_SUCCESS);
  }

  BindingTest::TearDown ();
}

PXE_CDB
DataPathTest::Command (
  UINT16  OpCode,
  UINT16  OpFlags,
  VOID    *Cpb,
  UINT16  CpbSize,
  VOID    *Db,
  UINT16  DbSize
  )
{
  PXE_CDB  Cdb = MakeCdb (static_cast<UINT16>(Private->Nii.IfNum), OpCode, OpFlags, Cpb, CpbSize, Db, DbSize);

  CallPxeEntry (Cdb);
  return Cdb;
}

PXE_CDB
DataPathTest::Start (
  bool  WithCallbacks
  )
{
  PXE_CPB_START_31  Cpb;

  std::memset (&Cpb, 0, sizeof (Cpb));
  if (WithCallbacks) {
    Cpb.Delay     = reinterpret_cast<UINT64>(&RecordingDelay);
    Cpb.Block     = reinterpret_cast<UINT64>(&RecordingBlock);
    Cpb.Unique_ID = CALLER_UNIQUE_ID;
  }

  return Command (PXE_OPCODE_START, 0, &Cpb, sizeof (Cpb));
}

// With a null Db the results go to a local block that ends with this call, so a test that wants to
// read them must pass its own.
PXE_CDB
DataPathTest::Initialize (
  UINT16             OpFlags,
  PXE_DB_INITIALIZE  *Db
  )
{
  PXE_CPB_INITIALIZE  Cpb;
  PXE_DB_INITIALIZE   Local;

  std::memset (&Cpb, 0, sizeof (Cpb));
  return Command (PXE_OPCODE_INITIALIZE, OpFlags, &Cpb, sizeof (Cpb), (Db != nullptr) ? Db : &Local, sizeof (Local));
}

// A failed ASSERT only leaves this function, so a caller that must not go on checks
// HasFatalFailure afterwards.
void
DataPathTest::BringUp (
  )
{
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  PXE_CDB  Cdb = Command (
                   PXE_OPCODE_RECEIVE_FILTERS,
                   PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST
                   );
  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_TRUE (Adapter->RxEnabled);
}

PXE_CDB
DataPathTest::Transmit (
  const CallerBuffer  &Frame,
  UINT16              OpFlags
  )
{
  PXE_CPB_TRANSMIT  Cpb;

  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.FrameAddr      = Frame.Address ();
  // The media header is counted apart from the data: a 60-byte frame gives DataLen 46 and
  // MediaheaderLen 14. A frame shorter than 14 bytes would wrap the subtraction.
  Cpb.DataLen        = static_cast<UINT32>(Frame.Bytes.size () - 14);
  Cpb.MediaheaderLen = 14;
  return Command (PXE_OPCODE_TRANSMIT, OpFlags, &Cpb, sizeof (Cpb));
}

PXE_CDB
DataPathTest::GetStatus (
  UINT16             OpFlags,
  PXE_DB_GET_STATUS  *Db
  )
{
  // Clearing the DB first keeps results of an earlier call from passing for new ones.
  std::memset (Db, 0, sizeof (*Db));
  return Command (PXE_OPCODE_GET_STATUS, OpFlags, nullptr, 0, Db, sizeof (*Db));
}

// BufferLen is what the driver is told, independent of the size of Buffer.Bytes, so a test can
// announce less room than it allocated but must not announce more.
PXE_CDB
DataPathTest::Receive (
  CallerBuffer    &Buffer,
  PXE_DB_RECEIVE  *Db,
  UINT32          BufferLen
  )
{
  PXE_CPB_RECEIVE  Cpb;

  std::memset (&Cpb, 0, sizeof (Cpb));
  std::memset (Db, 0, sizeof (*Db));
  Cpb.BufferAddr = Buffer.Address ();
  Cpb.BufferLen  = BufferLen;
  return Command (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), Db, sizeof (*Db));
}

void
DataPathTest::EnableModelLoopback (
  )
{
  // Both writes OR one bit into the register's present value, which keeps what the driver
  // configured there.
  Port->Model.MmioWrite32 (Regs::MAC_RX_CONTROL, Port->Model.PeekRegister (Regs::MAC_RX_CONTROL) | Regs::MAC_LOOPBACK);
  Port->Model.MmioWrite32 (Regs::CONTROL_OWNER, Port->Model.PeekRegister (Regs::CONTROL_OWNER) | Regs::FORCE_LINK);
}

std::vector<TarnModel::AccessRecord>
DataPathTest::Accesses (
  uint32_t               Offset,
  TarnModel::AccessKind  Kind
  )
{
  std::vector<TarnModel::AccessRecord>  Found;

  for (uint32_t Index = 0; Index < Port->Model.AccessLogCount (); Index++) {
    const TarnModel::AccessRecord  &Each = Port->Model.AccessLogEntry (Index);
    if ((Each.Offset == Offset) && (Each.Kind == Kind)) {
      Found.push_back (Each);
    }
  }

  return Found;
}

// Clears bit 0 of the ring control and keeps the other bits; ReleaseTransmitter sets the same bit
// again.
void
DataPathTest::HoldTransmitter (
  )
{
  Port->Model.MmioWrite32 (Regs::TX_RING_CONTROL, Port->Model.PeekRegister (Regs::TX_RING_CONTROL) & ~1u);
}

void
DataPathTest::ReleaseTransmitter (
  )
{
  Port->Model.MmioWrite32 (Regs::TX_RING_CONTROL, Port->Model.PeekRegister (Regs::TX_RING_CONTROL) | 1u);
}

}
