/** @file
  Configuration strings for the configuration-access fuzz targets, made from
  an input: a selector byte (bit 0: begin with the port's own
  GUID=...&NAME=...&PATH=... header; bit 1: the rest is UTF-16 in pairs of
  bytes instead of one character per byte; bit 2: the rest describes block
  elements, below; bit 3: a byte N follows, and pool allocation 1 + N % 16
  of the call fails; bit 7: no string at all), then the characters. The
  string is its own heap block, terminated, of exactly its length.

  Block elements, until the input ends: a control byte (bits 0, 1, 2 leave
  out OFFSET, WIDTH, VALUE; bit 3 writes the first keyword without its "&"),
  then for each keyword written its number: a count byte (count modulo 32
  digits, so 0 gives an empty number and more than 16 a huge one; with bit 6
  set every digit is F, the largest number of that length) and, without bit
  6, one byte per digit (its low nibble as a hex digit; from 0xF8 on, a
  character that is none: "G", "x", " ", "-", "&", "=", "g", "X").
**/

#ifndef TARN_FUZZ_CONFIG_STRING_H_
#define TARN_FUZZ_CONFIG_STRING_H_

#include <memory>

#include "FuzzHarness.h"

namespace TarnFuzz {

struct ConfigString {
  std::unique_ptr<CHAR16[]>  Text;     ///< NULL when the input asked for no string.
  size_t                     Length;   ///< Characters before the terminating null.
  uint8_t                    FailAllocation;  ///< 0, or the pool allocation of the call that fails.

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

/// Makes the chosen pool allocation of the configuration call fail, if the string asked for it.
void
PlanAllocationFailure (
  const ConfigString  &String
  );

/// Withdraws a planned failure that the call did not reach.
void
ClearAllocationFailure (
  );

}

#endif
