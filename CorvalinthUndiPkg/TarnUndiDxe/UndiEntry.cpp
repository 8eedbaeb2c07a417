/** @file
  The UNDI entry point, the address published in the !PXE structure: it picks
  the port by interface number, checks the CDB against the command table and
  runs the command's handler.
**/

#include "Undi.h"

#ifdef TARN_TSC_ACCOUNTING
  #include "TscAccounting.h"
#endif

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
// The CDB's first four words (OpCode, OpFlags, CPBsize, DBsize) read as one
// little-endian value, as both architectures store them; packed, as the CDB
// itself is.
//
#pragma pack(1)
struct CdbHead {
  UINT64    Words;
};
#pragma pack()

static_assert (
  (OFFSET_OF (PXE_CDB, OpFlags) == 2) && (OFFSET_OF (PXE_CDB, CPBsize) == 4) && (OFFSET_OF (PXE_CDB, DBsize) == 6),
  "OpCode, OpFlags, CPBsize and DBsize are the CDB's first four words"
  );

/// TRUE when a size or flags column of a row lets the CDB's value through.
constexpr BOOLEAN
ColumnAllows (
  UINT16  Column,
  UINT16  Value
  )
{
  return (Column == UNDI_DONT_CHECK) || (Column == Value);
}

/// The CDB's head of a command with the given opcode, flags and block sizes.
constexpr UINT64
CdbHeadOf (
  UINT16  OpCode,
  UINT16  OpFlags,
  UINT16  CpbSize,
  UINT16  DbSize
  )
{
  return OpCode | (static_cast<UINT64>(OpFlags) << 16) | (static_cast<UINT64>(CpbSize) << 32) | (static_cast<UINT64>(DbSize) << 48);
}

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

/**
  The dispatcher's checks up to the port (interface number, ExitBootServices,
  the slot); PXE_STATCODE_SUCCESS lets the command on to its row.  A port
  whose controller another instance owns has no NII and answers as an empty
  slot does: no command may reach hardware that is not ours.
**/
inline UINT16
SelectPort (
  CONST PXE_CDB    *Cdb,
  UndiPrivateData  **Port
  )
{
  UINT16  IfNum = Cdb->IFnum;

  if (IfNum > mUndiPxe->IFcnt) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (mExitBootServicesDone) {
    return PXE_STATCODE_NOT_INITIALIZED;
  }

  *Port = UndiDeviceList[IfNum];
  if ((*Port == NULL) || ((*Port)->AdapterData.HwStarted != 1)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  return PXE_STATCODE_SUCCESS;
}

/**
  The row's checks, in their order, read from the tables: the opcode's
  range, the status words, the blocks and their sizes, the flags, then the
  state.  Each CDB field is read once; every refusal but the state's is
  INVALID_CDB.
**/
inline UINT16
CheckRow (
  CONST PXE_CDB  *Cdb,
  UINT16         State
  )
{
  UINT16  OpCode = Cdb->OpCode;

  if ((OpCode > PXE_OPCODE_LAST_VALID) ||
      (UndiStatusWords (Cdb).Words != 0) ||
      (BlockMismatch (Cdb->CPBsize, Cdb->CPBaddr) | BlockMismatch (Cdb->DBsize, Cdb->DBaddr)))
  {
    return PXE_STATCODE_INVALID_CDB;
  }

  CONST UndiCommandRow  &Row = UndiCommandTable[OpCode];

  if (!ColumnAllows (Row.CpbSize, Cdb->CPBsize) || !ColumnAllows (Row.DbSize, Cdb->DBsize) || !ColumnAllows (Row.OpFlags, Cdb->OpFlags)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (Row.State != UNDI_STATE_ANY) {
    if (State == PXE_STATFLAGS_GET_STATE_STOPPED) {
      return PXE_STATCODE_NOT_STARTED;
    }

    if ((Row.State == UNDI_STATE_INITIALIZED) && (State != PXE_STATFLAGS_GET_STATE_INITIALIZED)) {
      return PXE_STATCODE_NOT_INITIALIZED;
    }
  }

  return PXE_STATCODE_SUCCESS;
}

//
// The per-frame commands, each when the CDB passes both its row's checks and
// the command's own refusals; such a CDB goes straight to the work.  Every
// other CDB, each refusal of these commands included, goes through the
// tables, where the checks run one by one in their order.  The conditions
// are those of the rows asserted here, written for the CDB that passes.
//

static_assert (
  (UndiCommandTable[PXE_OPCODE_GET_STATUS].CpbSize == 0) && (UndiCommandTable[PXE_OPCODE_GET_STATUS].DbSize == UNDI_DONT_CHECK) &&
  (UndiCommandTable[PXE_OPCODE_GET_STATUS].OpFlags == UNDI_DONT_CHECK) && (UndiCommandTable[PXE_OPCODE_GET_STATUS].State == UNDI_STATE_INITIALIZED),
  "GET_STATUS takes no CPB, any DB and flags, on an initialized port"
  );
static_assert (
  (UndiCommandTable[PXE_OPCODE_TRANSMIT].CpbSize == UNDI_DONT_CHECK) && (UndiCommandTable[PXE_OPCODE_TRANSMIT].DbSize == 0) &&
  (UndiCommandTable[PXE_OPCODE_TRANSMIT].OpFlags == UNDI_DONT_CHECK) && (UndiCommandTable[PXE_OPCODE_TRANSMIT].State == UNDI_STATE_INITIALIZED),
  "TRANSMIT takes any CPB and flags, no DB, on an initialized port"
  );
static_assert (
  (UndiCommandTable[PXE_OPCODE_RECEIVE].CpbSize == sizeof (PXE_CPB_RECEIVE)) && (UndiCommandTable[PXE_OPCODE_RECEIVE].DbSize == sizeof (PXE_DB_RECEIVE)) &&
  (UndiCommandTable[PXE_OPCODE_RECEIVE].OpFlags == 0) && (UndiCommandTable[PXE_OPCODE_RECEIVE].State == UNDI_STATE_INITIALIZED),
  "RECEIVE takes its CPB and DB and no flags, on an initialized port"
  );

/**
  What the three per-frame commands need in common: the status words as the
  network stack presets them, an initialized port, and one not busy.
**/
inline BOOLEAN
IsPerFramePort (
  CONST PXE_CDB      *Cdb,
  CONST AdapterData  *Adapter
  )
{
  return static_cast<BOOLEAN>(
           (UndiStatusWords (Cdb).Words == 0) &&
           (Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) && !Adapter->AdapterBusy);
}

/// A GET_STATUS CDB without a CPB and with a DB of at least RxFrameLen.
inline BOOLEAN
IsPerFrameGetStatus (
  CONST PXE_CDB  *Cdb
  )
{
  return static_cast<BOOLEAN>(
           (Cdb->CPBsize == 0) && (Cdb->CPBaddr == 0) &&
           (Cdb->DBsize >= OFFSET_OF (PXE_DB_GET_STATUS, TxBuffer)) && (Cdb->DBaddr != 0));
}

/// A TRANSMIT CDB of a whole frame whose parameter block holds it, without a DB.
inline BOOLEAN
IsPerFrameTransmit (
  CONST PXE_CDB  *Cdb
  )
{
  return static_cast<BOOLEAN>(
           (Cdb->DBsize == 0) && (Cdb->DBaddr == 0) &&
           ((Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) == 0) &&
           (Cdb->CPBsize >= sizeof (PXE_CPB_TRANSMIT)) && (Cdb->CPBaddr != 0));
}

/// The head of every RECEIVE CDB the row lets through: its opcode, no flags, its CPB and DB sizes.
constexpr UINT64  RECEIVE_HEAD = CdbHeadOf (PXE_OPCODE_RECEIVE, 0, sizeof (PXE_CPB_RECEIVE), sizeof (PXE_DB_RECEIVE));

/// A RECEIVE CDB whose head is RECEIVE_HEAD, with both blocks, into a buffer that has an address, while reception is on.
inline BOOLEAN
IsPerFrameReceive (
  CONST PXE_CDB      *Cdb,
  CONST AdapterData  *Adapter
  )
{
  return static_cast<BOOLEAN>(
           (Cdb->CPBaddr != 0) && (Cdb->DBaddr != 0) && Adapter->RxEnabled &&
           (UndiCpb<CONST PXE_CPB_RECEIVE>(Cdb)->BufferAddr != 0));
}

/**
  Any command through the tables: the dispatcher's checks up to the port,
  the row's checks, then the row's handler.  Apart from the entry point, so
  that the per-frame commands, which it passes on with a jump, need no
  registers saved for the handler's call.
**/
__attribute__ ((noinline)) VOID
EFIAPI
DispatchThroughTables (
  PXE_CDB  *Cdb
  )
{
  UndiPrivateData  *Port    = NULL;
  UINT16           StatCode = SelectPort (Cdb, &Port);

  if (StatCode == PXE_STATCODE_SUCCESS) {
    StatCode = CheckRow (Cdb, Port->AdapterData.UndiState);
  }

  if (StatCode != PXE_STATCODE_SUCCESS) {
    UndiFail (Cdb, StatCode);
    return;
  }

  //
  // What the dispatcher leaves in a CDB it lets through.
  //
  UndiSucceed (Cdb);
  UndiCommandTable[Cdb->OpCode].Handler (Cdb, &Port->AdapterData);
}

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

  PXE_CDB  *Command = reinterpret_cast<PXE_CDB *>(Cdb);

 #ifdef TARN_TSC_ACCOUNTING
  TscEntryAccount  Account (Command);
 #endif

  //
  // The per-frame path takes a port by interface number only while the
  // driver-wide limit admits it: one comparison for both IFcnt and
  // ExitBootServices; the port's entry is there only while its record holds
  // the slot and its hardware is ours.  RECEIVE's head is one value, told apart by one
  // comparison before the opcodes of the other two; GET_STATUS comes next,
  // as the idle poll sends it with RECEIVE.
  //
  UINT16  IfNum = Command->IFnum;

  if (IfNum < mUndiEntryIfLimit) {
    AdapterData  *Adapter = mUndiEntryPorts[IfNum];

    if ((Adapter != NULL) && IsPerFramePort (Command, Adapter)) {
      UINT64  Head = reinterpret_cast<CONST CdbHead *>(Command)->Words;

      if (Head == RECEIVE_HEAD) {
        if (IsPerFrameReceive (Command, Adapter)) {
          ReceiveAndReport (Command, Adapter);
          return;
        }
      } else if (static_cast<UINT16>(Head) == PXE_OPCODE_GET_STATUS) {
        if (IsPerFrameGetStatus (Command)) {
          UndiSucceed (Command);
          CollectStatus (Command, Adapter);
          return;
        }
      } else if (static_cast<UINT16>(Head) == PXE_OPCODE_TRANSMIT) {
        if (IsPerFrameTransmit (Command)) {
          TransmitAndReport (Command, Adapter);
          return;
        }
      }
    }
  }

  DispatchThroughTables (Command);
}
