/** @file
  UNDI state commands: GET_STATE, START, STOP, GET_INIT_INFO, GET_CONFIG_INFO.
**/

#include "Undi.h"

// Placeholder until this unit is built.
VOID UndiCmdGetState (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdStart (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdStop (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdGetInitInfo (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdGetConfigInfo (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
