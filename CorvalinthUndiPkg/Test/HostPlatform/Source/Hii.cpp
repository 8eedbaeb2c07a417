/** @file
  HII services: MdeModulePkg's own HII database (Database, String, Font,
  Image, Config Routing and Keyword Handler protocols), started afresh per
  test with the service tables of EDK II's own images, and the HII library
  globals that UefiHiiServicesLib fills.
**/

#include "PlatformState.h"

extern "C" {
EFI_STATUS EFIAPI HostHiiDatabaseStart (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace TarnHost {

void
StartFormBrowser (
  );

void
StartHii (
  )
{
  if (EFI_ERROR (HostHiiDatabaseStart (St ().ImageHandle, &St ().ImageSystemTable))) {
    Platform::Get ().Complain ("the HII database did not start");
  }

  StartFormBrowser ();
  UefiHiiServicesLibConstructor (St ().ImageHandle, &St ().SystemTable);
}

}
