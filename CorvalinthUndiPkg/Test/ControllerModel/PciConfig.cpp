/** @file
  PCI configuration space of the modelled function: identity, one 128 KiB
  memory BAR and a PCI Express capability whose Link Status sits at 0xB2.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

namespace {

constexpr uint32_t PCI_CONFIG_BYTES     = 256;
constexpr uint32_t PCI_COMMAND          = 0x04;
constexpr uint8_t  PCI_COMMAND_MEMORY   = 0x02;
constexpr uint8_t  PCI_COMMAND_MASTER   = 0x04;
constexpr uint32_t PCIE_CAPABILITY      = 0xA0;
constexpr uint32_t PCIE_LINK_STATUS     = 0xB2;

void
Put16 (
  uint8_t   *Config,
  uint32_t  Offset,
  uint16_t  Value
  )
{
  Config[Offset]     = (uint8_t)Value;
  Config[Offset + 1] = (uint8_t)(Value >> 8);
}

/// Bits of each configuration byte that the driver may change.
uint8_t
WritableBits (
  uint32_t  Offset
  )
{
  switch (Offset) {
    case 0x04: return 0x47;   // I/O, memory, bus master, parity response
    case 0x05: return 0x05;   // SERR, interrupt disable
    case 0x0C: return 0xFF;   // cache line size
    case 0x0D: return 0xFF;   // latency timer
    case 0x12: return 0xFE;   // BAR 0: 128 KiB, so bits 16..0 are fixed
    case 0x13: return 0xFF;
    case 0x3C: return 0xFF;   // interrupt line
    case 0xA8: return 0xFF;   // PCI Express device control
    case 0xA9: return 0x7F;
    case 0xB0: return 0xFF;   // PCI Express link control
    case 0xB1: return 0x0F;
    default:   return 0x00;
  }
}

}  // namespace

void
Controller::InitPciConfig (
  void
  )
{
  uint8_t  *Config = mPciConfig;

  ZeroBytes (Config, sizeof (mPciConfig));
  Put16 (Config, 0x00, mConfig.VendorId);
  Put16 (Config, 0x02, mConfig.DeviceId);
  Put16 (Config, 0x06, 0x0010);          // capabilities list
  Config[0x08] = mConfig.RevisionId;
  Config[0x0B] = 0x02;                   // network controller
  Config[0x0E] = 0x80;                   // multi-function: two ports
  Put16 (Config, 0x2C, mConfig.SubsystemVendorId);
  Put16 (Config, 0x2E, mConfig.SubsystemId);
  Config[0x34] = PCIE_CAPABILITY;
  Config[0x3D] = 0x01;                   // INTA

  Config[PCIE_CAPABILITY]     = 0x10;    // PCI Express capability, last in the list
  Put16 (Config, PCIE_CAPABILITY + 0x02, 0x0002);
  Put16 (Config, PCIE_CAPABILITY + 0x0C, 0x0083);  // link capabilities: 8 GT/s, x8
  Put16 (Config, PCIE_LINK_STATUS, mConfig.PcieLinkStatus);
}

bool
Controller::BusMasterEnabled (
  void
  ) const
{
  return !mConfig.EnforceCommandRegister ||
         ((mPciConfig[PCI_COMMAND] & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER)) ==
          (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
}

void
Controller::ConfigRead (
  uint32_t  Offset,
  void      *Buffer,
  uint32_t  Length
  )
{
  uint8_t  *Bytes = static_cast<uint8_t *>(Buffer);

  for (uint32_t Index = 0; Index < Length; Index++) {
    uint64_t  Position = (uint64_t)Offset + Index;
    Bytes[Index] = (Position < PCI_CONFIG_BYTES) ? mPciConfig[Position] : 0xFF;
  }
}

void
Controller::ConfigWrite (
  uint32_t    Offset,
  const void  *Buffer,
  uint32_t    Length
  )
{
  const uint8_t  *Bytes = static_cast<const uint8_t *>(Buffer);

  for (uint32_t Index = 0; Index < Length; Index++) {
    uint64_t  Position = (uint64_t)Offset + Index;
    if (Position >= PCI_CONFIG_BYTES) {
      break;
    }

    uint8_t  Mask = WritableBits ((uint32_t)Position);
    mPciConfig[Position] = (uint8_t)((mPciConfig[Position] & ~Mask) | (Bytes[Index] & Mask));
  }
}

}  // namespace TarnModel
