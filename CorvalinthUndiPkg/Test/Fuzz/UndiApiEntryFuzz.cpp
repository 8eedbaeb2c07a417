/** @file
  Fuzz target: one command block through the UNDI entry point, with every
  CDB field and the contents of its CPB and DB taken from the input.

  Input: a setup byte (bits 0..1 the UNDI state to start from: stopped,
  started, initialized, initialized with reception on; bit 2 START brings
  callbacks; bit 3 a frame waits in the receive ring; bit 4 the interface
  number and bit 5 the preset StatCode and StatFlags are taken raw; bit 6
  the port's data path is taken away first), then OpCode, OpFlags, CPBsize,
  DBsize, IFnum, StatCode, StatFlags and Control as 16-bit words, then the
  CPB bytes and the DB bytes.

  The CPB and DB are buffers of exactly the declared size, so a read or
  write past them is caught, except that a command whose handler reads a
  whole standard structure gets at least that much. Addresses inside the
  CPB (callbacks, frame and fragment buffers, the receive buffer) are
  pointed at memory the harness owns and keeps until the port is stopped
  again, as a network stack does. A transmit buffer the input gives as 0
  stays 0; header and receive buffers are always given, since FILL_HEADER
  and RECEIVE write to them without looking.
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
constexpr UINT16   OPCODES_TRIED         = PXE_OPCODE_LAST_VALID + 3;
constexpr size_t   RECEIVE_BUFFER_LIMIT  = 9000;
constexpr size_t   MAX_FRAGMENTS         = MAX_XMIT_FRAGMENTS;

/// The least of a CPB or DB that the command's handler may read or write whatever its declared size.
struct BlockMinimum {
  size_t    Cpb;
  size_t    Db;
};

BlockMinimum
MinimumFor (
  UINT16  OpCode
  )
{
  switch (OpCode) {
    case PXE_OPCODE_INITIALIZE:      return { sizeof (PXE_CPB_INITIALIZE), sizeof (PXE_DB_INITIALIZE) };
    case PXE_OPCODE_GET_INIT_INFO:   return { 0, sizeof (PXE_DB_GET_INIT_INFO) };
    case PXE_OPCODE_GET_CONFIG_INFO: return { 0, sizeof (PXE_DB_GET_CONFIG_INFO) };
    case PXE_OPCODE_STATION_ADDRESS: return { sizeof (PXE_CPB_STATION_ADDRESS), sizeof (PXE_DB_STATION_ADDRESS) };
    case PXE_OPCODE_STATISTICS:      return { 0, sizeof (PXE_DB_STATISTICS) };
    case PXE_OPCODE_MCAST_IP_TO_MAC: return { sizeof (PXE_CPB_MCAST_IP_TO_MAC), sizeof (PXE_DB_MCAST_IP_TO_MAC) };
    case PXE_OPCODE_FILL_HEADER:     return { std::max (sizeof (PXE_CPB_FILL_HEADER), sizeof (PXE_CPB_FILL_HEADER_FRAGMENTED)), 0 };
    case PXE_OPCODE_TRANSMIT:        return { std::max (sizeof (PXE_CPB_TRANSMIT), sizeof (PXE_CPB_TRANSMIT_FRAGMENTS)), 0 };
    case PXE_OPCODE_RECEIVE:         return { sizeof (PXE_CPB_RECEIVE), sizeof (PXE_DB_RECEIVE) };
    default:                         return { 0, 0 };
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

/// A caller buffer address: none when the input gave none, else a fresh buffer of Length bytes.
UINT64
Redirect (
  UINT64        Address,
  size_t        Length,
  CallerMemory  &Memory
  )
{
  return (Address == 0) ? 0 : Memory.Lend (Length);
}

void
PointCpbBuffers (
  UINT16        OpCode,
  UINT16        OpFlags,
  uint8_t       *Cpb,
  CallerMemory  &Memory
  )
{
  switch (OpCode) {
    case PXE_OPCODE_START:
      break;

    case PXE_OPCODE_FILL_HEADER:
      if ((OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) != 0) {
        auto  *Fill = reinterpret_cast<PXE_CPB_FILL_HEADER_FRAGMENTED *>(Cpb);
        for (size_t Index = 0; Index < std::min<size_t>(Fill->FragCnt, MAX_FRAGMENTS); Index++) {
          Fill->FragDesc[Index].FragLen  &= 0xFFFF;
          Fill->FragDesc[Index].FragAddr  = Memory.Lend (std::max<size_t>(Fill->FragDesc[Index].FragLen, 1));
        }
      } else {
        auto  *Fill = reinterpret_cast<PXE_CPB_FILL_HEADER *>(Cpb);
        Fill->MediaHeader = Memory.Lend (PXE_MAC_HEADER_LEN_ETHER);
      }

      break;

    case PXE_OPCODE_TRANSMIT:
      if ((OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) != 0) {
        auto  *Frame = reinterpret_cast<PXE_CPB_TRANSMIT_FRAGMENTS *>(Cpb);
        for (size_t Index = 0; Index < std::min<size_t>(Frame->FragCnt, MAX_FRAGMENTS); Index++) {
          Frame->FragDesc[Index].FragLen  &= 0xFFFF;
          Frame->FragDesc[Index].FragAddr  = Redirect (Frame->FragDesc[Index].FragAddr, Frame->FragDesc[Index].FragLen, Memory);
        }
      } else {
        auto  *Frame = reinterpret_cast<PXE_CPB_TRANSMIT *>(Cpb);
        Frame->DataLen  &= 0xFFFF;
        Frame->FrameAddr = Redirect (Frame->FrameAddr, static_cast<size_t>(Frame->DataLen) + Frame->MediaheaderLen, Memory);
      }

      break;

    case PXE_OPCODE_RECEIVE: {
      auto  *Receive = reinterpret_cast<PXE_CPB_RECEIVE *>(Cpb);
      Receive->BufferAddr = Memory.Lend (std::min<size_t>(std::max<UINT32>(Receive->BufferLen, 1), RECEIVE_BUFFER_LIMIT));
      break;
    }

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

  BlockMinimum          Minimum = MinimumFor (OpCode);
  size_t                CpbBytes = (CpbSize == 0) ? 0 : std::max<size_t>(CpbSize, Minimum.Cpb);
  size_t                DbBytes  = (DbSize == 0) ? 0 : std::max<size_t>(DbSize, Minimum.Db);
  std::vector<uint8_t>  CpbContent = Input.Bytes (CpbBytes);
  std::vector<uint8_t>  DbContent  = Input.Bytes (DbBytes);
  std::unique_ptr<uint8_t[]>  Cpb (CpbBytes != 0 ? new uint8_t[CpbBytes]() : nullptr);
  std::unique_ptr<uint8_t[]>  Db (DbBytes != 0 ? new uint8_t[DbBytes]() : nullptr);
  std::copy (CpbContent.begin (), CpbContent.end (), Cpb.get ());
  std::copy (DbContent.begin (), DbContent.end (), Db.get ());

  CallerMemory  Memory;
  if (OpCode == PXE_OPCODE_START) {
    PointStartCallbacks (Cpb.get (), CpbBytes);
  } else if (CpbBytes >= Minimum.Cpb && CpbBytes != 0) {
    PointCpbBuffers (OpCode, OpFlags, Cpb.get (), Memory);
  }

  PXE_CDB  Cdb = TarnFuzz::MakeCdb (OpCode, OpFlags, Cpb.get (), CpbSize, Db.get (), DbSize);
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
