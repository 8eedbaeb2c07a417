/** @file
  The UNDI command interface: the command table and the eighteen handlers.
**/

#ifndef TARN_UNDI_COMMANDS_H_
#define TARN_UNDI_COMMANDS_H_

#include "TarnUndi.h"

/// A command handler: reports only through the CDB's StatCode, StatFlags and DB.
typedef VOID (*UNDI_COMMAND_HANDLER)(PXE_CDB *Cdb, AdapterData *Adapter);

constexpr UINT16  UNDI_DONT_CHECK = 0xFFFF;

/// What a command requires of its CDB, and who executes it.
struct UndiCommandRow {
  UINT16                  CpbSize;
  UINT16                  DbSize;
  UINT16                  OpFlags;
  UINT16                  State;
  UNDI_COMMAND_HANDLER    Handler;
};

VOID  UndiCmdGetState (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdStart (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdStop (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdGetInitInfo (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdGetConfigInfo (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdInitialize (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdReset (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdShutdown (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdInterruptEnables (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdReceiveFilters (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdStationAddress (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdStatistics (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdMcastIpToMac (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdNvData (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdGetStatus (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdFillHeader (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdTransmit (PXE_CDB *Cdb, AdapterData *Adapter);
VOID  UndiCmdReceive (PXE_CDB *Cdb, AdapterData *Adapter);

extern CONST UndiCommandRow  UndiCommandTable[PXE_OPCODE_LAST_VALID + 1];

/**
  GET_STATUS once its own checks have passed; the UNDI entry point reaches
  it with a jump, hence the firmware's calling convention, the entry
  point's own.
**/
VOID EFIAPI  CollectStatus (PXE_CDB *Cdb, AdapterData *Adapter);

/**
  TRANSMIT and RECEIVE once their checks have passed: the frame queued or
  delivered, the result as the CDB's StatCode and StatFlags.  Reached with a
  jump from the UNDI entry point as GET_STATUS's work is.
**/
VOID EFIAPI  TransmitAndReport (PXE_CDB *Cdb, AdapterData *Adapter);
VOID EFIAPI  ReceiveAndReport (PXE_CDB *Cdb, AdapterData *Adapter);

/// The CDB's parameter block as the structure its command defines.
template <typename T>
inline T *
UndiCpb (
  CONST PXE_CDB  *Cdb
  )
{
  return reinterpret_cast<T *>(static_cast<UINTN>(Cdb->CPBaddr));
}

/// The CDB's data block as the structure its command defines.
template <typename T>
inline T *
UndiDb (
  CONST PXE_CDB  *Cdb
  )
{
  return reinterpret_cast<T *>(static_cast<UINTN>(Cdb->DBaddr));
}

/// TRUE when the caller's parameter block is at least Bytes long.
inline BOOLEAN
UndiCpbHolds (
  CONST PXE_CDB  *Cdb,
  UINTN          Bytes
  )
{
  return static_cast<BOOLEAN>(Cdb->CPBsize >= Bytes);
}

//
// StatCode and StatFlags, adjacent in the CDB, as one little-endian word, as
// both architectures store them; packed, as the CDB itself is.
//
#pragma pack(1)
struct CdbStatus {
  UINT32    Words;
};
#pragma pack()

static_assert (OFFSET_OF (PXE_CDB, StatFlags) == OFFSET_OF (PXE_CDB, StatCode) + 2, "StatFlags follows StatCode");

/// The CDB's StatCode and StatFlags as one word.
inline CdbStatus &
UndiStatusWords (PXE_CDB *Cdb)
{
  return *reinterpret_cast<CdbStatus *>(&Cdb->StatCode);
}

inline CONST CdbStatus &
UndiStatusWords (CONST PXE_CDB *Cdb)
{
  return *reinterpret_cast<CONST CdbStatus *>(&Cdb->StatCode);
}

/// Ends a command with the given StatFlags and StatCode, written as one word.
inline VOID
UndiReport (PXE_CDB *Cdb, UINT16 StatFlags, UINT16 StatCode)
{
  UndiStatusWords (Cdb).Words = (static_cast<UINT32>(StatFlags) << 16) | StatCode;
}

/// Ends a command with COMMAND_FAILED and the given status code.
inline VOID
UndiFail (PXE_CDB *Cdb, UINT16 StatCode)
{
  UndiReport (Cdb, PXE_STATFLAGS_COMMAND_FAILED, StatCode);
}

/// Ends a command with COMMAND_COMPLETE and SUCCESS.
inline VOID
UndiSucceed (PXE_CDB *Cdb)
{
  UndiReport (Cdb, PXE_STATFLAGS_COMMAND_COMPLETE, PXE_STATCODE_SUCCESS);
}

/// Ends a command with a status code: COMMAND_COMPLETE for SUCCESS, else COMMAND_FAILED.
inline VOID
UndiReportResult (PXE_CDB *Cdb, PXE_STATCODE StatCode)
{
  UndiReport (Cdb, (StatCode == PXE_STATCODE_SUCCESS) ? PXE_STATFLAGS_COMMAND_COMPLETE : PXE_STATFLAGS_COMMAND_FAILED, StatCode);
}

#endif
