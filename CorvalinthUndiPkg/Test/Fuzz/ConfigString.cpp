/** @file
  Configuration strings for the configuration-access fuzz targets.
**/

#include "ConfigString.h"

#include <vector>

namespace TarnFuzz {

namespace {

// Turns fuzz input into a request string and the number of a pool allocation to fail. The selector
// byte is read first, then the optional failure byte, then the text, all through one InputReader,
// so the order of the reads defines the input format. Text is gathered in a vector, after the
// port's header if chosen, and copied at the end to a block of its exact size. The planned failure
// is armed separately, so that building the string does not use it up.
constexpr uint8_t  SELECT_OWN_HEADER = 0x01;
constexpr uint8_t  SELECT_UTF16      = 0x02;
constexpr uint8_t  SELECT_ELEMENTS   = 0x04;
constexpr uint8_t  SELECT_FAIL_POOL  = 0x08;
constexpr uint8_t  MAX_FAILED_ALLOCATION = 16;    ///< A configuration call makes fewer pool allocations.
constexpr uint8_t  SELECT_NO_STRING  = 0x80;

CONST CHAR16  mVarStoreName[] = { 'U', 'n', 'd', 'i', 'N', 'V', 'D', 'a', 't', 'a', 0 };

constexpr uint8_t  OMIT_OFFSET        = 0x01;
constexpr uint8_t  OMIT_WIDTH         = 0x02;
constexpr uint8_t  OMIT_VALUE         = 0x04;
constexpr uint8_t  NO_LEADING_AMP     = 0x08;
constexpr uint8_t  DIGIT_COUNT_MODULO = 32;
// Leaves the eight values 0xF8 to 0xFF, one for each character of NonDigits.
constexpr uint8_t  FIRST_NON_DIGIT    = 0xF8;
constexpr uint8_t  ALL_DIGITS_F       = 0x40;

void
Append (
  std::vector<CHAR16>  &Characters,
  const char           *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    Characters.push_back (static_cast<CHAR16>(*Text));
  }
}

/// One number of an element: empty, of ordinary length, or huge, possibly with characters that are no digits.
void
AppendNumber (
  std::vector<CHAR16>  &Characters,
  InputReader          &Input
  )
{
  static const char  Digits[]    = "0123456789ABCDEF";
  static const char  NonDigits[] = "Gx -&=gX";
  uint8_t            CountByte   = Input.Byte ();
  // Bit 6 does not disturb the count, since 64 is a multiple of 32: 0x50 gives 16 digits, all F.
  uint8_t            Count       = CountByte % DIGIT_COUNT_MODULO;

  for (uint8_t Index = 0; Index < Count; Index++) {
    if ((CountByte & ALL_DIGITS_F) != 0) {
      Characters.push_back (u'F');
      continue;
    }

    uint8_t  Byte = Input.Byte ();
    // For example, 0x3A gives "A" and 0xFC gives NonDigits[4], "&".
    Characters.push_back (static_cast<CHAR16>((Byte >= FIRST_NON_DIGIT) ? NonDigits[Byte - FIRST_NON_DIGIT] : Digits[Byte & 0xF]));
  }
}

void
AppendElements (
  std::vector<CHAR16>  &Characters,
  InputReader          &Input
  )
{
  static const struct {
    uint8_t       Omit;
    const char    *Keyword;
  } Keywords[] = {
    { OMIT_OFFSET, "&OFFSET=" },
    { OMIT_WIDTH,  "&WIDTH="  },
    { OMIT_VALUE,  "&VALUE="  },
  };

  // Each round consumes at least its control byte, so the loop ends even if all three keywords are
  // left out.
  while (Input.Remaining () != 0) {
    uint8_t  Control = Input.Byte ();
    bool     First   = true;
    for (const auto &Each : Keywords) {
      if ((Control & Each.Omit) == 0) {
        // Adding 1 skips the "&". Control 0x09 leaves out OFFSET and writes "WIDTH=" and then
        // "&VALUE=".
        Append (Characters, Each.Keyword + ((First && ((Control & NO_LEADING_AMP) != 0)) ? 1 : 0));
        AppendNumber (Characters, Input);
        First = false;
      }
    }
  }
}

/// The port's GUID=...&NAME=...&PATH=... header, made once: the port and its handle stay for the process.
const std::vector<CHAR16> &
PortHeader (
  )
{
  static std::vector<CHAR16>  Header;

  if (Header.empty ()) {
    EFI_STRING  Made = HiiConstructConfigHdr (&gUndiNVDataGuid, mVarStoreName, TheWorld ().Private->HiiDriverHandle);
    Require (Made != nullptr, "no configuration header for the port");
    for (CONST CHAR16 *Each = Made; *Each != 0; Each++) {
      Header.push_back (*Each);
    }

    // The vector keeps the text, so no pool block stays outstanding to upset the count in
    // CheckQuiescent.
    FreePool (Made);
  }

  return Header;
}

}

ConfigString
MakeConfigString (
  const uint8_t  *Data,
  size_t         Size
  )
{
  InputReader  Input (Data, Size);
  uint8_t      Select = Input.Byte ();
  ConfigString Result = { nullptr, 0, 0 };

  if ((Select & SELECT_FAIL_POOL) != 0) {
    // The result is 1 to 16, never the 0 that means no failure: byte 0x1F gives 16.
    Result.FailAllocation = static_cast<uint8_t>(1 + Input.Byte () % MAX_FAILED_ALLOCATION);
  }

  // Tested after the failure byte is read, so a NULL request can be combined with a failing
  // allocation.
  if ((Select & SELECT_NO_STRING) != 0) {
    return Result;
  }

  std::vector<CHAR16>  Characters;
  if ((Select & SELECT_OWN_HEADER) != 0) {
    Characters = PortHeader ();
  }

  if ((Select & SELECT_ELEMENTS) != 0) {
    AppendElements (Characters, Input);
  }

  // AppendElements leaves no input, so this runs only for raw characters. In UTF-16 mode an odd
  // last byte gets a zero high half.
  while (Input.Remaining () != 0) {
    Characters.push_back (((Select & SELECT_UTF16) != 0) ? Input.Word () : Input.Byte ());
  }

  Result.Length = Characters.size ();
  // The exact size lets a memory checker catch a read just past the terminator.
  Result.Text.reset (new CHAR16[Result.Length + 1]);
  std::copy (Characters.begin (), Characters.end (), Result.Text.get ());
  Result.Text[Result.Length] = 0;
  return Result;
}

void
PlanAllocationFailure (
  const ConfigString  &String
  )
{
  if (String.FailAllocation != 0) {
    TarnHost::Platform::Get ().FailNthCall (TarnHost::Service::AllocatePool, String.FailAllocation, EFI_OUT_OF_RESOURCES);
  }
}

void
ClearAllocationFailure (
  )
{
  // A failure left armed could strike an allocation made for a later input.
  TarnHost::Platform::Get ().ClearFaults ();
}

}
