/** @file
  HII services: MdeModulePkg's own HII database (Database, String, Font,
  Image, Config Routing and Keyword Handler protocols), started afresh per
  test with service tables of its own image, and the HII library globals
  that UefiHiiServicesLib fills.
**/

#include "PlatformState.h"

extern "C" {
EFI_STATUS EFIAPI HostHiiDatabaseStart (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace TarnHost {

namespace {

// The HII database image's calls, forwarded uncounted.
EFI_STATUS EFIAPI
ImageAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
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

  return HostSignalEvent (Event);
}

EFI_STATUS EFIAPI
ImageCloseEvent (EFI_EVENT Event)
{
  UncountedScope  Scope;

  return HostCloseEvent (Event);
}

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

void
FillImageTables (
  )
{
  Platform::State  &S = St ();

  S.HiiBootServices                    = S.BootServices;
  S.HiiBootServices.AllocatePool       = ImageAllocatePool;
  S.HiiBootServices.FreePool           = ImageFreePool;
  S.HiiBootServices.AllocatePages      = ImageAllocatePages;
  S.HiiBootServices.FreePages          = ImageFreePages;
  S.HiiBootServices.HandleProtocol     = ImageHandleProtocol;
  S.HiiBootServices.OpenProtocol       = ImageOpenProtocol;
  S.HiiBootServices.LocateDevicePath   = ImageLocateDevicePath;
  S.HiiBootServices.LocateHandleBuffer = ImageLocateHandleBuffer;
  S.HiiBootServices.LocateProtocol     = ImageLocateProtocol;
  S.HiiBootServices.CreateEventEx      = ImageCreateEventEx;
  S.HiiBootServices.SignalEvent        = ImageSignalEvent;
  S.HiiBootServices.CloseEvent         = ImageCloseEvent;
  S.HiiRuntimeServices                 = S.RuntimeServices;
  S.HiiRuntimeServices.GetVariable     = ImageGetVariable;
  S.HiiRuntimeServices.SetVariable     = ImageSetVariable;
  S.HiiSystemTable                     = S.SystemTable;
  S.HiiSystemTable.BootServices        = &S.HiiBootServices;
  S.HiiSystemTable.RuntimeServices     = &S.HiiRuntimeServices;
}

}

void
StartFormBrowser (
  );

void
StartHii (
  )
{
  FillImageTables ();
  if (EFI_ERROR (HostHiiDatabaseStart (St ().ImageHandle, &St ().HiiSystemTable))) {
    Platform::Get ().Complain ("the HII database did not start");
  }

  StartFormBrowser ();
  UefiHiiServicesLibConstructor (St ().ImageHandle, &St ().SystemTable);
}

}
