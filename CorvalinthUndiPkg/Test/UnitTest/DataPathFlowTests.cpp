/** @file
  The data path end to end through the UNDI entry point: bring-up, frames
  through the controller's internal loopback and through its wire, and the
  firmware network stack's own command sequences.
**/

#include <set>

#include "DataPathFixture.h"

namespace DataPath {
namespace {

// The lowest bit of the first octet marks a group address: 0x02 makes the peer and the other
// station unicast, while 0x01 and 0xFF are multicast and broadcast.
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
  // A failed ASSERT returns from this helper but not from the test that called it, so a caller
  // carries on after a fatal failure here.
  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  // The length must match before the bytes are compared, and the caller's buffer must hold at
  // least Expected.size () bytes, because the copy below takes that many from it.
  ASSERT_EQ (Db.FrameLen, Expected.size ());
  EXPECT_EQ (std::vector<uint8_t>(Buffer.Bytes.begin (), Buffer.Bytes.begin () + Expected.size ()), Expected);
  EXPECT_EQ (Db.MediaHeaderLen, 14);
  EXPECT_EQ (Db.Type, Type);
  // The fields are compared with the raw header: destination in bytes 0 to 5, source in 6 to 11
  // and type in 12 and 13. Protocol is compared as bytes, so it has to stay in network order.
  EXPECT_EQ (0, std::memcmp (Db.DestAddr, &Expected[0], 6));
  EXPECT_EQ (0, std::memcmp (Db.SrcAddr, &Expected[6], 6));
  EXPECT_EQ (0, std::memcmp (&Db.Protocol, &Expected[12], 2));
}

TEST_F (DataPathFlowTest, FramesComeBackThroughLoopbackByteIdenticalAndTyped) {
  BringUp ();
  EnableModelLoopback ();

  struct Case {
    // Null stands for the station's own address, which is looked up from the port at run time and
    // so can't be written into the table.
    const uint8_t    *Destination;
    size_t           Length;
    UINT8            Type;
  };
  // The lengths include both ends of the Ethernet range without the frame check sequence, 60 and
  // 1514 bytes. The full-size frame is followed by the smallest one, so leftovers of a longer
  // frame would show.
  const Case  Cases[] = {
    { nullptr,       64,   PXE_FRAME_TYPE_UNICAST     },
    { BROADCAST_MAC, 342,  PXE_FRAME_TYPE_BROADCAST   },
    { nullptr,       1514, PXE_FRAME_TYPE_UNICAST     },
    { BROADCAST_MAC, 60,   PXE_FRAME_TYPE_BROADCAST   },
  };

  // A new seed for each frame gives it its own contents, so a stale buffer can't pass for the
  // frame expected.
  uint8_t  Seed = 1;
  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.Length);
    CallerBuffer  Frame{ MakeFrame ((Each.Destination != nullptr) ? Each.Destination : StationMac (), PEER_MAC, 0x0800, Each.Length, Seed++) };

    PXE_CDB  Sent = Transmit (Frame);
    ASSERT_EQ (Sent.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Sent.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);

    PXE_DB_GET_STATUS  Status;
    PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
    ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN, 0);
    // The DB is an 8-byte head plus 8 bytes for each returned address, so 16 means exactly one
    // transmitted buffer came back.
    EXPECT_EQ (Cdb.DBsize, 16);
    EXPECT_EQ (Status.TxBuffer[0], Frame.Address ());
    // The looped frame is already waiting when the status is read, so RxFrameLen gives its length
    // before RECEIVE takes it.
    EXPECT_EQ (Status.RxFrameLen, Each.Length);

    // The buffer is larger than any frame in the table and filled with 0xEE, which makes a write
    // past the frame's end visible in the byte after it.
    CallerBuffer    Buffer{ std::vector<uint8_t>(2048, 0xEE) };
    PXE_DB_RECEIVE  Db;
    // Receive runs while the arguments are evaluated. Db and Buffer are passed by reference, so
    // the helper sees them already filled.
    ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Frame.Bytes, Each.Type);
    EXPECT_EQ (Buffer.Bytes[Each.Length], 0xEE) << "nothing written past the frame";
  }

  PXE_DB_RECEIVE  Db;
  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  // One more RECEIVE after the loop finds nothing, so no frame was delivered twice. The counters
  // below then show that all four went through the loopback and none reached the wire.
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
  // BringUp leaves unicast and broadcast reception on, so the other station's address and a
  // multicast address that isn't on any list are turned away by the controller.
  const Case  Cases[] = {
    { nullptr,       true,  PXE_FRAME_TYPE_UNICAST   },
    { BROADCAST_MAC, true,  PXE_FRAME_TYPE_BROADCAST },
    { OTHER_MAC,     false, 0                        },
    { MCAST_MAC,     false, 0                        },
  };

  for (const Case &Each : Cases) {
    std::vector<uint8_t>  In = MakeFrame ((Each.Destination != nullptr) ? Each.Destination : StationMac (), PEER_MAC, 0x0806, 98, 3);
    EXPECT_EQ (Port->Receive (In), Each.Accepted);
    // A refused frame puts nothing in the ring, so there is nothing to receive for it. The next
    // accepted frame must still be the first one found.
    if (!Each.Accepted) {
      continue;
    }

    CallerBuffer    Buffer{ std::vector<uint8_t>(1600) };
    PXE_DB_RECEIVE  Db;
    ExpectReceived (this, Receive (Buffer, &Db, 1600), Db, Buffer, In, Each.Type);
  }

  // The transmit completion is collected after the receives, which shows that RECEIVE does not
  // consume it: the address of Out is still reported.
  PXE_DB_GET_STATUS  Status;
  PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  EXPECT_EQ (Status.TxBuffer[0], Out.Address ());
  EXPECT_EQ (Cdb.DBsize, 16);
}

TEST_F (DataPathFlowTest, PromiscuousAndFilteredMulticastFramesAreTypedByTheirDestination) {
  BringUp ();

  PXE_CPB_RECEIVE_FILTERS  List;
  // The address fills the first 6 bytes of a larger PXE_MAC_ADDR slot, and clearing the list keeps
  // the rest of the slot zero. The CPB size of one such slot tells the driver that the list has
  // one entry.
  std::memset (&List, 0, sizeof (List));
  std::memcpy (&List.MCastList[0], MCAST_MAC, 6);
  PXE_CDB  Cdb = Command (
                   PXE_OPCODE_RECEIVE_FILTERS,
                   PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST,
                   &List,
                   sizeof (PXE_MAC_ADDR)
                   );
  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // ENABLE adds to the filters in force instead of replacing them. 0xC000 is command complete, and
  // the low bits 0x7 are unicast (1) and broadcast (2) from BringUp plus filtered multicast (4).
  // Promiscuous adds 8 below, which gives 0xC00F.
  EXPECT_EQ (Cdb.StatFlags, 0xC007);

  std::vector<uint8_t>  Multicast = MakeFrame (MCAST_MAC, PEER_MAC, 0x0800, 120, 5);
  ASSERT_TRUE (Port->Receive (Multicast));

  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Db;
  ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Multicast, PXE_FRAME_TYPE_MULTICAST);

  ASSERT_EQ (
    Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS).StatFlags,
    0xC00F
    );
  // The frame is unicast to another station, so it gets in through the promiscuous filter alone
  // and is typed accordingly.
  std::vector<uint8_t>  Foreign = MakeFrame (OTHER_MAC, PEER_MAC, 0x0800, 200, 6);
  ASSERT_TRUE (Port->Receive (Foreign));
  ExpectReceived (this, Receive (Buffer, &Db, 2048), Db, Buffer, Foreign, PXE_FRAME_TYPE_PROMISCUOUS);
}

/// The firmware's SNP driver over the port: its calls, in its order, with its CPB and DB layout.
class SnpSequenceTest : public DataPathTest {
protected:
  /// SnpDxe keeps CPB and DB in one page: CPB at offset 0, DB at 2048.
  struct alignas (4096) SnpPage {
    uint8_t    Cpb[2048];
    uint8_t    Db[2048];
  };

  SnpPage  Page;

  // Clears the CPB half and returns it as the wanted type, so no field of the last command leaks
  // into the next. All commands share this one page: a second call wipes what an earlier pointer
  // refers to, so a CPB must be filled and sent before the next is requested.
  template <typename T>
  T *
  Cpb (
    )
  {
    std::memset (Page.Cpb, 0, sizeof (Page.Cpb));
    return reinterpret_cast<T *>(Page.Cpb);
  }

  // The counterpart for the DB half. It has to be called before the command, since calling it
  // afterwards would erase the result.
  template <typename T>
  T *
  Db (
    )
  {
    std::memset (Page.Db, 0, sizeof (Page.Db));
    return reinterpret_cast<T *>(Page.Db);
  }

  // Passes the page's CPB and DB addresses even when their sizes are 0. Commands that need a null
  // CPB address go through Command directly instead.
  PXE_CDB
  Snp (
    UINT16  OpCode,
    UINT16  OpFlags,
    UINT16  CpbSize,
    UINT16  DbSize
    )
  {
    return Command (OpCode, OpFlags, Page.Cpb, CpbSize, Page.Db, DbSize);
  }

  /// SnpDxe's Start and Initialize: START, GET_INIT_INFO, INITIALIZE, STATION_ADDRESS read.
  void
  SnpInitialize (
    )
  {
    // START hands over the callbacks and the identifier. The recording functions count their
    // calls, which lets a test check at the end that blocking was balanced and that the identifier
    // came back unchanged.
    auto  *Start = Cpb<PXE_CPB_START_31>();
    Start->Delay     = reinterpret_cast<UINT64>(&RecordingDelay);
    Start->Block     = reinterpret_cast<UINT64>(&RecordingBlock);
    Start->Unique_ID = CALLER_UNIQUE_ID;
    ASSERT_EQ (Snp (PXE_OPCODE_START, 0, sizeof (PXE_CPB_START_31), 0).StatCode, PXE_STATCODE_SUCCESS);

    Db<PXE_DB_GET_INIT_INFO>();
    PXE_CDB  Info = Snp (PXE_OPCODE_GET_INIT_INFO, 0, 0, sizeof (PXE_DB_GET_INIT_INFO));
    ASSERT_EQ (Info.StatCode, PXE_STATCODE_SUCCESS);
    ASSERT_EQ (Info.StatFlags & 0x3, 0x3) << "cable detection and no-media reporting";

    Cpb<PXE_CPB_INITIALIZE>();
    Db<PXE_DB_INITIALIZE>();
    PXE_CDB  Init = Snp (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, sizeof (PXE_CPB_INITIALIZE), sizeof (PXE_DB_INITIALIZE));
    ASSERT_EQ (Init.StatCode, PXE_STATCODE_SUCCESS);
    // The flags must equal command complete exactly, so a no-media bit would fail the check even
    // though cable detection was declined.
    EXPECT_EQ (Init.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);

    auto     *Address = Db<PXE_DB_STATION_ADDRESS>();
    PXE_CDB  Station  = Command (PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_READ, nullptr, 0, Page.Db, sizeof (PXE_DB_STATION_ADDRESS));
    ASSERT_EQ (Station.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (0, std::memcmp (Address->StationAddr, StationMac (), 6));
    EXPECT_EQ (0, std::memcmp (Address->PermanentAddr, StationMac (), 6));
    EXPECT_EQ (0, std::memcmp (Address->BroadcastAddr, BROADCAST_MAC, 6));
  }

  /// SnpDxe's Transmit of a frame MNP hands without its header: FILL_HEADER fragmented, then TRANSMIT OpFlags 0.
  PXE_CDB
  SnpTransmit (
    CallerBuffer  &Frame,
    const uint8_t Destination[6],
    uint16_t      Protocol
    )
  {
    auto  *Fill = Cpb<PXE_CPB_FILL_HEADER_FRAGMENTED>();
    std::memcpy (Fill->SrcAddr, StationMac (), 6);
    std::memcpy (Fill->DestAddr, Destination, 6);
    Fill->PacketLen          = static_cast<UINT32>(Frame.Bytes.size ());
    // The protocol goes into the CPB in network byte order: 0x0800 becomes 0x0008, which a
    // little-endian machine stores as the bytes 08 00.
    Fill->Protocol           = static_cast<UINT16>((Protocol >> 8) | (Protocol << 8));
    Fill->MediaHeaderLen     = 14;
    Fill->FragCnt            = 2;
    // The frame is described as two pieces of one buffer, 14 header bytes and the rest.
    // FILL_HEADER writes the header into the frame itself, so the buffer must be at least 14 bytes
    // long and its first 14 bytes are replaced.
    Fill->FragDesc[0].FragAddr = Frame.Address ();
    Fill->FragDesc[0].FragLen  = 14;
    Fill->FragDesc[1].FragAddr = Frame.Address () + 14;
    Fill->FragDesc[1].FragLen  = static_cast<UINT32>(Frame.Bytes.size () - 14);
    PXE_CDB  Header = Snp (PXE_OPCODE_FILL_HEADER, PXE_OPFLAGS_FILL_HEADER_FRAGMENTED, sizeof (PXE_CPB_FILL_HEADER_FRAGMENTED), 0);
    // EXPECT is used because an ASSERT can't return from a function that has a result.
    EXPECT_EQ (Header.StatCode, PXE_STATCODE_SUCCESS);

    // Reusing the page wipes the header CPB, which is possible here because FILL_HEADER has
    // already returned.
    auto  *Send = Cpb<PXE_CPB_TRANSMIT>();
    Send->FrameAddr      = Frame.Address ();
    // DataLen leaves out the header, which is given separately: a 1514-byte frame has a DataLen of
    // 1500.
    Send->DataLen        = static_cast<UINT32>(Frame.Bytes.size () - 14);
    Send->MediaheaderLen = 14;
    return Snp (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_WHOLE, sizeof (PXE_CPB_TRANSMIT), 0);
  }

  /// SnpDxe's GetStatus: a whole DB, transmitted buffers and media status; returns the harvested addresses.
  std::vector<UINT64>
  SnpGetStatus (
    UINT32  *RxFrameLen = nullptr
    )
  {
    auto     *Status = Db<PXE_DB_GET_STATUS>();
    PXE_CDB  Cdb     = Snp (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS | PXE_OPFLAGS_GET_MEDIA_STATUS, 0, sizeof (PXE_DB_GET_STATUS));
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA, 0);
    if (RxFrameLen != nullptr) {
      *RxFrameLen = Status->RxFrameLen;
    }

    std::vector<UINT64>  Harvested;
    if ((Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) == 0) {
      EXPECT_GE (Cdb.DBsize, 16);
      // The number of addresses follows from the size written: after the 8-byte head each takes 8
      // bytes, so a DBsize of 24 yields two.
      for (UINT16 Index = 0; Index < (Cdb.DBsize - 8) / 8; Index++) {
        Harvested.push_back (Status->TxBuffer[Index]);
      }
    } else {
      EXPECT_EQ (Cdb.DBsize, 8);
    }

    return Harvested;
  }

  /// The WaitForPacket timer: GET_STATUS with OpFlags 0 and an 8-byte DB.
  UINT32
  SnpPollForPacket (
    )
  {
    auto     *Status = Db<PXE_DB_GET_STATUS>();
    PXE_CDB  Cdb     = Snp (PXE_OPCODE_GET_STATUS, 0, 0, 8);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
    // Db cleared the whole half, so a nonzero byte at offset 8 could only have been written by the
    // command beyond the size it was given.
    EXPECT_EQ (Page.Db[8], 0) << "nothing beyond the 8-byte DB";
    return Status->RxFrameLen;
  }
};

TEST_F (SnpSequenceTest, EveryTransmittedFrameComesBackExactlyOnceAndReceivedFramesMatch) {
  SnpInitialize ();
  EnableModelLoopback ();

  auto  *Filters = Cpb<PXE_CPB_RECEIVE_FILTERS>();
  std::memcpy (&Filters->MCastList[0], MCAST_MAC, 6);
  PXE_CDB  Enable = Snp (
                      PXE_OPCODE_RECEIVE_FILTERS,
                      PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST |
                      PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST,
                      sizeof (PXE_MAC_ADDR),
                      0
                      );
  ASSERT_EQ (Enable.StatCode, PXE_STATCODE_SUCCESS);

  //
  // More frames than the ring holds, MNP style: transmit until QUEUE_FULL,
  // then drain GetStatus and retry; every frame is received back in order.
  //
  constexpr int               FRAMES = 300;
  constexpr int               QUEUE_FULL_RETRIES = 4;
  std::vector<CallerBuffer>   Frames;
  // Room for all 300 is reserved up front, so push_back does not relocate the CallerBuffer objects
  // while the controller still works on earlier frames.
  Frames.reserve (FRAMES);
  // An address enters Outstanding once TRANSMIT has accepted its frame and moves to Returned when
  // GET_STATUS reports it. Returned is not emptied, so a second report of the same address fails.
  std::set<UINT64>            Outstanding;
  std::set<UINT64>            Returned;
  int                         Received = 0;
  int                         QueueFullSeen = 0;

  // First takes back the transmitted addresses, then receives until the poll reports no waiting
  // frame. A failed ASSERT inside leaves the lambda only, not the test.
  auto  Harvest = [&] () {
          UINT32  Pending = 0;
          for (UINT64 Address : SnpGetStatus (&Pending)) {
            EXPECT_EQ (Outstanding.erase (Address), 1u) << "unknown or repeated address " << std::hex << Address;
            EXPECT_TRUE (Returned.insert (Address).second);
          }

          while (SnpPollForPacket () != 0) {
            auto            *Rx = Cpb<PXE_CPB_RECEIVE>();
            CallerBuffer    Buffer{ std::vector<uint8_t>(1514) };
            Rx->BufferAddr = Buffer.Address ();
            Rx->BufferLen  = 1514;
            PXE_CDB  Cdb = Command (PXE_OPCODE_RECEIVE, 0, Page.Cpb, sizeof (PXE_CPB_RECEIVE), Page.Db, sizeof (PXE_DB_RECEIVE));
            ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
            auto  *Db = reinterpret_cast<PXE_DB_RECEIVE *>(Page.Db);
            ASSERT_LT (Received, FRAMES);
            // Frames come back in the order they were sent, so the count received so far is also
            // the index of the next one expected. The check above keeps that index inside the 300
            // frames.
            const std::vector<uint8_t>  &Expected = Frames[Received].Bytes;
            ASSERT_EQ (Db->FrameLen, Expected.size ());
            EXPECT_EQ (std::vector<uint8_t>(Buffer.Bytes.begin (), Buffer.Bytes.begin () + Db->FrameLen), Expected);
            // The same rule as in the sending loop: frames 2, 5, 8 and so on went to the broadcast
            // address.
            EXPECT_EQ (Db->Type, (Received % 3 == 2) ? PXE_FRAME_TYPE_BROADCAST : PXE_FRAME_TYPE_UNICAST);
            Received++;
          }
        };

  for (int Index = 0; Index < FRAMES; Index++) {
    // Sizes run from 60 to 1514, the size of the receive buffer in Harvest: index 0 gives 60,
    // index 39 gives 1503, and index 40 wraps to 85. The fill byte is the index modulo 256, and
    // the first 14 bytes are later overwritten by the header.
    std::vector<uint8_t>  Payload (60 + (Index * 37) % 1455, static_cast<uint8_t>(Index));
    Frames.push_back (CallerBuffer{ Payload });
    const uint8_t  *Destination = (Index % 3 == 2) ? BROADCAST_MAC : StationMac ();

    //
    // One harvest frees every frame the controller has sent; a ring that
    // stays full after a few means nothing is being sent, and the test
    // ends instead of spinning.
    //
    PXE_CDB  Sent = SnpTransmit (Frames.back (), Destination, 0x0800);
    for (int Retry = 0; (Sent.StatCode == PXE_STATCODE_QUEUE_FULL) && (Retry < QUEUE_FULL_RETRIES); Retry++) {
      QueueFullSeen++;
      Harvest ();
      Sent = SnpTransmit (Frames.back (), Destination, 0x0800);
    }

    ASSERT_EQ (Sent.StatCode, PXE_STATCODE_SUCCESS) << Index;
    // Recorded after acceptance, so a frame refused with QUEUE_FULL is not yet expected back
    // during the harvests of its own retries.
    Outstanding.insert (Frames.back ().Address ());
    // After frames 49, 99 and so on up to 299 the ring is harvested regardless of how full it is,
    // so completions are also collected outside the QUEUE_FULL path.
    if (Index % 50 == 49) {
      Harvest ();
    }
  }

  // The loop is bounded, so a frame that is not returned ends in a failed check below rather than
  // an endless wait.
  for (int Drain = 0; Drain < FRAMES && !Outstanding.empty (); Drain++) {
    Harvest ();
  }

  EXPECT_TRUE (Outstanding.empty ());
  EXPECT_TRUE (SnpGetStatus ().empty ()) << "nothing comes back twice";
  EXPECT_EQ (Returned.size (), static_cast<size_t>(FRAMES));
  EXPECT_EQ (Received, FRAMES);
  EXPECT_GT (QueueFullSeen, 0) << "the ring filled up at least once";
  // Each block was matched by an unblock and the depth never passed one, so the driver did not
  // nest its critical sections. The task priority must also be back where the caller had it.
  EXPECT_EQ (gCallbacks.BlockOn, gCallbacks.BlockOff);
  EXPECT_EQ (gCallbacks.MaxBlockDepth, 1);
  EXPECT_EQ (gCallbacks.LastUniqueId, CALLER_UNIQUE_ID);
  EXPECT_EQ (P ().CurrentTpl (), TPL_APPLICATION);

  //
  // RECEIVE_FILTERS: DISABLE with RESET_MCAST_LIST, then READ.
  //
  PXE_CDB  Disable = Snp (
                       PXE_OPCODE_RECEIVE_FILTERS,
                       PXE_OPFLAGS_RECEIVE_FILTER_DISABLE | PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST |
                       PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST,
                       0,
                       0
                       );
  EXPECT_EQ (Disable.StatCode, PXE_STATCODE_SUCCESS);
  // Removing filtered multicast (4) from the 0x7 enabled earlier leaves unicast and broadcast,
  // 0x3. The READ that follows must report the same, since it changes nothing.
  EXPECT_EQ (Disable.StatFlags, 0xC003);
  EXPECT_EQ (Adapter->McastCount, 0);
  Db<PXE_DB_RECEIVE_FILTERS>();
  PXE_CDB  Read = Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_READ, nullptr, 0, Page.Db, sizeof (PXE_DB_RECEIVE_FILTERS));
  EXPECT_EQ (Read.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Read.StatFlags, 0xC003);
}

TEST_F (SnpSequenceTest, AfterShutdownTheCallerMayFreeItsFramesNoDmaReachesThem) {
  SnpInitialize ();
  ASSERT_EQ (
    Snp (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST, 0, 0).StatCode,
    PXE_STATCODE_SUCCESS
    );

  //
  // Frames sent and never harvested: their mappings must not outlive SHUTDOWN.
  //
  Port->Model.SetLinkUp (false);
  {
    // The inner block sets the frames' lifetime: they are freed at its end, after SHUTDOWN. A
    // transfer that still used one of them would then hit an address that is no longer mapped. The
    // link is taken down first so that the frames stay in the ring.
    std::vector<CallerBuffer>  Frames;
    for (int Index = 0; Index < 5; Index++) {
      Frames.push_back (CallerBuffer{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 200, static_cast<uint8_t>(Index)) });
      ASSERT_EQ (SnpTransmit (Frames.back (), PEER_MAC, 0x0800).StatCode, PXE_STATCODE_SUCCESS);
    }

    // Four mappings belong to the port itself and one more to each of the five frames waiting in
    // the ring. SHUTDOWN has to release the five and keep the four, which the next session uses
    // again.
    EXPECT_EQ (Port->Pci.OutstandingMappings (), 4u + 5u);
    PXE_CDB  Down = Snp (PXE_OPCODE_SHUTDOWN, 0, 0, 0);
    ASSERT_EQ (Down.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Port->Pci.OutstandingMappings (), 4u) << "only the port's own buffers stay mapped";
  }

  Port->Model.SetLinkUp (true);
  // The link is up again here, so the frame is refused because reception is off, not for want of a
  // link.
  ASSERT_EQ (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 100, 1)), false) << "reception is off";
  // The transmit ring must be disabled as well; otherwise the returning link could let the
  // controller go on with the old frames.
  EXPECT_EQ (RegRead32 (Adapter, Regs::TX_RING_CONTROL) & 1, 0u);
  EXPECT_EQ (Port->Model.Stats ().DmaFaults, 0u);

  //
  // SnpDxe starts over: the next session works on fresh rings.
  //
  Cpb<PXE_CPB_INITIALIZE>();
  // INITIALIZE comes without a new START, since SHUTDOWN ends the initialised state and leaves the
  // port started. The DB size is 0 because this caller asks for no results.
  ASSERT_EQ (Snp (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, sizeof (PXE_CPB_INITIALIZE), 0).StatCode, PXE_STATCODE_SUCCESS);
  CallerBuffer  Again{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 128, 7) };
  ASSERT_EQ (SnpTransmit (Again, PEER_MAC, 0x0800).StatCode, PXE_STATCODE_SUCCESS);
  // Exactly one frame on the wire means that none of the five abandoned frames was sent by the new
  // session.
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Port->Transmitted.front (), Again.Bytes);
  // The status likewise returns the new frame's address alone; the five old addresses are not
  // reported after the restart.
  EXPECT_EQ (SnpGetStatus (), std::vector<UINT64>{ Again.Address () });
  // The session is closed in the protocol's order, SHUTDOWN before STOP, and the fault count is
  // read last so that it covers both sessions and their shutdowns.
  ASSERT_EQ (Snp (PXE_OPCODE_SHUTDOWN, 0, 0, 0).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Snp (PXE_OPCODE_STOP, 0, 0, 0).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Port->Model.Stats ().DmaFaults, 0u);
}

}
}
