/** @file
  Frame counters. They count what the model really sent and received, are
  32 bits wide, wrap, and clear when read; the per-queue multicast counters
  can also be cleared by writing 0.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

bool
Controller::IsCounter (
  uint32_t  Offset
  )
{
  switch (Offset) {
    case REG_RX_TOTAL:
    case REG_RX_GOOD:
    case REG_RX_UNDERSIZE:
    case REG_RX_FRAGMENTS:
    case REG_RX_BROADCAST:
    case REG_RX_CRC_ERRORS:
    case REG_TX_TOTAL:
    case REG_TX_GOOD:
    case REG_TX_BROADCAST:
    case REG_TX_MULTICAST:
      return true;
    default:
      break;
  }

  return (Offset >= REG_RX_QUEUE_MCAST_FIRST) &&
         (Offset < REG_RX_QUEUE_MCAST_FIRST + RX_QUEUE_COUNT * RX_QUEUE_MCAST_STRIDE) &&
         ((Offset - REG_RX_QUEUE_MCAST_FIRST) % RX_QUEUE_MCAST_STRIDE == 0);
}

void
Controller::BumpCounter (
  uint32_t  Offset
  )
{
  Reg (Offset)++;
}

void
Controller::CountReceived (
  const uint8_t  *Frame,
  bool           Good
  )
{
  if (!Good) {
    BumpCounter (REG_RX_CRC_ERRORS);
    return;
  }

  BumpCounter (REG_RX_GOOD);
  if (IsBroadcastAddress (Frame)) {
    BumpCounter (REG_RX_BROADCAST);
  } else if ((Frame[0] & 1) != 0) {
    BumpCounter (REG_RX_QUEUE_MCAST_FIRST);
  }
}

void
Controller::CountTransmitted (
  const uint8_t  *Frame,
  bool           Sent
  )
{
  BumpCounter (REG_TX_TOTAL);
  if (!Sent) {
    return;
  }

  BumpCounter (REG_TX_GOOD);
  if (IsBroadcastAddress (Frame)) {
    BumpCounter (REG_TX_BROADCAST);
  } else if ((Frame[0] & 1) != 0) {
    BumpCounter (REG_TX_MULTICAST);
  }
}

}  // namespace TarnModel
