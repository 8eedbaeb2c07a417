/** @file
  Receive filter: the receive-address slots, the 4096-bit multicast hash
  table and the accept bits of the filter control register.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

// Decides whether a frame's destination address is accepted, and gives the driver access to the
// slots used for that. RaRead and RaWrite reach the one slot named by REG_RA_SELECT, whereas
// matching searches all slots whatever is selected. FilterAccepts sorts the address into
// broadcast, multicast or unicast and asks the hash table or the slots as the control bits allow.
uint32_t
Controller::RaRead (
  uint32_t  Offset
  ) const
{
  uint32_t  Slot = RegValue (REG_RA_SELECT);

  if (Slot >= RA_SLOT_COUNT) {
    return 0;
  }

  switch (Offset) {
    case REG_RA_LOW:       return mRaSlots[Slot].Low;
    case REG_RA_HIGH:      return mRaSlots[Slot].High;
    case REG_RA_POOL_LOW:  return mRaSlots[Slot].PoolLow;
    default:               return mRaSlots[Slot].PoolHigh;
  }
}

void
Controller::RaWrite (
  uint32_t  Offset,
  uint32_t  Value
  )
{
  uint32_t  Slot = Reg (REG_RA_SELECT);

  if (Slot >= RA_SLOT_COUNT) {
    // A write through an invalid selection is dropped and counted, while a read just returns 0.
    mStats.BadRegisterAccesses++;
    return;
  }

  switch (Offset) {
    case REG_RA_LOW:      mRaSlots[Slot].Low      = Value; break;
    case REG_RA_HIGH:     mRaSlots[Slot].High     = Value; break;
    case REG_RA_POOL_LOW: mRaSlots[Slot].PoolLow  = Value; break;
    default:              mRaSlots[Slot].PoolHigh = Value; break;
  }
}

bool
Controller::MatchesReceiveAddress (
  const uint8_t  *Destination
  ) const
{
  // Bytes are packed in the slot registers' order: 02:11:22:33:44:55 gives High 0x0211 and Low
  // 0x22334455.
  uint32_t  Low = ((uint32_t)Destination[2] << 24) | ((uint32_t)Destination[3] << 16) |
                  ((uint32_t)Destination[4] << 8) | Destination[5];
  uint32_t  High = ((uint32_t)Destination[0] << 8) | Destination[1];

  for (uint32_t Slot = 0; Slot < RA_SLOT_COUNT; Slot++) {
    const RaSlot  &Entry = mRaSlots[Slot];
    //
    // Slots marked as source addresses take no part in destination filtering.
    //
    if (((Entry.High & RA_HIGH_VALID) != 0) && ((Entry.High & RA_HIGH_SOURCE) == 0) &&
        (Entry.Low == Low) && ((Entry.High & 0xFFFF) == High))
    {
      return true;
    }
  }

  return false;
}

bool
Controller::MulticastHashHit (
  const uint8_t  *Destination
  ) const
{
  uint32_t  FilterType = (RegValue (REG_FILTER_CONTROL) & FILTER_MC_TYPE_MASK) >> FILTER_MC_TYPE_SHIFT;
  uint32_t  A4         = Destination[4];
  uint32_t  A5         = Destination[5];
  uint32_t  Vector;

  switch (FilterType) {
    case 0:  Vector = (A5 << 4) | (A4 >> 4); break;
    case 1:  Vector = (A5 << 5) | (A4 >> 3); break;
    case 2:  Vector = (A5 << 6) | (A4 >> 2); break;
    default: Vector = (A5 << 8) | A4;        break;
  }

  // Drops the bits that the larger shifts push past twelve. For type 0 and last bytes 00:FB, the
  // vector is 0xFB0, which selects table register 125 and bit 16.
  Vector &= 0xFFF;
  uint32_t  Word = RegValue (REG_MC_TABLE_FIRST + 4 * ((Vector >> 5) & 0x7F));
  return ((Word >> (Vector & 0x1F)) & 1) != 0;
}

bool
Controller::FilterAccepts (
  const uint8_t  *Destination
  ) const
{
  uint32_t  Control = RegValue (REG_FILTER_CONTROL);

  // Has to come first, because a broadcast address also has the multicast bit set and would
  // otherwise pass under FILTER_ALL_MULTICAST.
  if (IsBroadcastAddress (Destination)) {
    return (Control & FILTER_BROADCAST) != 0;
  }

  if ((Destination[0] & 1) != 0) {
    if ((Control & FILTER_ALL_MULTICAST) != 0) {
      return true;
    }

    if (((Control & FILTER_MC_TABLE_ENABLE) != 0) && MulticastHashHit (Destination)) {
      return true;
    }

    // A multicast address missed by the hash can still be accepted by an exact slot match.
    return MatchesReceiveAddress (Destination);
  }

  return ((Control & FILTER_PROMISCUOUS) != 0) || MatchesReceiveAddress (Destination);
}

}  // namespace TarnModel
