/** @file
  What a port keeps across the paths that reset it or switch its reception
  again: the ownership flag, the station address of slot 0, the multicast
  table and its enable, and a receive path that is not left paused. Each
  path runs once with a port reset that clears 0x14400 and once with one
  that keeps it.
**/

#include <functional>

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/UndiCdb.h"

namespace TarnUndiTest {
namespace {

const uint8_t   STATION[6]   = { 0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF };
const uint8_t   GROUP[6]     = { 0x33, 0x33, 0xFF, 0xAB, 0xCD, 0xEF };   ///< solicited-node group of STATION
const uint8_t   PEER[6]      = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };
constexpr uint32_t  OWNER_BIT     = 0x8;
constexpr uint32_t  PAUSE_REQUEST = 0x2;
constexpr uint32_t  RX_PATH_CONTROL = 0x17000;
constexpr uint32_t  MC_ENABLE       = 0x80;

/// One path that resets the port or turns its reception on again.
struct PathCase {
  const char    *Id;
  const char    *Name;
  bool          RingsRunningAfter;   ///< RESET brings the hardware up again without rebuilding the rings
};

const PathCase  PATHS[] = {
  { "StartUndi",        "StartUndi after StopUndi",                              true  },
  { "Diagnostic",       "the extended diagnostic",                               true  },
  { "ResetBringUp",     "RESET bringing the hardware up again",                  false },
  { "InitializeAgain",  "INITIALIZE after a SHUTDOWN that had to reset",         true  },
  { "ResetKeptFilters", "RESET with the filters kept while reception is off",    true  },
  { "LinkChange",       "GET_STATUS after a link change, reception off",         true  },
  { "FilterDisable",    "RECEIVE_FILTERS disable, reception off",                true  },
};

EFI_PCI_IO_PROTOCOL_IO_MEM  mModelRead;

/// The port's register reads, with the receive ring's enable bit stuck at 1.
EFI_STATUS
EFIAPI
RxRingReadsRunning (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      Bar,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Value
  )
{
  EFI_STATUS  Status = mModelRead (This, Width, Bar, Offset, Count, Value);

  if (Offset == Regs::RX_RING_CONTROL) {
    *static_cast<UINT32 *>(Value) |= 1;
  }

  return Status;
}

class ReceiveStateTest : public DataPathTest,
                         public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
  const PathCase &Path () const { return PATHS[std::get<0>(GetParam ())]; }
  bool ResetKeepsFlags () const { return std::get<1>(GetParam ()); }

  /// A port as the network stack leaves it: a station address of its own and one multicast group.
  void
  Configure (
    )
  {
    BringUp ();
    PXE_CPB_STATION_ADDRESS  Station;
    std::memset (&Station, 0, sizeof (Station));
    std::memcpy (Station.StationAddr, STATION, 6);
    ASSERT_EQ (Command (PXE_OPCODE_STATION_ADDRESS, 0, &Station, sizeof (Station)).StatCode, PXE_STATCODE_SUCCESS);

    PXE_MAC_ADDR  List;
    std::memset (&List, 0, sizeof (List));
    std::memcpy (&List, GROUP, 6);
    PXE_CDB  Cdb = Command (
                     PXE_OPCODE_RECEIVE_FILTERS,
                     PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST |
                     PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST | PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST,
                     &List,
                     sizeof (List)
                     );
    ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  }

  /// Runs the path under test.
  void
  RunPath (
    )
  {
    UNDI_STOP_START_PROTOCOL  *StopStart = &Private->StopStart;

    switch (std::get<0>(GetParam ())) {
      case 0:
        ASSERT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
        ASSERT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);
        break;

      case 1:
      {
        EFI_GUID  *ErrorType;
        UINTN     Size;
        CHAR16    *Buffer;
        ASSERT_EQ (
          gUndiDriverDiagnostics2.RunDiagnostics (&gUndiDriverDiagnostics2, Port->Handle (), nullptr, EfiDriverDiagnosticTypeExtended, const_cast<CHAR8 *>("en-US"), &ErrorType, &Size, &Buffer),
          EFI_SUCCESS
          );
        break;
      }

      case 2:
        Adapter->HwInitialized = 0;
        ASSERT_EQ (Command (PXE_OPCODE_RESET).StatCode, PXE_STATCODE_SUCCESS);
        break;

      case 3:
      {
        //
        // A receive ring that keeps reading as running makes SHUTDOWN reset
        // the port; SnpDxe then initializes again and sets its filters.
        //
        EFI_PCI_IO_PROTOCOL  *PciIo = Port->Pci.PciIo ();
        mModelRead      = PciIo->Mem.Read;
        PciIo->Mem.Read = RxRingReadsRunning;
        PXE_CDB  Shutdown = Command (PXE_OPCODE_SHUTDOWN);
        PciIo->Mem.Read = mModelRead;
        ASSERT_EQ (Shutdown.StatCode, PXE_STATCODE_SUCCESS);
        ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
        ASSERT_EQ (
          Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST).StatCode,
          PXE_STATCODE_SUCCESS
          );
        break;
      }

      case 4:
        ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
        ASSERT_EQ (Command (PXE_OPCODE_RESET).StatCode, PXE_STATCODE_SUCCESS);
        break;

      case 5:
      {
        ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
        uint8_t  Db[8];
        Port->Model.SetLinkUp (false);
        Port->Model.Poll ();
        Port->Model.SetLinkUp (true);
        Port->Model.Poll ();
        ASSERT_EQ (Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_INTERRUPT_STATUS, nullptr, 0, Db, 8).StatCode, PXE_STATCODE_SUCCESS);
        break;
      }

      case 6:
        ASSERT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS);
        ASSERT_EQ (Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_DISABLE | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST).StatCode, PXE_STATCODE_SUCCESS);
        break;
    }
  }

  /// Sends a frame to Destination from the wire and takes it with RECEIVE.
  bool
  Delivered (
    const uint8_t  Destination[6]
    )
  {
    if (!Port->Receive (MakeFrame (Destination, PEER, 0x86DD, 90, 5))) {
      return false;
    }

    CallerBuffer    Buffer{ std::vector<uint8_t>(128) };
    PXE_DB_RECEIVE  Db;
    return (Receive (Buffer, &Db, 128).StatCode == PXE_STATCODE_SUCCESS) && (std::memcmp (Buffer.Bytes.data (), Destination, 6) == 0);
  }
};

TEST_P (ReceiveStateTest, ThePortKeepsItsOwnershipAddressesAndAReceivePathThatIsNotPaused) {
  SCOPED_TRACE (Path ().Name);
  Port->Model.SetResetKeepsPortFlags (ResetKeepsFlags ());
  Configure ();
  RunPath ();
  ASSERT_TRUE (Adapter->RxEnabled);

  TarnModel::Controller  &Model = Port->Model;
  EXPECT_NE (Model.PeekRegister (Regs::CONTROL_OWNER) & OWNER_BIT, 0u) << "the port still reads as owned";
  EXPECT_EQ (Model.PeekRegister (RX_PATH_CONTROL) & PAUSE_REQUEST, 0u) << "the receive path is not left paused";

  Model.MmioWrite32 (Regs::RA_SELECT, 0);
  EXPECT_EQ (Model.MmioRead32 (Regs::RA_LOW), 0x00ABCDEFu) << "slot 0 holds the station address";
  EXPECT_NE (Model.PeekRegister (Regs::FILTER_CONTROL) & MC_ENABLE, 0u) << "multicast-table filtering is on";
  EXPECT_NE (Model.PeekRegister (Regs::MC_TABLE + 4 * 0x77) & (1u << 0x1C), 0u) << "the group's hash: vector 0xEFC";

  if (Path ().RingsRunningAfter) {
    EXPECT_TRUE (Delivered (STATION)) << "a frame to the station address";
    EXPECT_TRUE (Delivered (GROUP)) << "a frame to the multicast group";
  }
}

INSTANTIATE_TEST_SUITE_P (
  Paths,
  ReceiveStateTest,
  ::testing::Combine (::testing::Range (0, static_cast<int>(sizeof (PATHS) / sizeof (PATHS[0]))), ::testing::Bool ()),
  [] (const ::testing::TestParamInfo<std::tuple<int, bool>> &Info) {
    return std::string (PATHS[std::get<0>(Info.param)].Id) + (std::get<1>(Info.param) ? "_ResetKeepsOwner" : "_ResetClearsOwner");
  }
  );

}
}
