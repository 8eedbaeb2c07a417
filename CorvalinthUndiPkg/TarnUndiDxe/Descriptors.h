/** @file
  Layouts of the transmit and receive descriptors the controller reads from
  and writes back into the driver's rings, and access to ring entries.
**/

#ifndef TARN_DESCRIPTORS_H_
#define TARN_DESCRIPTORS_H_

#include "TarnUndi.h"

#pragma pack(1)

/// Transmit descriptor: one buffer of a frame.
struct TxDescriptor {
  UINT64    BufferAddress;   ///< Device address of the buffer.
  UINT32    CommandLength;   ///< Byte count in the low bits, command bits above.
  UINT32    Status;          ///< Payload length << 13 when written; bit 0 set by the controller when sent.
};

/// Receive descriptor: one receive buffer of RX_BUFFER_SIZE bytes.
struct RxDescriptor {
  UINT64    BufferAddress;   ///< Device address of the buffer; written by the driver.
  UINT32    Status;          ///< Written by the controller.
  UINT16    Length;          ///< Frame length, written by the controller.
  UINT16    Reserved;
};

#pragma pack()

static_assert (sizeof (TxDescriptor) == 16, "a transmit descriptor is 16 bytes");
static_assert (OFFSET_OF (TxDescriptor, CommandLength) == 8, "command and length at byte 8");
static_assert (OFFSET_OF (TxDescriptor, Status) == 12, "status at byte 12");
static_assert (sizeof (RxDescriptor) == 16, "a receive descriptor is 16 bytes");
static_assert (OFFSET_OF (RxDescriptor, Status) == 8, "status at byte 8");
static_assert (OFFSET_OF (RxDescriptor, Length) == 12, "length at byte 12");
static_assert ((sizeof (TxDescriptor) == DESCRIPTOR_BYTES) && (sizeof (RxDescriptor) == DESCRIPTOR_BYTES), "the rings hold their descriptors");

constexpr UINT32  TX_CMD_END_OF_FRAME  = 0x01000000;   ///< Last descriptor of a frame.
constexpr UINT32  TX_CMD_EVERY_BUFFER  = 0x0A000000;   ///< Set in every descriptor.
constexpr UINT32  TX_LENGTH_LIMIT      = 0x00010000;   ///< The byte count field is 16 bits wide.
constexpr UINT32  TX_PAYLOAD_SHIFT     = 13;
constexpr UINT32  TX_STATUS_DONE       = 0x1;

constexpr UINT32  RX_STATUS_FRAME      = 0x3;          ///< Either bit: the descriptor holds a frame.
constexpr UINT32  RX_STATUS_ERRORS     = 0xFFF00000;

constexpr UINT16  MEDIA_HEADER_BYTES   = 14;           ///< Ethernet destination, source and type.

static_assert (TX_RING_SIZE == RX_RING_SIZE, "both rings wrap alike");
static_assert ((TX_RING_SIZE & (TX_RING_SIZE - 1)) == 0, "a ring index wraps by masking");

//
// Ring indices are stored as UINT16 and computed as UINTN: no
// zero-extension at each use.
//

/// The next ring index after Index, wrapping from the last entry to 0.
constexpr UINT16
NextRingIndex (
  UINTN  Index
  )
{
  return static_cast<UINT16>((Index + 1) & (TX_RING_SIZE - 1));
}

/// The ring index before Index, wrapping from 0 to the last entry.
constexpr UINT16
PreviousRingIndex (
  UINTN  Index
  )
{
  return static_cast<UINT16>((Index - 1) & (TX_RING_SIZE - 1));
}

/// Transmit descriptor Index of the port's ring, as the controller sees it.
inline volatile TxDescriptor *
TxRingEntry (
  AdapterData  *Adapter,
  UINTN        Index
  )
{
  return reinterpret_cast<volatile TxDescriptor *>(Adapter->TxRing.HostAddress) + Index;
}

/// Receive descriptor Index of the port's ring, as the controller sees it.
inline volatile RxDescriptor *
RxRingEntry (
  AdapterData  *Adapter,
  UINTN        Index
  )
{
  return reinterpret_cast<volatile RxDescriptor *>(Adapter->RxRing.HostAddress) + Index;
}

/// Device address of receive buffer Index.
inline UINT64
RxBufferDeviceAddress (
  AdapterData  *Adapter,
  UINTN        Index
  )
{
  return Adapter->RxBuffers.DeviceAddress + static_cast<UINT64>(Index) * RX_BUFFER_SIZE;
}

/// Host address of receive buffer Index.
inline CONST UINT8 *
RxBufferHostAddress (
  AdapterData  *Adapter,
  UINTN        Index
  )
{
  return reinterpret_cast<CONST UINT8 *>(Adapter->RxBuffers.HostAddress) + static_cast<UINTN>(Index) * RX_BUFFER_SIZE;
}

//
// Addresses and the protocol are a few bytes each: copied and compared as
// whole fields, which costs less than a library call per field on every
// frame.  Packed, so that no alignment is assumed.
//
#pragma pack(1)
struct EtherAddress {
  UINT32    Head;
  UINT16    Tail;
};

struct EtherProtocol {
  UINT16    Value;
};
#pragma pack()

static_assert (sizeof (EtherAddress) == ETHERNET_ADDRESS_BYTES, "an Ethernet address is six bytes");
static_assert (sizeof (EtherProtocol) == 2, "the Ethernet type is two bytes");

inline CONST EtherAddress &
AddressAt (
  CONST UINT8  *Bytes
  )
{
  return *reinterpret_cast<CONST EtherAddress *>(Bytes);
}

inline BOOLEAN
SameEtherAddress (
  CONST UINT8  *Left,
  CONST UINT8  *Right
  )
{
  return (AddressAt (Left).Head == AddressAt (Right).Head) && (AddressAt (Left).Tail == AddressAt (Right).Tail);
}

inline VOID
CopyEtherAddress (
  UINT8        *Destination,
  CONST UINT8  *Source
  )
{
  *reinterpret_cast<EtherAddress *>(Destination) = AddressAt (Source);
}

inline VOID
CopyEtherProtocol (
  UINT8        *Destination,
  CONST UINT8  *Source
  )
{
  *reinterpret_cast<EtherProtocol *>(Destination) = *reinterpret_cast<CONST EtherProtocol *>(Source);
}

//
// Transmit slots: slot i belongs to transmit descriptor i and is in use
// while its device address is non-zero (see Transmit.cpp).
//

inline BOOLEAN
SlotInUse (
  CONST DmaBuffer  &Slot
  )
{
  return Slot.DeviceAddress != 0;
}

/// A free slot: all four fields zero.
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

BOOLEAN EFIAPI  FragmentsSent (AdapterData *Adapter, UINTN First);

/**
  Collects sent frames, oldest first, up to the transmit head read at entry:
  closes their mappings and hands back each frame's address once.  Inline:
  GET_STATUS's work is its one caller in the driver (the loopback
  diagnostic reaches it through that work too), so that a poll for sent
  frames makes one call into the driver's code, not two.

  @param[in,out] Adapter    The port.
  @param[in]     Max        Room in Addresses.
  @param[out]    Addresses  Receives the frames' addresses.

  @return The number of addresses written.
**/
__attribute__ ((always_inline)) inline UINT16
ReclaimTransmitBuffers (
  AdapterData  *Adapter,
  UINT16       Max,
  UINT64       *Addresses
  )
{
  UINT16  Head  = static_cast<UINT16>(PciIoRegRead32 (Adapter->PciIo, Reg::TxRingHead::OFFSET));
  UINTN   Count = 0;
  UINTN   Index = Adapter->TxNextToClean;

  while ((Count < Max) && SlotInUse (Adapter->TxSlots[Index])) {
    DmaBuffer              *Slot       = &Adapter->TxSlots[Index];
    volatile TxDescriptor  *Descriptor = TxRingEntry (Adapter, Index);
    UINT64                 HostAddress = Slot->HostAddress;

    //
    // Only a fragmented frame's leading slots carry no host address: each is
    // freed once the frame's last slot, the first from there that carries
    // one, has been sent.  The frame's address comes back with that slot.
    //
    if (HostAddress == 0) {
      if (!FragmentsSent (Adapter, Index)) {
        break;
      }

      //
      // Nothing of the slot is kept across the check's call: it is found
      // again at TxNextToClean, which the check leaves as it was.
      //
      Index      = Adapter->TxNextToClean;
      Slot       = &Adapter->TxSlots[Index];
      Descriptor = TxRingEntry (Adapter, Index);
    } else {
      if ((Descriptor->Status & TX_STATUS_DONE) == 0) {
        break;
      }

      Addresses[Count++] = HostAddress;
    }

    //
    // The slot is freed before its mapping is closed, so that nothing of it
    // needs keeping across the call.
    //
    VOID  *Mapping = Slot->Mapping;

    FreeSlot (Slot);
    Descriptor->Status     = 0;
    Adapter->TxNextToClean = NextRingIndex (Index);
    Adapter->PciIo->Unmap (Adapter->PciIo, Mapping);

    Index = Adapter->TxNextToClean;
    if (Index == Head) {
      break;
    }
  }

  return static_cast<UINT16>(Count);
}

#endif
