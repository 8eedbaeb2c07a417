/** @file
  OpenProtocol and CloseProtocol: the attribute rules and their statuses.
**/

#include <HostPlatform/PlatformTest.h>

namespace TarnHost {
namespace {

EFI_GUID  mTestProtocolGuid = {
  0x2b8e41d7, 0x90c3, 0x4a55, { 0xb6, 0x1e, 0x7f, 0x03, 0xd2, 0x9a, 0x48, 0x15 }
};

class OpenProtocolTest : public PlatformTest {
protected:
  void
  SetUp (
    ) override
  {
    PlatformTest::SetUp ();
    ASSERT_EQ (gBS->InstallProtocolInterface (&mHandle, &mTestProtocolGuid, EFI_NATIVE_INTERFACE, &mInterface), EFI_SUCCESS);
    mDriverA    = P ().CreateAgentHandle ();
    mDriverB    = P ().CreateAgentHandle ();
    mController = mHandle;
  }

  void
  TearDown (
    ) override
  {
    gBS->CloseProtocol (mHandle, &mTestProtocolGuid, mDriverA, mController);
    gBS->CloseProtocol (mHandle, &mTestProtocolGuid, mDriverB, mController);
    EXPECT_EQ (gBS->UninstallProtocolInterface (mHandle, &mTestProtocolGuid, &mInterface), EFI_SUCCESS);
    PlatformTest::TearDown ();
  }

  EFI_STATUS
  Open (
    EFI_HANDLE  Agent,
    UINT32      Attributes
    )
  {
    VOID  *Interface = nullptr;

    return gBS->OpenProtocol (mHandle, &mTestProtocolGuid, &Interface, Agent, mController, Attributes);
  }

  int         mInterface = 0;
  EFI_HANDLE  mHandle    = nullptr;
  EFI_HANDLE  mDriverA   = nullptr;
  EFI_HANDLE  mDriverB   = nullptr;
  EFI_HANDLE  mController = nullptr;
};

TEST_F (OpenProtocolTest, SecondOpenByDriverIsRefusedAccordingToAgent) {
  ASSERT_EQ (Open (mDriverA, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ (Open (mDriverA, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ (Open (mDriverB, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  EXPECT_EQ (Open (mDriverB, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
}

}
}
