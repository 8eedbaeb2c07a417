/** @file
  The handle and protocol database: installation, removal, opening with the
  UEFI driver model's attributes and refusals, and the locate services. The
  rules are UEFI's, as EDK II's DXE core implements them.
**/

#include <cstring>

#include "PlatformState.h"

namespace TarnHost {

namespace {

// GUIDs are compared byte for byte over their 16 bytes, so two separate copies of one GUID are
// equal. Lookup and removal both go through here, which keeps them agreed on what counts as the
// same protocol.
bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

/// Raises the TPL to TPL_NOTIFY for the scope, as the DXE core does around database changes.
class TplGuard {
public:
  // The old TPL is kept in mOld, and the destructor restores it on whichever return path leaves
  // the scope. Guards may nest, since each one puts back the level it found.
  TplGuard (
    ) : mOld (HostRaiseTpl (TPL_NOTIFY))
  {
  }

  ~TplGuard (
    )
  {
    HostRestoreTpl (mOld);
  }

private:
  EFI_TPL  mOld;
};

// Keeps the rule that a handle lives only as long as it carries a protocol. Call it after removing
// one, and treat Handle as dangling afterwards.
void
DeleteHandleIfEmpty (
  HandleRecord  *Handle
  )
{
  if (!Handle->Protocols.empty ()) {
    return;
  }

  // The address leaves LiveHandles along with the record, so FindHandle refuses a caller's stale
  // copy instead of casting it to a freed HandleRecord.
  St ().LiveHandles.erase (Handle);
  St ().Handles.remove_if ([Handle](const std::unique_ptr<HandleRecord> &Entry) { return Entry.get () == Handle; });
}

/**
  Stops every driver that has the protocol open BY_DRIVER, drops the
  non-driver open records, and refuses (reconnecting the drivers) when
  something still holds the interface open.
**/
EFI_STATUS
DisconnectUsers (
  EFI_HANDLE      UserHandle,
  const EFI_GUID  &Guid
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;

  // Each pass looks the protocol up again and takes the first BY_DRIVER record, because stopping a
  // driver closes opens and may change the database, so no pointer or iterator is kept across the
  // disconnect. With two such agents, the loop disconnects one per pass and ends on the third,
  // when none is found.
  for (;;) {
    ProtocolRecord  *Prot = FindProtocol (FindHandle (UserHandle), &Guid);
    // The protocol can vanish while a driver stops. That is reported as a refusal, so EFI_SUCCESS
    // tells the caller that handle and protocol are both still there.
    if (Prot == nullptr) {
      return EFI_ACCESS_DENIED;
    }

    EFI_HANDLE  Agent = nullptr;
    for (const OpenRecord &Open : Prot->Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agent = Open.Agent;
        break;
      }
    }

    if (Agent == nullptr) {
      break;
    }

    Status = HostDisconnectController (UserHandle, Agent, nullptr);
    if (EFI_ERROR (Status)) {
      break;
    }
  }

  ProtocolRecord  *Prot = FindProtocol (FindHandle (UserHandle), &Guid);
  if (Prot == nullptr) {
    return EFI_ACCESS_DENIED;
  }

  // The passive records go only when every driver let go; after a failed disconnect they stay as
  // they were. EXCLUSIVE and BY_CHILD_CONTROLLER records are not in the mask, so one of them left
  // behind causes the refusal below.
  if (!EFI_ERROR (Status)) {
    const UINT32  Passive = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    auto          &Opens  = Prot->Opens;
    for (auto It = Opens.begin (); It != Opens.end ();) {
      // erase returns the iterator after the removed record, so the loop must not advance again in
      // that case.
      It = ((It->Attributes & Passive) != 0) ? Opens.erase (It) : It + 1;
    }
  }

  if (EFI_ERROR (Status) || !Prot->Opens.empty ()) {
    // Some drivers may already have been stopped before the refusal, so a recursive connect gives
    // them the chance to manage the handle again. Its result is dropped, as the caller gets
    // EFI_ACCESS_DENIED either way.
    HostConnectController (UserHandle, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}

// The shared removal path of the uninstall services and of the rollback in
// HostInstallMultipleProtocolInterfaces. It has no InjectFault call, so a fault planned for a
// service does not strike the internal cleanup.
EFI_STATUS
UninstallInterface (
  EFI_HANDLE      UserHandle,
  const EFI_GUID  *Protocol,
  void            *Interface
  )
{
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  HandleRecord  *Handle = FindHandle (UserHandle);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  ProtocolRecord  *Prot = FindProtocol (Handle, Protocol);
  // The interface pointer must match as well as the GUID, so a caller can't remove an interface
  // other than the one it names.
  if ((Prot == nullptr) || (Prot->Interface != Interface)) {
    return EFI_NOT_FOUND;
  }

  EFI_STATUS  Status = DisconnectUsers (UserHandle, *Protocol);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Handle is still valid after the drivers ran, because DisconnectUsers succeeds only after
  // finding the protocol on that handle again. A GUID occurs once per handle, so this removes a
  // single record.
  Handle->Protocols.remove_if ([Protocol](const ProtocolRecord &Entry) { return SameGuid (Entry.Guid, *Protocol); });
  DeleteHandleIfEmpty (Handle);
  return EFI_SUCCESS;
}

// AllHandles is tested first, so Protocol may be null for that search; for others a null GUID
// matches nothing.
bool
HandleMatches (
  HandleRecord            *Handle,
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  const EFI_GUID          *Protocol
  )
{
  return (SearchType == AllHandles) || (FindProtocol (Handle, Protocol) != nullptr);
}

// Fills Found in the order of the handle list, which is creation order because new handles are
// appended. An empty result is EFI_NOT_FOUND, so after EFI_SUCCESS the callers can count on at
// least one handle.
EFI_STATUS
CollectHandles (
  EFI_LOCATE_SEARCH_TYPE   SearchType,
  const EFI_GUID           *Protocol,
  std::vector<EFI_HANDLE>  &Found
  )
{
  switch (SearchType) {
    case AllHandles:
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      break;
    case ByRegisterNotify:
      // No registration can exist: RegisterProtocolNotify is not provided.
      return EFI_NOT_FOUND;
    default:
      return EFI_INVALID_PARAMETER;
  }

  for (const auto &Handle : St ().Handles) {
    if (HandleMatches (Handle.get (), SearchType, Protocol)) {
      Found.push_back (Handle.get ());
    }
  }

  return Found.empty () ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}

// Turns a caller's opaque handle into a record by looking its address up in LiveHandles, without
// dereferencing it first. Null, foreign and deleted handles all give nullptr, so this must come
// before any use of a handle passed in from outside.
HandleRecord *
FindHandle (
  EFI_HANDLE  Handle
  )
{
  if ((Handle == nullptr) || (St ().LiveHandles.count (Handle) == 0)) {
    return nullptr;
  }

  return static_cast<HandleRecord *>(Handle);
}

// Accepts a null Handle so that it can be chained directly onto FindHandle; an unknown handle and
// a missing protocol then both give nullptr. The result points into the handle's own list and is
// good until that protocol is removed.
ProtocolRecord *
FindProtocol (
  HandleRecord    *Handle,
  const EFI_GUID  *Guid
  )
{
  if ((Handle == nullptr) || (Guid == nullptr)) {
    return nullptr;
  }

  for (ProtocolRecord &Prot : Handle->Protocols) {
    if (SameGuid (Prot.Guid, *Guid)) {
      return &Prot;
    }
  }

  return nullptr;
}

// Drops the records without disconnecting drivers or calling back into them. The serial restarts
// too, so the next handle created gets serial 1.
void
ResetHandleDatabase (
  )
{
  St ().Handles.clear ();
  St ().LiveHandles.clear ();
  St ().NextHandleSerial = 0;
}

// The shared installation path. A null *Handle creates a new handle, while any other value must
// name a live one that does not yet carry Guid. *Handle is written only on success, and the
// interface pointer itself may be null.
EFI_STATUS
InstallInterface (
  EFI_HANDLE      *Handle,
  const EFI_GUID  *Guid,
  void            *Interface
  )
{
  if ((Handle == nullptr) || (Guid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  HandleRecord  *Record;
  if (*Handle == nullptr) {
    St ().Handles.push_back (std::make_unique<HandleRecord> ());
    Record         = St ().Handles.back ().get ();
    Record->Serial = ++St ().NextHandleSerial;
    // Storing the record in Handles gives it an owner, and listing its address here is what makes
    // FindHandle accept it. Both are needed for a usable handle.
    St ().LiveHandles.insert (Record);
  } else {
    Record = FindHandle (*Handle);
    if (Record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    // One handle carries a GUID at most once. FindProtocol relies on that, since it stops at the
    // first match.
    if (FindProtocol (Record, Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // The record holds its own copy of the GUID but only the pointer to the interface, which the
  // caller must keep alive. The open list starts empty.
  Record->Protocols.push_back ({ *Guid, Interface, {} });
  *Handle = Record;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostInstallProtocolInterface (
  EFI_HANDLE          *Handle,
  EFI_GUID            *Protocol,
  EFI_INTERFACE_TYPE  InterfaceType,
  VOID                *Interface
  )
{
  EFI_STATUS  Status;

  // The injected status is returned before any argument is looked at, so it wins even over a call
  // that would fail its parameter checks. The other services that can be made to fail follow the
  // same order.
  if (InjectFault (Service::InstallProtocolInterface, &Status)) {
    return Status;
  }

  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }

  TplGuard  Guard;
  return InstallInterface (Handle, Protocol, Interface);
}

// Installs the pairs one by one on a single handle, all or nothing. When *Handle starts as null,
// the first pair creates the handle and the later ones join it. A list with no pairs succeeds and
// creates no handle.
EFI_STATUS
EFIAPI
HostInstallMultipleProtocolInterfaces (
  EFI_HANDLE  *Handle,
  ...
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::InstallMultipleProtocolInterfaces, &Status)) {
    return Status;
  }

  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<std::pair<EFI_GUID *, void *>>  Pairs;
  VA_LIST                                     Args;
  VA_START (Args, Handle);
  // The arguments alternate GUID and interface up to a null GUID. They are gathered up front
  // because the rollback needs to visit earlier pairs again, and a variable argument list can only
  // be walked forward.
  for (EFI_GUID *Guid = VA_ARG (Args, EFI_GUID *); Guid != nullptr; Guid = VA_ARG (Args, EFI_GUID *)) {
    Pairs.push_back ({ Guid, VA_ARG (Args, void *) });
  }

  VA_END (Args);

  TplGuard    Guard;
  // Remembered so that a failed call can hand back the value it was given, usually null, rather
  // than a handle the rollback has deleted.
  EFI_HANDLE  OldHandle = *Handle;
  size_t      Installed = 0;
  Status = EFI_SUCCESS;
  for (const auto &Pair : Pairs) {
    if (SameGuid (*Pair.first, gEfiDevicePathProtocolGuid)) {
      // A device path that already identifies a handle may not be installed again.
      EFI_DEVICE_PATH_PROTOCOL  *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pair.second);
      EFI_HANDLE                Existing;
      // Remaining is a local pointer that the locate call advances past the part it matched. If
      // only the end node is left, the whole path already belongs to some handle; a longer
      // remainder means that only a parent was found, and the installation goes on.
      if (!EFI_ERROR (HostLocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Existing)) && IsDevicePathEnd (Remaining)) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }

    Status = InstallInterface (Handle, Pair.first, Pair.second);
    if (EFI_ERROR (Status)) {
      break;
    }

    Installed++;
  }

  if (EFI_ERROR (Status)) {
    // Undone last to first. If the third of three pairs fails, Installed is 2 and the pairs at
    // index 1 and 0 are removed; taking away the last protocol also deletes a handle this call
    // created.
    while (Installed > 0) {
      Installed--;
      UninstallInterface (*Handle, Pairs[Installed].first, Pairs[Installed].second);
    }

    *Handle = OldHandle;
  }

  return Status;
}

EFI_STATUS
EFIAPI
HostUninstallProtocolInterface (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        *Interface
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::UninstallProtocolInterface, &Status)) {
    return Status;
  }

  return UninstallInterface (Handle, Protocol, Interface);
}

// Removes the pairs in order and, when one fails, reinstalls those already removed. The caller
// sees EFI_INVALID_PARAMETER for such a failure, whatever status the single removal gave.
EFI_STATUS
EFIAPI
HostUninstallMultipleProtocolInterfaces (
  EFI_HANDLE  Handle,
  ...
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::UninstallMultipleProtocolInterfaces, &Status)) {
    return Status;
  }

  std::vector<std::pair<EFI_GUID *, void *>>  Pairs;
  VA_LIST                                     Args;
  VA_START (Args, Handle);
  for (EFI_GUID *Guid = VA_ARG (Args, EFI_GUID *); Guid != nullptr; Guid = VA_ARG (Args, EFI_GUID *)) {
    Pairs.push_back ({ Guid, VA_ARG (Args, void *) });
  }

  VA_END (Args);

  size_t  Removed = 0;
  Status = EFI_SUCCESS;
  for (const auto &Pair : Pairs) {
    Status = UninstallInterface (Handle, Pair.first, Pair.second);
    if (EFI_ERROR (Status)) {
      break;
    }

    Removed++;
  }

  if (EFI_ERROR (Status)) {
    // Put back what was removed; the handle survives because a protocol failed to go.
    for (size_t Index = 0; Index < Removed; Index++) {
      // Handle is this function's own copy of the argument, so passing its address does not touch
      // the caller's variable. The protocols come back with empty open lists, as the earlier
      // records went with the removal.
      InstallInterface (&Handle, Pairs[Index].first, Pairs[Index].second);
    }

    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

// Swaps the interface pointer in place, so the handle and its other protocols survive. Users must
// let go of the old interface first, and a refusal there leaves it installed.
EFI_STATUS
EFIAPI
HostReinstallProtocolInterface (
  EFI_HANDLE  UserHandle,
  EFI_GUID    *Protocol,
  VOID        *OldInterface,
  VOID        *NewInterface
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::ReinstallProtocolInterface, &Status)) {
    return Status;
  }

  HandleRecord  *Handle = FindHandle (UserHandle);
  if ((Handle == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  ProtocolRecord  *Prot = FindProtocol (Handle, Protocol);
  if ((Prot == nullptr) || (Prot->Interface != OldInterface)) {
    return EFI_NOT_FOUND;
  }

  Status = DisconnectUsers (UserHandle, *Protocol);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Looked up afresh because drivers ran since Prot was fetched. The lookup can't give null here,
  // as DisconnectUsers succeeded.
  FindProtocol (Handle, Protocol)->Interface = NewInterface;
  // The connect comes after the swap, so that drivers starting now open the new interface. Its
  // status is not passed on, since a handle that no driver wants is still correctly reinstalled.
  HostConnectController (UserHandle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

namespace {

// Does the work of both OpenProtocol and HandleProtocol in four steps: check arguments, find the
// protocol, compare with the existing opens, then record the new one. An EFI_ACCESS_DENIED return
// leaves *Interface untouched.
EFI_STATUS
OpenInterface (
  EFI_HANDLE  UserHandle,
  EFI_GUID    *Protocol,
  VOID        **Interface,
  EFI_HANDLE  AgentHandle,
  EFI_HANDLE  ControllerHandle,
  UINT32      Attributes
  )
{
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A test open hands out no interface, so it alone may pass a null Interface.
  if ((Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) && (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  HandleRecord  *Handle = FindHandle (UserHandle);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Attributes is compared as a whole value, not bit by bit. BY_DRIVER with EXCLUSIVE is the only
  // combination listed, so another mix, such as GET_PROTOCOL with TEST_PROTOCOL, ends in the
  // default case.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child can't be its own parent, hence the refusal when the controller equals the handle
      // being opened.
      if ((FindHandle (AgentHandle) == nullptr) || (FindHandle (ControllerHandle) == nullptr) || (UserHandle == ControllerHandle)) {
        return EFI_INVALID_PARAMETER;
      }

      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if ((FindHandle (AgentHandle) == nullptr) || (FindHandle (ControllerHandle) == nullptr)) {
        return EFI_INVALID_PARAMETER;
      }

      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle (AgentHandle) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  ProtocolRecord  *Prot = FindProtocol (Handle, Protocol);
  if (Prot == nullptr) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      *Interface = nullptr;
    }

    return EFI_UNSUPPORTED;
  }

  // Delivers the interface together with the status. EFI_ALREADY_STARTED is an error code yet
  // still yields the interface, because the caller already holds it. The protocol is looked up
  // again as drivers may have been stopped since Prot was fetched.
  auto  Result = [&](EFI_STATUS Outcome) {
                   if ((Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) && (!EFI_ERROR (Outcome) || (Outcome == EFI_ALREADY_STARTED))) {
                     *Interface = FindProtocol (Handle, Protocol)->Interface;
                   }

                   return Outcome;
                 };

  bool  ByDriver  = false;
  bool  Exclusive = false;
  for (OpenRecord &Open : Prot->Opens) {
    // Agent, attributes and controller must all agree. The same agent opening with other
    // attributes therefore gets a record of its own.
    const bool  ExactMatch = (Open.Agent == AgentHandle) && (Open.Attributes == Attributes) && (Open.Controller == ControllerHandle);
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      ByDriver = true;
      if (ExactMatch) {
        return Result (EFI_ALREADY_STARTED);
      }
    }

    // An exclusive record is not counted up on a repeat. A second EXCLUSIVE open by the same agent
    // falls through to the switch below and is denied, while a repeated passive open only raises
    // OpenCount.
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      Exclusive = true;
    } else if (ExactMatch) {
      Open.OpenCount++;
      return Result (EFI_SUCCESS);
    }
  }

  // Only driver and exclusive opens compete. GET_PROTOCOL, TEST_PROTOCOL, BY_HANDLE_PROTOCOL and
  // BY_CHILD_CONTROLLER reach the default and are granted even beside an exclusive holder.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      if (Exclusive || ByDriver) {
        return EFI_ACCESS_DENIED;
      }

      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Exclusive) {
        return EFI_ACCESS_DENIED;
      }

      // Ask every driver that manages the interface to let go of it.
      while (ByDriver) {
        // Cleared on entry and set again only after a successful disconnect, so the loop ends on
        // the pass that finds no BY_DRIVER record. The list is fetched anew each time because the
        // disconnect changes it.
        ByDriver = false;
        EFI_HANDLE  Driver = nullptr;
        for (const OpenRecord &Open : FindProtocol (Handle, Protocol)->Opens) {
          if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
            Driver = Open.Agent;
            break;
          }
        }

        if (Driver != nullptr) {
          if (EFI_ERROR (HostDisconnectController (UserHandle, Driver, nullptr))) {
            return EFI_ACCESS_DENIED;
          }

          ByDriver = true;
        }
      }

      break;
    default:
      break;
  }

  // Only the passive attributes can get here with a null agent, as the others had their agent
  // checked above. Such an open leaves no record, so it neither blocks an uninstall nor needs a
  // close.
  if (AgentHandle == nullptr) {
    return Result (EFI_SUCCESS);
  }

  FindProtocol (Handle, Protocol)->Opens.push_back ({ AgentHandle, ControllerHandle, Attributes, 1 });
  return Result (EFI_SUCCESS);
}

}

EFI_STATUS
EFIAPI
HostOpenProtocol (
  EFI_HANDLE  UserHandle,
  EFI_GUID    *Protocol,
  VOID        **Interface,
  EFI_HANDLE  AgentHandle,
  EFI_HANDLE  ControllerHandle,
  UINT32      Attributes
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::OpenProtocol, &Status)) {
    return Status;
  }

  return OpenInterface (UserHandle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

// Removes the records of this agent and controller whatever their attributes or OpenCount, so one
// close undoes several opens. A null ControllerHandle is accepted and matches the records that
// were made with a null controller.
EFI_STATUS
EFIAPI
HostCloseProtocol (
  EFI_HANDLE  UserHandle,
  EFI_GUID    *Protocol,
  EFI_HANDLE  AgentHandle,
  EFI_HANDLE  ControllerHandle
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::CloseProtocol, &Status)) {
    return Status;
  }

  HandleRecord  *Handle = FindHandle (UserHandle);
  if ((Handle == nullptr) || (FindHandle (AgentHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((ControllerHandle != nullptr) && (FindHandle (ControllerHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  ProtocolRecord  *Prot = FindProtocol (Handle, Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }

  const size_t  Before = Prot->Opens.size ();
  auto          &Opens = Prot->Opens;
  for (auto It = Opens.begin (); It != Opens.end ();) {
    It = ((It->Agent == AgentHandle) && (It->Controller == ControllerHandle)) ? Opens.erase (It) : It + 1;
  }

  // The size tells whether anything matched; closing a pair that holds no open gives
  // EFI_NOT_FOUND.
  return (Opens.size () < Before) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS
EFIAPI
HostHandleProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        **Interface
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::HandleProtocol, &Status)) {
    return Status;
  }

  // The DXE core records this open for its own image; here no record is kept.
  return OpenInterface (Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Returns a pool copy of the open records, oldest first, which the caller frees. Later opens and
// closes don't alter that copy.
EFI_STATUS
EFIAPI
HostOpenProtocolInformation (
  EFI_HANDLE                           UserHandle,
  EFI_GUID                             *Protocol,
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  **EntryBuffer,
  UINTN                                *EntryCount
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::OpenProtocolInformation, &Status)) {
    return Status;
  }

  // An unknown handle or null GUID ends here as EFI_NOT_FOUND, ahead of the check on the output
  // pointers.
  ProtocolRecord  *Prot = FindProtocol (FindHandle (UserHandle), Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }

  if ((EntryBuffer == nullptr) || (EntryCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const size_t  Count   = Prot->Opens.size ();
  // With no opens, room for one entry is still requested, so the caller gets a block to free along
  // with a count of 0.
  auto          *Buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(AllocatePoolBlock (sizeof (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) * (Count == 0 ? 1 : Count)));
  for (size_t Index = 0; Index < Count; Index++) {
    const OpenRecord  &Open = Prot->Opens[Index];
    Buffer[Index].AgentHandle      = Open.Agent;
    Buffer[Index].ControllerHandle = Open.Controller;
    Buffer[Index].Attributes       = Open.Attributes;
    Buffer[Index].OpenCount        = Open.OpenCount;
  }

  *EntryBuffer = Buffer;
  *EntryCount  = Count;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostProtocolsPerHandle (
  EFI_HANDLE  UserHandle,
  EFI_GUID    ***ProtocolBuffer,
  UINTN       *ProtocolBufferCount
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::ProtocolsPerHandle, &Status)) {
    return Status;
  }

  HandleRecord  *Handle = FindHandle (UserHandle);
  if ((Handle == nullptr) || (ProtocolBuffer == nullptr) || (ProtocolBufferCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The size is at least one pointer, because a handle is deleted when its last protocol goes.
  auto    **Buffer = static_cast<EFI_GUID **>(AllocatePoolBlock (sizeof (EFI_GUID *) * Handle->Protocols.size ()));
  size_t  Count    = 0;
  for (ProtocolRecord &Prot : Handle->Protocols) {
    // The array is the caller's to free, but its elements point at the GUIDs inside the database.
    // Each one is valid only while that protocol stays installed.
    Buffer[Count++] = &Prot.Guid;
  }

  *ProtocolBuffer      = Buffer;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostRegisterProtocolNotify (
  EFI_GUID   *Protocol,
  EFI_EVENT  Event,
  VOID       **Registration
  )
{
  return EFI_UNSUPPORTED;
}

// Sizes are in bytes, not handles. Passing *BufferSize as 0 with a null Buffer is the way to ask
// for the size: with three matches and 8-byte handles it returns EFI_BUFFER_TOO_SMALL and 24.
EFI_STATUS
EFIAPI
HostLocateHandle (
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  EFI_GUID                *Protocol,
  VOID                    *SearchKey,
  UINTN                   *BufferSize,
  EFI_HANDLE              *Buffer
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::LocateHandle, &Status)) {
    return Status;
  }

  if ((BufferSize == nullptr) || ((*BufferSize > 0) && (Buffer == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<EFI_HANDLE>  Found;
  Status = CollectHandles (SearchType, Protocol, Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  const UINTN  Needed = Found.size () * sizeof (EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  *BufferSize = Needed;
  // Needed is above zero after a successful search, so getting here means *BufferSize was too, and
  // Buffer was checked as non-null.
  std::memcpy (Buffer, Found.data (), Needed);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostLocateHandleBuffer (
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  EFI_GUID                *Protocol,
  VOID                    *SearchKey,
  UINTN                   *NoHandles,
  EFI_HANDLE              **Buffer
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::LocateHandleBuffer, &Status)) {
    return Status;
  }

  if ((NoHandles == nullptr) || (Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *NoHandles = 0;
  *Buffer    = nullptr;
  // Both outputs were cleared before the search, so a failed search leaves the caller with a count
  // of 0 and a null buffer.
  std::vector<EFI_HANDLE>  Found;
  Status = CollectHandles (SearchType, Protocol, Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Buffer = static_cast<EFI_HANDLE *>(AllocatePoolBlock (Found.size () * sizeof (EFI_HANDLE)));
  std::memcpy (*Buffer, Found.data (), Found.size () * sizeof (EFI_HANDLE));
  *NoHandles = Found.size ();
  return EFI_SUCCESS;
}

// Takes the first handle in creation order that carries the protocol, so the oldest one wins when
// several do. Registration is not consulted.
EFI_STATUS
EFIAPI
HostLocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::LocateProtocol, &Status)) {
    return Status;
  }

  if ((Interface == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Interface = nullptr;
  for (const auto &Handle : St ().Handles) {
    if (ProtocolRecord *Prot = FindProtocol (Handle.get (), Protocol)) {
      *Interface = Prot->Interface;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

// Finds the handle that carries Protocol and whose device path is the longest prefix of
// *DevicePath, then advances *DevicePath to the first node not covered. On failure neither output
// is changed.
EFI_STATUS
EFIAPI
HostLocateDevicePath (
  EFI_GUID                  *Protocol,
  EFI_DEVICE_PATH_PROTOCOL  **DevicePath,
  EFI_HANDLE                *Device
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::LocateDevicePath, &Status)) {
    return Status;
  }

  if ((Protocol == nullptr) || (DevicePath == nullptr) || (*DevicePath == nullptr) || (Device == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Size of the first instance of the searched path, without its end node.
  const uint8_t             *Source = reinterpret_cast<const uint8_t *>(*DevicePath);
  EFI_DEVICE_PATH_PROTOCOL  *Node   = *DevicePath;
  // Stops at an end node of either kind, so for a multi-instance path only the first instance is
  // compared.
  while (!IsDevicePathEndType (Node)) {
    Node = NextDevicePathNode (Node);
  }

  const size_t  SourceSize = reinterpret_cast<const uint8_t *>(Node) - Source;
  size_t        BestMatch  = 0;
  EFI_HANDLE    BestDevice = nullptr;
  for (const auto &Handle : St ().Handles) {
    if (FindProtocol (Handle.get (), Protocol) == nullptr) {
      continue;
    }

    ProtocolRecord  *PathProt = FindProtocol (Handle.get (), &gEfiDevicePathProtocolGuid);
    if ((PathProt == nullptr) || (PathProt->Interface == nullptr)) {
      continue;
    }

    auto          *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathProt->Interface);
    const size_t  Size  = GetDevicePathSize (Path) - END_DEVICE_PATH_LENGTH;
    // The size test comes first and keeps memcmp within the searched nodes. For example, a 26-byte
    // source matches a handle whose path has 20 bytes before its end node, provided those 20 bytes
    // agree.
    if ((Size <= SourceSize) && (std::memcmp (Source, Path, Size) == 0)) {
      if ((Size == BestMatch) && (BestDevice != nullptr)) {
        Platform::Get ().Complain ("LocateDevicePath: two handles carry the same device path");
      }

      // The null test lets a path consisting of just an end node, with Size 0, become the first
      // match. After that only a strictly longer path replaces the best, so of two equal ones the
      // older handle stays.
      if ((Size > BestMatch) || (BestDevice == nullptr)) {
        BestMatch  = Size;
        BestDevice = Handle.get ();
      }
    }
  }

  if (BestDevice == nullptr) {
    return EFI_NOT_FOUND;
  }

  *Device     = BestDevice;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Source) + BestMatch);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostInstallConfigurationTable (
  EFI_GUID  *Guid,
  VOID      *Table
  )
{
  return EFI_UNSUPPORTED;
}

}
