/** @file
  Statistics totals of a port.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
VOID AccumulateStatistics (AdapterData *Adapter) { }
VOID ResetStatistics (AdapterData *Adapter) { }
VOID FillStatisticsDb (AdapterData *Adapter, PXE_DB_STATISTICS *Db) { }
