/** @file
  The optics module in the port's cage: its identification EEPROM over the
  controller's I2C master, the module classification, and the link state.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

constexpr UINT8   SFP_DEVICE_ADDRESS = 0xA0;
constexpr INT32   I2C_POLL_TRIES     = 10;

// Identification bytes (SFF-8472) and their bits.
constexpr UINT8   SFP_IDENTIFIER        = 0;
constexpr UINT8   SFP_10G_COMPLIANCE    = 3;
constexpr UINT8   SFP_ETH_COMPLIANCE    = 6;
constexpr UINT8   SFP_CABLE_TECHNOLOGY  = 8;
constexpr UINT8   SFP_CABLE_SPEC        = 60;
constexpr UINT8   SFP_VENDOR_OUI[]      = { 37, 38, 39 };

/// The bytes that classify a module, in the order they are read: Ethernet and 10 Gb/s compliance, cable technology.
constexpr UINT8   SFP_CLASS_BYTES[]     = { SFP_ETH_COMPLIANCE, SFP_10G_COMPLIANCE, SFP_CABLE_TECHNOLOGY };

constexpr UINT8   SFP_IDENTIFIER_SFP    = 3;
constexpr UINT8   SFP_10G_SR            = 0x10;
constexpr UINT8   SFP_10G_LR            = 0x20;
constexpr UINT8   SFP_ETH_1000BASE_SX   = 0x01;
constexpr UINT8   SFP_ETH_1000BASE_LX   = 0x02;
constexpr UINT8   SFP_ETH_1000BASE_T    = 0x08;
constexpr UINT8   SFP_CABLE_PASSIVE     = 0x04;
constexpr UINT8   SFP_CABLE_ACTIVE      = 0x08;
constexpr UINT8   SFP_CABLE_SPEC_ACTIVE = 0x04;

/// The I2C master's set-up: disabled, programmed for the module's EEPROM, enabled again.
constexpr RegisterWrite  mI2cSetup[] = {
  { Reg::I2cEnable::OFFSET,          0                                },
  { Reg::I2cControl::OFFSET,         Reg::I2cControl::MASTER_SETUP    },
  { Reg::I2cTarget::OFFSET,          Reg::I2cTarget::OPTICS_MODULE    },
  { Reg::I2cClockHigh::OFFSET,       Reg::I2C_CLOCK_PERIOD            },
  { Reg::I2cClockLow::OFFSET,        Reg::I2C_CLOCK_PERIOD            },
  { Reg::I2cRxThreshold::OFFSET,     0                                },
  { Reg::I2cTxThreshold::OFFSET,     Reg::I2cTxThreshold::INITIAL     },
  { Reg::I2cSclStuckTimeout::OFFSET, Reg::I2C_STUCK_TIMEOUT           },
  { Reg::I2cSdaStuckTimeout::OFFSET, Reg::I2C_STUCK_TIMEOUT           },
  { Reg::I2cInterruptMask::OFFSET,   0                                },
  { Reg::I2cEnable::OFFSET,          1                                },
};

constexpr UINT32  LINK_WAIT_ROUNDS  = 90;
constexpr UINT32  LINK_WAIT_US      = 100000;

BOOLEAN
IsOneGigabitModule (
  UINT32  Code
  )
{
  return (Code >= SFP_CODE_1G_FIRST) && (Code <= SFP_CODE_1G_LAST);
}

/// The module code of the identification bytes; Hw is needed only for the active-cable byte.
UINT32
ClassifyModule (
  HwData  *Hw,
  UINT8   Ethernet,
  UINT8   TenGig,
  UINT8   Cable
  )
{
  if ((Cable & SFP_CABLE_PASSIVE) != 0) {
    return SFP_CODE_PASSIVE_DA;
  }

  if ((Cable & SFP_CABLE_ACTIVE) != 0) {
    UINT8  CableSpec = 0;

    // An unreadable compliance byte counts as 0 and does not end the identification.
    if (Hw->Phy.ReadSfpByte (Hw, SFP_CABLE_SPEC, &CableSpec) != HW_SUCCESS) {
      CableSpec = 0;
    }

    return ((CableSpec & SFP_CABLE_SPEC_ACTIVE) != 0) ? SFP_CODE_ACTIVE_DA : SFP_CODE_UNIDENTIFIED;
  }

  if ((TenGig & (SFP_10G_SR | SFP_10G_LR)) != 0) {
    return SFP_CODE_SR_LR;
  }

  if ((Ethernet & SFP_ETH_1000BASE_T) != 0) {
    return SFP_CODE_1000BASE_T;
  }

  if ((Ethernet & SFP_ETH_1000BASE_SX) != 0) {
    return SFP_CODE_1000BASE_SX;
  }

  if ((Ethernet & SFP_ETH_1000BASE_LX) != 0) {
    return SFP_CODE_1000BASE_LX;
  }

  return SFP_CODE_UNIDENTIFIED;
}

}  // namespace

/**
  Programs the I2C master for the module's identification EEPROM.

  @return HW_SUCCESS.
**/
HW_RESULT
InitI2cController (
  HwData  *Hw
  )
{
  RegWriteSequence (Hw->Adapter, mI2cSetup);
  return HW_SUCCESS;
}

/**
  Reads one byte of the module's identification EEPROM under the module
  semaphore.  The target address register always holds the 0xA0 device, so
  DeviceAddress is not sent.

  @retval HW_SUCCESS           *Data holds the byte.
  @retval HW_ERR_SEMAPHORE     The semaphore was not obtained; the I2C master was not touched.
  @retval HW_ERR_POLL_TIMEOUT  The master was not ready or no byte arrived.
**/
HW_RESULT
ReadI2cByte (
  HwData  *Hw,
  UINT8   ByteOffset,
  UINT8   DeviceAddress,
  UINT8   *Data
  )
{
  SemaphoreGuard  Semaphore (Hw, Hw->PhySemaphoreMask);

  if (Semaphore.Result () != HW_SUCCESS) {
    return HW_ERR_SEMAPHORE;
  }

  HW_RESULT  Result = PollRegister (Hw, Reg::I2cRawStatus::OFFSET, Reg::I2cRawStatus::TX_EMPTY, Reg::I2cRawStatus::TX_EMPTY, I2C_POLL_TRIES);

  if (Result != HW_SUCCESS) {
    return Result;
  }

  RegWrite32 (Hw->Adapter, Reg::I2cDataCommand::OFFSET, ByteOffset | Reg::I2cDataCommand::STOP);
  RegWrite32 (Hw->Adapter, Reg::I2cDataCommand::OFFSET, Reg::I2cDataCommand::READ | Reg::I2cDataCommand::STOP);
  Result = PollRegister (Hw, Reg::I2cRawStatus::OFFSET, Reg::I2cRawStatus::RX_READY, Reg::I2cRawStatus::RX_READY, I2C_POLL_TRIES);
  if (Result == HW_SUCCESS) {
    *Data = static_cast<UINT8>(RegRead32 (Hw->Adapter, Reg::I2cDataCommand::OFFSET));
  }

  return Result;
}

/** One byte of the module's identification EEPROM (device 0xA0). **/
HW_RESULT
ReadSfpByte (
  HwData  *Hw,
  UINT8   ByteOffset,
  UINT8   *Data
  )
{
  return Hw->Phy.ReadI2cByte (Hw, ByteOffset, SFP_DEVICE_ADDRESS, Data);
}

/**
  Identifies the module in the cage and records its kind in SfpModuleCode
  and whether it runs at both 10 and 1 Gb/s in MultispeedFiber.

  @retval HW_SUCCESS                A supported module.
  @retval HW_ERR_SFP_NOT_SUPPORTED  Not an SFP (SfpModuleCode unchanged), or of no supported kind.
  @retval HW_ERR_SFP_NOT_PRESENT    No answer from the module; SfpModuleCode is SFP_CODE_NOT_PRESENT.
**/
HW_RESULT
IdentifySfpModule (
  HwData  *Hw
  )
{
  UINT8  Identifier = 0;
  UINT8  Class[ARRAY_SIZE (SFP_CLASS_BYTES)] = {};
  UINT8  Ethernet = 0;
  UINT8  TenGig   = 0;
  UINT8  Cable    = 0;
  UINT8  Oui      = 0;

  (VOID)InitI2cController (Hw);

  if (Hw->Phy.ReadSfpByte (Hw, SFP_IDENTIFIER, &Identifier) != HW_SUCCESS) {
    goto NotPresent;
  }

  if (Identifier != SFP_IDENTIFIER_SFP) {
    return HW_ERR_SFP_NOT_SUPPORTED;
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (SFP_CLASS_BYTES); Index++) {
    if (Hw->Phy.ReadSfpByte (Hw, SFP_CLASS_BYTES[Index], &Class[Index]) != HW_SUCCESS) {
      goto NotPresent;
    }
  }

  Ethernet            = Class[0];
  TenGig              = Class[1];
  Cable               = Class[2];
  Hw->SfpModuleCode   = ClassifyModule (Hw, Ethernet, TenGig, Cable);
  Hw->MultispeedFiber = (((Ethernet & SFP_ETH_1000BASE_SX) != 0) && ((TenGig & SFP_10G_SR) != 0)) ||
                        (((Ethernet & SFP_ETH_1000BASE_LX) != 0) && ((TenGig & SFP_10G_LR) != 0));

  for (UINT8 OuiByte : SFP_VENDOR_OUI) {
    if (Hw->Phy.ReadSfpByte (Hw, OuiByte, &Oui) != HW_SUCCESS) {
      goto NotPresent;
    }
  }

  if (((Cable & (SFP_CABLE_PASSIVE | SFP_CABLE_ACTIVE)) != 0) || (TenGig != 0) || IsOneGigabitModule (Hw->SfpModuleCode)) {
    return HW_SUCCESS;
  }

  return HW_ERR_SFP_NOT_SUPPORTED;

NotPresent:
  Hw->SfpModuleCode = SFP_CODE_NOT_PRESENT;
  return HW_ERR_SFP_NOT_PRESENT;
}

/**
  Reports the link state from the port status register; with Wait, waits up
  to 9 s (90 rounds of 100 ms) for the link to come up.

  @param[out] Speed   LINK_SPEED_* while up, 0 while down.
  @param[out] LinkUp  The link is up.

  @return HW_SUCCESS.
**/
HW_RESULT
CheckLink (
  HwData   *Hw,
  UINT32   *Speed,
  BOOLEAN  *LinkUp,
  BOOLEAN  Wait
  )
{
  UINT32  Rounds = Wait ? LINK_WAIT_ROUNDS : 1;
  UINT32  Status = 0;

  for (UINT32 Round = 0; Round < Rounds; Round++) {
    Status  = RegRead32 (Hw->Adapter, Reg::PortStatus::OFFSET);
    *LinkUp = (Status & Reg::PortStatus::LINK_UP) != 0;
    if (*LinkUp || !Wait) {
      break;
    }

    UsDelay (Hw->Adapter, LINK_WAIT_US);
  }

  if (!*LinkUp) {
    *Speed = 0;
  } else if ((Status & Reg::PortStatus::SPEED_10G) != 0) {
    *Speed = LINK_SPEED_10G;
  } else if ((Status & Reg::PortStatus::SPEED_1G) != 0) {
    *Speed = LINK_SPEED_1G;
  } else if ((Status & Reg::PortStatus::SPEED_100M) != 0) {
    *Speed = LINK_SPEED_100M;
  } else {
    *Speed = LINK_SPEED_UNKNOWN;
  }

  return HW_SUCCESS;
}

/**
  The link speeds the module supports and whether the link negotiates:
  1 Gb/s modules run at 1 Gb/s only, multispeed modules negotiate between
  10 and 1 Gb/s, all others run at 10 Gb/s.

  @return HW_SUCCESS.
**/
HW_RESULT
GetLinkCapabilities (
  HwData   *Hw,
  UINT32   *Speed,
  BOOLEAN  *AutoNeg
  )
{
  if (IsOneGigabitModule (Hw->SfpModuleCode)) {
    *Speed   = LINK_SPEED_1G;
    *AutoNeg = FALSE;
  } else if (Hw->MultispeedFiber != 0) {
    *Speed   = LINK_SPEED_10G | LINK_SPEED_1G;
    *AutoNeg = TRUE;
  } else {
    *Speed   = LINK_SPEED_10G;
    *AutoNeg = FALSE;
  }

  return HW_SUCCESS;
}
