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

  HwMacOperations  &Mac = Hw->Mac;

  Mac.ResetAndStartHardware  = ResetAndStartHardware;
  Mac.ResetHardware          = ResetHardware;
  Mac.StartHardware          = StartHardware;
  Mac.AccumulateStatistics   = AccumulateStatistics;
  Mac.GetMediaType           = GetMediaType;
  Mac.ReadPermanentAddress   = ReadPermanentAddress;
  Mac.GetBusInfo             = GetBusInfo;
  Mac.SetRxEnable            = SetRxEnable;
  Mac.PauseRxPath            = PauseRxPath;
  Mac.ResumeRxPath           = ResumeRxPath;
  Mac.AcquireSemaphore       = AcquireSemaphore;
  Mac.ReleaseSemaphore       = ReleaseSemaphore;
  Mac.CheckLink              = CheckLink;
  Mac.GetLinkCapabilities    = GetLinkCapabilities;
  Mac.LedOn                  = LedOn;
  Mac.LedOff                 = LedOff;
  Mac.SetReceiveAddress      = SetReceiveAddress;
  Mac.UpdateMulticastTable   = UpdateMulticastTable;
  Mac.EnableMulticastFilter  = EnableMulticastFilter;
  Mac.DisableMulticastFilter = DisableMulticastFilter;
  Mac.ClearVlanFilters       = ClearVlanFilters;
  Mac.SetupFlowControl       = SetupFlowControl;
  Mac.DisableMacRx           = DisableMacRx;
  Mac.EnableMacRx            = EnableMacRx;
  Mac.ClearHardwareCounters  = ClearHardwareCounters;

  HwPhyOperations  &Phy = Hw->Phy;

  Phy.IdentifySfpModule = IdentifySfpModule;
  Phy.ReadI2cByte       = ReadI2cByte;
  Phy.ReadSfpByte       = ReadSfpByte;

  HwEepromOperations  &Eeprom = Hw->Eeprom;

  Eeprom.InitEepromParams       = InitEepromParams;
  Eeprom.ReadEepromWord         = ReadEepromWord;
  Eeprom.ReadEepromBuffer       = ReadEepromBuffer;
  Eeprom.WriteEepromWord        = WriteEepromWord;
  Eeprom.ValidateEepromChecksum = ValidateEepromChecksum;
  Eeprom.UpdateEepromChecksum   = UpdateEepromChecksum;
  Eeprom.CalcEepromChecksum     = CalcEepromChecksum;

  Hw->MtaSize      = HW_TABLE_SIZE;
  Hw->VftaSize     = HW_TABLE_SIZE;
  Hw->RarCount     = HW_TABLE_SIZE;
  Hw->TxQueueCount = HW_TABLE_SIZE;
}
