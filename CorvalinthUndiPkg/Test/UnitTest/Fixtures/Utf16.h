/** @file
  UTF-16 text for the tests: the driver's strings, configuration strings and
  HII names are CHAR16; the tests write and compare them as UTF-8.
**/

#ifndef TARN_UNIT_TEST_UTF16_H_
#define TARN_UNIT_TEST_UTF16_H_

#include <string>

extern "C" {
#include <Uefi.h>
}

namespace TarnUndiTest {

/// ASCII or UTF-8 text as UTF-16.
std::u16string
U16 (
  const char  *Text
  );

/// UTF-16 text as UTF-8, for messages and comparisons.
std::string
Utf8Of (
  const CHAR16  *Text
  );

inline CHAR16 *
C16 (
  std::u16string  &Text
  )
{
  return reinterpret_cast<CHAR16 *>(Text.data ());
}

} // namespace TarnUndiTest

#endif // TARN_UNIT_TEST_UTF16_H_
