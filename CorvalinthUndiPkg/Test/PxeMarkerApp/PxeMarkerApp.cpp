/** @file
  Booted by the firmware's network boot: prints
    TARN-PXE-MARKER booted from <device path of the boot device>
  and powers the machine off, so that a test sees both the marker and the
  end of the run.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_STATUS
EFIAPI
PxeMarkerMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

/**
  Print the marker with the boot device's path, then power off.
**/
EFI_STATUS
EFIAPI
PxeMarkerMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Image;
  EFI_DEVICE_PATH_PROTOCOL   *Device = NULL;
  CHAR16                     *Text   = NULL;

  if (!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image)) &&
      !EFI_ERROR (gBS->HandleProtocol (Image->DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Device)))
  {
    Text = ConvertDevicePathToText (Device, FALSE, FALSE);
  }

  Print (reinterpret_cast<CONST CHAR16 *>(u"\r\nTARN-PXE-MARKER booted from %s\r\n"),
         (Text != NULL) ? Text : reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(u"an unknown device")));
  if (Text != NULL) {
    FreePool (Text);
  }

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
