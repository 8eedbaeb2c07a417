/** @file
  Fuzz target: the receive path with whatever the device writes. The port is
  brought up with reception of every frame, then the input is a list of
  steps until it runs out:

  - 0: a frame arrives on the wire: error bits (the high 12 bits of a word),
       a length to report instead of the real one (0: the real one), the
       frame's length (14 to 8192 bytes) and its bytes;
  - 1: the device rewrites the status word and length of the next receive
       descriptor directly (a controller writing nonsense);
  - 2: RECEIVE: a flags byte (bit 0: BufferAddr 0; bit 1: the CPB's and the
       DB's sizes follow as two bytes, each block then exactly that long)
       and the BufferLen of a buffer of that length, which is all the caller
       owns;
  - 3: GET_STATUS with given OpFlags and DB size.

  After each RECEIVE the reported frame must fit the driver's receive buffer.
**/

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Descriptors.h"
#include "FuzzHarness.h"

namespace {

using TarnFuzz::InputReader;

bool  DeviceForgedDescriptor = false;

constexpr size_t   RECEIVE_BUFFER_LIMIT = 9000;
constexpr size_t   SHORTEST_FRAME       = 14;
constexpr uint32_t ERROR_BITS_SHIFT     = 20;
constexpr size_t   MAX_STEPS            = 64;
constexpr uint8_t  RECEIVE_ADDRESS_ZERO = 0x01;
constexpr uint8_t  RECEIVE_SIZES_GIVEN  = 0x02;

void
FrameFromWire (
  TarnFuzz::World  &World,
  InputReader      &Input
  )
{
  uint32_t  ErrorBits = static_cast<uint32_t>(Input.Word () & 0xFFF) << ERROR_BITS_SHIFT;
  uint16_t  Reported  = Input.Word ();
  size_t    Length    = SHORTEST_FRAME + Input.Word () % (RX_BUFFER_SIZE - SHORTEST_FRAME + 1);

  std::vector<uint8_t>  Frame = Input.Bytes (Length);
  Frame.resize (Length);
  if (ErrorBits != 0) {
    World.Port->Model.InjectRxErrorBits (ErrorBits);
  }

  if (Reported != 0) {
    World.Port->Model.InjectRxLength (Reported);
  }

  // Every frame is taken (reception of all frames, room in the ring), so
  // no injected status or length is left over for the next input; only a
  // descriptor the device forged may have handed the driver a slot the
  // device never filled, and the ring then stops until re-initialised.
  if (!World.Port->Receive (Frame) && !DeviceForgedDescriptor) {
    const TarnModel::ModelStats  &Stats = World.Port->Model.Stats ();
    std::fprintf (
      stderr,
      "receiver off %u, filtered %u, no descriptor %u, too long %u, DMA faults %u\n",
      Stats.RxIgnoredReceiverOff,
      Stats.RxDroppedByFilter,
      Stats.RxDroppedNoDescriptor,
      Stats.RxDroppedTooLong,
      Stats.DmaFaults
      );
    TarnFuzz::Require (false, "a frame from the wire was not taken into the receive ring");
  }
}

void
DeviceRewritesDescriptor (
  TarnFuzz::World  &World,
  InputReader      &Input
  )
{
  struct {
    UINT32    Status;
    UINT16    Length;
  } __attribute__((packed)) Written = { Input.Dword (), Input.Word () };

  DeviceForgedDescriptor = true;
  UINT64  Descriptor = World.Adapter->RxRing.DeviceAddress + World.Adapter->RxNextIndex * sizeof (RxDescriptor);
  TarnFuzz::Require (
    World.Port->Pci.DmaWrite (Descriptor + offsetof (RxDescriptor, Status), &Written, sizeof (Written)),
    "receive ring not mapped for the device"
    );
}

void
ReceiveInto (
  TarnFuzz::World  &World,
  InputReader      &Input
  )
{
  uint8_t  Flags   = Input.Byte ();
  UINT16   CpbSize = sizeof (PXE_CPB_RECEIVE);
  UINT16   DbSize  = sizeof (PXE_DB_RECEIVE);

  if ((Flags & RECEIVE_SIZES_GIVEN) != 0) {
    CpbSize = Input.Byte ();
    DbSize  = Input.Byte ();
  }

  UINT32                      BufferLen = Input.Word ();
  size_t                      Owned     = std::min<size_t>(std::max<UINT32>(BufferLen, 1), RECEIVE_BUFFER_LIMIT);
  std::unique_ptr<uint8_t[]>  Buffer (new uint8_t[Owned]);
  PXE_CPB_RECEIVE             Cpb;

  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.BufferAddr = ((Flags & RECEIVE_ADDRESS_ZERO) != 0) ? 0 : reinterpret_cast<UINT64>(Buffer.get ());
  Cpb.BufferLen  = BufferLen;

  // Each block exactly as long as the CDB says, so that a read or write past it is caught.
  std::unique_ptr<uint8_t[]>  CpbBlock (CpbSize != 0 ? new uint8_t[CpbSize]() : nullptr);
  std::unique_ptr<uint8_t[]>  DbBlock (DbSize != 0 ? new uint8_t[DbSize]() : nullptr);
  if (CpbBlock != nullptr) {
    std::memcpy (CpbBlock.get (), &Cpb, std::min<size_t>(CpbSize, sizeof (Cpb)));
  }

  PXE_CDB  Cdb = TarnFuzz::MakeCdb (PXE_OPCODE_RECEIVE, 0, CpbBlock.get (), CpbSize, DbBlock.get (), DbSize);
  TarnFuzz::IssueCdb (Cdb);

  if (Cdb.StatCode == PXE_STATCODE_SUCCESS) {
    PXE_DB_RECEIVE  Db;
    TarnFuzz::Require (DbSize >= sizeof (Db), "RECEIVE succeeded with a DB too short for its result");
    std::memcpy (&Db, DbBlock.get (), sizeof (Db));
    TarnFuzz::Require ((Db.FrameLen != 0) && (Db.FrameLen <= RX_BUFFER_SIZE), "RECEIVE reported a frame length outside the receive buffer");
    TarnFuzz::Require (Db.MediaHeaderLen == PXE_MAC_HEADER_LEN_ETHER, "RECEIVE reported another media header length");
  } else {
    TarnFuzz::Require ((Cdb.StatCode == PXE_STATCODE_NO_DATA) || (Cdb.StatCode == PXE_STATCODE_INVALID_CDB), "RECEIVE failed with a code other than NO_DATA or INVALID_CDB");
  }
}

void
GetStatus (
  InputReader  &Input
  )
{
  UINT16                      OpFlags = Input.Byte () & 0x7;
  UINT16                      DbSize  = Input.Byte ();
  std::unique_ptr<uint8_t[]>  Db (DbSize != 0 ? new uint8_t[DbSize]() : nullptr);
  PXE_CDB                     Cdb = TarnFuzz::MakeCdb (PXE_OPCODE_GET_STATUS, OpFlags, nullptr, 0, Db.get (), DbSize);

  TarnFuzz::IssueCdb (Cdb);
  if (Cdb.StatCode == PXE_STATCODE_SUCCESS) {
    TarnFuzz::Require (Cdb.DBsize <= DbSize, "GET_STATUS grew DBsize past the caller's DB");
  }
}

}

extern "C" int
LLVMFuzzerTestOneInput (
  const uint8_t  *Data,
  size_t         Size
  )
{
  TarnFuzz::World  &World = TarnFuzz::TheWorld ();
  InputReader      Input (Data, Size);

  TarnFuzz::BringUp (true, true);
  DeviceForgedDescriptor = false;
  for (size_t Step = 0; Step < MAX_STEPS && Input.Remaining () != 0; Step++) {
    switch (Input.Byte () & 0x3) {
      case 0:
        FrameFromWire (World, Input);
        break;
      case 1:
        DeviceRewritesDescriptor (World, Input);
        break;
      case 2:
        ReceiveInto (World, Input);
        break;
      default:
        GetStatus (Input);
        break;
    }
  }

  TarnFuzz::BringDown ();
  TarnFuzz::CheckQuiescent ();
  return 0;
}
