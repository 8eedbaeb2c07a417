/** @file
  Driver Health: a port with an unsupported optics module is reported as
  failed with one message in its package list, shows no link in the setup
  page and in the media state, and is healthy again once the module is
  replaced; the whole-driver query and the handle checks.
**/

#include <cstring>

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnModel::ModuleKind;

// The tests compare this id with the StringId of the returned message and also look the text up by
// it, so it has to stay equal to the id the driver hands out.
constexpr EFI_STRING_ID  HEALTH_MESSAGE = 47;
// This text is compared as a whole for each setup language, so the driver's wording and this
// constant have to change together.
const char *const        UNSUPPORTED_MODULE_TEXT =
  "Rx/Tx is disabled on this device because an unsupported SFP+ or QSFP module type was detected.";

class DriverHealthTest : public SetupPortTest {
protected:
  // Starts from the default port configuration and replaces the module alone, so a different
  // health result can be put down to the module.
  static TarnModel::ModelConfig
  WithModule (
    ModuleKind  Module
    )
  {
    TarnModel::ModelConfig  Config = PortConfig ();

    Config.Module = Module;
    return Config;
  }

  // Calls the driver's health protocol directly and returns its status unchanged. The form check
  // runs for refused and failed queries too, so the driver has to clear the form handle before it
  // returns an error.
  static EFI_STATUS
  Health (
    EFI_HANDLE                     Controller,
    EFI_HANDLE                     ChildHandle,
    EFI_DRIVER_HEALTH_STATUS       *Status,
    EFI_DRIVER_HEALTH_HII_MESSAGE  **Messages
    )
  {
    // A non-null marker: had the driver left the output untouched, the null check below would
    // fail.
    EFI_HII_HANDLE  Form = reinterpret_cast<EFI_HII_HANDLE>(1);
    EFI_STATUS      Result = gUndiDriverHealth.GetHealthStatus (&gUndiDriverHealth, Controller, ChildHandle, Status, Messages, &Form);

    EXPECT_EQ (Form, nullptr) << "no repair or configuration form is offered";
    return Result;
  }

  /// LinkStatus as the setup page reads it.
  static UINT8
  PageLinkStatus (
    UndiPrivateData  *Private
    )
  {
    // Offset 9 with width 1 is the LinkStatus byte. The read matters for its side effect, since it
    // makes the driver refresh that byte in the port's own block, from which the value is then
    // returned.
    std::u16string  Request = ConfigHeader (Private) + U16 ("&OFFSET=9&WIDTH=1");
    EFI_STRING      Progress;
    EFI_STRING      Results = nullptr;

    EXPECT_EQ (Private->ConfigAccess.ExtractConfig (&Private->ConfigAccess, C16 (Request), &Progress, &Results), EFI_SUCCESS);
    // The caller owns the answer string. It starts as null, so a failed read leaves nothing to
    // free here.
    if (Results != nullptr) {
      FreePool (Results);
    }

    return Private->NvData.LinkStatus;
  }

  // Returns the media status stored inside the information block, not the status of the
  // GetInformation call, which is expected to succeed even when there is no media.
  static EFI_STATUS
  MediaState (
    UndiPrivateData  *Private
    )
  {
    VOID   *Block = nullptr;
    UINTN  Size   = 0;

    EXPECT_EQ (Private->AdapterInfo.GetInformation (&Private->AdapterInfo, &gEfiAdapterInfoMediaStateGuid, &Block, &Size), EFI_SUCCESS);
    EXPECT_EQ (Size, sizeof (EFI_ADAPTER_INFO_MEDIA_STATE));
    // The state is copied out first because the block belongs to the caller and is freed on the
    // next line.
    EFI_STATUS  State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
    FreePool (Block);
    return State;
  }
};

TEST_F (DriverHealthTest, SupportedModuleIsHealthyWithoutMessages) {
  ModelPort                      &Model   = StartPort ();
  // Both outputs start with the opposite of the expected result, failed and non-null, so a query
  // that writes nothing cannot pass.
  EFI_DRIVER_HEALTH_STATUS       Status   = EfiDriverHealthStatusFailed;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(1);

  EXPECT_EQ (Health (Model.Handle (), nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);
  EXPECT_EQ (Messages, nullptr);
  // Naming the port's own child next to the controller is a valid query and has to give the same
  // result.
  EXPECT_EQ (Health (Model.Handle (), Child (Model.Handle ()), &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);
  Release (Model.Handle ());
}

TEST_F (DriverHealthTest, UnsupportedModuleFailsWithOneMessageAndNoLink) {
  ModelPort        &Model   = StartPort (WithModule (ModuleKind::UnsupportedSfp));
  UndiPrivateData  *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  // The model's link must be up here; otherwise the missing link checked further down could come
  // from the cable and would say nothing about the module.
  ASSERT_TRUE (Model.Model.LinkIsUp ()) << "a cable is there; the port must still report no link";

  EFI_DRIVER_HEALTH_STATUS       Status   = EfiDriverHealthStatusHealthy;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = nullptr;
  ASSERT_EQ (Health (Model.Handle (), nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusFailed);
  ASSERT_NE (Messages, nullptr);
  EXPECT_EQ (Messages[0].HiiHandle, Private->HiiHandle);
  EXPECT_EQ (Messages[0].StringId, HEALTH_MESSAGE);
  EXPECT_EQ (Messages[0].MessageCode, 0u);
  // An entry of zeros ends the list, so one message takes two entries, and a reader can walk the
  // list without a count.
  EXPECT_EQ (Messages[1].HiiHandle, nullptr);
  EXPECT_EQ (Messages[1].StringId, 0);
  EXPECT_EQ (Messages[1].MessageCode, 0u);
  // The list is handed over to the caller, who has to free it.
  FreePool (Messages);

  for (const char *Language : SETUP_LANGUAGES) {
    EXPECT_EQ (PortString (Private, HEALTH_MESSAGE, Language), UNSUPPORTED_MODULE_TEXT) << Language;
  }

  EXPECT_EQ (Private->AdapterData.ModuleUnsupported, 1u);
  EXPECT_EQ (PageLinkStatus (Private), 0);
  EXPECT_EQ (MediaState (Private), EFI_NO_MEDIA);

  // The module is identified afresh on the next query.
  Model.Model.PlugModule (ModuleKind::Sr);
  // Status is still failed and Messages still holds the old address from the first query, so the
  // checks below show that the driver wrote both anew.
  ASSERT_EQ (Health (Model.Handle (), Child (Model.Handle ()), &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);
  EXPECT_EQ (Messages, nullptr);
  EXPECT_EQ (PageLinkStatus (Private), 1);
  EXPECT_EQ (MediaState (Private), EFI_SUCCESS);
  EXPECT_EQ (PortString (Private, HEALTH_MESSAGE, "ja-JP"), UNSUPPORTED_MODULE_TEXT) << "the slot keeps the last message";
  Release (Model.Handle ());
}

TEST_F (DriverHealthTest, AbsentModuleIsNoFailure) {
  ModelPort                 &Model = StartPort (WithModule (ModuleKind::Absent));
  EFI_DRIVER_HEALTH_STATUS  Status = EfiDriverHealthStatusFailed;

  // The message list is an optional output: with null for it the query still succeeds and reports
  // the status.
  EXPECT_EQ (Health (Model.Handle (), nullptr, &Status, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);
  Release (Model.Handle ());
}

TEST_F (DriverHealthTest, MediaTypesFromTwoOnAreNotExamined) {
  ModelPort        &Model   = StartPort (WithModule (ModuleKind::UnsupportedSfp));
  UndiPrivateData  *Private = Port (Model);

  ASSERT_NE (Private, nullptr);
  // The media type is overwritten after the start while the unsupported module stays plugged in.
  // With the flag cleared as well, a driver that still looked at the module would set it again and
  // report a failure.
  Private->AdapterData.Hw.MediaType         = 2;
  Private->AdapterData.ModuleUnsupported    = 0;
  EFI_DRIVER_HEALTH_STATUS       Status     = EfiDriverHealthStatusFailed;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages  = nullptr;
  EXPECT_EQ (Health (Model.Handle (), nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);
  EXPECT_EQ (Messages, nullptr);
  EXPECT_EQ (Private->AdapterData.ModuleUnsupported, 0u);
  Release (Model.Handle ());
}

TEST_F (DriverHealthTest, WholeDriverQueryFailsForAnyFailedPortWithoutMessages) {
  ModelPort  &Good = AddPortAt (1, PortConfig ());
  ModelPort  &Bad  = AddPortAt (2, WithModule (ModuleKind::UnsupportedSfp));

  ASSERT_EQ (Start (Good.Handle ()), EFI_SUCCESS);
  EFI_DRIVER_HEALTH_STATUS       Status   = EfiDriverHealthStatusFailed;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(1);
  // With no controller given the query covers the ports the driver manages. The bad port exists
  // but is not started yet, so the answer is still healthy.
  EXPECT_EQ (Health (nullptr, nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusHealthy);

  ASSERT_EQ (Start (Bad.Handle ()), EFI_SUCCESS);
  // Now one of two managed ports has failed, which is enough to make the whole driver failed. No
  // message list comes with it, unlike the query for a single controller.
  EXPECT_EQ (Health (nullptr, nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusFailed);
  EXPECT_EQ (Messages, nullptr);
  EXPECT_EQ (Port (Bad)->AdapterData.ModuleUnsupported, 1u);

  Release (Good.Handle ());
  Release (Bad.Handle ());
}

TEST_F (DriverHealthTest, HandlesThatAreNotThePortsAreRefused) {
  ModelPort  &First   = AddPortAt (1, PortConfig ());
  ModelPort  &Second  = AddPortAt (2, PortConfig ());
  ModelPort  &Unbound = AddPortAt (3, PortConfig ());

  ASSERT_EQ (Start (First.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);
  EFI_DRIVER_HEALTH_STATUS  Status;

  // Four refusals follow: the child of another port, a handle unrelated to the port, a controller
  // that was not started, and a child passed in the place of the controller.
  EXPECT_EQ (Health (First.Handle (), Child (Second.Handle ()), &Status, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ (Health (First.Handle (), P ().CreateAgentHandle (), &Status, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ (Health (Unbound.Handle (), nullptr, &Status, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ (Health (Child (First.Handle ()), nullptr, &Status, nullptr), EFI_UNSUPPORTED);
  // The status output is mandatory, unlike the message list and the form handle, which are null
  // here as well.
  EXPECT_EQ (gUndiDriverHealth.GetHealthStatus (&gUndiDriverHealth, First.Handle (), nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gUndiDriverHealth.Repair (&gUndiDriverHealth, First.Handle (), nullptr, nullptr), EFI_UNSUPPORTED);

  // The probe of an unmanaged controller leaves no open record behind.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
  UINTN                                Count    = 0;
  // The controller was never started, so an entry in this list could only be left over from the
  // refused health query above.
  ASSERT_EQ (gBS->OpenProtocolInformation (Unbound.Handle (), &gEfiDevicePathProtocolGuid, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 0u);
  gBS->FreePool (Entries);

  Release (First.Handle ());
  Release (Second.Handle ());
}

TEST_F (DriverHealthTest, PortWhoseChildWasStoppedFailsWithoutMessages) {
  ModelPort        &Model   = StartPort (WithModule (ModuleKind::UnsupportedSfp));
  UndiPrivateData  *Private = Port (Model);
  // The child handle is fetched before the stop, which needs it as its argument.
  EFI_HANDLE       ChildHandle = Child (Model.Handle ());

  // The child's Stop takes the setup page away; the record stays with the controller.
  ASSERT_EQ (Stop (Model.Handle (), 1, &ChildHandle), EFI_SUCCESS);
  // The same record must still be attached, as the health query below finds the port through its
  // controller.
  ASSERT_EQ (Port (Model), Private);
  EXPECT_EQ (Private->HiiHandle, nullptr) << "no handle of a removed package list";

  EFI_DRIVER_HEALTH_STATUS       Status   = EfiDriverHealthStatusHealthy;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(1);
  // The query itself succeeds: the missing page costs the message, not the failed status.
  EXPECT_EQ (Health (Model.Handle (), nullptr, &Status, &Messages), EFI_SUCCESS);
  EXPECT_EQ (Status, EfiDriverHealthStatusFailed);
  EXPECT_EQ (Messages, nullptr) << "no page to carry the message";
  Release (Model.Handle ());
}

TEST_F (DriverHealthTest, MessageListWithoutMemory) {
  ModelPort  &Model = StartPort (WithModule (ModuleKind::UnsupportedSfp));

  EFI_DRIVER_HEALTH_STATUS       Status;
  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = reinterpret_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(1);
  // The fault is armed right before the query, so that the first pool allocation to fail is one
  // made by the query and not by the port's start.
  P ().FailNthCall (TarnHost::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Health (Model.Handle (), nullptr, &Status, &Messages), EFI_OUT_OF_RESOURCES);
  P ().ClearFaults ();
  EXPECT_EQ (Messages, nullptr);
  // Status was not initialised above, so this value comes from the driver: the health is reported
  // even though the message list could not be allocated.
  EXPECT_EQ (Status, EfiDriverHealthStatusFailed);
  Release (Model.Handle ());
}

}
}
