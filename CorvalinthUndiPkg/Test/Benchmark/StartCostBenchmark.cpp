/** @file
  Start-cost benchmark: the virtual time the driver-binding Start of one
  port spends against the controller model (module plugged, link up), split
  into the two waits the port reset needs (1.5 s before it and 1 s after it)
  and the rest, Start's own cost.  Every boot-services Stall is recorded by
  its length, so the rest shows which waits it is made of.  Start is measured
  twice: with the model's timings (100 us per I2C byte of the module's
  EEPROM, 20 us per firmware command), and with a controller that answers at
  once, whose rest is what the driver waits without the hardware asking it.

  Usage: tarn_start_bench
**/

#include <cstdio>
#include <map>

#include <HostPlatform/ModelPort.h>

#include "Undi.h"

namespace {

/// The waits the port reset needs, in microseconds: before the reset, and after it.
constexpr uint64_t  PRE_RESET_WAIT_US  = 1500000;
constexpr uint64_t  POST_RESET_WAIT_US = 1000000;

std::map<uint64_t, uint64_t>  mStallsByLength;
EFI_STALL                     mPlatformStall;

EFI_STATUS EFIAPI
RecordingStall (
  UINTN  Microseconds
  )
{
  mStallsByLength[Microseconds]++;
  return mPlatformStall (Microseconds);
}

/**
  Connects the driver to one port of a controller with Config and prints
  the virtual time Start spent.

  @return 0 when Start succeeded.
**/
int
MeasureStart (
  const char                    *Label,
  const TarnModel::ModelConfig  &Config
  )
{
  TarnHost::Platform  &P = TarnHost::Platform::Get ();

  P.Reset ();
  mStallsByLength.clear ();
  TarnHost::ModelPort  &Port = TarnHost::AddModelPort (Config);
  Port.Model.SetAccessLogEnabled (false);
  if (UndiDriverEntry (P.ImageHandle (), P.SystemTable ()) != EFI_SUCCESS) {
    std::fprintf (stderr, "bench: the driver did not load\n");
    return 1;
  }

  mPlatformStall = gBS->Stall;
  gBS->Stall     = RecordingStall;

  uint64_t    Before = P.NowUs ();
  uint64_t    Reads  = P.CallCount (TarnHost::Service::PciIoMemRead);
  uint64_t    Writes = P.CallCount (TarnHost::Service::PciIoMemWrite);
  EFI_STATUS  Status = gBS->ConnectController (Port.Handle (), nullptr, nullptr, TRUE);
  uint64_t    Spent  = P.NowUs () - Before;

  gBS->Stall = mPlatformStall;
  if ((Status != EFI_SUCCESS) || (UndiDeviceList[0] == nullptr)) {
    std::fprintf (stderr, "bench: Start failed\n");
    return 1;
  }

  uint64_t  ResetWaits = 0;
  for (uint64_t Wait : { PRE_RESET_WAIT_US, POST_RESET_WAIT_US }) {
    auto  Found = mStallsByLength.find (Wait);
    if ((Found != mStallsByLength.end ()) && (Found->second != 0)) {
      ResetWaits += Wait;
      Found->second--;
    }
  }

  std::printf (
    "Start of one port, %s: %llu us on the virtual clock, of which the reset waits %llu us; "
    "Start's own cost %llu us (%llu register reads, %llu register writes)\n",
    Label,
    static_cast<unsigned long long>(Spent),
    static_cast<unsigned long long>(ResetWaits),
    static_cast<unsigned long long>(Spent - ResetWaits),
    static_cast<unsigned long long>(P.CallCount (TarnHost::Service::PciIoMemRead) - Reads),
    static_cast<unsigned long long>(P.CallCount (TarnHost::Service::PciIoMemWrite) - Writes)
    );
  std::printf ("    its waits (length us x count):");
  for (const auto &[Length, Count] : mStallsByLength) {
    if (Count != 0) {
      std::printf (" %llu x %llu", static_cast<unsigned long long>(Length), static_cast<unsigned long long>(Count));
    }
  }

  std::printf ("\n");
  gBS->DisconnectController (Port.Handle (), nullptr, nullptr);
  UndiUnload (P.ImageHandle ());
  return 0;
}

}

int
main (
  )
{
  TarnModel::ModelConfig  Instant = TarnHost::DefaultModelConfig ();

  Instant.ResetSettleUs    = 0;
  Instant.CommandLatencyUs = 0;
  Instant.I2cByteUs        = 0;
  if (MeasureStart ("the model's timings", TarnHost::DefaultModelConfig ()) != 0) {
    return 1;
  }

  return MeasureStart ("a controller that answers at once", Instant);
}
