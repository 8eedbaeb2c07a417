/** @file
  Configuration access of a port's setup page.  The browser reads the port's
  UndiNVData block through UndiExtractConfig, which first refreshes the
  fields that describe the port (live link status, and the fixed values that
  keep Link Speed and Wake On LAN grayed out); it submits the block through
  UndiRouteConfig, which keeps it in memory, blinks the LEDs when asked and
  has the EEPROM checksum rewritten; and UndiFormCallback blinks the LEDs as
  soon as the user enters a duration.
**/

#include "TarnUndi.h"

BOOLEAN  mBlinkOnChanging = FALSE;

namespace {

CONST CHAR16 *CONST  mVarStoreName = TEXT16 ("UndiNVData");

constexpr UINTN  NV_DATA_BYTES             = sizeof (UndiNVData);
constexpr UINTN  MAX_OFFSET_SEARCH_DIGITS  = 16;
constexpr UINTN  MAX_NUMBER_DIGITS         = 16;
constexpr UINTN  WHOLE_BLOCK_ELEMENT_CHARS = 32;   ///< "&OFFSET=0&WIDTH=" and sixteen digits.

/// Blinks the port's LEDs, unless another instance owns the controller: its LEDs are that owner's.
VOID
BlinkOwnLeds (
  UndiPrivateData  *Private,
  UINT32           Seconds
  )
{
  if (Private->AdapterData.HwStarted == 1) {
    BlinkLeds (&Private->AdapterData, Seconds);
  }
}

/// TRUE when String starts with Prefix.
BOOLEAN
StartsWith (
  CONST CHAR16  *String,
  CONST CHAR16  *Prefix
  )
{
  return StrnCmp (String, Prefix, StrLen (Prefix)) == 0;
}

/// The fields at offsets 3 to 8 always read as these values, which keep Link Speed and Wake On LAN grayed out.
constexpr UINTN  FIRST_FIXED_FIELD     = OFFSET_OF (UndiNVData, LinkSpeedChangeable);
constexpr UINT8  mFixedFieldValues[]   = {
  0,   // LinkSpeedChangeable
  0,   // LinkSpeed: Auto Negotiated
  0,   // WolSupported
  2,   // WakeOnLan: N/A
  2,   // WakeOnLanDefault
  0,   // VirtualMacSupported
};
static_assert (FIRST_FIXED_FIELD + sizeof (mFixedFieldValues) == OFFSET_OF (UndiNVData, LinkStatus), "the fixed fields end at LinkStatus");

/**
  Refreshes the field of NvData at Offset and gives its size.  Offsets that
  are no field of their own count as one byte and change nothing.
**/
UINTN
RefreshField (
  UndiPrivateData  *Private,
  UINT64           Offset
  )
{
  UndiNVData  &NvData = Private->NvData;

  if (Offset - FIRST_FIXED_FIELD < sizeof (mFixedFieldValues)) {
    reinterpret_cast<UINT8 *>(&NvData)[Offset] = mFixedFieldValues[Offset - FIRST_FIXED_FIELD];
    return 1;
  }

  switch (Offset) {
    case OFFSET_OF (UndiNVData, LinkStatus):
      NvData.LinkStatus = IsLinkUp (&Private->AdapterData) ? 1 : 0;
      break;
    case OFFSET_OF (UndiNVData, VirtualMacText):
      return sizeof (NvData.VirtualMacText);
    case OFFSET_OF (UndiNVData, BlinkLedsSeconds):
      NvData.BlinkLedsSeconds = 0;
      return sizeof (NvData.BlinkLedsSeconds);
    default:
      break;
  }

  return 1;
}

/**
  Reads one part of a configuration element as the routing protocol reads
  it: Keyword (such as "&OFFSET="), then its number, the characters up to the
  next "&" or the end of the string, a character that is not a hex digit
  counting as 0, and only the last 16 digits (64 bits) counting.  Nothing is
  allocated.

  @param[in,out] Cursor   The keyword; on return, the character behind the number.
  @param[in]     Keyword  The keyword expected, with its "&" and "=".
  @param[out]    Value    The number.
  @param[out]    Digits   The number of characters of the number.

  @retval TRUE   The keyword and a number were read.
  @retval FALSE  Another keyword is there, or the number is empty.
**/
BOOLEAN
ReadElementNumber (
  CONST CHAR16  **Cursor,
  CONST CHAR16  *Keyword,
  UINT64        *Value,
  UINTN         *Digits
  )
{
  if (!StartsWith (*Cursor, Keyword)) {
    return FALSE;
  }

  CONST CHAR16  *Start = *Cursor + StrLen (Keyword);
  UINTN         Count  = 0;

  while ((Start[Count] != L'\0') && (Start[Count] != L'&')) {
    Count++;
  }

  if (Count == 0) {
    return FALSE;
  }

  *Value = 0;
  for (UINTN Index = (Count > MAX_NUMBER_DIGITS) ? Count - MAX_NUMBER_DIGITS : 0; Index < Count; Index++) {
    UINT8  Nibble = 0;
    HexCharToNibble (Start[Index], &Nibble);
    *Value = (*Value << 4) | Nibble;
  }

  *Digits = Count;
  *Cursor = Start + Count;
  return TRUE;
}

/**
  Reads a request (OFFSET and WIDTH elements) or a configuration (OFFSET,
  WIDTH and VALUE elements) in the grammar of the routing protocol's
  BlockToConfig and ConfigToBlock, before it is handed to them, and refuses
  whatever does not read cleanly: a header without PATH, an element that is
  not a block element, an empty number, an OFFSET plus WIDTH that wraps
  around, and, in a configuration, a WIDTH inside the block with fewer VALUE
  bytes than it names.  Those are the shapes that would make the routing
  protocol copy outside its buffers or take part of a configuration before
  refusing the rest.  A request that is only a header reads as a whole, and
  one may end in "&", as BlockToConfig allows.
  Nothing is allocated, so the check cannot be waved through for want of
  memory.

  With Refreshed given, the same walk refreshes the port's NvData along the
  elements of a request that has already been found readable: each element
  from its offset on, over as many fields as its width covers.  Fields past
  the block change nothing, so a width reaching beyond it is only followed up
  to the block's end.

  @param[in]  Config     The request or configuration, its header matched.
  @param[in]  HasValues  TRUE for a configuration, whose elements carry VALUE.
  @param[in]  Refreshed  The port whose fields are refreshed, or NULL to only read.
  @param[out] Rejected   On refusal, the rejected element, or the string's start
                         when the header is at fault.

  @retval TRUE   Every element reads cleanly (with Refreshed: and at least one
                 was refreshed).
  @retval FALSE  *Rejected points at what was refused, or Refreshed was given
                 and the request is only a header.
**/
BOOLEAN
AreBlockElementsReadable (
  CONST CHAR16     *Config,
  BOOLEAN          HasValues,
  UndiPrivateData  *Refreshed,
  EFI_STRING       *Rejected
  )
{
  *Rejected = const_cast<EFI_STRING>(Config);

  CONST CHAR16  *Cursor = StrStr (Config, TEXT16 ("PATH="));
  if (!StartsWith (Config, TEXT16 ("GUID=")) || (Cursor == NULL)) {
    return FALSE;
  }

  while ((*Cursor != L'&') && (*Cursor != L'\0')) {
    Cursor++;
  }

  if (*Cursor == L'\0') {
    return !HasValues && (Refreshed == NULL);
  }

  do {
    CONST CHAR16  *Element = Cursor;
    UINT64        Offset;
    UINT64        Width;
    UINT64        Value;
    UINTN         Digits;
    UINTN         ValueDigits = 0;

    *Rejected = const_cast<EFI_STRING>(Element);
    if (!ReadElementNumber (&Cursor, TEXT16 ("&OFFSET="), &Offset, &Digits) ||
        !ReadElementNumber (&Cursor, TEXT16 ("&WIDTH="), &Width, &Digits) ||
        (HasValues && !ReadElementNumber (&Cursor, TEXT16 ("&VALUE="), &Value, &ValueDigits)))
    {
      return FALSE;
    }

    if (Width > MAX_UINT64 - Offset) {
      return FALSE;
    }

    if (HasValues && (Offset + Width <= NV_DATA_BYTES) && (Width > (ValueDigits + 1) / 2)) {
      return FALSE;
    }

    if (Refreshed != NULL) {
      UINTN  Size = RefreshField (Refreshed, Offset);
      while ((Width > Size) && (Offset < NV_DATA_BYTES)) {
        Width  -= Size;
        Offset += Size;
        Size    = RefreshField (Refreshed, Offset);
      }
    }

    //
    // BlockToConfig lets a request end in "&"; ConfigToBlock refuses that.
    //
    if (!HasValues && (Cursor[0] == L'&') && (Cursor[1] == L'\0')) {
      break;
    }
  } while (*Cursor != L'\0');

  return TRUE;
}

/**
  After a submitted blink duration of 16 s or more, points *Progress at the
  element of offset 0x2E.  Offsets written with more than 16 digits end the
  search.
**/
VOID
MarkBlinkElement (
  CONST CHAR16  *Configuration,
  EFI_STRING    *Progress
  )
{
  CONST CHAR16  *Element = StrStr (Configuration, TEXT16 ("&OFFSET="));

  while (Element != NULL) {
    CONST CHAR16  *Digit  = Element + StrLen (TEXT16 ("&OFFSET="));
    UINT64        Offset  = 0;
    UINTN         Count   = 0;
    UINT8         Nibble;

    while (HexCharToNibble (Digit[Count], &Nibble)) {
      if (++Count > MAX_OFFSET_SEARCH_DIGITS) {
        return;
      }

      Offset = (Offset << 4) | Nibble;
    }

    if (Offset == OFFSET_OF (UndiNVData, BlinkLedsSeconds)) {
      *Progress = const_cast<EFI_STRING>(Element);
      return;
    }

    Element = StrStr (Digit + Count, TEXT16 ("&OFFSET="));
  }
}

/**
  The request for the whole block: the header, then one element of offset 0
  and a width of sixteen hex digits, as the HII library writes it.

  @return A new pool string, or NULL without memory.
**/
EFI_STRING
WholeBlockRequest (
  CONST CHAR16  *ConfigHdr
  )
{
  CONST CHAR16  *Format  = TEXT16 ("%s&OFFSET=0&WIDTH=%016LX");
  UINTN         Size     = (StrLen (ConfigHdr) + WHOLE_BLOCK_ELEMENT_CHARS + 1) * sizeof (CHAR16);
  EFI_STRING    Request  = static_cast<EFI_STRING>(AllocateZeroPool (Size));

  if (Request != NULL) {
    UnicodeSPrint (Request, Size, Format, ConfigHdr, static_cast<UINT64>(NV_DATA_BYTES));
  }

  return Request;
}

}  // namespace

/**
  Converts one hex digit.

  @param[in]  Char    The character.
  @param[out] Nibble  Its value, 0 to 15.

  @retval TRUE   Char is a hex digit.
  @retval FALSE  It is not; Nibble is unchanged.
**/
BOOLEAN
HexCharToNibble (
  CHAR16  Char,
  UINT8   *Nibble
  )
{
  //
  // Setting bit 5 turns "A" to "F" into "a" to "f" and leaves every other
  // character outside "a" to "f".
  //
  CHAR16  Lower = Char | 0x20;

  if ((Char >= L'0') && (Char <= L'9')) {
    *Nibble = static_cast<UINT8>(Char - L'0');
  } else if ((Lower >= L'a') && (Lower <= L'f')) {
    *Nibble = static_cast<UINT8>(Lower - L'a' + 10);
  } else {
    return FALSE;
  }

  return TRUE;
}

/**
  Reads the hex number of a configuration element, up to the next "&" or the
  end of the string, into a little-endian byte buffer: the last digit is the
  low nibble of byte 0.  A character that is not a hex digit counts as 0.

  @param[in]  String  The first digit.
  @param[out] Bytes   A new pool buffer of (Length + 1) / 2 bytes; the caller frees it.
  @param[out] Length  The number of characters read.

  @retval EFI_SUCCESS           The number was read.
  @retval EFI_OUT_OF_RESOURCES  The buffer could not be allocated.
**/
EFI_STATUS
ParseHexNumber (
  CONST CHAR16  *String,
  UINT8         **Bytes,
  UINTN         *Length
  )
{
  UINTN  Count = 0;

  while ((String[Count] != L'\0') && (String[Count] != L'&')) {
    Count++;
  }

  *Length = Count;

  UINT8  *Buffer = static_cast<UINT8 *>(AllocateZeroPool ((Count + 1) / 2));
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8  Nibble = 0;
    HexCharToNibble (String[Count - 1 - Index], &Nibble);
    Buffer[Index / 2] |= static_cast<UINT8>(((Index % 2) == 0) ? Nibble : (Nibble << 4));
  }

  *Bytes = Buffer;
  return EFI_SUCCESS;
}

/**
  ExtractConfig: answers the browser's read of the port's UndiNVData block,
  after refreshing the requested fields that describe the port.

  @param[in]  This      The port's configuration access.
  @param[in]  Request   The requested elements, or NULL for the whole block.
  @param[out] Progress  Where the request was handled up to.
  @param[out] Results   The block as a configuration string.

  @retval EFI_SUCCESS            The block was returned.
  @retval EFI_INVALID_PARAMETER  Progress or Results is NULL, no element could be read,
                                 or an element is malformed or its offset and width
                                 wrap around; *Progress points at that element.
  @retval EFI_NOT_FOUND          The request is for another varstore.
  @retval EFI_DEVICE_ERROR       The request header could not be built.
  @retval EFI_OUT_OF_RESOURCES   The request could not be built.
  @return The status of BlockToConfig.
**/
EFI_STATUS
EFIAPI
UndiExtractConfig (
  IN  CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN  CONST EFI_STRING                      Request,
  OUT EFI_STRING                            *Progress,
  OUT EFI_STRING                            *Results
  )
{
  if ((Progress == NULL) || (Results == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Progress = Request;
  if ((Request != NULL) && !HiiIsConfigHdrMatch (Request, &gUndiNVDataGuid, mVarStoreName)) {
    return EFI_NOT_FOUND;
  }

  UndiPrivateData  *Private       = PrivateFromConfigAccess (This);
  BOOLEAN          HasOffset      = (Request != NULL) && (StrStr (Request, TEXT16 ("OFFSET")) != NULL);
  EFI_STRING       ConfigRequest  = Request;
  EFI_STRING       BuiltRequest   = NULL;

  if (!HasOffset) {
    EFI_STRING  ConfigHdr = HiiConstructConfigHdr (&gUndiNVDataGuid, mVarStoreName, Private->HiiDriverHandle);
    if (ConfigHdr == NULL) {
      return EFI_DEVICE_ERROR;
    }

    BuiltRequest = WholeBlockRequest (ConfigHdr);
    FreePool (ConfigHdr);
    if (BuiltRequest == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    ConfigRequest = BuiltRequest;
  }

  EFI_STATUS  Status = EFI_INVALID_PARAMETER;
  EFI_STRING  Rejected;
  if (!AreBlockElementsReadable (ConfigRequest, FALSE, NULL, &Rejected)) {
    //
    // A request built here always reads cleanly; Progress points into the caller's.
    //
    if (BuiltRequest == NULL) {
      *Progress = Rejected;
    }
  } else if (AreBlockElementsReadable (ConfigRequest, FALSE, Private, &Rejected)) {
    Status = Private->HiiConfigRouting->BlockToConfig (
                                          Private->HiiConfigRouting,
                                          ConfigRequest,
                                          reinterpret_cast<UINT8 *>(&Private->NvData),
                                          NV_DATA_BYTES,
                                          Results,
                                          Progress
                                          );
    if (Request == NULL) {
      *Progress = NULL;
    } else if (!HasOffset) {
      *Progress = Request + StrLen (Request);
    }
  }

  if (BuiltRequest != NULL) {
    FreePool (BuiltRequest);
  }

  return Status;
}

/**
  RouteConfig: takes a submitted UndiNVData block into the port's record
  (memory only), blinks the LEDs for a submitted duration of 1 to 15
  seconds, and has the EEPROM checksum rewritten.

  @param[in]  This           The port's configuration access.
  @param[in]  Configuration  The submitted elements.
  @param[out] Progress       Where the configuration was handled up to.

  @retval EFI_SUCCESS            The block was taken.
  @retval EFI_INVALID_PARAMETER  Configuration or Progress is NULL, or an element is
                                 malformed, wraps around or names more bytes than its
                                 value holds; nothing is taken and *Progress points
                                 at that element.
  @retval EFI_NOT_FOUND          The configuration is for another varstore.
  @return The status of ConfigToBlock.
**/
EFI_STATUS
EFIAPI
UndiRouteConfig (
  IN  CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN  CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                            *Progress
  )
{
  if ((Configuration == NULL) || (Progress == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!HiiIsConfigHdrMatch (Configuration, &gUndiNVDataGuid, mVarStoreName)) {
    *Progress = Configuration;
    return EFI_NOT_FOUND;
  }

  UndiPrivateData  *Private = PrivateFromConfigAccess (This);
  EFI_STATUS       Status   = EFI_INVALID_PARAMETER;

  if (AreBlockElementsReadable (Configuration, TRUE, NULL, Progress)) {
    UINTN  BlockSize = NV_DATA_BYTES;
    Status = Private->HiiConfigRouting->ConfigToBlock (
                                          Private->HiiConfigRouting,
                                          Configuration,
                                          reinterpret_cast<UINT8 *>(&Private->NvData),
                                          &BlockSize,
                                          Progress
                                          );
  }

  if (!EFI_ERROR (Status)) {
    UndiNVData  &NvData = Private->NvData;

    NvData.WakeOnLan = 2;
    if ((NvData.BlinkLedsSeconds >= 1) && (NvData.BlinkLedsSeconds <= UNDI_BLINK_LEDS_MAX_SECONDS)) {
      BlinkOwnLeds (Private, NvData.BlinkLedsSeconds);
    } else if (NvData.BlinkLedsSeconds > UNDI_BLINK_LEDS_MAX_SECONDS) {
      MarkBlinkElement (Configuration, Progress);
    }
  }

  // The EEPROM of a controller another instance owns is not ours to write.
  HwData  &Hw = Private->AdapterData.Hw;
  if (Private->AdapterData.HwStarted == 1) {
    (VOID)Hw.Eeprom.UpdateEepromChecksum (&Hw);
  }

  return Status;
}

/**
  Callback: blinks the LEDs as soon as the user enters a Blink LEDs duration
  of up to 15 seconds, then resets the entry to 0 in the browser's copy of
  the block.  A browser that reports both CHANGING and CHANGED blinks once.

  @param[in]  This           The port's configuration access.
  @param[in]  Action         The browser action.
  @param[in]  QuestionId     The question.
  @param[in]  Type           The type of Value.
  @param[in]  Value          The question's value.
  @param[out] ActionRequest  Always EFI_BROWSER_ACTION_REQUEST_NONE.

  @retval EFI_SUCCESS            The action was handled or needs nothing.
  @retval EFI_INVALID_PARAMETER  Value or ActionRequest is NULL.
  @retval EFI_UNSUPPORTED        The action is not handled, the browser data could
                                 not be read or written, or the value has another type.
**/
EFI_STATUS
EFIAPI
UndiFormCallback (
  IN  CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN  EFI_BROWSER_ACTION                    Action,
  IN  EFI_QUESTION_ID                       QuestionId,
  IN  UINT8                                 Type,
  IN  EFI_IFR_TYPE_VALUE                    *Value,
  OUT EFI_BROWSER_ACTION_REQUEST            *ActionRequest
  )
{
  if ((Value == NULL) || (ActionRequest == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;

  switch (Action) {
    case EFI_BROWSER_ACTION_CHANGING:
    case EFI_BROWSER_ACTION_CHANGED:
      break;
    case EFI_BROWSER_ACTION_FORM_OPEN:
    case EFI_BROWSER_ACTION_FORM_CLOSE:
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }

  UndiPrivateData  *Private = PrivateFromConfigAccess (This);
  UndiNVData       BrowserCopy;

  if (!HiiGetBrowserData (NULL, NULL, sizeof (BrowserCopy), reinterpret_cast<UINT8 *>(&BrowserCopy))) {
    return EFI_UNSUPPORTED;
  }

  if (QuestionId != UNDI_QID_BLINK_LEDS) {
    return EFI_SUCCESS;
  }

  if (Type != EFI_IFR_TYPE_NUM_SIZE_16) {
    return EFI_UNSUPPORTED;
  }

  //
  // The form offers at most 15 s; a longer duration from another caller is
  // not blinked, as in RouteConfig, so that the browser is never held longer.
  //
  if ((Value->u16 <= UNDI_BLINK_LEDS_MAX_SECONDS) && ((Action == EFI_BROWSER_ACTION_CHANGING) || !mBlinkOnChanging)) {
    BlinkOwnLeds (Private, Value->u16);
    mBlinkOnChanging = (Action == EFI_BROWSER_ACTION_CHANGING);
  }

  Value->u16                   = 0;
  BrowserCopy.BlinkLedsSeconds = 0;
  if (!HiiSetBrowserData (NULL, NULL, sizeof (BrowserCopy), reinterpret_cast<UINT8 *>(&BrowserCopy), NULL)) {
    return EFI_UNSUPPORTED;
  }

  return EFI_SUCCESS;
}
