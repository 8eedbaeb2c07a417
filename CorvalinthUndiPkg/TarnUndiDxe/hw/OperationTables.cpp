/** @file
  Wiring of a port's hardware record and its operation tables.
**/

#include "../TarnUndi.h"

// Placeholder until this unit is built.
VOID InitHwData (HwData *Hw, AdapterData *Adapter, const UINT8 *PciConfig) { Hw->Adapter = Adapter; }
