/** @file
  Receive path: the controller writes every frame into the driver's own
  receive buffers; a frame is copied from there into the caller's buffer,
  described, and its descriptor handed back.
**/

#include "Undi.h"
#include "Descriptors.h"

namespace {

constexpr UINTN  DESTINATION_OFFSET = 0;
constexpr UINTN  SOURCE_OFFSET      = 6;
constexpr UINTN  PROTOCOL_OFFSET    = 12;
constexpr UINT8  GROUP_ADDRESS_BIT  = 0x01;

/// How the port came to accept a frame, from its destination address.
UINT8
ClassifyFrame (
  AdapterData  *Adapter,
  CONST UINT8  *Destination
  )
{
  if (SameEtherAddress (Destination, Adapter->Hw.PermanentAddress)) {
    return PXE_FRAME_TYPE_UNICAST;
  }

  if (SameEtherAddress (Destination, Adapter->BroadcastAddress)) {
    return PXE_FRAME_TYPE_BROADCAST;
  }

  if ((Destination[0] & GROUP_ADDRESS_BIT) != 0) {
    return PXE_FRAME_TYPE_MULTICAST;
  }

  return PXE_FRAME_TYPE_PROMISCUOUS;
}

}  // namespace

/**
  RECEIVE once its checks have passed: takes the next received frame off the
  ring, copies it (at most BufferLen bytes) into the caller's buffer,
  describes it in the DB and hands the descriptor back.  A frame with error
  bits, no length, or a length larger than the receive buffer it sits in is
  dropped.  The result goes straight into the CDB's StatCode and StatFlags:
  SUCCESS when a frame was delivered, else NO_DATA.

  @param[in,out] Cdb      The RECEIVE CDB: the caller's buffer in its CPB, a
                          PXE_DB_RECEIVE for FrameLen, MediaHeaderLen, Type,
                          Protocol and the addresses.
  @param[in,out] Adapter  The port.
**/
VOID
EFIAPI
ReceiveAndReport (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  UINTN                  Index      = Adapter->RxNextIndex;
  volatile RxDescriptor  *Descriptor = RxRingEntry (Adapter, Index);

  Descriptor->BufferAddress = RxBufferDeviceAddress (Adapter, Index);

  UINT32  Status = Descriptor->Status;
  if ((Status & RX_STATUS_FRAME) == 0) {
    UndiFail (Cdb, PXE_STATCODE_NO_DATA);
    return;
  }

  //
  // The status word is read before the length and the frame bytes it covers.
  //
  InlineMemoryFence ();

  UINT32  Length = Descriptor->Length;

  //
  // The descriptor is cleared before the copy, so that only the port and the
  // CDB are needed after it: the controller takes it back only with the tail
  // write that follows the copy.
  //
  Descriptor->Length = 0;
  Descriptor->Status = 0;

  if ((Length != 0) && (Length <= RX_BUFFER_SIZE) && ((Status & RX_STATUS_ERRORS) == 0)) {
    CONST UINT8            *Frame = RxBufferHostAddress (Adapter, Index);
    CONST PXE_CPB_RECEIVE  *Cpb   = UndiCpb<CONST PXE_CPB_RECEIVE>(Cdb);
    PXE_DB_RECEIVE         *Db    = UndiDb<PXE_DB_RECEIVE>(Cdb);

    //
    // The frame is copied before the DB is written: the caller's blocks may
    // share memory, and the CPB and the DB's address are read before
    // anything is written, the CDB's status words included, so that a
    // buffer over the CDB cannot let the frame choose where the DB goes, nor
    // a CPB over the status words the length of the copy.
    //
    CopyMem (reinterpret_cast<VOID *>(static_cast<UINTN>(Cpb->BufferAddr)), Frame, MIN (Length, Cpb->BufferLen));

    Db->FrameLen       = Length;
    Db->MediaHeaderLen = MEDIA_HEADER_BYTES;
    Db->Type           = ClassifyFrame (Adapter, Frame + DESTINATION_OFFSET);
    Db->Protocol       = reinterpret_cast<CONST EtherProtocol *>(Frame + PROTOCOL_OFFSET)->Value;
    CopyEtherAddress (Db->SrcAddr, Frame + SOURCE_OFFSET);
    CopyEtherAddress (Db->DestAddr, Frame + DESTINATION_OFFSET);
    UndiSucceed (Cdb);
  } else {
    UndiFail (Cdb, PXE_STATCODE_NO_DATA);
  }

  //
  // Hand the descriptor back; RxNextIndex still names it.
  //
  Index = Adapter->RxNextIndex;
  PciIoRegWrite32 (Adapter->PciIo, Reg::RxRingTail::OFFSET, static_cast<UINT32>(Index));
  Adapter->RxNextIndex = NextRingIndex (Index);
}

/**
  Takes the next received frame off the ring into the caller's buffer, as
  RECEIVE does, for callers other than the UNDI entry point: RECEIVE's work
  on a CDB that carries only the two blocks.

  @param[in,out] Adapter  The port.
  @param[in]     Cpb      The caller's buffer.
  @param[out]    Db       Receives FrameLen, MediaHeaderLen, Type, Protocol and the addresses.

  @retval PXE_STATCODE_SUCCESS  A frame was delivered.
  @retval PXE_STATCODE_NO_DATA  Nothing was received, or the frame was dropped.
**/
PXE_STATCODE
EFIAPI
ReceiveFrame (
  AdapterData      *Adapter,
  PXE_CPB_RECEIVE  *Cpb,
  PXE_DB_RECEIVE   *Db
  )
{
  //
  // The work reads only the two block addresses.
  //
  PXE_CDB  Cdb;

  Cdb.CPBaddr = reinterpret_cast<UINTN>(Cpb);
  Cdb.DBaddr  = reinterpret_cast<UINTN>(Db);
  ReceiveAndReport (&Cdb, Adapter);
  return Cdb.StatCode;
}
