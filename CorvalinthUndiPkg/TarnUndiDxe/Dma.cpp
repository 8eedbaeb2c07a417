/** @file
  Bus-master buffers of a port, obtained and mapped through its PCI I/O protocol.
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
    UnmapDmaBuffer (PciIo, Buffer);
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
