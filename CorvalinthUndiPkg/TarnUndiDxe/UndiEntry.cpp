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

/// TRUE when a row's column requires a value the CDB does not carry.
constexpr BOOLEAN
ColumnRefuses (
  UINT16  Required,
  UINT16  Given
  )
{
  return (Required != UNDI_DONT_CHECK) && (Required != Given);
}

/// The dispatcher's checks; PXE_STATCODE_SUCCESS lets the command through.
UINT16
CheckCommand (
  CONST PXE_CDB  *Cdb,
  UndiPrivateData **Port
  )
{
  if (Cdb->IFnum > mUndiPxe->IFcnt) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (mExitBootServicesDone) {
    return PXE_STATCODE_NOT_INITIALIZED;
  }

  *Port = UndiDeviceList[Cdb->IFnum];
  if (*Port == NULL) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (Cdb->OpCode > PXE_OPCODE_LAST_VALID) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if ((Cdb->StatCode != PXE_STATCODE_INITIALIZE) || (Cdb->StatFlags != PXE_STATFLAGS_INITIALIZE)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (BlockMismatch (Cdb->CPBsize, Cdb->CPBaddr) || BlockMismatch (Cdb->DBsize, Cdb->DBaddr)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  CONST UndiCommandRow  &Row = UndiCommandTable[Cdb->OpCode];
  if (ColumnRefuses (Row.CpbSize, Cdb->CPBsize) ||
      ColumnRefuses (Row.DbSize, Cdb->DBsize) ||
      ColumnRefuses (Row.OpFlags, Cdb->OpFlags))
  {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (Row.State != UNDI_STATE_ANY) {
    UINT16  State = (*Port)->AdapterData.UndiState;
    if (State == PXE_STATFLAGS_GET_STATE_STOPPED) {
      return PXE_STATCODE_NOT_STARTED;
    }

    if ((Row.State == UNDI_STATE_INITIALIZED) && (State != PXE_STATFLAGS_GET_STATE_INITIALIZED)) {
      return PXE_STATCODE_NOT_INITIALIZED;
    }
  }

  return PXE_STATCODE_SUCCESS;
}

}  // namespace

CONST UndiCommandRow  UndiCommandTable[PXE_OPCODE_LAST_VALID + 1] = {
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

  PXE_CDB          *Command = reinterpret_cast<PXE_CDB *>(Cdb);
  UndiPrivateData  *Port    = NULL;
  UINT16           StatCode = CheckCommand (Command, &Port);

  if (StatCode != PXE_STATCODE_SUCCESS) {
    UndiFail (Command, StatCode);
    return;
  }

  Command->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;
  Command->StatCode  = PXE_STATCODE_SUCCESS;
  UndiCommandTable[Command->OpCode].Handler (Command, &Port->AdapterData);
}
