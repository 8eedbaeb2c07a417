/** @file
  Fuzz target: the form browser's read of a port's settings block,
  UndiExtractConfig, with an arbitrary request string (ConfigString.h),
  possibly with one of its pool allocations failing.
  Progress must point into the request (or be NULL), a result string is
  handed over only on success, and it answers only for bytes of the 48-byte
  block.
**/

#include <string>

#include "ConfigString.h"

namespace {

/// The number at Text[Position] as the routing protocol reads it: up to the next "&", the last 16 digits, a non-digit as 0, nothing as 0.
void
ReadNumber (
  const std::u16string  &Text,
  size_t                Position,
  uint64_t              &Value
  )
{
  size_t  End = Text.find (u'&', Position);

  End   = (End == std::u16string::npos) ? Text.size () : End;
  Value = 0;
  for (size_t Index = (End - Position > 16) ? End - 16 : Position; Index < End; Index++) {
    char16_t  Char = Text[Index];
    uint64_t  Digit = (Char >= u'0' && Char <= u'9') ? Char - u'0' :
                      (Char >= u'a' && Char <= u'f') ? Char - u'a' + 10 :
                      (Char >= u'A' && Char <= u'F') ? Char - u'A' + 10 : 0;
    Value = (Value << 4) | Digit;
  }
}

/// True when every OFFSET/WIDTH element of a result lies inside the port's block.
bool
AnswersOnlyForTheBlock (
  CONST CHAR16  *Results
  )
{
  const std::u16string  Text (reinterpret_cast<const char16_t *>(Results));
  const std::u16string  Offset = u"&OFFSET=";
  const std::u16string  Width  = u"&WIDTH=";

  for (size_t At = Text.find (Offset); At != std::u16string::npos; At = Text.find (Offset, At + 1)) {
    uint64_t  First;
    uint64_t  Count;
    size_t    WidthAt = Text.find (Width, At);
    if (WidthAt == std::u16string::npos) {
      return false;
    }

    ReadNumber (Text, At + Offset.size (), First);
    ReadNumber (Text, WidthAt + Width.size (), Count);
    if ((First > sizeof (UndiNVData)) || (Count > sizeof (UndiNVData) - First)) {
      return false;
    }
  }

  return true;
}

}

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

  TarnFuzz::PlanAllocationFailure (Request);
  EFI_STATUS  Status = Access->ExtractConfig (Access, Request.Text.get (), &Progress, &Results);
  TarnFuzz::ClearAllocationFailure ();

  TarnFuzz::Require (Request.Holds (Progress), "Progress points outside the request");
  if (EFI_ERROR (Status)) {
    TarnFuzz::Require (Results == nullptr, "a failed ExtractConfig handed over a result string");
  } else {
    TarnFuzz::Require (Results != nullptr, "a successful ExtractConfig gave no result string");
    TarnFuzz::Require (AnswersOnlyForTheBlock (Results), "a successful ExtractConfig answered for bytes outside the block");
  }

  if (Results != nullptr) {
    FreePool (Results);
  }

  TarnFuzz::CheckQuiescent ();
  return 0;
}
