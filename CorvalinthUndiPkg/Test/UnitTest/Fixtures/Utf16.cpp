/** @file
  UTF-16 text for the tests.
**/

#include "Utf16.h"

namespace TarnUndiTest {

// Converts between UTF-8 and UTF-16 one code unit at a time; for characters up to U+FFFF, Utf8Of
// reverses U16. Both run to the terminating zero, so the input must have one, and empty text gives
// an empty string.
std::u16string
U16 (
  const char  *Text
  )
{
  std::u16string  Out;

  for (const unsigned char *Byte = reinterpret_cast<const unsigned char *>(Text); *Byte != 0; ) {
    char16_t  Char;
    if (*Byte < 0x80) {
      Char = *Byte++;
    } else if ((*Byte & 0xE0) == 0xC0) {
      Char  = static_cast<char16_t>(((Byte[0] & 0x1F) << 6) | (Byte[1] & 0x3F));
      Byte += 2;
    } else {
      // Three bytes carry 4 + 6 + 6 bits: E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
      Char  = static_cast<char16_t>(((Byte[0] & 0x0F) << 12) | ((Byte[1] & 0x3F) << 6) | (Byte[2] & 0x3F));
      Byte += 3;
    }

    Out += Char;
  }

  return Out;
}

std::string
Utf8Of (
  const CHAR16  *Text
  )
{
  std::string  Out;

  for ( ; *Text != 0; Text++) {
    CHAR16  Char = *Text;
    if (Char < 0x80) {
      Out += static_cast<char>(Char);
    } else if (Char < 0x800) {
      Out += static_cast<char>(0xC0 | (Char >> 6));
      Out += static_cast<char>(0x80 | (Char & 0x3F));
    } else {
      Out += static_cast<char>(0xE0 | (Char >> 12));
      Out += static_cast<char>(0x80 | ((Char >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Char & 0x3F));
    }
  }

  return Out;
}

} // namespace TarnUndiTest
