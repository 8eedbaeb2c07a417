/** @file
  Command blocks as a network stack fills them, sent through the entry point
  the !PXE structure publishes: shared by the driver's tests, its fuzzers and
  its benchmark's set-up.
**/

#ifndef TARN_UNIT_TEST_UNDI_CDB_H_
#define TARN_UNIT_TEST_UNDI_CDB_H_

#include <cstring>

#include "TarnUndi.h"

namespace TarnUndiTest {

/// A CDB with the initial status values, one command, and its blocks (a size of 0 gives no block).
inline PXE_CDB
MakeCdb (
  UINT16  IfNum,
  UINT16  OpCode,
  UINT16  OpFlags = 0,
  VOID    *Cpb    = nullptr,
  UINT16  CpbSize = 0,
  VOID    *Db     = nullptr,
  UINT16  DbSize  = 0
  )
{
  PXE_CDB  Cdb;

  std::memset (&Cdb, 0, sizeof (Cdb));
  Cdb.OpCode    = OpCode;
  Cdb.OpFlags   = OpFlags;
  Cdb.CPBsize   = CpbSize;
  Cdb.CPBaddr   = (CpbSize != 0) ? reinterpret_cast<UINT64>(Cpb) : 0;
  Cdb.DBsize    = DbSize;
  Cdb.DBaddr    = (DbSize != 0) ? reinterpret_cast<UINT64>(Db) : 0;
  Cdb.StatCode  = PXE_STATCODE_INITIALIZE;
  Cdb.StatFlags = PXE_STATFLAGS_INITIALIZE;
  Cdb.IFnum     = IfNum;
  Cdb.Control   = PXE_CONTROL_LAST_CDB_IN_LIST;
  return Cdb;
}

/// Calls the UNDI entry point found in the !PXE structure, as its clients do.
inline VOID
CallPxeEntry (
  UINT64  CdbAddress
  )
{
  reinterpret_cast<VOID (EFIAPI *)(UINT64)>(mUndiPxe->EntryPoint)(CdbAddress);
}

inline VOID
CallPxeEntry (
  PXE_CDB  &Cdb
  )
{
  CallPxeEntry (reinterpret_cast<UINT64>(&Cdb));
}

}

#endif
