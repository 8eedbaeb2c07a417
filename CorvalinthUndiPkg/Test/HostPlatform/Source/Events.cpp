/** @file
  Events, TPL and the virtual clock. Notification functions run at their
  TPL: at once when it is above the current TPL, otherwise when RestoreTPL
  lowers the TPL below it. Time passes only when Stall, WaitForEvent or a test
  advances it; timer events fire as the clock passes their deadline.
**/

#include <algorithm>
#include <cstring>
#include <sstream>

#include "PlatformState.h"

namespace TarnHost {

namespace {

// Simulates events, task priority levels and timers on a clock held as nanoseconds in St ().
// Signalling marks an event and, for notify-signal types, queues it; DispatchNotifications later
// runs the queued callbacks that the current TPL admits. AdvanceClockTo steps from one timer
// deadline to the next, signalling and dispatching at each. Callbacks may re-enter these services,
// closing events or moving the clock, so state is updated before a callback runs and checked again
// afterwards.
constexpr uint64_t  NS_PER_TIMER_UNIT = 100;
/// A timer period of 0 fires on every tick of the firmware timer; this is the tick.
constexpr uint64_t  TIMER_TICK_NS = 1000 * 1000;

// Lives outside the platform state, so ResetEvents has to clear it itself.
uint64_t  mMonotonicCount;

// Looks the handle up in LiveEvents before casting it, so a closed or made-up handle yields null
// without being dereferenced.
EventRecord *
FindEvent (
  EFI_EVENT  Event
  )
{
  return (St ().LiveEvents.count (Event) != 0) ? static_cast<EventRecord *>(Event) : nullptr;
}

bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

/// Runs queued notifications whose TPL is above the current one, highest TPL first.
void
DispatchNotifications (
  )
{
  // Searches afresh on each pass, since a callback may create, close or signal events. The strict
  // comparison lets the older of two events at the same TPL run first.
  for (;;) {
    EventRecord  *Next = nullptr;
    for (const auto &Event : St ().Events) {
      if (Event->Queued && (Event->NotifyTpl > St ().Tpl) && ((Next == nullptr) || (Event->NotifyTpl > Next->NotifyTpl))) {
        Next = Event.get ();
      }
    }

    if (Next == nullptr) {
      return;
    }

    Next->Queued = false;
    // Cleared before the callback so that a signal raised inside it queues the event again. That
    // second run waits until the callback has returned, as the TPL is then no longer equal to the
    // event's own.
    if ((Next->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Next->Signaled = false;
    }

    const EFI_TPL  Previous = St ().Tpl;
    St ().Tpl = Next->NotifyTpl;
    // The callback may close its own event, which frees Next; nothing after this line may read it.
    Next->Notify (Next, Next->Context);
    St ().Tpl = Previous;
  }
}

void
SignalOne (
  EventRecord  *Event
  )
{
  // Signals do not add up: an event signalled three times while its TPL is blocked gets one
  // callback. A notify-wait event is marked here but not queued, since its callback belongs to
  // HostCheckEvent.
  if (Event->Signaled) {
    return;
  }

  Event->Signaled = true;
  if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    Event->Queued = true;
  }
}

void
SignalGroup (
  const EFI_GUID  &Group
  )
{
  // No callback runs inside this loop, so the list cannot change under it, and the whole group is
  // queued before its first member is notified.
  for (const auto &Event : St ().Events) {
    if (Event->HasGroup && SameGuid (Event->Group, Group)) {
      SignalOne (Event.get ());
    }
  }
}

EFI_STATUS
CreateEventRecord (
  UINT32            Type,
  EFI_TPL           NotifyTpl,
  EFI_EVENT_NOTIFY  NotifyFunction,
  const void        *NotifyContext,
  const EFI_GUID    *EventGroup,
  EFI_EVENT         *Event
  )
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The two EVT_SIGNAL types already contain the EVT_NOTIFY_SIGNAL bit, so the notification checks
  // below and SignalOne treat them as notify-signal events.
  switch (Type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  const EFI_GUID  *Group = EventGroup;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    if (EventGroup != nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    Group = &gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (EventGroup != nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    Group = &gEfiEventVirtualAddressChangeGuid;
  }

  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // The level must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL. A callback at
    // TPL_APPLICATION could never run, because dispatch needs a level above the current one.
    if ((NotifyFunction == nullptr) || (NotifyTpl <= TPL_APPLICATION) || (NotifyTpl >= TPL_HIGH_LEVEL)) {
      return EFI_INVALID_PARAMETER;
    }
  }

  auto  Record = std::make_unique<EventRecord> ();
  Record->Type      = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify    = NotifyFunction;
  Record->Context   = const_cast<void *>(NotifyContext);
  Record->HasGroup  = (Group != nullptr);
  if (Group != nullptr) {
    Record->Group = *Group;
  }

  *Event = Record.get ();
  // The record's address serves as the event handle. It must be registered before the move below,
  // which leaves Record empty.
  St ().LiveEvents.insert (Record.get ());
  St ().Events.push_back (std::move (Record));
  return EFI_SUCCESS;
}

/// The armed timer with the earliest deadline, or NULL.
EventRecord *
NextTimer (
  )
{
  EventRecord  *Next = nullptr;

  for (const auto &Event : St ().Events) {
    if (Event->TimerArmed && ((Next == nullptr) || (Event->TimerDeadlineNs < Next->TimerDeadlineNs))) {
      Next = Event.get ();
    }
  }

  return Next;
}

void
AdvanceClockTo (
  uint64_t  TargetNs
  )
{
  // The next timer is searched again after every dispatch, because callbacks may arm, cancel or
  // close timers.
  for (EventRecord *Timer = NextTimer (); (Timer != nullptr) && (Timer->TimerDeadlineNs <= TargetNs); Timer = NextTimer ()) {
    // A callback that stalls moves the clock in a nested call, possibly past this deadline or
    // TargetNs; taking the maximum here and at the end keeps time from running backwards.
    St ().NowNs = std::max (St ().NowNs, Timer->TimerDeadlineNs);
    if (Timer->TimerPeriodNs != 0) {
      // Counts from the old deadline and not from the present time, so periods do not drift: a 1
      // ms timer armed at 0 and a stall of 3500 us give signals at 1, 2 and 3 ms and leave the
      // deadline at 4 ms. Rearming comes before the callback, which may cancel the timer or close
      // the event.
      Timer->TimerDeadlineNs += Timer->TimerPeriodNs;
    } else {
      Timer->TimerArmed = false;
    }

    SignalOne (Timer);
    DispatchNotifications ();
  }

  St ().NowNs = std::max (St ().NowNs, TargetNs);
}

}

void
ResetEvents (
  )
{
  St ().Events.clear ();
  St ().LiveEvents.clear ();
  St ().Tpl                  = TPL_APPLICATION;
  St ().NowNs                = 0;
  St ().ExitBootServicesDone = false;
  mMonotonicCount            = 0;
}

uint64_t
Platform::NowNs (
  ) const
{
  return mState->NowNs;
}

uint64_t
Platform::NowUs (
  ) const
{
  return mState->NowNs / 1000;
}

void
Platform::AdvanceTimeUs (
  uint64_t  Microseconds
  )
{
  AdvanceClockTo (mState->NowNs + Microseconds * 1000);
}

EFI_TPL
Platform::CurrentTpl (
  ) const
{
  return mState->Tpl;
}

bool
Platform::ExitBootServicesSignalled (
  ) const
{
  return mState->ExitBootServicesDone;
}

void
Platform::SignalExitBootServices (
  )
{
  if (mState->ExitBootServicesDone) {
    Complain ("ExitBootServices signalled twice");
    return;
  }

  // Set before dispatching, so callbacks already see the flag, and one that signals again gets the
  // complaint instead of a second round.
  mState->ExitBootServicesDone = true;
  SignalGroup (gEfiEventExitBootServicesGuid);
  DispatchNotifications ();
}

EFI_TPL
EFIAPI
HostRaiseTpl (
  EFI_TPL  NewTpl
  )
{
  const EFI_TPL  Old = St ().Tpl;

  // A wrong level is reported but still set, so the code under test carries on and the complaint
  // shows up with the test's results.
  if ((NewTpl < Old) || (NewTpl > TPL_HIGH_LEVEL)) {
    std::ostringstream  Text;
    Text << "RaiseTPL from " << Old << " to " << NewTpl;
    Platform::Get ().Complain (Text.str ());
  }

  St ().Tpl = NewTpl;
  return Old;
}

VOID
EFIAPI
HostRestoreTpl (
  EFI_TPL  OldTpl
  )
{
  if (OldTpl > St ().Tpl) {
    std::ostringstream  Text;
    Text << "RestoreTPL from " << St ().Tpl << " up to " << OldTpl;
    Platform::Get ().Complain (Text.str ());
  }

  St ().Tpl = OldTpl;
  // Runs what became due at the lower level. With events queued at TPL_NOTIFY and TPL_CALLBACK,
  // restoring to TPL_CALLBACK runs the first, and the second waits for TPL_APPLICATION.
  DispatchNotifications ();
}

EFI_STATUS
EFIAPI
HostCreateEvent (
  UINT32            Type,
  EFI_TPL           NotifyTpl,
  EFI_EVENT_NOTIFY  NotifyFunction,
  VOID              *NotifyContext,
  EFI_EVENT         *Event
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::CreateEvent, &Status)) {
    return Status;
  }

  return CreateEventRecord (Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS
EFIAPI
HostCreateEventEx (
  UINT32            Type,
  EFI_TPL           NotifyTpl,
  EFI_EVENT_NOTIFY  NotifyFunction,
  CONST VOID        *NotifyContext,
  CONST EFI_GUID    *EventGroup,
  EFI_EVENT         *Event
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::CreateEventEx, &Status)) {
    return Status;
  }

  return CreateEventRecord (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS
EFIAPI
HostCloseEvent (
  EFI_EVENT  Event
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::CloseEvent, &Status)) {
    return Status;
  }

  EventRecord  *Record = FindEvent (Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Freeing the record also drops a notification that was queued but has not run.
  St ().LiveEvents.erase (Record);
  St ().Events.remove_if ([Record](const std::unique_ptr<EventRecord> &Entry) { return Entry.get () == Record; });
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostSignalEvent (
  EFI_EVENT  Event
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::SignalEvent, &Status)) {
    return Status;
  }

  EventRecord  *Record = FindEvent (Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (Record->HasGroup) {
    SignalGroup (Record->Group);
  } else {
    SignalOne (Record);
  }

  DispatchNotifications ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostCheckEvent (
  EFI_EVENT  Event
  )
{
  EventRecord  *Record = FindEvent (Event);

  if ((Record == nullptr) || ((Record->Type & EVT_NOTIFY_SIGNAL) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // A notify-wait event gets its callback when it is polled, and that callback may signal it. If
  // the current TPL blocks the callback, it stays queued and the event reads as not ready.
  if (!Record->Signaled && ((Record->Type & EVT_NOTIFY_WAIT) != 0)) {
    Record->Queued = true;
    DispatchNotifications ();
  }

  // The callback may have closed the event, so the handle is checked before Record is read.
  // Success consumes the signal, and a second check finds the event not ready.
  if (FindEvent (Event) != nullptr && Record->Signaled) {
    Record->Signaled = false;
    return EFI_SUCCESS;
  }

  return EFI_NOT_READY;
}

EFI_STATUS
EFIAPI
HostWaitForEvent (
  UINTN      NumberOfEvents,
  EFI_EVENT  *Event,
  UINTN      *Index
  )
{
  if ((NumberOfEvents == 0) || (Event == nullptr) || (Index == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (St ().Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }

  for (;;) {
    for (UINTN Position = 0; Position < NumberOfEvents; Position++) {
      EFI_STATUS  Status = HostCheckEvent (Event[Position]);
      // Errors end the wait as well: a closed event or a notify-signal event returns
      // EFI_INVALID_PARAMETER with Index naming its position.
      if (Status != EFI_NOT_READY) {
        *Index = Position;
        return Status;
      }
    }

    EventRecord  *Timer = NextTimer ();
    // With no timer armed the clock has nowhere to go, and the loop would spin forever.
    if (Timer == nullptr) {
      Platform::Get ().Complain ("WaitForEvent on events that nothing can signal");
      return EFI_DEVICE_ERROR;
    }

    AdvanceClockTo (Timer->TimerDeadlineNs);
  }
}

EFI_STATUS
EFIAPI
HostSetTimer (
  EFI_EVENT        Event,
  EFI_TIMER_DELAY  Type,
  UINT64           TriggerTime
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::SetTimer, &Status)) {
    return Status;
  }

  EventRecord  *Record = FindEvent (Event);
  if ((Record == nullptr) || ((Record->Type & EVT_TIMER) == 0) || (Type > TimerRelative)) {
    return EFI_INVALID_PARAMETER;
  }

  // TriggerTime counts units of 100 ns, so 10000 means 1 ms; 0 means one firmware tick. Setting a
  // timer replaces the former one but leaves a signal that is already pending.
  const uint64_t  DelayNs = (TriggerTime == 0) ? TIMER_TICK_NS : TriggerTime * NS_PER_TIMER_UNIT;
  Record->TimerArmed      = (Type != TimerCancel);
  Record->TimerPeriodNs   = (Type == TimerPeriodic) ? DelayNs : 0;
  Record->TimerDeadlineNs = St ().NowNs + DelayNs;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostStall (
  UINTN  Microseconds
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::Stall, &Status)) {
    return Status;
  }

  // Widened before multiplying, so the product is 64 bits even where UINTN is narrower. Callbacks
  // of timers that fall due run inside the stall.
  AdvanceClockTo (St ().NowNs + static_cast<uint64_t>(Microseconds) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostExitBootServices (
  EFI_HANDLE  ImageHandle,
  UINTN       MapKey
  )
{
  Platform::Get ().SignalExitBootServices ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostGetNextMonotonicCount (
  UINT64  *Count
  )
{
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *Count = ++mMonotonicCount;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostSetWatchdogTimer (
  UINTN   Timeout,
  UINT64  WatchdogCode,
  UINTN   DataSize,
  CHAR16  *WatchdogData
  )
{
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostLoadImage (
  BOOLEAN                   BootPolicy,
  EFI_HANDLE                ParentImageHandle,
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  VOID                      *SourceBuffer,
  UINTN                     SourceSize,
  EFI_HANDLE                *ImageHandle
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
HostStartImage (
  EFI_HANDLE  ImageHandle,
  UINTN       *ExitDataSize,
  CHAR16      **ExitData
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
HostExit (
  EFI_HANDLE  ImageHandle,
  EFI_STATUS  ExitStatus,
  UINTN       ExitDataSize,
  CHAR16      *ExitData
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
HostUnloadImage (
  EFI_HANDLE  ImageHandle
  )
{
  return EFI_UNSUPPORTED;
}

}
