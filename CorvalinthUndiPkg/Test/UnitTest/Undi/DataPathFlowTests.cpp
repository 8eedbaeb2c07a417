/** @file
  The data path end to end through the UNDI entry point: bring-up, frames
  through the controller's internal loopback and through its wire. The
  firmware network stack's own sequences run through the real SnpDxe
  (SnpDxeTests.cpp).
**/

#include "Fixtures/DataPathFixture.h"

namespace TarnUndiTest {
namespace {

const uint8_t  PEER_MAC[6]      = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };
const uint8_t  OTHER_MAC[6]     = { 0x02, 0x00, 0x5E, 0x99, 0x98, 0x97 };
const uint8_t  BROADCAST_MAC[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
const uint8_t  MCAST_MAC[6]     = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB };

using DataPathFlowTest = DataPathTest;

/// Receives one frame and checks it is Expected, of the given type.
void
ExpectReceived (
  DataPathTest                *Test,
  PXE_CDB                     Cdb,
  const PXE_DB_RECEIVE        &Db,
  const CallerBuffer          &Buffer,
  const std::vector<uint8_t>  &Expected,
  UINT8                       Type
  )
{
  // Callers pass Receive's result in the same call as Db and Buffer. That works because both are
  // references, read here after the command has filled them, whatever order the arguments are
  // evaluated in.
  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  // Stops here on a wrong length, before the contents are compared. Buffer must be at least as
  // long as Expected.
  ASSERT_EQ (Db.FrameLen, Expected.size ());
  EXPECT_EQ (std::vector<uint8_t>(Buffer.Bytes.begin (), Buffer.Bytes.begin () + Expected.size ()), Expected);
  EXPECT_EQ (Db.MediaHeaderLen, 14);
  EXPECT_EQ (Db.Type, Type);
  EXPECT_EQ (0, std::memcmp (Db.DestAddr, &Expected[0], 6));
  EXPECT_EQ (0, std::memcmp (Db.SrcAddr, &Expected[6], 6));
  // Compared as bytes, so Protocol is expected in wire order: type 0x0800 is stored as 08 00,
  // without a swap.
  EXPECT_EQ (0, std::memcmp (&Db.Protocol, &Expected[12], 2));
}

TEST_F (DataPathFlowTest, FramesComeBackThroughLoopbackByteIdenticalAndTyped) {
  BringUp ();
  EnableModelLoopback ();

  struct Case {
    const uint8_t    *Destination;
    size_t           Length;
    UINT8            Type;
  };
  // A null destination stands for the station address, which is asked of the fixture at run time.
  // 60 and 1514 are the smallest and largest untagged Ethernet frames without their checksum.
  const Case  Cases[] = {
    { nullptr,       64,   PXE_FRAME_TYPE_UNICAST     },
    { BROADCAST_MAC, 342,  PXE_FRAME_TYPE_BROADCAST   },
    { nullptr,       1514, PXE_FRAME_TYPE_UNICAST     },
    { BROADCAST_MAC, 60,   PXE_FRAME_TYPE_BROADCAST   },
  };

  // Changes with each frame, so that an earlier frame delivered again would not match.
  uint8_t  Seed = 1;
  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.Length);
    CallerBuffer  Frame{ MakeFrame ((Each.Destination != nullptr) ? Each.Destination : StationMac (), PEER_MAC, 0x0800, Each.Length, Seed++) };

    PXE_CDB  Sent = Transmit (Frame);
    ASSERT_EQ (Sent.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Sent.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);

    PXE_DB_GET_STATUS  Status;
    // Sent before RECEIVE, while the looped frame is still waiting, so one answer holds both the
    // finished transmit buffer and the length of the next frame.
    PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
    ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN, 0);
    // The size is written back as the part filled: 8 bytes in front of the list and one 8-byte
    // buffer address.
    EXPECT_EQ (Cdb.DBsize, 16);
    EXPECT_EQ (Status.TxBuffer[0], Frame.Address ());
    EXPECT_EQ (Status.RxFrameLen, Each.Length);

    CallerBuffer    Buffer{ std::vector<uint8_t>(2048, 0xEE) };
    PXE_DB_RECEIVE  Db;
    ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Frame.Bytes, Each.Type);
    EXPECT_EQ (Buffer.Bytes[Each.Length], 0xEE) << "nothing written past the frame";
  }

  PXE_DB_RECEIVE  Db;
  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  // The four frames were each received once, so nothing may be left over.
  EXPECT_EQ (Receive (Buffer, &Db, 2048).StatCode, PXE_STATCODE_NO_DATA);
  EXPECT_EQ (Port->Model.Stats ().LoopbackFrames, 4u);
  EXPECT_TRUE (Port->Transmitted.empty ());
}

TEST_F (DataPathFlowTest, FramesGoOutOnTheWireAndComeInFromIt) {
  BringUp ();

  CallerBuffer  Out{ MakeFrame (PEER_MAC, StationMac (), 0x86DD, 1514, 9) };
  ASSERT_EQ (Transmit (Out).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Port->Transmitted.front (), Out.Bytes);
  Port->Transmitted.pop_front ();

  struct Case {
    const uint8_t    *Destination;
    bool             Accepted;
    UINT8            Type;
  };
  // No filter command is sent in this test, so only the station and broadcast addresses that
  // BringUp leaves enabled get in. The type of a refused frame is never compared.
  const Case  Cases[] = {
    { nullptr,       true,  PXE_FRAME_TYPE_UNICAST   },
    { BROADCAST_MAC, true,  PXE_FRAME_TYPE_BROADCAST },
    { OTHER_MAC,     false, 0                        },
    { MCAST_MAC,     false, 0                        },
  };

  for (const Case &Each : Cases) {
    std::vector<uint8_t>  In = MakeFrame ((Each.Destination != nullptr) ? Each.Destination : StationMac (), PEER_MAC, 0x0806, 98, 3);
    EXPECT_EQ (Port->Receive (In), Each.Accepted);
    if (!Each.Accepted) {
      continue;
    }

    CallerBuffer    Buffer{ std::vector<uint8_t>(1600) };
    PXE_DB_RECEIVE  Db;
    ExpectReceived (this, Receive (Buffer, &Db, 1600), Db, Buffer, In, Each.Type);
  }

  PXE_DB_GET_STATUS  Status;
  PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  // The frame sent at the start is still reported after the receives in between, since no
  // GET_STATUS has collected it yet.
  EXPECT_EQ (Status.TxBuffer[0], Out.Address ());
  EXPECT_EQ (Cdb.DBsize, 16);
}

TEST_F (DataPathFlowTest, PromiscuousAndFilteredMulticastFramesAreTypedByTheirDestination) {
  BringUp ();

  // The list holds one address, and the CPB size passed below covers just that entry. The address
  // fills the first 6 bytes of its slot and the rest stays zero.
  PXE_CPB_RECEIVE_FILTERS  List;
  std::memset (&List, 0, sizeof (List));
  std::memcpy (&List.MCastList[0], MCAST_MAC, 6);
  PXE_CDB  Cdb = Command (
                   PXE_OPCODE_RECEIVE_FILTERS,
                   PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST,
                   &List,
                   sizeof (PXE_MAC_ADDR)
                   );
  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // 0xC000 is command complete. The low bits are the filters now on: unicast 1, broadcast 2 and
  // filtered multicast 4, which makes 7. The first two were on before this command.
  EXPECT_EQ (Cdb.StatFlags, 0xC007);

  std::vector<uint8_t>  Multicast = MakeFrame (MCAST_MAC, PEER_MAC, 0x0800, 120, 5);
  ASSERT_TRUE (Port->Receive (Multicast));

  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Db;
  ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Multicast, PXE_FRAME_TYPE_MULTICAST);

  // Enabling adds to what is on: promiscuous is 8, and 7 + 8 gives 0xF. Filtered multicast stays
  // on though no list is sent again.
  ASSERT_EQ (
    Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS).StatFlags,
    0xC00F
    );
  std::vector<uint8_t>  Foreign = MakeFrame (OTHER_MAC, PEER_MAC, 0x0800, 200, 6);
  // The wire test above has this same destination refused, so it is the promiscuous filter that
  // lets the frame in, and its type says so.
  ASSERT_TRUE (Port->Receive (Foreign));
  ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Foreign, PXE_FRAME_TYPE_PROMISCUOUS);
}

}
}
