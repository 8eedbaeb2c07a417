/** @file
  The service tables of EDK II's own driver images (MdeModulePkg's HII
  database, NetworkPkg's SnpDxe). In firmware each is an image of its own;
  here their service calls are accounted like every other but neither
  counted nor failed, so that fault injection aims at the code under test.
  Services they do not call stay the platform's own.
**/

#include "PlatformState.h"

namespace TarnHost {

namespace {

// Wraps platform services so that calls made through a second set of tables bypass call counting
// and fault injection. Each wrapper holds an UncountedScope while it forwards its arguments
// unchanged to the Host function, whose InjectFault then returns at once. FillImageServiceTables
// copies the platform's tables and puts the wrappers in place of the originals. The suspension is
// a depth counter in the shared state, so nested wrappers work, and it covers everything that runs
// before the wrapper returns.
EFI_STATUS EFIAPI
ImageAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  // Must be a named local: its destructor runs after the return value has been computed, so the
  // whole Host call lies inside the scope. An unnamed temporary would end before the call.
  UncountedScope  Scope;

  return HostAllocatePool (Type, Size, Buffer);
}

EFI_STATUS EFIAPI
ImageFreePool (VOID *Buffer)
{
  UncountedScope  Scope;

  return HostFreePool (Buffer);
}

EFI_STATUS EFIAPI
ImageAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  UncountedScope  Scope;

  return HostAllocatePages (Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI
ImageFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  UncountedScope  Scope;

  return HostFreePages (Memory, Pages);
}

EFI_STATUS EFIAPI
ImageHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  UncountedScope  Scope;

  return HostHandleProtocol (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI
ImageOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes)
{
  UncountedScope  Scope;

  // Agent and Controller go through unchanged, so the open is recorded under the caller's own
  // handles and takes part in connecting and disconnecting like any other.
  return HostOpenProtocol (Handle, Protocol, Interface, Agent, Controller, Attributes);
}

EFI_STATUS EFIAPI
ImageLocateDevicePath (EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device)
{
  UncountedScope  Scope;

  return HostLocateDevicePath (Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI
ImageLocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  UncountedScope  Scope;

  return HostLocateHandleBuffer (SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI
ImageLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  UncountedScope  Scope;

  return HostLocateProtocol (Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI
ImageCreateEventEx (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  UncountedScope  Scope;

  return HostCreateEventEx (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI
ImageSignalEvent (EFI_EVENT Event)
{
  UncountedScope  Scope;

  // Callbacks that this signal dispatches at once run inside Scope as well, so service calls they
  // make are neither counted nor failed. Those held back by the TPL run later, outside it.
  return HostSignalEvent (Event);
}

EFI_STATUS EFIAPI
ImageCloseEvent (EFI_EVENT Event)
{
  UncountedScope  Scope;

  return HostCloseEvent (Event);
}

EFI_STATUS EFIAPI
ImageCloseProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller)
{
  UncountedScope  Scope;

  return HostCloseProtocol (Handle, Protocol, Agent, Controller);
}

EFI_STATUS EFIAPI
ImageInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  UncountedScope  Scope;

  return HostInstallProtocolInterface (Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI
ImageUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  UncountedScope  Scope;

  return HostUninstallProtocolInterface (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI
ImageCreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event)
{
  UncountedScope  Scope;

  return HostCreateEvent (Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}

EFI_STATUS EFIAPI
ImageStall (UINTN Microseconds)
{
  UncountedScope  Scope;

  // Timer callbacks that fall due during the stall also run inside Scope, whichever driver owns
  // them.
  return HostStall (Microseconds);
}

// This and ImageSetVariable are runtime services, so they go into ImageRuntimeServices and not
// into the boot services table.
EFI_STATUS EFIAPI
ImageGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  UncountedScope  Scope;

  return HostGetVariable (Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI
ImageSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  UncountedScope  Scope;

  return HostSetVariable (Name, Guid, Attributes, DataSize, Data);
}

}

// Needs S.BootServices, S.RuntimeServices and S.SystemTable to be filled in already, because it
// takes copies; later changes to those tables do not reach the image tables.
void
FillImageServiceTables (
  )
{
  Platform::State  &S = St ();

  // The copy comes first, as it would overwrite wrappers set before it. An entry not replaced
  // below keeps the platform's function, so a further service that has to stay uncounted needs a
  // wrapper and a line here.
  S.ImageBootServices                            = S.BootServices;
  S.ImageBootServices.AllocatePool               = ImageAllocatePool;
  S.ImageBootServices.FreePool                   = ImageFreePool;
  S.ImageBootServices.AllocatePages              = ImageAllocatePages;
  S.ImageBootServices.FreePages                  = ImageFreePages;
  S.ImageBootServices.HandleProtocol             = ImageHandleProtocol;
  S.ImageBootServices.OpenProtocol               = ImageOpenProtocol;
  S.ImageBootServices.CloseProtocol              = ImageCloseProtocol;
  S.ImageBootServices.InstallProtocolInterface   = ImageInstallProtocolInterface;
  S.ImageBootServices.UninstallProtocolInterface = ImageUninstallProtocolInterface;
  S.ImageBootServices.LocateDevicePath           = ImageLocateDevicePath;
  S.ImageBootServices.LocateHandleBuffer         = ImageLocateHandleBuffer;
  S.ImageBootServices.LocateProtocol             = ImageLocateProtocol;
  S.ImageBootServices.CreateEvent                = ImageCreateEvent;
  S.ImageBootServices.CreateEventEx              = ImageCreateEventEx;
  S.ImageBootServices.SignalEvent                = ImageSignalEvent;
  S.ImageBootServices.CloseEvent                 = ImageCloseEvent;
  S.ImageBootServices.Stall                      = ImageStall;
  S.ImageRuntimeServices                         = S.RuntimeServices;
  S.ImageRuntimeServices.GetVariable             = ImageGetVariable;
  S.ImageRuntimeServices.SetVariable             = ImageSetVariable;
  S.ImageSystemTable                             = S.SystemTable;
  // The copied system table still points to the platform's own service tables. Without these two
  // redirections a driver started with it would bypass the wrappers.
  S.ImageSystemTable.BootServices                = &S.ImageBootServices;
  S.ImageSystemTable.RuntimeServices             = &S.ImageRuntimeServices;
}

}
