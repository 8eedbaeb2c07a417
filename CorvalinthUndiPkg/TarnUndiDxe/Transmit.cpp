/** @file
  Transmit path.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
UINT16 TransmitFrame (AdapterData *Adapter, VOID *Cpb, UINT16 OpFlags) { return PXE_STATCODE_DEVICE_FAILURE; }
UINT16 ReclaimTransmitBuffers (AdapterData *Adapter, UINT16 Max, UINT64 *Addresses) { return 0; }
VOID SetBlocking (AdapterData *Adapter, BOOLEAN On) { }
