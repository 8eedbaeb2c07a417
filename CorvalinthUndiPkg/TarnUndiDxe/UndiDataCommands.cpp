/** @file
  UNDI data commands GET_STATUS, FILL_HEADER, TRANSMIT and RECEIVE.
**/

#include "Undi.h"

// Placeholder until this unit is built.
VOID UndiCmdGetStatus (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdFillHeader (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdTransmit (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdReceive (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
