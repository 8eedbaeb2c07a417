/** @file
  The virtual ports' wire: the platform's own SNP. Frames the models send are
  queued and handed to the backend from a TPL_CALLBACK event (the model sends
  from inside the network driver's doorbell write, at TPL_NOTIFY, where the
  backend may not be called); frames the backend receives are pushed into
  every port's model by a periodic timer, as a controller's DMA would do
  without being asked.
**/

#include "VirtualController.h"

namespace {

/// One line per frame: direction, length, destination, source, EtherType.
VOID
TraceFrame (
  CONST VIRTUAL_WIRE  *Wire,
  CONST CHAR16        *Direction,
  CONST UINT8         *Frame,
  UINTN               Length
  )
{
  if (!Wire->Trace || (Length < 14)) {
    return;
  }

  Print (
    reinterpret_cast<CONST CHAR16 *>(u"wire %s %4u %02x%02x%02x%02x%02x%02x <- %02x%02x%02x%02x%02x%02x type %02x%02x\r\n"),
    Direction,
    (UINT32)Length,
    Frame[0], Frame[1], Frame[2], Frame[3], Frame[4], Frame[5],
    Frame[6], Frame[7], Frame[8], Frame[9], Frame[10], Frame[11],
    Frame[12], Frame[13]
    );
}

/// Pump period in 100 ns units; the platform tick decides how often it really runs.
constexpr UINT64  PUMP_PERIOD = 1000;

/// Give back every transmit buffer the backend has finished with.
VOID
RecycleTransmitBuffers (
  VIRTUAL_WIRE  *Wire
  )
{
  for (UINT32 Attempt = 0; Attempt < WIRE_TX_SLOTS; Attempt++) {
    VOID  *Done = NULL;
    if (EFI_ERROR (Wire->Backend->GetStatus (Wire->Backend, NULL, &Done)) || (Done == NULL)) {
      return;
    }

    EFI_TPL  OldTpl = EnterModel ();
    for (UINT32 Slot = 0; Slot < WIRE_TX_SLOTS; Slot++) {
      if ((Wire->TxSlots[Slot].Frame == Done) && (Wire->TxSlots[Slot].State == TxSlotState::InFlight)) {
        Wire->TxSlots[Slot].State = TxSlotState::Free;
        break;
      }
    }

    LeaveModel (OldTpl);
  }
}

/// Hand queued frames to the backend in order until it refuses one.
VOID
SendQueuedFrames (
  VIRTUAL_WIRE  *Wire
  )
{
  for (UINT32 Sent = 0; Sent < WIRE_TX_SLOTS; Sent++) {
    EFI_TPL       OldTpl = EnterModel ();
    WIRE_TX_SLOT  *Slot  = &Wire->TxSlots[Wire->TxHead];
    if (Slot->State != TxSlotState::Queued) {
      LeaveModel (OldTpl);
      return;
    }

    Slot->State = TxSlotState::Sending;
    LeaveModel (OldTpl);
    TraceFrame (Wire, reinterpret_cast<CONST CHAR16 *>(u"out"), Slot->Frame, Slot->Length);

    EFI_STATUS  Status = Wire->Backend->Transmit (Wire->Backend, 0, Slot->Length, Slot->Frame, NULL, NULL, NULL);

    OldTpl = EnterModel ();
    if (Status == EFI_NOT_READY) {
      Slot->State = TxSlotState::Queued;
      LeaveModel (OldTpl);
      return;
    }

    if (EFI_ERROR (Status)) {
      Slot->State = TxSlotState::Free;
      Wire->Counts.TxBackendErrors++;
    } else {
      Slot->State = TxSlotState::InFlight;
      Wire->Counts.FramesOut++;
    }

    Wire->TxHead = (Wire->TxHead + 1) % WIRE_TX_SLOTS;
    LeaveModel (OldTpl);
  }
}

VOID
EFIAPI
FlushTransmitQueue (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VIRTUAL_WIRE  *Wire = &static_cast<VIRTUAL_ADAPTER *>(Context)->Wire;

  RecycleTransmitBuffers (Wire);
  SendQueuedFrames (Wire);
}

VOID
EFIAPI
PumpWire (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VIRTUAL_ADAPTER  *Adapter = static_cast<VIRTUAL_ADAPTER *>(Context);
  VIRTUAL_WIRE     *Wire    = &Adapter->Wire;

  RecycleTransmitBuffers (Wire);
  SendQueuedFrames (Wire);

  for (UINT32 Frame = 0; Frame < WIRE_RX_BURST; Frame++) {
    UINTN       Length = sizeof (Wire->RxFrame);
    EFI_STATUS  Status = Wire->Backend->Receive (Wire->Backend, NULL, &Length, Wire->RxFrame, NULL, NULL, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      continue;
    }

    if (EFI_ERROR (Status)) {
      break;
    }

    Wire->Counts.FramesIn++;
    TraceFrame (Wire, reinterpret_cast<CONST CHAR16 *>(u"in "), Wire->RxFrame, Length);
    EFI_TPL  OldTpl = EnterModel ();
    for (VIRTUAL_PORT &Port : Adapter->Ports) {
      if (Port.Model != NULL) {
        Port.Model->ReceiveFromWire (Wire->RxFrame, (UINT32)Length);
      }
    }

    LeaveModel (OldTpl);
  }

  EFI_TPL  OldTpl = EnterModel ();
  for (VIRTUAL_PORT &Port : Adapter->Ports) {
    if (Port.Model != NULL) {
      Port.Model->Poll ();
    }
  }

  LeaveModel (OldTpl);
}

EFI_STATUS
OpenBackend (
  EFI_SIMPLE_NETWORK_PROTOCOL  *Snp
  )
{
  EFI_STATUS  Status;

  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    Status = Snp->Start (Snp);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    Status = Snp->Initialize (Snp, 0, 0);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  // The backend sees frames for the ports' addresses, not its own: ask for
  // everything it can deliver; the models filter.
  UINT32  Wanted = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                   EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                   EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  return Snp->ReceiveFilters (Snp, Wanted & Snp->Mode->ReceiveFilterMask, 0, FALSE, 0, NULL);
}

/// Shorten the platform's timer tick, so that the pump runs often enough for TFTP.
VOID
SpeedUpPlatformTimer (
  VIRTUAL_WIRE  *Wire,
  UINT32        TickUs
  )
{
  Wire->SavedTimerPeriod = 0;
  if ((TickUs == 0) ||
      EFI_ERROR (gBS->LocateProtocol (&gEfiTimerArchProtocolGuid, NULL, (VOID **)&Wire->PlatformTimer)))
  {
    return;
  }

  UINT64  Period;
  if (EFI_ERROR (Wire->PlatformTimer->GetTimerPeriod (Wire->PlatformTimer, &Period)) ||
      (Period <= (UINT64)TickUs * 10))
  {
    return;
  }

  if (!EFI_ERROR (Wire->PlatformTimer->SetTimerPeriod (Wire->PlatformTimer, (UINT64)TickUs * 10))) {
    Wire->SavedTimerPeriod = Period;
  }
}

}  // namespace

EFI_STATUS
StartWire (
  IN OUT VIRTUAL_ADAPTER  *Adapter
  )
{
  VIRTUAL_WIRE  *Wire   = &Adapter->Wire;
  EFI_STATUS    Status  = OpenBackend (Wire->Backend);

  Wire->Trace = Adapter->Settings.Trace;
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FlushTransmitQueue, Adapter, &Wire->FlushEvent);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PumpWire, Adapter, &Wire->PumpTimer);
  if (EFI_ERROR (Status)) {
    goto CloseFlushEvent;
  }

  Status = gBS->SetTimer (Wire->PumpTimer, TimerPeriodic, PUMP_PERIOD);
  if (EFI_ERROR (Status)) {
    goto ClosePumpTimer;
  }

  SpeedUpPlatformTimer (Wire, Adapter->Settings.TimerTickUs);
  return EFI_SUCCESS;

ClosePumpTimer:
  gBS->CloseEvent (Wire->PumpTimer);
  Wire->PumpTimer = NULL;
CloseFlushEvent:
  gBS->CloseEvent (Wire->FlushEvent);
  Wire->FlushEvent = NULL;
  return Status;
}

VOID
StopWire (
  IN OUT VIRTUAL_ADAPTER  *Adapter
  )
{
  VIRTUAL_WIRE  *Wire = &Adapter->Wire;

  if (Wire->Trace && (Wire->PumpTimer != NULL)) {
    Print (
      reinterpret_cast<CONST CHAR16 *>(u"wire: %lu frames out, %lu in; dropped %lu (queue full), %lu (too long); %lu backend errors\r\n"),
      Wire->Counts.FramesOut,
      Wire->Counts.FramesIn,
      Wire->Counts.TxDroppedQueueFull,
      Wire->Counts.TxDroppedTooLong,
      Wire->Counts.TxBackendErrors
      );
  }

  if (Wire->SavedTimerPeriod != 0) {
    Wire->PlatformTimer->SetTimerPeriod (Wire->PlatformTimer, Wire->SavedTimerPeriod);
    Wire->SavedTimerPeriod = 0;
  }

  if (Wire->PumpTimer != NULL) {
    gBS->CloseEvent (Wire->PumpTimer);
    Wire->PumpTimer = NULL;
  }

  if (Wire->FlushEvent != NULL) {
    gBS->CloseEvent (Wire->FlushEvent);
    Wire->FlushEvent = NULL;
  }

  // Shutdown gives back every buffer still in flight.
  if (Wire->Backend->Mode->State == EfiSimpleNetworkInitialized) {
    Wire->Backend->Shutdown (Wire->Backend);
  }

  if (Wire->Backend->Mode->State == EfiSimpleNetworkStarted) {
    Wire->Backend->Stop (Wire->Backend);
  }
}

VOID
WireQueueTransmit (
  IN OUT VIRTUAL_WIRE  *Wire,
  IN     CONST UINT8   *Frame,
  IN     UINT32        Length
  )
{
  if ((Length > WIRE_FRAME_BYTES) || (Wire->FlushEvent == NULL)) {
    Wire->Counts.TxDroppedTooLong++;
    return;
  }

  WIRE_TX_SLOT  *Slot = &Wire->TxSlots[Wire->TxTail];
  if (Slot->State != TxSlotState::Free) {
    Wire->Counts.TxDroppedQueueFull++;
    return;
  }

  CopyMem (Slot->Frame, Frame, Length);
  Slot->Length = Length;
  Slot->State  = TxSlotState::Queued;
  Wire->TxTail = (Wire->TxTail + 1) % WIRE_TX_SLOTS;
  gBS->SignalEvent (Wire->FlushEvent);
}
