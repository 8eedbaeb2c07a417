/** @file
  UNDI filter and address commands.
**/

#include "Undi.h"

// Placeholder until this unit is built.
VOID UndiCmdInterruptEnables (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdReceiveFilters (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdStationAddress (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdStatistics (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdMcastIpToMac (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
VOID UndiCmdNvData (PXE_CDB *Cdb, AdapterData *Adapter) { UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED); }
