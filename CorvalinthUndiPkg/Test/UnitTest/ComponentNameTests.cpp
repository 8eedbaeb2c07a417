/** @file
  Component Name and Component Name 2 as the firmware reaches them on the
  image handle: the driver's name, refused languages, and the adapter name
  of a port chosen from its PCI identity.
**/

#include <string>

#include "BindingFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;

// A null name becomes an empty string, so a name the driver failed to set shows up as a failed
// comparison instead of a crash. The cast relies on CHAR16 and char16_t both being 16-bit units.
std::u16string
Text (
  const CHAR16  *Name
  )
{
  return (Name == nullptr) ? std::u16string () : std::u16string (reinterpret_cast<const char16_t *>(Name));
}

class ComponentNameTest : public BindingTest {
protected:
  void
  SetUp (
    ) override
  {
    // The base fixture runs first, since the lookups below need the image handle with the driver's
    // protocols installed on it.
    BindingTest::SetUp ();
    ASSERT_EQ (gBS->HandleProtocol (P ().ImageHandle (), &gEfiComponentNameProtocolGuid, reinterpret_cast<VOID **>(&mName)), EFI_SUCCESS);
    ASSERT_EQ (gBS->HandleProtocol (P ().ImageHandle (), &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&mName2)), EFI_SUCCESS);
  }

  // Both pointers are borrowed: HandleProtocol returns the installed interface itself, so the
  // fixture has nothing to free.
  EFI_COMPONENT_NAME_PROTOCOL   *mName  = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL  *mName2 = nullptr;
};

TEST_F (ComponentNameTest, DriverNameInEachInstancesLanguage) {
  const std::u16string  Expected = u"Vantrel(R) 10GbE Open Source 1.0.00";
  CHAR16                *Name    = nullptr;

  // The two protocols name English differently: Component Name takes a three-letter ISO 639-2
  // code, Component Name 2 an RFC 4646 tag. The tests therefore pass "eng" to one and "en-US" to
  // the other.
  EXPECT_EQ (std::string (mName->SupportedLanguages), "eng");
  EXPECT_EQ (std::string (mName2->SupportedLanguages), "en-US");

  ASSERT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>("eng"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);
  // The pointer is reset before each further call so that a name left from the previous one can't
  // satisfy the check.
  Name = nullptr;
  ASSERT_EQ (mName2->GetDriverName (mName2, const_cast<CHAR8 *>("en-US"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);

  // The driver's own use: no instance, any language.
  Name = nullptr;
  ASSERT_EQ (UndiGetDriverName (nullptr, nullptr, &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), Expected);

  EXPECT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>("eng"), nullptr), EFI_INVALID_PARAMETER);
}

// Each instance refuses the other's code as well as the bare "en", so neither matches on a prefix
// or converts between the two forms.
TEST_F (ComponentNameTest, LanguagesAnInstanceDoesNotSupportAreRefused) {
  CHAR16  *Name = nullptr;

  for (const char *Language : { "en-US", "fra", "en", "" }) {
    EXPECT_EQ (mName->GetDriverName (mName, const_cast<CHAR8 *>(Language), &Name), EFI_UNSUPPORTED) << "\"" << Language << "\" through Component Name";
  }

  for (const char *Language : { "eng", "en", "fr-FR", "" }) {
    EXPECT_EQ (mName2->GetDriverName (mName2, const_cast<CHAR8 *>(Language), &Name), EFI_UNSUPPORTED) << "\"" << Language << "\" through Component Name 2";
  }
}

// One row: the PCI identity given to the model and the adapter name expected for it.
struct BrandingCase {
  uint16_t          DeviceId;
  uint16_t          SubsystemVendorId;
  uint16_t          SubsystemId;
  const char16_t    *Name;
};

class BrandingTest : public ComponentNameTest, public ::testing::WithParamInterface<BrandingCase> {
};

TEST_P (BrandingTest, PortIsNamedFromItsPciIdentity) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();

  // The identity has to be in the configuration before AddPort, because the port is built from it
  // and the driver is started on that port.
  Config.DeviceId          = GetParam ().DeviceId;
  Config.SubsystemVendorId = GetParam ().SubsystemVendorId;
  Config.SubsystemId       = GetParam ().SubsystemId;
  ModelPort  &Port = AddPort (Config);
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  // The child handle exists once Start has succeeded, and the adapter name is asked for by the
  // pair of controller and child.
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());

  CHAR16  *Name = nullptr;
  ASSERT_EQ (mName->GetControllerName (mName, Port.Handle (), ChildHandle, const_cast<CHAR8 *>("eng"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), std::u16string (GetParam ().Name));
  Name = nullptr;
  ASSERT_EQ (mName2->GetControllerName (mName2, Port.Handle (), ChildHandle, const_cast<CHAR8 *>("en-US"), &Name), EFI_SUCCESS);
  EXPECT_EQ (Text (Name), std::u16string (GetParam ().Name));
  // Controller and child are valid here, so the refusal comes from the language alone.
  EXPECT_EQ (mName->GetControllerName (mName, Port.Handle (), ChildHandle, const_cast<CHAR8 *>("en-US"), &Name), EFI_UNSUPPORTED);
}

// The first two rows carry the server adapter name. The next three each change one part of such a
// row and fall back to the general name: 0x1001 with the other device's subsystem 0x2000, 0x2001
// under subsystem vendor 0x1234, and 0x1001 with subsystem 0x0001. An all-zero identity falls back
// too.
INSTANTIATE_TEST_SUITE_P (
  Rows,
  BrandingTest,
  ::testing::Values (
                BrandingCase { 0x1001, 0x8088, 0x1000, u"Vantrel 10 Gigabit Dual Port Server Adapter" },
                BrandingCase { 0x2001, 0x8088, 0x2000, u"Vantrel 10 Gigabit Dual Port Server Adapter" },
                BrandingCase { 0x1001, 0x8088, 0x2000, u"Vantrel 10 Gigabit Network Connection" },
                BrandingCase { 0x2001, 0x1234, 0x2000, u"Vantrel 10 Gigabit Network Connection" },
                BrandingCase { 0x1001, 0x8088, 0x0001, u"Vantrel 10 Gigabit Network Connection" },
                BrandingCase { 0x0000, 0x0000, 0x0000, u"Vantrel 10 Gigabit Network Connection" }
                )
  );

TEST_F (ComponentNameTest, ControllerNamesOnlyForTheChildOfAManagedController) {
  ModelPort  &Managed   = AddPortAt (0);
  ModelPort  &Unmanaged = AddPortAt (1);
  ASSERT_EQ (Start (Managed.Handle ()), EFI_SUCCESS);
  CHAR16  *Name = nullptr;

  // Without a child the question is about the controller itself, and the driver has no name for
  // that even though it manages it.
  EXPECT_EQ (mName->GetControllerName (mName, Managed.Handle (), nullptr, const_cast<CHAR8 *>("eng"), &Name), EFI_UNSUPPORTED);
  // Here and in the next call one argument is null and the rest are valid, so each status can be
  // traced to that argument.
  EXPECT_EQ (mName->GetControllerName (mName, Managed.Handle (), Child (Managed.Handle ()), nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mName->GetControllerName (mName, nullptr, Child (Managed.Handle ()), const_cast<CHAR8 *>("eng"), &Name), EFI_INVALID_PARAMETER);

  // Not ours: refused, and the device path the check opened is closed again.
  EXPECT_EQ (mName->GetControllerName (mName, Unmanaged.Handle (), nullptr, const_cast<CHAR8 *>("eng"), &Name), EFI_UNSUPPORTED);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
  UINTN                                Count    = 0;
  ASSERT_EQ (gBS->OpenProtocolInformation (Unmanaged.Handle (), &gEfiDevicePathProtocolGuid, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 0u);
  // OpenProtocolInformation allocates the array and leaves it to the caller to free.
  gBS->FreePool (Entries);

  // A handle of ours without the NII pointer: the open's status.
  EXPECT_EQ (mName->GetControllerName (mName, Managed.Handle (), Unmanaged.Handle (), const_cast<CHAR8 *>("eng"), &Name), EFI_UNSUPPORTED);
}

}
}
