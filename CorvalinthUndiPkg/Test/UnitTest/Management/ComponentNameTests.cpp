/** @file
  Component Name and Component Name 2 as the firmware reaches them on the
  image handle: the driver's name and the languages each instance refuses.
  The names of ports are in ComponentNameControllerTests.cpp.
**/

#include <string>

#include "Fixtures/BindingFixture.h"

namespace TarnUndiTest {
namespace {

// Turns a null name into an empty string, since a string can't be built from a null pointer. A
// missing name then fails the comparison instead of crashing the test.
std::u16string
Text (
  const CHAR16  *Name
  )
{
  return (Name == nullptr) ? std::u16string () : std::u16string (reinterpret_cast<const char16_t *>(Name));
}

// Takes both instances from the image handle and not from the driver's globals, so the tests also
// depend on the protocols being installed there.
class ComponentNameTest : public BindingTest {
protected:
  void
  SetUp (
    ) override
  {
    BindingTest::SetUp ();
    ASSERT_EQ (gBS->HandleProtocol (P ().ImageHandle (), &gEfiComponentNameProtocolGuid, reinterpret_cast<VOID **>(&mName)), EFI_SUCCESS);
    ASSERT_EQ (gBS->HandleProtocol (P ().ImageHandle (), &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&mName2)), EFI_SUCCESS);
  }

  EFI_COMPONENT_NAME_PROTOCOL   *mName  = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL  *mName2 = nullptr;
};

TEST_F (ComponentNameTest, DriverNameInEachInstancesLanguage) {
  const std::u16string  Expected = u"Vantrel(R) 10GbE Open Source 1.0.00";
  CHAR16                *Name    = nullptr;

  EXPECT_EQ (std::string (mName->SupportedLanguages), "eng");
  EXPECT_EQ (std::string (mName2->SupportedLanguages), "en-US");

  ASSERT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>("eng"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);
  // Cleared between the calls, so a call that succeeds without setting Name can't pass with the
  // previous text.
  Name = nullptr;
  ASSERT_EQ (mName2->GetDriverName (mName2, const_cast<CHAR8 *>("en-US"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);

  // The driver's own use: no instance, any language.
  Name = nullptr;
  ASSERT_EQ (UndiGetDriverName (nullptr, nullptr, &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);

  EXPECT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>("eng"), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (ComponentNameTest, LanguagesAnInstanceDoesNotSupportAreRefused) {
  CHAR16  *Name = nullptr;

  // "en" is the start of "eng" and the empty string is the start of every code, so matching by
  // prefix would fail here. "en-US" is valid only for the other instance.
  for (const char *Language : { "en-US", "fra", "en", "" }) {
    EXPECT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>(Language), &Name), EFI_UNSUPPORTED) << "\"" << Language << "\" through Component Name";
  }

  // Here "en" is a prefix of "en-US", and "eng" is the code of the other instance.
  for (const char *Language : { "eng", "en", "fr-FR", "" }) {
    EXPECT_EQ (mName2->GetDriverName (mName2, const_cast<CHAR8 *>(Language), &Name), EFI_UNSUPPORTED) << "\"" << Language << "\" through Component Name 2";
  }
}

}
}
