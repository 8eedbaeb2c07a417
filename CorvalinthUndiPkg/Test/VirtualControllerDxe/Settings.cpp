/** @file
  The settings of the virtual controller, chosen by a test before the
  controller is connected: the volatile variable TarnVirtualController
  (vendor GUID gTarnVirtualControllerVariableGuid) holds ASCII text of
  space-separated key=value pairs, for example
    setvar TarnVirtualController -guid 5B3E7C0A-9D41-4E7F-A2C8-6F1D0B9E3A57 -bs =S"module=unsupported link=down"
  Keys: ports=1|2, module=<kind>, link=up|down, tick=<microseconds, 0 keeps
  the platform's timer tick>, trace=1 (print every frame on the wire).
**/

#include "VirtualController.h"

// Must stay equal to the GUID given to setvar; a variable stored under another one is not found
// and the defaults apply.
EFI_GUID  gTarnVirtualControllerVariableGuid = {
  0x5B3E7C0A, 0x9D41, 0x4E7F, { 0xA2, 0xC8, 0x6F, 0x1D, 0x0B, 0x9E, 0x3A, 0x57 }
};

namespace {

constexpr UINTN  SETTINGS_TEXT_BYTES = 256;

// A u"" literal has 16-bit characters whatever the width of wchar_t, which is what the cast to
// CHAR16 relies on.
char16_t  mSettingsVariableName[] = u"TarnVirtualController";

struct MODULE_NAME {
  CONST CHAR8              *Name;
  TarnModel::ModuleKind    Kind;
};

constexpr MODULE_NAME  mModuleNames[] = {
  { "absent",      TarnModel::ModuleKind::Absent                   },
  { "dac",         TarnModel::ModuleKind::PassiveDirectAttach      },
  { "active-dac",  TarnModel::ModuleKind::ActiveDirectAttach       },
  { "sr",          TarnModel::ModuleKind::Sr                       },
  { "lr",          TarnModel::ModuleKind::Lr                       },
  { "dual-rate",   TarnModel::ModuleKind::DualRateSr               },
  { "1000base-t",  TarnModel::ModuleKind::Base1000T                },
  { "sx",          TarnModel::ModuleKind::Sx                       },
  { "lx",          TarnModel::ModuleKind::Lx                       },
  { "unsupported", TarnModel::ModuleKind::UnsupportedSfp           },
  { "qsfp",        TarnModel::ModuleKind::Qsfp                     },
};

/// TRUE when the Length characters at Text equal the whole of Word.
BOOLEAN
TokenIs (
  CONST CHAR8  *Text,
  UINTN        Length,
  CONST CHAR8  *Word
  )
{
  // Tokens are not NUL-terminated, so the lengths are compared first. Without that, the key "port"
  // would match "ports" over its four characters.
  return (AsciiStrLen (Word) == Length) && (AsciiStrnCmp (Text, Word, Length) == 0);
}

// Stops at the first character that is not a digit: "12ab" gives 12, while an empty or non-numeric
// token gives 0.
UINT32
TokenNumber (
  CONST CHAR8  *Text,
  UINTN        Length
  )
{
  UINT32  Value = 0;

  for (UINTN Index = 0; Index < Length && Text[Index] >= '0' && Text[Index] <= '9'; Index++) {
    Value = Value * 10 + (UINT32)(Text[Index] - '0');
  }

  return Value;
}

// Unknown keys, unknown module names and port counts out of range leave the setting as it was. The
// switches are looser: any link value but "down" means up, any trace value but "1" means off. If a
// key is repeated, the last usable value wins.
VOID
ApplySetting (
  VIRTUAL_SETTINGS  *Settings,
  CONST CHAR8       *Key,
  UINTN             KeyLength,
  CONST CHAR8       *Value,
  UINTN             ValueLength
  )
{
  if (TokenIs (Key, KeyLength, "ports")) {
    UINT32  Ports = TokenNumber (Value, ValueLength);
    if ((Ports >= 1) && (Ports <= VIRTUAL_MAX_PORTS)) {
      Settings->PortCount = Ports;
    }
  } else if (TokenIs (Key, KeyLength, "module")) {
    for (CONST MODULE_NAME &Module : mModuleNames) {
      if (TokenIs (Value, ValueLength, Module.Name)) {
        Settings->Module = Module.Kind;
      }
    }
  } else if (TokenIs (Key, KeyLength, "link")) {
    Settings->LinkUp = !TokenIs (Value, ValueLength, "down");
  } else if (TokenIs (Key, KeyLength, "trace")) {
    Settings->Trace = TokenIs (Value, ValueLength, "1");
  } else if (TokenIs (Key, KeyLength, "tick")) {
    Settings->TimerTickUs = TokenNumber (Value, ValueLength);
  }
}

}  // namespace

VOID
ReadVirtualSettings (
  OUT VIRTUAL_SETTINGS  *Settings
  )
{
  // Defaults go in first, so that the early return and missing keys both leave a complete
  // configuration.
  Settings->PortCount   = 1;
  Settings->Module      = TarnModel::ModuleKind::Sr;
  Settings->LinkUp      = TRUE;
  Settings->TimerTickUs = 1000;
  Settings->Trace       = FALSE;

  CHAR8  Text[SETTINGS_TEXT_BYTES];
  // One byte is held back for the terminator written at Text[Size]. Text longer than 255 bytes
  // makes GetVariable fail, and the defaults stand.
  UINTN  Size = sizeof (Text) - 1;
  if (EFI_ERROR (gRT->GetVariable (reinterpret_cast<CHAR16 *>(mSettingsVariableName), &gTarnVirtualControllerVariableGuid, NULL, &Size, Text))) {
    return;
  }

  Text[Size] = '\0';
  UINTN  Position = 0;
  while (Position < Size) {
    // NUL separates like a space, so a terminator stored with the text does not become part of the
    // last value.
    while (Position < Size && (Text[Position] == ' ' || Text[Position] == '\0')) {
      Position++;
    }

    UINTN  Start = Position;
    while (Position < Size && Text[Position] != ' ' && Text[Position] != '\0') {
      Position++;
    }

    // Splits at the first '=' only; a token without one is skipped. For "link=down" at position 0,
    // Equals is 4, the key length 4 and the value length 9 - 4 - 1 = 4.
    for (UINTN Equals = Start; Equals < Position; Equals++) {
      if (Text[Equals] == '=') {
        ApplySetting (Settings, &Text[Start], Equals - Start, &Text[Equals + 1], Position - Equals - 1);
        break;
      }
    }
  }
}
