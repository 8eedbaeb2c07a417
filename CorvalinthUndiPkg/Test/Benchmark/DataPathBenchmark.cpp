/** @file
  Data-path benchmark: frames sent and received through the UNDI entry point
  (TRANSMIT, GET_STATUS with transmitted buffers, RECEIVE) against the
  controller model in internal loopback, beside a plain copy of the same
  frames.

  Usage: tarn_datapath_bench [--frames N] [--size BYTES | --idle] [--callgrind]

  Without --callgrind it measures 64- and 1514-byte frames (or --size), then
  the idle poll, and prints frames (polls) per second and register accesses
  per frame (poll).  The idle poll is what the firmware's network stack keeps
  sending while the wire is quiet: GET_STATUS for transmitted buffers that
  finds none, then RECEIVE that finds no frame.  With --callgrind it runs one
  size (or --idle) for a callgrind run started with --collect-atstart=no
  --toggle-collect=UndiApiEntry: the counts are zeroed right before the
  measured loop, so the profile holds exactly the UNDI calls of the measured
  frames or polls.
**/

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include <HostPlatform/ModelPort.h>

#include "Undi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t  REG_MAC_RX_CONTROL = 0x11004;
constexpr uint32_t  MAC_LOOPBACK       = 0x400;
constexpr uint32_t  REG_CONTROL_OWNER  = 0x14400;
constexpr uint32_t  FORCE_LINK         = 0x10;

/// The UNDI caller's callbacks, as the firmware's SNP driver passes them.
VOID EFIAPI
BenchDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  gBS->Stall (static_cast<UINTN>(Microseconds));
}

VOID EFIAPI
BenchBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
}

class Bench {
public:
  bool
  Setup (
    )
  {
    TarnHost::Platform::Get ().Reset ();
    mPort = &TarnHost::AddModelPort (TarnHost::DefaultModelConfig ());
    mPort->Model.SetAccessLogEnabled (false);
    if ((UndiDriverEntry (TarnHost::Platform::Get ().ImageHandle (), TarnHost::Platform::Get ().SystemTable ()) != EFI_SUCCESS) ||
        (gBS->ConnectController (mPort->Handle (), nullptr, nullptr, TRUE) != EFI_SUCCESS) ||
        (UndiDeviceList[0] == nullptr))
    {
      return false;
    }

    mIfNum = static_cast<UINT16>(UndiDeviceList[0]->Nii.IfNum);
    mEntry = reinterpret_cast<VOID (EFIAPI *)(UINT64)>(mUndiPxe->EntryPoint);

    PXE_CPB_START_31  Start;
    std::memset (&Start, 0, sizeof (Start));
    Start.Delay     = reinterpret_cast<UINT64>(&BenchDelay);
    Start.Block     = reinterpret_cast<UINT64>(&BenchBlock);
    Start.Unique_ID = 1;
    PXE_CPB_INITIALIZE  Init;
    std::memset (&Init, 0, sizeof (Init));

    if ((Run (PXE_OPCODE_START, 0, &Start, sizeof (Start), nullptr, 0) != PXE_STATCODE_SUCCESS) ||
        (Run (PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Init, sizeof (Init), nullptr, 0) != PXE_STATCODE_SUCCESS) ||
        (Run (
           PXE_OPCODE_RECEIVE_FILTERS,
           PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST,
           nullptr,
           0,
           nullptr,
           0
           ) != PXE_STATCODE_SUCCESS))
    {
      return false;
    }

    mPort->Model.MmioWrite32 (REG_MAC_RX_CONTROL, mPort->Model.PeekRegister (REG_MAC_RX_CONTROL) | MAC_LOOPBACK);
    mPort->Model.MmioWrite32 (REG_CONTROL_OWNER, mPort->Model.PeekRegister (REG_CONTROL_OWNER) | FORCE_LINK);
    return true;
  }

  /// One frame out and back: TRANSMIT, GET_STATUS with transmitted buffers, RECEIVE.
  bool
  RoundTrip (
    std::vector<uint8_t>  &Frame,
    std::vector<uint8_t>  &Buffer
    )
  {
    mTransmit.FrameAddr      = reinterpret_cast<UINT64>(Frame.data ());
    mTransmit.DataLen        = static_cast<UINT32>(Frame.size () - 14);
    mTransmit.MediaheaderLen = 14;
    if (Run (PXE_OPCODE_TRANSMIT, 0, &mTransmit, sizeof (mTransmit), nullptr, 0) != PXE_STATCODE_SUCCESS) {
      return false;
    }

    if ((Run (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, &mStatus, sizeof (mStatus)) != PXE_STATCODE_SUCCESS) ||
        (mStatus.TxBuffer[0] != mTransmit.FrameAddr))
    {
      return false;
    }

    mReceive.BufferAddr = reinterpret_cast<UINT64>(Buffer.data ());
    mReceive.BufferLen  = static_cast<UINT32>(Buffer.size ());
    return (Run (PXE_OPCODE_RECEIVE, 0, &mReceive, sizeof (mReceive), &mReceived, sizeof (mReceived)) == PXE_STATCODE_SUCCESS) &&
           (mReceived.FrameLen == Frame.size ());
  }

  /// One idle poll: GET_STATUS for transmitted buffers with none to hand back, RECEIVE with no frame.
  bool
  IdlePoll (
    std::vector<uint8_t>  &Buffer
    )
  {
    if ((Run (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, &mStatus, sizeof (mStatus)) != PXE_STATCODE_SUCCESS) ||
        ((mCdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) == 0) || (mStatus.RxFrameLen != 0))
    {
      return false;
    }

    mReceive.BufferAddr = reinterpret_cast<UINT64>(Buffer.data ());
    mReceive.BufferLen  = static_cast<UINT32>(Buffer.size ());
    return Run (PXE_OPCODE_RECEIVE, 0, &mReceive, sizeof (mReceive), &mReceived, sizeof (mReceived)) == PXE_STATCODE_NO_DATA;
  }

  /// Releases the port and unloads the driver, so that the next Setup starts from scratch.
  void
  Teardown (
    )
  {
    gBS->DisconnectController (mPort->Handle (), nullptr, nullptr);
    UndiUnload (TarnHost::Platform::Get ().ImageHandle ());
  }

  TarnHost::ModelPort  *mPort = nullptr;

private:
  UINT16
  Run (
    UINT16  OpCode,
    UINT16  OpFlags,
    VOID    *Cpb,
    UINT16  CpbSize,
    VOID    *Db,
    UINT16  DbSize
    )
  {
    mCdb.OpCode    = OpCode;
    mCdb.OpFlags   = OpFlags;
    mCdb.CPBsize   = CpbSize;
    mCdb.DBsize    = DbSize;
    mCdb.CPBaddr   = (CpbSize != 0) ? reinterpret_cast<UINT64>(Cpb) : 0;
    mCdb.DBaddr    = (DbSize != 0) ? reinterpret_cast<UINT64>(Db) : 0;
    mCdb.StatCode  = PXE_STATCODE_INITIALIZE;
    mCdb.StatFlags = PXE_STATFLAGS_INITIALIZE;
    mCdb.IFnum     = mIfNum;
    mCdb.Control   = PXE_CONTROL_LAST_CDB_IN_LIST;
    mEntry (reinterpret_cast<UINT64>(&mCdb));
    return mCdb.StatCode;
  }

  PXE_CDB            mCdb      = {};
  PXE_CPB_TRANSMIT   mTransmit = {};
  PXE_DB_GET_STATUS  mStatus   = {};
  PXE_CPB_RECEIVE    mReceive  = {};
  PXE_DB_RECEIVE     mReceived = {};
  UINT16             mIfNum    = 0;
  VOID               (EFIAPI *mEntry)(UINT64) = nullptr;
};

std::vector<uint8_t>
MakeFrame (
  const uint8_t  *Destination,
  size_t         Length
  )
{
  std::vector<uint8_t>  Frame (Length);
  const uint8_t         Source[6] = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 };

  std::memcpy (&Frame[0], Destination, 6);
  std::memcpy (&Frame[6], Source, 6);
  Frame[12] = 0x08;
  Frame[13] = 0x00;
  for (size_t Index = 14; Index < Length; Index++) {
    Frame[Index] = static_cast<uint8_t>(Index);
  }

  return Frame;
}

/// Frames per second of a plain copy of the same frame into a receive buffer.
double
PlainCopyRate (
  const std::vector<uint8_t>  &Frame,
  std::vector<uint8_t>        &Buffer,
  uint64_t                    Frames
  )
{
  Clock::time_point  Start = Clock::now ();

  for (uint64_t Index = 0; Index < Frames; Index++) {
    std::memcpy (Buffer.data (), Frame.data (), Frame.size ());
    asm volatile ("" : : "r" (Buffer.data ()) : "memory");
  }

  return Frames / std::chrono::duration<double>(Clock::now () - Start).count ();
}

/// In place of a frame size: the idle poll.
constexpr size_t  IDLE_POLL = 0;

/// Measures frames of Size bytes, or idle polls.
int
Measure (
  size_t    Size,
  uint64_t  Frames,
  bool      UnderCallgrind
  )
{
  Bench  Run;

  if (!Run.Setup ()) {
    std::fprintf (stderr, "bench: the port did not come up\n");
    return 1;
  }

  bool                  Idle   = (Size == IDLE_POLL);
  std::vector<uint8_t>  Frame  = MakeFrame (TarnHost::DefaultModelConfig ().MacAddress, Idle ? 60 : Size);
  std::vector<uint8_t>  Buffer (2048);

  for (int Warm = 0; Warm < 256; Warm++) {
    if (!Run.RoundTrip (Frame, Buffer)) {
      std::fprintf (stderr, "bench: warm-up frame %d did not come back\n", Warm);
      return 1;
    }
  }

  TarnHost::Platform  &P      = TarnHost::Platform::Get ();
  uint64_t            Reads   = P.CallCount (TarnHost::Service::PciIoMemRead);
  uint64_t            Writes  = P.CallCount (TarnHost::Service::PciIoMemWrite);
  uint64_t            Maps    = P.CallCount (TarnHost::Service::PciIoMap);

  if (UnderCallgrind) {
    CALLGRIND_ZERO_STATS;
  }

  Clock::time_point  Start = Clock::now ();
  for (uint64_t Index = 0; Index < Frames; Index++) {
    if (Idle ? !Run.IdlePoll (Buffer) : !Run.RoundTrip (Frame, Buffer)) {
      std::fprintf (stderr, "bench: %s %llu went wrong\n", Idle ? "idle poll" : "frame", static_cast<unsigned long long>(Index));
      return 1;
    }
  }

  double  Seconds = std::chrono::duration<double>(Clock::now () - Start).count ();

  if (UnderCallgrind) {
    CALLGRIND_DUMP_STATS;
  }

  if (!Idle && (std::memcmp (Buffer.data (), Frame.data (), Size) != 0)) {
    std::fprintf (stderr, "bench: the received frame differs\n");
    return 1;
  }

  double  ReadsPerFrame  = double (P.CallCount (TarnHost::Service::PciIoMemRead) - Reads) / Frames;
  double  WritesPerFrame = double (P.CallCount (TarnHost::Service::PciIoMemWrite) - Writes) / Frames;
  double  MapsPerFrame   = double (P.CallCount (TarnHost::Service::PciIoMap) - Maps) / Frames;

  if (Idle) {
    std::printf (
      "idle poll:        %10.0f polls/s through UndiApiEntry and the model; per poll %.2f register reads, %.2f register writes, %.2f maps\n",
      Frames / Seconds,
      ReadsPerFrame,
      WritesPerFrame,
      MapsPerFrame
      );
    std::printf ("polls measured: %llu\n", static_cast<unsigned long long>(Frames));
    Run.Teardown ();
    return 0;
  }

  std::printf (
    "frame %4zu bytes: %10.0f frames/s through UndiApiEntry and the model, %12.0f frames/s plain copy; "
    "per frame %.2f register reads, %.2f register writes, %.2f maps\n",
    Size,
    Frames / Seconds,
    UnderCallgrind ? 0.0 : PlainCopyRate (Frame, Buffer, Frames * 10),
    ReadsPerFrame,
    WritesPerFrame,
    MapsPerFrame
    );
  std::printf ("frames measured: %llu\n", static_cast<unsigned long long>(Frames));
  Run.Teardown ();
  return 0;
}

}

int
main (
  int   argc,
  char  **argv
  )
{
  uint64_t             Frames = 200000;
  std::vector<size_t>  Sizes  = { 64, 1514, IDLE_POLL };
  bool                 UnderCallgrind = false;

  for (int Index = 1; Index < argc; Index++) {
    std::string  Arg = argv[Index];
    if ((Arg == "--frames") && (Index + 1 < argc)) {
      Frames = std::strtoull (argv[++Index], nullptr, 0);
    } else if ((Arg == "--size") && (Index + 1 < argc)) {
      Sizes = { static_cast<size_t>(std::strtoul (argv[++Index], nullptr, 0)) };
      if ((Sizes[0] < 60) || (Sizes[0] > 1514)) {
        std::fprintf (stderr, "bench: frame sizes are 60 to 1514 bytes\n");
        return 2;
      }
    } else if (Arg == "--idle") {
      Sizes = { IDLE_POLL };
    } else if (Arg == "--callgrind") {
      UnderCallgrind = true;
    } else {
      std::fprintf (stderr, "usage: %s [--frames N] [--size BYTES | --idle] [--callgrind]\n", argv[0]);
      return 2;
    }
  }

  for (size_t Size : Sizes) {
    int  Result = Measure (Size, Frames, UnderCallgrind);
    if (Result != 0) {
      return Result;
    }
  }

  return 0;
}
