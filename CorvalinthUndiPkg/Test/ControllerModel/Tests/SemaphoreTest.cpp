/** @file
  Semaphore shared by the driver and the controller's firmware.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

// One register arbitrates between driver and firmware: the driver sets request bits, the model
// answers with grant bits, and SEM_BUSY shows that the firmware holds it. Tests either use
// AcquireSemaphore and ReleaseSemaphore, or write the register directly to watch single steps.
class SemaphoreTest : public ModelTest {
protected:
  void
  SetUp (
    ) override
  {
    ModelTest::SetUp ();
    Start ();
  }
};

TEST_F (SemaphoreTest, NestedAcquisitionOwnsBothResourcesAndReleaseGivesThemBack) {
  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_CHANNEL), 0);
  EXPECT_EQ (Model->DriverOwnedResources (), SEM_RESOURCE_EEPROM | SEM_RESOURCE_CHANNEL);

  ReleaseSemaphore (SEM_RESOURCE_CHANNEL);
  EXPECT_EQ (Model->DriverOwnedResources (), SEM_RESOURCE_EEPROM);
  ReleaseSemaphore (SEM_RESOURCE_EEPROM);
  EXPECT_EQ (Model->DriverOwnedResources (), 0u);
  // Release has to withdraw the request bits as well as the grant, leaving the register at zero.
  EXPECT_EQ (Read (REG_SEMAPHORE), 0u);
}

TEST_F (SemaphoreTest, EmptyMaskIsGrantedAsSoonAsTheSemaphoreIsFree) {
  Model->HoldSemaphoreFor (3000);
  uint64_t  Started = Platform.NowUs;

  ASSERT_EQ (AcquireSemaphore (0), 0);
  EXPECT_GE (Platform.NowUs - Started, 3000u);
  EXPECT_EQ (Model->DriverOwnedResources (), 0u);
}

TEST_F (SemaphoreTest, StuckSemaphoreFailsAfterTheBoundedPoll) {
  Model->SetSemaphoreStuck (true);
  uint64_t  Started = Platform.NowUs;

  EXPECT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), -116);
  // The poll gives up after 2001 waits of 50 us, which is 100050 us of model time.
  EXPECT_EQ (Platform.NowUs - Started, 2001u * 50);
  EXPECT_EQ (Model->DriverOwnedResources (), 0u);

  Model->SetSemaphoreStuck (false);
  EXPECT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
}

TEST_F (SemaphoreTest, FirmwareHoldDelaysTheDriverOnlyForItsDuration) {
  Model->HoldSemaphoreFor (30000);
  EXPECT_TRUE (Model->FirmwareHoldsSemaphore ());
  uint64_t  Started = Platform.NowUs;

  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
  EXPECT_GE (Platform.NowUs - Started, 30000u);
  // The 100 us of slack leaves room for the 50 us polling step after the hold ends.
  EXPECT_LT (Platform.NowUs - Started, 30100u);
}

TEST_F (SemaphoreTest, FirmwareNeverTakesTheSemaphoreWhileTheDriverOwnsAResource) {
  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
  Model->HoldSemaphoreFor (1000);
  Delay (500);
  EXPECT_EQ (Read (REG_SEMAPHORE) & SEM_BUSY, 0u);

  ReleaseSemaphore (SEM_RESOURCE_EEPROM);
  // The firmware's hold was put off while the driver owned the resource, not dropped, so it begins
  // once the driver lets go.
  EXPECT_EQ (Read (REG_SEMAPHORE) & SEM_BUSY, SEM_BUSY);
}

TEST_F (SemaphoreTest, RequestMadeWhileTheFirmwareHoldsIsGrantedWhenTheHoldEnds) {
  Model->HoldSemaphoreFor (400);
  Write (REG_SEMAPHORE, SEM_RESOURCE_EEPROM << SEM_REQUEST_SHIFT);
  EXPECT_EQ (Read (REG_SEMAPHORE), SEM_BUSY | (SEM_RESOURCE_EEPROM << SEM_REQUEST_SHIFT));

  // The request stays in the register during the hold, so the grant follows without a second
  // write.
  Delay (400);
  EXPECT_EQ (Read (REG_SEMAPHORE),
             (SEM_RESOURCE_EEPROM << SEM_REQUEST_SHIFT) | (SEM_RESOURCE_EEPROM << SEM_GRANT_SHIFT));
}

TEST_F (SemaphoreTest, WithheldGrantKeepsTheSemaphoreFreeAndCountsWithdrawnRequests) {
  Model->WithholdSemaphoreGrant (2);
  uint64_t  Started = Platform.NowUs;

  ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
  // Each withheld attempt waits 2000 times 50 us, so two of them take 200000 us before the third
  // succeeds at once.
  EXPECT_EQ (Platform.NowUs - Started, 2u * 2000 * 50) << "two attempts ran out of grant waits";
  EXPECT_EQ (Model->DriverOwnedResources (), SEM_RESOURCE_EEPROM);
  ReleaseSemaphore (SEM_RESOURCE_EEPROM);

  Model->WithholdSemaphoreGrant (WITHHOLD_EVERY_GRANT);
  Write (REG_SEMAPHORE, SEM_RESOURCE_CHANNEL << SEM_REQUEST_SHIFT);
  Delay (1000000);
  EXPECT_EQ (Read (REG_SEMAPHORE), SEM_RESOURCE_CHANNEL << SEM_REQUEST_SHIFT) << "free, requested, not granted";
  // The direct write left a request standing; it is withdrawn before the empty mask is tried.
  Write (REG_SEMAPHORE, 0);
  EXPECT_EQ (AcquireSemaphore (0), 0) << "an empty mask asks for nothing";

  Model->WithholdSemaphoreGrant (0);
  EXPECT_EQ (AcquireSemaphore (SEM_RESOURCE_CHANNEL), 0);
}

TEST_F (SemaphoreTest, PeriodicFirmwareHoldsNeverOverlapAGrant) {
  Model->SetFirmwareSemaphoreSchedule (1000, 300);
  int  Delayed = 0;

  for (int Round = 0; Round < 200; Round++) {
    uint64_t  Before = Platform.NowUs;
    ASSERT_EQ (AcquireSemaphore (SEM_RESOURCE_EEPROM), 0);
    Delayed += (Platform.NowUs != Before) ? 1 : 0;
    // Seven steps of 37 us keep the resource for 259 us, and with the 61 us pause a round takes at
    // least 320 us. That does not divide the 1000 us firmware period, so the rounds meet the holds
    // at changing points.
    for (int Step = 0; Step < 7; Step++) {
      EXPECT_EQ (Read (REG_SEMAPHORE) & SEM_BUSY, 0u);
      Delay (37);
    }

    ReleaseSemaphore (SEM_RESOURCE_EEPROM);
    Delay (61);
  }

  // At least one round must have had to wait, otherwise the two sides never competed and the test
  // would show nothing.
  EXPECT_GT (Delayed, 0);
}

}  // namespace TarnModelTest
