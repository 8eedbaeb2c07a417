/** @file
  The stop/start protocol through which another agent takes a port's data path away and gives it back.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
EFI_STATUS EFIAPI StopUndi (IN UNDI_STOP_START_PROTOCOL *This) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StartUndi (IN UNDI_STOP_START_PROTOCOL *This) { return EFI_UNSUPPORTED; }
