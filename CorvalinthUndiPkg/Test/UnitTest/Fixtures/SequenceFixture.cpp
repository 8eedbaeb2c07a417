/** @file
  Fixture of the register-sequence and command-table suites.
**/

#include "SequenceFixture.h"

#include <cstdio>
#include <map>

namespace TarnUndiTest {

using TarnModel::AccessKind;
using TarnModel::AccessRecord;

// Compares the driver's register accesses, flushes and Block calls with a table of expected steps.
// Table's methods append rows and return the table, so that rows chain in order. SequenceTest
// hooks the PCI I/O flush and, through StartMarked, the Block callback; each hook leaves a marker
// holding the number of accesses logged so far. Happened merges these markers with the model's
// access log into one event list, and Matches walks that list against the rows. BeginSequence must
// run just before the code under test, because everything since then has to be covered by the
// table.
Table &
Table::Read (
  uint32_t  Offset
  )
{
  Steps.push_back ({ StepKind::Read, Offset, 0, 0, 0, 1, 1 });
  return *this;
}

// A poll is a Read row with a mask and a repeat range. Expected must lie within Mask, or no value
// can end the run early. With MinReads 3, a value that satisfies the condition on the second read
// ends the run too soon and the row fails.
Table &
Table::Poll (
  uint32_t  Offset,
  uint32_t  Mask,
  uint32_t  Expected,
  uint32_t  MinReads,
  uint32_t  MaxReads
  )
{
  Steps.push_back ({ StepKind::Read, Offset, Expected, 0, Mask, MinReads, MaxReads });
  return *this;
}

Table &
Table::Write (
  uint32_t  Offset,
  uint32_t  Value
  )
{
  return WriteDerived (Offset, 0, Value);
}

// A zero Mask leaves no bit to compare, so the write must happen at this place but may carry any
// value.
Table &
Table::WriteAny (
  uint32_t  Offset
  )
{
  return WriteDerived (Offset, 0, 0, 0);
}

Table &
Table::WriteDerived (
  uint32_t  Offset,
  uint32_t  Keep,
  uint32_t  Value,
  uint32_t  Mask
  )
{
  Steps.push_back ({ StepKind::Write, Offset, Value, Keep, Mask, 1, 1 });
  return *this;
}

// Expects a read followed by a write that keeps all bits read: after reading 0x5, Bits 0x8
// requires a write of 0xD.
Table &
Table::SetBits (
  uint32_t  Offset,
  uint32_t  Bits
  )
{
  return Read (Offset).WriteDerived (Offset, 0xFFFFFFFF, Bits);
}

Table &
Table::ClearBits (
  uint32_t  Offset,
  uint32_t  Bits
  )
{
  return Read (Offset).WriteDerived (Offset, ~Bits, 0);
}

// Value is cut to Mask, so stray bits cannot disturb the kept ones. After reading 0xAB, Mask 0x0F
// and Value 0x3 require 0xA3.
Table &
Table::Modify (
  uint32_t  Offset,
  uint32_t  Mask,
  uint32_t  Value
  )
{
  return Read (Offset).WriteDerived (Offset, ~Mask, Value & Mask);
}

Table &
Table::Flush (
  )
{
  // The offset stays 0 because Happened gives marker events offset 0, and Matches compares offsets
  // for every kind of step.
  Steps.push_back ({ StepKind::Flush, 0, 0, 0, 0, 1, 1 });
  return *this;
}

Table &
Table::BlockOn (
  )
{
  Steps.push_back ({ StepKind::BlockOn, 0, 0, 0, 0, 1, 1 });
  return *this;
}

Table &
Table::BlockOff (
  )
{
  Steps.push_back ({ StepKind::BlockOff, 0, 0, 0, 0, 1, 1 });
  return *this;
}

Table &
Table::Then (
  const Table  &More
  )
{
  Steps.insert (Steps.end (), More.Steps.begin (), More.Steps.end ());
  return *this;
}

namespace {

const char *
KindName (
  StepKind  Kind
  )
{
  switch (Kind) {
    case StepKind::Read:     return "read";
    case StepKind::Write:    return "write";
    case StepKind::Flush:    return "flush";
    case StepKind::BlockOn:  return "Block(on)";
    case StepKind::BlockOff: return "Block(off)";
  }

  return "?";
}

std::string
Describe (
  const Event  &Each
  )
{
  char  Text[64];

  if ((Each.Kind == StepKind::Read) || (Each.Kind == StepKind::Write)) {
    std::snprintf (Text, sizeof (Text), "%s 0x%05X = 0x%08X", KindName (Each.Kind), Each.Offset, Each.Value);
  } else {
    std::snprintf (Text, sizeof (Text), "%s", KindName (Each.Kind));
  }

  return Text;
}

std::string
Describe (
  const Step  &Expected
  )
{
  char  Text[96];

  switch (Expected.Kind) {
    case StepKind::Read:
      std::snprintf (
        Text, sizeof (Text), "read 0x%05X x%u..%u (until & 0x%X == 0x%X)",
        Expected.Offset, Expected.MinTimes, Expected.MaxTimes, Expected.Mask, Expected.Value
        );
      break;
    case StepKind::Write:
      std::snprintf (
        Text, sizeof (Text), "write 0x%05X = (last read & 0x%08X) | 0x%08X under 0x%08X",
        Expected.Offset, Expected.Keep, Expected.Value, Expected.Mask
        );
      break;
    default:
      std::snprintf (Text, sizeof (Text), "%s", KindName (Expected.Kind));
      break;
  }

  return Text;
}

/// The events around Index, for a failure message.
std::string
Around (
  const std::vector<Event>  &Events,
  size_t                    Index
  )
{
  std::string  Text;
  // The window runs from six events before Index to five after it, cut at both ends of the list:
  // Index 10 shows events 4 to 15.
  size_t       First = (Index > 6) ? Index - 6 : 0;

  for (size_t At = First; (At < Events.size ()) && (At < Index + 6); At++) {
    Text += (At == Index) ? "\n  >> " : "\n     ";
    Text += std::to_string (At) + ": " + Describe (Events[At]);
  }

  // Index equals the list's size when the table expected more than happened, so no event could
  // carry the arrow.
  if (Index >= Events.size ()) {
    Text += "\n  >> (end of what happened)";
  }

  return Text;
}

}  // namespace

// The flush and Block hooks are plain function pointers without a test argument, so they find the
// running test here.
SequenceTest  *SequenceTest::mCurrent = nullptr;

TarnModel::ModelConfig
SequenceTest::ModelConfiguration (
  )
{
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.LanPort = mLanPort;
  return Config;
}

void
SequenceTest::SetUp (
  )
{
  mCurrent = this;
  DataPathTest::SetUp ();
  if (HasFatalFailure ()) {
    return;
  }

  // The hook goes in after the port is bound, and BeginSequence then drops the accesses that
  // binding logged, so a test starts with an empty sequence.
  mPlatformFlush        = Adapter->PciIo->Flush;
  Adapter->PciIo->Flush = MarkingFlush;
  BeginSequence ();
}

void
SequenceTest::TearDown (
  )
{
  // The platform's flush is put back before the base TearDown disconnects the driver, while
  // Adapter can still be used. Both pointers are null if SetUp stopped early.
  if ((Adapter != nullptr) && (mPlatformFlush != nullptr)) {
    Adapter->PciIo->Flush = mPlatformFlush;
  }

  DataPathTest::TearDown ();
  mCurrent = nullptr;
}

// Log and markers must be cleared together, since a marker's position is a count of logged
// accesses and would mean nothing against a new log.
void
SequenceTest::BeginSequence (
  )
{
  Port->Model.ClearAccessLog ();
  mMarkers.clear ();
  mBeganUs = P ().NowUs ();
}

std::vector<Event>
SequenceTest::Happened (
  )
{
  const TarnModel::Controller  &Model = Port->Model;
  std::vector<Event>           Events;
  size_t                       Next = 0;

  EXPECT_EQ (Model.AccessLogCount (), Model.AccessLogTotal ()) << "the access log overflowed";
  // The loop goes one past the last access to place markers that came after it. A marker with
  // AfterAccesses 2 lands between accesses 1 and 2; markers with equal counts keep their order.
  for (uint32_t Index = 0; Index <= Model.AccessLogCount (); Index++) {
    while ((Next < mMarkers.size ()) && (mMarkers[Next].AfterAccesses == Index)) {
      Events.push_back ({ mMarkers[Next].Kind, 0, 0, mMarkers[Next].TimeUs });
      Next++;
    }

    if (Index < Model.AccessLogCount ()) {
      const AccessRecord  &Access = Model.AccessLogEntry (Index);
      Events.push_back ({ (Access.Kind == AccessKind::Read) ? StepKind::Read : StepKind::Write, Access.Offset, Access.Value, Access.TimeUs });
    }
  }

  return Events;
}

::testing::AssertionResult
SequenceTest::Matches (
  const Table  &Expected
  )
{
  std::vector<Event>            Events = Happened ();
  // Holds the last value read from each register, as the base for derived writes. A register not
  // yet read counts as 0.
  std::map<uint32_t, uint32_t>  LastRead;
  size_t                        At = 0;

  for (size_t Row = 0; Row < Expected.Steps.size (); Row++) {
    const Step  &Want  = Expected.Steps[Row];
    uint32_t    Times  = 0;
    bool        Ended  = false;

    // Each row takes as many matching events as it may, up to MaxTimes, and leaves At on the first
    // event it did not take for the next row.
    while (!Ended && (Times < Want.MaxTimes) && (At < Events.size ())) {
      const Event  &Got = Events[At];
      if ((Got.Kind != Want.Kind) || (Got.Offset != Want.Offset)) {
        break;
      }

      if (Want.Kind == StepKind::Write) {
        uint32_t  Wanted = (LastRead[Want.Offset] & Want.Keep) | Want.Value;
        // The XOR leaves the differing bits, and only those under Mask count. With Mask 0xFF,
        // 0x1234 matches a wanted 0x34.
        if (((Got.Value ^ Wanted) & Want.Mask) != 0) {
          break;
        }
      }

      if (Want.Kind == StepKind::Read) {
        // Updated on every read, so a write derived after a poll builds on the value of the last
        // polling read.
        LastRead[Got.Offset] = Got.Value;
        Ended = (Want.Mask != 0) && ((Got.Value & Want.Mask) == Want.Value);
      }

      Times++;
      At++;
    }

    if (Times < Want.MinTimes) {
      return ::testing::AssertionFailure ()
             << "table row " << Row << ": expected " << Describe (Want) << ", matched " << Times
             << " time(s); what happened:" << Around (Events, At);
    }
  }

  // Leftover events fail too, so an extra access by the driver cannot go unnoticed; an empty table
  // matches only if nothing happened.
  if (At != Events.size ()) {
    return ::testing::AssertionFailure ()
           << (Events.size () - At) << " step(s) after the end of the table:" << Around (Events, At);
  }

  return ::testing::AssertionSuccess ();
}

// For a flush or Block call, Offset must be 0. Without a match the test is marked failed but
// continues with time 0.
uint64_t
SequenceTest::TimeOfFirst (
  StepKind  Kind,
  uint32_t  Offset
  )
{
  for (const Event &Each : Happened ()) {
    if ((Each.Kind == Kind) && (Each.Offset == Offset)) {
      return Each.TimeUs;
    }
  }

  ADD_FAILURE () << "no " << KindName (Kind) << " of 0x" << std::hex << Offset;
  return 0;
}

void
SequenceTest::Mark (
  StepKind  Kind
  )
{
  mMarkers.push_back ({ Kind, Port->Model.AccessLogTotal (), P ().NowUs () });
}

EFI_STATUS
EFIAPI
SequenceTest::MarkingFlush (
  EFI_PCI_IO_PROTOCOL  *This
  )
{
  // The marker is set before the real flush runs, and the platform's status goes back to the
  // driver unchanged.
  mCurrent->Mark (StepKind::Flush);
  return mCurrent->mPlatformFlush (This);
}

VOID
EFIAPI
SequenceTest::MarkingBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
  // The ordinary recording still runs, so the counts and depth in gCallbacks stay valid beside the
  // markers.
  RecordingBlock (UniqueId, Enable);
  mCurrent->Mark ((Enable != 0) ? StepKind::BlockOn : StepKind::BlockOff);
}

PXE_CDB
SequenceTest::StartMarked (
  )
{
  PXE_CPB_START_31  Cpb;

  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.Delay     = reinterpret_cast<UINT64>(&RecordingDelay);
  // Only this Block callback leaves markers; after a plain Start, BlockOn and BlockOff rows find
  // nothing to match.
  Cpb.Block     = reinterpret_cast<UINT64>(&MarkingBlock);
  Cpb.Unique_ID = CALLER_UNIQUE_ID;
  return Command (PXE_OPCODE_START, 0, &Cpb, sizeof (Cpb));
}

}
