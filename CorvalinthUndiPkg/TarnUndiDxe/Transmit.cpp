/** @file
  Transmit path: frames are sent from the caller's memory in place, through
  a PCI I/O mapping per buffer that stays open until the descriptor is
  reclaimed and the caller's address handed back.

  Slot i belongs to transmit descriptor i and is in use while its device
  address is non-zero.  A frame takes one slot per buffer; only the slot of
  its last buffer carries a host address, the one handed back when the frame
  is reclaimed: the frame address of a whole frame, the first fragment's
  address of a fragmented one.  A frame is reclaimed as a whole, once the
  controller has sent its last descriptor.

  The controller takes the descriptors from its head up to the tail, so a
  tail that caught up with the oldest descriptor not yet reclaimed would
  make a full ring look empty and stall it: one slot always stays free.
**/

#include "Descriptors.h"

namespace {

/// A blocking transmit waits up to 100 x 10 ms for its last descriptor.
constexpr UINT32  TX_BLOCK_POLLS    = 100;
constexpr UINT32  TX_BLOCK_POLL_US  = 10000;

/// Serialises the transmit doorbell across all ports when the caller gave no Block callback.
EFI_LOCK  mTransmitLock;

/// The driver-wide lock's half of SetBlocking.
VOID
SetDriverWideLock (
  BOOLEAN  On
  )
{
  if (mTransmitLock.Lock == EfiLockUninitialized) {
    EfiInitializeLock (&mTransmitLock, TPL_NOTIFY);
  }

  if (On) {
    EfiAcquireLock (&mTransmitLock);
  } else {
    EfiReleaseLock (&mTransmitLock);
  }
}

inline BOOLEAN
SlotInUse (
  CONST DmaBuffer  &Slot
  )
{
  return Slot.DeviceAddress != 0;
}

/// Count slots from First on are free, and the slot after them too: the tail never reaches a slot in use.
inline BOOLEAN
SlotsFree (
  AdapterData  *Adapter,
  UINT16       First,
  UINT16       Count
  )
{
  UINT16  Index = First;

  for (UINT16 Slot = 0; Slot <= Count; Slot++) {
    if (SlotInUse (Adapter->TxSlots[Index])) {
      return FALSE;
    }

    Index = NextRingIndex (Index);
  }

  return TRUE;
}

/// A buffer the controller can be given: present and not empty.
inline BOOLEAN
IsTransmittable (
  UINT64  Address,
  UINT64  Length
  )
{
  return (Address != 0) && (Length != 0);
}

/// A length the descriptor's byte count can carry; a longer buffer would go out truncated.
inline BOOLEAN
FitsDescriptor (
  UINT64  Length
  )
{
  return Length < TX_LENGTH_LIMIT;
}

/**
  Maps Length bytes at HostAddress for the controller to read, straight into
  Slot's device address, size and mapping.  A mapping shorter than the
  buffer is given back: the controller would read past it.  On failure the
  slot's device address is 0, so the slot stays free.
**/
[[nodiscard]] BOOLEAN
EFIAPI
MapTransmitBuffer (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT64               HostAddress,
  UINT32               Length,
  DmaBuffer            *Slot
  )
{
  Slot->Size = Length;

  EFI_STATUS  Status = PciIo->Map (
                                PciIo,
                                EfiPciIoOperationBusMasterRead,
                                reinterpret_cast<VOID *>(static_cast<UINTN>(HostAddress)),
                                &Slot->Size,
                                &Slot->DeviceAddress,
                                &Slot->Mapping
                                );

  if (!EFI_ERROR (Status) && (Slot->Size == Length)) {
    return TRUE;
  }

  if (!EFI_ERROR (Status)) {
    PciIo->Unmap (PciIo, Slot->Mapping);
  }

  Slot->DeviceAddress = 0;
  Slot->Mapping       = NULL;
  return FALSE;
}

inline VOID
FreeSlot (
  DmaBuffer  *Slot
  )
{
  Slot->HostAddress   = 0;
  Slot->DeviceAddress = 0;
  Slot->Size          = 0;
  Slot->Mapping       = NULL;
}

/// Closes the slot's mapping and frees the slot.
inline VOID
ReleaseSlot (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  DmaBuffer            *Slot
  )
{
  if (PciIo != NULL) {
    PciIo->Unmap (PciIo, Slot->Mapping);
  }

  FreeSlot (Slot);
}

inline VOID
WriteTxDescriptor (
  volatile TxDescriptor  *Descriptor,
  UINT64                 DeviceAddress,
  UINT32                 Length,
  UINT32                 PayloadLength,
  BOOLEAN                EndOfFrame
  )
{
  Descriptor->BufferAddress = DeviceAddress;
  Descriptor->CommandLength = Length | TX_CMD_EVERY_BUFFER | (EndOfFrame ? TX_CMD_END_OF_FRAME : 0);
  Descriptor->Status        = PayloadLength << TX_PAYLOAD_SHIFT;
}

/**
  Queues a whole frame in slot TxNextToUse.  Values are read again from the
  parameter block and the port after the mapping call rather than kept
  across it: fewer registers to save on every frame.
**/
inline PXE_STATCODE
QueueWholeFrame (
  AdapterData       *Adapter,
  PXE_CPB_TRANSMIT  *Cpb
  )
{
  UINT16     Index  = Adapter->TxNextToUse;
  DmaBuffer  *Slot  = &Adapter->TxSlots[Index];
  UINT64     Length = static_cast<UINT64>(Cpb->DataLen) + Cpb->MediaheaderLen;

  if (!FitsDescriptor (Length)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  //
  // The slot after the frame must stay free too (see the top of this file).
  //
  if (SlotInUse (*Slot) || SlotInUse (Adapter->TxSlots[NextRingIndex (Index)])) {
    return PXE_STATCODE_QUEUE_FULL;
  }

  if ((Adapter->PciIo == NULL) || !IsTransmittable (Cpb->FrameAddr, Length) ||
      !MapTransmitBuffer (Adapter->PciIo, Cpb->FrameAddr, static_cast<UINT32>(Length), Slot))
  {
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  Slot->HostAddress = Cpb->FrameAddr;
  WriteTxDescriptor (TxRingEntry (Adapter, Index), Slot->DeviceAddress, static_cast<UINT32>(Slot->Size), Cpb->DataLen, TRUE);
  Adapter->TxNextToUse = NextRingIndex (Index);
  return PXE_STATCODE_SUCCESS;
}

/**
  Queues a fragmented frame, one slot per fragment from TxNextToUse on.  A
  list that would reach a slot in use, or leave no slot free, gets
  QUEUE_FULL, and one whose fragment cannot be mapped DEVICE_FAILURE, with
  nothing written and no mapping left open.
**/
PXE_STATCODE
EFIAPI
QueueFragments (
  AdapterData                 *Adapter,
  PXE_CPB_TRANSMIT_FRAGMENTS  *Cpb,
  UINT16                      *Last
  )
{
  UINT16  First = Adapter->TxNextToUse;
  UINT16  Count = Cpb->FragCnt;

  if (Count > MAX_XMIT_FRAGMENTS) {
    return PXE_STATCODE_INVALID_CDB;
  }

  for (UINT16 Fragment = 0; Fragment < Count; Fragment++) {
    if (!FitsDescriptor (Cpb->FragDesc[Fragment].FragLen)) {
      return PXE_STATCODE_INVALID_CDB;
    }
  }

  if (Count == 0) {
    return PXE_STATCODE_SUCCESS;
  }

  if (!SlotsFree (Adapter, First, Count)) {
    return PXE_STATCODE_QUEUE_FULL;
  }

  if (Adapter->PciIo == NULL) {
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  UINT16  Index = First;
  for (UINT16 Fragment = 0; Fragment < Count; Fragment++) {
    CONST auto  &Desc = Cpb->FragDesc[Fragment];

    if (!IsTransmittable (Desc.FragAddr, Desc.FragLen) ||
        !MapTransmitBuffer (Adapter->PciIo, Desc.FragAddr, Desc.FragLen, &Adapter->TxSlots[Index]))
    {
      for (UINT16 Mapped = First; Mapped != Index; Mapped = NextRingIndex (Mapped)) {
        ReleaseSlot (Adapter->PciIo, &Adapter->TxSlots[Mapped]);
      }

      return PXE_STATCODE_DEVICE_FAILURE;
    }

    Index = NextRingIndex (Index);
  }

  Index = First;
  for (UINT16 Fragment = 0; Fragment < Count; Fragment++) {
    CONST auto  &Desc  = Cpb->FragDesc[Fragment];
    BOOLEAN     IsLast = (Fragment + 1 == Count);

    WriteTxDescriptor (TxRingEntry (Adapter, Index), Adapter->TxSlots[Index].DeviceAddress, Desc.FragLen, Desc.FragLen, IsLast);
    if (IsLast) {
      Adapter->TxSlots[Index].HostAddress = Cpb->FragDesc[0].FragAddr;
      *Last                               = Index;
    }

    Index = NextRingIndex (Index);
  }

  Adapter->TxNextToUse = Index;
  return PXE_STATCODE_SUCCESS;
}

inline BOOLEAN
DescriptorDone (
  AdapterData  *Adapter,
  UINT16       Index
  )
{
  return (TxRingEntry (Adapter, Index)->Status & TX_STATUS_DONE) != 0;
}

/// A blocking transmit's wait for its last descriptor: up to about one second.
PXE_STATCODE
EFIAPI
WaitUntilSent (
  AdapterData  *Adapter,
  UINT16       Last
  )
{
  for (UINT32 Poll = 0; Poll < TX_BLOCK_POLLS && !DescriptorDone (Adapter, Last); Poll++) {
    UsDelay (Adapter, TX_BLOCK_POLL_US);
  }

  return DescriptorDone (Adapter, Last) ? PXE_STATCODE_SUCCESS : PXE_STATCODE_DEVICE_FAILURE;
}

/**
  The last slot of the fragmented frame whose first slot is First: the first
  slot from there on that carries a host address.  TX_RING_SIZE when the run
  of slots without one ends in a free slot: not a frame yet.
**/
UINT16
EFIAPI
LastSlotOfFragments (
  CONST DmaBuffer  *Slots,
  UINT16           First
  )
{
  UINT16  Last = First;

  for (UINT16 Seen = 1; SlotInUse (Slots[Last]) && (Slots[Last].HostAddress == 0) && (Seen < TX_RING_SIZE); Seen++) {
    Last = NextRingIndex (Last);
  }

  return (SlotInUse (Slots[Last]) && (Slots[Last].HostAddress != 0)) ? Last : TX_RING_SIZE;
}

}  // namespace

/**
  Serialises the transmit doorbell: through the caller's Block callback when
  it gave one at START, else through the driver-wide lock at TPL_NOTIFY.

  @param[in] Adapter  The port.
  @param[in] On       TRUE to take the lock, FALSE to give it back.
**/
VOID
EFIAPI
SetBlocking (
  AdapterData  *Adapter,
  BOOLEAN      On
  )
{
  if (Adapter->Block == NULL) {
    SetDriverWideLock (On);
  } else if (Adapter->Callbacks30) {
    reinterpret_cast<UNDI30_BLOCK_CALLBACK>(Adapter->Block)(On ? 1 : 0);
  } else {
    Adapter->Block (Adapter->Unique_ID, On ? 1 : 0);
  }
}

/**
  Queues one frame for transmission and rings the doorbell; with
  PXE_OPFLAGS_TRANSMIT_BLOCK waits up to about one second for it to be sent.

  @param[in,out] Adapter  The port.
  @param[in]     Cpb      PXE_CPB_TRANSMIT, or PXE_CPB_TRANSMIT_FRAGMENTS with
                          PXE_OPFLAGS_TRANSMIT_FRAGMENTED.
  @param[in]     OpFlags  The TRANSMIT command's OpFlags.

  @retval PXE_STATCODE_SUCCESS         Queued (and, when blocking, sent).
  @retval PXE_STATCODE_QUEUE_FULL      A slot the frame needs, or the one after it, is in
                                       use; nothing was written.
  @retval PXE_STATCODE_INVALID_CDB     More fragments than the CPB can describe, or a
                                       buffer longer than a descriptor can carry.
  @retval PXE_STATCODE_DEVICE_FAILURE  No PCI I/O, an empty or unmappable buffer,
                                       or a blocking transmit not sent in time.
**/
PXE_STATCODE
EFIAPI
TransmitFrame (
  AdapterData  *Adapter,
  VOID         *Cpb,
  UINT16       OpFlags
  )
{
  UINT16        Last;
  PXE_STATCODE  StatusCode;

  if ((OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) == 0) {
    Last       = Adapter->TxNextToUse;
    StatusCode = QueueWholeFrame (Adapter, static_cast<PXE_CPB_TRANSMIT *>(Cpb));
  } else {
    Last       = TX_RING_SIZE;
    StatusCode = QueueFragments (Adapter, static_cast<PXE_CPB_TRANSMIT_FRAGMENTS *>(Cpb), &Last);
  }

  if (StatusCode != PXE_STATCODE_SUCCESS) {
    return StatusCode;
  }

  //
  // The doorbell is written under the transmit lock.  The caller's UNDI 3.1
  // Block callback, the per-frame case, is called here directly; the others
  // go through SetBlocking.
  //
  BOOLEAN  DirectBlock = (Adapter->Block != NULL) && !Adapter->Callbacks30;

  if (DirectBlock) {
    Adapter->Block (Adapter->Unique_ID, 1);
  } else {
    SetBlocking (Adapter, TRUE);
  }

  PciIoRegWrite32 (Adapter->PciIo, Reg::TxRingTail::OFFSET, Adapter->TxNextToUse);

  if (DirectBlock) {
    Adapter->Block (Adapter->Unique_ID, 0);
  } else {
    SetBlocking (Adapter, FALSE);
  }

  if (((OpFlags & PXE_OPFLAGS_TRANSMIT_BLOCK) == 0) || (Last == TX_RING_SIZE)) {
    return PXE_STATCODE_SUCCESS;
  }

  return WaitUntilSent (Adapter, Last);
}

/**
  Collects sent frames, oldest first, up to the transmit head read at entry:
  closes their mappings and hands back each frame's address once.

  @param[in,out] Adapter    The port.
  @param[in]     Max        Room in Addresses.
  @param[out]    Addresses  Receives the frames' addresses.

  @return The number of addresses written.
**/
UINT16
EFIAPI
ReclaimTransmitBuffers (
  AdapterData  *Adapter,
  UINT16       Max,
  UINT64       *Addresses
  )
{
  UINT16  Head  = static_cast<UINT16>(PciIoRegRead32 (Adapter->PciIo, Reg::TxRingHead::OFFSET));
  UINT16  Count = 0;

  while (Count < Max) {
    UINT16     Clean = Adapter->TxNextToClean;
    DmaBuffer  *Slots = Adapter->TxSlots;
    UINT16     Last   = Clean;

    if (!SlotInUse (Slots[Clean])) {
      break;
    }

    //
    // Only a fragmented frame's leading slots carry no host address: the
    // frame ends at the first slot that carries one.
    //
    if (Slots[Clean].HostAddress == 0) {
      Last = LastSlotOfFragments (Slots, Clean);
      if (Last == TX_RING_SIZE) {
        break;
      }
    }

    if (!DescriptorDone (Adapter, Last)) {
      break;
    }

    Addresses[Count++] = Slots[Last].HostAddress;

    //
    // Each slot is freed before its mapping is closed, so that nothing of it
    // needs keeping across the call.
    //
    UINT16  Index;
    do {
      Index = Adapter->TxNextToClean;

      VOID  *Mapping = Adapter->TxSlots[Index].Mapping;

      FreeSlot (&Adapter->TxSlots[Index]);
      TxRingEntry (Adapter, Index)->Status = 0;
      Adapter->TxNextToClean               = NextRingIndex (Index);
      Adapter->PciIo->Unmap (Adapter->PciIo, Mapping);
    } while (Index != Last);

    if (Adapter->TxNextToClean == Head) {
      break;
    }
  }

  return Count;
}

/**
  Closes the mapping of every frame still queued and frees all slots,
  without handing any address back.  Used when the rings are rebuilt or the
  data path is shut down.

  @param[in,out] Adapter  The port.
**/
VOID
ReleaseTransmitBuffers (
  AdapterData  *Adapter
  )
{
  for (UINT16 Index = 0; Index < TX_RING_SIZE; Index++) {
    DmaBuffer  *Slot = &Adapter->TxSlots[Index];

    if (SlotInUse (*Slot)) {
      ReleaseSlot (Adapter->PciIo, Slot);
    } else {
      FreeSlot (Slot);
    }
  }
}
