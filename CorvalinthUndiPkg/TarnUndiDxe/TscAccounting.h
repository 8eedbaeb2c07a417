/** @file
  Measurement builds only (X64, build -D TSC_ACCOUNTING=TRUE, which defines
  TARN_TSC_ACCOUNTING): where the time stamp counter ticks spent inside the
  UNDI entry point go.  Every call out of the driver made from inside the
  entry point is timed at its boundary: the port's PCI I/O calls through a
  copy of the protocol whose members time the real ones, and the caller's
  Delay and Block callbacks through stand-ins that START puts in their place.
  What remains is the driver's own time, the frame copy included.  Never
  part of a shipped image.
**/

#ifndef TARN_TSC_ACCOUNTING_H_
#define TARN_TSC_ACCOUNTING_H_

#include "TarnUndi.h"

/**
  Counts one UNDI entry-point call.  An INITIALIZE that succeeds starts a
  session's count; GET_STATE prints the figures so far and SHUTDOWN the
  session's, both on the console, outside the counted time.
**/
class TscEntryAccount {
public:
  explicit TscEntryAccount (
    CONST PXE_CDB  *Cdb
    );

  ~TscEntryAccount (
    );

  TscEntryAccount (const TscEntryAccount &)            = delete;
  TscEntryAccount &operator= (const TscEntryAccount &) = delete;

private:
  CONST PXE_CDB  *mCdb;
  UINT8          mOuter;    ///< The share the call interrupted.
};

/**
  The PCI I/O protocol the port uses in a measurement build: a copy of PciIo
  whose members time each call and pass it on to PciIo itself.

  @param[in] PciIo  The controller's PCI I/O protocol.

  @return The copy; PciIo itself when every copy is taken (its calls then
          count as the driver's own time).
**/
EFI_PCI_IO_PROTOCOL *
TscAccountedPciIo (
  EFI_PCI_IO_PROTOCOL  *PciIo
  );

/**
  Puts timing stand-ins in place of the Delay and Block callbacks that START
  has just stored, in the argument lists of the revision START was given.
  When every stand-in is taken the callbacks stay as they are (their time
  then counts as the driver's own).

  @param[in,out] Adapter  The port that START has started.
**/
VOID
TscAccountCallbacks (
  AdapterData  *Adapter
  );

#endif
