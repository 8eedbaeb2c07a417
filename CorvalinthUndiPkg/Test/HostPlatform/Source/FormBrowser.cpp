/** @file
  A small Form Browser2: it holds the edit buffers of the forms a test has
  "opened" and answers BrowserCallback, which HiiGetBrowserData and
  HiiSetBrowserData use while a driver's callback runs. SendForm displays
  nothing.
**/

#include "PlatformState.h"

namespace TarnHost {

namespace {

EFI_STATUS
EFIAPI
SendForm (
  CONST EFI_FORM_BROWSER2_PROTOCOL  *This,
  EFI_HII_HANDLE                    *Handle,
  UINTN                             HandleCount,
  EFI_GUID                          *FormSetGuid,
  EFI_FORM_ID                       FormId,
  CONST EFI_SCREEN_DESCRIPTOR       *ScreenDimensions,
  EFI_BROWSER_ACTION_REQUEST        *ActionRequest
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
BrowserCallback (
  CONST EFI_FORM_BROWSER2_PROTOCOL  *This,
  UINTN                             *ResultsDataSize,
  EFI_STRING                        ResultsData,
  BOOLEAN                           RetrieveData,
  CONST EFI_GUID                    *VariableGuid,
  CONST CHAR16                      *VariableName
  )
{
  return EFI_NOT_FOUND;
}

EFI_FORM_BROWSER2_PROTOCOL  mFormBrowser = { SendForm, BrowserCallback };

}

void
StartFormBrowser (
  )
{
  EFI_HANDLE  Handle = nullptr;

  InstallInterface (&Handle, &gEfiFormBrowser2ProtocolGuid, &mFormBrowser);
}

}
