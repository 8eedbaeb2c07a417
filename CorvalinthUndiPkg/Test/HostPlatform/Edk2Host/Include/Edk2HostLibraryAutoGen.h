/** @file
  Force-included into every EDK II library source of the host build, where a
  firmware build would force-include the module's generated AutoGen.h.
**/

#ifndef EDK2_HOST_LIBRARY_AUTOGEN_H_
#define EDK2_HOST_LIBRARY_AUTOGEN_H_

#ifdef __cplusplus
extern "C" {
#endif

#include <PiDxe.h>
#include <Library/PcdLib.h>
#include <Edk2HostPcd.h>
#include <Edk2HostGuids.h>

extern GUID   gEfiCallerIdGuid;
extern CHAR8  *gEfiCallerBaseName;

#ifdef __cplusplus
}
#endif

#endif
