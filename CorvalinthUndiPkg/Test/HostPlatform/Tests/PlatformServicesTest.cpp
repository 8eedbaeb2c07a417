/** @file
  The platform's own machinery: the leak check, fault injection by call
  number, the virtual clock with its timer events, TPL-deferred
  notifications, exit-boot-services signalling and the form browser.
**/

#include <gtest/gtest-spi.h>

#include <HostPlatform/PlatformTest.h>

extern "C" {
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
}

namespace TarnHost {
namespace {

// Turns the test platform on itself: each test calls boot services or the UEFI libraries on top of
// them, then reads the outcome back through P (). Allocations, open protocols and complaints are
// shared state that the end-of-test check inspects, so a test releases what it took unless the
// leftover is its subject. Time is virtual and moves on when a test stalls, which makes the timer
// counts exact.
EFI_GUID  mTestGuid = {
  0x48a90c6e, 0x1f3b, 0x4d27, { 0x8e, 0x55, 0xa2, 0x0d, 0x6c, 0x93, 0xb1, 0x7f }
};

class PlatformServicesTest : public PlatformTest {
};

// Each section leaves one thing behind, expects the check to fail with a matching text, then
// cleans up. EXPECT_NONFATAL_FAILURE wants exactly one failure, so a leftover from an earlier
// section would break the next.
TEST_F (PlatformServicesTest, TheFixtureFailsATestThatLeaves) {
  VOID        *Block;
  EFI_HANDLE  Handle = nullptr;
  int         Interface;

  ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, 24, &Block), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE (PlatformTest::CheckEndOfTest (), "pool block of 24 bytes");
  gBS->FreePool (Block);

  EFI_PHYSICAL_ADDRESS  Pages;
  ASSERT_EQ (gBS->AllocatePages (AllocateAnyPages, EfiBootServicesData, 3, &Pages), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE (PlatformTest::CheckEndOfTest (), "3 pages");
  gBS->FreePages (Pages, 3);

  // Only the address of Interface matters here; it stands in for a protocol interface.
  ASSERT_EQ (gBS->InstallProtocolInterface (&Handle, &mTestGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE (PlatformTest::CheckEndOfTest (), "still installed");
  gBS->UninstallProtocolInterface (Handle, &mTestGuid, &Interface);

  EFI_HANDLE  Image = P ().ImageHandle ();
  EFI_HANDLE  Agent = P ().CreateAgentHandle ();
  VOID        *Opened;
  // A BY_DRIVER open stays on record until CloseProtocol is called with the same agent and
  // controller.
  ASSERT_EQ (gBS->OpenProtocol (Image, &gEfiLoadedImageProtocolGuid, &Opened, Agent, Image, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE (PlatformTest::CheckEndOfTest (), "still open by agent");
  gBS->CloseProtocol (Image, &gEfiLoadedImageProtocolGuid, Agent, Image);

  // Freeing a block twice is reported as well.
  EXPECT_EQ (gBS->FreePool (Block), EFI_INVALID_PARAMETER);
  EXPECT_NONFATAL_FAILURE (PlatformTest::CheckEndOfTest (), "FreePool of");
  // The bad free was a complaint, not a leak, so nothing is outstanding.
  EXPECT_TRUE (P ().CheckLeaks ().empty ());
}

TEST_F (PlatformServicesTest, TheNthCallFailsAndOnlyThatOne) {
  // AllocateZeroPool draws on gBS->AllocatePool, so the injected error shows up as a null pointer
  // from the second call.
  P ().FailNthCall (Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  VOID  *First  = AllocateZeroPool (8);
  VOID  *Second = AllocateZeroPool (8);
  VOID  *Third  = AllocateZeroPool (8);

  EXPECT_NE (First, nullptr);
  EXPECT_EQ (Second, nullptr);
  EXPECT_NE (Third, nullptr);
  // The failed call is counted too: three calls, but two blocks to free.
  EXPECT_EQ (P ().CallCount (Service::AllocatePool), 3U);
  EXPECT_EQ (P ().OutstandingPoolBlocks (), 2U);
  FreePool (First);
  FreePool (Third);

  // The last argument is how many calls in a row fail, starting with the first: calls 1 and 2
  // fail, call 3 succeeds.
  P ().FailNthCall (Service::OpenProtocol, 1, EFI_DEVICE_ERROR, 2);
  VOID  *Interface;
  EXPECT_EQ (gBS->OpenProtocol (P ().ImageHandle (), &gEfiLoadedImageProtocolGuid, &Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_DEVICE_ERROR);
  EXPECT_EQ (gBS->OpenProtocol (P ().ImageHandle (), &gEfiLoadedImageProtocolGuid, &Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_DEVICE_ERROR);
  EXPECT_EQ (gBS->OpenProtocol (P ().ImageHandle (), &gEfiLoadedImageProtocolGuid, &Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
}

// Calls adds up, while the other two fields keep only what the latest notification saw.
struct Counter {
  int        Calls = 0;
  EFI_TPL    TplSeen = 0;
  uint64_t   TimeSeenUs = 0;
};

VOID EFIAPI
CountNotify (EFI_EVENT Event, VOID *Context)
{
  auto  *Count = static_cast<Counter *>(Context);

  Count->Calls++;
  Count->TplSeen    = Platform::Get ().CurrentTpl ();
  Count->TimeSeenUs = Platform::Get ().NowUs ();
}

TEST_F (PlatformServicesTest, StallAdvancesTheVirtualClockAndFiresTimersOnTheWay) {
  Counter    Periodic;
  EFI_EVENT  Timer;

  ASSERT_EQ (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Periodic, &Timer), EFI_SUCCESS);
  // SetTimer counts in 100 ns units, so 100 * 10000 is 100 ms. The stall below is in microseconds:
  // 1.5 s holds 15 periods, and the last one, due exactly at the end, still fires within it.
  ASSERT_EQ (gBS->SetTimer (Timer, TimerPeriodic, 100 * 10000), EFI_SUCCESS);
  EXPECT_EQ (gBS->Stall (1500000), EFI_SUCCESS);
  EXPECT_EQ (P ().NowUs (), 1500000U);
  EXPECT_EQ (Periodic.Calls, 15);
  EXPECT_EQ (Periodic.TimeSeenUs, 1500000U);
  EXPECT_EQ (Periodic.TplSeen, static_cast<EFI_TPL>(TPL_CALLBACK));

  // Raised to TPL_NOTIFY, the timer's callback waits for RestoreTPL.
  EFI_TPL  Old = gBS->RaiseTPL (TPL_NOTIFY);
  // The clock goes from 1.5 s to 1.75 s and passes two expiries, at 1.6 s and 1.7 s. The
  // notification is pending only once, so RestoreTPL delivers one call and the count is 16, not
  // 17.
  gBS->Stall (250000);
  EXPECT_EQ (Periodic.Calls, 15);
  gBS->RestoreTPL (Old);
  EXPECT_EQ (Periodic.Calls, 16);
  EXPECT_EQ (gBS->CloseEvent (Timer), EFI_SUCCESS);
}

TEST_F (PlatformServicesTest, ExitBootServicesNotifiesAtTheEventsTplAndEndsMemoryAccounting) {
  Counter    Notified;
  EFI_EVENT  Event;

  ASSERT_EQ (gBS->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CountNotify, &Notified, &Event), EFI_SUCCESS);
  // Left unfreed on purpose: after the signal, CheckLeaks must not report it.
  VOID  *Kept = AllocatePool (64);
  P ().SignalExitBootServices ();
  EXPECT_EQ (Notified.Calls, 1);
  EXPECT_EQ (Notified.TplSeen, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_TRUE (P ().ExitBootServicesSignalled ());
  EXPECT_TRUE (P ().CheckLeaks ().empty ());
  // Shows that the allocation succeeded, since a failed one would leave no leak to ignore.
  EXPECT_NE (Kept, nullptr);
}

TEST_F (PlatformServicesTest, TheHiiDatabaseImageIsNotAFaultInjectionTarget) {
  struct {
    EFI_HII_PACKAGE_LIST_HEADER    Header;
    EFI_HII_PACKAGE_HEADER         End;
  } List = {};

  // The smallest package list: a 20-byte list header and a 4-byte end package, so PackageLength is
  // 24.
  List.Header.PackageListGuid = mTestGuid;
  List.Header.PackageLength   = sizeof (List);
  List.End.Length             = sizeof (List.End);
  List.End.Type               = EFI_HII_PACKAGE_END;

  // Calls 1 to 1000 would all fail, so a single counted allocation inside the database would show.
  P ().FailNthCall (Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 1000);
  EFI_HII_HANDLE  Handle;
  ASSERT_EQ (gHiiDatabase->NewPackageList (gHiiDatabase, &List.Header, nullptr, &Handle), EFI_SUCCESS);
  // The database does hold pool memory, yet the call count below stays 0: its blocks are tracked
  // but its calls are not counted.
  EXPECT_GT (P ().OutstandingPoolBlocks (), 0U);
  EXPECT_EQ (gHiiDatabase->RemovePackageList (gHiiDatabase, Handle), EFI_SUCCESS);
  EXPECT_EQ (P ().CallCount (Service::AllocatePool), 0U);
}

TEST_F (PlatformServicesTest, BrowserDataGoesThroughTheHiiConfigRouting) {
  static CHAR16  Name[] = { 'S', 't', 'o', 'r', 'e', 0 };
  P ().BrowserOpen (mTestGuid, Name, { 1, 2, 3, 4, 5, 6, 7, 8 });

  UINT8  Block[8] = {};
  ASSERT_TRUE (HiiGetBrowserData (&mTestGuid, Name, sizeof (Block), Block));
  EXPECT_EQ (std::vector<uint8_t>(Block, Block + 8), (std::vector<uint8_t>{ 1, 2, 3, 4, 5, 6, 7, 8 }));

  const UINT8  NewValue[2] = { 0xAA, 0x55 };
  // With no request element the data goes to offset 0, and only its two bytes are replaced; bytes
  // 3 to 8 keep their values.
  ASSERT_TRUE (HiiSetBrowserData (&mTestGuid, Name, sizeof (NewValue), NewValue, nullptr));
  EXPECT_EQ (P ().BrowserData (), (std::vector<uint8_t>{ 0xAA, 0x55, 3, 4, 5, 6, 7, 8 }));

  P ().BrowserClose ();
  // Once the form is closed there is no browser data left to fetch.
  EXPECT_FALSE (HiiGetBrowserData (&mTestGuid, Name, sizeof (Block), Block));
}

}
}
