/** @file
  Driver Diagnostics: the EEPROM checksum test through both instances and
  their languages, the internal loopback test passing against the model and
  failing when the model loses a looped-back frame, the port given back to
  the UNDI caller after both, and the handles and types that are refused.
**/

#include <string>

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/UndiCdb.h"
#include "Fixtures/Utf16.h"

namespace TarnUndiTest {
namespace {

using TarnHost::Service;

const uint8_t  BROADCAST[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

/// What one RunDiagnostics call returned.
struct DiagnosticResult {
  EFI_STATUS     Status;
  // True when the call replaced the non-null start value with null.
  bool           ErrorTypeNull;
  UINTN          BufferSize;
  std::string    Text;
};

class DiagnosticsTest : public DataPathTest {
protected:
  // Runs one diagnostic through either instance and gathers its outputs. A null Language means the
  // chosen instance's own code, and a null Controller means the fixture's port, so a null
  // controller can't be tested through this helper.
  DiagnosticResult
  Run (
    EFI_DRIVER_DIAGNOSTIC_TYPE  Type,
    bool                        Second     = true,
    const char                  *Language  = nullptr,
    EFI_HANDLE                  ChildHandle = nullptr,
    EFI_HANDLE                  Controller = nullptr
    )
  {
    // The outputs start with values the driver would not return, so a null ErrorType or a size of
    // 0 in the result shows that the driver wrote it.
    EFI_GUID          *ErrorType = reinterpret_cast<EFI_GUID *>(1);
    UINTN             Size       = 99;
    CHAR16            *Buffer    = reinterpret_cast<CHAR16 *>(1);
    DiagnosticResult  Result;

    if (Language == nullptr) {
      Language = Second ? "en-US" : "eng";
    }

    if (Controller == nullptr) {
      Controller = Port->Handle ();
    }

    if (Second) {
      Result.Status = gUndiDriverDiagnostics2.RunDiagnostics (&gUndiDriverDiagnostics2, Controller, ChildHandle, Type, const_cast<CHAR8 *>(Language), &ErrorType, &Size, &Buffer);
    } else {
      Result.Status = gUndiDriverDiagnostics.RunDiagnostics (&gUndiDriverDiagnostics, Controller, ChildHandle, Type, const_cast<CHAR8 *>(Language), &ErrorType, &Size, &Buffer);
    }

    Result.ErrorTypeNull = (ErrorType == nullptr);
    Result.BufferSize    = Size;
    // The start value 1 is no real address. It has to be skipped like null, or the helper would
    // read from it and free it.
    if ((Buffer != nullptr) && (Buffer != reinterpret_cast<CHAR16 *>(1))) {
      Result.Text = Utf8Of (Buffer);

      // The text is allocated for the caller, and Result already holds a copy.
      FreePool (Buffer);
    }

    return Result;
  }

  /// The port is back in the UNDI caller's hands: not busy, loopback off, and a frame goes out on the wire.
  void
  ExpectPortGivenBack (
    )
  {
    EXPECT_EQ (Adapter->AdapterBusy, 0u);
    EXPECT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_INITIALIZED);
    EXPECT_TRUE (Adapter->RxEnabled);
    // Loopback or a forced link left on in the registers would cut the caller off from the wire
    // even if the driver's own state looked right.
    EXPECT_EQ (Port->Model.PeekRegister (Regs::MAC_RX_CONTROL) & Regs::MAC_LOOPBACK, 0u);
    EXPECT_EQ (Port->Model.PeekRegister (Regs::CONTROL_OWNER) & Regs::FORCE_LINK, 0u);

    CallerBuffer  Frame{ MakeFrame (BROADCAST, StationMac (), 0x0800, 200, 7) };
    // Frames sent earlier are dropped from the record, so the count of one covers only the frame
    // sent here.
    Port->Transmitted.clear ();
    EXPECT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Port->Transmitted.size (), 1u);
    EXPECT_EQ (Port->Transmitted.front ().size (), 200u);
  }
};

// The match is on the whole code and its case: "en-us", "en-USA" and "en" are refused as well as
// the other instance's code.
TEST_F (DiagnosticsTest, ChecksumTestThroughBothInstancesAndTheirLanguagesOnly) {
  struct Case {
    bool          Second;
    const char    *Language;
    EFI_STATUS    Status;
  };

  const Case  Cases[] = {
    { false, "eng",    EFI_SUCCESS     },
    { true,  "en-US",  EFI_SUCCESS     },
    { false, "en-US",  EFI_UNSUPPORTED },
    { true,  "eng",    EFI_UNSUPPORTED },
    { true,  "en-us",  EFI_UNSUPPORTED },
    { true,  "en-USA", EFI_UNSUPPORTED },
    { false, "en",     EFI_UNSUPPORTED },
  };

  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Language);
    DiagnosticResult  Result = Run (EfiDriverDiagnosticTypeStandard, Item.Second, Item.Language);
    EXPECT_EQ (Result.Status, Item.Status);
    // Holds for the refused rows too: the outputs are reset even when no test runs.
    EXPECT_TRUE (Result.ErrorTypeNull);
    EXPECT_EQ (Result.BufferSize, 0u);
    EXPECT_EQ (Result.Text, "");
  }

  EXPECT_EQ (Run (EfiDriverDiagnosticTypeManufacturing).Status, EFI_UNSUPPORTED);
  // 7 is none of the defined types and is refused like the manufacturing type.
  EXPECT_EQ (Run (static_cast<EFI_DRIVER_DIAGNOSTIC_TYPE>(7)).Status, EFI_UNSUPPORTED);
}

TEST_F (DiagnosticsTest, BadChecksumFailsWithItsDescription) {
  // The word is changed after the port has started, so the failure comes from the diagnostic
  // reading the EEPROM again.
  Port->Model.CorruptEepromWord (0x30);
  DiagnosticResult  Result = Run (EfiDriverDiagnosticTypeStandard, false);

  EXPECT_EQ (Result.Status, EFI_DEVICE_ERROR);
  EXPECT_TRUE (Result.ErrorTypeNull) << "the buffer holds only the text";
  EXPECT_EQ (Result.Text, "EEPROM checksum test failed.");
  // The size is in bytes and includes the terminator: 28 characters plus one, at two bytes each,
  // make 58.
  EXPECT_EQ (Result.BufferSize, (Result.Text.size () + 1) * sizeof (CHAR16));
}

TEST_F (DiagnosticsTest, NullArgumentsAreRefused) {
  EFI_GUID  *ErrorType;
  UINTN     Size;
  CHAR16    *Buffer;
  CHAR8     *Language = const_cast<CHAR8 *>("en-US");
  // Called directly, because Run replaces a null language or controller and passes non-null output
  // pointers. Each call below has one null argument among valid ones.
  auto      Run2      = gUndiDriverDiagnostics2.RunDiagnostics;

  EXPECT_EQ (Run2 (&gUndiDriverDiagnostics2, Port->Handle (), nullptr, EfiDriverDiagnosticTypeStandard, nullptr, &ErrorType, &Size, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Run2 (&gUndiDriverDiagnostics2, Port->Handle (), nullptr, EfiDriverDiagnosticTypeStandard, Language, nullptr, &Size, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Run2 (&gUndiDriverDiagnostics2, Port->Handle (), nullptr, EfiDriverDiagnosticTypeStandard, Language, &ErrorType, nullptr, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Run2 (&gUndiDriverDiagnostics2, Port->Handle (), nullptr, EfiDriverDiagnosticTypeStandard, Language, &ErrorType, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Run2 (&gUndiDriverDiagnostics2, nullptr, nullptr, EfiDriverDiagnosticTypeStandard, Language, &ErrorType, &Size, &Buffer), EFI_INVALID_PARAMETER);
}

TEST_F (DiagnosticsTest, OnlyThePortsOwnChildIsAccepted) {
  TarnModel::ModelConfig  Config = mConfig;
  TarnHost::PciLocation   Location;

  // The second port gets its own MAC address and, below, its own PCI location, so it is a separate
  // device next to the fixture's port.
  Config.MacAddress[5]++;
  Location.Device = 5;
  TarnHost::ModelPort  &Other = TarnHost::AddModelPort (Config, Location);
  TarnHost::ModelPort  &Unbound = TarnHost::AddModelPort (Config, TarnHost::PciLocation{ 0, 1, 6, 0 });
  ASSERT_EQ (gBS->ConnectController (Other.Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
  UndiPrivateData  *OtherPrivate = FindUndiDevice (Other.Handle ());
  ASSERT_NE (OtherPrivate, nullptr);

  // Child handles are checked only when given: this row names the port's own child, while other
  // tests pass null and are accepted too.
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeStandard, true, nullptr, Private->DeviceHandle).Status, EFI_SUCCESS);
  // This child is valid and managed by the same driver, but it belongs to the other port.
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeStandard, true, nullptr, OtherPrivate->DeviceHandle).Status, EFI_UNSUPPORTED);
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeStandard, true, nullptr, P ().CreateAgentHandle ()).Status, EFI_UNSUPPORTED);
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeStandard, true, nullptr, nullptr, Unbound.Handle ()).Status, EFI_UNSUPPORTED);
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeStandard, true, nullptr, nullptr, P ().CreateAgentHandle ()).Status, EFI_UNSUPPORTED);

  // The test connected this port itself, so it also disconnects it.
  EXPECT_EQ (gBS->DisconnectController (Other.Handle (), nullptr, nullptr), EFI_SUCCESS);

  // The device-path test open stays recorded, as in the DXE core; nothing else removes it from a foreign controller.
  EXPECT_EQ (gBS->CloseProtocol (Unbound.Handle (), &gEfiDevicePathProtocolGuid, gUndiDriverBinding.DriverBindingHandle, Unbound.Handle ()), EFI_SUCCESS);
}

TEST_F (DiagnosticsTest, LoopbackTestPassesAndGivesThePortBack) {
  BringUp ();
  // Cleared after the bring-up, so the counts below belong to the diagnostic alone.
  Port->Model.ClearStats ();
  uint64_t  Before = P ().NowUs ();

  DiagnosticResult  Result = Run (EfiDriverDiagnosticTypeExtended);
  EXPECT_EQ (Result.Status, EFI_SUCCESS);
  EXPECT_EQ (Result.Text, "");
  EXPECT_EQ (Port->Model.Stats ().LoopbackFrames, 10000u);
  EXPECT_EQ (Port->Model.Stats ().WireFramesSent, 0u) << "nothing of the test reaches the wire";
  // 10000 frames at 10 microseconds or more each, plus 100000, give a lower bound of 200000
  // microseconds.
  EXPECT_GE (P ().NowUs () - Before, 100000u + 10000u * 10u);
  ExpectPortGivenBack ();
}

TEST_F (DiagnosticsTest, LostLoopbackFrameFailsTheTestAndGivesThePortBack) {
  BringUp ();
  Port->Model.ClearStats ();
  // Loses the very first frame, so the diagnostic should stop with a count of one instead of
  // 10000.
  Port->Model.DropNextLoopbackFrames (1);
  uint64_t  Before = P ().NowUs ();

  DiagnosticResult  Result = Run (EfiDriverDiagnosticTypeExtended, false);
  EXPECT_EQ (Result.Status, EFI_DEVICE_ERROR);
  EXPECT_TRUE (Result.ErrorTypeNull);
  EXPECT_EQ (Result.Text, "Internal loopback test failed.");
  EXPECT_EQ (Port->Model.Stats ().LoopbackFrames, 1u) << "the test ends at the first frame that does not come back";
  // A lost frame is noticed only when the receive attempts run out: 100001 attempts at 10
  // microseconds give at least 1000010 microseconds.
  EXPECT_GE (P ().NowUs () - Before, 100001u * 10u) << "after every receive attempt";
  ExpectPortGivenBack ();
}

TEST_F (DiagnosticsTest, LostLoopbackFrameOnAStoppedPortLeavesNoMapping) {
  // No UNDI caller has started the port: the test gives it back through the
  // one-time bring-up instead of a re-initialisation.
  ASSERT_EQ (Adapter->UndiState, PXE_STATFLAGS_GET_STATE_STOPPED);
  // Taken before the test as a baseline, since the port may already hold mappings of its own.
  size_t  Mappings = Port->Pci.OutstandingMappings ();
  Port->Model.DropNextLoopbackFrames (1);

  EXPECT_EQ (Run (EfiDriverDiagnosticTypeExtended).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), Mappings) << "the lost test frame's transmit mapping";
  // ExpectPortGivenBack does not fit here, because it expects an initialised UNDI state and this
  // port was stopped.
  EXPECT_EQ (Adapter->AdapterBusy, 0u);
  EXPECT_EQ (Adapter->HwInitialized, 1u);
}

TEST_F (DiagnosticsTest, LoopbackTestWithoutItsReceiveBuffer) {
  BringUp ();
  uint64_t  Before = P ().CallCount (Service::AllocatePool);
  // A run without a fault comes first and shows that the test does allocate from the pool.
  // Otherwise the fault set below might never be hit.
  ASSERT_EQ (Run (EfiDriverDiagnosticTypeExtended).Status, EFI_SUCCESS);
  ASSERT_GE (P ().CallCount (Service::AllocatePool) - Before, 1u);

  // The receive buffer is the test's only pool allocation before its frames are sent.
  P ().FailNthCall (Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  DiagnosticResult  Result = Run (EfiDriverDiagnosticTypeExtended);
  // Cleared before the port is checked, so no fault can disturb the frame sent there.
  P ().ClearFaults ();
  EXPECT_EQ (Result.Status, EFI_OUT_OF_RESOURCES);
  ExpectPortGivenBack ();
}

// Clears one flag at a time and sets the first back before the second is tried, so each refusal is
// due to a single flag.
TEST_F (DiagnosticsTest, LoopbackTestNeedsARunningPort) {
  Adapter->HwStarted = 0;
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeExtended).Status, EFI_UNSUPPORTED);
  Adapter->HwStarted = 1;
  Private->PortStarted = 0;
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeExtended).Status, EFI_UNSUPPORTED);
  Private->PortStarted = 1;
}

//
// UNDI commands that arrive while the test runs: the caller's Delay callback
// is where the driver hands control back during the test.
//
UINT16    gStatCodeDuringTest;
// Counts the probes and also limits them to one, as the callback only sends a command while this
// is 0.
uint64_t  gProbes;

VOID
EFIAPI
ProbingDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  // Delays are also requested outside the diagnostic. The probe waits for the first one during
  // which the adapter is marked busy.
  if ((gProbes == 0) && (UndiDeviceList[0] != nullptr) && (UndiDeviceList[0]->AdapterData.AdapterBusy != 0)) {
    PXE_CDB  Cdb = {};
    Cdb.OpCode   = PXE_OPCODE_RESET;
    Cdb.IFnum    = 0;
    // Starts with a value other than BUSY, so a BUSY found afterwards was written by the driver.
    Cdb.StatCode = PXE_STATCODE_INITIALIZE;
    CallPxeEntry (Cdb);
    gStatCodeDuringTest = Cdb.StatCode;
    gProbes++;
  }

  // The time must still pass on every call, with or without a probe, because the driver relies on
  // this callback for its waits.
  gBS->Stall (static_cast<UINTN>(Microseconds));
}

TEST_F (DiagnosticsTest, UndiCommandsDuringTheTestAreBusy) {
  PXE_CPB_START_31  Cpb = {};

  // The driver gets the Delay callback from the START parameter block, so the test sends the
  // bring-up commands itself.
  Cpb.Delay     = reinterpret_cast<UINT64>(&ProbingDelay);
  Cpb.Unique_ID = CALLER_UNIQUE_ID;
  ASSERT_EQ (Command (PXE_OPCODE_START, 0, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (
    Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST).StatCode,
    PXE_STATCODE_SUCCESS
    );

  // Reset after the bring-up, whose delays might already have used the single probe. The stat code
  // starts as SUCCESS, so BUSY can only come from the probe.
  gProbes             = 0;
  gStatCodeDuringTest = PXE_STATCODE_SUCCESS;
  EXPECT_EQ (Run (EfiDriverDiagnosticTypeExtended).Status, EFI_SUCCESS);
  // Without a probe the stat code would prove nothing, so the count shows that a command really
  // arrived during the test.
  EXPECT_EQ (gProbes, 1u);
  EXPECT_EQ (gStatCodeDuringTest, PXE_STATCODE_BUSY);
  EXPECT_EQ (Adapter->AdapterBusy, 0u);
  // Sends the same opcode that was refused during the test.
  EXPECT_EQ (Command (PXE_OPCODE_RESET).StatCode, PXE_STATCODE_SUCCESS) << "and no longer after it";
}

}
}
