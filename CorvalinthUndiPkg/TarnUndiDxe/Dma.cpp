/** @file
  Bus-master buffers of a port, obtained and mapped through its PCI I/O protocol.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
EFI_STATUS AllocateDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer) { return EFI_UNSUPPORTED; }
EFI_STATUS UnmapDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer) { return EFI_UNSUPPORTED; }
EFI_STATUS FreeDmaBuffer (EFI_PCI_IO_PROTOCOL *PciIo, DmaBuffer *Buffer) { return EFI_INVALID_PARAMETER; }
