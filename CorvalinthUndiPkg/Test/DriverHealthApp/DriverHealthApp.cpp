/** @file
  Prints one line per driver that publishes Driver Health and one per
  controller it reports on:
    health driver "<name>": <status>
    health controller <device path>: <status>
    health message: <text>
  where <status> is Healthy, RepairRequired, ConfigurationRequired, Failed,
  ReconnectRequired or RebootRequired.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverHealth.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

// Finds the handles that publish Driver Health, takes a list of every handle in the system and
// asks each driver about each of them, so the program need not know which driver manages what. A
// driver's GetHealthStatus acts as the filter: an error for a handle means no controller line. The
// entry point owns both handle arrays and the report functions only borrow them, while a message
// list passes to the function that prints it and is freed there.
EFI_STATUS
EFIAPI
DriverHealthMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

// CHAR16 and char16_t are distinct types in C++ though both are 16 bits wide, hence the cast.
// Nothing is copied, so the result must not be freed.
CONST CHAR16 *
Text (
  const char16_t  *Literal
  )
{
  return reinterpret_cast<CONST CHAR16 *>(Literal);
}

CONST CHAR16 *
StatusName (
  EFI_DRIVER_HEALTH_STATUS  Status
  )
{
  switch (Status) {
    case EfiDriverHealthStatusHealthy:
      return Text (u"Healthy");
    case EfiDriverHealthStatusRepairRequired:
      return Text (u"RepairRequired");
    case EfiDriverHealthStatusConfigurationRequired:
      return Text (u"ConfigurationRequired");
    case EfiDriverHealthStatusFailed:
      return Text (u"Failed");
    case EfiDriverHealthStatusReconnectRequired:
      return Text (u"ReconnectRequired");
    case EfiDriverHealthStatusRebootRequired:
      return Text (u"RebootRequired");
    // The value comes from a driver, so one outside the enumeration still has to yield a printable
    // string.
    default:
      return Text (u"Unknown");
  }
}

// Takes ownership of Messages. The array has no count: an entry with a NULL HiiHandle ends it.
VOID
PrintMessages (
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages
  )
{
  if (Messages == NULL) {
    return;
  }

  for (EFI_DRIVER_HEALTH_HII_MESSAGE *Message = Messages; Message->HiiHandle != NULL; Message++) {
    // A NULL language asks for the current platform language. The string comes from the pool and
    // is freed below, unlike the literal printed in its place.
    EFI_STRING  String = HiiGetString (Message->HiiHandle, Message->StringId, NULL);
    Print (Text (u"health message: %s\r\n"), (String != NULL) ? String : Text (u"(no text)"));
    if (String != NULL) {
      FreePool (String);
    }
  }

  FreePool (Messages);
}

VOID
ReportController (
  EFI_DRIVER_HEALTH_PROTOCOL  *Health,
  EFI_HANDLE                  Controller
  )
{
  EFI_DRIVER_HEALTH_STATUS       Status;
  // Starts as NULL because a driver with nothing to say may leave it untouched, and PrintMessages
  // tests for that.
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = NULL;
  EFI_HII_HANDLE                 Form      = NULL;

  // The NULL child asks about the controller itself. Most handles are expected to end here.
  if (EFI_ERROR (Health->GetHealthStatus (Health, Controller, NULL, &Status, &Messages, &Form))) {
    return;
  }

  EFI_DEVICE_PATH_PROTOCOL  *Path = NULL;
  CHAR16                    *PathText = NULL;
  if (!EFI_ERROR (gBS->HandleProtocol (Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    PathText = ConvertDevicePathToText (Path, FALSE, FALSE);
  }

  // A controller without a device path is still reported, with a placeholder.
  Print (Text (u"health controller %s: %s\r\n"), (PathText != NULL) ? PathText : Text (u"(no device path)"),
         StatusName (Status));
  if (PathText != NULL) {
    FreePool (PathText);
  }

  PrintMessages (Messages);
}

VOID
ReportDriver (
  EFI_HANDLE  DriverHandle,
  EFI_HANDLE  *Controllers,
  UINTN       ControllerCount
  )
{
  EFI_DRIVER_HEALTH_PROTOCOL    *Health;
  EFI_COMPONENT_NAME2_PROTOCOL  *Names;
  CHAR16                        *Name = NULL;

  if (EFI_ERROR (gBS->HandleProtocol (DriverHandle, &gEfiDriverHealthProtocolGuid, (VOID **)&Health))) {
    return;
  }

  if (!EFI_ERROR (gBS->HandleProtocol (DriverHandle, &gEfiComponentName2ProtocolGuid, (VOID **)&Names))) {
    // The result is not checked: on failure Name stays NULL and the placeholder is printed. The
    // name belongs to the driver and is not freed.
    Names->GetDriverName (Names, Names->SupportedLanguages, &Name);
  }

  EFI_DRIVER_HEALTH_STATUS  Overall;
  // A NULL controller asks for the driver's combined status. Overall is read only if the call
  // succeeds.
  EFI_STATUS                Status = Health->GetHealthStatus (Health, NULL, NULL, &Overall, NULL, NULL);
  Print (Text (u"health driver \"%s\": %s\r\n"), (Name != NULL) ? Name : Text (u"(no name)"),
         EFI_ERROR (Status) ? Text (u"error") : StatusName (Overall));

  for (UINTN Index = 0; Index < ControllerCount; Index++) {
    ReportController (Health, Controllers[Index]);
  }
}

}  // namespace

/**
  Walk every Driver Health protocol and every handle in the system.
**/
EFI_STATUS
EFIAPI
DriverHealthMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  *Drivers;
  UINTN       DriverCount;
  EFI_HANDLE  *Controllers;
  UINTN       ControllerCount;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiDriverHealthProtocolGuid, NULL, &DriverCount, &Drivers))) {
    Print (Text (u"health: no driver publishes Driver Health\r\n"));
    return EFI_NOT_FOUND;
  }

  // AllHandles needs neither a protocol nor a search key.
  if (EFI_ERROR (gBS->LocateHandleBuffer (AllHandles, NULL, NULL, &ControllerCount, &Controllers))) {
    FreePool (Drivers);
    return EFI_OUT_OF_RESOURCES;
  }

  for (UINTN Index = 0; Index < DriverCount; Index++) {
    // With 2 drivers and 50 handles this makes 100 controller queries and 2 overall ones.
    ReportDriver (Drivers[Index], Controllers, ControllerCount);
  }

  FreePool (Controllers);
  FreePool (Drivers);
  return EFI_SUCCESS;
}
