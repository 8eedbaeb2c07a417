/** @file
  The firmware's own Simple Network driver on top of the port: NetworkPkg's
  SnpDxe, compiled unchanged, binds to the port's NII 3.1 child as in
  firmware (it finds the controller's PCI I/O by LocateDevicePath and keeps
  its buffers there) and drives the UNDI with its own command blocks. The
  tests call the Simple Network Protocol and expect what the UEFI contract
  and the driver's UNDI promise.
**/

#include <array>
#include <deque>
#include <set>

#include "Fixtures/DataPathFixture.h"
#include "Fixtures/DriverState.h"

extern "C" {
#include <Protocol/SimpleNetwork.h>
}

namespace {

using TarnUndiTest::MakeFrame;

// Six bytes of destination, six of source and two of EtherType. Comparisons of payload start at
// this offset because SnpDxe rewrites the bytes before it.
constexpr size_t  HEADER = 14;

// The low bit of the first octet tells group from station addresses: 0x02 is even, so unicast,
// while 0x01 and 0x33 are odd, so multicast. The receive filters and the per-kind counters depend
// on that bit, so a replacement value has to keep it.
const uint8_t  PEER_MAC[6]      = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };
const uint8_t  OTHER_MAC[6]     = { 0x02, 0x00, 0x5E, 0x99, 0x98, 0x97 };
const uint8_t  NEW_MAC[6]       = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t  BROADCAST_MAC[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
const uint8_t  MCAST_A[6]       = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB };
const uint8_t  MCAST_B[6]       = { 0x33, 0x33, 0xFF, 0x00, 0x00, 0x01 };
const uint8_t  MCAST_OTHER[6]   = { 0x01, 0x00, 0x5E, 0x7F, 0x00, 0x07 };

// EFI_MAC_ADDRESS has room for 32 bytes and Ethernet uses the first six. The rest is zeroed so
// that no indeterminate stack bytes reach the driver when the whole structure is handed over.
EFI_MAC_ADDRESS
Mac (
  const uint8_t  Bytes[6]
  )
{
  EFI_MAC_ADDRESS  Address;

  std::memset (&Address, 0, sizeof (Address));
  std::memcpy (Address.Addr, Bytes, 6);
  return Address;
}

// Compares the six Ethernet bytes only, so padding that differs in the remainder of
// EFI_MAC_ADDRESS does not matter.
bool
SameMac (
  const EFI_MAC_ADDRESS  &Address,
  const uint8_t          Bytes[6]
  )
{
  return std::memcmp (Address.Addr, Bytes, 6) == 0;
}

/// Indices of EFI_NETWORK_STATISTICS, read as an array of UINT64.
enum StatisticIndex : size_t {
  RX_TOTAL       = 0,
  RX_GOOD        = 1,
  RX_UNDERSIZE   = 2,
  RX_OVERSIZE    = 3,
  RX_DROPPED     = 4,
  RX_UNICAST     = 5,
  RX_BROADCAST   = 6,
  RX_MULTICAST   = 7,
  RX_CRC_ERRORS  = 8,
  RX_TOTAL_BYTES = 9,
  TX_TOTAL       = 10,
  TX_GOOD        = 11,
  TX_UNDERSIZE   = 12,
  // Indices 13 and 14, the oversize and dropped transmit counters, have no name here, hence the
  // jump from 12 to 15. The values have to follow the field order of EFI_NETWORK_STATISTICS, since
  // the table is indexed with them directly.
  TX_UNICAST     = 15,
  TX_BROADCAST   = 16,
  TX_MULTICAST   = 17,
};

// All bits set is how the UEFI statistics table marks a counter that the interface does not keep.
// It differs from 0, which means counted but nothing seen.
constexpr UINT64  NOT_AVAILABLE = ~0ULL;

/// A frame that the wire delivers when a timer fires, as a peer's answer would arrive.
struct Arrival {
  TarnHost::ModelPort     *Port;
  std::vector<uint8_t>    Frame;
};

// Timer notification for an Arrival passed as the event's context. The Arrival is used by pointer,
// so it has to outlive the event, and the port's answer to the frame is dropped: a test learns of
// the delivery through SNP.
VOID
EFIAPI
ArriveFromTheWire (
  EFI_EVENT  Event,
  VOID       *Context
  )
{
  auto  *Pending = static_cast<Arrival *>(Context);

  Pending->Port->Receive (Pending->Frame);
}

// Fixture that gives each test one connected port whose SNP is still stopped. A test moves it on
// with BringUp or its own calls, sends from buffers kept in Frames, and collects results through
// Recycle, Receive and Statistics. TearDown reads the SNP state to decide what is left to undo,
// and a test that has already taken the stack down clears Connected to say so.
class SnpDxeTest : public TarnHost::PlatformTest {
protected:
  void
  SetUp (
    ) override
  {
    PlatformTest::SetUp ();
    // The driver's entry point runs anew for each test, so state kept from an earlier one is
    // dropped before UndiDriverEntry is called.
    TarnUndiTest::ForgetDriverState ();
    const TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
    Port = &TarnHost::AddModelPort (Config);
    // The expected address is taken from the model's configuration and not from the driver, so a
    // driver that reports a wrong address cannot confirm itself.
    std::memcpy (Station, Config.MacAddress, 6);

    // Both drivers have to be started before Connect, because ConnectController can bind only
    // drivers that have already registered their Driver Binding.
    SnpImage = P ().StartSnpDxe ();
    ASSERT_EQ (UndiDriverEntry (P ().ImageHandle (), P ().SystemTable ()), EFI_SUCCESS);
    Connect ();
  }

  /// Connects the controller as the firmware does, recursively: the driver, then SnpDxe on its child.
  void
  Connect (
    )
  {
    // The final TRUE makes the connection recursive. Without it the UNDI driver could create its
    // child, but SnpDxe would not be offered that child in the same call.
    ASSERT_EQ (gBS->ConnectController (Port->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
    Snp = SnpOf (Port->Handle (), &Child);
    ASSERT_NE (Snp, nullptr);
    // Set last, so a failed assertion above leaves it false. GoogleTest runs TearDown even when
    // SetUp fails, and TearDown must not dereference a null Snp.
    Connected = true;
  }

  /// The SNP on a child of Controller, found from its device path as SnpDxe finds the PCI I/O.
  static EFI_SIMPLE_NETWORK_PROTOCOL *
  SnpOf (
    EFI_HANDLE  Controller,
    EFI_HANDLE  *Child = nullptr
    )
  {
    UINTN                        Count    = 0;
    EFI_HANDLE                   *Handles = nullptr;
    EFI_SIMPLE_NETWORK_PROTOCOL  *Found   = nullptr;

    // When no handle carries SNP the call fails without allocating a buffer, so there is nothing
    // to free, and the caller's Child is left as it was.
    if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
      return nullptr;
    }

    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_DEVICE_PATH_PROTOCOL  *Path = nullptr;
      EFI_HANDLE                Pci   = nullptr;
      // LocateDevicePath returns the handle with PCI I/O that is nearest along the path, so a
      // child handle resolves to the controller above it. A handle without a device path is
      // skipped by the short circuit. Comparing with Controller keeps the SNP of another port out.
      if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) &&
          !EFI_ERROR (gBS->LocateDevicePath (&gEfiPciIoProtocolGuid, &Path, &Pci)) && (Pci == Controller))
      {
        // The loop goes on after a match on purpose: a second SNP on the same controller has to
        // show up as a failure instead of being hidden by an early return.
        EXPECT_EQ (Found, nullptr) << "one SNP per port";
        gBS->HandleProtocol (Handles[Index], &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found));
        if (Child != nullptr) {
          *Child = Handles[Index];
        }
      }
    }

    // LocateHandleBuffer allocates the array for its caller. Freeing it leaves the handles
    // themselves and the protocol in Found untouched.
    gBS->FreePool (Handles);
    return Found;
  }

  // Undoes SetUp in reverse: SNP, the controller's connection, the driver image, then the
  // platform. The steps use EXPECT so that one failure does not keep the later ones from running.
  void
  TearDown (
    ) override
  {
    if (Connected) {
      // Shut SNP down first, as its callers (MNP among them) do before it goes.
      if (Snp->Mode->State == EfiSimpleNetworkInitialized) {
        EXPECT_EQ (Snp->Shutdown (Snp), EFI_SUCCESS);
      }

      // A separate test and not an else, because the state is read again after Shutdown. An
      // initialized SNP goes to started above and to stopped here; one that was only started skips
      // the first step, and a stopped one skips both.
      if (Snp->Mode->State == EfiSimpleNetworkStarted) {
        EXPECT_EQ (Snp->Stop (Snp), EFI_SUCCESS);
      }

      EXPECT_EQ (gBS->DisconnectController (Port->Handle (), nullptr, nullptr), EFI_SUCCESS);
    }

    // Once ExitBootServices has been signalled the driver is no longer unloaded, as boot services
    // are over by then.
    if (!P ().ExitBootServicesSignalled ()) {
      EXPECT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    }

    PlatformTest::TearDown ();
  }

  /// Start and Initialize without extra buffers, then the filters most stacks ask for.
  void
  BringUp (
    UINT32  Filters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST
    )
  {
    // Each call needs the state that the one before it sets: Start leaves the interface started,
    // Initialize leaves it initialized, and only then can filters be set. A failed ASSERT returns
    // from this helper alone, not from the test that called it.
    ASSERT_EQ (Snp->Start (Snp), EFI_SUCCESS);
    ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS);
    ASSERT_EQ (Snp->ReceiveFilters (Snp, Filters, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  }

  /// A frame whose header SnpDxe fills (FILL_HEADER, then TRANSMIT), as MNP sends them.
  std::vector<uint8_t> &
  NewFrame (
    size_t   Length,
    uint8_t  Seed
    )
  {
    // The frame is stored first and a reference to the stored element is returned, so the address
    // given to the driver is the one that Frames keeps alive. Length has to be at least HEADER,
    // since that many bytes are cleared next.
    Frames.push_back (MakeFrame (BROADCAST_MAC, BROADCAST_MAC, 0, Length, Seed));
    // With the header zeroed, any address or type seen on the wire must have been written by the
    // transmit path and cannot be left over from MakeFrame.
    std::memset (Frames.back ().data (), 0, HEADER);
    return Frames.back ();
  }

  EFI_STATUS
  Send (
    std::vector<uint8_t>  &Frame,
    const uint8_t         Destination[6],
    UINT16                Protocol = 0x0800
    )
  {
    // A header size other than zero asks SnpDxe to build the header; the null source stands for
    // the current station address. Protocol is in host order, so 0x86DD goes out as the bytes 86
    // DD. The size passed includes the header. After EFI_SUCCESS the buffer must stay in place
    // until GetStatus hands it back or the interface is shut down.
    EFI_MAC_ADDRESS  To = Mac (Destination);

    return Snp->Transmit (Snp, HEADER, Frame.size (), Frame.data (), nullptr, &To, &Protocol);
  }

  /// Transmitted buffers SnpDxe hands back, one per GetStatus call, until it has none.
  std::vector<VOID *>
  Recycle (
    )
  {
    std::vector<VOID *>  Returned;
    UINT32               Interrupts = 0;

    // The bound ends the loop after 257 calls, so a driver that kept returning addresses would
    // make a test fail instead of hang. Interrupt causes read along the way are discarded, so a
    // test that wants them has to call GetStatus itself first.
    for (int Call = 0; Call <= 256; Call++) {
      // Cleared on every pass, so that null afterwards means no buffer was returned and an address
      // from the previous call is not recorded twice.
      VOID  *TxBuf = nullptr;
      EXPECT_EQ (Snp->GetStatus (Snp, &Interrupts, &TxBuf), EFI_SUCCESS);
      if (TxBuf == nullptr) {
        break;
      }

      Returned.push_back (TxBuf);
    }

    return Returned;
  }

  // Outcome of one Receive call. Bytes and FrameLength agree on success. With a buffer that is too
  // small FrameLength is the larger, and for other statuses Bytes holds only filler or nothing
  // useful, so check Status before reading it.
  struct Received {
    EFI_STATUS              Status;
    std::vector<uint8_t>    Bytes;       ///< what the buffer holds
    UINTN                   FrameLength; ///< BufferSize as Receive left it
    UINTN                   HeaderSize;
    EFI_MAC_ADDRESS         Source;
    EFI_MAC_ADDRESS         Destination;
    UINT16                  Protocol;
  };

  Received
  Receive (
    size_t  BufferSize = 1514
    )
  {
    Received  Result;

    // The outputs are preset because some tests check only the destination. If no frame came, the
    // zero address cannot equal the expected one and the check fails as it should.
    std::memset (&Result.Source, 0, sizeof (Result.Source));
    std::memset (&Result.Destination, 0, sizeof (Result.Destination));
    // The filler makes bytes that SNP did not write recognisable. The default of 1514 is the
    // 14-byte header plus the 1500-byte maximum packet.
    Result.Bytes.assign (BufferSize, 0xEE);
    Result.HeaderSize = 0;
    Result.Protocol   = 0;
    UINTN  Size = BufferSize;
    Result.Status = Snp->Receive (Snp, &Result.HeaderSize, &Size, Result.Bytes.data (), &Result.Source, &Result.Destination, &Result.Protocol);
    Result.FrameLength = Size;
    // Size is in and out: capacity before the call, frame length after it. A 98-byte frame in the
    // default buffer trims Bytes from 1514 to 98. A 1000-byte frame in a 100-byte buffer gives
    // FrameLength 1000 while Bytes stays at 100, since resizing to 1000 would invent data.
    Result.Bytes.resize (std::min<size_t> (Size, BufferSize));
    return Result;
  }

  std::array<UINT64, sizeof (EFI_NETWORK_STATISTICS) / sizeof (UINT64)>
  Statistics (
    UINTN  *Size = nullptr
    )
  {
    std::array<UINT64, sizeof (EFI_NETWORK_STATISTICS) / sizeof (UINT64)>  Table;
    UINTN                                                                  TableSize = sizeof (Table);

    // The pattern differs from both 0 and NOT_AVAILABLE, so an entry that the driver did not write
    // matches neither expectation.
    Table.fill (0x5A5A5A5A5A5A5A5AULL);
    // FALSE reads without resetting. TableSize enters as the size of the whole structure and
    // returns as the number of bytes that the interface has to report, which Size passes on to the
    // caller.
    EXPECT_EQ (Snp->Statistics (Snp, FALSE, &TableSize, reinterpret_cast<EFI_NETWORK_STATISTICS *>(Table.data ())), EFI_SUCCESS);
    if (Size != nullptr) {
      *Size = TableSize;
    }

    return Table;
  }

  // Borrowed: the port is added through TarnHost and is not released by this fixture.
  TarnHost::ModelPort          *Port      = nullptr;
  // Identifies SnpDxe as the agent when the openers of the NII protocol are listed.
  EFI_HANDLE                   SnpImage   = nullptr;
  EFI_HANDLE                   Child      = nullptr;
  // Belongs to SnpDxe and is valid only while the controller is connected. After a disconnect it
  // must not be used until Connect has looked it up again.
  EFI_SIMPLE_NETWORK_PROTOCOL  *Snp       = nullptr;
  // True while TearDown still has to shut SNP down and disconnect the controller.
  bool                         Connected  = false;
  uint8_t                      Station[6] = {};
  // Owns the transmit buffers. A deque keeps references to its elements valid when more are
  // appended, so a test can hold a reference from NewFrame across later calls. Elements may be
  // removed only when the driver no longer holds their addresses.
  std::deque<std::vector<uint8_t>>  Frames;
};

TEST_F (SnpDxeTest, BindsToTheNiiChildAndDescribesThePortWhileLeavingItStopped) {
  VOID  *Nii = nullptr;

  EXPECT_EQ (gBS->HandleProtocol (Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Nii), EFI_SUCCESS) << "SNP sits on the NII child";
  EXPECT_NE (Child, Port->Handle ());
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Opens  = nullptr;
  UINTN                                Count   = 0;
  bool                                 Managed = false;
  ASSERT_EQ (gBS->OpenProtocolInformation (Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Opens, &Count), EFI_SUCCESS);
  for (UINTN Index = 0; Index < Count; Index++) {
    // A protocol can have several openers, so the entries are combined with OR. Both conditions
    // have to hold for the same entry: SnpDxe as agent and the BY_DRIVER attribute.
    Managed |= (Opens[Index].AgentHandle == SnpImage) && ((Opens[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0);
  }

  gBS->FreePool (Opens);
  EXPECT_TRUE (Managed) << "SnpDxe's Driver Binding holds the NII BY_DRIVER";

  const EFI_SIMPLE_NETWORK_MODE  &Mode = *Snp->Mode;
  EXPECT_EQ (Mode.State, EfiSimpleNetworkStopped) << "Driver Binding Start shuts the UNDI down and stops it again";
  EXPECT_EQ (Mode.HwAddressSize, 6u);
  EXPECT_EQ (Mode.MediaHeaderSize, 14u);
  EXPECT_EQ (Mode.MaxPacketSize, 1500u);
  // SNP gives the NVRAM size in bytes: 128 words of 4 bytes make 512. These fields only describe
  // the part and do not mean that NvData can read it.
  EXPECT_EQ (Mode.NvRamAccessSize, 4u);
  EXPECT_EQ (Mode.NvRamSize, 128u * 4u);
  EXPECT_EQ (Mode.IfType, PXE_IFTYPE_ETHERNET);
  EXPECT_EQ (Mode.MaxMCastFilterCount, 8u);
  EXPECT_EQ (Mode.ReceiveFilterMask,
             static_cast<UINT32>(EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                 EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST));
  EXPECT_TRUE (Mode.MacAddressChangeable);
  EXPECT_FALSE (Mode.MultipleTxSupported);
  EXPECT_TRUE (Mode.MediaPresentSupported) << "cable detection and no-media reporting";
  EXPECT_TRUE (SameMac (Mode.PermanentAddress, Station));
  EXPECT_TRUE (SameMac (Mode.CurrentAddress, Station));
  EXPECT_TRUE (SameMac (Mode.BroadcastAddress, BROADCAST_MAC));

  EXPECT_EQ (Snp->Initialize (Snp, 0, 0), EFI_NOT_STARTED);
  // The model's Receive tells whether the port took the frame. This frame is addressed to the
  // station itself, so the refusal comes from the stopped state and not from an address mismatch.
  EXPECT_EQ (Port->Receive (MakeFrame (Station, PEER_MAC, 0x0800, 100, 1)), false) << "nothing receives while SNP is stopped";
}

// Walks one interface through stopped, started, initialized and back, checking at each stage the
// calls that the state allows or refuses. The data path runs once in each direction before
// Shutdown, and reception runs again after a second Initialize.
TEST_F (SnpDxeTest, StartInitializeTrafficShutdownAndStopFollowTheSnpStateMachine) {
  ASSERT_EQ (Snp->Start (Snp), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkStarted);
  EXPECT_EQ (Snp->Start (Snp), EFI_ALREADY_STARTED);

  ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_TRUE (Snp->Mode->MediaPresent);
  EXPECT_NE (Snp->WaitForPacket, nullptr);

  EXPECT_EQ (Receive ().Status, EFI_DEVICE_ERROR) << "RECEIVE before any filter is enabled is refused";
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->ReceiveFilterSetting, static_cast<UINT32>(EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST));

  //
  // Out: SnpDxe fills the header with the current address as source.
  //
  std::vector<uint8_t>  &Out = NewFrame (600, 3);
  ASSERT_EQ (Send (Out, PEER_MAC, 0x86DD), EFI_SUCCESS);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  const std::vector<uint8_t>  &Wire = Port->Transmitted.front ();
  ASSERT_EQ (Wire.size (), Out.size ());
  EXPECT_EQ (0, std::memcmp (&Wire[0], PEER_MAC, 6));
  EXPECT_EQ (0, std::memcmp (&Wire[6], Station, 6));
  EXPECT_EQ (Wire[12], 0x86);
  EXPECT_EQ (Wire[13], 0xDD);
  EXPECT_TRUE (std::equal (Wire.begin () + HEADER, Wire.end (), Out.begin () + HEADER));
  UINT32  Interrupts = 0;
  // A null TxBuf asks for the interrupt causes alone. The sent buffer therefore stays queued, and
  // the Recycle below can still collect it.
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Interrupts, static_cast<UINT32>(EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT | EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT));
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Interrupts, 0u) << "the cause was acknowledged";
  // Recycle reads on until SNP has no more, so comparing with a list of one element rules out a
  // second return as well as a missing one.
  EXPECT_EQ (Recycle (), std::vector<VOID *>{ Out.data () }) << "the sent buffer comes back once";

  // A frame that brings its own header goes out as it is.
  std::vector<uint8_t>  &Whole = NewFrame (300, 11);
  std::memcpy (&Whole[0], PEER_MAC, 6);
  // The source is deliberately not the station's address. With a header size of 0 SnpDxe must
  // leave the header alone, and a rewritten source would show in the comparison with the wire.
  // Byte 13 is still zero from NewFrame, so the type reads 0x0800.
  std::memcpy (&Whole[6], OTHER_MAC, 6);
  Whole[12] = 0x08;
  ASSERT_EQ (Snp->Transmit (Snp, 0, Whole.size (), Whole.data (), nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ (Port->Transmitted.size (), 2u);
  EXPECT_EQ (Port->Transmitted.back (), Whole);
  EXPECT_EQ (Recycle (), std::vector<VOID *>{ Whole.data () });

  //
  // In: unicast and broadcast pass, a frame for another station does not.
  //
  std::vector<uint8_t>  Unicast   = MakeFrame (Station, PEER_MAC, 0x0806, 98, 4);
  std::vector<uint8_t>  Broadcast = MakeFrame (BROADCAST_MAC, PEER_MAC, 0x0800, 342, 5);
  EXPECT_TRUE (Port->Receive (Unicast));
  EXPECT_FALSE (Port->Receive (MakeFrame (OTHER_MAC, PEER_MAC, 0x0800, 80, 6)));
  EXPECT_TRUE (Port->Receive (Broadcast));
  // Frames come out in order of arrival, and the refused one between them must not take up a place
  // in the queue.
  for (const std::vector<uint8_t> *Expected : { &Unicast, &Broadcast }) {
    Received  In = Receive ();
    ASSERT_EQ (In.Status, EFI_SUCCESS);
    EXPECT_EQ (In.Bytes, *Expected);
    EXPECT_EQ (In.HeaderSize, 14u);
    EXPECT_TRUE (SameMac (In.Destination, Expected->data ()));
    EXPECT_TRUE (SameMac (In.Source, PEER_MAC));
    // Bytes 12 and 13 hold the type with the high byte first: 08 06 becomes (0x08 << 8) | 0x06 =
    // 0x0806.
    EXPECT_EQ (In.Protocol, static_cast<UINT16>(((*Expected)[12] << 8) | (*Expected)[13])) << "host order";
  }

  EXPECT_EQ (Receive ().Status, EFI_NOT_READY) << "NO_DATA";

  //
  // Shutdown takes the data path down; Initialize brings a fresh one.
  //
  ASSERT_EQ (Snp->Shutdown (Snp), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkStarted);
  EXPECT_FALSE (Port->Receive (MakeFrame (Station, PEER_MAC, 0x0800, 100, 7))) << "reception is off";
  ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS);
  // The filters have to be enabled again after Initialize, because RECEIVE is refused while none
  // is set. Only unicast is needed for the frame that follows.
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  ASSERT_TRUE (Port->Receive (Unicast));
  EXPECT_EQ (Receive ().Bytes, Unicast);

  ASSERT_EQ (Snp->Shutdown (Snp), EFI_SUCCESS);
  ASSERT_EQ (Snp->Stop (Snp), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkStopped);
  EXPECT_EQ (Snp->Stop (Snp), EFI_NOT_STARTED);
  // SnpDxe raises the task priority inside its calls. Being back at application level shows that
  // the error returns above restored it too.
  EXPECT_EQ (P ().CurrentTpl (), TPL_APPLICATION);
  EXPECT_EQ (Port->Model.Stats ().DmaFaults, 0u);
}

TEST_F (SnpDxeTest, AFullRingAnswersNotReadyAndEverySentBufferComesBackExactlyOnce) {
  BringUp ();

  //
  // MNP's way: transmit until the queue is full, then drain GetStatus and
  // retry. More frames than the ring holds, none harvested before it is full.
  //
  constexpr int                 FRAMES = 300;
  std::set<VOID *>              Outstanding;
  std::set<VOID *>              Returned;
  std::vector<const uint8_t *>  Destinations;
  int                           NotReady  = 0;
  size_t                        OnTheWire = 0;

  // Erasing from Outstanding proves that the address was with the driver, and inserting into
  // Returned proves that it had not come back before. Both work because Frames keeps every buffer
  // alive, so no two frames share an address.
  auto  Harvest = [&] () {
          for (VOID *Buffer : Recycle ()) {
            EXPECT_EQ (Outstanding.erase (Buffer), 1u) << "unknown or repeated address " << Buffer;
            EXPECT_TRUE (Returned.insert (Buffer).second);
          }
        };

  for (int Index = 0; Index < FRAMES; Index++) {
    // Lengths run from 60 to at most 1514 and are mixed by the step of 37: index 0 gives 60, index
    // 1 gives 97, and index 40 wraps, 1480 % 1455 = 25, to give 85. The seed wraps after 256
    // frames.
    std::vector<uint8_t>  &Frame       = NewFrame (60 + (Index * 37) % 1455, static_cast<uint8_t>(Index));
    const uint8_t         *Destination = (Index % 3 == 2) ? BROADCAST_MAC : PEER_MAC;
    Destinations.push_back (Destination);

    EFI_STATUS  Status = Send (Frame, Destination);
    // Harvesting has to come before the retry, since only returned buffers make room. Four
    // attempts bound the loop; if the ring is still full after that, the assertion below reports
    // the frame's index.
    for (int Retry = 0; (Status == EFI_NOT_READY) && (Retry < 4); Retry++) {
      NotReady++;
      Harvest ();
      Status = Send (Frame, Destination);
    }

    ASSERT_EQ (Status, EFI_SUCCESS) << Index;
    // Recorded only after success. A refused frame was never the driver's, so its address coming
    // back during a retry would count as unknown.
    Outstanding.insert (Frame.data ());

    // Emptying the wire on each pass keeps OnTheWire in step with Frames: the n-th frame sent is
    // compared with the n-th one created, which also catches reordering. The header is checked
    // through the saved destination, the payload from byte 14 on.
    for (; !Port->Transmitted.empty (); Port->Transmitted.pop_front (), OnTheWire++) {
      const std::vector<uint8_t>  &Sent     = Port->Transmitted.front ();
      const std::vector<uint8_t>  &Expected = Frames[OnTheWire];
      ASSERT_EQ (Sent.size (), Expected.size ());
      EXPECT_EQ (0, std::memcmp (&Sent[0], Destinations[OnTheWire], 6));
      EXPECT_TRUE (std::equal (Expected.begin () + HEADER, Expected.end (), Sent.begin () + HEADER));
    }
  }

  Harvest ();
  EXPECT_TRUE (Outstanding.empty ());
  EXPECT_EQ (Returned.size (), static_cast<size_t>(FRAMES));
  EXPECT_EQ (OnTheWire, static_cast<size_t>(FRAMES)) << "every frame went out, in order";
  // Guards the test itself: if the ring ever grew past 300 entries, the retry path would go unused
  // and the other checks would still pass.
  EXPECT_GT (NotReady, 0) << "the ring filled up at least once";
  EXPECT_EQ (P ().CurrentTpl (), TPL_APPLICATION);
}

TEST_F (SnpDxeTest, ShutdownReleasesFramesNeverHandedBackAndTheNextSessionStartsClean) {
  BringUp ();
  // Baseline with the interface up and no frame queued. Comparing against it later isolates the
  // mappings made for transmitted buffers from those that last as long as the connection.
  const size_t  OwnMappings = Port->Pci.OutstandingMappings ();

  // Without a link the frames stay queued, so Shutdown finds five buffers that GetStatus never
  // returned. The count of one transmitted frame further down confirms that they never reached the
  // wire.
  Port->Model.SetLinkUp (false);
  for (int Index = 0; Index < 5; Index++) {
    ASSERT_EQ (Send (NewFrame (200, static_cast<uint8_t>(Index)), PEER_MAC), EFI_SUCCESS);
  }

  ASSERT_EQ (Snp->Shutdown (Snp), EFI_SUCCESS);
  EXPECT_EQ (Port->Pci.OutstandingMappings (), OwnMappings) << "no mapping of a caller's frame outlives SHUTDOWN";
  // Frees the five buffers. This is allowed only after Shutdown, and it means that any later use
  // of their old addresses would touch released memory.
  Frames.clear ();

  Port->Model.SetLinkUp (true);
  // No filters are set in this session, as sending does not depend on them.
  ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE (Recycle ().empty ()) << "nothing of the last session comes back";
  std::vector<uint8_t>  &Again = NewFrame (128, 9);
  ASSERT_EQ (Send (Again, PEER_MAC), EFI_SUCCESS);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Recycle (), std::vector<VOID *>{ Again.data () });
  EXPECT_EQ (Port->Model.Stats ().DmaFaults, 0u);
}

TEST_F (SnpDxeTest, ReceiveFiltersProgramTheMulticastListAndReadBackTheSetting) {
  BringUp ();

  const EFI_MAC_ADDRESS  List[2] = { Mac (MCAST_A), Mac (MCAST_B) };
  // Enabling adds to the current setting: BringUp turned on unicast and broadcast, the call below
  // names only multicast, and all three are expected.
  const UINT32           Wanted  = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                                   EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, const_cast<EFI_MAC_ADDRESS *>(List)), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->ReceiveFilterSetting, Wanted);
  ASSERT_EQ (Snp->Mode->MCastFilterCount, 2u) << "the list read back from the UNDI";
  EXPECT_TRUE (SameMac (Snp->Mode->MCastFilter[0], MCAST_A));
  EXPECT_TRUE (SameMac (Snp->Mode->MCastFilter[1], MCAST_B));

  // The second entry is used here, which shows that the list is programmed beyond its first
  // address.
  EXPECT_TRUE (Port->Receive (MakeFrame (MCAST_B, PEER_MAC, 0x86DD, 90, 1)));
  EXPECT_FALSE (Port->Receive (MakeFrame (MCAST_OTHER, PEER_MAC, 0x0800, 90, 2))) << "not on the list";
  Received  In = Receive ();
  ASSERT_EQ (In.Status, EFI_SUCCESS);
  EXPECT_TRUE (SameMac (In.Destination, MCAST_B));

  //
  // Filtered and all-multicast together is not a setting the UNDI takes.
  //
  EXPECT_EQ (
    Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, 0, FALSE, 1, const_cast<EFI_MAC_ADDRESS *>(List)),
    EFI_INVALID_PARAMETER
    );

  //
  // Promiscuous multicast, then promiscuous: the frames the list kept out.
  //
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE (Snp->Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, 0u);
  // The same address was refused a moment ago. Only the all-multicast bit has changed, so
  // acceptance no longer depends on the list.
  EXPECT_TRUE (Port->Receive (MakeFrame (MCAST_OTHER, PEER_MAC, 0x0800, 90, 3)));
  EXPECT_TRUE (SameMac (Receive ().Destination, MCAST_OTHER));
  // All-multicast must not widen unicast reception. The next call adds full promiscuous mode, and
  // then the same destination passes.
  EXPECT_FALSE (Port->Receive (MakeFrame (OTHER_MAC, PEER_MAC, 0x0800, 90, 4)));
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE (Snp->Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0u);
  EXPECT_TRUE (Port->Receive (MakeFrame (OTHER_MAC, PEER_MAC, 0x0800, 90, 5)));
  EXPECT_TRUE (SameMac (Receive ().Destination, OTHER_MAC));

  //
  // Reset of the list, then every filter off: reception stops.
  //
  ASSERT_EQ (
    Snp->ReceiveFilters (Snp, 0, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, TRUE, 0, nullptr),
    EFI_SUCCESS
    );
  // The call disabled only the two promiscuous bits by name, yet multicast is gone from the
  // setting too: resetting the list turns filtered multicast off. Unicast and broadcast were not
  // named and stay on.
  EXPECT_EQ (Snp->Mode->MCastFilterCount, 0u);
  EXPECT_EQ (Snp->Mode->ReceiveFilterSetting, static_cast<UINT32>(EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST));
  EXPECT_FALSE (Port->Receive (MakeFrame (MCAST_A, PEER_MAC, 0x0800, 90, 6))) << "the list is gone";

  // Passing the whole mask as the disable set clears every filter that the interface supports,
  // whichever were on.
  ASSERT_EQ (Snp->ReceiveFilters (Snp, 0, Snp->Mode->ReceiveFilterMask, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->ReceiveFilterSetting, 0u);
  EXPECT_FALSE (Port->Receive (MakeFrame (Station, PEER_MAC, 0x0800, 90, 7)));
  EXPECT_EQ (Receive ().Status, EFI_DEVICE_ERROR) << "no filter, no RECEIVE";
}

TEST_F (SnpDxeTest, StationAddressChangesTheSourceAndTheAcceptedAddressAndResetRestoresThem) {
  BringUp ();

  EFI_MAC_ADDRESS  New = Mac (NEW_MAC);
  ASSERT_EQ (Snp->StationAddress (Snp, FALSE, &New), EFI_SUCCESS);
  EXPECT_TRUE (SameMac (Snp->Mode->CurrentAddress, NEW_MAC));
  // Only the current address follows the call. The permanent one has to stay, because the reset
  // below returns to it.
  EXPECT_TRUE (SameMac (Snp->Mode->PermanentAddress, Station));

  ASSERT_EQ (Send (NewFrame (100, 1), PEER_MAC), EFI_SUCCESS);
  ASSERT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (0, std::memcmp (&Port->Transmitted.back ()[6], NEW_MAC, 6)) << "the header carries the new address";
  EXPECT_TRUE (Port->Receive (MakeFrame (NEW_MAC, PEER_MAC, 0x0800, 100, 2)));
  EXPECT_TRUE (SameMac (Receive ().Destination, NEW_MAC));

  // With TRUE the address argument is not needed, as SNP takes the permanent address from its mode
  // data.
  ASSERT_EQ (Snp->StationAddress (Snp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (SameMac (Snp->Mode->CurrentAddress, Station));
  EXPECT_FALSE (Port->Receive (MakeFrame (NEW_MAC, PEER_MAC, 0x0800, 100, 3))) << "the address is no longer ours";
  EXPECT_TRUE (Port->Receive (MakeFrame (Station, PEER_MAC, 0x0800, 100, 4)));
  EXPECT_EQ (Receive ().Status, EFI_SUCCESS);
  Recycle ();
}

TEST_F (SnpDxeTest, StatisticsCountTheTrafficMarkWhatIsNotCountedAndReset) {
  BringUp (EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST);
  // Null size and table make this a pure reset. It removes whatever was counted before, so the
  // values expected below come from this test's frames alone.
  ASSERT_EQ (Snp->Statistics (Snp, TRUE, nullptr, nullptr), EFI_SUCCESS);
  Statistics ();
  ASSERT_EQ (Snp->Statistics (Snp, TRUE, nullptr, nullptr), EFI_SUCCESS);

  //
  // In: 3 unicast, 2 broadcast, 1 multicast, and one for another station
  // that the filter drops. Out: 3 unicast, 1 broadcast.
  //
  const uint8_t  *Incoming[] = { Station, BROADCAST_MAC, Station, MCAST_A, OTHER_MAC, BROADCAST_MAC, Station };
  for (const uint8_t *Destination : Incoming) {
    // The port's answer is ignored because one of the seven frames is meant to be refused. The
    // multicast frame passes without a list, since BringUp enabled promiscuous multicast.
    Port->Receive (MakeFrame (Destination, PEER_MAC, 0x0800, 120, 1));
  }

  for (int Index = 0; Index < 6; Index++) {
    EXPECT_EQ (Receive ().Status, EFI_SUCCESS);
  }

  // OTHER_MAC counts as unicast like any station address, so the four frames split into three
  // unicast and one broadcast.
  for (const uint8_t *Destination : { PEER_MAC, BROADCAST_MAC, PEER_MAC, OTHER_MAC }) {
    ASSERT_EQ (Send (NewFrame (200, 2), Destination), EFI_SUCCESS);
  }

  EXPECT_EQ (Recycle ().size (), 4u);

  UINTN  Size  = 0;
  auto   Table = Statistics (&Size);
  // The size covers indices 0 to 17, that is 18 * 8 = 144 bytes. Entries past that are not
  // examined.
  EXPECT_EQ (Size, (TX_MULTICAST + 1) * sizeof (UINT64)) << "up to the last counter the UNDI supports";
  struct Expected {
    StatisticIndex    Index;
    UINT64            Value;
  };
  // RX_TOTAL is 7 because it includes the frame that the filter drops, while RX_GOOD and the three
  // kinds cover what was accepted: 3 + 2 + 1 = 6.
  const Expected  Values[] = {
    { RX_TOTAL,       7             },
    { RX_GOOD,        6             },
    { RX_UNDERSIZE,   0             },
    { RX_OVERSIZE,    0             },
    { RX_DROPPED,     NOT_AVAILABLE },
    { RX_UNICAST,     3             },
    { RX_BROADCAST,   2             },
    { RX_MULTICAST,   1             },
    { RX_CRC_ERRORS,  0             },
    { RX_TOTAL_BYTES, NOT_AVAILABLE },
    { TX_TOTAL,       4             },
    { TX_GOOD,        4             },
    { TX_UNDERSIZE,   NOT_AVAILABLE },
    { TX_UNICAST,     3             },
    { TX_BROADCAST,   1             },
    { TX_MULTICAST,   0             },
  };
  for (const Expected &Each : Values) {
    EXPECT_EQ (Table[Each.Index], Each.Value) << "statistic " << Each.Index;
  }

  ASSERT_EQ (Snp->Statistics (Snp, TRUE, nullptr, nullptr), EFI_SUCCESS);
  Table = Statistics ();
  for (const Expected &Each : Values) {
    // A reset clears counters that exist. One that is not kept must still read as unavailable and
    // not turn into a believable 0.
    EXPECT_EQ (Table[Each.Index], (Each.Value == NOT_AVAILABLE) ? NOT_AVAILABLE : 0) << "statistic " << Each.Index << " after reset";
  }
}

TEST_F (SnpDxeTest, MulticastAddressesAreMappedAndNvDataIsNotOffered) {
  BringUp ();

  struct Case {
    BOOLEAN    Ipv6;
    uint8_t    Ip[16];
    uint8_t    Mac[6];
  };
  // IPv4 keeps the low 23 bits after 01:00:5E. In the first case 255 & 0x7F gives 7F; in the
  // second 128 & 0x7F gives 00, so the dropped bit is exercised. IPv6 puts the last four address
  // bytes after 33:33, here FF 00 00 01.
  const Case  Cases[] = {
    { FALSE, { 239, 255, 255, 250 }, { 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA } },
    { FALSE, { 224, 128, 0, 1 }, { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 } },
    { TRUE,  { 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0x00, 0x01 }, { 0x33, 0x33, 0xFF, 0x00, 0x00, 0x01 } },
  };
  for (const Case &Each : Cases) {
    EFI_IP_ADDRESS   Ip;
    EFI_MAC_ADDRESS  Result;
    std::memset (&Ip, 0, sizeof (Ip));
    std::memcpy (&Ip, Each.Ip, sizeof (Each.Ip));
    // Filled with a value found in none of the expected addresses, so a result that was not
    // written cannot match.
    std::memset (&Result, 0xAA, sizeof (Result));
    ASSERT_EQ (Snp->MCastIpToMac (Snp, Each.Ipv6, &Ip, &Result), EFI_SUCCESS);
    EXPECT_TRUE (SameMac (Result, Each.Mac)) << static_cast<int>(Each.Ip[0]);
  }

  UINT32  Word = 0x12345678;
  EXPECT_EQ (Snp->NvData (Snp, TRUE, 0, sizeof (Word), &Word), EFI_UNSUPPORTED);
  // A refused read must leave the caller's buffer as it was.
  EXPECT_EQ (Word, 0x12345678u);
}

TEST_F (SnpDxeTest, ReceiveReportsAFrameLongerThanTheBufferAndWaitForPacketSignalsArrivals) {
  BringUp ();

  EXPECT_EQ (gBS->CheckEvent (Snp->WaitForPacket), EFI_NOT_READY);
  std::vector<uint8_t>  Long = MakeFrame (Station, PEER_MAC, 0x0800, 1000, 8);
  ASSERT_TRUE (Port->Receive (Long));
  EXPECT_EQ (gBS->CheckEvent (Snp->WaitForPacket), EFI_SUCCESS);

  Received  Short = Receive (100);
  EXPECT_EQ (Short.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Short.FrameLength, Long.size ()) << "BufferSize tells the frame's length";
  EXPECT_TRUE (std::equal (Short.Bytes.begin (), Short.Bytes.end (), Long.begin ())) << "what fits is copied";
  // A frame that did not fit is consumed with the failed call, so the caller cannot repeat it with
  // a larger buffer, and WaitForPacket has nothing left to report.
  EXPECT_EQ (Receive ().Status, EFI_NOT_READY) << "the frame was taken";
  EXPECT_EQ (gBS->CheckEvent (Snp->WaitForPacket), EFI_NOT_READY);

  //
  // Waiting: a frame that arrives 5 ms from now ends the wait; with none, the
  // caller's timeout does.
  //
  Arrival    Later{ Port, MakeFrame (BROADCAST_MAC, PEER_MAC, 0x0806, 60, 9) };
  // Later is declared before the timer and the timer is closed before this test ends, so the
  // pointer given to the callback stays valid for as long as it can fire.
  EFI_EVENT  Wire = nullptr;
  ASSERT_EQ (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArriveFromTheWire, &Later, &Wire), EFI_SUCCESS);
  // Timers count in units of 100 ns: 5 * 10000 units are 5 ms. The timeout below, 50 * 10000, is
  // 50 ms, which leaves a clear gap for the elapsed-time checks.
  ASSERT_EQ (gBS->SetTimer (Wire, TimerRelative, 5 * 10000), EFI_SUCCESS);
  EFI_EVENT  Timeout = nullptr;
  ASSERT_EQ (gBS->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Timeout), EFI_SUCCESS);
  ASSERT_EQ (gBS->SetTimer (Timeout, TimerRelative, 50 * 10000), EFI_SUCCESS);

  const uint64_t  Before   = P ().NowUs ();
  EFI_EVENT       Events[] = { Snp->WaitForPacket, Timeout };
  // An index that is not valid for two events, so a value left unwritten is noticed.
  UINTN           Index    = 99;
  ASSERT_EQ (gBS->WaitForEvent (2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 0u) << "the packet, not the timeout";
  EXPECT_GE (P ().NowUs () - Before, 5000u);
  EXPECT_LT (P ().NowUs () - Before, 50000u);
  // Also empties the queue, without which the packet event would end the next wait at once.
  EXPECT_EQ (Receive ().Bytes, Later.Frame);

  // The timeout set earlier is still running, as the first wait ended before it fired. It is not
  // armed again and now ends this wait.
  ASSERT_EQ (gBS->WaitForEvent (2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 1u) << "nothing arrived before the timeout";
  EXPECT_EQ (gBS->CloseEvent (Wire), EFI_SUCCESS);
  EXPECT_EQ (gBS->CloseEvent (Timeout), EFI_SUCCESS);
}

TEST_F (SnpDxeTest, ResetKeepsThePortInitializedWithItsFilters) {
  const EFI_MAC_ADDRESS  List[1] = { Mac (MCAST_A) };

  BringUp ();
  ASSERT_EQ (Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, const_cast<EFI_MAC_ADDRESS *>(List)), EFI_SUCCESS);
  const UINT32  Setting = Snp->Mode->ReceiveFilterSetting;

  ASSERT_EQ (Snp->Reset (Snp, FALSE), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkInitialized);
  // Enables and disables nothing, so it changes no filter. It makes SnpDxe go through the UNDI
  // again, and the setting compared next is the one in force after the reset.
  ASSERT_EQ (Snp->ReceiveFilters (Snp, 0, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Snp->Mode->ReceiveFilterSetting, Setting);

  // The cast gives the list a single element type: Station is not const, the other two are, and
  // the deduction for the loop would fail without it. MCAST_A passes only if the multicast list
  // survived, because promiscuous multicast is off.
  for (const uint8_t *Destination : { static_cast<const uint8_t *>(Station), BROADCAST_MAC, MCAST_A }) {
    EXPECT_TRUE (Port->Receive (MakeFrame (Destination, PEER_MAC, 0x0800, 100, 1)));
    EXPECT_TRUE (SameMac (Receive ().Destination, Destination));
  }

  ASSERT_EQ (Send (NewFrame (100, 2), PEER_MAC), EFI_SUCCESS);
  EXPECT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Recycle ().size (), 1u);
}

/// The media check of Initialize, then MNP's media polling while the link goes and comes back.
TEST_F (SnpDxeTest, InitializeFindsTheMediaStateAndTrafficGoesOnWhenTheLinkComesBack) {
  ASSERT_EQ (Snp->Start (Snp), EFI_SUCCESS);
  Port->Model.SetLinkUp (false);

  const uint64_t  Before = P ().NowUs ();
  ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS) << "without a link SnpDxe initializes without cable detection";
  // NowUs counts microseconds, so the limit is 10 seconds.
  EXPECT_LT (P ().NowUs () - Before, 10u * 1000 * 1000) << "the link wait is bounded";
  EXPECT_EQ (Snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_FALSE (Snp->Mode->MediaPresent);

  UINT32  Interrupts = 0;
  // Mode->MediaPresent is refreshed by GetStatus and does not follow the link by itself, so each
  // change of the link here is followed by such a call before the field is read.
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_FALSE (Snp->Mode->MediaPresent);
  Port->Model.SetLinkUp (true);
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Snp->Mode->MediaPresent);

  // Initialize has to run from the started state, so the session that began without a link is shut
  // down before the check is repeated with one.
  ASSERT_EQ (Snp->Shutdown (Snp), EFI_SUCCESS);
  ASSERT_EQ (Snp->Initialize (Snp, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE (Snp->Mode->MediaPresent) << "cable detection found the link";

  const EFI_MAC_ADDRESS  List[1] = { Mac (MCAST_A) };
  ASSERT_EQ (
    Snp->ReceiveFilters (Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, const_cast<EFI_MAC_ADDRESS *>(List)),
    EFI_SUCCESS
    );
  Port->Model.SetLinkUp (false);
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_FALSE (Snp->Mode->MediaPresent);
  Port->Model.SetLinkUp (true);
  ASSERT_EQ (Snp->GetStatus (Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Snp->Mode->MediaPresent);

  // The filters are not set again after the link returned, so these frames show that setting and
  // multicast list outlast the loss of link.
  for (const uint8_t *Destination : { static_cast<const uint8_t *>(Station), BROADCAST_MAC, MCAST_A }) {
    EXPECT_TRUE (Port->Receive (MakeFrame (Destination, PEER_MAC, 0x0800, 100, 1)));
    EXPECT_TRUE (SameMac (Receive ().Destination, Destination));
  }

  ASSERT_EQ (Send (NewFrame (100, 2), PEER_MAC), EFI_SUCCESS);
  EXPECT_EQ (Port->Transmitted.size (), 1u);
  EXPECT_EQ (Recycle ().size (), 1u);
}

TEST_F (SnpDxeTest, DisconnectAndExitBootServicesLeaveThePortQuietUnderAnInitializedSnp) {
  BringUp ();
  // Sending without a link leaves frames queued, so the port still holds callers' buffers when the
  // signal arrives.
  Port->Model.SetLinkUp (false);
  for (int Index = 0; Index < 3; Index++) {
    ASSERT_EQ (Send (NewFrame (200, static_cast<uint8_t>(Index)), PEER_MAC), EFI_SUCCESS);
  }

  // The link is restored before the signal, so the refused frame below cannot be explained by a
  // missing link.
  Port->Model.SetLinkUp (true);
  P ().SignalExitBootServices ();
  EXPECT_FALSE (Port->Receive (MakeFrame (Station, PEER_MAC, 0x0800, 100, 1))) << "no DMA after ExitBootServices";
  EXPECT_EQ (Port->Model.Stats ().DmaFaults, 0u);
  // Keeps TearDown from calling SNP or disconnecting after ExitBootServices. The unload is skipped
  // there by its own check.
  Connected = false;
}

TEST_F (SnpDxeTest, DisconnectingTheControllerStopsSnpAndReleasesEverything) {
  BringUp ();
  Port->Model.SetLinkUp (false);
  for (int Index = 0; Index < 3; Index++) {
    ASSERT_EQ (Send (NewFrame (200, static_cast<uint8_t>(Index)), PEER_MAC), EFI_SUCCESS);
  }

  // SnpDxe's Stop shuts the UNDI down without its Shutdown member's clean-up,
  // so its WaitForPacket event stays open: EDK II's leak, closed here.
  EFI_EVENT  WaitForPacket = Snp->WaitForPacket;
  ASSERT_EQ (gBS->DisconnectController (Port->Handle (), nullptr, nullptr), EFI_SUCCESS);
  Connected = false;
  EXPECT_EQ (gBS->CloseEvent (WaitForPacket), EFI_SUCCESS);
  // The expectation is zero and not a baseline, because with the connection gone the long-lived
  // buffers have to be unmapped along with the three queued frames.
  EXPECT_EQ (Port->Pci.OutstandingMappings (), 0u);
  UINTN       Count    = 0;
  EFI_HANDLE  *Handles = nullptr;
  // The fixture's port is the only one in this test, so no SNP may remain on any handle. No buffer
  // is allocated on this result.
  EXPECT_EQ (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles), EFI_NOT_FOUND);

  //
  // Connecting again binds SnpDxe to the new child, as the firmware would.
  //
  Connect ();
  // Connect has replaced Snp and Child and set Connected again, so TearDown takes down the new
  // session.
  BringUp ();
  ASSERT_EQ (Send (NewFrame (100, 7), PEER_MAC), EFI_SUCCESS);
  EXPECT_EQ (Recycle ().size (), 1u);
}

TEST_F (SnpDxeTest, EachPortOfATwoPortControllerGetsAnSnpOfItsOwn) {
  TarnHost::PciLocation   Location;
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  // Another PCI device number and another last octet in the address set this controller apart from
  // the port that SetUp added, which stays connected throughout.
  Location.Device          = 1;
  Config.MacAddress[5]    += 0x10;
  auto                         Pair    = TarnHost::AddTwoPortController (Config, Location);
  TarnHost::ModelPort          *Two[2] = { &Pair.first, &Pair.second };
  EFI_SIMPLE_NETWORK_PROTOCOL  *Snps[2];

  for (int Index = 0; Index < 2; Index++) {
    ASSERT_EQ (gBS->ConnectController (Two[Index]->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
    Snps[Index] = SnpOf (Two[Index]->Handle ());
    ASSERT_NE (Snps[Index], nullptr);
    ASSERT_EQ (Snps[Index]->Start (Snps[Index]), EFI_SUCCESS);
    ASSERT_EQ (Snps[Index]->Initialize (Snps[Index], 0, 0), EFI_SUCCESS);
    ASSERT_EQ (Snps[Index]->ReceiveFilters (Snps[Index], EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  }

  EXPECT_FALSE (SameMac (Snps[0]->Mode->CurrentAddress, Snps[1]->Mode->CurrentAddress.Addr));
  EXPECT_FALSE (SameMac (Snps[0]->Mode->CurrentAddress, Station));

  //
  // Each SNP's traffic is its own port's: the UNDI serves every interface number it published.
  //
  for (int Index = 0; Index < 2; Index++) {
    // Frames[0] and Frames[1] belong to the first and second port. The GetStatus check at the end
    // relies on that order, so no other frame may be created before these.
    std::vector<uint8_t>  &Out = NewFrame (100, static_cast<uint8_t>(Index));
    EFI_MAC_ADDRESS       To   = Mac (PEER_MAC);
    UINT16                Type = 0x0800;
    // Called directly because Send works on the fixture's own Snp.
    ASSERT_EQ (Snps[Index]->Transmit (Snps[Index], HEADER, Out.size (), Out.data (), nullptr, &To, &Type), EFI_SUCCESS);
    ASSERT_EQ (Two[Index]->Transmitted.size (), 1u) << "on its own wire only";
    EXPECT_EQ (0, std::memcmp (&Two[Index]->Transmitted.front ()[6], Snps[Index]->Mode->CurrentAddress.Addr, 6));

    std::vector<uint8_t>  In = MakeFrame (Snps[Index]->Mode->CurrentAddress.Addr, PEER_MAC, 0x0800, 80, 3);
    ASSERT_TRUE (Two[Index]->Receive (In));
    std::vector<uint8_t>  Buffer (1514);
    // Both interfaces are polled after a frame reached one of them. The owner takes it and the
    // other must report nothing, which would fail if the two shared a receive queue.
    for (int Other = 0; Other < 2; Other++) {
      UINTN  Size = Buffer.size ();
      EXPECT_EQ (Snps[Other]->Receive (Snps[Other], nullptr, &Size, Buffer.data (), nullptr, nullptr, nullptr), (Other == Index) ? EFI_SUCCESS : EFI_NOT_READY);
    }
  }

  EXPECT_TRUE (Port->Transmitted.empty ()) << "the fixture's own port saw nothing";
  for (int Index = 0; Index < 2; Index++) {
    VOID    *TxBuf = nullptr;
    UINT32  Interrupts;
    ASSERT_EQ (Snps[Index]->GetStatus (Snps[Index], &Interrupts, &TxBuf), EFI_SUCCESS);
    EXPECT_EQ (TxBuf, Frames[Index].data ());
    // TearDown knows only the fixture's own SNP, so both ports are shut down, stopped and
    // disconnected here, before it unloads the driver.
    ASSERT_EQ (Snps[Index]->Shutdown (Snps[Index]), EFI_SUCCESS);
    ASSERT_EQ (Snps[Index]->Stop (Snps[Index]), EFI_SUCCESS);
    EXPECT_EQ (gBS->DisconnectController (Two[Index]->Handle (), nullptr, nullptr), EFI_SUCCESS);
  }
}

}
