/** @file
  The fixture's end-of-test checks.
**/

#include <HostPlatform/PlatformTest.h>

namespace TarnHost {

// Resets the platform before each test and afterwards turns leftover assertions, complaints and
// leaks into test failures.
void
PlatformTest::SetUp (
  )
{
  Platform::Get ().Reset ();
}

void
PlatformTest::TearDown (
  )
{
  CheckEndOfTest ();
}

// The Take calls empty their lists, so running this twice does not repeat those failures.
void
PlatformTest::CheckEndOfTest (
  )
{
  for (const Assertion &Each : Platform::Get ().TakeAssertions ()) {
    ADD_FAILURE_AT (Each.FileName.c_str (), static_cast<int>(Each.LineNumber)) << "EDK II assertion: " << Each.Description;
  }

  for (const std::string &Each : Platform::Get ().TakeComplaints ()) {
    ADD_FAILURE () << "platform: " << Each;
  }

  for (const std::string &Each : Platform::Get ().CheckLeaks ()) {
    ADD_FAILURE () << "leak: " << Each;
  }
}

}
