/** @file
  Starts MdeModulePkg's HII database afresh for each test: the database's
  lists live in module globals that a firmware image initialises once, while
  the host platform frees all memory between tests. SystemTable is the
  image's own, which the image's copies of the service table libraries keep.
**/

#include "HiiDatabase.h"

extern HII_DATABASE_PRIVATE_DATA    mPrivate;
extern EFI_HII_PACKAGE_LIST_HEADER  *gRTDatabaseInfoBuffer;
extern EFI_STRING                   gRTConfigRespBuffer;
extern UINTN                        gDatabaseInfoSize;
extern UINTN                        gConfigRespSize;
extern BOOLEAN                      gExportConfigResp;
extern BOOLEAN                      gExportAfterReadyToBoot;
extern UINTN                        gNvDefaultStoreSize;
extern LIST_ENTRY                   gVarStorageList;
extern EFI_LOCK                     mHiiDatabaseLock;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
InitializeHiiDatabase (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
HostHiiDatabaseStart (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mPrivate.CurrentLayout  = NULL;
  gRTDatabaseInfoBuffer   = NULL;
  gRTConfigRespBuffer     = NULL;
  gDatabaseInfoSize       = 0;
  gConfigRespSize         = 0;
  gExportConfigResp       = FALSE;
  gExportAfterReadyToBoot = FALSE;
  gNvDefaultStoreSize     = 0;
  InitializeListHead (&gVarStorageList);
  EfiInitializeLock (&mHiiDatabaseLock, TPL_NOTIFY);
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  return InitializeHiiDatabase (ImageHandle, SystemTable);
}
