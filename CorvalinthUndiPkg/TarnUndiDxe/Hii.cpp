/** @file
  A port's setup page: registration of the package list (six string packages
  and the form package built from the form and string sources) against the
  port's child handle, next to its configuration access, and the rewrite of
  the lines that show the port's own data.
**/

#include "TarnUndi.h"

/// The form package built from the form source (a UINT32 length, then the package).
extern "C" UINT8  UndiSetupFormBin[];

namespace {

constexpr UINTN  LANGUAGE_LIST_BYTES = 1024;
constexpr UINTN  LINE_BUFFER_BYTES   = 1024;
constexpr UINTN  CHIP_TYPE_BYTES     = 80;

/**
  Writes one string of the port's package list in one language.

  @retval EFI_SUCCESS       The string was written.
  @retval EFI_DEVICE_ERROR  The HII string service refused it.
**/
EFI_STATUS
SetPortString (
  UndiPrivateData  *Private,
  EFI_STRING_ID    StringId,
  CONST CHAR16     *Text,
  CONST CHAR8      *Language
  )
{
  return (HiiSetString (Private->HiiHandle, StringId, const_cast<EFI_STRING>(Text), Language) == 0) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

/**
  Lower-cases the hex digits of a formatted line: the page shows hex in
  lower case, and EDK II's print library writes it in upper case.
**/
VOID
LowerCaseHex (
  CHAR16  *Text
  )
{
  for ( ; *Text != L'\0'; Text++) {
    if ((*Text >= L'A') && (*Text <= L'F')) {
      *Text = static_cast<CHAR16>(*Text - L'A' + L'a');
    }
  }
}

/**
  Rewrites the port-specific strings in one language.

  A format string that cannot be read in this language ends the language's
  update; the lines not reached keep their build-time texts.

  @retval EFI_SUCCESS       The language was handled.
  @retval EFI_DEVICE_ERROR  A string could not be written.
**/
EFI_STATUS
UpdateLanguageStrings (
  UndiPrivateData  *Private,
  CONST CHAR8      *Language
  )
{
  CONST AdapterData  &Adapter = Private->AdapterData;
  CONST UINT8        *Mac     = Adapter.Hw.StationAddress;
  CHAR16             Line[LINE_BUFFER_BYTES / sizeof (CHAR16)];
  CHAR16             MacText[LINE_BUFFER_BYTES / sizeof (CHAR16)];
  EFI_STATUS         Status;

  UnicodeSPrint (MacText, sizeof (MacText), TEXT16 ("%02x:%02x:%02x:%02x:%02x:%02x"), Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
  LowerCaseHex (MacText);
  UnicodeSPrint (Line, sizeof (Line), TEXT16 ("%s - %s"), Private->BrandingName, MacText);
  Status = SetPortString (Private, STRING_TOKEN (STR_FORM_SET_TITLE), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_STRING  Format = HiiGetString (Private->HiiHandle, STRING_TOKEN (STR_MAC_ADDR_TEXT), Language);
  if (Format == NULL) {
    return EFI_SUCCESS;
  }

  UnicodeSPrint (Line, sizeof (Line), Format, Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
  FreePool (Format);
  LowerCaseHex (Line);
  Status = SetPortString (Private, STRING_TOKEN (STR_MAC_ADDR_TEXT), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UnicodeSPrint (
    Line,
    sizeof (Line),
    TEXT16 ("%02x:%02x:%02x"),
    static_cast<UINT32>(Adapter.PciBus),
    static_cast<UINT32>(Adapter.PciDevice),
    static_cast<UINT32>(Adapter.PciFunction)
    );
  LowerCaseHex (Line);
  Status = SetPortString (Private, STRING_TOKEN (STR_PCI_ADDR_TEXT), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CHAR16  *DriverName = NULL;
  UndiGetDriverName (NULL, const_cast<CHAR8 *>("eng"), &DriverName);
  Format = HiiGetString (Private->HiiHandle, STRING_TOKEN (STR_DRIVER_NAME_TEXT), Language);
  if (Format == NULL) {
    return EFI_SUCCESS;
  }

  UnicodeSPrint (Line, sizeof (Line), Format, DriverName);
  FreePool (Format);
  Status = SetPortString (Private, STRING_TOKEN (STR_DRIVER_NAME_TEXT), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UnicodeSPrint (Line, sizeof (Line), TEXT16 ("%s"), Private->BrandingName);
  Status = SetPortString (Private, STRING_TOKEN (STR_DEVICE_NAME_TEXT), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Format = HiiGetString (Private->HiiHandle, STRING_TOKEN (STR_DEVICE_ID_TEXT), Language);
  if (Format == NULL) {
    return EFI_SUCCESS;
  }

  UnicodeSPrint (Line, sizeof (Line), Format, static_cast<UINT32>(Adapter.Hw.DeviceId));
  FreePool (Format);
  LowerCaseHex (Line);
  Status = SetPortString (Private, STRING_TOKEN (STR_DEVICE_ID_TEXT), Line, Language);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CHAR16  ChipType[CHIP_TYPE_BYTES / sizeof (CHAR16)];
  UnicodeSPrint (ChipType, sizeof (ChipType), TEXT16 ("Vantrel"));
  return SetPortString (Private, STRING_TOKEN (STR_CHIP_TYPE_TEXT), ChipType, Language);
}

}  // namespace

/**
  Writes the port's own data into its setup page in every language of its
  package list: the page title (adapter name and MAC address), the MAC
  address, PCI address, driver name, device name, device id and chip lines.
  Private-use language tags (those starting with "x") are skipped.

  @param[in] Private  The port, with its package list registered.

  @retval EFI_SUCCESS       Every language was handled.
  @retval EFI_DEVICE_ERROR  A string could not be written; later strings keep
                            their build-time texts.
  @return The status of GetLanguages when the language list cannot be read.
**/
EFI_STATUS
UpdateHiiStrings (
  UndiPrivateData  *Private
  )
{
  CHAR8  Languages[LANGUAGE_LIST_BYTES];
  UINTN  Size = sizeof (Languages);

  EFI_STATUS  Status = Private->HiiString->GetLanguages (Private->HiiString, Private->HiiHandle, Languages, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Languages[sizeof (Languages) - 1] = '\0';

  CHAR8  *Tag = Languages;
  while (*Tag != '\0') {
    CHAR8  *End = Tag;
    while ((*End != '\0') && (*End != ';')) {
      End++;
    }

    BOOLEAN  Last = (*End == '\0');
    *End = '\0';

    if ((Tag != End) && (*Tag != 'x')) {
      Status = UpdateLanguageStrings (Private, Tag);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    if (Last) {
      break;
    }

    Tag = End + 1;
  }

  return EFI_SUCCESS;
}

/**
  Gives the port its setup page: locates the HII services, installs the
  port's configuration access on its HII driver handle, registers the
  package list there and writes the port's data into it.  A port that cannot
  have a page simply has none; nothing here fails Start.

  @param[in,out] Private  The port, with HiiDriverHandle set.
**/
VOID
UndiHiiSetup (
  UndiPrivateData  *Private
  )
{
  Private->HiiDatabase      = NULL;
  Private->HiiString        = NULL;
  Private->HiiConfigRouting = NULL;
  Private->FormBrowser2     = NULL;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, NULL, reinterpret_cast<VOID **>(&Private->HiiDatabase))) ||
      EFI_ERROR (gBS->LocateProtocol (&gEfiHiiStringProtocolGuid, NULL, reinterpret_cast<VOID **>(&Private->HiiString))) ||
      EFI_ERROR (gBS->LocateProtocol (&gEfiFormBrowser2ProtocolGuid, NULL, reinterpret_cast<VOID **>(&Private->FormBrowser2))) ||
      EFI_ERROR (gBS->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, reinterpret_cast<VOID **>(&Private->HiiConfigRouting))))
  {
    return;
  }

  Private->ConfigAccess.ExtractConfig = UndiExtractConfig;
  Private->ConfigAccess.RouteConfig   = UndiRouteConfig;
  Private->ConfigAccess.Callback      = UndiFormCallback;
  gBS->InstallProtocolInterface (
         &Private->HiiDriverHandle,
         &gEfiHiiConfigAccessProtocolGuid,
         EFI_NATIVE_INTERFACE,
         &Private->ConfigAccess
         );

  EFI_HII_HANDLE  HiiHandle = HiiAddPackages (
                                &gUndiFormSetGuid,
                                Private->HiiDriverHandle,
                                TarnUndiDxeStrings,
                                UndiSetupFormBin,
                                NULL
                                );
  if (HiiHandle == NULL) {
    //
    // Stop removes the configuration access only together with a package
    // list; without one it would stay behind on the child handle, pointing
    // into a freed record.
    //
    gBS->UninstallProtocolInterface (Private->HiiDriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess);
    return;
  }

  Private->HiiHandle = HiiHandle;
  if (!EFI_ERROR (UpdateHiiStrings (Private))) {
    ZeroMem (&Private->NvData, sizeof (Private->NvData));
  }
}
