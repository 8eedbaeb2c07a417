/** @file
  Prepares the firmware's form browser to show the setup page in Japanese:
  registers a simple font package with a wide glyph for every Japanese and
  Chinese character of the page's texts, sets PlatformLang to ja-JP, and
  lets the console draw wide text.  Prints "TARN-CJK-SETUP ready" when done.

  The form browser strips the WIDE_CHAR markers from what it prints, sets
  EFI_WIDE_ATTRIBUTE in the console's mode and calls SetAttribute, which the
  console splitter and the graphics console refuse for that bit: the wide
  run is then drawn into one column a character and clipped.  The graphics
  console does draw a run that starts with WIDE_CHAR, so the console
  splitter's OutputString is wrapped to put the marker back while its mode
  says wide.  The splitter's instances are those on handles without a
  device path; the shell's own console, which stands in gST->ConOut while
  the shell runs, goes away with it.
**/

extern "C" {
#include <Uefi.h>
#include <Guid/GlobalVariable.h>
#include <Guid/MdeModuleHii.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleTextOut.h>

EFI_STATUS
EFIAPI
CjkSetupEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

#include "CjkGlyphs.h"

namespace {

/// {3F1D7C52-8B64-4E09-A7D3-5C2E91B0F468}: the package list of the glyphs.
EFI_GUID  mCjkFontPackageListGuid = {
  0x3F1D7C52, 0x8B64, 0x4E09, { 0xA7, 0xD3, 0x5C, 0x2E, 0x91, 0xB0, 0xF4, 0x68 }
};

CHAR8  mJapanese[] = "ja-JP";

constexpr UINTN  MAX_WRAPPED_CONSOLES = 8;

struct WrappedConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL    *Console;
  EFI_TEXT_STRING                    OutputString;
};

WrappedConsole  mWrapped[MAX_WRAPPED_CONSOLES];
UINTN           mWrappedCount;

/// A UTF-16 literal as the firmware's string type.
CONST CHAR16 *
Text16 (
  const char16_t  *Text
  )
{
  return reinterpret_cast<CONST CHAR16 *>(Text);
}

/**
  The simple font package, in the form HiiAddPackages takes: a UINT32 with
  the whole length, then the package header and the wide glyphs.

  @return A pool buffer the caller frees, or NULL.
**/
UINT8 *
BuildFontPackage (
  )
{
  UINT32  PackageBytes = sizeof (EFI_HII_SIMPLE_FONT_PACKAGE_HDR) + sizeof (mCjkGlyphs);
  UINT32  Total        = sizeof (UINT32) + PackageBytes;
  UINT8   *Buffer      = static_cast<UINT8 *>(AllocateZeroPool (Total));

  if (Buffer == NULL) {
    return NULL;
  }

  CopyMem (Buffer, &Total, sizeof (Total));
  auto  *Header = reinterpret_cast<EFI_HII_SIMPLE_FONT_PACKAGE_HDR *>(Buffer + sizeof (UINT32));
  Header->Header.Length       = PackageBytes;
  Header->Header.Type         = EFI_HII_PACKAGE_SIMPLE_FONTS;
  Header->NumberOfNarrowGlyphs = 0;
  Header->NumberOfWideGlyphs   = static_cast<UINT16>(sizeof (mCjkGlyphs) / sizeof (mCjkGlyphs[0]));
  CopyMem (Header + 1, mCjkGlyphs, sizeof (mCjkGlyphs));
  return Buffer;
}

/// A wrapped console's own OutputString, with WIDE_CHAR in front of text printed while its mode says wide.
EFI_STATUS
EFIAPI
WideAwareOutputString (
  IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *This,
  IN CHAR16                           *String
  )
{
  EFI_TEXT_STRING  Original = NULL;

  for (UINTN Index = 0; Index < mWrappedCount; Index++) {
    if (mWrapped[Index].Console == This) {
      Original = mWrapped[Index].OutputString;
    }
  }

  if (Original == NULL) {
    return EFI_DEVICE_ERROR;
  }

  if ((This->Mode->Attribute & EFI_WIDE_ATTRIBUTE) == 0) {
    return Original (This, String);
  }

  UINTN   Size = StrSize (String);
  CHAR16  *Wide = static_cast<CHAR16 *>(AllocatePool (Size + sizeof (CHAR16)));
  if (Wide == NULL) {
    return Original (This, String);
  }

  Wide[0] = WIDE_CHAR;
  CopyMem (Wide + 1, String, Size);
  EFI_STATUS  Status = Original (This, Wide);
  FreePool (Wide);
  return Status;
}

/// Wraps OutputString of every text output on a handle without a device path: the console splitter's.
VOID
WrapSplitterConsoles (
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleTextOutProtocolGuid, NULL, &Count, &Handles))) {
    return;
  }

  for (UINTN Index = 0; (Index < Count) && (mWrappedCount < MAX_WRAPPED_CONSOLES); Index++) {
    VOID                             *DevicePath;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *Console;
    if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, &DevicePath)) ||
        EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiSimpleTextOutProtocolGuid, reinterpret_cast<VOID **>(&Console))) ||
        (Console->OutputString == WideAwareOutputString))
    {
      continue;
    }

    mWrapped[mWrappedCount++] = { Console, Console->OutputString };
    Console->OutputString     = WideAwareOutputString;
  }

  FreePool (Handles);
}

}  // namespace

/**
  Registers the glyphs, switches the platform language and wraps the
  console's OutputString.
**/
EFI_STATUS
EFIAPI
CjkSetupEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT8  *Package = BuildFontPackage ();

  if (Package == NULL) {
    Print (Text16 (u"TARN-CJK-SETUP no memory\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_HII_HANDLE  Handle = HiiAddPackages (&mCjkFontPackageListGuid, NULL, Package, NULL);
  FreePool (Package);
  if (Handle == NULL) {
    Print (Text16 (u"TARN-CJK-SETUP font not registered\n"));
    return EFI_DEVICE_ERROR;
  }

  EFI_STATUS  Status = gRT->SetVariable (
                              const_cast<CHAR16 *>(Text16 (u"PlatformLang")),
                              &gEfiGlobalVariableGuid,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              sizeof (mJapanese),
                              mJapanese
                              );
  if (EFI_ERROR (Status)) {
    Print (Text16 (u"TARN-CJK-SETUP PlatformLang not set: %r\n"), Status);
    return Status;
  }

  WrapSplitterConsoles ();
  Print (
    Text16 (u"TARN-CJK-SETUP ready: %u glyphs, %u consoles wrapped\n"),
    static_cast<UINT32>(sizeof (mCjkGlyphs) / sizeof (mCjkGlyphs[0])),
    static_cast<UINT32>(mWrappedCount)
    );
  return EFI_SUCCESS;
}
