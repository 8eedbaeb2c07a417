/** @file
  Fuzz target: the form browser's read of a port's settings block,
  UndiExtractConfig, with an arbitrary request string (ConfigString.h).
  Progress must point into the request (or be NULL), and a result string is
  handed over only on success.
**/

#include "ConfigString.h"

extern "C" int
LLVMFuzzerTestOneInput (
  const uint8_t  *Data,
  size_t         Size
  )
{
  TarnFuzz::World         &World   = TarnFuzz::TheWorld ();
  TarnFuzz::ConfigString  Request  = TarnFuzz::MakeConfigString (Data, Size);
  EFI_STRING              Progress = nullptr;
  EFI_STRING              Results  = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access = &World.Private->ConfigAccess;

  EFI_STATUS  Status = Access->ExtractConfig (Access, Request.Text.get (), &Progress, &Results);

  TarnFuzz::Require (Request.Holds (Progress), "Progress points outside the request");
  if (EFI_ERROR (Status)) {
    TarnFuzz::Require (Results == nullptr, "a failed ExtractConfig handed over a result string");
  } else {
    TarnFuzz::Require (Results != nullptr, "a successful ExtractConfig gave no result string");
  }

  if (Results != nullptr) {
    FreePool (Results);
  }

  TarnFuzz::CheckQuiescent ();
  return 0;
}
