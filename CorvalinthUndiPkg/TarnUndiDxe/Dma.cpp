/** @file
  Bus-master buffers of a port, obtained and mapped through its PCI I/O
  protocol, and the table of the port's four long-lived ones.
**/

#include "TarnUndi.h"

/**
  Allocates pages for Buffer->Size bytes and maps them as a common buffer.

  @param[in]     PciIo   The port's PCI I/O protocol.
  @param[in,out] Buffer  The record; Size set by the caller.

  @retval EFI_SUCCESS            All four fields are set.
  @retval EFI_INVALID_PARAMETER  A NULL argument, a zero size, or no pages.
  @retval EFI_OUT_OF_RESOURCES   The mapping is shorter than the buffer.
  @return Map's status when it fails.  On every failure the record is left without pages.
**/
EFI_STATUS
AllocateDmaBuffer (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  DmaBuffer            *Buffer
  )
{
  if ((PciIo == NULL) || (Buffer == NULL) || (Buffer->Size == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST UINTN  Requested = Buffer->Size;
  CONST UINTN  Pages     = EFI_SIZE_TO_PAGES (Requested);
  VOID         *Host     = NULL;

  EFI_STATUS  Status = PciIo->AllocateBuffer (PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Host, 0);
  if (EFI_ERROR (Status) || (Host == NULL)) {
    Buffer->HostAddress = 0;
    Buffer->Size        = 0;
    return EFI_INVALID_PARAMETER;
  }

  Buffer->HostAddress = reinterpret_cast<UINT64>(Host);

  Status = PciIo->Map (
                    PciIo,
                    EfiPciIoOperationBusMasterCommonBuffer,
                    Host,
                    &Buffer->Size,
                    &Buffer->DeviceAddress,
                    &Buffer->Mapping
                    );
  if (!EFI_ERROR (Status) && (Buffer->Size != Requested)) {
    (VOID)UnmapDmaBuffer (PciIo, Buffer);
    Status = EFI_OUT_OF_RESOURCES;
  }

  if (EFI_ERROR (Status)) {
    PciIo->FreeBuffer (PciIo, Pages, Host);
    Buffer->HostAddress = 0;
    Buffer->Size        = 0;
    return Status;
  }

  return EFI_SUCCESS;
}

/**
  Removes a buffer's mapping; the pages stay.

  @param[in]     PciIo   The port's PCI I/O protocol.
  @param[in,out] Buffer  The record.

  @retval EFI_INVALID_PARAMETER  A NULL argument.
  @return Unmap's status; on success DeviceAddress and Mapping are cleared.
**/
EFI_STATUS
UnmapDmaBuffer (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  DmaBuffer            *Buffer
  )
{
  if ((PciIo == NULL) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS  Status = PciIo->Unmap (PciIo, Buffer->Mapping);
  if (Status == EFI_SUCCESS) {
    Buffer->DeviceAddress = 0;
    Buffer->Mapping       = NULL;
  }

  return Status;
}

/**
  Unmaps a buffer and gives its pages back.  After ExitBootServices the pages
  are kept: memory services are gone.

  @param[in]     PciIo   The port's PCI I/O protocol.
  @param[in,out] Buffer  An allocated and mapped record.

  @retval EFI_SUCCESS            The record is empty.
  @retval EFI_INVALID_PARAMETER  A NULL argument, or the record is not allocated and mapped.
  @return Unmap's status when it fails; nothing is freed then.
**/
EFI_STATUS
FreeDmaBuffer (
  EFI_PCI_IO_PROTOCOL  *PciIo,
  DmaBuffer            *Buffer
  )
{
  if ((PciIo == NULL) || (Buffer == NULL) ||
      (Buffer->Size == 0) || (Buffer->HostAddress == 0) || (Buffer->DeviceAddress == 0))
  {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS  Status = UnmapDmaBuffer (PciIo, Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!mExitBootServicesDone) {
    PciIo->FreeBuffer (PciIo, EFI_SIZE_TO_PAGES (Buffer->Size), reinterpret_cast<VOID *>(Buffer->HostAddress));
  }

  Buffer->HostAddress = 0;
  Buffer->Size        = 0;
  return EFI_SUCCESS;
}

namespace {

/// The port's long-lived bus-master buffers, in the order Start allocates and releases them.
struct PortDmaBufferLayout {
  DmaBuffer AdapterData::*Member;
  UINTN                   Size;
};

constexpr PortDmaBufferLayout  mPortDmaBuffers[] = {
  { &AdapterData::TxRing,      TX_RING_BYTES      },
  { &AdapterData::StatusBlock, STATUS_BLOCK_BYTES },
  { &AdapterData::RxRing,      RX_RING_BYTES      },
  { &AdapterData::RxBuffers,   RX_BUFFERS_BYTES   },
};

}  // namespace

/**
  Frees those of the port's long-lived buffers (transmit ring, status block,
  receive ring, receive buffers) that are mapped.

  @param[in,out] Adapter  The port's adapter state.
**/
VOID
ReleasePortDmaBuffers (
  AdapterData  *Adapter
  )
{
  for (CONST PortDmaBufferLayout &Entry : mPortDmaBuffers) {
    DmaBuffer  &Buffer = Adapter->*Entry.Member;
    if (Buffer.Mapping != NULL) {
      (VOID)FreeDmaBuffer (Adapter->PciIo, &Buffer);
    }
  }
}

/**
  Allocates the port's long-lived buffers, each of its fixed size.

  @param[in,out] Adapter  The port's adapter state, with PciIo set.

  @retval EFI_SUCCESS           All four buffers are allocated and mapped.
  @retval EFI_OUT_OF_RESOURCES  One failed; those allocated before it are freed again.
**/
EFI_STATUS
AllocatePortDmaBuffers (
  AdapterData  *Adapter
  )
{
  for (CONST PortDmaBufferLayout &Entry : mPortDmaBuffers) {
    DmaBuffer  &Buffer = Adapter->*Entry.Member;
    Buffer.Size = Entry.Size;
    if (EFI_ERROR (AllocateDmaBuffer (Adapter->PciIo, &Buffer))) {
      ReleasePortDmaBuffers (Adapter);
      return EFI_OUT_OF_RESOURCES;
    }
  }

  return EFI_SUCCESS;
}
