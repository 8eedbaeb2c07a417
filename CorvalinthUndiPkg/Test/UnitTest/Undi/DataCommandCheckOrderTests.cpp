/** @file
  The refusals of the four data commands, each in its place in the order:
  the dispatcher's checks of the CDB and its row, then the port's state, then
  the command's own checks.  Each case starts from a CDB the command accepts
  and breaks one or two things; where two are broken, the earlier check
  decides.  A refused command does nothing: no frame queued or taken, no
  byte of its blocks written.
**/

#include <functional>

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/UndiCdb.h"

namespace TarnUndiTest {
namespace {

const uint8_t  PEER_MAC[6] = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };

constexpr UINT16  FAILED     = PXE_STATFLAGS_COMMAND_FAILED;
constexpr UINT16  COMPLETE   = PXE_STATFLAGS_COMMAND_COMPLETE;
constexpr UINT16  NO_TXBUFS  = PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
constexpr UINT16  INVALID    = PXE_STATCODE_INVALID_CDB;
constexpr UINT16  BUSY       = PXE_STATCODE_BUSY;
constexpr UINT16  NOT_INIT   = PXE_STATCODE_NOT_INITIALIZED;
constexpr UINT16  NOT_START  = PXE_STATCODE_NOT_STARTED;
constexpr UINT64  SOME_BLOCK = 0x1000;   ///< A block address never followed: the command is refused first.

/// What a case changes before the command is sent.
struct Breakage {
  // Called unconditionally by the test, so it must hold a callable: an empty std::function would
  // throw std::bad_function_call. A case that leaves the CDB alone passes Keep.
  std::function<void (PXE_CDB &)>  Cdb;
  // Written straight into Adapter->UndiState after bring-up, without STOP or SHUTDOWN, so the
  // controller and its rings stay as BringUp left them and a check that let the command through
  // could be noticed.
  UINT16                           State = PXE_STATFLAGS_GET_STATE_INITIALIZED;
  bool                             Busy  = false;
  bool                             NoReceiveFilter = false;
};

// One refusal to provoke and the status it must give. Name becomes part of the gtest test name, so
// it has to be unique in the list and made of letters and digits. StatFlags is compared as a
// whole, not as a mask, so a case must list each bit the refusal sets.
struct OrderCase {
  const char    *Name;
  UINT16        OpCode;
  Breakage      Broken;
  UINT16        StatCode;
  UINT16        StatFlags;
};

// The change that changes nothing. It fills Breakage::Cdb where a case breaks only the port's
// state, busy mark or receive filter.
void
Keep (
  PXE_CDB  &
  )
{
}

// The parameter is read only in the TEST_P body. The TEST_F tests below share the class for its
// blocks and AcceptedCdb, and must not call GetParam, since they run without a parameter.
class DataCommandCheckOrderTest : public DataPathTest, public ::testing::WithParamInterface<OrderCase> {
protected:
  /// A CDB the command accepts, its blocks in this fixture.
  PXE_CDB
  AcceptedCdb (
    UINT16  OpCode
    )
  {
    UINT16  IfNum = static_cast<UINT16>(Private->Nii.IfNum);

    switch (OpCode) {
      case PXE_OPCODE_GET_STATUS:
        // 24 bytes hold the 8 bytes in front of the transmit buffer list and two 8-byte buffer
        // addresses.
        return MakeCdb (IfNum, OpCode, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, mDb, 24);
      case PXE_OPCODE_FILL_HEADER:
        // FILL_HEADER writes to the address in MediaHeader, so mHeader shows whether the command
        // ran: it keeps its fill pattern after a refusal and starts with PEER_MAC after a success.
        std::memcpy (mFill.DestAddr, PEER_MAC, 6);
        mFill.MediaHeader = reinterpret_cast<UINT64>(mHeader);
        return MakeCdb (IfNum, OpCode, 0, &mFill, sizeof (mFill));
      case PXE_OPCODE_TRANSMIT:
        mTransmit.FrameAddr      = mFrame.Address ();
        // DataLen leaves out the media header, which is counted in MediaheaderLen. For the 64-byte
        // frame that is 50 + 14.
        mTransmit.DataLen        = static_cast<UINT32>(mFrame.Bytes.size () - 14);
        mTransmit.MediaheaderLen = 14;
        return MakeCdb (IfNum, OpCode, 0, &mTransmit, sizeof (mTransmit));
      // Taken for RECEIVE. Any other opcode added to the tests needs its own case, or it would be
      // sent with RECEIVE's blocks and sizes.
      default:
        mReceive.BufferAddr = mBuffer.Address ();
        mReceive.BufferLen  = static_cast<UINT32>(mBuffer.Bytes.size ());
        return MakeCdb (IfNum, OpCode, 0, &mReceive, sizeof (mReceive), mDb, sizeof (PXE_DB_RECEIVE));
    }
  }

  // Shared by GET_STATUS, which uses 24 bytes, and RECEIVE, which uses 80. The spare bytes also
  // cover the case that announces a DB of 81, and since the whole array is compared, a write past
  // the DB's end but inside the array shows too.
  uint8_t                 mDb[96];
  uint8_t                 mHeader[16];
  PXE_CPB_FILL_HEADER     mFill     = {};
  PXE_CPB_TRANSMIT        mTransmit = {};
  PXE_CPB_RECEIVE         mReceive  = {};
  CallerBuffer            mFrame{ MakeFrame (PEER_MAC, PEER_MAC, 0x0800, 64, 1) };
  CallerBuffer            mBuffer{ std::vector<uint8_t>(2048, 0xAB) };
};

// Brings the port up with a frame waiting, builds an accepted CDB, breaks it, forces the adapter
// fields and sends it. The status shows which check decided, and the ring indexes, mapping count
// and filled blocks are compared with their values from before the call.
TEST_P (DataCommandCheckOrderTest, TheFirstFailingCheckDecidesAndNothingIsDone) {
  const OrderCase  &Case = GetParam ();

  BringUp ();
  // Without a waiting frame a RECEIVE that wrongly got through would find nothing to take, and the
  // checks on RxNextIndex and mBuffer would pass for the wrong reason.
  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 2)));
  std::memset (mDb, 0xAB, sizeof (mDb));
  std::memset (mHeader, 0xAB, sizeof (mHeader));

  PXE_CDB  Cdb = AcceptedCdb (Case.OpCode);
  // Has to follow AcceptedCdb: some changes go through C.CPBaddr into mReceive, which AcceptedCdb
  // fills and would otherwise overwrite.
  Case.Broken.Cdb (Cdb);

  // Taken after bring-up and the arrival of the waiting frame, so that only what the command under
  // test does can make a difference.
  const UINT16  TxNextToUse = Adapter->TxNextToUse;
  const UINT16  RxNextIndex = Adapter->RxNextIndex;
  const size_t  Mappings    = Port->Pci.OutstandingMappings ();

  // The fields are forced only now, as BringUp needs the port in its ordinary state to get through
  // its own commands.
  Adapter->UndiState   = Case.Broken.State;
  Adapter->AdapterBusy = Case.Broken.Busy ? 1 : 0;
  if (Case.Broken.NoReceiveFilter) {
    Adapter->RxEnabled = 0;
  }

  CallPxeEntry (Cdb);

  // Put back before the first check, because an ASSERT below leaves the test at once and the
  // fixture would then be torn down with fields that do not match the running port.
  Adapter->UndiState   = PXE_STATFLAGS_GET_STATE_INITIALIZED;
  Adapter->AdapterBusy = 0;
  Adapter->RxEnabled   = 1;

  EXPECT_EQ (Cdb.StatCode, Case.StatCode);
  EXPECT_EQ (Cdb.StatFlags, Case.StatFlags);
  EXPECT_EQ (Adapter->TxNextToUse, TxNextToUse) << "no frame queued";
  EXPECT_EQ (Adapter->RxNextIndex, RxNextIndex) << "the waiting frame stays";
  // A TRANSMIT that got as far as mapping its frame for DMA and then failed without unmapping it
  // would raise this count, even with TxNextToUse unchanged.
  EXPECT_EQ (Port->Pci.OutstandingMappings (), Mappings);
  // One byte is enough to tell. A delivered frame would start with the station address, whose
  // first byte has the group bit clear as in any unicast address, while 0xAB has it set.
  EXPECT_EQ (mBuffer.Bytes[0], 0xAB) << "nothing copied";
  for (uint8_t Byte : mDb) {
    ASSERT_EQ (Byte, 0xAB) << "the DB is not written";
  }

  for (uint8_t Byte : mHeader) {
    ASSERT_EQ (Byte, 0xAB) << "no header written";
  }
}

/// Breakages of the CDB, each a lambda over it.
Breakage
Cdb (
  std::function<void (PXE_CDB &)>  Change
  )
{
  // The members not named keep their defaults: an initialized port, not busy, receive filter on.
  return Breakage{ Change };
}

// A port in another state, with an optional second breakage of the CDB to show which of the two is
// checked first.
Breakage
InState (
  UINT16                           State,
  std::function<void (PXE_CDB &)>  Change = Keep
  )
{
  return Breakage{ Change, State };
}

// The arguments come in the opposite order to InState: the CDB change first, then the state. Busy
// (Keep, STARTED) breaks both the busy mark and the state, and the state is expected to decide.
Breakage
Busy (
  std::function<void (PXE_CDB &)>  Change = Keep,
  UINT16                           State  = PXE_STATFLAGS_GET_STATE_INITIALIZED
  )
{
  return Breakage{ Change, State, true };
}

Breakage
NoReceiveFilter (
  bool  AlsoBusy = false
  )
{
  // Keep has to be named, since Cdb has no default that can be called.
  Breakage  Broken{ Keep };

  Broken.NoReceiveFilter = true;
  Broken.Busy            = AlsoBusy;
  return Broken;
}

constexpr UINT16  STARTED = PXE_STATFLAGS_GET_STATE_STARTED;
constexpr UINT16  STOPPED = PXE_STATFLAGS_GET_STATE_STOPPED;

// Clears size and address together. Clearing one alone would be refused as a mismatched pair,
// before the state is looked at; with both gone the CDB passes that check, which is why
// FILL_HEADER without a CPB on a started port answers NOT_INIT and not INVALID.
void
NoCpb (
  PXE_CDB  &C
  )
{
  C.CPBsize = 0;
  C.CPBaddr = 0;
}

// The pairs of breakages fix the order. For TRANSMIT on a busy port, a missing CPB gives INVALID
// but a 12-byte one gives BUSY, so the busy check lies between the two size checks. For RECEIVE
// the filter is checked before busy, and busy before the buffer address. GET_STATUS with a 4-byte
// DB is refused by the command itself, after the busy check, and its StatFlags then carry
// NO_TXBUFS beside FAILED. A new case with two breakages should expect the status of the earlier
// check.
INSTANTIATE_TEST_SUITE_P (
  Refusals,
  DataCommandCheckOrderTest,
  ::testing::Values (
                OrderCase { "GetStatusForeignInterface", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.IFnum = 1; }), INVALID, FAILED },
                OrderCase { "GetStatusStatCodeNotPreset", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.StatCode = 1; }), INVALID, FAILED },
                OrderCase { "GetStatusCpbAddressWithoutSize", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.CPBaddr = SOME_BLOCK; }), INVALID, FAILED },
                OrderCase { "GetStatusWithCpb", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.CPBaddr = SOME_BLOCK; C.CPBsize = 8; }), INVALID, FAILED },
                OrderCase { "GetStatusDbSizeWithoutAddress", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.DBaddr = 0; }), INVALID, FAILED },
                OrderCase { "GetStatusRowBeforeState", PXE_OPCODE_GET_STATUS, InState (STARTED, [](PXE_CDB &C) { C.StatFlags = COMPLETE; }), INVALID, FAILED },
                OrderCase { "GetStatusStopped", PXE_OPCODE_GET_STATUS, InState (STOPPED), NOT_START, FAILED },
                OrderCase { "GetStatusStateBeforeBusy", PXE_OPCODE_GET_STATUS, Busy (Keep, STARTED), NOT_INIT, FAILED },
                OrderCase { "GetStatusBusy", PXE_OPCODE_GET_STATUS, Busy (), BUSY, FAILED },
                OrderCase { "GetStatusBusyBeforeDbSize", PXE_OPCODE_GET_STATUS, Busy ([](PXE_CDB &C) { C.DBsize = 4; }), BUSY, FAILED },
                OrderCase { "GetStatusDbShorterThanRxFrameLen", PXE_OPCODE_GET_STATUS, Cdb ([](PXE_CDB &C) { C.DBsize = 4; }), INVALID, FAILED | NO_TXBUFS },

                OrderCase { "FillHeaderStatFlagsNotPreset", PXE_OPCODE_FILL_HEADER, Cdb ([](PXE_CDB &C) { C.StatFlags = 1; }), INVALID, FAILED },
                OrderCase { "FillHeaderWithDb", PXE_OPCODE_FILL_HEADER, Cdb ([](PXE_CDB &C) { C.DBaddr = SOME_BLOCK; C.DBsize = 8; }), INVALID, FAILED },
                OrderCase { "FillHeaderCpbSizeWithoutAddress", PXE_OPCODE_FILL_HEADER, Cdb ([](PXE_CDB &C) { C.CPBaddr = 0; }), INVALID, FAILED },
                OrderCase { "FillHeaderStarted", PXE_OPCODE_FILL_HEADER, InState (STARTED), NOT_INIT, FAILED },
                OrderCase { "FillHeaderNoCpbOnStartedPort", PXE_OPCODE_FILL_HEADER, InState (STARTED, NoCpb), NOT_INIT, FAILED },
                OrderCase { "FillHeaderNoCpb", PXE_OPCODE_FILL_HEADER, Cdb (NoCpb), INVALID, FAILED },
                OrderCase { "FillHeaderShortCpb", PXE_OPCODE_FILL_HEADER, Cdb ([](PXE_CDB &C) { C.CPBsize = 4; }), INVALID, FAILED },

                OrderCase { "TransmitForeignInterface", PXE_OPCODE_TRANSMIT, Cdb ([](PXE_CDB &C) { C.IFnum = 1; }), INVALID, FAILED },
                OrderCase { "TransmitStatCodeNotPreset", PXE_OPCODE_TRANSMIT, Busy ([](PXE_CDB &C) { C.StatCode = 1; }), INVALID, FAILED },
                OrderCase { "TransmitCpbSizeWithoutAddress", PXE_OPCODE_TRANSMIT, Cdb ([](PXE_CDB &C) { C.CPBaddr = 0; }), INVALID, FAILED },
                OrderCase { "TransmitWithDb", PXE_OPCODE_TRANSMIT, Busy ([](PXE_CDB &C) { C.DBaddr = SOME_BLOCK; C.DBsize = 8; }), INVALID, FAILED },
                OrderCase { "TransmitDbAddressWithoutSize", PXE_OPCODE_TRANSMIT, Cdb ([](PXE_CDB &C) { C.DBaddr = SOME_BLOCK; }), INVALID, FAILED },
                OrderCase { "TransmitStarted", PXE_OPCODE_TRANSMIT, InState (STARTED), NOT_INIT, FAILED },
                OrderCase { "TransmitStateBeforeCpbSize", PXE_OPCODE_TRANSMIT, InState (STARTED, NoCpb), NOT_INIT, FAILED },
                OrderCase { "TransmitStateBeforeBusy", PXE_OPCODE_TRANSMIT, Busy (Keep, STOPPED), NOT_START, FAILED },
                OrderCase { "TransmitCpbSizeBeforeBusy", PXE_OPCODE_TRANSMIT, Busy (NoCpb), INVALID, FAILED },
                OrderCase { "TransmitBusy", PXE_OPCODE_TRANSMIT, Busy (), BUSY, FAILED },
                OrderCase { "TransmitBusyBeforeShortCpb", PXE_OPCODE_TRANSMIT, Busy ([](PXE_CDB &C) { C.CPBsize = 12; }), BUSY, FAILED },
                OrderCase { "TransmitShortCpb", PXE_OPCODE_TRANSMIT, Cdb ([](PXE_CDB &C) { C.CPBsize = 12; }), INVALID, FAILED },

                OrderCase { "ReceiveStatFlagsNotPreset", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { C.StatFlags = COMPLETE; }), INVALID, FAILED },
                OrderCase { "ReceiveCpbOneShort", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { C.CPBsize = 15; }), INVALID, FAILED },
                OrderCase { "ReceiveDbOneLong", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { C.DBsize = 81; }), INVALID, FAILED },
                OrderCase { "ReceiveDbSizeWithoutAddress", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { C.DBaddr = 0; }), INVALID, FAILED },
                OrderCase { "ReceiveOpFlags", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { C.OpFlags = 1; }), INVALID, FAILED },
                OrderCase { "ReceiveOpFlagsBeforeState", PXE_OPCODE_RECEIVE, InState (STARTED, [](PXE_CDB &C) { C.OpFlags = 1; }), INVALID, FAILED },
                OrderCase { "ReceiveStarted", PXE_OPCODE_RECEIVE, InState (STARTED), NOT_INIT, FAILED },
                OrderCase { "ReceiveStopped", PXE_OPCODE_RECEIVE, InState (STOPPED), NOT_START, FAILED },
                OrderCase { "ReceiveNoFilter", PXE_OPCODE_RECEIVE, NoReceiveFilter (), NOT_INIT, FAILED },
                OrderCase { "ReceiveNoFilterBeforeBusy", PXE_OPCODE_RECEIVE, NoReceiveFilter (true), NOT_INIT, FAILED },
                OrderCase { "ReceiveBusy", PXE_OPCODE_RECEIVE, Busy (), BUSY, FAILED },
                OrderCase { "ReceiveBusyBeforeBufferAddress", PXE_OPCODE_RECEIVE, Busy ([](PXE_CDB &C) { reinterpret_cast<PXE_CPB_RECEIVE *>(C.CPBaddr)->BufferAddr = 0; }), BUSY, FAILED },
                OrderCase { "ReceiveBufferWithoutAddress", PXE_OPCODE_RECEIVE, Cdb ([](PXE_CDB &C) { reinterpret_cast<PXE_CPB_RECEIVE *>(C.CPBaddr)->BufferAddr = 0; }), INVALID, FAILED }
                ),
  [](const ::testing::TestParamInfo<OrderCase> &Info) { return std::string (Info.param.Name); }
  );

//
// The CDB each case starts from is accepted, also where the port is busy and
// the command does not look at that.
//
TEST_F (DataCommandCheckOrderTest, TheStartingCdbsAreAcceptedAndFillHeaderIgnoresBusy) {
  BringUp ();
  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 2)));

  // TRANSMIT goes ahead of GET_STATUS so that there is a sent buffer to ask for. GET_STATUS and
  // RECEIVE both write mDb, which does no harm here because its contents are not compared.
  for (UINT16 OpCode : { PXE_OPCODE_TRANSMIT, PXE_OPCODE_GET_STATUS, PXE_OPCODE_RECEIVE, PXE_OPCODE_FILL_HEADER }) {
    PXE_CDB  Cdb = AcceptedCdb (OpCode);
    // Only FILL_HEADER is sent to a busy port, as the other three would answer BUSY. The mark is
    // cleared right after the call so that it does not reach the next command.
    Adapter->AdapterBusy = (OpCode == PXE_OPCODE_FILL_HEADER) ? 1 : 0;
    CallPxeEntry (Cdb);
    Adapter->AdapterBusy = 0;
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS) << "opcode " << OpCode;
    // Masked, unlike in the refusals, because a successful GET_STATUS may report more in the other
    // bits.
    EXPECT_EQ (Cdb.StatFlags & COMPLETE, COMPLETE) << "opcode " << OpCode;
  }

  EXPECT_EQ (0, std::memcmp (mHeader, PEER_MAC, 6)) << "FILL_HEADER wrote the header while the port was busy";
  EXPECT_EQ (mBuffer.Bytes[0], StationMac ()[0]) << "RECEIVE delivered the waiting frame";
}

//
// The same accepted CDBs of the per-frame commands on a port that was
// initialized and running when boot services ended: each is refused as the
// dispatcher refuses every command then, and touches nothing.
//
TEST_F (DataCommandCheckOrderTest, AfterExitBootServicesThePerFrameCommandsAreRefused) {
  BringUp ();
  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 2)));
  P ().SignalExitBootServices ();
  std::memset (mDb, 0xAB, sizeof (mDb));

  // Read after the exit signal, so that whatever the signal itself changes is not blamed on the
  // commands.
  const UINT16  TxNextToUse = Adapter->TxNextToUse;
  const UINT16  RxNextIndex = Adapter->RxNextIndex;
  const size_t  Mappings    = Port->Pci.OutstandingMappings ();

  for (UINT16 OpCode : { PXE_OPCODE_TRANSMIT, PXE_OPCODE_GET_STATUS, PXE_OPCODE_RECEIVE }) {
    PXE_CDB  Cdb = AcceptedCdb (OpCode);
    CallPxeEntry (Cdb);
    // The test leaves UndiState alone and the CDBs are unbroken, so the exit signal is what turns
    // the success of the test above into this refusal.
    EXPECT_EQ (Cdb.StatCode, NOT_INIT) << "opcode " << OpCode;
    EXPECT_EQ (Cdb.StatFlags, FAILED) << "opcode " << OpCode;
  }

  EXPECT_EQ (Adapter->TxNextToUse, TxNextToUse) << "no frame queued";
  EXPECT_EQ (Adapter->RxNextIndex, RxNextIndex) << "no frame taken";
  EXPECT_EQ (Port->Pci.OutstandingMappings (), Mappings);
  EXPECT_EQ (mBuffer.Bytes[0], 0xAB) << "nothing copied";
  for (uint8_t Byte : mDb) {
    ASSERT_EQ (Byte, 0xAB) << "the DB is not written";
  }
}

}  // namespace
}
