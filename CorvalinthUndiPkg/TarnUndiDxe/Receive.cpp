/** @file
  Receive path.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
UINT16 ReceiveFrame (AdapterData *Adapter, PXE_CPB_RECEIVE *Cpb, PXE_DB_RECEIVE *Db) { return PXE_STATCODE_NO_DATA; }
