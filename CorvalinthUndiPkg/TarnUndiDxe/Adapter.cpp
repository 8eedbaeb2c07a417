/** @file
  The adapter layer's bring-up and shutdown of a port's data path: the
  one-time hardware bring-up, the re-initialisation of rings and queues,
  reception on and off, receive filters, the multicast list, interrupt
  enables and the link query.
**/

#include "Descriptors.h"

namespace {

/// Bound of the waits for the receive ring to follow its enable bit: 10 ms of 1 µs stalls.
constexpr UINT32  RX_RING_ENABLE_POLLS = 10000;

/// Bound of the wait for the receive path to report paused: 40 ms of 1 µs stalls,
/// the time the hardware layer's own pause request allows.
constexpr UINT32  RX_PAUSE_ACK_POLLS = 40000;

/// Bound of the wait for the transmit ring to report stopped before its buffers are unmapped: 10 ms.
constexpr UINT32  TX_RING_STOP_POLLS = 10000;

/// The rings' enable bits are given 1000 reads 1 µs apart at re-initialisation.
constexpr UINT32  RING_START_POLLS = 1000;

constexpr UINT32  RX_RING_LAST_INDEX = RX_RING_SIZE - 1;

constexpr UINT16  FILTER_FLAGS_WITH_REGISTER_BITS =
  PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST | PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST;

/// Waits up to Polls microseconds (boot-services stalls) for Bits of Offset to read as Expected.
[[nodiscard]] BOOLEAN
StallUntilBits (
  AdapterData  *Adapter,
  UINT32       Offset,
  UINT32       Bits,
  UINT32       Expected,
  UINT32       Polls
  )
{
  for (UINT32 Poll = 0; Poll < Polls; Poll++) {
    gBS->Stall (1);
    if ((RegRead32 (Adapter, Offset) & Bits) == Expected) {
      return TRUE;
    }
  }

  return FALSE;
}

static_assert (Reg::RxRingControl::ENABLE == Reg::TxRingControl::ENABLE, "both rings keep their enable in the same bit");

/// Gives a ring's enable bit RING_START_POLLS reads to come up; carries on either way.
VOID
WaitForRingStart (
  AdapterData  *Adapter,
  UINT32       ControlRegister
  )
{
  for (UINT32 Poll = 0; Poll < RING_START_POLLS; Poll++) {
    if ((RegRead32 (Adapter, ControlRegister) & Reg::RxRingControl::ENABLE) != 0) {
      return;
    }

    UsDelay (Adapter, 1);
  }
}

/// The filter-register bits of the PXE receive filters in Flags (promiscuous, broadcast, all-multicast).
UINT32
FilterRegisterBits (
  UINT16  Flags
  )
{
  UINT32  Bits = 0;

  if ((Flags & PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS) != 0) {
    Bits |= Reg::FilterControl::PROMISCUOUS;
  }

  if ((Flags & PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST) != 0) {
    Bits |= Reg::FilterControl::BROADCAST;
  }

  if ((Flags & PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST) != 0) {
    Bits |= Reg::FilterControl::ALL_MULTICAST;
  }

  return Bits;
}

/// Turns the transmit path on: transmit MAC control, then MAC transmit, then the transmit ring.
VOID
EnableTransmitPath (
  AdapterData  *Adapter
  )
{
  RegSetBits (Adapter, Reg::TxMacControl::OFFSET, Reg::TxMacControl::ENABLE);
  RegSetBits (Adapter, Reg::MacTxControl::OFFSET, Reg::MacTxControl::ENABLE);
  RegSetBits (Adapter, Reg::TxRingControl::OFFSET, Reg::TxRingControl::ENABLE);
}

/// Writes the filter control register, with MAC receive paused around the write while reception is on.
VOID
WriteFilterControl (
  AdapterData  *Adapter,
  UINT32       Value
  )
{
  if (Adapter->RxEnabled) {
    StopMacReceive (Adapter);
  }

  RegWrite32 (Adapter, Reg::FilterControl::OFFSET, Value);
  if (Adapter->RxEnabled) {
    StartMacReceive (Adapter);
  }
}

/**
  After a port reset, programs again what the port's receive state claims:
  the station address in slot 0, the filter bits of RxFilterFlags and the
  multicast table of McastList with its enable.  A port that never had any
  of these set is not touched.
**/
VOID
RestoreReceiveState (
  AdapterData  *Adapter
  )
{
  HwData  *Hw = &Adapter->Hw;

  if (CompareMem (Hw->StationAddress, Hw->PermanentAddress, sizeof (Hw->StationAddress)) != 0) {
    (VOID)Hw->Mac.SetReceiveAddress (Hw, 0, Hw->StationAddress, 0, 1);
  }

  UINT32  FilterBits = FilterRegisterBits (Adapter->RxFilterFlags);
  if (FilterBits != 0) {
    RegSetBits (Adapter, Reg::FilterControl::OFFSET, FilterBits);
  }

  //
  // A non-empty list is always in force in the table: every change of the
  // list is followed by its programming.
  //
  if (Adapter->McastCount != 0) {
    (VOID)Hw->Mac.UpdateMulticastTable (
                    Hw,
                    reinterpret_cast<UINT8 *>(Adapter->McastList),
                    Adapter->McastCount,
                    NextMulticastAddress,
                    TRUE
                    );
  }
}

/**
  Resets the port, which stops its DMA, when its rings did not report
  stopped; the next INITIALIZE brings the hardware up again.
**/
VOID
ResetToStopDma (
  AdapterData  *Adapter
  )
{
  (VOID)Adapter->Hw.Mac.ResetHardware (&Adapter->Hw);
  Adapter->HwInitialized = 0;
}

/// TRUE while a transmit slot still holds a mapped frame.
BOOLEAN
TransmitBuffersQueued (
  AdapterData  *Adapter
  )
{
  for (UINT16 Index = 0; Index < TX_RING_SIZE; Index++) {
    if (Adapter->TxSlots[Index].DeviceAddress != 0) {
      return TRUE;
    }
  }

  return FALSE;
}

}  // namespace

/**
  One-time bring-up of the port's hardware: reset and start, PCI Express bus
  information, optics-module check and interrupt set-up.  An absent optics
  module is not a failure.  After the reset, the port's station address,
  receive filters and multicast table are programmed again.

  @param[in,out] Adapter  The port.

  @retval EFI_SUCCESS       The hardware is up; HwInitialized is 1.
  @retval EFI_DEVICE_ERROR  Reset, start or the bus-information read failed.
**/
EFI_STATUS
InitializeHardware (
  AdapterData  *Adapter
  )
{
  HwData     *Hw    = &Adapter->Hw;
  HW_RESULT  Result = Hw->Mac.ResetAndStartHardware (Hw);

  if ((Result != HW_SUCCESS) && (Result != HW_ERR_SFP_NOT_PRESENT)) {
    Adapter->HwInitialized = 0;
    return EFI_DEVICE_ERROR;
  }

  Adapter->HwInitialized = 1;
  RestoreReceiveState (Adapter);
  if (Hw->Mac.GetBusInfo (Hw) != HW_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }

  Adapter->ModuleUnsupported = CheckModuleUnsupported (Adapter) ? 1 : 0;
  ConfigureInterruptRegisters (Adapter);
  return EFI_SUCCESS;
}

/**
  Identifies the optics module.

  @param[in,out] Adapter  The port.

  @return TRUE when a module is present but of a kind the driver does not support.
**/
BOOLEAN
CheckModuleUnsupported (
  AdapterData  *Adapter
  )
{
  HW_RESULT  Result = Adapter->Hw.Phy.IdentifySfpModule (&Adapter->Hw);

  return (Result != HW_SUCCESS) && (Result != HW_ERR_SFP_NOT_PRESENT);
}

/**
  Programs the interrupt vector, map and general set-up registers.

  @param[in] Adapter  The port.
**/
VOID
ConfigureInterruptRegisters (
  AdapterData  *Adapter
  )
{
  RegWrite32 (Adapter, Reg::InterruptVector::OFFSET, Reg::InterruptVector::INITIAL);
  RegWrite32 (Adapter, Reg::InterruptMap::OFFSET, Reg::InterruptMap::INITIAL);
  RegWrite32 (Adapter, Reg::InterruptGeneral::OFFSET, Reg::InterruptGeneral::INITIAL);
}

/**
  Rebuilds the rings and restarts transmission, bringing the hardware up
  first when it is not.  Reception stays off until a receive filter is
  enabled; RxFilterFlags is kept.

  @param[in,out] Adapter  The port.

  @retval PXE_STATCODE_SUCCESS         The data path is ready.
  @retval PXE_STATCODE_NOT_STARTED     The hardware bring-up failed.
  @retval PXE_STATCODE_DEVICE_FAILURE  Reception could not be stopped.
**/
PXE_STATCODE
InitializeAdapter (
  AdapterData  *Adapter
  )
{
  ZeroMem (reinterpret_cast<VOID *>(Adapter->RxRing.HostAddress), RX_RING_BYTES);
  ZeroMem (reinterpret_cast<VOID *>(Adapter->TxRing.HostAddress), TX_RING_BYTES);
  ZeroMem (reinterpret_cast<VOID *>(Adapter->RxBuffers.HostAddress), RX_BUFFERS_BYTES);

  if (!Adapter->HwInitialized && EFI_ERROR (InitializeHardware (Adapter))) {
    return PXE_STATCODE_NOT_STARTED;
  }

  if (DisableReceive (Adapter) != PXE_STATCODE_SUCCESS) {
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  RegWrite32 (Adapter, Reg::RxDmaSetup::OFFSET, Reg::RxDmaSetup::INITIAL);
  RegWrite32 (Adapter, Reg::TxDmaSetup::OFFSET, Reg::TxDmaSetup::INITIAL);

  ReleaseTransmitBuffers (Adapter);

  ZeroMem (reinterpret_cast<VOID *>(Adapter->StatusBlock.HostAddress), STATUS_BLOCK_BYTES);
  //
  // Both halves of the address: a platform with dual-address-cycle mappings
  // places the status block above 4 GiB.
  //
  RegWrite32 (Adapter, Reg::StatusBlockAddressLow::OFFSET, static_cast<UINT32>(Adapter->StatusBlock.DeviceAddress));
  RegWrite32 (Adapter, Reg::StatusBlockAddressHigh::OFFSET, static_cast<UINT32>(RShiftU64 (Adapter->StatusBlock.DeviceAddress, 32)));

  for (UINT16 Index = 0; Index < RX_RING_SIZE; Index++) {
    RxRingEntry (Adapter, Index)->BufferAddress = RxBufferDeviceAddress (Adapter, Index);
  }

  RegWrite32 (Adapter, Reg::RxRingAddressLow::OFFSET, static_cast<UINT32>(Adapter->RxRing.DeviceAddress));
  RegWrite32 (Adapter, Reg::RxRingAddressHigh::OFFSET, static_cast<UINT32>(RShiftU64 (Adapter->RxRing.DeviceAddress, 32)));
  RegWrite32 (Adapter, Reg::RxRingHead::OFFSET, 0);
  RegWrite32 (Adapter, Reg::TxRingHead::OFFSET, 0);
  RegWrite32 (Adapter, Reg::TxRingTail::OFFSET, 0);
  RegWrite32 (Adapter, Reg::RxRingTail::OFFSET, RX_RING_LAST_INDEX);

  RegSetBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::SETUP);
  UINT32  RxControl = RegRead32 (Adapter, Reg::RxRingControl::OFFSET);
  RegWrite32 (Adapter, Reg::RxRingControl::OFFSET, (RxControl & Reg::RxRingControl::KEEP) | Reg::RxRingControl::FIELD);

  Adapter->Hw.FcRequestedMode = FC_MODE_NONE;

  RegSetBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::ENABLE);
  WaitForRingStart (Adapter, Reg::RxRingControl::OFFSET);

  Adapter->RxNextIndex   = 0;
  Adapter->TxNextToUse   = 0;
  Adapter->TxNextToClean = 0;

  RegWrite32 (Adapter, Reg::TxRingAddressLow::OFFSET, static_cast<UINT32>(Adapter->TxRing.DeviceAddress));
  RegWrite32 (Adapter, Reg::TxRingAddressHigh::OFFSET, static_cast<UINT32>(RShiftU64 (Adapter->TxRing.DeviceAddress, 32)));
  RegSetBits (Adapter, Reg::TxRingControl::OFFSET, Reg::TxRingControl::SETUP);
  EnableTransmitPath (Adapter);
  WaitForRingStart (Adapter, Reg::TxRingControl::OFFSET);

  RegFlush (Adapter);
  ConfigureInterruptRegisters (Adapter);
  return PXE_STATCODE_SUCCESS;
}

/**
  Turns reception on: receive ring and receive control enabled, all
  descriptors handed to the controller, and MAC receive enabled inside a
  receive-path pause.  Does nothing while reception is on.

  @param[in,out] Adapter  The port.

  @retval PXE_STATCODE_SUCCESS         Reception is on.
  @retval PXE_STATCODE_DEVICE_FAILURE  The receive ring did not report running
                                       within 10 ms; both enables are as they
                                       were and reception stays off.
**/
PXE_STATCODE
EnableReceive (
  AdapterData  *Adapter
  )
{
  if (Adapter->RxEnabled) {
    return PXE_STATCODE_SUCCESS;
  }

  UINT32  RingControl = RegRead32 (Adapter, Reg::RxRingControl::OFFSET);
  RegWrite32 (Adapter, Reg::RxRingControl::OFFSET, RingControl | Reg::RxRingControl::ENABLE);
  UINT32  RxControl = RegRead32 (Adapter, Reg::RxControl::OFFSET);
  RegWrite32 (Adapter, Reg::RxControl::OFFSET, RxControl | Reg::RxControl::ENABLE);
  if (!StallUntilBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::ENABLE, Reg::RxRingControl::ENABLE, RX_RING_ENABLE_POLLS)) {
    RegWrite32 (Adapter, Reg::RxControl::OFFSET, RxControl);
    RegWrite32 (Adapter, Reg::RxRingControl::OFFSET, RingControl);
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  RegWrite32 (Adapter, Reg::RxRingTail::OFFSET, RX_RING_LAST_INDEX);

  //
  // MAC receive goes on inside a receive-path pause, which is withdrawn
  // afterwards: a path left paused delivers nothing.  A path that never
  // reports paused is taken as paused, as the hardware layer's own pause
  // request does.
  //
  RegSetBits (Adapter, Reg::RxPathControl::OFFSET, Reg::RxPathControl::PAUSE_REQUEST);
  (VOID)StallUntilBits (Adapter, Reg::RxPathStatus::OFFSET, Reg::RxPathStatus::PAUSED, Reg::RxPathStatus::PAUSED, RX_PAUSE_ACK_POLLS);

  Adapter->Hw.Mac.EnableMacRx (&Adapter->Hw);
  (VOID)Adapter->Hw.Mac.ResumeRxPath (&Adapter->Hw);
  Adapter->RxEnabled = 1;
  return PXE_STATCODE_SUCCESS;
}

/**
  Turns reception off: ring disabled, MAC receive off, ring indices and the
  descriptors' write-back fields cleared.  Does nothing while reception is off.

  @param[in,out] Adapter  The port.

  @retval PXE_STATCODE_SUCCESS         Reception is off.
  @retval PXE_STATCODE_DEVICE_FAILURE  The receive ring still reported running
                                       after 10 ms; MAC receive was turned off
                                       and the ring cleared all the same.
**/
PXE_STATCODE
DisableReceive (
  AdapterData  *Adapter
  )
{
  if (!Adapter->RxEnabled) {
    return PXE_STATCODE_SUCCESS;
  }

  RegClearBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::ENABLE);
  BOOLEAN  Stopped = StallUntilBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::ENABLE, 0, RX_RING_ENABLE_POLLS);

  Adapter->Hw.Mac.DisableMacRx (&Adapter->Hw);
  RegWrite32 (Adapter, Reg::RxRingHead::OFFSET, 0);
  RegWrite32 (Adapter, Reg::RxRingTail::OFFSET, 0);
  Adapter->RxNextIndex = 0;

  for (UINT16 Index = 0; Index < RX_RING_SIZE; Index++) {
    volatile RxDescriptor  *Descriptor = RxRingEntry (Adapter, Index);
    Descriptor->Status = 0;
    Descriptor->Length = 0;
  }

  Adapter->RxEnabled = 0;
  return Stopped ? PXE_STATCODE_SUCCESS : PXE_STATCODE_DEVICE_FAILURE;
}

/**
  Turns MAC receive back on, with the receive-path pause around it.

  @return 0.
**/
PXE_STATCODE
StartMacReceive (
  AdapterData  *Adapter
  )
{
  (VOID)Adapter->Hw.Mac.SetRxEnable (&Adapter->Hw, Reg::RxControl::ENABLE);
  return PXE_STATCODE_SUCCESS;
}

/**
  Turns MAC receive off, with the receive-path pause around it.

  @return 0.
**/
PXE_STATCODE
StopMacReceive (
  AdapterData  *Adapter
  )
{
  (VOID)Adapter->Hw.Mac.SetRxEnable (&Adapter->Hw, 0);
  return PXE_STATCODE_SUCCESS;
}

/**
  Adds receive filters: programs the promiscuous, broadcast and
  all-multicast bits of the filter register (MAC receive paused around the
  write while reception is on), then turns reception on when any filter is in
  force, off otherwise.

  @param[in,out] Adapter  The port.
  @param[in]     Flags    PXE_OPFLAGS_RECEIVE_FILTER_* bits to add.

  @return The result of EnableReceive or DisableReceive; when reception could
          not be turned on, the filter register and RxFilterFlags are as
          they were.
**/
PXE_STATCODE
ApplyReceiveFilters (
  AdapterData  *Adapter,
  UINT16       Flags
  )
{
  UINT32  Old      = RegRead32 (Adapter, Reg::FilterControl::OFFSET);
  UINT32  New      = Old | FilterRegisterBits (Flags);
  UINT16  OldFlags = Adapter->RxFilterFlags;

  static_assert ((FILTER_FLAGS_WITH_REGISTER_BITS & (PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST)) == 0,
    "unicast and filtered multicast have no bit of their own");

  Adapter->RxFilterFlags |= Flags;

  if (New != Old) {
    WriteFilterControl (Adapter, New);
  }

  if (Adapter->RxFilterFlags == 0) {
    return DisableReceive (Adapter);
  }

  PXE_STATCODE  Result = EnableReceive (Adapter);

  //
  // Reception that could not be turned on was off before: the refused
  // filters are taken back, from the register as from RxFilterFlags.
  //
  if (Result != PXE_STATCODE_SUCCESS) {
    Adapter->RxFilterFlags = OldFlags;
    if (New != Old) {
      RegWrite32 (Adapter, Reg::FilterControl::OFFSET, Old);
    }
  }

  return Result;
}

/**
  Programs the multicast table from McastList: with addresses, the table
  holds exactly their hashes, filtered multicast is in force and reception
  is turned on; without, multicast-table filtering and the filtered-multicast
  flag go off.

  @param[in,out] Adapter  The port.

  @return 0, or the failure of EnableReceive.
**/
PXE_STATCODE
ApplyMulticastList (
  AdapterData  *Adapter
  )
{
  HwData  *Hw = &Adapter->Hw;

  if (Adapter->RxEnabled) {
    StopMacReceive (Adapter);
  }

  if (Adapter->McastCount == 0) {
    Adapter->RxFilterFlags &= static_cast<UINT16>(~PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST);
    (VOID)Hw->Mac.DisableMulticastFilter (Hw);
    if (!Adapter->RxEnabled) {
      return PXE_STATCODE_SUCCESS;
    }
  } else {
    Adapter->RxFilterFlags |= PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST;
    (VOID)Hw->Mac.UpdateMulticastTable (
                    Hw,
                    reinterpret_cast<UINT8 *>(Adapter->McastList),
                    Adapter->McastCount,
                    NextMulticastAddress,
                    TRUE
                    );
    (VOID)Hw->Mac.EnableMulticastFilter (Hw);
    if (!Adapter->RxEnabled) {
      return EnableReceive (Adapter);
    }
  }

  StartMacReceive (Adapter);
  return PXE_STATCODE_SUCCESS;
}

/**
  Programs the interrupt enable register from InterruptEnables.

  @return 0.
**/
PXE_STATCODE
ApplyInterruptEnables (
  AdapterData  *Adapter
  )
{
  constexpr UINT8  DATA_INTERRUPTS = PXE_OPFLAGS_INTERRUPT_RECEIVE | PXE_OPFLAGS_INTERRUPT_TRANSMIT;

  RegWrite32 (Adapter, Reg::InterruptEnable::OFFSET, ((Adapter->InterruptEnables & DATA_INTERRUPTS) != 0) ? Reg::InterruptEnable::DATA_PATH : 0);
  return PXE_STATCODE_SUCCESS;
}

/**
  Stops reception and transmission and forgets the receive filters.  While
  boot services run, the mappings of frames still queued for transmission
  are released once the transmit ring reports stopped: the caller may free
  those buffers once this returns.  At ExitBootServices the memory map must
  not change, so they are left.  A ring that does not report stopped within
  its bound has the port reset, which stops its DMA; the hardware is then
  brought up again by the next re-initialisation.

  @param[in,out] Adapter  The port.

  @return 0: reception, transmission and their DMA are off.
**/
PXE_STATCODE
ShutdownAdapter (
  AdapterData  *Adapter
  )
{
  BOOLEAN  Stopped = (DisableReceive (Adapter) == PXE_STATCODE_SUCCESS);

  RegClearBits (Adapter, Reg::TxRingControl::OFFSET, Reg::TxRingControl::ENABLE);
  Adapter->RxFilterFlags = 0;
  RegWrite32 (Adapter, Reg::InterruptVector::OFFSET, 0);
  RegWrite32 (Adapter, Reg::InterruptMap::OFFSET, 0);

  BOOLEAN  Unmap = !mExitBootServicesDone && TransmitBuffersQueued (Adapter);
  if (Stopped && Unmap) {
    Stopped = StallUntilBits (Adapter, Reg::TxRingControl::OFFSET, Reg::TxRingControl::ENABLE, 0, TX_RING_STOP_POLLS);
  }

  if (!Stopped) {
    ResetToStopDma (Adapter);
  }

  if (Unmap) {
    ReleaseTransmitBuffers (Adapter);
  }

  return PXE_STATCODE_SUCCESS;
}

/**
  The link state, without waiting.  A port with an unsupported optics module
  has no link and its hardware is not asked.

  @return TRUE when the link is up.
**/
BOOLEAN
IsLinkUp (
  AdapterData  *Adapter
  )
{
  if (Adapter->ModuleUnsupported) {
    return FALSE;
  }

  UINT32   Speed  = 0;
  BOOLEAN  LinkUp = FALSE;

  (VOID)Adapter->Hw.Mac.CheckLink (&Adapter->Hw, &Speed, &LinkUp, FALSE);
  return LinkUp;
}

/**
  Clears the filter-register bits of the receive filters given (promiscuous,
  broadcast, all-multicast), with MAC receive paused around the write.
  RxFilterFlags is left to the caller.

  @param[in] Adapter  The port.
  @param[in] Filters  PXE receive-filter flags.
**/
VOID
ClearReceiveFilterBits (
  AdapterData  *Adapter,
  UINT16       Filters
  )
{
  UINT32  Old = RegRead32 (Adapter, Reg::FilterControl::OFFSET);
  UINT32  New = Old & ~FilterRegisterBits (Filters);

  if (New != Old) {
    WriteFilterControl (Adapter, New);
  }
}

/**
  Takes the interrupt causes for GET_STATUS and re-arms them; after a link
  change with the link up, programs the multicast list again and restarts
  transmission and the rings.

  @param[in] Adapter  The port.

  @return PXE_STATFLAGS_GET_STATUS_RECEIVE and _TRANSMIT for a queue event, else 0.
**/
PXE_STATFLAGS
TakeInterruptCauses (
  AdapterData  *Adapter
  )
{
  PXE_STATFLAGS  StatFlags = 0;
  UINT32         Causes    = RegRead32 (Adapter, Reg::InterruptCause::OFFSET);

  RegWrite32 (Adapter, Reg::InterruptCauseClear::OFFSET, 1);
  if ((Causes & Reg::InterruptCause::QUEUE_EVENT) != 0) {
    StatFlags |= PXE_STATFLAGS_GET_STATUS_RECEIVE | PXE_STATFLAGS_GET_STATUS_TRANSMIT;
  }

  if ((Causes & Reg::InterruptCause::EVENTS) != 0) {
    //
    // One exchange takes the events and leaves 0: an event the controller
    // writes into the status block meanwhile is not lost.
    //
    UINT32  *Events = reinterpret_cast<UINT32 *>(Adapter->StatusBlock.HostAddress) + 1;
    UINT32  Word    = __atomic_exchange_n (Events, 0u, __ATOMIC_SEQ_CST);

    if (((Word & Reg::InterruptEventAck::LINK_EVENTS) != 0) && IsLinkUp (Adapter)) {
      ApplyMulticastList (Adapter);
      EnableTransmitPath (Adapter);
      RegSetBits (Adapter, Reg::RxRingControl::OFFSET, Reg::RxRingControl::ENABLE);
      RegWrite32 (Adapter, Reg::MacTxRestart::OFFSET, Reg::MacTxRestart::GO);
      RegWrite32 (Adapter, Reg::MacTxRestartStatus::OFFSET, RegRead32 (Adapter, Reg::MacTxRestartStatus::OFFSET));
    }
  }

  RegWrite32 (Adapter, Reg::InterruptEventAck::OFFSET, Reg::InterruptEventAck::LINK_EVENTS);
  RegWrite32 (Adapter, Reg::InterruptEnable::OFFSET, Reg::InterruptEnable::ALL);
  return StatFlags;
}

/**
  Stops reception and transmission and flushes the posted writes, so that
  the controller makes no DMA once the operating system owns the memory.

  @param[in] Adapter  The port.
**/
VOID
QuiesceAdapter (
  AdapterData  *Adapter
  )
{
  ShutdownAdapter (Adapter);
  RegFlush (Adapter);
}

/**
  Reads the controller's ownership bit, which a running driver instance sets
  while it drives the controller.

  @param[in]  Adapter  The port.
  @param[out] Owned    TRUE when the bit is set.

  @retval EFI_SUCCESS  *Owned is set.
  @return The PCI I/O status of a failed read; *Owned is not written.
**/
EFI_STATUS
ReadOwnership (
  AdapterData  *Adapter,
  BOOLEAN      *Owned
  )
{
  UINT32      Value  = 0;
  EFI_STATUS  Status = RegReadChecked32 (Adapter, Reg::PortControl::OFFSET, &Value);

  if (!EFI_ERROR (Status)) {
    *Owned = (Value & Reg::PortControl::OWNED) != 0;
  }

  return Status;
}

/// Sets the controller's ownership bit: this instance drives the controller.
VOID
ClaimOwnership (
  AdapterData  *Adapter
  )
{
  RegSetBits (Adapter, Reg::PortControl::OFFSET, Reg::PortControl::OWNED);
}

/// Clears the controller's ownership bit: no instance drives the controller.
VOID
ReleaseOwnership (
  AdapterData  *Adapter
  )
{
  RegClearBits (Adapter, Reg::PortControl::OFFSET, Reg::PortControl::OWNED);
}

/**
  Internal loopback for the extended diagnostic: transmissions looped back to
  the receiver, the link forced up, and broadcast frames accepted (the test
  frame is a broadcast).

  @param[in] Adapter  The port.
**/
VOID
EnableInternalLoopback (
  AdapterData  *Adapter
  )
{
  RegSetBits (Adapter, Reg::MacRxControl::OFFSET, Reg::MacRxControl::LOOPBACK);
  RegSetBits (Adapter, Reg::PortControl::OFFSET, Reg::PortControl::FORCE_LINK);
  RegSetBits (Adapter, Reg::FilterControl::OFFSET, Reg::FilterControl::BROADCAST);
}

/**
  Ends internal loopback: the loopback and the forced link go; the broadcast
  filter bit is left to the re-initialisation that follows.

  @param[in] Adapter  The port.
**/
VOID
DisableInternalLoopback (
  AdapterData  *Adapter
  )
{
  RegClearBits (Adapter, Reg::MacRxControl::OFFSET, Reg::MacRxControl::LOOPBACK);
  RegClearBits (Adapter, Reg::PortControl::OFFSET, Reg::PortControl::FORCE_LINK);
}

/**
  Forgets the UNDI caller's callbacks: Delay, Virt2Phys, Block and the
  three mapping callbacks.  Mem_IO and Unique_ID keep their values.

  @param[in,out] Adapter  The port.
**/
VOID
ForgetUndiCallbacks (
  AdapterData  *Adapter
  )
{
  Adapter->Delay     = NULL;
  Adapter->Virt2Phys = 0;
  Adapter->Block     = NULL;
  Adapter->Map_Mem   = 0;
  Adapter->UnMap_Mem = 0;
  Adapter->Sync_Mem  = 0;
}
