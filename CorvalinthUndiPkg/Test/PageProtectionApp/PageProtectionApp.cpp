/** @file
  Reports how the firmware protects the pages of the network driver's image,
  one line per section and a verdict:
    TARN-PAGES image <base> <size> device <path> file <path>
    TARN-PAGES section <name> <start>-<end> <permissions> attributes <source> <value>: <protection>
    TARN-PAGES verdict: code read-only, data non-executable
  (or "TARN-PAGES verdict: FAILED ..." naming what is missing).  The attributes
  come from EFI_MEMORY_ATTRIBUTE_PROTOCOL where the firmware has it, else from
  the GCD memory space map.  It returns EFI_SUCCESS, after which the boot
  manager shows its menu.
**/

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/PeImage.h>
#include <Pi/PiDxeCis.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/MemoryAttribute.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

EFI_STATUS
EFIAPI
PageProtectionMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

CONST CHAR16 *
Text (
  const char16_t  *String
  )
{
  return reinterpret_cast<CONST CHAR16 *>(String);
}

constexpr UINT64  PAGE_SIZE = 0x1000;

/**
  The first of the languages a driver names itself in (RFC 4646 tags,
  separated by ';'), in Buffer.
**/
CHAR8 *
FirstLanguage (
  EFI_COMPONENT_NAME2_PROTOCOL  *Name,
  CHAR8                         *Buffer,
  UINTN                         Size
  )
{
  UINTN  Length = 0;

  while (Name->SupportedLanguages[Length] != '\0' && Name->SupportedLanguages[Length] != ';' && Length + 1 < Size) {
    Buffer[Length] = Name->SupportedLanguages[Length];
    Length++;
  }

  Buffer[Length] = '\0';
  return Buffer;
}

/**
  Find the loaded image of the driver whose Component Name 2 name starts with
  Prefix.  NULL when no such driver runs.
**/
EFI_LOADED_IMAGE_PROTOCOL *
FindDriverImage (
  CONST CHAR16  *Prefix
  )
{
  EFI_HANDLE                 *Handles;
  UINTN                      Count;
  EFI_LOADED_IMAGE_PROTOCOL  *Found = NULL;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiDriverBindingProtocolGuid, NULL, &Count, &Handles))) {
    return NULL;
  }

  for (UINTN Index = 0; Index < Count && Found == NULL; Index++) {
    EFI_COMPONENT_NAME2_PROTOCOL  *Name;
    EFI_DRIVER_BINDING_PROTOCOL   *Binding;
    CHAR16                        *DriverName;
    CHAR8                         Language[16];
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiComponentName2ProtocolGuid, (VOID **)&Name)) ||
        EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDriverBindingProtocolGuid, (VOID **)&Binding)) ||
        EFI_ERROR (Name->GetDriverName (Name, FirstLanguage (Name, Language, sizeof (Language)), &DriverName)) ||
        (StrnCmp (DriverName, Prefix, StrLen (Prefix)) != 0))
    {
      continue;
    }

    if (EFI_ERROR (gBS->HandleProtocol (Binding->ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Found))) {
      Found = NULL;
    }
  }

  FreePool (Handles);
  return Found;
}

/**
  The attributes common to every page of [Start, End): from the memory
  attribute protocol if there is one, else from the GCD map.
**/
UINT64
PageAttributes (
  EFI_MEMORY_ATTRIBUTE_PROTOCOL  *MemoryAttribute,
  UINT64                         Start,
  UINT64                         End
  )
{
  UINT64  Common = MAX_UINT64;

  for (UINT64 Page = Start; Page < End; Page += PAGE_SIZE) {
    UINT64                           Attributes = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR  Descriptor;
    if (MemoryAttribute != NULL) {
      if (EFI_ERROR (MemoryAttribute->GetMemoryAttributes (MemoryAttribute, Page, PAGE_SIZE, &Attributes))) {
        Attributes = 0;
      }
    } else if (!EFI_ERROR (gDS->GetMemorySpaceDescriptor (Page, &Descriptor))) {
      Attributes = Descriptor.Attributes;
    }

    Common &= Attributes;
  }

  return Common;
}

CONST CHAR16 *
Yes (
  BOOLEAN  Condition
  )
{
  return Condition ? Text (u"yes") : Text (u"no");
}

/**
  Print one line per section of the image at Image and return whether every
  executable section is read-only and every writable one non-executable.
**/
BOOLEAN
ReportSections (
  EFI_LOADED_IMAGE_PROTOCOL  *Image
  )
{
  EFI_MEMORY_ATTRIBUTE_PROTOCOL  *MemoryAttribute;
  UINT8                          *Base = static_cast<UINT8 *>(Image->ImageBase);
  auto                           *Dos  = reinterpret_cast<EFI_IMAGE_DOS_HEADER *>(Base);
  BOOLEAN                        CodeReadOnly = TRUE, DataNoExecute = TRUE, SawCode = FALSE, SawData = FALSE;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiMemoryAttributeProtocolGuid, NULL, (VOID **)&MemoryAttribute))) {
    MemoryAttribute = NULL;
  }

  if (Dos->e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    Print (Text (u"TARN-PAGES verdict: FAILED, no PE header at the image base\r\n"));
    return FALSE;
  }

  auto  *Headers  = reinterpret_cast<EFI_IMAGE_NT_HEADERS64 *>(Base + Dos->e_lfanew);
  auto  *Sections = reinterpret_cast<EFI_IMAGE_SECTION_HEADER *>(
                      reinterpret_cast<UINT8 *>(&Headers->OptionalHeader) + Headers->FileHeader.SizeOfOptionalHeader);

  for (UINTN Index = 0; Index < Headers->FileHeader.NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER  *Section = &Sections[Index];
    UINT64                    Start    = reinterpret_cast<UINTN>(Base) + Section->VirtualAddress;
    UINT64                    End      = (Start + Section->Misc.VirtualSize + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    UINT64                    Attributes = PageAttributes (MemoryAttribute, Start, End);
    BOOLEAN                   Executable = (Section->Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0;
    BOOLEAN                   Writable   = (Section->Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0;
    BOOLEAN                   ReadOnly   = (Attributes & EFI_MEMORY_RO) != 0;
    BOOLEAN                   NoExecute  = (Attributes & EFI_MEMORY_XP) != 0;
    CHAR8                     Name[EFI_IMAGE_SIZEOF_SHORT_NAME + 1] = { 0 };

    CopyMem (Name, Section->Name, EFI_IMAGE_SIZEOF_SHORT_NAME);
    Print (
      Text (u"TARN-PAGES section %a 0x%lx-0x%lx %c%c%c attributes %s 0x%lx: read-only %s, non-executable %s\r\n"),
      Name,
      Start,
      End,
      (Section->Characteristics & EFI_IMAGE_SCN_MEM_READ) ? L'r' : L'-',
      Writable ? L'w' : L'-',
      Executable ? L'x' : L'-',
      (MemoryAttribute != NULL) ? Text (u"memory-attribute-protocol") : Text (u"gcd"),
      Attributes,
      Yes (ReadOnly),
      Yes (NoExecute)
      );
    if (Executable) {
      SawCode       = TRUE;
      CodeReadOnly &= ReadOnly && !NoExecute;
    }

    if (Writable) {
      SawData        = TRUE;
      DataNoExecute &= NoExecute && !ReadOnly;
    }
  }

  if (SawCode && SawData && CodeReadOnly && DataNoExecute) {
    Print (Text (u"TARN-PAGES verdict: code read-only, data non-executable\r\n"));
    return TRUE;
  }

  Print (
    Text (u"TARN-PAGES verdict: FAILED, code read-only %s, data non-executable %s\r\n"),
    Yes (SawCode && CodeReadOnly),
    Yes (SawData && DataNoExecute)
    );
  return FALSE;
}

CHAR16 *
PathOf (
  EFI_DEVICE_PATH_PROTOCOL  *Path
  )
{
  return (Path != NULL) ? ConvertDevicePathToText (Path, FALSE, FALSE) : NULL;
}

}  // namespace

/**
  Report the page protection of the network driver's image.
**/
EFI_STATUS
EFIAPI
PageProtectionMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Image = FindDriverImage (Text (u"Vantrel(R) 10GbE"));

  if (Image == NULL) {
    Print (Text (u"\r\nTARN-PAGES verdict: FAILED, the network driver is not running\r\n"));
  } else {
    EFI_DEVICE_PATH_PROTOCOL  *Device = NULL;
    CHAR16                    *DevicePath;
    CHAR16                    *FilePath = PathOf (Image->FilePath);
    if (EFI_ERROR (gBS->HandleProtocol (Image->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Device))) {
      Device = NULL;
    }

    DevicePath = PathOf (Device);
    Print (
      Text (u"\r\nTARN-PAGES image 0x%p 0x%lx bytes device %s file %s\r\n"),
      Image->ImageBase,
      Image->ImageSize,
      (DevicePath != NULL) ? DevicePath : Text (u"none"),
      (FilePath != NULL) ? FilePath : Text (u"none")
      );
    ReportSections (Image);
    if (DevicePath != NULL) {
      FreePool (DevicePath);
    }

    if (FilePath != NULL) {
      FreePool (FilePath);
    }
  }

  return EFI_SUCCESS;
}
