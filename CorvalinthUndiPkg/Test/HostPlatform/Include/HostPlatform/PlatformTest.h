/** @file
  GoogleTest fixture of the host platform: a fresh platform before every
  test, and after it a failure for every leak, platform complaint and
  unclaimed EDK II assertion.
**/

#ifndef TARN_HOST_PLATFORM_TEST_H_
#define TARN_HOST_PLATFORM_TEST_H_

#include <gtest/gtest.h>

#include "HostPlatform.h"

namespace TarnHost {

class PlatformTest : public ::testing::Test {
protected:
  void
  SetUp (
    ) override;

  void
  TearDown (
    ) override;

public:
  /// Reports, as test failures, every assertion, complaint and leak since Reset (TearDown runs it).
  static void
  CheckEndOfTest (
    );

protected:
  Platform &
  P (
    )
  {
    return Platform::Get ();
  }

  /// Claims the assertions so far, so that the test can check them instead of failing.
  std::vector<Assertion>
  TakeAssertions (
    )
  {
    return Platform::Get ().TakeAssertions ();
  }
};

}

#endif
