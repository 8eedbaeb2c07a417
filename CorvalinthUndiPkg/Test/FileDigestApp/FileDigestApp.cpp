/** @file
  Chained from a network boot program (iPXE exposes the images it fetched as
  files of the device it starts an image from) or run from the shell:

    FileDigestApp.efi NAME...

  prints for each NAME a line
    TARN-DIGEST NAME <length in bytes> <CRC-32 in hex>
  or
    TARN-DIGEST NAME error <status>
  and returns.  The CRC-32 is the usual one (reflected, polynomial 0xEDB88320,
  as zlib's crc32), computed over the file read in pieces.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

EFI_STATUS
EFIAPI
FileDigestMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

constexpr UINTN   kChunkBytes  = SIZE_1MB;
constexpr UINT32  kPolynomial  = 0xEDB88320;
constexpr UINTN   kMaxNameChars = 128;

const CHAR16 *
Text (
  const char16_t  *String
  )
{
  return reinterpret_cast<const CHAR16 *>(String);
}

void
BuildCrcTable (
  UINT32  *Table
  )
{
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32  Value = Index;
    for (UINTN Bit = 0; Bit < 8; Bit++) {
      Value = ((Value & 1) != 0) ? (Value >> 1) ^ kPolynomial : Value >> 1;
    }

    Table[Index] = Value;
  }
}

/**
  Reads File to its end, returning its length and CRC-32.
**/
EFI_STATUS
DigestFile (
  EFI_FILE_PROTOCOL  *File,
  const UINT32       *Table,
  UINT8              *Buffer,
  UINT64             *Length,
  UINT32             *Crc
  )
{
  UINT32  Value = 0xFFFFFFFF;

  *Length = 0;
  for ( ; ;) {
    UINTN       Read   = kChunkBytes;
    EFI_STATUS  Status = File->Read (File, &Read, Buffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Read == 0) {
      break;
    }

    for (UINTN Index = 0; Index < Read; Index++) {
      Value = Table[(Value ^ Buffer[Index]) & 0xFF] ^ (Value >> 8);
    }

    *Length += Read;
  }

  *Crc = Value ^ 0xFFFFFFFF;
  return EFI_SUCCESS;
}

void
DigestNamedFile (
  EFI_FILE_PROTOCOL  *Root,
  CHAR16             *Name,
  const UINT32       *Table,
  UINT8              *Buffer
  )
{
  EFI_FILE_PROTOCOL  *File;
  UINT64             Length;
  UINT32             Crc;

  EFI_STATUS  Status = Root->Open (Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR (Status)) {
    Status = DigestFile (File, Table, Buffer, &Length, &Crc);
    File->Close (File);
  }

  if (EFI_ERROR (Status)) {
    Print (Text (u"TARN-DIGEST %s error %r\r\n"), Name, Status);
  } else {
    Print (Text (u"TARN-DIGEST %s %lu %08x\r\n"), Name, Length, Crc);
  }
}

}  // namespace

/**
  Print the length and CRC-32 of every file named on the command line, the
  first word (the image's own name) excepted.

  @param[in] ImageHandle  This image.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The lines were printed (a file that could not be read
                       has an error line).
  @retval other        The image's device has no file system, or no memory.
**/
EFI_STATUS
EFIAPI
FileDigestMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *Image;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;
  UINT32                           Table[256];

  EFI_STATUS  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image);
  if (!EFI_ERROR (Status)) {
    Status = gBS->HandleProtocol (Image->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  }

  if (!EFI_ERROR (Status)) {
    Status = FileSystem->OpenVolume (FileSystem, &Root);
  }

  if (EFI_ERROR (Status)) {
    Print (Text (u"TARN-DIGEST no file system: %r\r\n"), Status);
    return Status;
  }

  UINT8  *Buffer = static_cast<UINT8 *>(AllocatePool (kChunkBytes));
  if (Buffer == NULL) {
    Root->Close (Root);
    return EFI_OUT_OF_RESOURCES;
  }

  BuildCrcTable (Table);

  // The command line is UCS-2 words separated by blanks; the first is our name.
  const CHAR16  *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  UINTN         Chars    = (Options != NULL) ? Image->LoadOptionsSize / sizeof (CHAR16) : 0;
  CHAR16        Name[kMaxNameChars];
  UINTN         NameChars = 0;
  BOOLEAN       SeenOwnName = FALSE;

  for (UINTN Index = 0; Index <= Chars; Index++) {
    CHAR16  Char = (Index < Chars) ? Options[Index] : L'\0';
    if ((Char != L' ') && (Char != L'\0')) {
      if (NameChars < kMaxNameChars - 1) {
        Name[NameChars++] = Char;
      }

      continue;
    }

    if (NameChars > 0) {
      Name[NameChars] = L'\0';
      if (SeenOwnName) {
        DigestNamedFile (Root, Name, Table, Buffer);
      }

      SeenOwnName = TRUE;
      NameChars   = 0;
    }

    if (Char == L'\0') {
      break;
    }
  }

  FreePool (Buffer);
  Root->Close (Root);
  return EFI_SUCCESS;
}
