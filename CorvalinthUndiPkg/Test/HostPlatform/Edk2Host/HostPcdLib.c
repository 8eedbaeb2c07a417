/** @file
  The PcdLib functions the host build needs beyond the value macros of
  Edk2HostPcd.h: the host platform has only the default SKU.
**/

#include <Library/PcdLib.h>

UINTN
EFIAPI
LibPcdGetSku (
  VOID
  )
{
  return 0;
}
