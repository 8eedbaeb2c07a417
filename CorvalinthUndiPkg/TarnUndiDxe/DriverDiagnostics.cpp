/** @file
  Driver Diagnostics and Driver Diagnostics 2 instances.
**/

#include "TarnUndi.h"

/**
  RunDiagnostics of both instances.  No test is offered yet.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
EFIAPI
UndiRunDiagnostics (
  IN  EFI_DRIVER_DIAGNOSTICS_PROTOCOL  *This,
  IN  EFI_HANDLE                       ControllerHandle,
  IN  EFI_HANDLE                       ChildHandle,
  IN  EFI_DRIVER_DIAGNOSTIC_TYPE       DiagnosticType,
  IN  CHAR8                            *Language,
  OUT EFI_GUID                         **ErrorType,
  OUT UINTN                            *BufferSize,
  OUT CHAR16                           **Buffer
  )
{
  return EFI_UNSUPPORTED;
}

EFI_DRIVER_DIAGNOSTICS_PROTOCOL  gUndiDriverDiagnostics = {
  UndiRunDiagnostics,
  const_cast<CHAR8 *>("eng")
};

EFI_DRIVER_DIAGNOSTICS2_PROTOCOL  gUndiDriverDiagnostics2 = {
  reinterpret_cast<EFI_DRIVER_DIAGNOSTICS2_RUN_DIAGNOSTICS>(UndiRunDiagnostics),
  const_cast<CHAR8 *>("en-US")
};
