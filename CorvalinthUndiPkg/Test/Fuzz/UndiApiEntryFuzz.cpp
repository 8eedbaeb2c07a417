/** @file
  Fuzz target: one command block through the UNDI entry point, with every
  CDB field and the contents of its CPB and DB taken from the input.

  Input: a setup byte (bits 0..1 the UNDI state to start from: stopped,
  started, initialized, initialized with reception on; bit 2 START brings
  callbacks; bit 3 a frame waits in the receive ring; bit 4 the interface
  number and bit 5 the preset StatCode and StatFlags are taken raw; bit 6
  the port's data path is taken away first; bit 7 a layout byte follows the
  words), then OpCode, OpFlags, CPBsize, DBsize, IFnum, StatCode, StatFlags
  and Control as 16-bit words, then the layout byte if any, then the CPB
  bytes and the DB bytes.

  The layout byte places the CPB (bits 0..1) and the DB (bits 2..3): in a
  block of its own of exactly the declared size, at address 0 whatever the
  size, or both in one shared block with the DB at 4 times bits 4..7 bytes
  into it, so that the two may overlap. Without a layout byte each has a
  block of its own. The declared sizes are whatever the input says, so a
  read or write past what the caller declared is caught.

  Addresses inside the CPB (callbacks, frame and fragment buffers, the
  header and receive buffers) that the input gives as 0 stay 0; any other is
  pointed at memory the harness owns, of the length the CPB claims, and kept
  until the port is stopped again, as a network stack does.
**/

#include <algorithm>
#include <cstring>
#include <memory>

#include "FuzzHarness.h"

namespace {

using TarnFuzz::InputReader;

constexpr uint8_t  SETUP_STATE_MASK      = 0x03;
constexpr uint8_t  SETUP_CALLBACKS       = 0x04;
constexpr uint8_t  SETUP_FRAME_WAITING   = 0x08;
constexpr uint8_t  SETUP_RAW_IFNUM       = 0x10;
constexpr uint8_t  SETUP_RAW_STATUS      = 0x20;
constexpr uint8_t  SETUP_BUSY            = 0x40;
constexpr uint8_t  SETUP_LAYOUT          = 0x80;
constexpr UINT16   OPCODES_TRIED         = PXE_OPCODE_LAST_VALID + 3;
constexpr size_t   RECEIVE_BUFFER_LIMIT  = 9000;
constexpr size_t   MAX_FRAGMENTS         = MAX_XMIT_FRAGMENTS;

/// Where the layout byte puts a CPB or a DB.
enum class Placement : uint8_t {
  OwnBlock,
  AddressZero,
  SharedBlock,
};

Placement
PlacementOf (
  uint8_t  Bits
  )
{
  switch (Bits & 0x3) {
    case 1:  return Placement::AddressZero;
    case 2:  return Placement::SharedBlock;
    default: return Placement::OwnBlock;
  }
}

/// Memory the caller lends the driver for one input; each piece is its own heap block of exact size.
class CallerMemory {
public:
  UINT64
  Lend (
    size_t  Size
    )
  {
    if (Size == 0) {
      return 0;
    }

    mPieces.emplace_back (new uint8_t[Size]);
    std::memset (mPieces.back ().get (), 0x5A, Size);
    return reinterpret_cast<UINT64>(mPieces.back ().get ());
  }

private:
  std::vector<std::unique_ptr<uint8_t[]>>  mPieces;
};

void
PointStartCallbacks (
  uint8_t  *Cpb,
  size_t   CpbSize
  )
{
  const TarnFuzz::CallerCallbacks  &Mine = TarnFuzz::Callbacks ();
  const UINT64                     Replacement[] = {
    Mine.Delay, Mine.Block, Mine.Virt2Phys, Mine.MemIo, Mine.MapMem, Mine.UnMapMem, Mine.SyncMem
  };

  for (size_t Index = 0; Index < sizeof (Replacement) / sizeof (Replacement[0]); Index++) {
    size_t  Offset = Index * sizeof (UINT64);
    UINT64  Field;
    if (Offset + sizeof (Field) > CpbSize) {
      break;
    }

    std::memcpy (&Field, Cpb + Offset, sizeof (Field));
    if (Field != 0) {
      std::memcpy (Cpb + Offset, &Replacement[Index], sizeof (Field));
    }
  }
}

/// A caller buffer address: none when the input gave none, else a fresh buffer of Length bytes (at least one).
UINT64
Redirect (
  UINT64        Address,
  size_t        Length,
  CallerMemory  &Memory
  )
{
  return (Address == 0) ? 0 : Memory.Lend (std::max<size_t>(Length, 1));
}

/// The fragment descriptors that lie wholly inside a CPB of CpbBytes, at most as many as a CPB can list.
size_t
Fragments (
  size_t  CpbBytes,
  size_t  ListOffset,
  size_t  DescriptorBytes
  )
{
  return (CpbBytes < ListOffset) ? 0 : std::min ((CpbBytes - ListOffset) / DescriptorBytes, MAX_FRAGMENTS);
}

/// Points the buffer addresses a CPB of CpbBytes carries at the harness's memory; fields past its end are left alone.
void
PointCpbBuffers (
  UINT16        OpCode,
  UINT16        OpFlags,
  uint8_t       *Cpb,
  size_t        CpbBytes,
  CallerMemory  &Memory
  )
{
  switch (OpCode) {
    case PXE_OPCODE_START:
      break;

    case PXE_OPCODE_FILL_HEADER:
      if ((OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) != 0) {
        auto  *Fill = reinterpret_cast<PXE_CPB_FILL_HEADER_FRAGMENTED *>(Cpb);
        for (size_t Index = 0; Index < Fragments (CpbBytes, OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc), sizeof (Fill->FragDesc[0])); Index++) {
          Fill->FragDesc[Index].FragLen  &= 0xFFFF;
          Fill->FragDesc[Index].FragAddr  = Redirect (Fill->FragDesc[Index].FragAddr, Fill->FragDesc[Index].FragLen, Memory);
        }
      } else if (CpbBytes >= sizeof (PXE_CPB_FILL_HEADER)) {
        auto  *Fill = reinterpret_cast<PXE_CPB_FILL_HEADER *>(Cpb);
        Fill->MediaHeader = Redirect (Fill->MediaHeader, PXE_MAC_HEADER_LEN_ETHER, Memory);
      }

      break;

    case PXE_OPCODE_TRANSMIT:
      if ((OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) != 0) {
        auto  *Frame = reinterpret_cast<PXE_CPB_TRANSMIT_FRAGMENTS *>(Cpb);
        for (size_t Index = 0; Index < Fragments (CpbBytes, OFFSET_OF (PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc), sizeof (Frame->FragDesc[0])); Index++) {
          Frame->FragDesc[Index].FragLen  &= 0xFFFF;
          Frame->FragDesc[Index].FragAddr  = Redirect (Frame->FragDesc[Index].FragAddr, Frame->FragDesc[Index].FragLen, Memory);
        }
      } else if (CpbBytes >= sizeof (PXE_CPB_TRANSMIT)) {
        auto  *Frame = reinterpret_cast<PXE_CPB_TRANSMIT *>(Cpb);
        Frame->DataLen  &= 0xFFFF;
        Frame->FrameAddr = Redirect (Frame->FrameAddr, static_cast<size_t>(Frame->DataLen) + Frame->MediaheaderLen, Memory);
      }

      break;

    case PXE_OPCODE_RECEIVE:
      if (CpbBytes >= sizeof (PXE_CPB_RECEIVE)) {
        auto  *Receive = reinterpret_cast<PXE_CPB_RECEIVE *>(Cpb);
        Receive->BufferAddr = Redirect (Receive->BufferAddr, std::min<size_t>(Receive->BufferLen, RECEIVE_BUFFER_LIMIT), Memory);
      }

      break;

    default:
      break;
  }
}

void
PutFrameInReceiveRing (
  TarnFuzz::World  &World
  )
{
  std::vector<uint8_t>  Frame (64, 0);

  std::memset (Frame.data (), 0xFF, 6);
  std::memcpy (Frame.data () + 6, World.Adapter->Hw.PermanentAddress, 6);
  Frame[12] = 0x08;
  World.Port->Receive (Frame);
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
  uint8_t          Setup = Input.Byte ();
  uint8_t          State = Setup & SETUP_STATE_MASK;

  if (State != PXE_STATFLAGS_GET_STATE_STOPPED) {
    TarnFuzz::BringUp ((Setup & SETUP_CALLBACKS) != 0, State == 3);
    if (State == PXE_STATFLAGS_GET_STATE_STARTED) {
      PXE_CDB  Shutdown = TarnFuzz::MakeCdb (PXE_OPCODE_SHUTDOWN);
      TarnFuzz::IssueCdb (Shutdown);
    }
  }

  if ((State == 3) && ((Setup & SETUP_FRAME_WAITING) != 0)) {
    PutFrameInReceiveRing (World);
  }

  bool  Busy = (Setup & SETUP_BUSY) != 0;
  if (Busy) {
    TarnFuzz::Require (World.Private->StopStart.StopUndi (&World.Private->StopStart) == EFI_SUCCESS, "StopUndi failed");
  }

  UINT16  OpCode    = static_cast<UINT16>(Input.Word () % OPCODES_TRIED);
  UINT16  OpFlags   = Input.Word ();
  UINT16  CpbSize   = Input.Word ();
  UINT16  DbSize    = Input.Word ();
  UINT16  IfNum     = Input.Word ();
  UINT16  StatCode  = Input.Word ();
  UINT16  StatFlags = Input.Word ();
  UINT16  Control   = Input.Word ();

  uint8_t    Layout     = ((Setup & SETUP_LAYOUT) != 0) ? Input.Byte () : 0;
  Placement  CpbPlace   = PlacementOf (Layout);
  Placement  DbPlace    = PlacementOf (Layout >> 2);
  size_t     DbOffset   = 4u * (Layout >> 4);
  std::vector<uint8_t>  CpbContent = Input.Bytes (CpbSize);
  std::vector<uint8_t>  DbContent  = Input.Bytes (DbSize);

  // The shared block holds the CPB at its start and the DB at DbOffset; the
  // DB's bytes are written last where the two overlap.
  size_t                      SharedBytes = std::max<size_t>((CpbPlace == Placement::SharedBlock) ? CpbSize : 0,
                                                             (DbPlace == Placement::SharedBlock) ? DbOffset + DbSize : 0);
  std::unique_ptr<uint8_t[]>  Shared (SharedBytes != 0 ? new uint8_t[SharedBytes]() : nullptr);
  std::unique_ptr<uint8_t[]>  OwnCpb ((CpbPlace == Placement::OwnBlock) && (CpbSize != 0) ? new uint8_t[CpbSize]() : nullptr);
  std::unique_ptr<uint8_t[]>  OwnDb ((DbPlace == Placement::OwnBlock) && (DbSize != 0) ? new uint8_t[DbSize]() : nullptr);
  uint8_t  *Cpb = (CpbPlace == Placement::SharedBlock) ? Shared.get () : OwnCpb.get ();
  uint8_t  *Db  = (DbPlace == Placement::SharedBlock) ? ((Shared != nullptr) ? Shared.get () + DbOffset : nullptr) : OwnDb.get ();

  if (Cpb != nullptr) {
    std::copy (CpbContent.begin (), CpbContent.end (), Cpb);
  }

  if (Db != nullptr) {
    std::copy (DbContent.begin (), DbContent.end (), Db);
  }

  CallerMemory  Memory;
  if (Cpb != nullptr) {
    if (OpCode == PXE_OPCODE_START) {
      PointStartCallbacks (Cpb, CpbSize);
    } else {
      PointCpbBuffers (OpCode, OpFlags, Cpb, CpbSize, Memory);
    }
  }

  PXE_CDB  Cdb = TarnFuzz::MakeCdb (OpCode, OpFlags, Cpb, CpbSize, Db, DbSize);
  if ((Setup & SETUP_RAW_IFNUM) != 0) {
    Cdb.IFnum = IfNum;
  }

  if ((Setup & SETUP_RAW_STATUS) != 0) {
    Cdb.StatCode  = StatCode;
    Cdb.StatFlags = StatFlags;
  }

  Cdb.Control = Control;
  TarnFuzz::IssueCdb (Cdb);
  TarnFuzz::Require ((Cdb.StatFlags & PXE_STATFLAGS_COMMAND_FAILED) != 0, "command returned without a completion status");
  TarnFuzz::Require ((Cdb.StatFlags & PXE_STATFLAGS_COMMAND_COMPLETE) != PXE_STATFLAGS_COMMAND_COMPLETE || Cdb.StatCode == PXE_STATCODE_SUCCESS ||
                     Cdb.StatCode == PXE_STATCODE_NOT_STARTED,
                     "completed command carries a failure code");

  if (Busy) {
    World.Private->StopStart.StartUndi (&World.Private->StopStart);
  }

  TarnFuzz::BringDown ();
  TarnFuzz::CheckQuiescent ();
  return 0;
}
