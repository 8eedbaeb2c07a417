/** @file
  The UNDI entry point, the address published in the !PXE structure: it picks
  the port by interface number, checks the CDB against the command table and
  runs the command's handler.
**/

#include "Undi.h"

namespace {

/// Values of a row's State column.
constexpr UINT16  UNDI_STATE_ANY         = UNDI_DONT_CHECK;
constexpr UINT16  UNDI_STATE_STARTED     = 1;   ///< Started or initialized.
constexpr UINT16  UNDI_STATE_INITIALIZED = 2;

/// TRUE when a size and its address disagree about whether a block is given.
constexpr BOOLEAN
BlockMismatch (
  UINT16  Size,
  UINT64  Address
  )
{
  return (Size != 0) != (Address != 0);
}

//
// The CDB's first four words (OpCode, OpFlags, CPBsize, DBsize) and its
// StatCode and StatFlags, each read as one little-endian value, as both
// architectures store them; packed, as the CDB itself is.
//
#pragma pack(1)
struct CdbHead {
  UINT64    Words;
};

struct CdbStatus {
  UINT32    Words;
};
#pragma pack()

static_assert (
  (OFFSET_OF (PXE_CDB, OpFlags) == 2) && (OFFSET_OF (PXE_CDB, CPBsize) == 4) && (OFFSET_OF (PXE_CDB, DBsize) == 6),
  "OpCode, OpFlags, CPBsize and DBsize are the CDB's first four words"
  );
static_assert (OFFSET_OF (PXE_CDB, StatFlags) == OFFSET_OF (PXE_CDB, StatCode) + 2, "StatFlags follows StatCode");

//
// The size and flag columns of a row, checked together: OpFlags, CPBsize
// and DBsize sit where the CDB's head holds them (OpCode's word is never
// compared), and a column that is checked contributes its value and sixteen
// bits of mask, so that one comparison under the mask does what three
// column comparisons would.
//
struct FieldCheck {
  UINT64    Required;
  UINT64    Mask;
};

constexpr UINT64
PackFields (
  UINT16  OpFlags,
  UINT16  CpbSize,
  UINT16  DbSize
  )
{
  return (static_cast<UINT64>(OpFlags) << 16) | (static_cast<UINT64>(CpbSize) << 32) | (static_cast<UINT64>(DbSize) << 48);
}

constexpr UINT16
ColumnMask (
  UINT16  Column
  )
{
  return (Column == UNDI_DONT_CHECK) ? 0 : 0xFFFF;
}

struct FieldCheckTable {
  FieldCheck    Rows[PXE_OPCODE_LAST_VALID + 1];
};

constexpr FieldCheckTable
BuildFieldChecks (
  CONST UndiCommandRow  *Table
  )
{
  FieldCheckTable  Checks = {};

  for (UINTN OpCode = 0; OpCode <= PXE_OPCODE_LAST_VALID; OpCode++) {
    CONST UndiCommandRow  &Row = Table[OpCode];

    Checks.Rows[OpCode].Mask     = PackFields (ColumnMask (Row.OpFlags), ColumnMask (Row.CpbSize), ColumnMask (Row.DbSize));
    Checks.Rows[OpCode].Required = PackFields (Row.OpFlags, Row.CpbSize, Row.DbSize) & Checks.Rows[OpCode].Mask;
  }

  return Checks;
}

/**
  The dispatcher's checks, in their order; PXE_STATCODE_SUCCESS lets the
  command through.  Each CDB field is read once.
**/
inline UINT16
CheckCommand (
  CONST PXE_CDB    *Cdb,
  CONST FieldCheck *FieldChecks,
  AdapterData      **Adapter
  )
{
  UINT16  IfNum = Cdb->IFnum;

  if (IfNum > mUndiPxe->IFcnt) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (mExitBootServicesDone) {
    return PXE_STATCODE_NOT_INITIALIZED;
  }

  UndiPrivateData  *Port   = UndiDeviceList[IfNum];
  UINT64           Head    = reinterpret_cast<CONST CdbHead *>(Cdb)->Words;
  UINT16           OpCode  = static_cast<UINT16>(Head);
  UINT16           CpbSize = static_cast<UINT16>(Head >> 32);
  UINT16           DbSize  = static_cast<UINT16>(Head >> 48);

  //
  // From here on every refusal but the state's is INVALID_CDB; the checks
  // keep their order, the table row is read only for a valid opcode.  A
  // port whose controller another instance owns has no NII and answers as
  // an empty slot does: no command may reach hardware that is not ours.
  //
  if ((Port == NULL) || (Port->AdapterData.HwStarted != 1) ||
      (OpCode > PXE_OPCODE_LAST_VALID) ||
      (reinterpret_cast<CONST CdbStatus *>(&Cdb->StatCode)->Words != 0) ||
      (BlockMismatch (CpbSize, Cdb->CPBaddr) | BlockMismatch (DbSize, Cdb->DBaddr)) ||
      (((Head ^ FieldChecks[OpCode].Required) & FieldChecks[OpCode].Mask) != 0))
  {
    return PXE_STATCODE_INVALID_CDB;
  }

  UINT16  RequiredState = UndiCommandTable[OpCode].State;

  if (RequiredState != UNDI_STATE_ANY) {
    UINT16  State = Port->AdapterData.UndiState;
    if (State == PXE_STATFLAGS_GET_STATE_STOPPED) {
      return PXE_STATCODE_NOT_STARTED;
    }

    if ((RequiredState == UNDI_STATE_INITIALIZED) && (State != PXE_STATFLAGS_GET_STATE_INITIALIZED)) {
      return PXE_STATCODE_NOT_INITIALIZED;
    }
  }

  *Adapter = &Port->AdapterData;
  return PXE_STATCODE_SUCCESS;
}

#ifdef TARN_TSC_ACCOUNTING

//
// Measurement builds only (X64): the time stamp counter ticks the entry
// point spends, callbacks into the caller included, from INITIALIZE to
// SHUTDOWN, against the ticks that passed between them.  SHUTDOWN prints
// the figures on the console and starts the next count.
//
UINT64  mTscInside;
UINT64  mTscCalls;
UINT64  mTscInitialized;

/// Counts the ticks of one entry-point call.
class TscAccount {
public:
  explicit TscAccount (
    CONST PXE_CDB  *Cdb
    ) : mCdb (Cdb), mBegin (AsmReadTsc ())
  {
  }

  ~TscAccount ()
  {
    UINT64  End = AsmReadTsc ();

    mTscInside += End - mBegin;
    mTscCalls++;
    if ((mCdb->OpCode == PXE_OPCODE_INITIALIZE) && (mCdb->StatCode == PXE_STATCODE_SUCCESS)) {
      mTscInside      = 0;
      mTscCalls       = 0;
      mTscInitialized = End;
    } else if ((mCdb->OpCode == PXE_OPCODE_SHUTDOWN) && (mTscInitialized != 0)) {
      Print (
        TEXT16 ("UNDI TSC accounting: %ld of %ld ticks from INITIALIZE to SHUTDOWN in the driver, %ld calls\n"),
        mTscInside,
        End - mTscInitialized,
        mTscCalls
        );
      mTscInitialized = 0;
    }
  }

  TscAccount (const TscAccount &)            = delete;
  TscAccount &operator= (const TscAccount &) = delete;

private:
  CONST PXE_CDB  *mCdb;
  UINT64         mBegin;
};

#endif

}  // namespace

constexpr UndiCommandRow  UndiCommandTable[PXE_OPCODE_LAST_VALID + 1] = {
  { 0,               0,               0,               UNDI_STATE_ANY,         UndiCmdGetState         },
  { UNDI_DONT_CHECK, 0,               0,               UNDI_STATE_ANY,         UndiCmdStart            },
  { 0,               0,               0,               UNDI_STATE_STARTED,     UndiCmdStop             },
  { 0,               0x2F,            0,               UNDI_STATE_STARTED,     UndiCmdGetInitInfo      },
  { 0,               0x108,           0,               UNDI_STATE_STARTED,     UndiCmdGetConfigInfo    },
  { 0x1A,            UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_STARTED,     UndiCmdInitialize       },
  { 0,               0,               UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdReset            },
  { 0,               0,               0,               UNDI_STATE_INITIALIZED, UndiCmdShutdown         },
  { 0,               0,               UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdInterruptEnables },
  { UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdReceiveFilters   },
  { UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdStationAddress   },
  { 0,               UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdStatistics       },
  { 0x10,            0x20,            UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdMcastIpToMac     },
  { UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdNvData           },
  { 0,               UNDI_DONT_CHECK, UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdGetStatus        },
  { UNDI_DONT_CHECK, 0,               UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdFillHeader       },
  { UNDI_DONT_CHECK, 0,               UNDI_DONT_CHECK, UNDI_STATE_INITIALIZED, UndiCmdTransmit         },
  { 0x10,            0x50,            0,               UNDI_STATE_INITIALIZED, UndiCmdReceive          },
};

namespace {

constexpr FieldCheckTable  mFieldChecks = BuildFieldChecks (UndiCommandTable);

static_assert (mFieldChecks.Rows[PXE_OPCODE_RECEIVE].Mask == 0xFFFFFFFFFFFF0000, "RECEIVE checks all three columns");
static_assert (mFieldChecks.Rows[PXE_OPCODE_RECEIVE].Required == PackFields (0, 0x10, 0x50), "RECEIVE requires its sizes and OpFlags 0");
static_assert (mFieldChecks.Rows[PXE_OPCODE_INITIALIZE].Mask == PackFields (0, 0xFFFF, 0), "INITIALIZE checks only its CPB size");

}  // namespace

static_assert (sizeof (PXE_DB_GET_INIT_INFO) == 0x2F, "GET_INIT_INFO DB size in the table");
static_assert (sizeof (PXE_DB_GET_CONFIG_INFO) == 0x108, "GET_CONFIG_INFO DB size in the table");
static_assert (sizeof (PXE_CPB_INITIALIZE) == 0x1A, "INITIALIZE CPB size in the table");
static_assert (sizeof (PXE_CPB_MCAST_IP_TO_MAC) == 0x10, "MCAST_IP_TO_MAC CPB size in the table");
static_assert (sizeof (PXE_DB_MCAST_IP_TO_MAC) == 0x20, "MCAST_IP_TO_MAC DB size in the table");
static_assert (sizeof (PXE_CPB_RECEIVE) == 0x10, "RECEIVE CPB size in the table");
static_assert (sizeof (PXE_DB_RECEIVE) == 0x50, "RECEIVE DB size in the table");

/**
  Executes one UNDI command descriptor block.  Every result is reported in
  the CDB's StatCode and StatFlags; a CDB address of 0 is ignored.

  @param[in] Cdb  Address of the PXE_CDB.
**/
VOID
EFIAPI
UndiApiEntry (
  IN UINT64  Cdb
  )
{
  if (Cdb == 0) {
    return;
  }

  PXE_CDB      *Command = reinterpret_cast<PXE_CDB *>(Cdb);
  AdapterData  *Adapter = NULL;

 #ifdef TARN_TSC_ACCOUNTING
  TscAccount  Account (Command);
 #endif

  UINT16       StatCode = CheckCommand (Command, mFieldChecks.Rows, &Adapter);

  if (StatCode != PXE_STATCODE_SUCCESS) {
    UndiFail (Command, StatCode);
    return;
  }

  Command->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;
  Command->StatCode  = PXE_STATCODE_SUCCESS;
  UndiCommandTable[Command->OpCode].Handler (Command, Adapter);
}
