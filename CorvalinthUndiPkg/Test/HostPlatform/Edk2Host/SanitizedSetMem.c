/** @file
  Sanitizer builds only: BaseMemoryLib's filling loop handed to the C
  library's memset, which AddressSanitizer checks as one range and reports
  like any other overrun. Instrumented store by store, the loop spent more
  time zeroing the 1 MiB of receive buffers at every INITIALIZE than the
  rest of the command; the result is the same bytes.
**/

#include <Base.h>

void *
memset (
  void           *Destination,
  int            Value,
  unsigned long  Length
  );

VOID *
EFIAPI
__wrap_InternalMemSetMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  )
{
  return memset (Buffer, Value, Length);
}
