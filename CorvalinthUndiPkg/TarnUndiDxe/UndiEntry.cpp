/** @file
  The UNDI entry point: the address published in the !PXE structure.
**/

#include "Undi.h"

/**
  Executes one UNDI command descriptor block.  Commands are refused until the
  command set is built.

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
  Command->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
  Command->StatCode  = mExitBootServicesDone ? PXE_STATCODE_NOT_INITIALIZED : PXE_STATCODE_UNSUPPORTED;
}

// Placeholder until the dispatcher is built.
CONST UndiCommandRow  UndiCommandTable[PXE_OPCODE_LAST_VALID + 1] = {};
