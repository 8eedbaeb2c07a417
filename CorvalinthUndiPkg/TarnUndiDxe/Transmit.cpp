/** @file
  Transmit path: frames are sent from the caller's memory in place, through
  a PCI I/O mapping per buffer that stays open until the descriptor is
  reclaimed and the caller's address handed back.

  Slot i belongs to transmit descriptor i and is in use while its device
  address is non-zero.  A frame takes one slot per buffer; only the slot of
  its last buffer carries a host address, the one handed back when the frame
  is reclaimed: the frame address of a whole frame, the first fragment's
  address of a fragmented one.  A frame's slots are freed, and its address
  handed back, only once the controller has sent its last descriptor.

  The controller takes the descriptors from its head up to the tail, so a
  tail that caught up with the oldest descriptor not yet reclaimed would
  make a full ring look empty and stall it: one slot always stays free.
**/

#include "Undi.h"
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
  Slot's device address, size and mapping, and gives the device address.  A
  mapping shorter than the buffer is given back: the controller would read
  past it; so is one at device address 0, which would leave the slot looking
  free.  On failure the slot is free again, its host address cleared as
  well, and the result is 0.  Length comes second, so that the host address
  and the slot arrive as Map's third and fourth arguments do.
**/
[[nodiscard]] UINT64
EFIAPI
MapTransmitBuffer (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  UINT32               Length,
  UINT64               HostAddress,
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

  if (!EFI_ERROR (Status)) {
    if ((Slot->Size == Length) && (Slot->DeviceAddress != 0)) {
      return Slot->DeviceAddress;
    }

    PciIo->Unmap (PciIo, Slot->Mapping);
  }

  FreeSlot (Slot);
  return 0;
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
  Queues a whole frame in slot TxNextToUse.  The slot's host address and the
  descriptor's length words are written before the mapping call, so that
  only the port and the descriptor are needed after it: fewer registers to
  save on every frame.  Neither is seen before the tail register moves past
  the descriptor, and a failed mapping frees the slot again.
**/
inline PXE_STATCODE
QueueWholeFrame (
  AdapterData             *Adapter,
  CONST PXE_CPB_TRANSMIT  *Cpb
  )
{
  UINTN   Index     = Adapter->TxNextToUse;
  UINT64  FrameAddr = Cpb->FrameAddr;
  UINT32  DataLen   = Cpb->DataLen;
  UINT64  Length    = static_cast<UINT64>(DataLen) + Cpb->MediaheaderLen;

  if (!FitsDescriptor (Length)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  //
  // The slot after the frame must stay free too (see the top of this file):
  // both device addresses zero.
  //
  DmaBuffer  *Slot = &Adapter->TxSlots[Index];

  if ((Slot->DeviceAddress | Adapter->TxSlots[NextRingIndex (Index)].DeviceAddress) != 0) {
    return PXE_STATCODE_QUEUE_FULL;
  }

  if ((Adapter->PciIo == NULL) || !IsTransmittable (FrameAddr, Length)) {
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  volatile TxDescriptor  *Descriptor = TxRingEntry (Adapter, Index);

  Slot->HostAddress         = FrameAddr;
  Descriptor->CommandLength = static_cast<UINT32>(Length) | TX_CMD_EVERY_BUFFER | TX_CMD_END_OF_FRAME;
  Descriptor->Status        = DataLen << TX_PAYLOAD_SHIFT;

  //
  // The frame is mapped here rather than through MapTransmitBuffer, with the
  // same checks: no call on the per-frame path beyond Map's.
  //
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;

  Slot->Size = Length;

  EFI_STATUS  Status = PciIo->Map (
                                PciIo,
                                EfiPciIoOperationBusMasterRead,
                                reinterpret_cast<VOID *>(static_cast<UINTN>(FrameAddr)),
                                &Slot->Size,
                                &Slot->DeviceAddress,
                                &Slot->Mapping
                                );

  if (EFI_ERROR (Status) || (Slot->Size != Length) || (Slot->DeviceAddress == 0)) {
    if (!EFI_ERROR (Status)) {
      PciIo->Unmap (PciIo, Slot->Mapping);
    }

    FreeSlot (Slot);
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  Descriptor->BufferAddress = Slot->DeviceAddress;
  Adapter->TxNextToUse      = NextRingIndex (Adapter->TxNextToUse);
  return PXE_STATCODE_SUCCESS;
}

/**
  Queues a fragmented frame, one slot per fragment from TxNextToUse on.  A
  list that would reach a slot in use, or leave no slot free, gets
  QUEUE_FULL, and one whose fragment cannot be mapped DEVICE_FAILURE, with
  no slot in use and no mapping left open.  A fragment's descriptor is
  written once it is mapped: the controller sees none of them before the
  tail register moves.
**/
__attribute__ ((noinline)) PXE_STATCODE
EFIAPI
QueueFragments (
  AdapterData                 *Adapter,
  PXE_CPB_TRANSMIT_FRAGMENTS  *Cpb
  )
{
  UINTN      First  = Adapter->TxNextToUse;
  UINTN      Count  = Cpb->FragCnt;
  DmaBuffer  *Slots = Adapter->TxSlots;
  BOOLEAN    Full   = FALSE;

  if (Count > MAX_XMIT_FRAGMENTS) {
    return PXE_STATCODE_INVALID_CDB;
  }

  for (UINTN Fragment = 0; Fragment < Count; Fragment++) {
    if (!FitsDescriptor (Cpb->FragDesc[Fragment].FragLen)) {
      return PXE_STATCODE_INVALID_CDB;
    }

    Full |= SlotInUse (Slots[(First + Fragment) & (TX_RING_SIZE - 1)]);
  }

  if (Count == 0) {
    return PXE_STATCODE_SUCCESS;
  }

  //
  // The slot after the last fragment must stay free too (see the top of this file).
  //
  if (Full || SlotInUse (Slots[(First + Count) & (TX_RING_SIZE - 1)])) {
    return PXE_STATCODE_QUEUE_FULL;
  }

  if (Adapter->PciIo == NULL) {
    return PXE_STATCODE_DEVICE_FAILURE;
  }

  for (UINTN Fragment = 0; Fragment < Count; Fragment++) {
    CONST auto  &Desc         = Cpb->FragDesc[Fragment];
    UINTN       Index         = (First + Fragment) & (TX_RING_SIZE - 1);
    UINT64      DeviceAddress = 0;

    if (IsTransmittable (Desc.FragAddr, Desc.FragLen)) {
      DeviceAddress = MapTransmitBuffer (Adapter->PciIo, Desc.FragLen, Desc.FragAddr, &Slots[Index]);
    }

    if (DeviceAddress == 0) {
      while (Fragment-- > 0) {
        ReleaseSlot (Adapter->PciIo, &Slots[(First + Fragment) & (TX_RING_SIZE - 1)]);
      }

      return PXE_STATCODE_DEVICE_FAILURE;
    }

    WriteTxDescriptor (TxRingEntry (Adapter, Index), DeviceAddress, Desc.FragLen, Desc.FragLen, Fragment + 1 == Count);
  }

  Slots[(First + Count - 1) & (TX_RING_SIZE - 1)].HostAddress = Cpb->FragDesc[0].FragAddr;
  Adapter->TxNextToUse                                        = NextRingIndex (First + Count - 1);
  return PXE_STATCODE_SUCCESS;
}

inline BOOLEAN
DescriptorDone (
  AdapterData  *Adapter,
  UINTN        Index
  )
{
  return (TxRingEntry (Adapter, Index)->Status & TX_STATUS_DONE) != 0;
}

/**
  A blocking transmit: the frame is queued as without PXE_OPFLAGS_TRANSMIT_BLOCK,
  then the wait for its last descriptor, the one before TxNextToUse, up to
  about one second.  Apart from TransmitAndReport, so that the per-frame
  case keeps neither the flags nor the frame's last slot across its calls.
**/
__attribute__ ((noinline)) PXE_STATCODE
EFIAPI
TransmitAndWait (
  AdapterData  *Adapter,
  VOID         *Cpb,
  UINT16       OpFlags
  )
{
  UINT16        Queued     = Adapter->TxNextToUse;
  PXE_STATCODE  StatusCode = TransmitFrame (Adapter, Cpb, OpFlags & ~PXE_OPFLAGS_TRANSMIT_BLOCK);

  //
  // A fragment list without fragments queued nothing to wait for.
  //
  if ((StatusCode != PXE_STATCODE_SUCCESS) || (Adapter->TxNextToUse == Queued)) {
    return StatusCode;
  }

  UINTN  Last = PreviousRingIndex (Adapter->TxNextToUse);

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
UINTN
EFIAPI
LastSlotOfFragments (
  CONST DmaBuffer  *Slots,
  UINTN            First
  )
{
  UINTN  Last = First;

  for (UINT16 Seen = 1; SlotInUse (Slots[Last]) && (Slots[Last].HostAddress == 0) && (Seen < TX_RING_SIZE); Seen++) {
    Last = NextRingIndex (Last);
  }

  return (SlotInUse (Slots[Last]) && (Slots[Last].HostAddress != 0)) ? Last : TX_RING_SIZE;
}

}  // namespace

/**
  TRUE when the fragmented frame whose first slot is First has been sent:
  its last slot is done.  Apart from the reclaim loop, which whole frames
  take without it.

  @param[in] Adapter  The port.
  @param[in] First    A slot in use without a host address.
**/
__attribute__ ((noinline)) BOOLEAN
EFIAPI
FragmentsSent (
  AdapterData  *Adapter,
  UINTN        First
  )
{
  UINTN  Last = LastSlotOfFragments (Adapter->TxSlots, First);

  return static_cast<BOOLEAN>((Last != TX_RING_SIZE) && DescriptorDone (Adapter, Last));
}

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
  TRANSMIT once its checks have passed: queues one frame, rings the
  doorbell and, with PXE_OPFLAGS_TRANSMIT_BLOCK, waits up to about one
  second for it to be sent.  The result goes straight into the CDB's
  StatCode and StatFlags; the statuses are TransmitFrame's.

  @param[in,out] Cdb      The TRANSMIT CDB: its OpFlags, and its CPB, a
                          PXE_CPB_TRANSMIT or, with PXE_OPFLAGS_TRANSMIT_FRAGMENTED,
                          a PXE_CPB_TRANSMIT_FRAGMENTS.
  @param[in,out] Adapter  The port.
**/
VOID
EFIAPI
TransmitAndReport (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  UINT16        OpFlags = Cdb->OpFlags;
  PXE_STATCODE  StatusCode;

  //
  // The per-frame case, a whole frame without waiting, is told apart by one test.
  //
  if ((OpFlags & (PXE_OPFLAGS_TRANSMIT_BLOCK | PXE_OPFLAGS_TRANSMIT_FRAGMENTED)) == 0) {
    StatusCode = QueueWholeFrame (Adapter, UndiCpb<CONST PXE_CPB_TRANSMIT>(Cdb));
  } else if ((OpFlags & PXE_OPFLAGS_TRANSMIT_BLOCK) != 0) {
    UndiReportResult (Cdb, TransmitAndWait (Adapter, UndiCpb<VOID>(Cdb), OpFlags));
    return;
  } else {
    StatusCode = QueueFragments (Adapter, UndiCpb<PXE_CPB_TRANSMIT_FRAGMENTS>(Cdb));
  }

  if (StatusCode != PXE_STATCODE_SUCCESS) {
    UndiFail (Cdb, StatusCode);
    return;
  }

  //
  // Ringing the doorbell cannot fail: the CDB is done with before it, so
  // that only the port is needed across the calls that follow.
  //
  UndiSucceed (Cdb);

  //
  // The doorbell is written under the transmit lock.  The caller's UNDI 3.1
  // Block callback, the per-frame case, is called here directly, around a
  // doorbell write of its own, so that the callback is looked at once; the
  // others go through SetBlocking.
  //
  UNDI_BLOCK_CALLBACK  DirectBlock = Adapter->Callbacks30 ? NULL : Adapter->Block;

  if (__builtin_expect (DirectBlock != NULL, TRUE)) {
    DirectBlock (Adapter->Unique_ID, 1);
    PciIoRegWrite32 (Adapter->PciIo, Reg::TxRingTail::OFFSET, Adapter->TxNextToUse);
    DirectBlock (Adapter->Unique_ID, 0);
    return;
  }

  SetBlocking (Adapter, TRUE);
  PciIoRegWrite32 (Adapter->PciIo, Reg::TxRingTail::OFFSET, Adapter->TxNextToUse);
  SetBlocking (Adapter, FALSE);
}

/**
  Queues one frame for transmission and rings the doorbell, as TRANSMIT
  does, for callers other than the UNDI entry point: TRANSMIT's work on a
  CDB that carries only the flags and the parameter block.  With
  PXE_OPFLAGS_TRANSMIT_BLOCK waits up to about one second for the frame to
  be sent.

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
  //
  // The work reads only the flags and the parameter block's address.
  //
  PXE_CDB  Cdb;

  Cdb.OpFlags = OpFlags;
  Cdb.CPBaddr = reinterpret_cast<UINTN>(Cpb);
  TransmitAndReport (&Cdb, Adapter);
  return Cdb.StatCode;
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
