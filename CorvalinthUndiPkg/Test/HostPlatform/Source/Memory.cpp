/** @file
  Pool and page allocation with accounting, and the memory helpers of the
  boot-services table. Pool is filled with a pattern on allocation and on
  release, so code that relies on zeroed pool or reads freed pool shows it.
**/

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "PlatformState.h"

namespace TarnHost {

namespace {

constexpr uint8_t  POOL_FILL    = 0xCC;
constexpr uint8_t  FREED_FILL   = 0xDD;
// Covers the shift of a block inside its storage, which is at most 8 bytes.
constexpr size_t   POOL_SLACK   = 16;

// Accepts the defined types except conventional and persistent memory, and the values from
// 0x70000000 up, which UEFI leaves to OEMs and OS loaders. The cast to unsigned keeps values with
// the top bit set from comparing as negative.
bool
ValidMemoryType (
  EFI_MEMORY_TYPE  Type
  )
{
  return (Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory) ||
         (static_cast<UINT32>(Type) >= 0x70000000U);
}

// Only records the complaint; the calling service still carries on with its work.
void
ComplainAfterExitBootServices (
  const char  *ServiceName
  )
{
  if (St ().ExitBootServicesDone) {
    St ().Complaints.push_back (std::string (ServiceName) + " called after ExitBootServices");
  }
}

}

// Releases what a test left behind without complaining, so CheckLeaks has to run before it.
// Restarting the serial numbers makes the first allocation #1 again, so a number in a leak text
// can be matched with the same allocation in a rerun.
void
ResetMemory (
  )
{
  Platform::State  &S = St ();

  for (auto &Entry : S.Pool) {
    std::free (Entry.second.Storage);
  }

  for (auto &Entry : S.Pages) {
    std::free (Entry.second.Storage);
  }

  S.Pool.clear ();
  S.Pages.clear ();
  S.NextAllocationSerial = 0;
  S.PoolAlignmentOffset  = 8;
}

void
Platform::SetPoolAlignmentOffset (
  size_t  Offset
  )
{
  // The mask leaves 0 or 8. Storage is 16-byte aligned, so blocks start either on a 16-byte
  // boundary or 8 bytes past one, which shows up code that expects more than the 8-byte alignment
  // UEFI promises for pool.
  mState->PoolAlignmentOffset = Offset & 8;
}

size_t
Platform::OutstandingPoolBlocks (
  ) const
{
  return mState->Pool.size ();
}

size_t
Platform::OutstandingPoolBytes (
  ) const
{
  size_t  Bytes = 0;

  for (const auto &Entry : mState->Pool) {
    Bytes += Entry.second.Size;
  }

  return Bytes;
}

size_t
Platform::OutstandingPages (
  ) const
{
  size_t  Pages = 0;

  for (const auto &Entry : mState->Pages) {
    Pages += Entry.second.Pages;
  }

  return Pages;
}

namespace {

constexpr size_t  MAX_POOL_BLOCK_BYTES = size_t (1) << 30;

// Hands out a pointer into a larger storage block and records it in Pool under the pointer the
// caller sees. The storage pointer is kept in the record because std::free needs it. Pool and page
// allocations draw on the same serial counter, so the numbers give their common order.
void *
NewPoolBlock (
  EFI_MEMORY_TYPE  PoolType,
  size_t           Size
  )
{
  // A firmware's pool has no such amount: refuse it as the firmware would,
  // before the size wraps in the arithmetic below.
  if (Size > MAX_POOL_BLOCK_BYTES) {
    return nullptr;
  }

  // aligned_alloc is given a multiple of the alignment. A Size of 20 gives 51, rounded down to 48;
  // with the offset at 8 the block takes bytes 8 to 27.
  void  *Storage = std::aligned_alloc (16, (Size + POOL_SLACK + 15) & ~static_cast<size_t>(15));

  if (Storage == nullptr) {
    return nullptr;
  }

  uint8_t  *Block = static_cast<uint8_t *>(Storage) + St ().PoolAlignmentOffset;
  std::memset (Block, POOL_FILL, Size);
  St ().Pool[Block] = { Storage, Size, PoolType, ++St ().NextAllocationSerial };
  return Block;
}

}

// Allocates for the platform's own services. It passes by fault injection and the ExitBootServices
// complaint, but the block is accounted like the others and has to be freed by whoever receives
// it.
void *
AllocatePoolBlock (
  size_t  Size
  )
{
  return NewPoolBlock (EfiBootServicesData, Size);
}

EFI_STATUS
EFIAPI
HostAllocatePool (
  EFI_MEMORY_TYPE  PoolType,
  UINTN            Size,
  VOID             **Buffer
  )
{
  EFI_STATUS  Status;

  // An injected fault comes before the argument checks and the complaint, so the call then changes
  // nothing in the accounting here.
  if (InjectFault (Service::AllocatePool, &Status)) {
    return Status;
  }

  ComplainAfterExitBootServices ("AllocatePool");
  if ((Buffer == nullptr) || !ValidMemoryType (PoolType)) {
    return EFI_INVALID_PARAMETER;
  }

  void  *Block = NewPoolBlock (PoolType, Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostFreePool (
  VOID  *Buffer
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::FreePool, &Status)) {
    return Status;
  }

  ComplainAfterExitBootServices ("FreePool");
  // The lookup wants the exact pointer that was handed out; an address inside a block, a null
  // pointer or a block already freed ends in the complaint.
  auto  Found = St ().Pool.find (Buffer);
  if (Found == St ().Pool.end ()) {
    std::ostringstream  Text;
    Text << "FreePool of " << Buffer << ", which is not an allocated pool block";
    St ().Complaints.push_back (Text.str ());
    return EFI_INVALID_PARAMETER;
  }

  // The record supplies both the size and the storage pointer, so it is erased last.
  std::memset (Buffer, FREED_FILL, Found->second.Size);
  std::free (Found->second.Storage);
  St ().Pool.erase (Found);
  return EFI_SUCCESS;
}

// Common to the boot service and PciIo.AllocateBuffer. Owner is stored with the block, and
// FreePagesFor demands the same string, so pages must go back through the interface they came
// from.
EFI_STATUS
AllocatePagesFor (
  const std::string  &Owner,
  EFI_MEMORY_TYPE    Type,
  UINTN              Pages,
  void               **Address
  )
{
  if (Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }

  void  *Storage = std::aligned_alloc (EFI_PAGE_SIZE, Pages * EFI_PAGE_SIZE);
  if (Storage == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  std::memset (Storage, POOL_FILL, Pages * EFI_PAGE_SIZE);
  St ().Pages[reinterpret_cast<uint64_t>(Storage)] = { Storage, Pages, Type, ++St ().NextAllocationSerial, Owner };
  *Address                                         = Storage;
  return EFI_SUCCESS;
}

EFI_STATUS
FreePagesFor (
  const std::string  &Owner,
  void               *Address,
  UINTN              Pages
  )
{
  auto  Found = St ().Pages.find (reinterpret_cast<uint64_t>(Address));

  if ((Found == St ().Pages.end ()) || (Found->second.Owner != Owner)) {
    std::ostringstream  Text;
    Text << Owner << ": freeing pages at " << Address << ", which it did not allocate";
    St ().Complaints.push_back (Text.str ());
    return EFI_NOT_FOUND;
  }

  // A block is freed whole: giving back 1 page of a 3-page allocation is refused, and the
  // allocation stays on record.
  if (Found->second.Pages != Pages) {
    std::ostringstream  Text;
    Text << Owner << ": freeing " << Pages << " pages at " << Address << ", allocated as " << Found->second.Pages;
    St ().Complaints.push_back (Text.str ());
    return EFI_NOT_FOUND;
  }

  std::free (Found->second.Storage);
  St ().Pages.erase (Found);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostAllocatePages (
  EFI_ALLOCATE_TYPE     Type,
  EFI_MEMORY_TYPE       MemoryType,
  UINTN                 Pages,
  EFI_PHYSICAL_ADDRESS  *Memory
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::AllocatePages, &Status)) {
    return Status;
  }

  ComplainAfterExitBootServices ("AllocatePages");
  if ((Memory == nullptr) || (Type >= MaxAllocateType) || !ValidMemoryType (MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }

  // The host's allocator picks the address, so a request for a fixed one is answered as if that
  // range were taken.
  if (Type == AllocateAddress) {
    return EFI_NOT_FOUND;
  }

  void  *Address;
  Status = AllocatePagesFor ("AllocatePages", MemoryType, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The limit applies to the last byte of the range: two pages at 0x10000 end at 0x11FFF, which a
  // limit of 0x11FFF still admits. A block above the limit is given back before the call fails, so
  // it does not show up as a leak.
  if ((Type == AllocateMaxAddress) && (reinterpret_cast<uint64_t>(Address) + Pages * EFI_PAGE_SIZE - 1 > *Memory)) {
    FreePagesFor ("AllocatePages", Address, Pages);
    return EFI_NOT_FOUND;
  }

  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Address);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostFreePages (
  EFI_PHYSICAL_ADDRESS  Memory,
  UINTN                 Pages
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::FreePages, &Status)) {
    return Status;
  }

  ComplainAfterExitBootServices ("FreePages");
  // The owner string must match the one HostAllocatePages passes, or each release would be
  // refused.
  return FreePagesFor ("AllocatePages", reinterpret_cast<void *>(Memory), Pages);
}

EFI_STATUS
EFIAPI
HostGetMemoryMap (
  UINTN                  *MemoryMapSize,
  EFI_MEMORY_DESCRIPTOR  *MemoryMap,
  UINTN                  *MapKey,
  UINTN                  *DescriptorSize,
  UINT32                 *DescriptorVersion
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
HostCalculateCrc32 (
  VOID    *Data,
  UINTN   DataSize,
  UINT32  *Crc32
  )
{
  if ((Data == nullptr) || (Crc32 == nullptr) || (DataSize == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  *Crc32 = CalculateCrc32 (Data, DataSize);
  return EFI_SUCCESS;
}

VOID
EFIAPI
HostCopyMem (
  VOID   *Destination,
  VOID   *Source,
  UINTN  Length
  )
{
  // CopyMem has to cope with overlapping buffers, so memcpy would not do here.
  std::memmove (Destination, Source, Length);
}

VOID
EFIAPI
HostSetMem (
  VOID   *Buffer,
  UINTN  Size,
  UINT8  Value
  )
{
  // SetMem takes the size before the value, the reverse of memset.
  std::memset (Buffer, Value, Size);
}

}
