/** @file
  The UNDI command table, row by row: for each of the eighteen commands the
  required CPB and DB sizes one below and one above, an OpFlags value the row
  does not allow, sizes the row leaves open, and the state the command needs,
  each from a stopped, a started and an initialized port, with the statuses
  the table and the command's own rules give.
**/

#include "Fixtures/SequenceFixture.h"

namespace TarnUndiTest {
namespace {

constexpr UINT16  ANY     = 0xFFFF;   ///< The column is not checked.
constexpr UINT16  NONE    = 0xFFFF;   ///< No other size to try.
constexpr UINT16  FAILED  = PXE_STATFLAGS_COMMAND_FAILED;

enum PortState : UINT16 {
  STOPPED     = PXE_STATFLAGS_GET_STATE_STOPPED,
  STARTED     = PXE_STATFLAGS_GET_STATE_STARTED,
  INITIALIZED = PXE_STATFLAGS_GET_STATE_INITIALIZED
};

const PortState  STATES[] = { STOPPED, STARTED, INITIALIZED };

/// One row of the command table, with a CDB the command accepts and what it answers in each state.
struct Row {
  const char    *Name;
  UINT16        OpCode;
  UINT16        CpbSize;          ///< table columns
  UINT16        DbSize;
  UINT16        OpFlags;
  UINT16        State;
  UINT16        UsedCpbSize;      ///< the CDB sent
  UINT16        UsedDbSize;
  UINT16        UsedOpFlags;
  UINT16        Answer[3];        ///< StatCode from a stopped, a started, an initialized port
  UINT16        OpenCpbSize;      ///< another CPB size the command takes where the column is open, or NONE
  UINT16        OpenDbSize;       ///< the same for the DB
};

constexpr UINT16  NS = PXE_STATCODE_NOT_STARTED;
constexpr UINT16  NI = PXE_STATCODE_NOT_INITIALIZED;
constexpr UINT16  OK = PXE_STATCODE_SUCCESS;

const Row  ROWS[] = {
  { "GET_STATE",         PXE_OPCODE_GET_STATE,         0,   0,   0,   ANY, 0,   0,   0,
    { OK, OK, OK }, NONE, NONE },
  { "START",             PXE_OPCODE_START,             ANY, 0,   0,   ANY, sizeof (PXE_CPB_START_31), 0, 0,
    { OK, PXE_STATCODE_ALREADY_STARTED, PXE_STATCODE_ALREADY_STARTED }, sizeof (PXE_CPB_START_30), NONE },
  { "STOP",              PXE_OPCODE_STOP,              0,   0,   0,   1,   0,   0,   0,
    { NS, OK, PXE_STATCODE_NOT_SHUTDOWN }, NONE, NONE },
  { "GET_INIT_INFO",     PXE_OPCODE_GET_INIT_INFO,     0,   47,  0,   1,   0,   47,  0,
    { NS, OK, OK }, NONE, NONE },
  { "GET_CONFIG_INFO",   PXE_OPCODE_GET_CONFIG_INFO,   0,   264, 0,   1,   0,   264, 0,
    { NS, OK, OK }, NONE, NONE },
  { "INITIALIZE",        PXE_OPCODE_INITIALIZE,        26,  ANY, ANY, 1,   26,  sizeof (PXE_DB_INITIALIZE), PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE,
    { NS, OK, PXE_STATCODE_ALREADY_INITIALIZED }, NONE, 0 },
  { "RESET",             PXE_OPCODE_RESET,             0,   0,   ANY, 2,   0,   0,   0,
    { NS, NI, OK }, NONE, NONE },
  { "SHUTDOWN",          PXE_OPCODE_SHUTDOWN,          0,   0,   0,   2,   0,   0,   0,
    { NS, NI, OK }, NONE, NONE },
  { "INTERRUPT_ENABLES", PXE_OPCODE_INTERRUPT_ENABLES, 0,   0,   ANY, 2,   0,   0,   PXE_OPFLAGS_INTERRUPT_READ,
    { NS, NI, OK }, NONE, NONE },
  { "RECEIVE_FILTERS",   PXE_OPCODE_RECEIVE_FILTERS,   ANY, ANY, ANY, 2,   0,   0,   PXE_OPFLAGS_RECEIVE_FILTER_READ,
    { NS, NI, OK }, NONE, sizeof (PXE_MAC_ADDR) },
  { "STATION_ADDRESS",   PXE_OPCODE_STATION_ADDRESS,   ANY, ANY, ANY, 2,   0,   sizeof (PXE_DB_STATION_ADDRESS), PXE_OPFLAGS_STATION_ADDRESS_READ,
    { NS, NI, OK }, NONE, 0 },
  { "STATISTICS",        PXE_OPCODE_STATISTICS,        0,   ANY, ANY, 2,   0,   sizeof (PXE_DB_STATISTICS), PXE_OPFLAGS_STATISTICS_READ,
    { NS, NI, OK }, NONE, 0 },
  { "MCAST_IP_TO_MAC",   PXE_OPCODE_MCAST_IP_TO_MAC,   16,  32,  ANY, 2,   16,  32,  PXE_OPFLAGS_MCAST_IPV4_TO_MAC,
    { NS, NI, OK }, NONE, NONE },
  { "NVDATA",            PXE_OPCODE_NVDATA,            ANY, ANY, ANY, 2,   0,   0,   PXE_OPFLAGS_NVDATA_READ,
    { NS, NI, PXE_STATCODE_UNSUPPORTED }, NONE, NONE },
  { "GET_STATUS",        PXE_OPCODE_GET_STATUS,        0,   ANY, ANY, 2,   0,   sizeof (PXE_DB_GET_STATUS), 0,
    { NS, NI, OK }, NONE, 8 },
  { "FILL_HEADER",       PXE_OPCODE_FILL_HEADER,       ANY, 0,   ANY, 2,   sizeof (PXE_CPB_FILL_HEADER), 0, 0,
    { NS, NI, OK }, sizeof (PXE_CPB_FILL_HEADER) + 1, NONE },
  { "TRANSMIT",          PXE_OPCODE_TRANSMIT,          ANY, 0,   ANY, 2,   sizeof (PXE_CPB_TRANSMIT), 0, 0,
    { NS, NI, OK }, sizeof (PXE_CPB_TRANSMIT) + 1, NONE },
  // Initialized but with no receive filter enabled, RECEIVE refuses on its own account.
  { "RECEIVE",           PXE_OPCODE_RECEIVE,           16,  80,  0,   2,   16,  80,  0,
    { NS, NI, NI }, NONE, NONE },
};

static_assert (sizeof (ROWS) / sizeof (ROWS[0]) == PXE_OPCODE_LAST_VALID + 1, "one row per UNDI opcode");

size_t
StateIndex (
  PortState  State
  )
{
  return (State == STOPPED) ? 0 : ((State == STARTED) ? 1 : 2);
}

class CommandTableTest : public SequenceTest {
protected:
  /// Moves the port to State with START, INITIALIZE, SHUTDOWN and STOP.
  void
  Enter (
    PortState  State
    )
  {
    while (Adapter->UndiState != State) {
      switch (Adapter->UndiState) {
        case STOPPED:
          ASSERT_EQ (Start (false).StatCode, PXE_STATCODE_SUCCESS);
          break;
        case STARTED:
          ASSERT_EQ (
            (State == STOPPED) ? Command (PXE_OPCODE_STOP).StatCode : Initialize ().StatCode,
            PXE_STATCODE_SUCCESS
            );
          break;
        default:
          ASSERT_EQ (Command (PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
          break;
      }
    }
  }

  /// Sends the row's command with the given sizes and flags; the blocks hold what the command accepts.
  PXE_CDB
  Send (
    const Row  &Each,
    UINT16     CpbSize,
    UINT16     DbSize,
    UINT16     OpFlags
    )
  {
    std::memset (mCpb, 0, sizeof (mCpb));
    std::memset (mDb, 0, sizeof (mDb));
    if (Each.OpCode == PXE_OPCODE_FILL_HEADER) {
      reinterpret_cast<PXE_CPB_FILL_HEADER *>(mCpb)->MediaHeader = reinterpret_cast<UINT64>(mFrame);
    } else if (Each.OpCode == PXE_OPCODE_TRANSMIT) {
      auto  *Cpb = reinterpret_cast<PXE_CPB_TRANSMIT *>(mCpb);
      Cpb->FrameAddr      = reinterpret_cast<UINT64>(mFrame);
      Cpb->DataLen        = 46;
      Cpb->MediaheaderLen = 14;
    } else if (Each.OpCode == PXE_OPCODE_RECEIVE) {
      auto  *Cpb = reinterpret_cast<PXE_CPB_RECEIVE *>(mCpb);
      Cpb->BufferAddr = reinterpret_cast<UINT64>(mFrame);
      Cpb->BufferLen  = sizeof (mFrame);
    } else if (Each.OpCode == PXE_OPCODE_MCAST_IP_TO_MAC) {
      mCpb[0] = 224;
      mCpb[3] = 1;
    }

    return Command (Each.OpCode, OpFlags, (CpbSize != 0) ? mCpb : nullptr, CpbSize, (DbSize != 0) ? mDb : nullptr, DbSize);
  }

  /// A size one below (when there is one) and one above a required size.
  static std::vector<UINT16>
  Neighbours (
    UINT16  Size
    )
  {
    std::vector<UINT16>  Sizes;
    if (Size > 0) {
      Sizes.push_back (Size - 1);
    }

    Sizes.push_back (Size + 1);
    return Sizes;
  }

  UINT8    mCpb[512];
  UINT8    mDb[512];
  UINT8    mFrame[64];
};

TEST_F (CommandTableTest, EveryRowRefusesWrongSizesAndFlagsInEveryStateAndChecksItsState) {
  for (const Row &Each : ROWS) {
    for (PortState State : STATES) {
      std::string  Where = std::string (Each.Name) + " from state " + std::to_string (State);

      // The size and flag checks come before the state check: refused in every state, nothing changes.
      struct Probe {
        const char    *What;
        UINT16        CpbSize;
        UINT16        DbSize;
        UINT16        OpFlags;
      };
      std::vector<Probe>  Probes;
      if (Each.CpbSize != ANY) {
        for (UINT16 Size : Neighbours (Each.CpbSize)) {
          Probes.push_back ({ "CPB size", Size, Each.UsedDbSize, Each.UsedOpFlags });
        }
      }

      if (Each.DbSize != ANY) {
        for (UINT16 Size : Neighbours (Each.DbSize)) {
          Probes.push_back ({ "DB size", Each.UsedCpbSize, Size, Each.UsedOpFlags });
        }
      }

      if (Each.OpFlags != ANY) {
        Probes.push_back ({ "OpFlags", Each.UsedCpbSize, Each.UsedDbSize, static_cast<UINT16>(Each.OpFlags + 1) });
      }

      for (const Probe &Wrong : Probes) {
        Enter (State);
        ASSERT_FALSE (HasFatalFailure ()) << Where;
        PXE_CDB  Cdb = Send (Each, Wrong.CpbSize, Wrong.DbSize, Wrong.OpFlags);
        EXPECT_EQ (Cdb.StatFlags, FAILED) << Where << ", " << Wrong.What << " " << Wrong.CpbSize << "/" << Wrong.DbSize << "/" << Wrong.OpFlags;
        EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB) << Where << ", " << Wrong.What;
        EXPECT_EQ (Adapter->UndiState, State) << Where << ", " << Wrong.What << ": a refused command changed the state";
      }

      // The CDB the row accepts: the state column decides, then the command itself.
      Enter (State);
      ASSERT_FALSE (HasFatalFailure ()) << Where;
      PXE_CDB  Cdb    = Send (Each, Each.UsedCpbSize, Each.UsedDbSize, Each.UsedOpFlags);
      UINT16   Answer = Each.Answer[StateIndex (State)];
      EXPECT_EQ (Cdb.StatCode, Answer) << Where;
      bool  RefusedByState = (Each.State != ANY) && ((State == STOPPED) || ((Each.State == 2) && (State != INITIALIZED)));
      if (RefusedByState) {
        EXPECT_EQ (Cdb.StatFlags, FAILED) << Where << ": refused by the state column";
      }

      // A column the row leaves open lets another size through to the command, which answers as before.
      if (!RefusedByState) {
        struct Open {
          const char    *What;
          UINT16        CpbSize;
          UINT16        DbSize;
        };
        std::vector<Open>  Opens;
        if (Each.OpenCpbSize != NONE) {
          Opens.push_back ({ "open CPB size", Each.OpenCpbSize, Each.UsedDbSize });
        }

        if (Each.OpenDbSize != NONE) {
          Opens.push_back ({ "open DB size", Each.UsedCpbSize, Each.OpenDbSize });
        }

        for (const Open &Other : Opens) {
          Enter (State);
          ASSERT_FALSE (HasFatalFailure ()) << Where;
          EXPECT_EQ (Send (Each, Other.CpbSize, Other.DbSize, Each.UsedOpFlags).StatCode, Answer)
            << Where << ", " << Other.What << " " << Other.CpbSize << "/" << Other.DbSize;
        }
      }
    }
  }

  Enter (STOPPED);
}

}  // namespace
}
