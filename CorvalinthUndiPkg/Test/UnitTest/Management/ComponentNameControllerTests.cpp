/** @file
  Controller names: the branding table's choice for a PCI identity, the name
  registered for a started port in both name protocols' languages, and the
  handles and languages that get no name.
**/

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;

const char *const  NETWORK_CONNECTION = "Vantrel 10 Gigabit Network Connection";
const char *const  DUAL_PORT_SERVER   = "Vantrel 10 Gigabit Dual Port Server Adapter";

// Calls the selection directly, without a port, so identities can be tried that no model port has
// to carry.
TEST (BrandingName, ExactRowElseTheClosestWildcardRow) {
  struct Case {
    UINT16         VendorId;
    UINT16         DeviceId;
    UINT16         SubsystemVendorId;
    UINT16         SubsystemId;
    const char     *Name;
  };

  // A full match needs all four IDs: 0x1001 with subsystem 0x1000 is a dual port adapter, but with
  // 0x2000, which belongs to 0x2001, it falls back to the general name. A foreign subsystem vendor
  // has the same effect. The fallback exists for vendor 0x8088 only: 0x8086 gets null, and 0xFFFF
  // gets a name only when all four IDs are 0xFFFF.
  const Case  Cases[] = {
    { 0x8088, 0x1001, 0x8088, 0x1000, DUAL_PORT_SERVER   },
    { 0x8088, 0x2001, 0x8088, 0x2000, DUAL_PORT_SERVER   },
    { 0x8088, 0x1001, 0x8088, 0x2000, NETWORK_CONNECTION },
    { 0x8088, 0x1001, 0x8088, 0x0001, NETWORK_CONNECTION },
    { 0x8088, 0x2001, 0x1234, 0x2000, NETWORK_CONNECTION },
    { 0x8088, 0x2001, 0x8088, 0x1000, NETWORK_CONNECTION },
    { 0x8088, 0x1234, 0x8088, 0x1000, NETWORK_CONNECTION },
    { 0x8088, 0x0000, 0x0000, 0x0000, NETWORK_CONNECTION },
    { 0x8088, 0x0000, 0x5555, 0x0000, NETWORK_CONNECTION },
    { 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, "Invalid"          },
    { 0x8086, 0x1001, 0x8088, 0x1000, nullptr            },
    { 0xFFFF, 0x1001, 0x8088, 0x1000, nullptr            },
  };

  for (const Case &Item : Cases) {
    // All rows run in one test, so the IDs are added to a failure message to tell which row
    // failed.
    SCOPED_TRACE (testing::Message () << std::hex << Item.VendorId << " " << Item.DeviceId << " " << Item.SubsystemVendorId << " " << Item.SubsystemId);
    CONST CHAR16  *Name = SelectBrandingName (Item.VendorId, Item.DeviceId, Item.SubsystemVendorId, Item.SubsystemId);
    // Null means that no row matched. It is checked apart, because there is no text to convert.
    if (Item.Name == nullptr) {
      EXPECT_EQ (Name, nullptr);
    } else {
      ASSERT_NE (Name, nullptr);
      EXPECT_EQ (Utf8Of (Name), Item.Name);
    }
  }
}

class ControllerNameTest : public SetupPortTest {
protected:
  // Asks through the Component Name instance. Name is overwritten on every call and becomes empty
  // when no text is returned, so a name from an earlier call can't pass for a new one.
  static EFI_STATUS
  Name1 (
    EFI_HANDLE   Controller,
    EFI_HANDLE   ChildHandle,
    const char   *Language,
    std::string  &Name
    )
  {
    CHAR16      *Text = nullptr;
    EFI_STATUS  Status = gUndiComponentName.GetControllerName (&gUndiComponentName, Controller, ChildHandle, const_cast<CHAR8 *>(Language), &Text);

    Name = (Text != nullptr) ? Utf8Of (Text) : "";
    return Status;
  }

  // The same request through the Component Name 2 instance, which expects its own form of language
  // code.
  static EFI_STATUS
  Name2 (
    EFI_HANDLE   Controller,
    EFI_HANDLE   ChildHandle,
    const char   *Language,
    std::string  &Name
    )
  {
    CHAR16      *Text = nullptr;
    EFI_STATUS  Status = gUndiComponentName2.GetControllerName (&gUndiComponentName2, Controller, ChildHandle, const_cast<CHAR8 *>(Language), &Text);

    Name = (Text != nullptr) ? Utf8Of (Text) : "";
    return Status;
  }
};

// A port that got the general name would not show whether its own IDs were used, so the test picks
// an identity that has a row of its own.
TEST_F (ControllerNameTest, StartedPortIsNamedInBothProtocols) {
  TarnModel::ModelConfig  Config = PortConfig ();

  // Has to be set before StartPort, which receives the configuration. In the branding cases above,
  // subsystem 0x1000 selects the dual port name for device 0x1001.
  Config.SubsystemId = 0x1000;
  ModelPort    &Model = StartPort (Config);
  std::string  Name;

  EXPECT_EQ (Name1 (Model.Handle (), Child (Model.Handle ()), "eng", Name), EFI_SUCCESS);
  EXPECT_EQ (Name, DUAL_PORT_SERVER);
  EXPECT_EQ (Name2 (Model.Handle (), Child (Model.Handle ()), "en-US", Name), EFI_SUCCESS);
  EXPECT_EQ (Name, DUAL_PORT_SERVER);
  // Each instance takes only its own code, "eng" or "en-US". The other one's code is refused
  // although it means the same language.
  EXPECT_EQ (Name1 (Model.Handle (), Child (Model.Handle ()), "en-US", Name), EFI_UNSUPPORTED);
  EXPECT_EQ (Name2 (Model.Handle (), Child (Model.Handle ()), "eng", Name), EFI_UNSUPPORTED);
  EXPECT_EQ (Name2 (Model.Handle (), Child (Model.Handle ()), "fr-FR", Name), EFI_UNSUPPORTED);
  Release (Model.Handle ());
}

// Two managed ports are needed to tell a child of this controller from a child that is valid but
// belongs to another. The third port is never started and stands for a controller the driver does
// not manage.
TEST_F (ControllerNameTest, OnlyTheChildOfAManagedControllerHasAName) {
  ModelPort   &First   = AddPortAt (1, PortConfig ());
  ModelPort   &Second  = AddPortAt (2, PortConfig ());
  ModelPort   &Unbound = AddPortAt (3, PortConfig ());
  EFI_HANDLE  Agent    = P ().CreateAgentHandle ();

  ASSERT_EQ (Start (First.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);

  struct Case {
    const char    *What;
    EFI_HANDLE    Controller;
    EFI_HANDLE    ChildHandle;
    EFI_STATUS    Status;
  };

  // Both handles must fit together. The first row is the only pair that succeeds; the others
  // change the child or the controller. A null child asks for the name of the controller itself,
  // which is refused too.
  const Case  Cases[] = {
    { "the port's own child",                   First.Handle (),          Child (First.Handle ()),  EFI_SUCCESS     },
    { "no child",                               First.Handle (),          nullptr,                  EFI_UNSUPPORTED },
    { "the child of another managed controller", First.Handle (),         Child (Second.Handle ()), EFI_UNSUPPORTED },
    { "the controller as its own child",        First.Handle (),          First.Handle (),          EFI_UNSUPPORTED },
    { "a handle without the NII pointer",       First.Handle (),          Agent,                    EFI_UNSUPPORTED },
    { "an unmanaged controller",                Unbound.Handle (),        Child (First.Handle ()),  EFI_UNSUPPORTED },
    { "a child as the controller",              Child (First.Handle ()),  Child (First.Handle ()),  EFI_UNSUPPORTED },
  };

  for (const Case &Item : Cases) {
    std::string  Name;
    EXPECT_EQ (Name1 (Item.Controller, Item.ChildHandle, "eng", Name), Item.Status) << Item.What;
    EXPECT_EQ (Name2 (Item.Controller, Item.ChildHandle, "en-US", Name), Item.Status) << Item.What;
    // A name must come back exactly when the call succeeds, so a refused call may not leave a text
    // behind.
    EXPECT_EQ (Name.empty (), Item.Status != EFI_SUCCESS) << Item.What;
  }

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
  UINTN                                Count    = 0;
  // Has to come after the loop, whose row for the unmanaged controller makes the driver probe this
  // handle. An open left behind would show up as an entry here.
  ASSERT_EQ (gBS->OpenProtocolInformation (Unbound.Handle (), &gEfiDevicePathProtocolGuid, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 0u) << "the probe's open of the device path is closed again";
  gBS->FreePool (Entries);

  CHAR16  *Text;
  // Each of these calls has a single null argument, and the others would make it succeed for this
  // started port, so the status can be traced to that argument.
  EXPECT_EQ (gUndiComponentName2.GetControllerName (nullptr, First.Handle (), Child (First.Handle ()), const_cast<CHAR8 *>("en-US"), &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gUndiComponentName2.GetControllerName (&gUndiComponentName2, nullptr, Child (First.Handle ()), const_cast<CHAR8 *>("en-US"), &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gUndiComponentName2.GetControllerName (&gUndiComponentName2, First.Handle (), Child (First.Handle ()), nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gUndiComponentName2.GetControllerName (&gUndiComponentName2, First.Handle (), Child (First.Handle ()), const_cast<CHAR8 *>("en-US"), nullptr), EFI_INVALID_PARAMETER);
  // The ports are released last, because the calls above still need their child handles. Unbound
  // was never started and needs no release.
  Release (First.Handle ());
  Release (Second.Handle ());
}

}
}
