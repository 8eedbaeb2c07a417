/** @file
  Wiring of a port's hardware record: the back pointer, the PCI identity,
  the defaults and the three operation tables.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

UINT16
ConfigWord (
  const UINT8  *PciConfig,
  UINT32       Offset
  )
{
  return static_cast<UINT16>(PciConfig[Offset] | (PciConfig[Offset + 1] << 8));
}

//
// The three tables every port's record starts from, in the slot order of
// their structures.  One constant copy each: wiring a record copies them.
//
CONST HwMacOperations  mMacOperations = {
  ResetAndStartHardware,
  ResetHardware,
  StartHardware,
  AccumulateStatistics,
  GetMediaType,
  ReadPermanentAddress,
  GetBusInfo,
  SetRxEnable,
  PauseRxPath,
  ResumeRxPath,
  AcquireSemaphore,
  ReleaseSemaphore,
  CheckLink,
  GetLinkCapabilities,
  LedOn,
  LedOff,
  SetReceiveAddress,
  UpdateMulticastTable,
  EnableMulticastFilter,
  DisableMulticastFilter,
  ClearVlanFilters,
  SetupFlowControl,
  DisableMacRx,
  EnableMacRx,
  ClearHardwareCounters,
};

CONST HwPhyOperations  mPhyOperations = {
  IdentifySfpModule,
  ReadI2cByte,
  ReadSfpByte,
};

CONST HwEepromOperations  mEepromOperations = {
  InitEepromParams,
  ReadEepromWord,
  ReadEepromBuffer,
  WriteEepromWord,
  ValidateEepromChecksum,
  UpdateEepromChecksum,
  CalcEepromChecksum,
};

}  // namespace

VOID
InitHwData (
  HwData       *Hw,
  AdapterData  *Adapter,
  const UINT8  *PciConfig
  )
{
  Hw->Adapter = Adapter;

  Hw->VendorId          = ConfigWord (PciConfig, PCI_VENDOR_ID_OFFSET);
  Hw->DeviceId          = ConfigWord (PciConfig, PCI_DEVICE_ID_OFFSET);
  Hw->RevisionId        = PciConfig[PCI_REVISION_ID_OFFSET];
  Hw->SubsystemVendorId = ConfigWord (PciConfig, PCI_SVID_OFFSET);
  Hw->SubsystemId       = ConfigWord (PciConfig, PCI_SID_OFFSET);

  Hw->FcRequestedMode = FC_MODE_DEFAULT;
  Hw->SfpModuleCode   = SFP_CODE_UNIDENTIFIED;

  CopyMem (&Hw->Mac, &mMacOperations, sizeof (Hw->Mac));
  CopyMem (&Hw->Phy, &mPhyOperations, sizeof (Hw->Phy));
  CopyMem (&Hw->Eeprom, &mEepromOperations, sizeof (Hw->Eeprom));

  Hw->MtaSize      = HW_TABLE_SIZE;
  Hw->VftaSize     = HW_TABLE_SIZE;
  Hw->RarCount     = HW_TABLE_SIZE;
  Hw->TxQueueCount = HW_TABLE_SIZE;
}
