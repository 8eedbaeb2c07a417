/** @file
  The setup page that Start gives a port: its package list and
  configuration access on the child handle, the port's own data in every
  language, private-use languages left alone, and the port without a page
  when the HII services or the package registration fail.
**/

#include <cstring>
#include <vector>

#include "Fixtures/SetupPortFixture.h"

// Starts simulated ports and reads their setup strings back from the HII database, language by
// language. Some tests go through the whole driver start; others take the page away and call
// UndiHiiSetup again, or call UpdateHiiStrings directly on a port that is already running. The
// port's UndiPrivateData is the state they share: its adapter fields feed the texts, and its
// HiiHandle tells whether there is a page. Injected faults are cleared before the results are
// checked, and each port is released at the end of its test or pass.
extern "C" unsigned char  TarnUndiDxeStrings[];

namespace TarnUndiTest {
namespace {

using TarnHost::Service;

// These ids are positions in the built string packages, so inserting a string ahead of one of them
// shifts it. In the package, id 6 holds a format string and id 11 just spaces, until the port's
// data replaces them.
constexpr EFI_STRING_ID  TITLE_LINE       = 2;
constexpr EFI_STRING_ID  MAC_LINE         = 6;
constexpr EFI_STRING_ID  PCI_ADDRESS_LINE = 11;
constexpr EFI_STRING_ID  PBA_LINE         = 14;
constexpr EFI_STRING_ID  CHIP_LINE        = 17;
constexpr EFI_STRING_ID  DEVICE_ID_LINE   = 20;
constexpr EFI_STRING_ID  DRIVER_LINE      = 23;
constexpr EFI_STRING_ID  DEVICE_NAME_LINE = 46;

class HiiSetupTest : public SetupPortTest {
protected:
  static TarnHost::PciLocation
  Bus3Function1 (
    )
  {
    // Bus and function differ from each other and from the device, so a swapped field would show
    // in the text "03:00:01".
    TarnHost::PciLocation  Location;

    Location.Bus      = 3;
    Location.Device   = 0;
    Location.Function = 1;
    return Location;
  }

  /// Takes the port's page away as Stop does, so that UndiHiiSetup can give it a fresh one.
  static void
  RemovePage (
    UndiPrivateData  *Private
    )
  {
    // A failed ASSERT leaves this helper but not the calling test. The database is used before
    // HiiHandle is cleared, as the handle names the list to remove.
    ASSERT_EQ (Private->HiiDatabase->RemovePackageList (Private->HiiDatabase, Private->HiiHandle), EFI_SUCCESS);
    ASSERT_EQ (gBS->UninstallProtocolInterface (Private->DeviceHandle, &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess), EFI_SUCCESS);
    // Cleared so that a handle found after the next UndiHiiSetup must come from that call.
    Private->HiiHandle = nullptr;
  }

  static bool
  HasConfigAccess (
    UndiPrivateData  *Private
    )
  {
    return HasProtocol (Private->DeviceHandle, &gEfiHiiConfigAccessProtocolGuid);
  }
};

// Covers the page from driver start to text. The title joins the device name and the MAC address
// with " - ", and every language has to show the same port data.
TEST_F (HiiSetupTest, StartWritesThePortsDataIntoEveryLanguage) {
  TarnHost::ModelPort  &Model   = StartPort (PortConfig (), Bus3Function1 ());
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  ASSERT_NE (Private->HiiHandle, nullptr);
  EXPECT_EQ (Private->HiiDriverHandle, Private->DeviceHandle);
  EXPECT_TRUE (HasConfigAccess (Private));

  for (const char *Language : SETUP_LANGUAGES) {
    SCOPED_TRACE (Language);
    EXPECT_EQ (PortString (Private, TITLE_LINE, Language), "Vantrel 10 Gigabit Network Connection - 00:1b:21:0a:0b:0c");
    EXPECT_EQ (PortString (Private, MAC_LINE, Language), "00:1b:21:0a:0b:0c");
    EXPECT_EQ (PortString (Private, PCI_ADDRESS_LINE, Language), "03:00:01");
    // For this port the line still has its build-time text, which is "%s" in all languages.
    EXPECT_EQ (PortString (Private, PBA_LINE, Language), "%s");
    EXPECT_EQ (PortString (Private, CHIP_LINE, Language), "Vantrel");
    EXPECT_EQ (PortString (Private, DEVICE_ID_LINE, Language), "1001");
    EXPECT_EQ (PortString (Private, DRIVER_LINE, Language), "Vantrel(R) 10GbE Open Source 1.0.00");
    EXPECT_EQ (PortString (Private, DEVICE_NAME_LINE, Language), "Vantrel 10 Gigabit Network Connection");
  }

  // After the start, the port's copy of the form data has to be zero in every byte.
  const UINT8  Zero[sizeof (UndiNVData)] = {};
  EXPECT_EQ (std::memcmp (&Private->NvData, Zero, sizeof (Zero)), 0);
  Release (Model.Handle ());
}

// The device and subsystem ids select another product name, here with 0x2001 and 0x2000. The two
// checks use different languages as samples; the test above covers all of them.
TEST_F (HiiSetupTest, PortOfTheDualPortRowIsNamedAfterIt) {
  TarnModel::ModelConfig  Config = PortConfig ();

  Config.DeviceId    = 0x2001;
  Config.SubsystemId = 0x2000;
  TarnHost::ModelPort  &Model   = StartPort (Config);
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  EXPECT_EQ (PortString (Private, TITLE_LINE, "fr-FR"), "Vantrel 10 Gigabit Dual Port Server Adapter - 00:1b:21:0a:0b:0c");
  EXPECT_EQ (PortString (Private, DEVICE_ID_LINE, "ja-JP"), "2001");
  Release (Model.Handle ());
}

// The cases probe the width of each field: 0x09 becomes "09" and device id 0x000A becomes "000a".
// Two digits are a minimum and not a limit, so bus 0x1AB is shown in full as "1ab".
TEST_F (HiiSetupTest, NumbersAreShownAsZeroPaddedLowerCaseHex) {
  struct Case {
    UINT8         Mac[ETHERNET_ADDRESS_BYTES];
    UINT64        Bus;
    UINT64        Device;
    UINT64        Function;
    UINT16        DeviceId;
    const char    *MacText;
    const char    *PciText;
    const char    *DeviceIdText;
  };

  const Case  Cases[] = {
    { { 0xFE, 0xDC, 0xBA, 0x09, 0x0A, 0xFF }, 0xAB,  0x1F, 7, 0x10FB, "fe:dc:ba:09:0a:ff", "ab:1f:07",  "10fb" },
    { { 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 }, 0,     0,    0, 0x000A, "00:00:00:00:00:01", "00:00:00",  "000a" },
    { { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC }, 0x1AB, 0x0C, 1, 0xFFFF, "12:34:56:78:9a:bc", "1ab:0c:01", "ffff" },
  };

  TarnHost::ModelPort  &Model   = StartPort ();
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.MacText);
    // The page has to go before each pass, since UndiHiiSetup is to register a new one on the same
    // handle.
    RemovePage (Private);
    // Writes the adapter fields directly, which tries many values on one running port without
    // starting another for each.
    std::memcpy (Private->AdapterData.Hw.StationAddress, Item.Mac, sizeof (Item.Mac));
    Private->AdapterData.PciBus      = Item.Bus;
    Private->AdapterData.PciDevice   = Item.Device;
    Private->AdapterData.PciFunction = Item.Function;
    Private->AdapterData.Hw.DeviceId = Item.DeviceId;
    UndiHiiSetup (Private);
    ASSERT_NE (Private->HiiHandle, nullptr);

    for (const char *Language : SETUP_LANGUAGES) {
      SCOPED_TRACE (Language);
      EXPECT_EQ (PortString (Private, TITLE_LINE, Language), std::string ("Vantrel 10 Gigabit Network Connection - ") + Item.MacText);
      EXPECT_EQ (PortString (Private, MAC_LINE, Language), Item.MacText);
      EXPECT_EQ (PortString (Private, PCI_ADDRESS_LINE, Language), Item.PciText);
      EXPECT_EQ (PortString (Private, DEVICE_ID_LINE, Language), Item.DeviceIdText);
    }
  }

  Release (Model.Handle ());
}

/// A package list of the built en-US string package and a copy of it relabelled with another five-letter tag.
std::vector<UINT8>
EnglishAndRelabelledPackageList (
  const char  *Tag
  )
{
  // Steps over the UINT32 size prefix to the first package, which is the en-US one.
  const UINT8  *Package = TarnUndiDxeStrings + sizeof (UINT32);
  UINT32       Length   = reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Package)->Length;
  // The layout is list header, package, copy and end package. With a package of L bytes, the
  // 20-byte list header puts the first at 20 and the copy at 20 + L, and the four bytes of the end
  // package make 24 + 2L in all.
  size_t       First    = sizeof (EFI_HII_PACKAGE_LIST_HEADER);
  size_t       Second   = First + Length;

  std::vector<UINT8>           List (Second + Length + sizeof (EFI_HII_PACKAGE_HEADER));
  EFI_HII_PACKAGE_LIST_HEADER  Header;
  Header.PackageListGuid = gUndiFormSetGuid;
  Header.PackageLength   = static_cast<UINT32>(List.size ());
  std::memcpy (List.data (), &Header, sizeof (Header));
  std::memcpy (List.data () + First, Package, Length);
  std::memcpy (List.data () + Second, Package, Length);
  // Six bytes are five letters and the terminator, exactly as many as "en-US" takes. A tag of
  // another length would not fit, because the header size and the string offset of the copy stay
  // as they are.
  std::memcpy (List.data () + Second + OFFSET_OF (EFI_HII_STRING_PACKAGE_HDR, Language), Tag, 6);

  // A package list has to finish with an end package, which is a bare header whose length is its
  // own size.
  EFI_HII_PACKAGE_HEADER  End = {};
  End.Length = sizeof (End);
  End.Type   = EFI_HII_PACKAGE_END;
  std::memcpy (List.data () + Second + Length, &End, sizeof (End));
  return List;
}

// A tag that starts with "x-" is private use. The list puts fresh build-time texts under the
// page's handle, so after the update the x-abc lines must be unchanged while en-US shows port
// data; that last check proves the update really ran.
TEST_F (HiiSetupTest, PrivateUseLanguagesKeepTheirBuildTimeTexts) {
  TarnHost::ModelPort  &Model   = StartPort ();
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  std::vector<UINT8>  List = EnglishAndRelabelledPackageList ("x-abc");
  ASSERT_EQ (
    gHiiDatabase->UpdatePackageList (gHiiDatabase, Private->HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data ())),
    EFI_SUCCESS
    );

  EXPECT_EQ (UpdateHiiStrings (Private), EFI_SUCCESS);
  EXPECT_EQ (PortString (Private, TITLE_LINE, "x-abc"), "Zeltan Arvo Network Connection");
  EXPECT_EQ (PortString (Private, MAC_LINE, "x-abc"), "%02x:%02x:%02x:%02x:%02x:%02x");
  EXPECT_EQ (PortString (Private, DEVICE_NAME_LINE, "x-abc"), "Zeltan Mirefell device name");
  EXPECT_EQ (PortString (Private, TITLE_LINE, "en-US"), "Vantrel 10 Gigabit Network Connection - 00:1b:21:0a:0b:0c");
  Release (Model.Handle ());
}

// Fails the first, second, third and fourth protocol lookup of a start in turn, each time on a
// port of its own. The start must still succeed with the port running, but with neither a package
// list nor configuration access.
TEST_F (HiiSetupTest, AMissingHiiServiceLeavesThePortWithoutPage) {
  for (uint64_t Missing = 1; Missing <= 4; Missing++) {
    SCOPED_TRACE (Missing);
    TarnHost::ModelPort  &Model = AddPortAt (Missing);

    P ().FailNthCall (Service::LocateProtocol, Missing, EFI_NOT_FOUND);
    ASSERT_EQ (Start (Model.Handle ()), EFI_SUCCESS);
    // Faults are lifted before the checks and the release, so these run against working services.
    P ().ClearFaults ();

    UndiPrivateData  *Private = Port (Model);
    ASSERT_NE (Private, nullptr);
    EXPECT_EQ (Private->HiiHandle, nullptr);
    EXPECT_FALSE (HasConfigAccess (Private));
    EXPECT_EQ (Private->PortStarted, 1);
    Release (Model.Handle ());
  }
}

TEST_F (HiiSetupTest, FailedRegistrationTakesTheConfigAccessBackOff) {
  TarnHost::ModelPort  &Model   = StartPort ();
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  RemovePage (Private);

  // The first pool allocation of the set-up is the package list that HiiAddPackages assembles.
  P ().FailNthCall (Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // Configuration access must not stay on the handle when there is no package list behind it. The
  // second call, without a fault, shows that the failed one left the port fit for another attempt.
  UndiHiiSetup (Private);
  P ().ClearFaults ();
  EXPECT_EQ (Private->HiiHandle, nullptr);
  EXPECT_FALSE (HasConfigAccess (Private));

  UndiHiiSetup (Private);
  EXPECT_NE (Private->HiiHandle, nullptr);
  EXPECT_TRUE (HasConfigAccess (Private));
  Release (Model.Handle ());
}

// A write that fails leaves the remaining lines with their build-time texts; whatever fails, nothing leaks (the end-of-test check).
TEST_F (HiiSetupTest, EveryFailedAllocationOfTheStringUpdateIsSurvived) {
  TarnHost::ModelPort  &Model   = StartPort ();
  UndiPrivateData      *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  // A run without faults gives the number of allocations as the difference of two counter
  // readings. The loop below then fails each of them once, so it adapts by itself when the update
  // allocates more or less.
  uint64_t  Before = P ().CallCount (Service::AllocatePool);
  ASSERT_EQ (UpdateHiiStrings (Private), EFI_SUCCESS);
  uint64_t  Allocations = P ().CallCount (Service::AllocatePool) - Before;
  // With a count of zero the loop would not run and the test would pass without trying anything.
  ASSERT_GT (Allocations, 0u);

  for (uint64_t Failing = 1; Failing <= Allocations; Failing++) {
    SCOPED_TRACE (Failing);
    P ().FailNthCall (Service::AllocatePool, Failing, EFI_OUT_OF_RESOURCES);
    EFI_STATUS  Status = UpdateHiiStrings (Private);
    P ().ClearFaults ();
    // Both results are accepted, since the outcome depends on which allocation failed; any other
    // status is an error.
    EXPECT_TRUE ((Status == EFI_SUCCESS) || (Status == EFI_DEVICE_ERROR));
  }

  for (const char *Language : SETUP_LANGUAGES) {
    // The text was complete before the faults began, so the failed updates must not have damaged
    // it in any language.
    EXPECT_EQ (PortString (Private, DEVICE_ID_LINE, Language), "1001") << Language;
  }

  Release (Model.Handle ());
}

}
}
