/** @file
  UNDI commands INITIALIZE, RESET and SHUTDOWN: bring a started port's data
  path up, program its filters and interrupts again, and take it down.
**/

#include "Undi.h"

namespace {

/// What INITIALIZE reports about the driver's own buffers.
constexpr UINT32  INIT_MEMORY_USED  = 0;
constexpr UINT16  INIT_TX_BUF_COUNT = TX_FRAMES_IN_FLIGHT;
constexpr UINT16  INIT_TX_BUF_SIZE  = 16;
constexpr UINT16  INIT_RX_BUF_COUNT = 128;
constexpr UINT16  INIT_RX_BUF_SIZE  = 8208;

constexpr UINT16  RESET_OPFLAGS_LAST = PXE_OPFLAGS_RESET_DISABLE_FILTERS;

/**
  Writes the INITIALIZE data block, no further than the caller's DBsize: a
  shorter DB gets the leading bytes only.
**/
VOID
FillInitializeDb (
  PXE_CDB  *Cdb
  )
{
  PXE_DB_INITIALIZE  Db;

  Db.MemoryUsed = INIT_MEMORY_USED;
  Db.TxBufCnt   = INIT_TX_BUF_COUNT;
  Db.TxBufSize  = INIT_TX_BUF_SIZE;
  Db.RxBufCnt   = INIT_RX_BUF_COUNT;
  Db.RxBufSize  = INIT_RX_BUF_SIZE;
  CopyMem (UndiDb<VOID>(Cdb), &Db, MIN (static_cast<UINTN>(Cdb->DBsize), sizeof (Db)));
}

}  // namespace

/**
  INITIALIZE: rebuilds the rings and starts the data path; with
  PXE_OPFLAGS_INITIALIZE_DETECT_CABLE also looks for the link and leaves the
  port started, with PXE_STATFLAGS_INITIALIZED_NO_MEDIA, when there is none.
**/
VOID
UndiCmdInitialize (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  if (Cdb->OpFlags > PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if (Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) {
    UndiFail (Cdb, PXE_STATCODE_ALREADY_INITIALIZED);
    return;
  }

  CONST PXE_CPB_INITIALIZE  *Cpb = UndiCpb<PXE_CPB_INITIALIZE>(Cdb);

  Adapter->DetectCable      = (Cdb->OpFlags == PXE_OPFLAGS_INITIALIZE_DETECT_CABLE) ? 1 : 0;
  Adapter->InitLinkSpeed    = static_cast<UINT16>(Cpb->LinkSpeed);
  Adapter->InitDuplexMode   = Cpb->DuplexMode;
  Adapter->InitLoopbackMode = Cpb->LoopBackMode;

  Cdb->StatCode = InitializeAdapter (Adapter);
  if (Cdb->DBaddr != 0) {
    FillInitializeDb (Cdb);
  }

  if (Cdb->StatCode != PXE_STATCODE_SUCCESS) {
    Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
  } else {
    Cdb->StatFlags     = PXE_STATFLAGS_COMMAND_COMPLETE;
    Adapter->UndiState = PXE_STATFLAGS_GET_STATE_INITIALIZED;
  }

  if (Adapter->DetectCable) {
    HwData   *Hw     = &Adapter->Hw;
    UINT32   Speed   = 0;
    BOOLEAN  LinkUp  = FALSE;
    BOOLEAN  AutoNeg = FALSE;

    (VOID)Hw->Mac.GetLinkCapabilities (Hw, &Speed, &AutoNeg);
    if (!Adapter->ModuleUnsupported) {
      (VOID)Hw->Mac.CheckLink (Hw, &Speed, &LinkUp, AutoNeg);
    }

    if (!LinkUp) {
      Cdb->StatFlags    |= PXE_STATFLAGS_INITIALIZED_NO_MEDIA;
      Cdb->StatCode      = PXE_STATCODE_NOT_STARTED;
      Adapter->UndiState = PXE_STATFLAGS_GET_STATE_STARTED;
    }
  }
}

/**
  RESET: programs the receive filters and the interrupt enables again,
  bringing the hardware up first when it is not; the rings are kept.
**/
VOID
UndiCmdReset (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  if (Cdb->OpFlags > RESET_OPFLAGS_LAST) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if (!Adapter->HwInitialized && EFI_ERROR (InitializeHardware (Adapter))) {
    UndiFail (Cdb, PXE_STATCODE_NOT_STARTED);
    return;
  }

  UINT16  FilterResult = PXE_STATCODE_SUCCESS;

  if ((Cdb->OpFlags & PXE_OPFLAGS_RESET_DISABLE_FILTERS) == 0) {
    UINT16  Filters = Adapter->RxFilterFlags;

    //
    // ApplyReceiveFilters adds the flags back, so RxFilterFlags ends as it was.
    //
    Adapter->RxFilterFlags = Filters & static_cast<UINT16>(~PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST);
    FilterResult           = ApplyReceiveFilters (Adapter, Filters);
    Adapter->RxFilterFlags = Filters;
  }

  //
  // The interrupt enables are programmed whatever became of the filters.
  //
  if ((Cdb->OpFlags & PXE_OPFLAGS_RESET_DISABLE_INTERRUPTS) != 0) {
    Adapter->InterruptEnables = 0;
  }

  ApplyInterruptEnables (Adapter);
  if (FilterResult != PXE_STATCODE_SUCCESS) {
    UndiFail (Cdb, PXE_STATCODE_DEVICE_FAILURE);
    return;
  }

  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
  Cdb->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;
}

/**
  SHUTDOWN: stops reception and transmission; the port returns to started.
**/
VOID
UndiCmdShutdown (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  Cdb->StatCode = static_cast<UINT16>(ShutdownAdapter (Adapter));
  if (Cdb->StatCode != PXE_STATCODE_SUCCESS) {
    Cdb->StatFlags = PXE_STATFLAGS_COMMAND_FAILED;
    return;
  }

  Adapter->UndiState = PXE_STATFLAGS_GET_STATE_STARTED;
  Cdb->StatFlags     = PXE_STATFLAGS_COMMAND_COMPLETE;
}
