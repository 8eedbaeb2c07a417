/** @file
  MAC operations of a port: reset and start, bus information, media type,
  flow-control advertisement, the receive enable with its receive-path pause,
  and the port LED.
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

constexpr UINT32  RESET_AND_START_SETTLE_US = 1500000;
constexpr UINT32  RESET_SETTLE_US           = 1000000;

/// The receive path reports paused within 40 ms or is taken as paused anyway.
constexpr UINT32  RX_PAUSE_POLLS    = 40;
constexpr UINT32  RX_PAUSE_POLL_US  = 1000;

/// Revision 1 waits for its receive state machine to go idle after receive is
/// turned off: at most 100 rounds (at most 1 s of 10 ms waits), then the
/// disable is completed anyway.
constexpr UINT32  RX_IDLE_ROUNDS    = 100;
constexpr UINT32  RX_IDLE_WAIT_US   = 10000;
constexpr UINT8   REVISION_WITH_RX_IDLE_WAIT = 1;

constexpr UINT32  LED_BLINK_STEP_US = 200000;
constexpr UINT32  LED_BLINK_STEP_MS = 200;
constexpr UINT32  LED_BLINK_MASK    = 0x1;   ///< LED 0.

/// Pause bits advertised for each flow-control mode 0..3.
constexpr UINT32  FC_PAUSE_BITS[] = {
  0,
  Reg::AnAdvertisement::PAUSE,
  Reg::AnAdvertisement::PAUSE_SYMMETRIC,
  Reg::AnAdvertisement::PAUSE,
};

/// PCI Express link speeds in MT/s by Link Status speed code; 0 for a code the driver does not know.
constexpr UINT32  PCIE_LINK_SPEEDS[] = { 0, 2500, 5000, 8000 };
constexpr UINT32  PCIE_WIDEST_LINK   = 8;

static_assert (sizeof (FC_PAUSE_BITS) / sizeof (FC_PAUSE_BITS[0]) == FC_MODE_FULL + 1, "one entry per mode");

}  // namespace

/**
  Waits for the reset-and-start settle time, resets the port and starts it.

  @return The result of ResetHardware when it failed, else that of StartHardware.
**/
HW_RESULT
ResetAndStartHardware (
  HwData  *Hw
  )
{
  UsDelay (Hw->Adapter, RESET_AND_START_SETTLE_US);

  HW_RESULT  Result = Hw->Mac.ResetHardware (Hw);

  if (Result != HW_SUCCESS) {
    return Result;
  }

  return Hw->Mac.StartHardware (Hw);
}

/**
  Resets this PCI function's LAN port and waits 1 s for it to settle.  The
  reset is not polled: it is complete after the wait.  Whether the reset
  clears the ownership flag is not known, so a port this driver drives is
  marked as owned again.

  @return HW_SUCCESS.
**/
HW_RESULT
ResetHardware (
  HwData  *Hw
  )
{
  BOOLEAN  LanPort1 = (RegRead32 (Hw->Adapter, Reg::PortStatus::OFFSET) & Reg::PortStatus::LAN1) != 0;

  RegWrite32 (Hw->Adapter, Reg::PortReset::OFFSET, LanPort1 ? Reg::PortReset::LAN1 : Reg::PortReset::LAN0);
  UsDelay (Hw->Adapter, RESET_SETTLE_US);
  if (Hw->Adapter->HwStarted == 1) {
    RegSetBits (Hw->Adapter, Reg::PortControl::OFFSET, Reg::PortControl::OWNED);
  }

  return HW_SUCCESS;
}

/**
  Starts the hardware after a reset: records the media type, clears the VLAN
  tables and the frame counters, advertises flow control and clears the
  per-queue transmit registers.

  @return The result of SetupFlowControl; the other steps are done either way.
**/
HW_RESULT
StartHardware (
  HwData  *Hw
  )
{
  Hw->MediaType = Hw->Mac.GetMediaType (Hw);
  (VOID)Hw->Mac.ClearVlanFilters (Hw);
  (VOID)Hw->Mac.ClearHardwareCounters (Hw);
  RegFlush (Hw->Adapter);

  HW_RESULT  Result = Hw->Mac.SetupFlowControl (Hw);

  for (UINT32 Queue = 0; Queue < Hw->TxQueueCount; Queue++) {
    RegWrite32 (Hw->Adapter, Reg::TxQueueSelect::OFFSET, Queue);
    RegWrite32 (Hw->Adapter, Reg::TxQueueRegister::OFFSET, 0);
  }

  RegFlush (Hw->Adapter);
  return Result;
}

/** Every port of the family is an optics-module port. **/
UINT32
GetMediaType (
  HwData  *Hw
  )
{
  return MEDIA_TYPE_FIBER;
}

/**
  Decodes the negotiated PCI Express link width and speed from the Link
  Status register; values the driver does not know give 0.

  @return HW_SUCCESS.
**/
HW_RESULT
GetBusInfo (
  HwData  *Hw
  )
{
  UINT16  LinkStatus = PciConfigRead16 (Hw->Adapter, Reg::PciLinkStatus::OFFSET);

  if (Hw->BusType == 0) {
    Hw->BusType = BUS_TYPE_PCI_EXPRESS;
  }

  //
  // The width field holds the lane count itself; 1, 2, 4 and 8 are known.
  //
  UINT32  Width = (LinkStatus & Reg::PciLinkStatus::WIDTH) >> Reg::PciLinkStatus::WIDTH_SHIFT;
  UINT32  Speed = LinkStatus & Reg::PciLinkStatus::SPEED;

  Hw->PcieLinkWidth = ((Width <= PCIE_WIDEST_LINK) && ((Width & (Width - 1)) == 0)) ? Width : 0;
  Hw->PcieLinkSpeed = (Speed < ARRAY_SIZE (PCIE_LINK_SPEEDS)) ? PCIE_LINK_SPEEDS[Speed] : 0;
  return HW_SUCCESS;
}

/**
  Advertises the pause bits of FcRequestedMode in the PCS auto-negotiation
  register; the default mode 4 is stored back as 3.

  @retval HW_SUCCESS      The advertisement was written.
  @retval HW_ERR_FC_MODE  The mode is unknown; nothing was written.
**/
HW_RESULT
SetupFlowControl (
  HwData  *Hw
  )
{
  if (Hw->FcRequestedMode == FC_MODE_DEFAULT) {
    Hw->FcRequestedMode = FC_MODE_FULL;
  }

  if (Hw->FcRequestedMode > FC_MODE_FULL) {
    return HW_ERR_FC_MODE;
  }

  UINT32  Advertisement = IndirectRead (Hw, Reg::AnAdvertisement::ADDRESS);

  IndirectWrite (Hw, Reg::AnAdvertisement::ADDRESS, (Advertisement & ~Reg::AnAdvertisement::PAUSE) | FC_PAUSE_BITS[Hw->FcRequestedMode]);
  return HW_SUCCESS;
}

/**
  Turns MAC receive on or off inside a receive-path pause.

  @param[in] RxControl  Bit 31 set to enable, clear to disable.

  @return HW_SUCCESS.
**/
HW_RESULT
SetRxEnable (
  HwData  *Hw,
  UINT32  RxControl
  )
{
  (VOID)Hw->Mac.PauseRxPath (Hw);
  if ((RxControl & Reg::RxControl::ENABLE) != 0) {
    Hw->Mac.EnableMacRx (Hw);
  } else {
    Hw->Mac.DisableMacRx (Hw);
  }

  (VOID)Hw->Mac.ResumeRxPath (Hw);
  return HW_SUCCESS;
}

/**
  Requests a receive-path pause and waits up to 40 ms for it; a path that
  never reports paused is not an error.

  @return HW_SUCCESS.
**/
HW_RESULT
PauseRxPath (
  HwData  *Hw
  )
{
  RegModify (Hw, Reg::RxPathControl::OFFSET, Reg::RxPathControl::PAUSE_REQUEST, Reg::RxPathControl::PAUSE_REQUEST);
  for (UINT32 Poll = 0; Poll < RX_PAUSE_POLLS; Poll++) {
    if ((RegRead32 (Hw->Adapter, Reg::RxPathStatus::OFFSET) & Reg::RxPathStatus::PAUSED) != 0) {
      break;
    }

    UsDelay (Hw->Adapter, RX_PAUSE_POLL_US);
  }

  return HW_SUCCESS;
}

/** Withdraws the receive-path pause request. **/
HW_RESULT
ResumeRxPath (
  HwData  *Hw
  )
{
  RegModify (Hw, Reg::RxPathControl::OFFSET, Reg::RxPathControl::PAUSE_REQUEST, 0);
  RegFlush (Hw->Adapter);
  return HW_SUCCESS;
}

/**
  Turns MAC receive on and restores the receive security bit that
  DisableMacRx cleared.
**/
VOID
EnableMacRx (
  HwData  *Hw
  )
{
  RegModify (Hw, Reg::MacRxControl::OFFSET, Reg::MacRxControl::ENABLE, Reg::MacRxControl::ENABLE);
  RegModify (Hw, Reg::RxControl::OFFSET, Reg::RxControl::ENABLE, Reg::RxControl::ENABLE);
  if (Hw->RxSecurityWasEnabled != 0) {
    RegWrite32 (Hw->Adapter, Reg::FilterControl::OFFSET, RegRead32 (Hw->Adapter, Reg::FilterControl::OFFSET) | Reg::FilterControl::RX_SECURITY);
    Hw->RxSecurityWasEnabled = 0;
  }
}

/**
  Revision 1 only: after receive was turned off, waits for the receive state
  to go idle, pulsing receive enable while the receiver reports ready but not
  idle.  Gives up after RX_IDLE_ROUNDS rounds.
**/
STATIC
VOID
WaitForReceiveIdle (
  HwData  *Hw
  )
{
  for (UINT32 Round = 0; Round < RX_IDLE_ROUNDS; Round++) {
    if ((RegRead32 (Hw->Adapter, Reg::RxControl::OFFSET) & Reg::RxControl::READY) == 0) {
      UsDelay (Hw->Adapter, RX_IDLE_WAIT_US);
      continue;
    }

    if ((RegRead32 (Hw->Adapter, Reg::RxState::OFFSET) & Reg::RxState::FIELD) == Reg::RxState::IDLE) {
      return;
    }

    RegModify (Hw, Reg::RxControl::OFFSET, Reg::RxControl::ENABLE, Reg::RxControl::ENABLE);
    RegModify (Hw, Reg::RxControl::OFFSET, Reg::RxControl::ENABLE, 0);
  }
}

/**
  Turns MAC receive off, clearing the receive security bit for the time
  receive is off.  Does nothing when receive is already off.
**/
VOID
DisableMacRx (
  HwData  *Hw
  )
{
  UINT32  RxControl = RegRead32 (Hw->Adapter, Reg::RxControl::OFFSET);

  if ((RxControl & Reg::RxControl::ENABLE) == 0) {
    return;
  }

  UINT32  Filter = RegRead32 (Hw->Adapter, Reg::FilterControl::OFFSET);

  if ((Filter & Reg::FilterControl::RX_SECURITY) != 0) {
    RegWrite32 (Hw->Adapter, Reg::FilterControl::OFFSET, Filter & ~Reg::FilterControl::RX_SECURITY);
    Hw->RxSecurityWasEnabled = 1;
  } else {
    Hw->RxSecurityWasEnabled = 0;
  }

  RegWrite32 (Hw->Adapter, Reg::RxControl::OFFSET, RxControl & ~Reg::RxControl::ENABLE);
  if (Hw->RevisionId == REVISION_WITH_RX_IDLE_WAIT) {
    WaitForReceiveIdle (Hw);
  }

  RegModify (Hw, Reg::MacRxControl::OFFSET, Reg::MacRxControl::ENABLE, 0);
}

/**
  Sets the value bits of LedMask in the LED register and gives those LEDs
  to software control or back to the hardware, then flushes the write.
**/
STATIC
HW_RESULT
SetLeds (
  HwData   *Hw,
  UINT32   LedMask,
  BOOLEAN  Software
  )
{
  UINT32  Control = LedMask << Reg::LedControl::SOFTWARE_SHIFT;
  UINT32  Value   = RegRead32 (Hw->Adapter, Reg::LedControl::OFFSET) & ~Control;

  RegWrite32 (Hw->Adapter, Reg::LedControl::OFFSET, Value | LedMask | (Software ? Control : 0));
  RegFlush (Hw->Adapter);
  return HW_SUCCESS;
}

/**
  Takes the LEDs of LedMask under software control and lights them.

  @return HW_SUCCESS.
**/
HW_RESULT
LedOn (
  HwData  *Hw,
  UINT32  LedMask
  )
{
  return SetLeds (Hw, LedMask, TRUE);
}

/**
  Hands the LEDs of LedMask back to the hardware; their value bits stay set.

  @return HW_SUCCESS.
**/
HW_RESULT
LedOff (
  HwData  *Hw,
  UINT32  LedMask
  )
{
  return SetLeds (Hw, LedMask, FALSE);
}

VOID
BlinkLeds (
  AdapterData  *Adapter,
  UINT32       Seconds
  )
{
  HwData  *Hw    = &Adapter->Hw;
  UINT32  Saved  = RegRead32 (Adapter, Reg::LedControl::OFFSET);
  UINT64  Steps  = (static_cast<UINT64>(Seconds) * 1000 + LED_BLINK_STEP_MS - 1) / LED_BLINK_STEP_MS;

  for (UINT64 Step = 0; Step < Steps; Step++) {
    if ((Step % 2) == 0) {
      (VOID)Hw->Mac.LedOn (Hw, LED_BLINK_MASK);
    } else {
      (VOID)Hw->Mac.LedOff (Hw, LED_BLINK_MASK);
    }

    UsDelay (Adapter, LED_BLINK_STEP_US);
  }

  RegWrite32 (Adapter, Reg::LedControl::OFFSET, Saved);
  RegFlush (Adapter);
}
