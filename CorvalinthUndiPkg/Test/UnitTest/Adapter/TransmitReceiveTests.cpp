/** @file
  Transmit and receive paths at their edges: descriptor contents, a full
  ring, reclaim, fragmented frames and their slots, mapping failures,
  blocking transmits, and received frames that are short, long, broken or
  lying about their length.
**/

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/UndiCdb.h"
#include "Descriptors.h"

namespace TarnUndiTest {
namespace {

// The lowest bit of the first byte is clear, so this is a unicast address. It is the destination
// of the transmitted frames and, except where a test builds its own source address, the source of
// the received ones.
const uint8_t  PEER_MAC[6] = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };

using TransmitTest = DataPathTest;
using ReceiveTest  = DataPathTest;
using TarnModel::AccessKind;

// The baseline for the mapping checks: a count above it means that frames or fragments are still
// mapped, and a return to it means that nothing leaked.
constexpr size_t  PORT_MAPPINGS = 4;   ///< The port's own rings, status block and receive buffers.

// Sends one 60-byte frame through slot 0 and reads back the descriptor the driver wrote, then
// compares what left the port with the caller's bytes.
TEST_F (TransmitTest, DescriptorCarriesTheMappedAddressLengthsAndCommandBits) {
  BringUp ();
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 60, 1) };

  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  volatile TxDescriptor  *Descriptor = TxRingEntry (Adapter, 0);
  // The low 16 bits are the byte count, 0x3C = 60. The bits above them are the command bits for a
  // descriptor that ends its frame.
  EXPECT_EQ (Descriptor->CommandLength, 0x0B00003Cu);
  EXPECT_EQ (Descriptor->Status, 0x5C000u | TX_STATUS_DONE) << "46 << 13, and done once sent";
  EXPECT_NE (Descriptor->BufferAddress, Frame.Address ()) << "the device address of the mapping, not the host address";
  // The slot keeps the same device address as the descriptor, which is how reclaim later finds and
  // releases the mapping.
  EXPECT_EQ (Descriptor->BufferAddress, Adapter->TxSlots[0].DeviceAddress);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Port->Transmitted.front (), Frame.Bytes);
}

//
// The controller sends from its head up to the tail: with every slot in use
// the tail would equal the head and the ring would look empty, so one slot
// stays free. The ring holds as many frames as GET_INIT_INFO reports.
//
constexpr int  TX_RING_CAPACITY = TX_RING_SIZE - 1;

// Fills the ring to its reported capacity while the controller is held, then offers one frame
// more. The refusal must leave ring memory, registers and mappings as they were, and the queued
// frames must still go out and come back in order.
TEST_F (TransmitTest, AFullRingAnswersQueueFullWithoutTouchingRingOrDoorbell) {
  BringUp ();
  PXE_DB_GET_INIT_INFO  Info;
  ASSERT_EQ (Command (PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, &Info, sizeof (Info)).StatCode, PXE_STATCODE_SUCCESS);
  // The capacity is taken from the driver's own answer, so the test also proves that the number
  // reported to callers can really be queued.
  const int  Capacity = Info.TxBufCnt;
  HoldTransmitter ();
  std::vector<CallerBuffer>  Frames;
  // One frame more than the capacity; the last is the one to be refused, and it is sent again at
  // the end once there is room.
  for (int Index = 0; Index < Capacity + 1; Index++) {
    Frames.push_back (CallerBuffer{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 64, static_cast<uint8_t>(Index)) });
  }

  for (int Index = 0; Index < Capacity; Index++) {
    ASSERT_EQ (Transmit (Frames[Index]).StatCode, PXE_STATCODE_SUCCESS) << Index;
  }

  UINT8  Ring[TX_RING_BYTES];
  // A copy of the ring taken before the refused frame, and an emptied access log, let the checks
  // below see a stray write to either memory or registers.
  CopyMem (Ring, reinterpret_cast<VOID *>(Adapter->TxRing.HostAddress), sizeof (Ring));
  Port->Model.ClearAccessLog ();

  PXE_CDB  Full = Transmit (Frames[Capacity]);
  EXPECT_EQ (Full.StatCode, PXE_STATCODE_QUEUE_FULL);
  EXPECT_EQ (Full.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u) << "no register access";
  EXPECT_EQ (0, CompareMem (Ring, reinterpret_cast<VOID *>(Adapter->TxRing.HostAddress), sizeof (Ring)));
  // One mapping for each queued frame and none for the refused one.
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS + Capacity);

  //
  // The controller catches up: all of them go out and come back, oldest first, 32 per GET_STATUS.
  //
  ReleaseTransmitter ();
  std::vector<UINT64>  Returned;
  // Five rounds at up to 32 addresses leave room for 160, which covers the whole ring; rounds
  // after the last buffer simply add nothing.
  for (int Round = 0; Round < 5; Round++) {
    PXE_DB_GET_STATUS  Status;
    PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
    // DBsize comes back as the bytes actually used: 8 before the addresses and 8 for each one, so
    // 264 means 32 addresses.
    for (int Index = 0; Index < (Cdb.DBsize - 8) / 8; Index++) {
      Returned.push_back (Status.TxBuffer[Index]);
    }
  }

  EXPECT_EQ (Port->Transmitted.size (), static_cast<size_t>(Capacity));
  ASSERT_EQ (Returned.size (), static_cast<size_t>(Capacity));
  for (int Index = 0; Index < Capacity; Index++) {
    EXPECT_EQ (Returned[Index], Frames[Index].Address ());
  }

  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
  // The frame refused earlier is accepted now, which shows that reclaiming really freed the slots.
  EXPECT_EQ (Transmit (Frames[Capacity]).StatCode, PXE_STATCODE_SUCCESS);
}

TEST_F (TransmitTest, ReclaimHandsBackWhatFitsAndStopsAtTheHeadReadAtEntry) {
  BringUp ();
  std::vector<CallerBuffer>  Frames;
  for (int Index = 0; Index < 3; Index++) {
    Frames.push_back (CallerBuffer{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 100, static_cast<uint8_t>(Index)) });
    ASSERT_EQ (Transmit (Frames.back ()).StatCode, PXE_STATCODE_SUCCESS);
  }

  UINT64  Addresses[4] = {};
  // With room for no address, nothing may be taken from the ring either: a buffer cleaned here
  // could never be reported to the caller.
  EXPECT_EQ (ReclaimTransmitBuffers (Adapter, 0, Addresses), 0);
  EXPECT_EQ (Adapter->TxNextToClean, 0);

  //
  // All three are done, but the head read at entry says only one was fetched:
  // the walk stops there.
  //
  Port->Model.MmioWrite32 (Regs::TX_HEAD, 1);
  // There is room for four and three are done, but the result is 1 because the clean index may
  // advance only as far as the head, which is 1.
  EXPECT_EQ (ReclaimTransmitBuffers (Adapter, 4, Addresses), 1);
  EXPECT_EQ (Addresses[0], Frames[0].Address ());
  EXPECT_EQ (Adapter->TxNextToClean, 1);

  //
  // A DB of 16 bytes holds one address; one of 8 holds none (the stack's
  // packet poll with the transmitted-buffers flag set).
  //
  struct Case {
    UINT16    DbSize;
    UINT16    DbSizeAfter;
    bool      Returned;
  };
  const Case  Cases[] = {
    { 8,  8,  false },
    { 15, 8,  false },
    { 16, 16, true  },
    { 23, 16, true  },
  };

  // Frame 0 was handed back by the direct call above, so the first address from GET_STATUS must
  // belong to frame 1.
  int  Next = 1;
  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.DbSize);
    PXE_DB_GET_STATUS  Status;
    // The fill shows whether an address is written past the DbSize the caller gave, although the
    // real structure has room for it.
    std::memset (&Status, 0xA5, sizeof (Status));
    // Only whole addresses after the first 8 bytes count: 15 leaves 7 bytes and room for none, so
    // DBsize becomes 8, while 23 leaves 15 bytes and room for one, so it becomes 16.
    PXE_CDB  Cdb = Command (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, &Status, Each.DbSize);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (Cdb.DBsize, Each.DbSizeAfter);
    // The flag must be set exactly when no address came back, so that a caller can tell an empty
    // answer from a filled one.
    EXPECT_EQ ((Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) != 0, !Each.Returned);
    if (Each.Returned) {
      EXPECT_EQ (Status.TxBuffer[0], Frames[Next++].Address ());
    } else {
      EXPECT_EQ (Status.TxBuffer[0], 0xA5A5A5A5A5A5A5A5ULL) << "nothing written beyond the DB";
    }
  }

  // One frame from the direct call and two from the cases make three, so no transmit mapping is
  // left.
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
}

// Follows a three-part frame through the ring: three slots and mappings going in, one frame on the
// wire, one address coming back. The second half checks how the space test counts fragments when
// only two slots are free.
TEST_F (TransmitTest, FragmentedFrameUsesASlotPerFragmentAndComesBackOnce) {
  BringUp ();
  std::vector<uint8_t>  Whole = MakeFrame (PEER_MAC, StationMac (), 0x0800, 1000, 4);
  // The 1000 bytes are cut into 14, 486 and 500, so that the header stands alone and the parts lie
  // in separate buffers.
  CallerBuffer          Parts[3] = {
    { std::vector<uint8_t>(Whole.begin (), Whole.begin () + 14) },
    { std::vector<uint8_t>(Whole.begin () + 14, Whole.begin () + 500) },
    { std::vector<uint8_t>(Whole.begin () + 500, Whole.end ()) },
  };

  PXE_CPB_TRANSMIT_FRAGMENTS  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.FrameLen       = 1000;
  Cpb.MediaheaderLen = 14;
  Cpb.FragCnt        = 3;
  for (int Index = 0; Index < 3; Index++) {
    Cpb.FragDesc[Index].FragAddr = Parts[Index].Address ();
    Cpb.FragDesc[Index].FragLen  = static_cast<UINT32>(Parts[Index].Bytes.size ());
  }

  ASSERT_EQ (Command (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Adapter->TxNextToUse, 3);
  // The first part has 0x0A and the last 0x0B: bit 24 is set only on the descriptor that ends the
  // frame. Each descriptor carries the length of its own part, not of the frame.
  EXPECT_EQ (TxRingEntry (Adapter, 0)->CommandLength, 0x0A000000u | 14);
  EXPECT_EQ (TxRingEntry (Adapter, 2)->CommandLength, 0x0B000000u | 500);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Port->Transmitted.front (), Whole);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS + 3) << "every fragment mapped";

  PXE_DB_GET_STATUS  Status;
  PXE_CDB            Cdb = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  EXPECT_EQ (Cdb.DBsize, 16) << "one address for the frame";
  // The first fragment's address stands for the whole frame; the addresses of the other two are
  // not reported.
  EXPECT_EQ (Status.TxBuffer[0], Parts[0].Address ());
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS) << "every fragment's slot reclaimed";
  for (int Index = 0; Index < 3; Index++) {
    const DmaBuffer  &Slot = Adapter->TxSlots[Index];
    EXPECT_TRUE ((Slot.HostAddress == 0) && (Slot.DeviceAddress == 0) && (Slot.Size == 0) && (Slot.Mapping == nullptr))
      << "slot " << Index << " is zero in all four fields";
  }

  // All three slots were released by the previous call, so a second one finds nothing to report.
  EXPECT_NE (GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status).StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN, 0);

  //
  // A list that would reach a slot in use gets QUEUE_FULL with nothing written.
  //
  HoldTransmitter ();
  std::vector<CallerBuffer>  Filler;
  // The ring is empty at this point, so these frames leave exactly two slots free: too few for
  // three fragments, enough for two.
  for (int Index = 0; Index < TX_RING_CAPACITY - 2; Index++) {
    Filler.push_back (CallerBuffer{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 64, 0) });
    ASSERT_EQ (Transmit (Filler.back ()).StatCode, PXE_STATCODE_SUCCESS);
  }

  UINT16  NextToUse = Adapter->TxNextToUse;
  Port->Model.ClearAccessLog ();
  // The same CPB that succeeded on the empty ring is refused as a whole; two of its fragments
  // would fit, but neither is queued or mapped.
  EXPECT_EQ (Command (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_QUEUE_FULL);
  EXPECT_EQ (Adapter->TxNextToUse, NextToUse);
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS + TX_RING_CAPACITY - 2);

  // Only the count changes, and FrameLen still says 1000. What goes out is the sum of the
  // fragments, 14 + 486 = 500 bytes.
  Cpb.FragCnt = 2;
  EXPECT_EQ (Command (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_SUCCESS);
  ReleaseTransmitter ();
  // The first fragmented frame, the fillers, and the two-part frame.
  ASSERT_EQ (Port->Transmitted.size (), 1u + TX_RING_CAPACITY - 2 + 1);
  EXPECT_EQ (Port->Transmitted.back (), std::vector<uint8_t>(Whole.begin (), Whole.begin () + 500));

  std::vector<UINT64>  Returned;
  for (int Round = 0; Round < 5; Round++) {
    PXE_CDB  Harvest = GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
    for (int Index = 0; Index < (Harvest.DBsize - 8) / 8; Index++) {
      Returned.push_back (Status.TxBuffer[Index]);
    }
  }

  // The two-part frame used two slots but gives back one address, so the count is one per frame
  // and not one per slot.
  ASSERT_EQ (Returned.size (), static_cast<size_t>(TX_RING_CAPACITY - 2 + 1));
  EXPECT_EQ (Returned.back (), Parts[0].Address ());
  EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
}

// Each case makes the same list fail in a different way, some after earlier fragments have been
// mapped. After each, the mappings, the next index and all slots must be as if the command had not
// been given.
TEST_F (TransmitTest, RefusedFragmentListsLeaveNoMappingAndNoSlotInUse) {
  BringUp ();
  CallerBuffer  Part{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 200, 2) };

  PXE_CPB_TRANSMIT_FRAGMENTS  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  for (int Index = 0; Index < MAX_XMIT_FRAGMENTS; Index++) {
    // The fragments are consecutive 10-byte pieces of one buffer; only their addresses and lengths
    // matter, since none of them may be sent.
    Cpb.FragDesc[Index].FragAddr = Part.Address () + 10 * Index;
    Cpb.FragDesc[Index].FragLen  = 10;
  }

  struct Case {
    const char    *What;
    UINT16        FragCnt;
    int           FailMapCall;   ///< 0: none
    UINT32        ThirdLength;   ///< length of the third fragment
    UINT16        StatCode;
  };
  const Case  Cases[] = {
    { "more fragments than the CPB holds",   MAX_XMIT_FRAGMENTS + 1, 0, 10,      PXE_STATCODE_INVALID_CDB    },
    { "the third fragment cannot be mapped", 4,                      3, 10,      PXE_STATCODE_DEVICE_FAILURE },
    { "the first fragment cannot be mapped", 4,                      1, 10,      PXE_STATCODE_DEVICE_FAILURE },
    { "a fragment longer than a descriptor", 4,                      0, 0x10000, PXE_STATCODE_INVALID_CDB    },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.What);
    Cpb.FragCnt             = Each.FragCnt;
    // Written in every case, so that the oversized length cannot carry over from one case to
    // another.
    Cpb.FragDesc[2].FragLen = Each.ThirdLength;
    if (Each.FailMapCall != 0) {
      // Failing the third map call means that two fragments are already mapped and have to be
      // unmapped again; failing the first leaves nothing to undo.
      P ().FailNthCall (TarnHost::Service::PciIoMap, Each.FailMapCall, EFI_OUT_OF_RESOURCES);
    }

    EXPECT_EQ (Command (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, sizeof (Cpb)).StatCode, Each.StatCode);
    // The fault is removed before the checks so that it cannot strike a map call of the next case.
    P ().ClearFaults ();
    EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
    EXPECT_EQ (Adapter->TxNextToUse, 0);
    for (int Index = 0; Index < TX_RING_SIZE; Index++) {
      // A slot with device address 0 counts as free, so this loop shows that no slot of the ring
      // is still taken.
      EXPECT_EQ (Adapter->TxSlots[Index].DeviceAddress, 0u) << Index;
    }
  }

  EXPECT_TRUE (Port->Transmitted.empty ());
}

// Runs single frames that must be refused at different stages, before mapping, after a partial one
// or after one at address 0. Each must end without a mapping and with slot 0 free, which the good
// frame afterwards then uses.
TEST_F (TransmitTest, WholeFramesTheControllerCannotBeGivenFailWithoutAMapping) {
  BringUp ();
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 300, 3) };

  // The frame length is DataLen plus MediaheaderLen: 286 + 14 = 300 is the real buffer, while
  // (0x10000 - 14) + 14 = 65536 is one more than a 16-bit count can hold.
  struct Case {
    const char    *What;
    UINT64        FrameAddr;
    UINT32        DataLen;
    UINT16        MediaheaderLen;
    UINTN         ShortMap;      ///< 0: the platform maps it all
    bool          MapAtZero;     ///< the platform maps it at device address 0
    UINT16        StatCode;
  };
  //
  // The descriptor's byte count is 16 bits wide: a longer frame is refused
  // rather than sent truncated.  A slot whose device address is 0 counts as
  // free, so a frame mapped there cannot be queued: its slot would be taken
  // again while the controller still reads it.
  //
  const Case  Cases[] = {
    { "no frame address",                       0,                 286,           14, 0,   false, PXE_STATCODE_DEVICE_FAILURE },
    { "zero length",                            Frame.Address (),  0,             0,  0,   false, PXE_STATCODE_DEVICE_FAILURE },
    { "one byte longer than a descriptor",      Frame.Address (),  0x10000 - 14,  14, 0,   false, PXE_STATCODE_INVALID_CDB    },
    { "the largest length TRANSMIT takes",      Frame.Address (),  0x00FFFFFF,    14, 0,   false, PXE_STATCODE_INVALID_CDB    },
    { "the platform maps only part of it",      Frame.Address (),  286,           14, 100, false, PXE_STATCODE_DEVICE_FAILURE },
    { "the platform maps it at address 0",      Frame.Address (),  286,           14, 0,   true,  PXE_STATCODE_DEVICE_FAILURE },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.What);
    if (Each.ShortMap != 0) {
      // Both platform faults apply to the next mapping only, so they are armed just before the
      // command that is to meet them.
      Port->Pci.ShortenNextMap (Each.ShortMap);
    }

    if (Each.MapAtZero) {
      Port->Pci.MapNextAtDeviceAddressZero ();
    }

    PXE_CPB_TRANSMIT  Cpb = { Each.FrameAddr, Each.DataLen, Each.MediaheaderLen, 0 };
    PXE_CDB           Cdb = Command (PXE_OPCODE_TRANSMIT, 0, &Cpb, sizeof (Cpb));
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
    // The short mapping and the one at address 0 did succeed on the platform, so the driver has to
    // undo them itself to get back to the baseline.
    EXPECT_EQ (Port->Pci.OutstandingMappings (), PORT_MAPPINGS);
    EXPECT_EQ (Adapter->TxSlots[0].DeviceAddress, 0u);
  }

  EXPECT_TRUE (Port->Transmitted.empty ());
  // The refusals must not have used up a slot or upset the ring: an ordinary frame goes out as the
  // first one transmitted.
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Port->Transmitted.front (), Frame.Bytes);

  //
  // iPXE gives DataLen as the whole frame and MediaheaderLen 14 as well: its
  // full-size frames arrive as 1528 bytes and still go out.
  //
  CallerBuffer      Full{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 1528, 4) };
  // 1514 + 14 = 1528, so the buffer is made that long to cover all that the controller will read.
  PXE_CPB_TRANSMIT  Ipxe = { Full.Address (), 1514, 14, 0 };
  ASSERT_EQ (Command (PXE_OPCODE_TRANSMIT, 0, &Ipxe, sizeof (Ipxe)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Port->Transmitted.back ().size (), 1528u);
}

// Sends one blocking frame while the controller runs and one while it is held. The second reports
// a failure after the timeout, but its descriptor stays in the ring, so the caller must keep the
// buffer until GET_STATUS returns it.
TEST_F (TransmitTest, BlockingTransmitWaitsAboutOneSecondAndTheFrameIsReclaimedLater) {
  BringUp ();
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 80, 5) };

  ASSERT_EQ (Transmit (Frame, PXE_OPFLAGS_TRANSMIT_BLOCK).StatCode, PXE_STATCODE_SUCCESS);
  PXE_DB_GET_STATUS  Status;
  // Waiting for completion does not hand the buffer back: it is still reported here, as 8 + 8 = 16
  // bytes.
  EXPECT_EQ (GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status).DBsize, 16);

  HoldTransmitter ();
  // Time is read from the host platform's clock, which the delays move forward, so the wait can be
  // compared exactly.
  uint64_t  Before = P ().NowUs ();
  uint64_t  Delays = gCallbacks.DelayCalls;
  PXE_CDB   Stuck  = Transmit (Frame, PXE_OPFLAGS_TRANSMIT_BLOCK);
  EXPECT_EQ (Stuck.StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ (P ().NowUs () - Before, 1000000u) << "100 waits of 10 ms";
  EXPECT_EQ (gCallbacks.DelayCalls - Delays, 100u) << "through the caller's Delay callback";

  ReleaseTransmitter ();
  GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  EXPECT_EQ (Status.TxBuffer[0], Frame.Address ());
  // The frame whose command failed has gone out too, once the transmitter was released.
  EXPECT_EQ (Port->Transmitted.size (), 2u);
}

//
// A controller that has sent one descriptor of a fragmented frame and holds
// the rest: the caller's Delay callback marks that descriptor done.
//
volatile TxDescriptor  *gSentDescriptor;

VOID
EFIAPI
DelayWhileOneDescriptorIsSent (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  // The descriptor is marked before the delay is recorded, so a transmit that waits for this one
  // sees it done right after its first wait.
  if (gSentDescriptor != nullptr) {
    gSentDescriptor->Status |= TX_STATUS_DONE;
  }

  RecordingDelay (UniqueId, Microseconds);
}

// A blocking transmit of several fragments may end only when the last descriptor is done. Marking
// the first one must run into the timeout, and marking the last must end the wait after one delay.
TEST_F (TransmitTest, BlockingFragmentedTransmitWaitsForTheLastFragmentsDescriptor) {
  PXE_CPB_START_31  Start;
  std::memset (&Start, 0, sizeof (Start));
  // The START command is built by hand because the usual bring-up would install the plain
  // recording Delay callback.
  Start.Delay     = reinterpret_cast<UINT64>(&DelayWhileOneDescriptorIsSent);
  Start.Block     = reinterpret_cast<UINT64>(&RecordingBlock);
  Start.Unique_ID = CALLER_UNIQUE_ID;
  ASSERT_EQ (Command (PXE_OPCODE_START, 0, &Start, sizeof (Start)).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  CallerBuffer                Part{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 300, 3) };
  PXE_CPB_TRANSMIT_FRAGMENTS  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  // Three consecutive 100-byte pieces cover the 300-byte buffer.
  for (int Index = 0; Index < 3; Index++) {
    Cpb.FragDesc[Index].FragAddr = Part.Address () + 100 * Index;
    Cpb.FragDesc[Index].FragLen  = 100;
  }

  struct Case {
    const char    *Name;
    UINT16        FragCnt;
    int           Sent;        ///< The fragment whose descriptor the controller has sent, or -1.
    UINT16        StatCode;
    uint64_t      WaitedUs;
  };
  //
  // The empty list comes first, while the descriptor before the next slot has never been sent.
  //
  const Case  Cases[] = {
    { "no fragment to wait for",      0, -1, PXE_STATCODE_SUCCESS,        0       },
    { "only the first fragment sent", 3, 0,  PXE_STATCODE_DEVICE_FAILURE, 1000000 },
    { "the last fragment sent",       3, 2,  PXE_STATCODE_SUCCESS,        10000   },
  };

  HoldTransmitter ();
  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.Name);
    Cpb.FragCnt     = Each.FragCnt;
    // Worked out before the command, because queuing moves TxNextToUse. The first three-part frame
    // starts at slot 0; the second starts at 3, so its last fragment, 2, is in slot 5. The
    // remainder keeps the index inside the ring.
    gSentDescriptor = (Each.Sent < 0) ? nullptr : TxRingEntry (Adapter, (Adapter->TxNextToUse + Each.Sent) % TX_RING_SIZE);
    uint64_t  Before = P ().NowUs ();
    PXE_CDB   Cdb    = Command (PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_BLOCK | PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, sizeof (Cpb));
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    // One wait of 10 ms gives 10000 and the full timeout of 100 waits gives 1000000. The empty
    // list must not wait at all.
    EXPECT_EQ (P ().NowUs () - Before, Each.WaitedUs);
  }

  // Cleared so that a later delay cannot mark a ring descriptor by accident.
  gSentDescriptor = nullptr;
  ReleaseTransmitter ();
  // The empty list queued nothing, so only the two lists of three fragments count, including the
  // one that reported a timeout.
  EXPECT_EQ (Port->Transmitted.size (), 2u) << "both frames stay queued and go out";
}

//
// A UNDI 3.0 caller's callbacks take no unique id: Delay(microseconds), Block(enable).
//
struct Revision30Log {
  uint64_t    DelayMicroseconds;
  uint64_t    BlockOn;
  uint64_t    BlockOff;
};

Revision30Log  gRevision30;

// Besides adding up the request it really stalls, which moves the platform clock. That lets the
// test compare the sum with the time that has passed.
VOID
EFIAPI
Revision30Delay (
  UINTN  Microseconds
  )
{
  gRevision30.DelayMicroseconds += Microseconds;
  gBS->Stall (Microseconds);
}

VOID
EFIAPI
Revision30Block (
  UINT32  Enable
  )
{
  (Enable != 0) ? gRevision30.BlockOn++ : gRevision30.BlockOff++;
}

// Starts the driver with a 3.0 parameter block, whose callbacks have one argument less. If the
// driver passed a unique id to them, that id would be taken for the delay or the enable flag and
// the sums would not match.
TEST_F (TransmitTest, Revision30CallbacksAreCalledWithTheirOwnArgumentLists) {
  PXE_CPB_START_30  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.Delay   = reinterpret_cast<UINT64>(&Revision30Delay);
  Cpb.Block   = reinterpret_cast<UINT64>(&Revision30Block);
  // The log is global and keeps its values between uses, so it is cleared before the driver can
  // call back.
  gRevision30 = {};
  ASSERT_EQ (Command (PXE_OPCODE_START, 0, &Cpb, sizeof (Cpb)).StatCode, PXE_STATCODE_SUCCESS);

  // A bring-up through the stop/start protocol asks for every wait's whole time, the reset waits among them.
  UNDI_STOP_START_PROTOCOL  *StopStart = &Private->StopStart;
  uint64_t                  Before     = P ().NowUs ();
  ASSERT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
  ASSERT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);
  EXPECT_GE (gRevision30.DelayMicroseconds, 2500000u) << "the 1.5 s and 1 s reset waits";
  // Equality shows that all the time passed through the caller's Delay; a stall made by the driver
  // directly would move the clock but not the sum.
  EXPECT_EQ (gRevision30.DelayMicroseconds, P ().NowUs () - Before);

  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);

  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 70, 9) };
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_GE (gRevision30.BlockOn, 1u);
  // Each section that was entered through Block must also have been left, or the caller would stay
  // blocked.
  EXPECT_EQ (gRevision30.BlockOn, gRevision30.BlockOff);
  // The callbacks of the other revision have to stay unused here.
  EXPECT_EQ (gCallbacks.DelayCalls, 0u);
}

// Starts without a Block callback and sends three frames, reclaiming after each. The task priority
// level must be back at TPL_APPLICATION after every transmit, which would not hold if the lock
// were kept.
TEST_F (TransmitTest, WithoutABlockCallbackTheDoorbellIsGuardedByTheDriverLock) {
  ASSERT_EQ (Start (false).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  CallerBuffer  Frame{ MakeFrame (PEER_MAC, StationMac (), 0x0800, 70, 6) };

  for (int Round = 0; Round < 3; Round++) {
    ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
    EXPECT_EQ (P ().CurrentTpl (), TPL_APPLICATION);
    PXE_DB_GET_STATUS  Status;
    // Returns the buffer before the next round sends the same one again.
    GetStatus (PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, &Status);
  }

  EXPECT_EQ (gCallbacks.BlockOn, 0u);
  EXPECT_EQ (Port->Transmitted.size (), 3u);
  EXPECT_TRUE (TakeAssertions ().empty ()) << "the lock was taken and released in pairs";
}

// Each row receives one frame and checks four things: the status, the reported length, how far the
// copy went, and that the descriptor was consumed. Dropped frames must free their descriptor as
// well, or the ring would stop at the first bad one.
TEST_F (ReceiveTest, ShortLongBrokenAndLyingFramesAreHandledWithoutOverrun) {
  BringUp ();

  // FrameLen is the length reported and Copied is the number of bytes expected in the buffer. They
  // differ when the buffer is smaller: 1514 bytes into 100 reports 1514 and copies 100.
  struct Case {
    const char    *What;
    size_t        Length;
    UINT32        ErrorBits;
    int           InjectedLength;   ///< −1: the real length
    UINT32        BufferLen;
    UINT16        StatCode;
    UINT32        FrameLen;
    UINT32        Copied;
  };
  const Case  Cases[] = {
    { "64 bytes into 2048",                 64,   0,          -1,   2048, PXE_STATCODE_SUCCESS, 64,   64   },
    { "1514 bytes into 100",                1514, 0,          -1,   100,  PXE_STATCODE_SUCCESS, 1514, 100  },
    { "into a buffer of length 0",          200,  0,          -1,   0,    PXE_STATCODE_SUCCESS, 200,  0    },
    { "with error bits",                    200,  0x80000000, -1,   2048, PXE_STATCODE_NO_DATA, 0,    0    },
    { "length field 0",                     200,  0,          0,    2048, PXE_STATCODE_NO_DATA, 0,    0    },
    { "length field beyond the buffer",     200,  0,          9000, 9000, PXE_STATCODE_NO_DATA, 0,    0    },
    { "length field just fits the buffer",  200,  0,          8192, 9000, PXE_STATCODE_SUCCESS, 8192, 8192 },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (Each.What);
    if (Each.ErrorBits != 0) {
      Port->Model.InjectRxErrorBits (Each.ErrorBits);
    }

    // Zero is a length to inject, so only a negative value means that the real length is kept.
    if (Each.InjectedLength >= 0) {
      Port->Model.InjectRxLength (static_cast<uint16_t>(Each.InjectedLength));
    }

    std::vector<uint8_t>  Frame = MakeFrame (StationMac (), PEER_MAC, 0x0800, Each.Length, 7);
    // The port accepts every row, also those with error bits or a false length, so the decision to
    // drop is left to the driver under test.
    ASSERT_TRUE (Port->Receive (Frame));
    UINT16  Index = Adapter->RxNextIndex;

    // Larger than the greatest BufferLen of 9000, so that a copy going too far lands in the 0xCC
    // filler, where it can be seen, and not outside the vector.
    CallerBuffer    Buffer{ std::vector<uint8_t>(9100, 0xCC) };
    PXE_DB_RECEIVE  Db;
    PXE_CDB         Cdb = Receive (Buffer, &Db, Each.BufferLen);
    EXPECT_EQ (Cdb.StatCode, Each.StatCode);
    EXPECT_EQ (Db.FrameLen, Each.FrameLen);
    EXPECT_EQ (Buffer.Bytes[Each.Copied], 0xCC) << "nothing copied beyond " << Each.Copied;
    if (Each.Copied != 0) {
      // With the injected length of 8192 the copy is longer than the 200 bytes really received, so
      // only those 200 can be compared.
      EXPECT_EQ (0, std::memcmp (Buffer.Bytes.data (), Frame.data (), std::min<size_t>(Each.Copied, Frame.size ())));
    }

    EXPECT_EQ (Adapter->RxNextIndex, NextRingIndex (Index)) << "the descriptor is consumed";
    // The status has to be zero again when the descriptor is handed back, or the old frame would
    // look like a new one when the ring comes round.
    EXPECT_EQ (RxRingEntry (Adapter, Index)->Status, 0u);
  }

  //
  // After all that, an ordinary frame still arrives intact.
  //
  std::vector<uint8_t>  Good = MakeFrame (StationMac (), PEER_MAC, 0x0806, 60, 8);
  ASSERT_TRUE (Port->Receive (Good));
  CallerBuffer    Buffer{ std::vector<uint8_t>(100) };
  PXE_DB_RECEIVE  Db;
  EXPECT_EQ (Receive (Buffer, &Db, 100).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (std::vector<uint8_t>(Buffer.Bytes.begin (), Buffer.Bytes.begin () + 60), Good);
}

// A zero address with a length is refused before the frame is consumed, so the caller can try
// again. The second half shows that the same address is accepted when nothing is to be copied.
TEST_F (ReceiveTest, ABufferAtAddressZeroIsRefusedAndTheFrameKept) {
  BringUp ();
  std::vector<uint8_t>  Frame = MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 3);
  ASSERT_TRUE (Port->Receive (Frame));

  PXE_CPB_RECEIVE  Cpb = { 0, 64, 0 };
  PXE_DB_RECEIVE   Db;
  std::memset (&Db, 0, sizeof (Db));
  PXE_CDB  Cdb = Command (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ (Adapter->RxNextIndex, 0) << "the frame stays in the ring";

  //
  // Address 0 with no length copies nothing and is an ordinary receive.
  //
  Cpb.BufferLen = 0;
  EXPECT_EQ (Command (PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db)).StatCode, PXE_STATCODE_SUCCESS);
  // The waiting frame is described in full although none of it was copied, and it is consumed by
  // this call. That is why another one is received below.
  EXPECT_EQ (Db.FrameLen, 64u);

  ASSERT_TRUE (Port->Receive (Frame));
  CallerBuffer  Buffer{ std::vector<uint8_t>(64) };
  EXPECT_EQ (Receive (Buffer, &Db, 64).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Buffer.Bytes, Frame);
}

TEST_F (ReceiveTest, ADataBlockSharingMemoryWithTheParameterBlockGetsTheFrameWhereTheParameterBlockSaid) {
  BringUp ();
  std::vector<uint8_t>  Frame = MakeFrame (StationMac (), PEER_MAC, 0x0800, 64, 4);
  ASSERT_TRUE (Port->Receive (Frame));

  //
  // The DB starts where the CPB does: its source address overwrites the
  // buffer address, so the CPB must have been read before the DB is written.
  //
  CallerBuffer  Buffer{ std::vector<uint8_t>(64) };
  // Sized for the DB and aligned for the 64-bit address in the CPB, as both structures are laid
  // over the same bytes.
  alignas (8) uint8_t  Shared[sizeof (PXE_DB_RECEIVE)] = {};
  PXE_CPB_RECEIVE      Cpb = { Buffer.Address (), 64, 0 };
  std::memcpy (Shared, &Cpb, sizeof (Cpb));

  PXE_CDB  Cdb = Command (PXE_OPCODE_RECEIVE, 0, Shared, sizeof (PXE_CPB_RECEIVE), Shared, sizeof (PXE_DB_RECEIVE));
  EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Buffer.Bytes, Frame);
  PXE_DB_RECEIVE  Db;
  // The result is copied out of the shared bytes before it is read as a structure.
  std::memcpy (&Db, Shared, sizeof (Db));
  EXPECT_EQ (Db.FrameLen, 64u);
  EXPECT_EQ (0, std::memcmp (Db.SrcAddr, PEER_MAC, 6));
}

TEST_F (ReceiveTest, ABufferLaidOverTheCdbDoesNotLetTheFrameChooseWhereTheDataBlockGoes) {
  BringUp ();

  //
  // The caller's buffer covers the CDB's DBaddr: the frame's source address
  // and type, copied there, are the address of another block.  The DB is
  // still the one the CDB named when it was given.
  //
  PXE_DB_RECEIVE  Db;
  PXE_DB_RECEIVE  Elsewhere;
  std::memset (&Db, 0, sizeof (Db));
  std::memset (&Elsewhere, 0xA5, sizeof (Elsewhere));
  uint8_t  ElsewhereAddress[8];
  UINT64   Address = reinterpret_cast<UINT64>(&Elsewhere);
  std::memcpy (ElsewhereAddress, &Address, sizeof (ElsewhereAddress));
  // The address is spread over the frame header: its first six bytes become the source address and
  // the last two the type. Byte 6 goes into the high half because the type is stored high byte
  // first, which keeps all eight in memory order.
  std::vector<uint8_t>  Frame = MakeFrame (StationMac (), ElsewhereAddress, static_cast<uint16_t>((ElsewhereAddress[6] << 8) | ElsewhereAddress[7]), 64, 5);
  ASSERT_TRUE (Port->Receive (Frame));

  struct {
    PXE_CDB    Cdb;
    uint8_t    After[32];
  } Area = {};
  PXE_CPB_RECEIVE  Cpb = {};
  Area.Cdb   = MakeCdb (static_cast<UINT16>(Private->Nii.IfNum), PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof (Cpb), &Db, sizeof (Db));
  // Starting 6 bytes before DBaddr puts the destination address in front of the field; the source
  // address and type, 6 + 2 = 8 bytes, then replace it exactly. The copy stops at the end of the
  // header, so the words behind DBaddr are left alone.
  Cpb.BufferAddr = reinterpret_cast<UINT64>(&Area.Cdb) + OFFSET_OF (PXE_CDB, DBaddr) - 6;
  Cpb.BufferLen  = MEDIA_HEADER_BYTES;
  CallPxeEntry (Area.Cdb);

  EXPECT_EQ (Area.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // The DB named at the start has been filled although the CDB now holds another address, so the
  // driver must have taken DBaddr before copying the frame.
  EXPECT_EQ (Db.FrameLen, 64u);
  EXPECT_EQ (0, std::memcmp (Db.SrcAddr, ElsewhereAddress, 6));
  PXE_DB_RECEIVE  Untouched;
  std::memset (&Untouched, 0xA5, sizeof (Untouched));
  EXPECT_EQ (0, std::memcmp (&Elsewhere, &Untouched, sizeof (Elsewhere))) << "nothing written where the frame pointed";
}

TEST_F (ReceiveTest, AParameterBlockOverTheCdbsStatusWordsCopiesNoMoreThanTheLengthItGave) {
  BringUp ();
  std::vector<uint8_t>  Frame = MakeFrame (StationMac (), PEER_MAC, 0x0800, 1514, 6);
  ASSERT_TRUE (Port->Receive (Frame));

  //
  // The CPB starts at the CDB's DBaddr: its BufferAddr is the DB's address,
  // its BufferLen the CDB's status words, 0 as every caller gives them.
  // Nothing is copied then, and the DB gets the frame's description alone.
  //
  struct {
    // The DB is followed directly by a filled area longer than the 1514-byte frame, so a copy to
    // the DB's address would run into it and be seen.
    PXE_DB_RECEIVE    Db;
    uint8_t           After[2048];
  } Target;
  std::memset (&Target, 0xA5, sizeof (Target));
  struct {
    PXE_CDB    Cdb;
    uint8_t    After[32];
  } Area = {};
  // MakeCdb is given the target first and CPBaddr is replaced afterwards, since the wanted address
  // lies inside the CDB itself and is known only once that is in place. The CPB size stays valid.
  Area.Cdb         = MakeCdb (static_cast<UINT16>(Private->Nii.IfNum), PXE_OPCODE_RECEIVE, 0, &Target, sizeof (PXE_CPB_RECEIVE), &Target.Db, sizeof (Target.Db));
  Area.Cdb.CPBaddr = reinterpret_cast<UINT64>(&Area.Cdb) + OFFSET_OF (PXE_CDB, DBaddr);
  CallPxeEntry (Area.Cdb);

  EXPECT_EQ (Area.Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // The full length is reported even though BufferLen was read as 0 and nothing was copied.
  EXPECT_EQ (Target.Db.FrameLen, 1514u);
  for (size_t Index = 0; Index < sizeof (Target.After); Index++) {
    ASSERT_EQ (Target.After[Index], 0xA5) << "nothing copied past the DB, at " << Index;
  }
}

// GET_STATUS looks at the waiting descriptor without judging its error bits, so it can announce a
// frame that RECEIVE then drops. A caller must therefore accept NO_DATA after a length other than
// zero.
TEST_F (ReceiveTest, GetStatusReportsTheWaitingLengthEvenOfAFrameThatWillBeDropped) {
  BringUp ();
  Port->Model.InjectRxErrorBits (0x00100000);
  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), PEER_MAC, 0x0800, 150, 1)));

  PXE_DB_GET_STATUS  Status;
  // Eight bytes are enough here, as no transmitted buffers are asked for.
  EXPECT_EQ (Command (PXE_OPCODE_GET_STATUS, 0, nullptr, 0, &Status, 8).StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  EXPECT_EQ (Status.RxFrameLen, 150u);
  EXPECT_EQ (Adapter->RxNextIndex, 0) << "GET_STATUS consumes nothing";

  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Db;
  EXPECT_EQ (Receive (Buffer, &Db, 2048).StatCode, PXE_STATCODE_NO_DATA);
  Command (PXE_OPCODE_GET_STATUS, 0, nullptr, 0, &Status, 8);
  // The dropped frame was consumed by RECEIVE, so no length is waiting any more.
  EXPECT_EQ (Status.RxFrameLen, 0u);
}

TEST_F (ReceiveTest, AnEmptyRingTouchesNoRegister) {
  BringUp ();
  Port->Model.ClearAccessLog ();

  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Db;
  // The second round shows that an empty poll changes nothing that the next one depends on.
  for (int Round = 0; Round < 2; Round++) {
    PXE_CDB  Cdb = Receive (Buffer, &Db, 2048);
    EXPECT_EQ (Cdb.StatCode, PXE_STATCODE_NO_DATA);
    EXPECT_EQ (Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  }

  EXPECT_EQ (Adapter->RxNextIndex, 0);
  // A poll of an empty ring is decided from the descriptor in memory alone, which keeps frequent
  // polling free of register reads.
  EXPECT_EQ (Port->Model.AccessLogTotal (), 0u);
}

// Receives three frames more than the ring has descriptors, one at a time, so that the index
// passes the end and starts again. Each receive must give back its own descriptor with a single
// tail write.
TEST_F (ReceiveTest, DescriptorsAreHandedBackOneByOneAcrossTheWrap) {
  BringUp ();
  CallerBuffer    Buffer{ std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE  Db;

  for (int Index = 0; Index < RX_RING_SIZE + 3; Index++) {
    // Length and contents change with every frame, so data left from an earlier one in the same
    // buffer would not pass the comparison.
    std::vector<uint8_t>  Frame = MakeFrame (StationMac (), PEER_MAC, 0x0800, 60 + Index, static_cast<uint8_t>(Index));
    ASSERT_TRUE (Port->Receive (Frame)) << Index;
    // Cleared after the frame has arrived, so that only the accesses of the RECEIVE command are
    // counted.
    Port->Model.ClearAccessLog ();
    ASSERT_EQ (Receive (Buffer, &Db, 2048).StatCode, PXE_STATCODE_SUCCESS) << Index;
    ASSERT_EQ (Db.FrameLen, Frame.size ());
    EXPECT_EQ (std::vector<uint8_t>(Buffer.Bytes.begin (), Buffer.Bytes.begin () + Frame.size ()), Frame);

    auto  Tail = Accesses (Regs::RX_TAIL, AccessKind::Write);
    ASSERT_EQ (Tail.size (), 1u) << "one register access per received frame";
    EXPECT_EQ (Port->Model.AccessLogTotal (), 1u);
    // The tail is set to the descriptor just consumed, not to the next one: frame 0 writes 0, and
    // frame RX_RING_SIZE, the first after the wrap, writes 0 again.
    EXPECT_EQ (Tail[0].Value, static_cast<uint32_t>(Index % RX_RING_SIZE));
  }

  // RX_RING_SIZE + 3 frames leave the index at 3 after one full turn.
  EXPECT_EQ (Adapter->RxNextIndex, 3);
}

}
}
