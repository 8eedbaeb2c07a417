/** @file
  Transmit and receive rings of queue 0: descriptor fetch and write-back by
  DMA, the wire in both directions and the internal loopback.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

namespace {

// Moves frames between the descriptor rings in host memory and the wire. ProcessTransmit gathers a
// frame from its descriptors, SendFrame puts it on the wire or loops it back, and DeliverFrame
// filters a received frame and writes it to the next receive descriptor. Both directions go
// through DmaIn and DmaOut, so disabled bus mastering stops them alike. The register words hold
// the ring state, and the head is what the model advances as it finishes descriptors.
constexpr uint32_t ETHERNET_HEADER_BYTES = 14;

uint32_t
NextIndex (
  uint32_t  Index
  )
{
  return (Index + 1) % RING_ENTRIES;
}

}  // namespace

uint64_t
Controller::RxRingBase (
  void
  ) const
{
  return ((uint64_t)RegValue (REG_RX_BASE_HIGH) << 32) | RegValue (REG_RX_BASE_LOW);
}

uint64_t
Controller::TxRingBase (
  void
  ) const
{
  return ((uint64_t)RegValue (REG_TX_BASE_HIGH) << 32) | RegValue (REG_TX_BASE_LOW);
}

// A base of 0 counts as no ring, even with the enable bit set, which keeps descriptor DMA away
// from address 0 before the driver has programmed it.
bool
Controller::RxRingRunning (
  void
  ) const
{
  return ((RegValue (REG_RX_CONTROL) & RING_CONTROL_ENABLE) != 0) && (RxRingBase () != 0);
}

bool
Controller::TxRingRunning (
  void
  ) const
{
  return ((RegValue (REG_TX_CONTROL) & RING_CONTROL_ENABLE) != 0) && (TxRingBase () != 0) &&
         ((RegValue (REG_TX_MAC_CONTROL) & 1) != 0) && ((RegValue (REG_MAC_TX_ENABLE) & 1) != 0);
}

bool
Controller::MacReceiverOn (
  void
  ) const
{
  return ((RegValue (REG_MAC_RX_CONTROL) & MAC_RX_ENABLE) != 0) &&
         ((RegValue (REG_RX_MAC_CONTROL) & RX_MAC_ENABLE) != 0);
}

bool
Controller::LoopbackActive (
  void
  ) const
{
  return ((RegValue (REG_MAC_RX_CONTROL) & MAC_RX_LOOPBACK) != 0) &&
         ((RegValue (REG_PORT_FLAGS) & PORT_FLAG_LOOPBACK) != 0);
}

bool
Controller::DmaIn (
  uint64_t  DeviceAddress,
  void      *Buffer,
  uint32_t  Length
  )
{
  // The host callback runs only if it exists and bus mastering is enabled. Any of the three
  // failures counts as one DMA fault.
  if ((mHost.DmaRead == nullptr) || !BusMasterEnabled () ||
      !mHost.DmaRead (mHost.Context, DeviceAddress, Buffer, Length))
  {
    mStats.DmaFaults++;
    return false;
  }

  return true;
}

bool
Controller::DmaOut (
  uint64_t    DeviceAddress,
  const void  *Buffer,
  uint32_t    Length
  )
{
  if ((mHost.DmaWrite == nullptr) || !BusMasterEnabled () ||
      !mHost.DmaWrite (mHost.Context, DeviceAddress, Buffer, Length))
  {
    mStats.DmaFaults++;
    return false;
  }

  return true;
}

//
// Transmit: the descriptors from head up to the tail are fetched when the
// driver writes the tail (or enables transmission with frames pending).
// A frame is sent only once its end-of-frame descriptor is within reach.
//

void
Controller::ProcessTransmit (
  void
  )
{
  uint32_t  Commands[RING_ENTRIES];
  uint32_t  Statuses[RING_ENTRIES];

  // The host's wire callback may write a register and so re-enter this function. The flag stops
  // the inner call, which would otherwise start at the same head and overwrite mTxFrame.
  if (mInTransmit || !TxRingRunning ()) {
    return;
  }

  mInTransmit = true;
  uint64_t  Base = TxRingBase ();
  uint32_t  Head = Reg (REG_TX_HEAD) % RING_ENTRIES;
  uint32_t  Tail = Reg (REG_TX_TAIL) % RING_ENTRIES;

  // Each pass handles one whole frame. Head stays at the frame's first descriptor until the frame
  // is finished.
  while (Head != Tail) {
    uint32_t  Index     = Head;
    uint32_t  Count     = 0;
    uint32_t  Length    = 0;
    bool      Complete  = false;
    bool      Malformed = false;

    while (Index != Tail) {
      uint8_t  Descriptor[DESCRIPTOR_BYTES];
      if (!DmaIn (Base + (uint64_t)Index * DESCRIPTOR_BYTES, Descriptor, DESCRIPTOR_BYTES)) {
        // Head has not moved, so the same frame is tried again on the next trigger. The flag must
        // be cleared here, or transmission would stay blocked.
        mInTransmit = false;
        return;
      }

      uint64_t  Buffer         = ReadLe64 (Descriptor);
      uint32_t  Command        = ReadLe32 (Descriptor + 8);
      uint32_t  FragmentLength = Command & TX_LENGTH_MASK;
      // Count stays below RING_ENTRIES because the walk stops at Tail, so both arrays are large
      // enough.
      Commands[Count] = Command;
      Statuses[Count] = ReadLe32 (Descriptor + 12);
      Count++;
      Index = NextIndex (Index);

      // A bad fragment does not end the walk. The descriptors are still followed to the end of the
      // frame, so that the next frame starts at the right place.
      if (Length + FragmentLength > MAX_FRAME_BYTES) {
        Malformed = true;
      } else if ((FragmentLength != 0) && !DmaIn (Buffer, &mTxFrame[Length], FragmentLength)) {
        Malformed = true;
      } else {
        Length += FragmentLength;
      }

      if ((Command & TX_COMMAND_EOP) != 0) {
        Complete = true;
        break;
      }
    }

    // The tail was reached without an end-of-frame descriptor. Head stays put and no status is
    // written; a later tail write starts again from the first fragment.
    if (!Complete) {
      break;
    }

    if (Malformed || (Length < ETHERNET_HEADER_BYTES)) {
      mStats.TxDroppedMalformed++;
    } else {
      SendFrame (mTxFrame, Length);
    }

    // Dropped frames are reported as done too, so that the driver gets its descriptors back.
    for (uint32_t Done = 0; Done < Count; Done++) {
      if ((Commands[Done] & TX_COMMAND_REPORT_STATUS) != 0) {
        uint8_t   Status[4];
        // Wraps like the walk above: with Head at RING_ENTRIES - 1, the second descriptor is in
        // slot 0.
        uint32_t  Slot = (Head + Done) % RING_ENTRIES;
        WriteLe32 (Status, Statuses[Done] | TX_STATUS_DONE);
        // Writes back only the last four bytes of the descriptor, leaving the buffer address and
        // command word as the driver wrote them.
        DmaOut (Base + (uint64_t)Slot * DESCRIPTOR_BYTES + 12, Status, 4);
      }
    }

    Head              = Index;
    // Advanced after the status words are written, so a moved head implies that write-back has
    // been attempted.
    Reg (REG_TX_HEAD) = Head;
    RaiseQueueEvent (STATUS_WORD0_TX);
  }

  mInTransmit = false;
}

void
Controller::SendFrame (
  const uint8_t  *Frame,
  uint32_t       Length
  )
{
  //
  // Frames below the Ethernet minimum are padded with zeros, as the MAC
  // does on a real wire. Frame is mTxFrame, which has room for that.
  //
  if (Length < MIN_FRAME_BYTES) {
    ZeroBytes (&mTxFrame[Length], MIN_FRAME_BYTES - Length);
    Length = MIN_FRAME_BYTES;
  }

  // Loopback is tested before the link, so looped frames pass even with the link down.
  if (LoopbackActive ()) {
    mStats.LoopbackFrames++;
    CountTransmitted (Frame, true);
    if (mLoopbackDropCount != 0) {
      // The frame has already been counted as transmitted, so a drop here looks like a loss on the
      // receive side.
      mLoopbackDropCount--;
      mStats.RxDroppedOnRequest++;
      return;
    }

    DeliverFrame (Frame, Length);
    return;
  }

  if (!ComputeLinkUp (Now ())) {
    mStats.TxDroppedNoLink++;
    CountTransmitted (Frame, false);
    return;
  }

  mStats.WireFramesSent++;
  CountTransmitted (Frame, true);
  if (mHost.WireTransmit != nullptr) {
    mHost.WireTransmit (mHost.Context, Frame, Length);
  }
}

//
// Receive.
//

bool
Controller::ReceiveFromWire (
  const uint8_t  *Frame,
  uint32_t       Length
  )
{
  // Catch up first, so that a link change already due is processed before the frame arrives.
  CatchUp ();
  if ((Now () < mResetUntilUs) || LoopbackActive () || !ComputeLinkUp (Now ())) {
    mStats.RxIgnoredReceiverOff++;
    return false;
  }

  // The drop count is used up only by frames that got past the reset, loopback and link checks.
  if (mRxDropCount != 0) {
    mRxDropCount--;
    mStats.RxDroppedOnRequest++;
    return false;
  }

  return DeliverFrame (Frame, Length);
}

bool
Controller::DeliverFrame (
  const uint8_t  *Frame,
  uint32_t       Length
  )
{
  // Frames arriving with the receiver off touch no MAC counter. From here on a frame adds to the
  // receive total even if it is dropped later.
  if (!MacReceiverOn ()) {
    mStats.RxIgnoredReceiverOff++;
    return false;
  }

  if ((Frame == nullptr) || (Length < ETHERNET_HEADER_BYTES)) {
    BumpCounter (REG_RX_TOTAL);
    BumpCounter (REG_RX_UNDERSIZE);
    return false;
  }

  if (Length < MIN_FRAME_BYTES) {
    ZeroBytes (mRxPadded, sizeof (mRxPadded));
    CopyBytes (mRxPadded, Frame, Length);
    // Padding happens in a separate buffer because the caller's frame is const and may be no
    // longer than Length.
    Frame  = mRxPadded;
    Length = MIN_FRAME_BYTES;
  }

  BumpCounter (REG_RX_TOTAL);
  if ((Reg (REG_RX_PATH_CONTROL) & RX_PATH_PAUSE_REQUEST) != 0) {
    mStats.RxDroppedPaused++;
    return false;
  }

  if (!FilterAccepts (Frame)) {
    mStats.RxDroppedByFilter++;
    return false;
  }

  uint32_t  Head = Reg (REG_RX_HEAD) % RING_ENTRIES;
  // Head equal to tail means that no descriptor is available, so the driver can offer at most
  // RING_ENTRIES - 1 at a time.
  if (!RxRingRunning () || (Head == Reg (REG_RX_TAIL) % RING_ENTRIES)) {
    mStats.RxDroppedNoDescriptor++;
    return false;
  }

  if (Length > mConfig.RxBufferBytes) {
    mStats.RxDroppedTooLong++;
    return false;
  }

  uint64_t  DescriptorAddress = RxRingBase () + (uint64_t)Head * DESCRIPTOR_BYTES;
  uint8_t   Descriptor[DESCRIPTOR_BYTES];
  // The first eight descriptor bytes hold the buffer address. The frame is written before the
  // status, so a driver that sees the done bit finds the data in place. On a fault the head stays,
  // and the descriptor is used again.
  if (!DmaIn (DescriptorAddress, Descriptor, DESCRIPTOR_BYTES) ||
      !DmaOut (ReadLe64 (Descriptor), Frame, Length))
  {
    return false;
  }

  uint32_t  Errors         = mRxInjectedErrors & RX_STATUS_ERROR_MASK;
  uint32_t  ReportedLength = mRxLengthInjected ? mRxInjectedLength : Length;
  // Injected errors and length apply to one frame. They are used up once its data is written, even
  // if the status write below fails.
  mRxInjectedErrors = 0;
  mRxLengthInjected = false;

  uint8_t  WriteBack[8];
  WriteLe32 (WriteBack, mRxStatusBits | Errors);
  WriteLe32 (WriteBack + 4, ReportedLength & 0xFFFF);
  if (!DmaOut (DescriptorAddress + 8, WriteBack, sizeof (WriteBack))) {
    return false;
  }

  Reg (REG_RX_HEAD) = NextIndex (Head);
  CountReceived (Frame, Errors == 0);
  mStats.RxDelivered++;
  RaiseQueueEvent (STATUS_WORD0_RX);
  return true;
}

void
Controller::InjectRxErrorBits (
  uint32_t  ErrorBits
  )
{
  // Stays pending across dropped frames until one reaches the write-back step.
  mRxInjectedErrors = ErrorBits;
}

void
Controller::SetRxStatusBits (
  uint32_t  Bits
  )
{
  // Other bits are masked off. If nothing remains, both bits are restored, so 0 returns to normal
  // status.
  Bits         &= RX_STATUS_DONE | RX_STATUS_END_OF_FRAME;
  mRxStatusBits = (Bits != 0) ? Bits : (RX_STATUS_DONE | RX_STATUS_END_OF_FRAME);
}

void
Controller::InjectRxLength (
  uint16_t  Length
  )
{
  mRxLengthInjected = true;
  mRxInjectedLength = Length;
}

void
Controller::DropNextFrames (
  uint32_t  Count
  )
{
  mRxDropCount = Count;
}

void
Controller::DropNextLoopbackFrames (
  uint32_t  Count
  )
{
  mLoopbackDropCount = Count;
}

void
Controller::SetPauseAcknowledge (
  bool      Acknowledges,
  uint32_t  DelayUs
  )
{
  mPauseAcknowledges = Acknowledges;
  mPauseDelayUs      = DelayUs;
}

void
Controller::SetRxStatePulsesNeeded (
  uint32_t  Pulses
  )
{
  mRxStatePulsesNeeded = Pulses;
  // Pulses are counted from this call on. A port reset also zeroes the count but keeps the number
  // needed.
  mRxStatePulsesSeen   = 0;
}

}  // namespace TarnModel
