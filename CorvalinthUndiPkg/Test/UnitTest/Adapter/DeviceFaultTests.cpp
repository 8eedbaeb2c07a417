/** @file
  Device faults during traffic: the link flapping, the optics module pulled,
  the firmware's semaphore stuck, its command channel hung, and the port
  reset in the middle of a transmit burst. Every call returns within its
  bound on the virtual clock with the status it owes, and frames flow again
  once the fault is gone.
**/

#include "Fixtures/DataPathFixture.h"

namespace TarnUndiTest {
namespace {

constexpr uint64_t  DATA_COMMAND_BOUND_US = 2000;       // a non-blocking data-path command waits for nothing
constexpr uint64_t  BLOCKING_SEND_BOUND_US = 1100000;   // a blocking TRANSMIT waits about one second
constexpr uint64_t  LINK_WAIT_BOUND_US    = 9100000;    // INITIALIZE waits up to 9 s for a link
// Semaphore (2000 x 50 us), then up to 200 ownership attempts of 2000 x 50 us and 5 ms each, then 1000 x 10 us for the command.
constexpr uint64_t  FIRMWARE_CALL_BOUND_US = 100000 + 200 * (100000 + 5000) + 10000 + 100000;
constexpr size_t    FRAME_BYTES           = 100;

const uint8_t  PEER[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x07 };

class DeviceFaultTest : public DataPathTest {
protected:
  /// Runs What and returns the virtual microseconds it took.
  template<typename Call>
  uint64_t
  Timed (
    Call  What
    )
  {
    uint64_t  Before = P ().NowUs ();

    What ();
    return P ().NowUs () - Before;
  }

  CallerBuffer
  Frame (
    uint8_t  Seed
    )
  {
    return { MakeFrame (PEER, StationMac (), 0x0800, FRAME_BYTES, Seed) };
  }

  /// A frame goes out on the wire and one from the wire comes in: the data path works.
  void
  ExpectTrafficFlows (
    uint8_t  Seed
    )
  {
    CallerBuffer  Out = Frame (Seed);
    size_t        Sent = Port->Transmitted.size ();
    PXE_CDB       Cdb;

    EXPECT_LE (Timed ([&]() { Cdb = Transmit (Out, PXE_OPFLAGS_TRANSMIT_BLOCK); }), BLOCKING_SEND_BOUND_US);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Port->Transmitted.size (), Sent + 1);
    EXPECT_EQ (Port->Transmitted.back (), Out.Bytes);
    DrainTransmitted ();

    std::vector<uint8_t>  In = MakeFrame (StationMac (), PEER, 0x0806, FRAME_BYTES, Seed);
    ASSERT_TRUE (Port->Receive (In));
    CallerBuffer    Buffer = { std::vector<uint8_t>(2048) };
    PXE_DB_RECEIVE  Db;
    EXPECT_LE (Timed ([&]() { Cdb = Receive (Buffer, &Db, 2048); }), DATA_COMMAND_BOUND_US);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Db.FrameLen, FRAME_BYTES);
  }

  /// GET_STATUS until no transmitted buffer is left to hand back.
  void
  DrainTransmitted (
    )
  {
    PXE_DB_GET_STATUS  Db;

    for (int Poll = 0; Poll < 8; Poll++) {
      PXE_CDB  Cdb;
      EXPECT_LE (Timed ([&]() { Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Db); }), DATA_COMMAND_BOUND_US);
      EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
      if ((Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) != 0) {
        return;
      }
    }
  }

  bool
  MediaPresent (
    )
  {
    PXE_DB_GET_STATUS  Db;
    PXE_CDB            Cdb;

    EXPECT_LE (Timed ([&]() { Cdb = GetStatus (PXE_OPFLAGS_GET_MEDIA_STATUS, &Db); }), DATA_COMMAND_BOUND_US);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    return (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA) == 0;
  }

  /// The EEPROM checksum test, which needs the firmware's semaphore and command channel.
  EFI_STATUS
  StandardDiagnostic (
    )
  {
    EFI_GUID  *ErrorType = nullptr;
    UINTN     Size       = 0;
    CHAR16    *Buffer    = nullptr;

    EFI_STATUS  Status = gUndiDriverDiagnostics2.RunDiagnostics (
                                                   &gUndiDriverDiagnostics2,
                                                   Port->Handle (),
                                                   nullptr,
                                                   EfiDriverDiagnosticTypeStandard,
                                                   const_cast<CHAR8 *>("en-US"),
                                                   &ErrorType,
                                                   &Size,
                                                   &Buffer
                                                   );
    if (Buffer != nullptr) {
      FreePool (Buffer);
    }

    return Status;
  }
};

TEST_F (DeviceFaultTest, FlappingLinkIsReportedAndTrafficResumesWhenItHolds) {
  BringUp ();
  ExpectTrafficFlows (1);

  // 50 ms up, 50 ms down: transmits go on returning at once, media status follows the link.
  Port->Model.SetLinkFlapping (50000, 50000);
  bool  SawNoMedia = false;
  for (uint8_t Round = 0; Round < 20; Round++) {
    CallerBuffer  Out = Frame (Round);
    PXE_CDB       Cdb;
    EXPECT_LE (Timed ([&]() { Cdb = Transmit (Out); }), DATA_COMMAND_BOUND_US);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    DrainTransmitted ();
    SawNoMedia |= !MediaPresent ();
    P ().AdvanceTimeUs (25000);
  }

  EXPECT_TRUE (SawNoMedia);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), 4u) << "every frame sent during the flapping was handed back";

  Port->Model.SetLinkUp (true);
  EXPECT_TRUE (MediaPresent ());
  Port->Transmitted.clear ();
  ExpectTrafficFlows (2);
}

TEST_F (DeviceFaultTest, PulledModuleMeansNoMediaWithinTheLinkWaitAndPluggingItBackRestoresTraffic) {
  BringUp ();
  ExpectTrafficFlows (1);

  Port->Transmitted.clear ();
  Port->Model.PlugModule (TarnModel::ModuleKind::Absent);
  EXPECT_FALSE (MediaPresent ());
  CallerBuffer  Out = Frame (3);
  PXE_CDB       Cdb;
  EXPECT_LE (Timed ([&]() { Cdb = Transmit (Out); }), DATA_COMMAND_BOUND_US);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS) << "the frame is queued and dropped without media";
  DrainTransmitted ();
  EXPECT_TRUE (Port->Transmitted.empty ());

  // The network stack re-initialises with cable detection: no media, found within the link wait.
  ASSERT_EQ (Command (PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  PXE_DB_INITIALIZE  Db;
  EXPECT_LE (Timed ([&]() { Cdb = Initialize (PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, &Db); }), LINK_WAIT_BOUND_US);
  EXPECT_NE (Cdb.StatFlags & PXE_STATFLAGS_INITIALIZED_NO_MEDIA, 0u);
  EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STARTED);

  Port->Model.PlugModule (TarnModel::ModuleKind::Sr);
  EXPECT_LE (Timed ([&]() { Cdb = Initialize (PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, &Db); }), LINK_WAIT_BOUND_US);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (
    Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST).StatCode,
    PXE_STATCODE_SUCCESS
    );
  ExpectTrafficFlows (4);
}

struct FirmwareFault {
  const char    *Name;
  void          (*Set)(TarnModel::Controller &Model, bool On);
};

class FirmwareFaultTest : public DeviceFaultTest, public ::testing::WithParamInterface<FirmwareFault> {};

TEST_P (FirmwareFaultTest, FirmwareCallsFailWithinTheirBoundWhileFramesKeepFlowing) {
  BringUp ();
  GetParam ().Set (Port->Model, true);

  EFI_STATUS  Status = EFI_SUCCESS;
  EXPECT_LE (Timed ([&]() { Status = StandardDiagnostic (); }), FIRMWARE_CALL_BOUND_US);
  EXPECT_EQ (Status, EFI_DEVICE_ERROR);
  ExpectTrafficFlows (5);

  GetParam ().Set (Port->Model, false);
  EXPECT_EQ (StandardDiagnostic (), EFI_SUCCESS);
  ExpectTrafficFlows (6);
}

INSTANTIATE_TEST_SUITE_P (
  Faults,
  FirmwareFaultTest,
  ::testing::Values (
                FirmwareFault { "SemaphoreStuck", [](TarnModel::Controller &Model, bool On) { Model.SetSemaphoreStuck (On); } },
                FirmwareFault { "CommandChannelHung", [](TarnModel::Controller &Model, bool On) { Model.SetCommandChannelHung (On); } }
                ),
  [](const ::testing::TestParamInfo<FirmwareFault> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (DeviceFaultTest, PortResetInTheMiddleOfATransmitBurst) {
  constexpr uint32_t  PORT_RESET_REGISTER = 0x1000C;
  constexpr uint32_t  RESET_LAN_PORT_0    = 0x2;

  BringUp ();
  std::vector<CallerBuffer>  Burst;
  for (uint8_t Index = 0; Index < 16; Index++) {
    Burst.push_back (Frame (Index));
  }

  for (size_t Index = 0; Index < Burst.size (); Index++) {
    if (Index == Burst.size () / 2) {
      Port->Model.MmioWrite32 (PORT_RESET_REGISTER, RESET_LAN_PORT_0);
    }

    PXE_CDB  Cdb;
    EXPECT_LE (Timed ([&]() { Cdb = Transmit (Burst[Index]); }), DATA_COMMAND_BOUND_US);
    EXPECT_TRUE ((Cdb.StatCode == PXE_STATCODE_SUCCESS) || (Cdb.StatCode == PXE_STATCODE_QUEUE_FULL) ||
                 (Cdb.StatCode == PXE_STATCODE_DEVICE_FAILURE)) << "frame " << Index << ": " << Cdb.StatCode;
  }

  DrainTransmitted ();

  // The network stack gives up on the port and brings it up again; SHUTDOWN
  // hands back every frame still queued, so the caller may free them.
  P ().AdvanceTimeUs (100000);
  PXE_CDB  Cdb;
  EXPECT_LE (Timed ([&]() { Cdb = Command (PXE_OPCODE_SHUTDOWN); }), DATA_COMMAND_BOUND_US + 100000);
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), 4u) << "no frame of the burst is still mapped";
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (
    Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST).StatCode,
    PXE_STATCODE_SUCCESS
    );
  Port->Transmitted.clear ();
  ExpectTrafficFlows (7);
}

}
}
