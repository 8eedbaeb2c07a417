/** @file
  Starts NetworkPkg's SnpDxe as its firmware image would start: the service
  table libraries' constructors, then the driver's entry point.
  The controller-name table lives in a module global that a firmware image
  initialises once, while the host platform frees all memory between tests.
**/

#include "Snp.h"

extern EFI_UNICODE_STRING_TABLE  *gSimpleNetworkControllerNameTable;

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
InitializeSnpNiiDriver (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
HostSnpDxeStart (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gSimpleNetworkControllerNameTable = NULL;
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  return InitializeSnpNiiDriver (ImageHandle, SystemTable);
}
