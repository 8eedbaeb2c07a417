/** @file
  Names of the virtual controller driver and of the backend it holds, in
  English only ("eng" through Component Name, "en" through Component Name 2).
**/

#include "VirtualController.h"

namespace {

// Callers receive pointers to these arrays, so they need static storage. They are not const
// because the protocol's output type is a plain CHAR16 pointer.
char16_t  mDriverName[]     = u"Tarn Virtual Controller (test only)";
char16_t  mControllerName[] = u"Wire of the Tarn virtual controller";

BOOLEAN
IsEnglish (
  CONST CHAR8  *Language
  )
{
  // Two letters are enough to accept "eng", "en" and also "en-US". For a one-letter string the
  // second comparison meets the terminator and fails, so nothing past the end is read.
  return (Language != NULL) && (Language[0] == 'e') && (Language[1] == 'n');
}

EFI_STATUS
EFIAPI
GetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  )
{
  if ((Language == NULL) || (DriverName == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!IsEnglish (Language)) {
    return EFI_UNSUPPORTED;
  }

  *DriverName = reinterpret_cast<CHAR16 *>(mDriverName);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle OPTIONAL,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  )
{
  if ((ControllerHandle == NULL) || (Language == NULL) || (ControllerName == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Only the backend's handle has a name; asking about a port's child handle is unsupported.
  if (ChildHandle != NULL) {
    return EFI_UNSUPPORTED;
  }

  // Succeeds only if this driver holds the handle's SNP open, so a foreign controller is refused
  // before the language is looked at.
  EFI_STATUS  Status = EfiTestManagedDevice (ControllerHandle, gVirtualControllerDriverBinding.DriverBindingHandle,
                                             &gEfiSimpleNetworkProtocolGuid);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!IsEnglish (Language)) {
    return EFI_UNSUPPORTED;
  }

  *ControllerName = reinterpret_cast<CHAR16 *>(mControllerName);
  return EFI_SUCCESS;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL  gVirtualControllerComponentName = {
  GetDriverName,
  GetControllerName,
  (CHAR8 *)"eng"
};

// Both protocols share the same functions; the casts bridge the different type of This, which
// neither function uses.
EFI_COMPONENT_NAME2_PROTOCOL  gVirtualControllerComponentName2 = {
  (EFI_COMPONENT_NAME2_GET_DRIVER_NAME)GetDriverName,
  (EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)GetControllerName,
  (CHAR8 *)"en"
};
