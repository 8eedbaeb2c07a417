/** @file
  Host debug library: what EDK II's ASSERT macros reported, for tests to read.
**/

#ifndef HOST_DEBUG_LIB_H_
#define HOST_DEBUG_LIB_H_

#ifdef __cplusplus
extern "C" {
#endif

#include <Base.h>

#define HOST_DEBUG_TEXT_MAX         256
#define HOST_DEBUG_MAX_ASSERTIONS  64

typedef struct {
  CHAR8    FileName[HOST_DEBUG_TEXT_MAX];
  UINTN    LineNumber;
  CHAR8    Description[HOST_DEBUG_TEXT_MAX];
} HOST_DEBUG_ASSERTION;

/**
  Number of assertions since the last HostDebugClearAssertions, including
  those beyond HOST_DEBUG_MAX_ASSERTIONS whose text was not kept.
**/
UINTN
HostDebugAssertionCount (
  VOID
  );

/** The Index-th kept assertion, or NULL. **/
CONST HOST_DEBUG_ASSERTION *
HostDebugGetAssertion (
  IN UINTN  Index
  );

VOID
HostDebugClearAssertions (
  VOID
  );

/**
  Called on every assertion after it is recorded (NULL for none). The test
  fixture uses it to report an assertion as a test failure where it happens.
**/
typedef VOID (*HOST_DEBUG_ASSERT_HOOK)(
  IN CONST HOST_DEBUG_ASSERTION  *Assertion
  );

VOID
HostDebugSetAssertHook (
  IN HOST_DEBUG_ASSERT_HOOK  Hook
  );

#ifdef __cplusplus
}
#endif

#endif
