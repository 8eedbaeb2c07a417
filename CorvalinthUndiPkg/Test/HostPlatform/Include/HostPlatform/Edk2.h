/** @file
  The EDK II headers the host platform's interface uses, with C linkage.
  Standard library headers must come first: EDK II defines macros such as
  IN, OUT, VOID and MAX that would otherwise reach them.
**/

#ifndef TARN_HOST_PLATFORM_EDK2_H_
#define TARN_HOST_PLATFORM_EDK2_H_

extern "C" {
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PciIo.h>
#include <Guid/EventGroup.h>
#include <IndustryStandard/Acpi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <HostDebugLib.h>
}

#endif
