/** @file
  Configuration strings for the configuration-access fuzz targets, made from
  an input: a selector byte (bit 0: begin with the port's own
  GUID=...&NAME=...&PATH=... header; bit 1: the rest is UTF-16 in pairs of
  bytes instead of one character per byte; bit 7: no string at all), then
  the characters. The string is its own heap block, terminated, of exactly
  its length.
**/

#ifndef TARN_FUZZ_CONFIG_STRING_H_
#define TARN_FUZZ_CONFIG_STRING_H_

#include <memory>

#include "FuzzHarness.h"

namespace TarnFuzz {

struct ConfigString {
  std::unique_ptr<CHAR16[]>  Text;     ///< NULL when the input asked for no string.
  size_t                     Length;   ///< Characters before the terminating null.

  /// True when Position is NULL or lies within the string, its terminating null included.
  bool
  Holds (
    CONST CHAR16  *Position
    ) const
  {
    return (Position == nullptr) ||
           ((Text != nullptr) && (Position >= Text.get ()) && (Position <= Text.get () + Length));
  }
};

ConfigString
MakeConfigString (
  const uint8_t  *Data,
  size_t         Size
  );

}

#endif
