/** @file
  ConnectController and DisconnectController: the driver model's calls of
  Driver Binding Supported, Start and Stop, with the children a driver opened
  BY_CHILD_CONTROLLER, as EDK II's DXE core makes them.
**/

#include <algorithm>

#include "PlatformState.h"

namespace TarnHost {

namespace {

// Connects drivers to a controller and disconnects them, working on the shared handle database in
// St (). HostConnectController has ConnectSingleController offer the controller to the drivers
// that DriverCandidates orders, then repeats itself for child handles when Recursive is set.
// HostDisconnectController finds the managing drivers from the BY_DRIVER open records and calls
// Stop, for the children first and then for the controller. Driver callbacks can change handles
// and open records, so lists are copied before such calls and records are looked up again after
// them.
EFI_DRIVER_BINDING_PROTOCOL *
DriverBindingOf (
  EFI_HANDLE  Handle
  )
{
  ProtocolRecord  *Prot = FindProtocol (FindHandle (Handle), &gEfiDriverBindingProtocolGuid);

  return (Prot == nullptr) ? nullptr : static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Prot->Interface);
}

/// Drivers to try on a controller: the caller's first, then all others by descending version.
std::vector<EFI_DRIVER_BINDING_PROTOCOL *>
DriverCandidates (
  EFI_HANDLE  *ContextDrivers
  )
{
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *>  Result;

  // ContextDrivers is a null-terminated array, and a null pointer means that the caller prefers no
  // driver. Handles without a driver binding are passed over.
  for (EFI_HANDLE *Driver = ContextDrivers; (Driver != nullptr) && (*Driver != nullptr); Driver++) {
    if (EFI_DRIVER_BINDING_PROTOCOL *Binding = DriverBindingOf (*Driver)) {
      Result.push_back (Binding);
    }
  }

  std::vector<EFI_DRIVER_BINDING_PROTOCOL *>  Others;
  for (const auto &Handle : St ().Handles) {
    ProtocolRecord  *Prot = FindProtocol (Handle.get (), &gEfiDriverBindingProtocolGuid);
    if (Prot != nullptr) {
      auto  *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Prot->Interface);
      if (std::find (Result.begin (), Result.end (), Binding) == Result.end ()) {
        Others.push_back (Binding);
      }
    }
  }

  // The stable sort keeps drivers of equal Version in handle order, so runs are repeatable:
  // versions 0x10, 0x20, 0x10 become 0x20 followed by the two 0x10 drivers in their old order.
  std::stable_sort (
    Others.begin (),
    Others.end (),
    [](EFI_DRIVER_BINDING_PROTOCOL *A, EFI_DRIVER_BINDING_PROTOCOL *B) { return A->Version > B->Version; }
    );
  Result.insert (Result.end (), Others.begin (), Others.end ());
  return Result;
}

EFI_STATUS
ConnectSingleController (
  EFI_HANDLE                ControllerHandle,
  EFI_HANDLE                *ContextDrivers,
  EFI_DEVICE_PATH_PROTOCOL  *RemainingDevicePath
  )
{
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *>  Candidates = DriverCandidates (ContextDrivers);
  bool                                        OneStarted = false;
  bool                                        DriverFound;

  do {
    DriverFound = false;
    for (auto &Binding : Candidates) {
      if (Binding == nullptr) {
        continue;
      }

      if (!EFI_ERROR (Binding->Supported (Binding, ControllerHandle, RemainingDevicePath))) {
        EFI_DRIVER_BINDING_PROTOCOL  *Chosen = Binding;
        // Binding is a reference into Candidates, so this empties the slot. A chosen entry is not
        // offered the controller again even if its Start fails, and the outer loop must therefore
        // end.
        Binding     = nullptr;
        DriverFound = true;
        if (!EFI_ERROR (Chosen->Start (Chosen, ControllerHandle, RemainingDevicePath))) {
          OneStarted = true;
        }

        // Starts over at the first candidate, because a driver that just started may have
        // installed what an earlier one needs. With A, B and C, if B is the first to be supported,
        // the next pass asks A again and then C.
        break;
      }
    }
  } while (DriverFound);

  if (OneStarted) {
    return EFI_SUCCESS;
  }

  // An end node as the remaining path asks a bus driver to create no child, so having started
  // nothing still counts as success.
  if ((RemainingDevicePath != nullptr) && IsDevicePathEnd (RemainingDevicePath)) {
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

/// Handles that agents opened BY_CHILD_CONTROLLER on the controller (Agent NULL: any agent).
std::vector<EFI_HANDLE>
ChildrenOf (
  HandleRecord  *Controller,
  EFI_HANDLE    Agent
  )
{
  // A child opened through two protocols is listed once, so the size of the result is a number of
  // handles and not of open records.
  std::vector<EFI_HANDLE>  Children;

  for (const ProtocolRecord &Prot : Controller->Protocols) {
    for (const OpenRecord &Open : Prot.Opens) {
      if (((Agent == nullptr) || (Open.Agent == Agent)) && ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) &&
          (std::find (Children.begin (), Children.end (), Open.Controller) == Children.end ()))
      {
        Children.push_back (Open.Controller);
      }
    }
  }

  return Children;
}

}

EFI_STATUS
EFIAPI
HostConnectController (
  EFI_HANDLE                ControllerHandle,
  EFI_HANDLE                *DriverImageHandle,
  EFI_DEVICE_PATH_PROTOCOL  *RemainingDevicePath,
  BOOLEAN                   Recursive
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::ConnectController, &Status)) {
    return Status;
  }

  if (FindHandle (ControllerHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  Status = ConnectSingleController (ControllerHandle, DriverImageHandle, RemainingDevicePath);
  // The controller is looked up again because a driver's Start may have removed it. The results of
  // the children are dropped: the caller gets the status of the top controller alone.
  if (Recursive && (FindHandle (ControllerHandle) != nullptr)) {
    for (EFI_HANDLE Child : ChildrenOf (FindHandle (ControllerHandle), nullptr)) {
      if (FindHandle (Child) != nullptr) {
        HostConnectController (Child, nullptr, nullptr, TRUE);
      }
    }
  }

  return Status;
}

EFI_STATUS
EFIAPI
HostDisconnectController (
  EFI_HANDLE  ControllerHandle,
  EFI_HANDLE  DriverImageHandle,
  EFI_HANDLE  ChildHandle
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::DisconnectController, &Status)) {
    return Status;
  }

  HandleRecord  *Controller = FindHandle (ControllerHandle);
  if (Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if ((ChildHandle != nullptr) && (FindHandle (ChildHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<EFI_HANDLE>  Drivers;
  if (DriverImageHandle != nullptr) {
    Drivers.push_back (DriverImageHandle);
  } else {
    for (const ProtocolRecord &Prot : Controller->Protocols) {
      for (const OpenRecord &Open : Prot.Opens) {
        if (((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) && (std::find (Drivers.begin (), Drivers.end (), Open.Agent) == Drivers.end ())) {
          Drivers.push_back (Open.Agent);
        }
      }
    }

    // A controller that no driver manages is already disconnected. This differs from naming a
    // driver that does not manage it, which ends in EFI_NOT_FOUND.
    if (Drivers.empty ()) {
      return EFI_SUCCESS;
    }
  }

  size_t  StopCount = 0;
  for (EFI_HANDLE Driver : Drivers) {
    EFI_DRIVER_BINDING_PROTOCOL  *Binding = DriverBindingOf (Driver);
    if (Binding == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    // Stop of the previous driver may have freed the handle record, so the old pointer must not be
    // used again.
    Controller = FindHandle (ControllerHandle);
    if (Controller == nullptr) {
      break;
    }

    bool  Manages = false;
    for (const ProtocolRecord &Prot : Controller->Protocols) {
      for (const OpenRecord &Open : Prot.Opens) {
        Manages = Manages || ((Open.Agent == Driver) && ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0));
      }
    }

    if (!Manages) {
      continue;
    }

    // Taken before Stop, which normally closes these opens and would change the records while they
    // are being read.
    std::vector<EFI_HANDLE>  Children   = ChildrenOf (Controller, Driver);
    const bool               ChildValid = (ChildHandle != nullptr) &&
                                          (std::find (Children.begin (), Children.end (), ChildHandle) != Children.end ());
    if ((ChildHandle != nullptr) && !ChildValid) {
      continue;
    }

    size_t  ChildrenToStop = 0;
    Status = EFI_SUCCESS;
    if (!Children.empty ()) {
      if (ChildHandle != nullptr) {
        ChildrenToStop = 1;
        Status         = Binding->Stop (Binding, ControllerHandle, 1, &ChildHandle);
      } else {
        ChildrenToStop = Children.size ();
        Status         = Binding->Stop (Binding, ControllerHandle, ChildrenToStop, Children.data ());
      }
    }

    // The driver itself is stopped only when none of its children stay behind. With two children
    // and one named, 2 differs from 1 and the driver keeps the controller; if the named child is
    // the only one, 1 equals 1 and the driver is stopped too.
    if (!EFI_ERROR (Status) && ((ChildHandle == nullptr) || (Children.size () == ChildrenToStop))) {
      Status = Binding->Stop (Binding, ControllerHandle, 0, nullptr);
    }

    if (!EFI_ERROR (Status)) {
      StopCount++;
    }
  }

  return (StopCount > 0) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}
