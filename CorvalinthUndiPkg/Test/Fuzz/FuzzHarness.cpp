/** @file
  The fuzz targets' world: the driver bound to one model port, command
  blocks through the published entry point, and the checks after an input.
**/

#include "FuzzHarness.h"
#include "../UnitTest/Fixtures/UndiCdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TarnFuzz {

namespace {

// Keeps one driver instance bound to one model port for the whole process and drives it with
// command blocks. TheWorld builds this on first use and must run before MakeCdb, BringUp,
// BringDown and CheckQuiescent, which reach the port through mWorld. Targets that need a running
// port bring it up, feed it input and bring it down. CheckQuiescent then compares the platform's
// outstanding resources with a baseline taken after one full cycle, and any mismatch aborts the
// process.
struct Baseline {
  size_t    PoolBlocks;
  size_t    Pages;
  size_t    Mappings;
};

World     *mWorld = nullptr;
Baseline  mBaseline;

VOID EFIAPI
CallerDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  gBS->Stall (static_cast<UINTN>(Microseconds));
}

// Has nothing to exclude, as the harness calls the driver from a single thread.
VOID EFIAPI
CallerBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
}

// Device addresses equal virtual ones here. The result goes back through PhysicalPtr, which holds
// the address of the caller's variable.
VOID EFIAPI
CallerVirt2Phys (
  UINT64  UniqueId,
  UINT64  Virtual,
  UINT64  PhysicalPtr
  )
{
  *reinterpret_cast<UINT64 *>(static_cast<UINTN>(PhysicalPtr)) = Virtual;
}

// Performs no access and leaves the buffer as it was, for reads as well as writes.
VOID EFIAPI
CallerMemIo (
  UINT64  UniqueId,
  UINT8   ReadWrite,
  UINT8   Length,
  UINT64  Port,
  UINT64  BufferPtr
  )
{
}

// Maps one to one like CallerVirt2Phys, so unmapping has nothing to release and syncing has
// nothing to copy.
VOID EFIAPI
CallerMapMem (
  UINT64  UniqueId,
  UINT64  Virtual,
  UINT32  Size,
  UINT32  Direction,
  UINT64  MappedAddressPtr
  )
{
  *reinterpret_cast<UINT64 *>(static_cast<UINTN>(MappedAddressPtr)) = Virtual;
}

VOID EFIAPI
CallerUnMapMem (
  UINT64  UniqueId,
  UINT64  Virtual,
  UINT32  Size,
  UINT32  Direction,
  UINT64  MappedAddress
  )
{
}

VOID EFIAPI
CallerSyncMem (
  UINT64  UniqueId,
  UINT64  Virtual,
  UINT32  Size,
  UINT32  Direction,
  UINT64  MappedAddress
  )
{
}

// The entries are positional and must keep the field order of CallerCallbacks.
const CallerCallbacks  mCallbacks = {
  reinterpret_cast<UINT64>(&CallerDelay),
  reinterpret_cast<UINT64>(&CallerBlock),
  reinterpret_cast<UINT64>(&CallerVirt2Phys),
  reinterpret_cast<UINT64>(&CallerMemIo),
  reinterpret_cast<UINT64>(&CallerMapMem),
  reinterpret_cast<UINT64>(&CallerUnMapMem),
  reinterpret_cast<UINT64>(&CallerSyncMem),
};

// For the harness's own commands, which have to succeed. Targets judge the status of fuzzed
// commands themselves.
void
RequireSuccess (
  const PXE_CDB  &Cdb,
  const char     *What
  )
{
  if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
    std::fprintf (stderr, "fuzz harness: %s gave StatCode 0x%x StatFlags 0x%x\n", What, Cdb.StatCode, Cdb.StatFlags);
    std::abort ();
  }
}

}

uint8_t
InputReader::Byte (
  )
{
  // The offset stops at the size, so Remaining cannot wrap below zero.
  return (mOffset < mSize) ? mData[mOffset++] : 0;
}

uint16_t
InputReader::Word (
  )
{
  // The low byte is read in its own statement because C++ does not fix the order in which operands
  // of "|" are evaluated. Bytes 34 12 give 0x1234.
  uint16_t  Low = Byte ();

  return static_cast<uint16_t>(Low | (Byte () << 8));
}

uint32_t
InputReader::Dword (
  )
{
  // Low word first, again in a separate statement: bytes 78 56 34 12 give 0x12345678.
  uint32_t  Low = Word ();

  return Low | (static_cast<uint32_t>(Word ()) << 16);
}

std::vector<uint8_t>
InputReader::Bytes (
  size_t  Count
  )
{
  // Clamped so that the copy stays inside the input. A caller needing a fixed length must pad the
  // result itself.
  size_t  Taken = (Count < Remaining ()) ? Count : Remaining ();

  std::vector<uint8_t>  Result (mData + mOffset, mData + mOffset + Taken);
  mOffset += Taken;
  return Result;
}

void
Require (
  bool        Condition,
  const char  *What
  )
{
  // An explicit test and abort stay in force in builds where assert is compiled out.
  if (!Condition) {
    std::fprintf (stderr, "fuzz harness: %s\n", What);
    std::abort ();
  }
}

World &
TheWorld (
  )
{
  if (mWorld != nullptr) {
    return *mWorld;
  }

  TarnHost::Platform  &Platform = TarnHost::Platform::Get ();

  Platform.Reset ();
  // Static, because mWorld and the references handed out point to it for the rest of the process.
  static World  Bound;
  Bound.Port = &TarnHost::AddModelPort (TarnHost::DefaultModelConfig ());
  Require (UndiDriverEntry (Platform.ImageHandle (), Platform.SystemTable ()) == EFI_SUCCESS, "driver entry failed");
  Require (gBS->ConnectController (Bound.Port->Handle (), nullptr, nullptr, TRUE) == EFI_SUCCESS, "binding failed");
  // Only one port was added, so its record is expected in the first slot.
  Bound.Private = UndiDeviceList[0];
  Require (Bound.Private != nullptr, "no port record after binding");
  Bound.Adapter = &Bound.Private->AdapterData;
  // Set before the first cycle, because BringUp and BringDown already use mWorld; any later and
  // they would dereference NULL.
  mWorld        = &Bound;

  // One cycle first, so that whatever the driver sets up once per image
  // (its transmit lock, the adapter-information table) is in the baseline.
  BringUp (true, true);
  BringDown ();
  Bound.Port->Transmitted.clear ();
  Require (Platform.TakeComplaints ().empty (), "platform complaints while binding");
  Require (Platform.TakeAssertions ().empty (), "assertions while binding");
  mBaseline = { Platform.OutstandingPoolBlocks (), Platform.OutstandingPages (), Bound.Port->Pci.OutstandingMappings () };
  return Bound;
}

void
IssueCdb (
  PXE_CDB  &Cdb
  )
{
  TarnUndiTest::CallPxeEntry (Cdb);
}

PXE_CDB
MakeCdb (
  UINT16  OpCode,
  UINT16  OpFlags,
  VOID    *Cpb,
  UINT16  CpbSize,
  VOID    *Db,
  UINT16  DbSize
  )
{
  // Uses the interface number the driver gave the port, so the command is addressed to the bound
  // port.
  return TarnUndiTest::MakeCdb (static_cast<UINT16>(mWorld->Private->Nii.IfNum), OpCode, OpFlags, Cpb, CpbSize, Db, DbSize);
}

const CallerCallbacks &
Callbacks (
  )
{
  return mCallbacks;
}

void
BringUp (
  bool  WithCallbacks,
  bool  Filters
  )
{
  PXE_CPB_START_31  Start;

  // Zeroed first, so that without callbacks every callback field is 0, and with them all but Delay
  // and Block are.
  std::memset (&Start, 0, sizeof (Start));
  if (WithCallbacks) {
    Start.Delay     = mCallbacks.Delay;
    Start.Block     = mCallbacks.Block;
    Start.Unique_ID = 0x5EED;
  }

  PXE_CDB  Cdb = MakeCdb (PXE_OPCODE_START, 0, &Start, sizeof (Start));
  IssueCdb (Cdb);
  RequireSuccess (Cdb, "START");

  PXE_CPB_INITIALIZE  Init;
  PXE_DB_INITIALIZE   InitDb;
  std::memset (&Init, 0, sizeof (Init));
  // Skipping cable detection keeps bring-up from depending on the link state.
  Cdb = MakeCdb (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Init, sizeof (Init), &InitDb, sizeof (InitDb));
  IssueCdb (Cdb);
  RequireSuccess (Cdb, "INITIALIZE");

  // Comes last because UNDI accepts receive filters only once the interface is initialized.
  if (Filters) {
    Cdb = MakeCdb (
            PXE_OPCODE_RECEIVE_FILTERS,
            PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST |
            PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST | PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS |
            PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST
            );
    IssueCdb (Cdb);
    RequireSuccess (Cdb, "RECEIVE_FILTERS enable");
  }
}

void
BringDown (
  )
{
  PXE_CDB  Cdb;

  // Reads the driver's actual state, since fuzzed commands may have left the port in any of the
  // three.
  if (mWorld->Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) {
    Cdb = MakeCdb (PXE_OPCODE_SHUTDOWN);
    IssueCdb (Cdb);
    RequireSuccess (Cdb, "SHUTDOWN");
  }

  // A separate test rather than an else: SHUTDOWN takes the port from initialized to started, and
  // STOP must then follow. A port that is already stopped gets neither command.
  if (mWorld->Adapter->UndiState == PXE_STATFLAGS_GET_STATE_STARTED) {
    Cdb = MakeCdb (PXE_OPCODE_STOP);
    IssueCdb (Cdb);
    RequireSuccess (Cdb, "STOP");
  }

  Require (mWorld->Adapter->UndiState == PXE_STATFLAGS_GET_STATE_STOPPED, "port did not stop");
}

void
CheckQuiescent (
  )
{
  TarnHost::Platform  &Platform = TarnHost::Platform::Get ();

  // Drops the recorded frames so that they do not pile up from input to input.
  mWorld->Port->Transmitted.clear ();
  Require (mWorld->Adapter->UndiState == PXE_STATFLAGS_GET_STATE_STOPPED, "port not stopped at the end of the input");
  Require (Platform.CurrentTpl () == TPL_APPLICATION, "TPL left raised");
  // Tests for equality, so a count below the baseline fails as well as one above it.
  Require (Platform.OutstandingPoolBlocks () == mBaseline.PoolBlocks, "pool blocks leaked or freed twice");
  Require (Platform.OutstandingPages () == mBaseline.Pages, "pages leaked");
  Require (mWorld->Port->Pci.OutstandingMappings () == mBaseline.Mappings, "PCI mappings left open");

  // The first entry is printed and aborts the run; an empty list passes.
  for (const std::string &Complaint : Platform.TakeComplaints ()) {
    std::fprintf (stderr, "platform complaint: %s\n", Complaint.c_str ());
    std::abort ();
  }

  for (const TarnHost::Assertion &Each : Platform.TakeAssertions ()) {
    std::fprintf (stderr, "assertion %s:%llu: %s\n", Each.FileName.c_str (), static_cast<unsigned long long>(Each.LineNumber), Each.Description.c_str ());
    std::abort ();
  }
}

}
