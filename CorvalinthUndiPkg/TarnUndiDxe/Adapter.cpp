/** @file
  The adapter layer's bring-up and shutdown of a port's data path.
**/

#include "TarnUndi.h"

namespace {

/// Receive descriptor: buffer address, status word, length.
constexpr UINTN   RX_DESCRIPTOR_BYTES        = 16;
constexpr UINTN   RX_DESCRIPTOR_STATUS       = 8;

/// Bound of the waits for the receive ring to follow its enable bit: 10 ms of 1 µs stalls.
constexpr UINT32  RX_RING_ENABLE_POLLS = 10000;

}  // namespace

/**
  Turns reception off: ring disabled, MAC receive off, ring indices and the
  descriptors' write-back fields cleared.  Does nothing while reception is off.

  @param[in,out] Adapter  The port.
**/
VOID
DisableReceive (
  AdapterData  *Adapter
  )
{
  if (!Adapter->RxEnabled) {
    return;
  }

  RegClearBits (Adapter, Reg::RX_RING_CONTROL, Reg::RING_ENABLE);
  for (UINT32 Poll = 0; Poll < RX_RING_ENABLE_POLLS; Poll++) {
    gBS->Stall (1);
    if ((RegRead32 (Adapter, Reg::RX_RING_CONTROL) & Reg::RING_ENABLE) == 0) {
      break;
    }
  }

  Adapter->Hw.Mac.DisableMacRx (&Adapter->Hw);
  RegWrite32 (Adapter, Reg::RX_RING_HEAD, 0);
  RegWrite32 (Adapter, Reg::RX_RING_TAIL, 0);
  Adapter->RxNextIndex = 0;

  UINT8  *Ring = reinterpret_cast<UINT8 *>(Adapter->RxRing.HostAddress);
  for (UINTN Index = 0; Index < RX_RING_SIZE; Index++) {
    ZeroMem (Ring + Index * RX_DESCRIPTOR_BYTES + RX_DESCRIPTOR_STATUS, RX_DESCRIPTOR_BYTES - RX_DESCRIPTOR_STATUS);
  }

  Adapter->RxEnabled = 0;
}

/**
  Stops reception and transmission and forgets the receive filters.

  @param[in,out] Adapter  The port.

  @return 0.
**/
UINT32
ShutdownAdapter (
  AdapterData  *Adapter
  )
{
  DisableReceive (Adapter);
  RegClearBits (Adapter, Reg::TX_RING_CONTROL, Reg::RING_ENABLE);
  Adapter->RxFilterFlags = 0;
  RegWrite32 (Adapter, Reg::INTERRUPT_VECTOR, 0);
  RegWrite32 (Adapter, Reg::INTERRUPT_MAP, 0);
  return 0;
}

// Placeholder until the rest of the adapter layer is built.
EFI_STATUS InitializeHardware (AdapterData *Adapter) { return EFI_DEVICE_ERROR; }
UINT16 InitializeAdapter (AdapterData *Adapter) { return PXE_STATCODE_NOT_STARTED; }
VOID ConfigureInterruptRegisters (AdapterData *Adapter) { }
VOID EnableReceive (AdapterData *Adapter) { }
UINT32 StartMacReceive (AdapterData *Adapter) { return 0; }
UINT32 StopMacReceive (AdapterData *Adapter) { return 0; }
VOID ApplyReceiveFilters (AdapterData *Adapter, UINT16 Flags) { }
UINT32 ApplyMulticastList (AdapterData *Adapter) { return 0; }
UINT32 ApplyInterruptEnables (AdapterData *Adapter) { return 0; }
BOOLEAN IsLinkUp (AdapterData *Adapter) { return FALSE; }
BOOLEAN CheckModuleUnsupported (AdapterData *Adapter) { return FALSE; }
