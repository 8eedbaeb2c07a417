/** @file
  The driver model's rules in the handle database: OpenProtocol attributes
  and their refusals, uninstalling an interface a driver holds, and
  DisconnectController stopping children before the controller.
**/

#include <HostPlatform/PlatformTest.h>

namespace TarnHost {
namespace {

EFI_GUID  mTestProtocolGuid = {
  0x2b8e41d7, 0x90c3, 0x4a55, { 0xb6, 0x1e, 0x7f, 0x03, 0xd2, 0x9a, 0x48, 0x15 }
};

EFI_GUID  mChildProtocolGuid = {
  0x5d21c3a0, 0x7e84, 0x4f19, { 0x92, 0x6b, 0x31, 0xc8, 0x0e, 0x5a, 0x77, 0xd4 }
};

// Gives each test one handle carrying the test protocol and two agents to open it with. TearDown
// expects to uninstall that protocol, so a test that removes it must install it again and leave
// mHandle valid.
class OpenProtocolTest : public PlatformTest {
protected:
  void
  SetUp (
    ) override
  {
    PlatformTest::SetUp ();
    // mHandle is null at this point, so the call creates the handle.
    ASSERT_EQ (gBS->InstallProtocolInterface (&mHandle, &mTestProtocolGuid, EFI_NATIVE_INTERFACE, &mInterface), EFI_SUCCESS);
    mAgents[0] = P ().CreateAgentHandle ();
    mAgents[1] = P ().CreateAgentHandle ();
  }

  void
  TearDown (
    ) override
  {
    for (EFI_HANDLE Agent : mAgents) {
      // The status is ignored, since an agent may have nothing open. Records with a controller
      // other than mHandle are not closed here and would make the uninstall below fail.
      gBS->CloseProtocol (mHandle, &mTestProtocolGuid, Agent, mHandle);
    }

    EXPECT_EQ (gBS->UninstallProtocolInterface (mHandle, &mTestProtocolGuid, &mInterface), EFI_SUCCESS);
    PlatformTest::TearDown ();
  }

  // Only the address matters, as the interface pointer to compare with.
  int         mInterface = 0;
  EFI_HANDLE  mHandle    = nullptr;
  EFI_HANDLE  mAgents[2] = {};
};

struct OpenStep {
  // Index into mAgents, so 0 or 1.
  int           Agent;
  UINT32        Attributes;
  EFI_STATUS    Expected;
};

// Steps run in order against the same handle, and the opens of earlier steps stay in force for
// later ones.
struct OpenCase {
  const char               *Name;
  std::vector<OpenStep>    Steps;
};

constexpr UINT32  BY_DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32  EXCLUSIVE = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32  GET       = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32  TEST      = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

TEST_F (OpenProtocolTest, AttributesAreGrantedAndRefusedAsTheDriverModelSays) {
  const OpenCase  Cases[] = {
    { "second agent BY_DRIVER",              { { 0, BY_DRIVER, EFI_SUCCESS }, { 1, BY_DRIVER, EFI_ACCESS_DENIED } } },
    { "same agent BY_DRIVER again",          { { 0, BY_DRIVER, EFI_SUCCESS }, { 0, BY_DRIVER, EFI_ALREADY_STARTED } } },
    { "GET_PROTOCOL beside BY_DRIVER",       { { 0, BY_DRIVER, EFI_SUCCESS }, { 1, GET, EFI_SUCCESS } } },
    { "TEST_PROTOCOL beside EXCLUSIVE",      { { 0, EXCLUSIVE, EFI_SUCCESS }, { 1, TEST, EFI_SUCCESS } } },
    { "BY_DRIVER beside EXCLUSIVE",          { { 0, EXCLUSIVE, EFI_SUCCESS }, { 1, BY_DRIVER, EFI_ACCESS_DENIED } } },
    { "second EXCLUSIVE",                    { { 0, BY_DRIVER | EXCLUSIVE, EFI_SUCCESS }, { 1, BY_DRIVER | EXCLUSIVE, EFI_ACCESS_DENIED } } },
    // The holder has no Driver Binding, so it cannot be asked to let go.
    { "EXCLUSIVE over a driver that cannot stop", { { 0, BY_DRIVER, EFI_SUCCESS }, { 1, BY_DRIVER | EXCLUSIVE, EFI_ACCESS_DENIED } } },
    { "undefined attribute combination",     { { 0, GET | TEST, EFI_INVALID_PARAMETER } } },
  };

  for (const OpenCase &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    for (const OpenStep &Step : Case.Steps) {
      VOID  *Interface = nullptr;
      EXPECT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, mAgents[Step.Agent], mHandle, Step.Attributes), Step.Expected);
      // Interface starts as null in each step, so equality proves that the call wrote it.
      // TEST_PROTOCOL is left out because it returns no interface.
      if ((Step.Expected == EFI_SUCCESS) && (Step.Attributes != TEST)) {
        EXPECT_EQ (Interface, &mInterface);
      }
    }

    // Clears what this case opened, so that the next one starts with an empty open list.
    for (EFI_HANDLE Agent : mAgents) {
      gBS->CloseProtocol (mHandle, &mTestProtocolGuid, Agent, mHandle);
    }
  }
}

TEST_F (OpenProtocolTest, ParametersAreCheckedBeforeTheProtocol) {
  // Starts non-null, so the final check shows that the failed open cleared it.
  VOID  *Interface = &mInterface;

  // The controller is the very handle being opened, which can't be its own child.
  EXPECT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, mAgents[0], mHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, nullptr, mAgents[0], mHandle, GET), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, nullptr, mHandle, BY_DRIVER), EFI_INVALID_PARAMETER);
  // The arguments are valid but the handle lacks this protocol, which gives EFI_UNSUPPORTED and a
  // null interface.
  EXPECT_EQ (gBS->OpenProtocol (mHandle, &gEfiPciIoProtocolGuid, &Interface, mAgents[0], mHandle, GET), EFI_UNSUPPORTED);
  EXPECT_EQ (Interface, nullptr);
}

TEST_F (OpenProtocolTest, InformationCountsRepeatedOpensAndCloseRemovesThem) {
  VOID  *Interface;

  ASSERT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, mAgents[0], mHandle, GET), EFI_SUCCESS);
  ASSERT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, mAgents[0], mHandle, GET), EFI_SUCCESS);
  ASSERT_EQ (gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, mAgents[1], mHandle, BY_DRIVER), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries;
  UINTN                                Count;
  ASSERT_EQ (gBS->OpenProtocolInformation (mHandle, &mTestProtocolGuid, &Entries, &Count), EFI_SUCCESS);
  // Three opens make two entries: the two identical GET opens share a record with OpenCount 2, and
  // the BY_DRIVER open of the other agent has its own.
  ASSERT_EQ (Count, 2U);
  EXPECT_EQ (Entries[0].AgentHandle, mAgents[0]);
  EXPECT_EQ (Entries[0].OpenCount, 2U);
  EXPECT_EQ (Entries[1].Attributes, BY_DRIVER);
  gBS->FreePool (Entries);

  // One close drops the whole record despite its count of 2, so the second close finds nothing.
  EXPECT_EQ (gBS->CloseProtocol (mHandle, &mTestProtocolGuid, mAgents[0], mHandle), EFI_SUCCESS);
  EXPECT_EQ (gBS->CloseProtocol (mHandle, &mTestProtocolGuid, mAgents[0], mHandle), EFI_NOT_FOUND);
}

/// A bus driver that manages the test protocol and makes one child with a device path.
struct BusDriver {
  EFI_DRIVER_BINDING_PROTOCOL  Binding;
  EFI_HANDLE                   Child;
  // An error here makes BusStop refuse, which stands for a driver that can't let go.
  EFI_STATUS                   StopStatus;
  // The child count passed to each BusStop call, in call order, including calls that were refused.
  std::vector<UINTN>           StopCalls;
  int                          ChildInterface;
};

// The binding callbacks are plain functions, so they reach the current test's driver through this
// pointer. It must be set before the controller is connected.
BusDriver  *mBus;

EFI_STATUS EFIAPI
BusSupported (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining)
{
  // A test open may pass a null interface pointer. A controller without the protocol gives
  // EFI_UNSUPPORTED, which serves directly as the answer.
  return gBS->OpenProtocol (Controller, &mTestProtocolGuid, nullptr, This->DriverBindingHandle, Controller, TEST);
}

EFI_STATUS EFIAPI
BusStart (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining)
{
  VOID        *Interface;
  // This open claims the controller. When another driver, or this one, already holds it, the error
  // ends the start before a child is made.
  EFI_STATUS  Status = gBS->OpenProtocol (Controller, &mTestProtocolGuid, &Interface, This->DriverBindingHandle, Controller, BY_DRIVER);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Null makes the install create a new handle for the child rather than reuse one from an earlier
  // start.
  mBus->Child = nullptr;
  gBS->InstallProtocolInterface (&mBus->Child, &mChildProtocolGuid, EFI_NATIVE_INTERFACE, &mBus->ChildInterface);
  // Records the child as a user of the parent's protocol. DisconnectController relies on such
  // records to find the children it has to stop first.
  return gBS->OpenProtocol (Controller, &mTestProtocolGuid, &Interface, This->DriverBindingHandle, mBus->Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

EFI_STATUS EFIAPI
BusStop (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren, EFI_HANDLE *Children)
{
  // Logged before the refusal, so the tests can see attempts that failed as well.
  mBus->StopCalls.push_back (NumberOfChildren);
  if (EFI_ERROR (mBus->StopStatus)) {
    return mBus->StopStatus;
  }

  if (NumberOfChildren > 0) {
    // The close has to precede the uninstall: removing the child's only protocol deletes its
    // handle, and CloseProtocol rejects a controller handle that is no longer live. Naming the
    // child as controller leaves the driver's own BY_DRIVER open in place.
    gBS->CloseProtocol (Controller, &mTestProtocolGuid, This->DriverBindingHandle, Children[0]);
    return gBS->UninstallProtocolInterface (Children[0], &mChildProtocolGuid, &mBus->ChildInterface);
  }

  // Reached on the call without children; it drops the BY_DRIVER open and so releases the
  // controller.
  return gBS->CloseProtocol (Controller, &mTestProtocolGuid, This->DriverBindingHandle, Controller);
}

// Adds a bus driver that is already connected to mHandle when the test body starts, with one child
// made.
class DriverModelTest : public OpenProtocolTest {
protected:
  void
  SetUp (
    ) override
  {
    OpenProtocolTest::SetUp ();
    mBus                              = &mDriver;
    mDriver.Binding                   = { BusSupported, BusStart, BusStop, 0x10, nullptr, nullptr };
    mDriver.StopStatus                = EFI_SUCCESS;
    mDriver.Binding.ImageHandle       = P ().ImageHandle ();
    mDriver.Binding.DriverBindingHandle = P ().ImageHandle ();
    // The binding goes onto the existing image handle, which is also the agent handle the driver
    // uses for its opens.
    ASSERT_EQ (gBS->InstallMultipleProtocolInterfaces (&mDriver.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &mDriver.Binding, nullptr), EFI_SUCCESS);
    ASSERT_EQ (gBS->ConnectController (mHandle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  }

  void
  TearDown (
    ) override
  {
    // A test may have left the driver refusing to stop. It is reset first, or the disconnect would
    // fail and the driver's opens would block the uninstall in the base TearDown.
    mDriver.StopStatus = EFI_SUCCESS;
    // Must run while the binding is still installed, since it is the binding's Stop that closes
    // the opens. The status is ignored because a test may have disconnected already.
    gBS->DisconnectController (mHandle, nullptr, nullptr);
    EXPECT_EQ (gBS->UninstallMultipleProtocolInterfaces (P ().ImageHandle (), &gEfiDriverBindingProtocolGuid, &mDriver.Binding, nullptr), EFI_SUCCESS);
    OpenProtocolTest::TearDown ();
  }

  BusDriver  mDriver = {};
};

TEST_F (DriverModelTest, DisconnectStopsTheChildrenBeforeTheController) {
  EXPECT_EQ (gBS->DisconnectController (mHandle, nullptr, nullptr), EFI_SUCCESS);
  // The first Stop call carries the one child, the second carries none and releases the
  // controller.
  EXPECT_EQ (mDriver.StopCalls, (std::vector<UINTN>{ 1, 0 }));
}

TEST_F (DriverModelTest, UninstallAsksTheDriverToStopAndIsRefusedWhenItCannot) {
  mDriver.StopStatus = EFI_DEVICE_ERROR;
  // The refusal from BusStop reaches the caller as EFI_ACCESS_DENIED rather than as the driver's
  // own EFI_DEVICE_ERROR.
  EXPECT_EQ (gBS->UninstallProtocolInterface (mHandle, &mTestProtocolGuid, &mInterface), EFI_ACCESS_DENIED);
  VOID  *Interface;
  // The refused uninstall must leave the interface in place and reachable.
  EXPECT_EQ (gBS->HandleProtocol (mHandle, &mTestProtocolGuid, &Interface), EFI_SUCCESS);

  mDriver.StopStatus = EFI_SUCCESS;
  // Forgets the refused attempts, so the comparison below sees only the stops of the second
  // uninstall.
  mDriver.StopCalls.clear ();
  EXPECT_EQ (gBS->UninstallProtocolInterface (mHandle, &mTestProtocolGuid, &mInterface), EFI_SUCCESS);
  EXPECT_EQ (mDriver.StopCalls, (std::vector<UINTN>{ 1, 0 }));
  // The test protocol was the last one on the handle, so the uninstall deleted it and the old
  // value no longer names anything.
  EXPECT_EQ (gBS->InstallProtocolInterface (&mHandle, &mTestProtocolGuid, EFI_NATIVE_INTERFACE, &mInterface), EFI_INVALID_PARAMETER);
  mHandle = nullptr;
  // Puts the protocol on a new handle, because TearDown expects to uninstall it from mHandle.
  ASSERT_EQ (gBS->InstallProtocolInterface (&mHandle, &mTestProtocolGuid, EFI_NATIVE_INTERFACE, &mInterface), EFI_SUCCESS);
}

TEST_F (OpenProtocolTest, ADevicePathThatAlreadyNamesAHandleIsNotInstalledAgain) {
  struct {
    VENDOR_DEVICE_PATH          Vendor;
    EFI_DEVICE_PATH_PROTOCOL    End;
  } Path = {
    { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, mTestProtocolGuid },
    { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } }
  };
  // Same bytes at another address, so a match shows that paths are compared by content and not by
  // pointer.
  auto        Copy  = Path;
  EFI_HANDLE  First = nullptr;
  EFI_HANDLE  Second = nullptr;
  int         Other = 0;

  ASSERT_EQ (gBS->InstallMultipleProtocolInterfaces (&First, &gEfiDevicePathProtocolGuid, &Path, nullptr), EFI_SUCCESS);
  // The child protocol goes in first and creates a handle, then the path is found to name First in
  // full. The rollback removes the child protocol and with it the new handle, which is why Second
  // must be null again.
  EXPECT_EQ (gBS->InstallMultipleProtocolInterfaces (&Second, &mChildProtocolGuid, &Other, &gEfiDevicePathProtocolGuid, &Copy, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ (Second, nullptr);
  EXPECT_EQ (gBS->UninstallMultipleProtocolInterfaces (First, &gEfiDevicePathProtocolGuid, &Path, nullptr), EFI_SUCCESS);
}

}
}
