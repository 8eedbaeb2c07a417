/** @file
  Driver Health instance.
**/

#include "TarnUndi.h"

/**
  GetHealthStatus.  No health report is offered yet.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
EFIAPI
UndiGetHealthStatus (
  IN  EFI_DRIVER_HEALTH_PROTOCOL       *This,
  IN  EFI_HANDLE                       ControllerHandle,
  IN  EFI_HANDLE                       ChildHandle,
  OUT EFI_DRIVER_HEALTH_STATUS         *HealthStatus,
  OUT EFI_DRIVER_HEALTH_HII_MESSAGE    **MessageList,
  OUT EFI_HII_HANDLE                   *FormHiiHandle
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Repair.  Nothing can be repaired yet.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
EFIAPI
UndiRepair (
  IN EFI_DRIVER_HEALTH_PROTOCOL                 *This,
  IN EFI_HANDLE                                 ControllerHandle,
  IN EFI_HANDLE                                 ChildHandle,
  IN EFI_DRIVER_HEALTH_REPAIR_NOTIFY            RepairNotify
  )
{
  return EFI_UNSUPPORTED;
}

EFI_DRIVER_HEALTH_PROTOCOL  gUndiDriverHealth = {
  UndiGetHealthStatus,
  UndiRepair
};
