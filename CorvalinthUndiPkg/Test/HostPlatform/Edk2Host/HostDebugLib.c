/** @file
  DebugLib instance for the host: assertions are recorded for the tests and
  execution continues, as with a firmware debug library whose assertion
  property neither breaks nor loops. Debug messages go to stderr only when the
  environment variable TARN_DEBUG_PRINT is set.
**/

#include <stdio.h>
#include <stdlib.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <HostDebugLib.h>

/* Each assertion passes through DebugAssert, which builds a record, stores it while there is room,
   counts it, prints it to stderr and then calls the hook. Tests read the records back by index or
   receive them through the hook. The state is plain static data without locking, and the count and
   hook persist until a caller changes them. */
STATIC HOST_DEBUG_ASSERTION    mAssertions[HOST_DEBUG_MAX_ASSERTIONS];
STATIC UINTN                   mAssertionCount;
STATIC HOST_DEBUG_ASSERT_HOOK  mAssertHook;
STATIC BOOLEAN                 mInAssert;

UINTN
HostDebugAssertionCount (
  VOID
  )
{
  return mAssertionCount;
}

CONST HOST_DEBUG_ASSERTION *
HostDebugGetAssertion (
  IN UINTN  Index
  )
{
  /* The count keeps rising after the array is full, so both bounds matter: after 70 assertions,
     index 64 is below the count but has no record. */
  if ((Index >= mAssertionCount) || (Index >= HOST_DEBUG_MAX_ASSERTIONS)) {
    return NULL;
  }

  return &mAssertions[Index];
}

VOID
HostDebugClearAssertions (
  VOID
  )
{
  /* Old records stay in the array, unreachable by index until overwritten. */
  mAssertionCount = 0;
}

VOID
HostDebugSetAssertHook (
  IN HOST_DEBUG_ASSERT_HOOK  Hook
  )
{
  mAssertHook = Hook;
}

STATIC
BOOLEAN
PrintRequested (
  VOID
  )
{
  /* Presence alone decides, so an empty value also turns printing on. */
  return getenv ("TARN_DEBUG_PRINT") != NULL;
}

VOID
EFIAPI
DebugVPrint (
  IN  UINTN        ErrorLevel,
  IN  CONST CHAR8  *Format,
  IN  VA_LIST      VaListMarker
  )
{
  CHAR8  Buffer[512];

  if (!PrintRequested ()) {
    return;
  }

  /* Output longer than 511 characters is cut to fit the terminator. */
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, VaListMarker);
  fputs (Buffer, stderr);
}

VOID
EFIAPI
DebugPrint (
  IN  UINTN        ErrorLevel,
  IN  CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID
EFIAPI
DebugBPrint (
  IN  UINTN        ErrorLevel,
  IN  CONST CHAR8  *Format,
  IN  BASE_LIST    BaseListMarker
  )
{
  CHAR8  Buffer[512];

  if (!PrintRequested ()) {
    return;
  }

  AsciiBSPrint (Buffer, sizeof (Buffer), Format, BaseListMarker);
  fputs (Buffer, stderr);
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  HOST_DEBUG_ASSERTION  Record;

  /* An assertion raised while one is being handled, by a library call here or by the hook, is
     dropped uncounted, which prevents endless recursion. */
  if (mInAssert) {
    return;
  }

  mInAssert = TRUE;
  ZeroMem (&Record, sizeof (Record));
  /* Copying at most 255 characters truncates long text; AsciiStrnCpyS would otherwise reject it. */
  AsciiStrnCpyS (Record.FileName, HOST_DEBUG_TEXT_MAX, FileName != NULL ? FileName : "(NULL) Filename", HOST_DEBUG_TEXT_MAX - 1);
  AsciiStrnCpyS (Record.Description, HOST_DEBUG_TEXT_MAX, Description != NULL ? Description : "(NULL) Description", HOST_DEBUG_TEXT_MAX - 1);
  Record.LineNumber = LineNumber;
  if (mAssertionCount < HOST_DEBUG_MAX_ASSERTIONS) {
    CopyMem (&mAssertions[mAssertionCount], &Record, sizeof (Record));
  }

  mAssertionCount++;
  fprintf (stderr, "ASSERT %s(%lu): %s\n", Record.FileName, (unsigned long)LineNumber, Record.Description);
  if (mAssertHook != NULL) {
    /* The hook gets the local record, complete even when the array is full, but valid only during
       the call. */
    mAssertHook (&Record);
  }

  mInAssert = FALSE;
}

VOID *
EFIAPI
DebugClearMemory (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  return SetMem (Buffer, Length, 0xAF);
}

BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
DebugClearMemoryEnabled (
  VOID
  )
{
  /* FALSE keeps the DEBUG_CLEAR_MEMORY macros from calling DebugClearMemory. */
  return FALSE;
}

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN  CONST UINTN  ErrorLevel
  )
{
  /* Every level passes here; PrintRequested does the filtering. */
  return TRUE;
}
