/** @file
  A small Form Browser2. A test "opens" a varstore of a form with its edit
  buffer, as the browser does when it shows a form; while it is open,
  BrowserCallback reads and writes that buffer in the config-string form that
  HiiGetBrowserData and HiiSetBrowserData exchange. SendForm displays nothing.
**/

#include <cstdio>
#include <cstring>

#include "PlatformState.h"

extern "C" {
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/HiiConfigRouting.h>
}

namespace TarnHost {

namespace {

/// The header HiiGetBrowserData and HiiSetBrowserData put around the browser's results.
const char16_t  mHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// The single varstore that the simulated browser shows. Buffer is a private copy of the test's
// edit buffer; callbacks change this copy, and BrowserData hands it back.
struct OpenVarStore {
  bool                    Open = false;
  EFI_GUID                Guid;
  std::u16string          Name;
  std::vector<uint8_t>    Buffer;
};

OpenVarStore  mVarStore;

bool
Matches (
  CONST EFI_GUID  *VariableGuid,
  CONST CHAR16    *VariableName
  )
{
  if (!mVarStore.Open) {
    return false;
  }

  // A null GUID or name matches any open varstore, so a caller may leave out either or both.
  if ((VariableGuid != nullptr) && (std::memcmp (VariableGuid, &mVarStore.Guid, sizeof (EFI_GUID)) != 0)) {
    return false;
  }

  return (VariableName == nullptr) || (std::u16string (reinterpret_cast<const char16_t *>(VariableName)) == mVarStore.Name);
}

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
ReadBuffer (
  UINTN       *ResultsDataSize,
  EFI_STRING  ResultsData
  )
{
  std::u16string  Request (mHeader);
  char            Width[32];
  // Asks for the whole buffer as one block. The width is in hexadecimal, as config strings
  // require: a buffer of 16 bytes gives WIDTH=10.
  std::snprintf (Width, sizeof (Width), "&OFFSET=0&WIDTH=%zx", mVarStore.Buffer.size ());
  for (const char *Char = Width; *Char != 0; Char++) {
    Request.push_back (static_cast<char16_t>(*Char));
  }

  EFI_STRING  Config   = nullptr;
  EFI_STRING  Progress = nullptr;
  EFI_STATUS  Status   = gHiiConfigRouting->BlockToConfig (
                                              gHiiConfigRouting,
                                              reinterpret_cast<EFI_STRING>(Request.data ()),
                                              mVarStore.Buffer.data (),
                                              mVarStore.Buffer.size (),
                                              &Config,
                                              &Progress
                                              );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Skips the header and the '&' after it. The size of mHeader includes its terminating null, and
  // that one extra element accounts for the '&'.
  const CHAR16  *Body  = Config + (sizeof (mHeader) / sizeof (char16_t));
  // In bytes with the terminating null, so a body of 10 characters needs 22. If the caller's
  // buffer is smaller, it is left untouched and the needed size is returned for a second try.
  const UINTN   Needed = (StrLen (Body) + 1) * sizeof (CHAR16);
  if (*ResultsDataSize < Needed) {
    *ResultsDataSize = Needed;
    Status           = EFI_BUFFER_TOO_SMALL;
  } else {
    std::memcpy (ResultsData, Body, Needed);
    Status = EFI_SUCCESS;
  }

  // BlockToConfig allocated the string, and it is released whether or not the result fitted.
  gBS->FreePool (Config);
  return Status;
}

EFI_STATUS
WriteBuffer (
  CONST CHAR16  *ResultsData
  )
{
  std::u16string  Response (mHeader);

  // Puts back the header and '&' that ReadBuffer cut off, since ConfigToBlock expects a complete
  // config string.
  Response.push_back (u'&');
  Response.append (reinterpret_cast<const char16_t *>(ResultsData));
  // ConfigToBlock updates the size it is given, so it gets a local copy; the vector keeps its
  // length and is written in place.
  UINTN       Size     = mVarStore.Buffer.size ();
  EFI_STRING  Progress = nullptr;
  return gHiiConfigRouting->ConfigToBlock (
                              gHiiConfigRouting,
                              reinterpret_cast<EFI_STRING>(Response.data ()),
                              mVarStore.Buffer.data (),
                              &Size,
                              &Progress
                              );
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
  // Even a call that only asks for the size must pass a buffer pointer that is not null, with a
  // size of 0.
  if ((ResultsDataSize == nullptr) || (ResultsData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!Matches (VariableGuid, VariableName)) {
    return EFI_NOT_FOUND;
  }

  // When writing, the size is not consulted: the terminating null of ResultsData marks its end.
  return RetrieveData ? ReadBuffer (ResultsDataSize, ResultsData) : WriteBuffer (ResultsData);
}

EFI_FORM_BROWSER2_PROTOCOL  mFormBrowser = { SendForm, BrowserCallback };

}

void
StartFormBrowser (
  )
{
  EFI_HANDLE  Handle = nullptr;

  // Closes whatever an earlier test left open, as mVarStore is not part of the platform state.
  mVarStore = OpenVarStore ();
  InstallInterface (&Handle, &gEfiFormBrowser2ProtocolGuid, &mFormBrowser);
}

// Opening replaces the varstore shown before, along with its edits. VarStoreName must not be null,
// because a string is built from it.
void
Platform::BrowserOpen (
  const EFI_GUID              &VarStoreGuid,
  const CHAR16                *VarStoreName,
  const std::vector<uint8_t>  &EditBuffer
  )
{
  mVarStore.Open   = true;
  mVarStore.Guid   = VarStoreGuid;
  mVarStore.Name   = reinterpret_cast<const char16_t *>(VarStoreName);
  mVarStore.Buffer = EditBuffer;
}

// Returns a copy of the buffer with the edits made so far, or an empty one when nothing is open.
std::vector<uint8_t>
Platform::BrowserData (
  ) const
{
  return mVarStore.Buffer;
}

void
Platform::BrowserClose (
  )
{
  // Discards the buffer too, so a test has to fetch its edits with BrowserData first.
  mVarStore = OpenVarStore ();
}

}
