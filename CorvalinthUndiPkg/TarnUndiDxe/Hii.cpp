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
constexpr UINTN  LINE_CHARS          = 1024 / sizeof (CHAR16);
constexpr UINTN  MAC_TEXT_CHARS      = 3 * ETHERNET_ADDRESS_BYTES;   ///< "xx:" per byte, the last ":" the null.
constexpr UINTN  HEX_DIGITS_OF_32    = 8;
constexpr UINTN  PCI_TEXT_CHARS      = 3 * (HEX_DIGITS_OF_32 + 1);   ///< Bus, device and function, each "xxxxxxxx:", the last ":" the null.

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

/// Turns the hex digits of Text to lower case, as the page shows hex (the print library writes them in upper case).
VOID
LowerHexDigits (
  CHAR16  *Text
  )
{
  for ( ; *Text != L'\0'; Text++) {
    if ((*Text >= L'A') && (*Text <= L'F')) {
      *Text = static_cast<CHAR16>(*Text - L'A' + L'a');
    }
  }
}

/// The lines that show the port's own data, in the order each language gets them.
constexpr EFI_STRING_ID  mPortLineIds[] = {
  STRING_TOKEN (STR_FORM_SET_TITLE),
  STRING_TOKEN (STR_MAC_ADDR_TEXT),
  STRING_TOKEN (STR_PCI_ADDR_TEXT),
  STRING_TOKEN (STR_DRIVER_NAME_TEXT),
  STRING_TOKEN (STR_DEVICE_NAME_TEXT),
  STRING_TOKEN (STR_DEVICE_ID_TEXT),
  STRING_TOKEN (STR_CHIP_TYPE_TEXT),
};

constexpr UINTN  PORT_LINES = ARRAY_SIZE (mPortLineIds);

/**
  Writes the port's lines in one language.

  @retval EFI_SUCCESS       The language was handled.
  @retval EFI_DEVICE_ERROR  A string could not be written.
**/
EFI_STATUS
UpdateLanguageStrings (
  UndiPrivateData  *Private,
  CONST CHAR16     *CONST *Lines,
  CONST CHAR8      *Language
  )
{
  for (UINTN Line = 0; Line < PORT_LINES; Line++) {
    EFI_STATUS  Status = SetPortString (Private, mPortLineIds[Line], Lines[Line], Language);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return EFI_SUCCESS;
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

  CONST AdapterData  &Adapter     = Private->AdapterData;
  CONST CHAR16       *AdapterName = (Private->BrandingName != NULL) ? Private->BrandingName : TEXT16 ("");
  CHAR16             Title[LINE_CHARS];
  CHAR16             PciText[PCI_TEXT_CHARS];
  CHAR16             DeviceIdText[HEX_DIGITS_OF_32 + 1];
  CONST UINT8        *Mac = Adapter.Hw.StationAddress;

  //
  // The title ends in the MAC address, which is also the MAC address line.
  //
  UnicodeSPrint (
    Title,
    sizeof (Title),
    TEXT16 ("%s - %02x:%02x:%02x:%02x:%02x:%02x"),
    AdapterName,
    Mac[0],
    Mac[1],
    Mac[2],
    Mac[3],
    Mac[4],
    Mac[5]
    );
  CHAR16  *MacText = Title + StrLen (Title) - (MAC_TEXT_CHARS - 1);
  UnicodeSPrint (
    PciText,
    sizeof (PciText),
    TEXT16 ("%02x:%02x:%02x"),
    static_cast<UINT32>(Adapter.PciBus),
    static_cast<UINT32>(Adapter.PciDevice),
    static_cast<UINT32>(Adapter.PciFunction)
    );
  UnicodeSPrint (DeviceIdText, sizeof (DeviceIdText), TEXT16 ("%04x"), Adapter.Hw.DeviceId);
  LowerHexDigits (MacText);
  LowerHexDigits (PciText);
  LowerHexDigits (DeviceIdText);

  CHAR16  *DriverName = NULL;
  UndiGetDriverName (NULL, const_cast<CHAR8 *>("eng"), &DriverName);

  CONST CHAR16 *CONST  Lines[] = { Title, MacText, PciText, DriverName, AdapterName, DeviceIdText, TEXT16 ("Vantrel") };
  static_assert (ARRAY_SIZE (Lines) == PORT_LINES, "one text per port line");

  CHAR8  *Tag = Languages;
  while (*Tag != '\0') {
    CHAR8  *End = Tag;
    while ((*End != '\0') && (*End != ';')) {
      End++;
    }

    BOOLEAN  Last = (*End == '\0');
    *End = '\0';

    if ((Tag != End) && (*Tag != 'x')) {
      Status = UpdateLanguageStrings (Private, Lines, Tag);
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
