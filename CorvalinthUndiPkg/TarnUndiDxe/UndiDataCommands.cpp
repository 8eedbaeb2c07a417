/** @file
  UNDI data commands GET_STATUS, FILL_HEADER, TRANSMIT and RECEIVE.
**/

#include "Undi.h"
#include "Descriptors.h"

namespace {

/// RxFrameLen and its reserved word: the smallest GET_STATUS DB.
constexpr UINT16  GET_STATUS_DB_HEADER = OFFSET_OF (PXE_DB_GET_STATUS, TxBuffer);
constexpr UINT16  TX_BUFFER_ENTRY      = sizeof (UINT64);
constexpr UINTN   HEADER_SOURCE        = 6;
constexpr UINTN   HEADER_PROTOCOL      = 12;

static_assert (GET_STATUS_DB_HEADER == 8, "TxBuffer follows RxFrameLen and its reserved word");

/// Length of the frame waiting in the next receive descriptor, 0 when none; nothing is consumed.
UINT32
PendingFrameLength (
  AdapterData  *Adapter
  )
{
  volatile RxDescriptor  *Descriptor = RxRingEntry (Adapter, Adapter->RxNextIndex);

  if ((Descriptor->Status & RX_STATUS_FRAME) == 0) {
    return 0;
  }

  InlineMemoryFence ();
  return Descriptor->Length;
}

//
// Only X64 has two calling conventions, the firmware's and the driver's own.
// There a function kept apart from a per-frame one takes the calls of the
// driver's convention with it, and the per-frame one saves fewer registers;
// elsewhere it stays inline and costs no bytes.
//
#if defined (MDE_CPU_X64)
  #define APART_ON_X64  __attribute__ ((noinline))
#else
  #define APART_ON_X64
#endif

/**
  GET_STATUS's interrupt causes and media state, each on request; apart
  from CollectStatus on X64.  OpFlags are the CDB's as CollectStatus read
  them before it wrote the DB.  StatCode SUCCESS and COMMAND_COMPLETE stay
  as the dispatcher preset them.
**/
APART_ON_X64 VOID
EFIAPI
CollectCausesAndMedia (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter,
  UINT16       OpFlags
  )
{
  if ((OpFlags & PXE_OPFLAGS_GET_INTERRUPT_STATUS) != 0) {
    Cdb->StatFlags |= TakeInterruptCauses (Adapter);
  }

  if (((OpFlags & PXE_OPFLAGS_GET_MEDIA_STATUS) != 0) && !IsLinkUp (Adapter)) {
    Cdb->StatFlags |= PXE_STATFLAGS_GET_STATUS_NO_MEDIA;
  }
}

}  // namespace

/**
  GET_STATUS: the length of the next received frame, the addresses of sent
  frames, the interrupt causes and the media state, each on request.  A DB
  of 8 bytes holds RxFrameLen alone: the firmware's network stack polls for
  received frames with exactly that.
**/
VOID
UndiCmdGetStatus (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  if (Cdb->DBsize < GET_STATUS_DB_HEADER) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    if ((Cdb->OpFlags & PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS) != 0) {
      Cdb->StatFlags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
    }

    return;
  }

  CollectStatus (Cdb, Adapter);
}

/**
  GET_STATUS once its checks have passed (the port not busy, a DB of at
  least 8 bytes): fills the DB and the status flags.
**/
VOID
EFIAPI
CollectStatus (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  PXE_DB_GET_STATUS  *Db = UndiDb<PXE_DB_GET_STATUS>(Cdb);

  //
  // The flags and the DB's size are read before the DB is written: the
  // caller's blocks may share memory, and the room for addresses must be
  // the room the DB has.  A DB of at least 8 bytes holds Room addresses.
  //
  UINT16  OpFlags = Cdb->OpFlags;
  UINT16  Room    = static_cast<UINT16>(Cdb->DBsize - GET_STATUS_DB_HEADER) / TX_BUFFER_ENTRY;

  Db->RxFrameLen = PendingFrameLength (Adapter);

  if ((OpFlags & PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS) != 0) {
    UINT16  Count = ReclaimTransmitBuffers (Adapter, Room, Db->TxBuffer);

    if (Count == 0) {
      Cdb->StatFlags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
    }

    Cdb->DBsize = static_cast<UINT16>((Count + 1) * TX_BUFFER_ENTRY);
  }

  if ((OpFlags & (PXE_OPFLAGS_GET_INTERRUPT_STATUS | PXE_OPFLAGS_GET_MEDIA_STATUS)) != 0) {
    CollectCausesAndMedia (Cdb, Adapter, OpFlags);
  }
}

/**
  FILL_HEADER: writes the Ethernet header (destination, source, protocol as
  given, in network order) at the start of the caller's frame.
**/
VOID
UndiCmdFillHeader (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Cdb->CPBsize == 0) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  UINT8               *Header;
  CONST PXE_MAC_ADDR  *Source;
  CONST PXE_MAC_ADDR  *Destination;
  CONST UINT16        *Protocol;

  //
  // The parameter block must hold every field read from it, and the header
  // must go somewhere: a short block or a missing header buffer is refused.
  //
  if ((Cdb->OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) != 0) {
    CONST PXE_CPB_FILL_HEADER_FRAGMENTED  *Cpb = UndiCpb<PXE_CPB_FILL_HEADER_FRAGMENTED>(Cdb);

    if (!UndiCpbHolds (Cdb, OFFSET_OF (PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc) + sizeof (Cpb->FragDesc[0])) ||
        (Cpb->FragCnt == 0) || (Cpb->FragDesc[0].FragLen < MEDIA_HEADER_BYTES) || (Cpb->FragDesc[0].FragAddr == 0))
    {
      UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }

    Header      = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Cpb->FragDesc[0].FragAddr));
    Source      = &Cpb->SrcAddr;
    Destination = &Cpb->DestAddr;
    Protocol    = &Cpb->Protocol;
  } else {
    CONST PXE_CPB_FILL_HEADER  *Cpb = UndiCpb<PXE_CPB_FILL_HEADER>(Cdb);

    if (!UndiCpbHolds (Cdb, sizeof (*Cpb)) || (Cpb->MediaHeader == 0)) {
      UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }

    Header      = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Cpb->MediaHeader));
    Source      = &Cpb->SrcAddr;
    Destination = &Cpb->DestAddr;
    Protocol    = &Cpb->Protocol;
  }

  CopyEtherAddress (Header, *Destination);
  CopyEtherAddress (Header + HEADER_SOURCE, *Source);
  CopyEtherProtocol (Header + HEADER_PROTOCOL, reinterpret_cast<CONST UINT8 *>(Protocol));
}

namespace {

/// TRUE when TRANSMIT's parameter block holds the frame or every fragment it lists.
BOOLEAN
TransmitCpbIsComplete (
  PXE_CDB  *Cdb
  )
{
  if ((Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) == 0) {
    return UndiCpbHolds (Cdb, sizeof (PXE_CPB_TRANSMIT));
  }

  constexpr UINTN  FRAGMENT_LIST = OFFSET_OF (PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc);
  constexpr UINTN  FRAGMENT_SIZE = sizeof (PXE_CPB_TRANSMIT_FRAGMENTS::FragDesc[0]);

  return static_cast<BOOLEAN>(
           UndiCpbHolds (Cdb, FRAGMENT_LIST) &&
           UndiCpbHolds (Cdb, FRAGMENT_LIST + UndiCpb<PXE_CPB_TRANSMIT_FRAGMENTS>(Cdb)->FragCnt * FRAGMENT_SIZE));
}

}  // namespace

/**
  TRANSMIT: queues one frame, whole or fragmented, optionally waiting for it
  to be sent.
**/
VOID
UndiCmdTransmit (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Cdb->CPBsize == 0) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  if (!TransmitCpbIsComplete (Cdb)) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  TransmitAndReport (Cdb, Adapter);
}

/**
  RECEIVE: delivers the next received frame into the caller's buffer; only
  while a receive filter has turned reception on.
**/
VOID
UndiCmdReceive (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (!Adapter->RxEnabled) {
    UndiFail (Cdb, PXE_STATCODE_NOT_INITIALIZED);
    return;
  }

  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  //
  // A frame is never copied to address 0: such a block is refused and the
  // frame stays in the ring.
  //
  CONST PXE_CPB_RECEIVE  *Cpb = UndiCpb<PXE_CPB_RECEIVE>(Cdb);
  if ((Cpb->BufferAddr == 0) && (Cpb->BufferLen != 0)) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  ReceiveAndReport (Cdb, Adapter);
}
