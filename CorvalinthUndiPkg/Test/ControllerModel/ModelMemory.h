/** @file
  Byte helpers of the controller model: copy, fill, compare, little-endian
  access and the broadcast-address test.

  The model is built both for the host and into a UEFI test driver, so it
  calls no C library function. A UEFI build may map these helpers onto the
  firmware's own memory library by defining TARN_MODEL_COPY_BYTES,
  TARN_MODEL_ZERO_BYTES and TARN_MODEL_COMPARE_BYTES before including this
  header.
**/

#ifndef TARN_MODEL_MEMORY_H_
#define TARN_MODEL_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace TarnModel {

/**
  Copy Length bytes from Source to Destination; the areas must not overlap.
**/
inline void
CopyBytes (
  void        *Destination,
  const void  *Source,
  size_t      Length
  )
{
#ifdef TARN_MODEL_COPY_BYTES
  TARN_MODEL_COPY_BYTES (Destination, Source, Length);
#else
  uint8_t        *To   = static_cast<uint8_t *>(Destination);
  const uint8_t  *From = static_cast<const uint8_t *>(Source);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
#endif
}

/**
  Set Length bytes at Destination to zero.
**/
inline void
ZeroBytes (
  void    *Destination,
  size_t  Length
  )
{
#ifdef TARN_MODEL_ZERO_BYTES
  TARN_MODEL_ZERO_BYTES (Destination, Length);
#else
  uint8_t  *To = static_cast<uint8_t *>(Destination);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = 0;
  }
#endif
}

/**
  @return true when the Length bytes at First and Second are equal.
**/
inline bool
BytesEqual (
  const void  *First,
  const void  *Second,
  size_t      Length
  )
{
#ifdef TARN_MODEL_COMPARE_BYTES
  return TARN_MODEL_COMPARE_BYTES (First, Second, Length) == 0;
#else
  const uint8_t  *A = static_cast<const uint8_t *>(First);
  const uint8_t  *B = static_cast<const uint8_t *>(Second);
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }

  return true;
#endif
}

inline uint32_t
ReadLe32 (
  const uint8_t  *Bytes
  )
{
  return (uint32_t)Bytes[0] | ((uint32_t)Bytes[1] << 8) |
         ((uint32_t)Bytes[2] << 16) | ((uint32_t)Bytes[3] << 24);
}

inline void
WriteLe32 (
  uint8_t   *Bytes,
  uint32_t  Value
  )
{
  Bytes[0] = (uint8_t)Value;
  Bytes[1] = (uint8_t)(Value >> 8);
  Bytes[2] = (uint8_t)(Value >> 16);
  Bytes[3] = (uint8_t)(Value >> 24);
}

inline uint64_t
ReadLe64 (
  const uint8_t  *Bytes
  )
{
  return (uint64_t)ReadLe32 (Bytes) | ((uint64_t)ReadLe32 (Bytes + 4) << 32);
}

/**
  @return true when the six bytes at Address are all 0xFF.
**/
inline bool
IsBroadcastAddress (
  const uint8_t  *Address
  )
{
  for (size_t Index = 0; Index < 6; Index++) {
    if (Address[Index] != 0xFF) {
      return false;
    }
  }

  return true;
}

}  // namespace TarnModel

#endif
