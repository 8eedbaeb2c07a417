/** @file
  Fuzz target: the form browser's write of a port's settings block,
  UndiRouteConfig, with an arbitrary configuration string (ConfigString.h),
  possibly with one of its pool allocations failing.
  Progress must point into the configuration, and whatever was submitted,
  the EEPROM must still hold a valid checksum afterwards.
**/

#include "ConfigString.h"

extern "C" int
LLVMFuzzerTestOneInput (
  const uint8_t  *Data,
  size_t         Size
  )
{
  TarnFuzz::World         &World        = TarnFuzz::TheWorld ();
  TarnFuzz::ConfigString  Configuration = TarnFuzz::MakeConfigString (Data, Size);
  EFI_STRING              Progress      = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access = &World.Private->ConfigAccess;

  TarnFuzz::PlanAllocationFailure (Configuration);
  Access->RouteConfig (Access, Configuration.Text.get (), &Progress);
  TarnFuzz::ClearAllocationFailure ();

  TarnFuzz::Require (Configuration.Holds (Progress), "Progress points outside the configuration");
  TarnFuzz::Require (World.Port->Model.EepromChecksumValid (), "EEPROM checksum invalid after RouteConfig");
  TarnFuzz::CheckQuiescent ();
  return 0;
}
