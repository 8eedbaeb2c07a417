/** @file
  Configuration strings for the configuration-access fuzz targets.
**/

#include "ConfigString.h"

#include <vector>

namespace TarnFuzz {

namespace {

constexpr uint8_t  SELECT_OWN_HEADER = 0x01;
constexpr uint8_t  SELECT_UTF16      = 0x02;
constexpr uint8_t  SELECT_NO_STRING  = 0x80;

CONST CHAR16  mVarStoreName[] = { 'U', 'n', 'd', 'i', 'N', 'V', 'D', 'a', 't', 'a', 0 };

}

ConfigString
MakeConfigString (
  const uint8_t  *Data,
  size_t         Size
  )
{
  InputReader  Input (Data, Size);
  uint8_t      Select = Input.Byte ();
  ConfigString Result = { nullptr, 0 };

  if ((Select & SELECT_NO_STRING) != 0) {
    return Result;
  }

  std::vector<CHAR16>  Characters;
  if ((Select & SELECT_OWN_HEADER) != 0) {
    EFI_STRING  Header = HiiConstructConfigHdr (&gUndiNVDataGuid, mVarStoreName, TheWorld ().Private->HiiDriverHandle);
    Require (Header != nullptr, "no configuration header for the port");
    for (CONST CHAR16 *Each = Header; *Each != 0; Each++) {
      Characters.push_back (*Each);
    }

    FreePool (Header);
  }

  while (Input.Remaining () != 0) {
    Characters.push_back (((Select & SELECT_UTF16) != 0) ? Input.Word () : Input.Byte ());
  }

  Result.Length = Characters.size ();
  Result.Text.reset (new CHAR16[Result.Length + 1]);
  std::copy (Characters.begin (), Characters.end (), Result.Text.get ());
  Result.Text[Result.Length] = 0;
  return Result;
}

}
