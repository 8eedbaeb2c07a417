/** @file
  NetworkPkg's SnpDxe, the firmware's Simple Network driver over a UNDI,
  loaded on request as an image of its own: a test that wants the real
  client on top of the driver's NII child starts it before connecting.
**/

#include <cstring>

#include "PlatformState.h"

extern "C" {
EFI_STATUS EFIAPI HostSnpDxeStart (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace TarnHost {

EFI_HANDLE
Platform::StartSnpDxe (
  )
{
  State  &S = *mState;

  if (S.SnpDxeImageHandle != nullptr) {
    return S.SnpDxeImageHandle;
  }

  std::memset (&S.SnpDxeLoadedImage, 0, sizeof (S.SnpDxeLoadedImage));
  S.SnpDxeLoadedImage.Revision      = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  S.SnpDxeLoadedImage.ParentHandle  = S.ImageHandle;
  S.SnpDxeLoadedImage.SystemTable   = &S.ImageSystemTable;
  S.SnpDxeLoadedImage.ImageCodeType = EfiBootServicesCode;
  S.SnpDxeLoadedImage.ImageDataType = EfiBootServicesData;

  EFI_HANDLE  Image = nullptr;
  InstallInterface (&Image, &gEfiLoadedImageProtocolGuid, &S.SnpDxeLoadedImage);
  {
    UncountedScope  Scope;

    if (EFI_ERROR (HostSnpDxeStart (Image, &S.ImageSystemTable))) {
      Complain ("SnpDxe did not start");
    }
  }

  // The image's protocols belong to the platform, like the HII database's:
  // no leak when a test ends with them installed.
  for (const ProtocolRecord &Prot : FindHandle (Image)->Protocols) {
    S.BaselineInterfaces.insert ({ Image, Prot.Guid, Prot.Interface });
  }

  S.SnpDxeImageHandle = Image;
  return Image;
}

}
