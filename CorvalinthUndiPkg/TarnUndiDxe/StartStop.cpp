/** @file
  The stop/start protocol through which another agent takes a port's data
  path away and gives it back.
**/

#include "TarnUndi.h"

/**
  Takes the port's data path away: from now on the data, filter, INITIALIZE,
  RESET and SHUTDOWN commands answer busy.

  @param[in] This  The port's stop/start protocol.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
StopUndi (
  IN UNDI_STOP_START_PROTOCOL  *This
  )
{
  UndiPrivateData  *Private = PrivateFromStopStart (This);

  Private->AdapterData.AdapterBusy = 1;
  return EFI_SUCCESS;
}

/**
  Gives the data path back.  An initialized port has its rings rebuilt and,
  when reception was on, its receive filters applied again; any other port
  has its hardware brought up.  A port whose controller another instance
  owns has no data path of ours: its hardware is not touched.

  @param[in] This  The port's stop/start protocol.

  @retval EFI_SUCCESS  The data path is back.
  @return The status of the hardware bring-up of a port that was not initialized.
**/
EFI_STATUS
EFIAPI
StartUndi (
  IN UNDI_STOP_START_PROTOCOL  *This
  )
{
  UndiPrivateData  *Private = PrivateFromStopStart (This);
  AdapterData      *Adapter = &Private->AdapterData;
  EFI_STATUS       Status   = EFI_SUCCESS;

  if (Adapter->HwStarted != 1) {
    Adapter->AdapterBusy = 0;
    return EFI_SUCCESS;
  }

  if ((Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) && Private->PortStarted) {
    BOOLEAN  RxWasEnabled = Adapter->RxEnabled;
    Adapter->HwInitialized = 0;
    (VOID)InitializeAdapter (Adapter);
    if (RxWasEnabled) {
      (VOID)ApplyReceiveFilters (Adapter, Adapter->RxFilterFlags);
    }
  } else {
    Status = InitializeHardware (Adapter);
  }

  Adapter->AdapterBusy = 0;
  return Status;
}
