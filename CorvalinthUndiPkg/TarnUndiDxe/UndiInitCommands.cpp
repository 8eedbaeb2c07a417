/** @file
  UNDI commands INITIALIZE, RESET and SHUTDOWN.
**/

#include "Undi.h"

// Placeholder until this unit is built.
VOID UndiCmdInitialize (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdReset (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdShutdown (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
