/** @file
  The platform instance, its service tables and its per-test reset.
**/

#include <cstring>

#include "PciIoDevice.h"

extern "C" {
// Builds the single platform instance and returns it to a known state for each test. Reset
// discards the records of the previous test, refills the service tables, creates an image handle
// and points the EDK II table libraries at the result. It then records a baseline, against which
// later leaks are judged. Assertions and complaints pile up in the shared State until a Take call
// moves them out. Reset has to run before the tables are used, because the constructor leaves them
// zeroed.
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace TarnHost {

namespace {

/// Marker protocol of the handles the platform creates for tests.
EFI_GUID  mAgentMarkerGuid = {
  0x7c1f5b8e, 0x3a2d, 0x4e61, { 0x8f, 0x0b, 0x52, 0x9c, 0x14, 0xd7, 0xa3, 0x6e }
};

// A char16_t literal, because CHAR16 is 16 bits wide while a host's wchar_t may be 32.
const char16_t  mFirmwareVendor[] = u"Tarn host platform";

// Clearing the table first leaves whatever is not assigned below at zero, including the header's
// CRC32.
void
FillBootServices (
  EFI_BOOT_SERVICES  &Bs
  )
{
  std::memset (&Bs, 0, sizeof (Bs));
  Bs.Hdr.Signature                       = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision                        = EFI_BOOT_SERVICES_REVISION;
  Bs.Hdr.HeaderSize                      = sizeof (Bs);
  Bs.RaiseTPL                            = HostRaiseTpl;
  Bs.RestoreTPL                          = HostRestoreTpl;
  Bs.AllocatePages                       = HostAllocatePages;
  Bs.FreePages                           = HostFreePages;
  Bs.GetMemoryMap                        = HostGetMemoryMap;
  Bs.AllocatePool                        = HostAllocatePool;
  Bs.FreePool                            = HostFreePool;
  Bs.CreateEvent                         = HostCreateEvent;
  Bs.SetTimer                            = HostSetTimer;
  Bs.WaitForEvent                        = HostWaitForEvent;
  Bs.SignalEvent                         = HostSignalEvent;
  Bs.CloseEvent                          = HostCloseEvent;
  Bs.CheckEvent                          = HostCheckEvent;
  Bs.InstallProtocolInterface            = HostInstallProtocolInterface;
  Bs.ReinstallProtocolInterface          = HostReinstallProtocolInterface;
  Bs.UninstallProtocolInterface          = HostUninstallProtocolInterface;
  Bs.HandleProtocol                      = HostHandleProtocol;
  Bs.RegisterProtocolNotify              = HostRegisterProtocolNotify;
  Bs.LocateHandle                        = HostLocateHandle;
  Bs.LocateDevicePath                    = HostLocateDevicePath;
  Bs.InstallConfigurationTable           = HostInstallConfigurationTable;
  Bs.LoadImage                           = HostLoadImage;
  Bs.StartImage                          = HostStartImage;
  Bs.Exit                                = HostExit;
  Bs.UnloadImage                         = HostUnloadImage;
  Bs.ExitBootServices                    = HostExitBootServices;
  Bs.GetNextMonotonicCount               = HostGetNextMonotonicCount;
  Bs.Stall                               = HostStall;
  Bs.SetWatchdogTimer                    = HostSetWatchdogTimer;
  Bs.ConnectController                   = HostConnectController;
  Bs.DisconnectController                = HostDisconnectController;
  Bs.OpenProtocol                        = HostOpenProtocol;
  Bs.CloseProtocol                       = HostCloseProtocol;
  Bs.OpenProtocolInformation             = HostOpenProtocolInformation;
  Bs.ProtocolsPerHandle                  = HostProtocolsPerHandle;
  Bs.LocateHandleBuffer                  = HostLocateHandleBuffer;
  Bs.LocateProtocol                      = HostLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces   = HostInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = HostUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32                      = HostCalculateCrc32;
  Bs.CopyMem                             = HostCopyMem;
  Bs.SetMem                              = HostSetMem;
  Bs.CreateEventEx                       = HostCreateEventEx;
}

// Only the two variable services are provided. The other function pointers stay null, so a library
// that needs one must have it added here.
void
FillRuntimeServices (
  EFI_RUNTIME_SERVICES  &Rt
  )
{
  std::memset (&Rt, 0, sizeof (Rt));
  Rt.Hdr.Signature  = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision   = EFI_RUNTIME_SERVICES_REVISION;
  Rt.Hdr.HeaderSize = sizeof (Rt);
  Rt.GetVariable    = HostGetVariable;
  Rt.SetVariable    = HostSetVariable;
}

// Appends a copy to the platform's own list. The file name becomes a std::string there, so the
// record need not outlive the call.
VOID
RecordAssertion (
  CONST HOST_DEBUG_ASSERTION  *Record
  )
{
  St ().Assertions.push_back ({ Record->FileName, Record->LineNumber, Record->Description });
}

}

// Orders by handle, then GUID, then interface pointer. Two keys that agree in all three compare
// false both ways, which std::set takes as a duplicate; the same GUID on the same handle with
// another interface pointer is a separate entry.
bool
InterfaceKey::operator< (
  const InterfaceKey  &Other
  ) const
{
  if (Handle != Other.Handle) {
    return Handle < Other.Handle;
  }

  // Byte order is not the numeric order of the GUID fields on a little-endian host, but a set
  // needs only a consistent order. EFI_GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so no
  // stray bytes take part.
  int  Order = std::memcmp (&Guid, &Other.Guid, sizeof (Guid));
  if (Order != 0) {
    return Order < 0;
  }

  return Interface < Other.Interface;
}

// The empty parentheses value-initialize State, which zeroes its plain members too. ResetCount
// depends on this, as Reset increments it without ever setting it.
Platform::Platform (
  ) : mState (new State ())
{
}

// The instance is created on the first call and shared by the whole process, so isolation between
// tests rests on Reset rather than on a new object.
Platform &
Platform::Get (
  )
{
  static Platform  Instance;

  return Instance;
}

Platform::State &
Platform::Internal (
  )
{
  return *mState;
}

Platform::State &
St (
  )
{
  return Platform::Get ().Internal ();
}

void
Platform::Reset (
  )
{
  State  &S = *mState;

  // Detaches RecordAssertion while the state it writes to is being torn down and rebuilt.
  HostDebugSetAssertHook (nullptr);
  S.ResetCount++;
  // The functions are destroyed while the handle database, events and memory records still exist.
  S.PciFunctions.clear ();
  ResetHandleDatabase ();
  ResetEvents ();
  ResetMemory ();
  S.Variables.clear ();
  S.Complaints.clear ();
  S.Assertions.clear ();
  // Must follow ResetHandleDatabase, since agent handles carry interface pointers to these
  // integers.
  S.AgentMarkers.clear ();
  S.BaselineInterfaces.clear ();
  S.BaselineEvents.clear ();
  // Cleared before anything is installed again, so a fault planned by the last test cannot hit the
  // setup below.
  ClearFaults ();
  S.CallCounts.fill (0);

  // Refilling the tables also undoes any service pointer or revision that a test replaced.
  FillBootServices (S.BootServices);
  FillRuntimeServices (S.RuntimeServices);
  std::memset (&S.SystemTable, 0, sizeof (S.SystemTable));
  S.SystemTable.Hdr.Signature  = EFI_SYSTEM_TABLE_SIGNATURE;
  S.SystemTable.Hdr.Revision   = EFI_2_70_SYSTEM_TABLE_REVISION;
  S.SystemTable.Hdr.HeaderSize = sizeof (S.SystemTable);
  S.SystemTable.FirmwareVendor = const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(mFirmwareVendor));
  S.SystemTable.BootServices   = &S.BootServices;
  S.SystemTable.RuntimeServices = &S.RuntimeServices;

  std::memset (&S.LoadedImage, 0, sizeof (S.LoadedImage));
  S.LoadedImage.Revision     = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  S.LoadedImage.SystemTable  = &S.SystemTable;
  S.LoadedImage.ImageCodeType = EfiBootServicesCode;
  S.LoadedImage.ImageDataType = EfiBootServicesData;
  // A null handle asks InstallInterface for a new one. The old value refers to a handle from
  // before the reset.
  S.ImageHandle = nullptr;
  InstallInterface (&S.ImageHandle, &gEfiLoadedImageProtocolGuid, &S.LoadedImage);
  S.LoadedImage.DeviceHandle = nullptr;

  // These constructors store the image handle and table pointers in the EDK II globals such as gBS
  // and gRT. They run on each reset because the image handle is new, and only after the tables are
  // filled.
  UefiBootServicesTableLibConstructor (S.ImageHandle, &S.SystemTable);
  UefiRuntimeServicesTableLibConstructor (S.ImageHandle, &S.SystemTable);
  // Needs the finished platform tables as its source, and comes before StartHii because the HII
  // database is one of the images served by these tables.
  FillImageServiceTables ();
  S.SnpDxeImageHandle = nullptr;
  StartHii ();

  // Drops what the setup raised before the hook is attached, so a test starts with an empty
  // record.
  HostDebugClearAssertions ();
  HostDebugSetAssertHook (RecordAssertion);
  // Zeroed a second time so that calls made during the setup do not shift the call numbers a test
  // sees.
  S.CallCounts.fill (0);
  // Comes last so that the image handle and whatever StartHii leaves behind belong to the baseline
  // and are not reported as leaks.
  RecordBaseline ();
}

uint64_t
Platform::ResetCount (
  ) const
{
  return mState->ResetCount;
}

EFI_SYSTEM_TABLE *
Platform::SystemTable (
  )
{
  return &mState->SystemTable;
}

EFI_BOOT_SERVICES *
Platform::BootServices (
  )
{
  return &mState->BootServices;
}

EFI_HANDLE
Platform::ImageHandle (
  )
{
  return mState->ImageHandle;
}

EFI_HANDLE
Platform::CreateAgentHandle (
  )
{
  EFI_HANDLE  Handle = nullptr;

  // Each marker is a separate heap integer, so its address is unique and stays put when the vector
  // grows. Its value is not used.
  mState->AgentMarkers.push_back (std::make_unique<int> (0));
  InstallInterface (&Handle, &mAgentMarkerGuid, mState->AgentMarkers.back ().get ());
  // Added to the baseline by hand because Reset has already taken it; otherwise the leak check
  // would report the marker.
  mState->BaselineInterfaces.insert ({ Handle, mAgentMarkerGuid, mState->AgentMarkers.back ().get () });
  return Handle;
}

void
Platform::SetSystemTableRevision (
  UINT32  Revision
  )
{
  mState->SystemTable.Hdr.Revision = Revision;
}

std::vector<std::string>
Platform::TakeComplaints (
  )
{
  std::vector<std::string>  Result;

  // The swap hands over the list and leaves an empty one, so a second call returns only complaints
  // made in between.
  Result.swap (mState->Complaints);
  return Result;
}

void
Platform::Complain (
  std::string  What
  )
{
  mState->Complaints.push_back (std::move (What));
}

std::vector<Assertion>
Platform::TakeAssertions (
  )
{
  std::vector<Assertion>  Result;

  Result.swap (mState->Assertions);
  // The debug library keeps a record of its own, which is emptied together with the platform's
  // list.
  HostDebugClearAssertions ();
  return Result;
}

const char *
ServiceName (
  Service  Which
  )
{
  // Indexed by the enum value, so the names must follow the order of Service: index 0 gives
  // "AllocatePool". The assertion below checks the number of names, not their order, and
  // Service::Count itself is not a valid argument.
  static const char *const  Names[] = {
    "AllocatePool",               "FreePool",                            "AllocatePages",
    "FreePages",                  "InstallProtocolInterface",            "InstallMultipleProtocolInterfaces",
    "ReinstallProtocolInterface", "UninstallProtocolInterface",          "UninstallMultipleProtocolInterfaces",
    "HandleProtocol",             "OpenProtocol",                        "CloseProtocol",
    "OpenProtocolInformation",    "ProtocolsPerHandle",                  "LocateHandle",
    "LocateHandleBuffer",         "LocateProtocol",                      "LocateDevicePath",
    "ConnectController",          "DisconnectController",                "CreateEvent",
    "CreateEventEx",              "CloseEvent",                          "SignalEvent",
    "SetTimer",                   "Stall",                               "GetVariable",
    "SetVariable",                "PciIo.Attributes",                    "PciIo.GetLocation",
    "PciIo.Pci.Read",             "PciIo.Pci.Write",                     "PciIo.Mem.Read",
    "PciIo.Mem.Write",            "PciIo.GetBarAttributes",              "PciIo.AllocateBuffer",
    "PciIo.FreeBuffer",           "PciIo.Map",                           "PciIo.Unmap",
    "PciIo.Flush"
  };
  static_assert (sizeof (Names) / sizeof (Names[0]) == static_cast<size_t>(Service::Count), "one name per service");

  return Names[static_cast<size_t>(Which)];
}

}
