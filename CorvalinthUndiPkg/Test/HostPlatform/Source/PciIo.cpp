/** @file
  EFI_PCI_IO_PROTOCOL of a host PCI function: attributes, location,
  configuration space and BAR 0 through the backend, DMA buffers and
  mappings whose device addresses lie in a bus address window apart from
  host memory, so that a driver that programs a host address into the device
  makes the device miss.
**/

#include <algorithm>
#include <cstring>
#include <sstream>

#include "PciIoDevice.h"

extern "C" {
#include <IndustryStandard/Pci.h>
}

namespace TarnHost {

namespace {

/// Bus address windows: below 4 GiB for plain mappings, above it with dual address cycles enabled.
constexpr uint64_t  DEVICE_WINDOW_32 = 0x80000000ULL;
constexpr uint64_t  DEVICE_WINDOW_64 = 0x0000004000000000ULL;
// Conventional configuration space; ConfigAccess refuses anything beyond it.
constexpr UINT32    CONFIG_SPACE_BYTES = 0x100;
// Appears only in the resource descriptor of GetBarAttributes. Register accesses name a BAR and an
// offset and do not use this address.
constexpr uint64_t  BAR0_BASE        = 0xC0000000ULL;
// This BAR can be queried through GetBarAttributes, but the I/O access services refuse to read or
// write it.
constexpr uint64_t  IO_BAR_INDEX     = 2;
constexpr uint64_t  IO_BAR_BASE      = 0xE000;
constexpr uint64_t  IO_BAR_SIZE      = 32;
constexpr UINT64    DEFAULT_SUPPORTED = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                                        EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

// The cast works only while Protocol is the first member of PciIoInstance, so that a pointer to
// the protocol is also a pointer to the instance.
PciFunctionImpl &
Of (
  EFI_PCI_IO_PROTOCOL  *This
  )
{
  return *reinterpret_cast<PciIoInstance *>(This)->Owner;
}

// The width enumeration runs in groups of four, plain, FIFO and fill, each ordered 8, 16, 32, 64
// bits. The low two bits therefore give the size: EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, and 1
// << 2 is 4 bytes.
UINTN
WidthBytes (
  EFI_PCI_IO_PROTOCOL_WIDTH  Width
  )
{
  return static_cast<UINTN>(1) << (Width & 0x03);
}

// FIFO widths keep the device offset fixed while the buffer pointer advances.
bool
FifoWidth (
  EFI_PCI_IO_PROTOCOL_WIDTH  Width
  )
{
  return (Width >= EfiPciIoWidthFifoUint8) && (Width <= EfiPciIoWidthFifoUint64);
}

// Fill widths keep the buffer pointer fixed while the device offset advances, so one value is
// repeated over a range.
bool
FillWidth (
  EFI_PCI_IO_PROTOCOL_WIDTH  Width
  )
{
  return (Width >= EfiPciIoWidthFillUint8) && (Width <= EfiPciIoWidthFillUint64);
}

EFI_STATUS EFIAPI
PollMemThunk (EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64, UINT64 *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
IoAccessThunk (EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *)
{
  return EFI_UNSUPPORTED;
}

// The thunks that reach the object share this pattern: an injected fault returns its status and
// the method is not called, so there is no side effect and no complaint. Status is read only when
// InjectFault returned true.
EFI_STATUS EFIAPI
MemReadThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoMemRead, &Status) ? Status : Of (This).MemAccess (false, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI
MemWriteThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoMemWrite, &Status) ? Status : Of (This).MemAccess (true, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI
ConfigReadThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoConfigRead, &Status) ? Status : Of (This).ConfigAccess (false, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI
ConfigWriteThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoConfigWrite, &Status) ? Status : Of (This).ConfigAccess (true, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI
CopyMemThunk (EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN)
{
  return EFI_UNSUPPORTED;
}

// An injected failure leaves a prepared short or zero-address mapping armed for the next call that
// gets through.
EFI_STATUS EFIAPI
MapThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoMap, &Status) ? Status : Of (This).Map (Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

// After an injected failure the mapping is still live, and CheckLeaks counts it unless the caller
// unmaps it again.
EFI_STATUS EFIAPI
UnmapThunk (EFI_PCI_IO_PROTOCOL *This, VOID *Mapping)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoUnmap, &Status) ? Status : Of (This).Unmap (Mapping);
}

EFI_STATUS EFIAPI
AllocateBufferThunk (EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoAllocateBuffer, &Status) ? Status : Of (This).AllocateBuffer (Type, MemoryType, Pages, HostAddress, Attributes);
}

EFI_STATUS EFIAPI
FreeBufferThunk (EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoFreeBuffer, &Status) ? Status : Of (This).FreeBuffer (Pages, HostAddress);
}

EFI_STATUS EFIAPI
FlushThunk (EFI_PCI_IO_PROTOCOL *This)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoFlush, &Status) ? Status : Of (This).Flush ();
}

EFI_STATUS EFIAPI
GetLocationThunk (EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoGetLocation, &Status) ? Status : Of (This).GetLocation (Segment, Bus, Device, Function);
}

EFI_STATUS EFIAPI
AttributesThunk (EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes, UINT64 *Result)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoAttributes, &Status) ? Status : Of (This).Attributes (Operation, Attributes, Result);
}

EFI_STATUS EFIAPI
GetBarAttributesThunk (EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports, VOID **Resources)
{
  EFI_STATUS  Status;

  return InjectFault (Service::PciIoGetBarAttributes, &Status) ? Status : Of (This).GetBarAttributes (BarIndex, Supports, Resources);
}

EFI_STATUS EFIAPI
SetBarAttributesThunk (EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *)
{
  return EFI_UNSUPPORTED;
}

#pragma pack(1)
// The nodes must follow each other without gaps, because a reader steps from one to the next by
// the length in the header. Packed, they take 12 + 6 + 4 = 22 bytes.
struct PciControllerPath {
  ACPI_HID_DEVICE_PATH        Root;
  PCI_DEVICE_PATH             Pci;
  EFI_DEVICE_PATH_PROTOCOL    End;
};
#pragma pack()

// The length is a 16-bit little-endian value in two bytes and includes the node header: 12 is
// stored as 0C 00.
void
SetNodeLength (
  EFI_DEVICE_PATH_PROTOCOL  &Node,
  size_t                    Length
  )
{
  Node.Length[0] = static_cast<UINT8>(Length & 0xFF);
  Node.Length[1] = static_cast<UINT8>(Length >> 8);
}

void
Complain (
  const std::string  &What
  )
{
  Platform::Get ().Complain (What);
}

}

// Fills the protocol table, builds the device path and installs both on one handle. Raw pointers
// to mInstance and to the data of mDevicePath are handed out here, so the object must not be moved
// or copied, nor the vector resized, while the interfaces are installed. No attribute is enabled
// at the start, so the driver has to enable bus mastering before the device can do DMA.
PciFunctionImpl::PciFunctionImpl (
  std::unique_ptr<PciBackend>  Backend,
  const PciLocation            &Location
  ) : mHandle (nullptr), mBackend (std::move (Backend)), mLocation (Location), mSupported (DEFAULT_SUPPORTED), mCurrent (0),
  mNextDevicePage (0), mShortMapLimit (0), mShortMapArmed (false), mZeroMapArmed (false), mFlushes (0)
{
  std::memset (&mInstance, 0, sizeof (mInstance));
  mInstance.Owner                    = this;
  EFI_PCI_IO_PROTOCOL  &Protocol     = mInstance.Protocol;
  Protocol.PollMem                   = PollMemThunk;
  // PollIo has the same signature as PollMem, so one thunk refuses both.
  Protocol.PollIo                    = PollMemThunk;
  Protocol.Mem.Read                  = MemReadThunk;
  Protocol.Mem.Write                 = MemWriteThunk;
  Protocol.Io.Read                   = IoAccessThunk;
  Protocol.Io.Write                  = IoAccessThunk;
  Protocol.Pci.Read                  = ConfigReadThunk;
  Protocol.Pci.Write                 = ConfigWriteThunk;
  Protocol.CopyMem                   = CopyMemThunk;
  Protocol.Map                       = MapThunk;
  Protocol.Unmap                     = UnmapThunk;
  Protocol.AllocateBuffer            = AllocateBufferThunk;
  Protocol.FreeBuffer                = FreeBufferThunk;
  Protocol.Flush                     = FlushThunk;
  Protocol.GetLocation               = GetLocationThunk;
  Protocol.Attributes                = AttributesThunk;
  Protocol.GetBarAttributes          = GetBarAttributesThunk;
  Protocol.SetBarAttributes          = SetBarAttributesThunk;

  mDevicePath.resize (sizeof (PciControllerPath));
  auto  *Path = reinterpret_cast<PciControllerPath *>(mDevicePath.data ());
  Path->Root.Header.Type    = ACPI_DEVICE_PATH;
  Path->Root.Header.SubType = ACPI_DP;
  SetNodeLength (Path->Root.Header, sizeof (Path->Root));
  // The root bridge is named by PNP0A03, and the segment serves as its UID.
  Path->Root.HID           = EISA_PNP_ID (0x0A03);
  Path->Root.UID           = static_cast<UINT32>(Location.Segment);
  Path->Pci.Header.Type    = HARDWARE_DEVICE_PATH;
  Path->Pci.Header.SubType = HW_PCI_DP;
  SetNodeLength (Path->Pci.Header, sizeof (Path->Pci));
  Path->Pci.Function = static_cast<UINT8>(Location.Function);
  Path->Pci.Device   = static_cast<UINT8>(Location.Device);
  Path->End.Type     = END_DEVICE_PATH_TYPE;
  Path->End.SubType  = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetNodeLength (Path->End, END_DEVICE_PATH_LENGTH);

  InstallInterface (&mHandle, &gEfiPciIoProtocolGuid, &mInstance.Protocol);
  InstallInterface (&mHandle, &gEfiDevicePathProtocolGuid, mDevicePath.data ());
  // The function belongs to the platform, not to the driver under test, so its interfaces join the
  // baseline even if it is added after RecordBaseline. The entries use mHandle and must follow the
  // installation that sets it.
  St ().BaselineInterfaces.insert ({ mHandle, gEfiPciIoProtocolGuid, &mInstance.Protocol });
  St ().BaselineInterfaces.insert ({ mHandle, gEfiDevicePathProtocolGuid, mDevicePath.data () });
}

EFI_HANDLE
PciFunctionImpl::Handle (
  ) const
{
  return mHandle;
}

EFI_PCI_IO_PROTOCOL *
PciFunctionImpl::PciIo (
  )
{
  return &mInstance.Protocol;
}

EFI_DEVICE_PATH_PROTOCOL *
PciFunctionImpl::DevicePath (
  ) const
{
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(mDevicePath.data ()));
}

PciBackend &
PciFunctionImpl::Backend (
  )
{
  return *mBackend;
}

// Limits later Attributes calls only; bits already enabled stay enabled.
void
PciFunctionImpl::SetSupportedAttributes (
  UINT64  Supported
  )
{
  mSupported = Supported;
}

UINT64
PciFunctionImpl::CurrentAttributes (
  ) const
{
  return mCurrent;
}

// Changes what GetLocation reports. The device path keeps the location given to the constructor.
void
PciFunctionImpl::SetLocation (
  const PciLocation  &Location
  )
{
  mLocation = Location;
}

// Applies to one mapping: Map clears the flag when it uses the limit. The flag is separate from
// the limit so that a limit of 0 can be armed too.
void
PciFunctionImpl::ShortenNextMap (
  UINTN  MaxBytes
  )
{
  mShortMapLimit = MaxBytes;
  mShortMapArmed = true;
}

// Applies to one mapping. Address zero is a valid result of Map, so a driver must not take it to
// mean that nothing is mapped.
void
PciFunctionImpl::MapNextAtDeviceAddressZero (
  )
{
  mZeroMapArmed = true;
}

size_t
PciFunctionImpl::OutstandingMappings (
  ) const
{
  return mMappings.size ();
}

size_t
PciFunctionImpl::FlushCount (
  ) const
{
  return mFlushes;
}

// Carries the enabled attributes over to the device's command register. The register is read first
// so that the other bits survive: 0x0140 with memory and bus master enabled becomes 0x0146. The
// remaining attributes have no bit here and live in mCurrent alone.
void
PciFunctionImpl::WriteCommandRegister (
  )
{
  UINT16  Command = 0;

  mBackend->ConfigRead (PCI_COMMAND_OFFSET, &Command, sizeof (Command));
  Command &= static_cast<UINT16>(~(EFI_PCI_COMMAND_IO_SPACE | EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER));
  if ((mCurrent & EFI_PCI_IO_ATTRIBUTE_IO) != 0) {
    Command |= EFI_PCI_COMMAND_IO_SPACE;
  }

  if ((mCurrent & EFI_PCI_IO_ATTRIBUTE_MEMORY) != 0) {
    Command |= EFI_PCI_COMMAND_MEMORY_SPACE;
  }

  if ((mCurrent & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) != 0) {
    Command |= EFI_PCI_COMMAND_BUS_MASTER;
  }

  mBackend->ConfigWrite (PCI_COMMAND_OFFSET, &Command, sizeof (Command));
}

// Get and Supported need Result; Set, Enable and Disable do not touch it. Set replaces the whole
// mask, so Set with 0 turns everything off, while Enable and Disable change only the bits named.
EFI_STATUS
PciFunctionImpl::Attributes (
  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION  Operation,
  UINT64                                   Attributes,
  UINT64                                   *Result
  )
{
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      *Result = (Operation == EfiPciIoAttributeOperationGet) ? mCurrent : mSupported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // The whole request is checked before anything changes: one unsupported bit refuses the
      // call, for Disable as well, and leaves both mCurrent and the command register as they were.
      if ((Attributes & ~mSupported) != 0) {
        return EFI_UNSUPPORTED;
      }

      if (Operation == EfiPciIoAttributeOperationSet) {
        mCurrent = Attributes;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        mCurrent |= Attributes;
      } else {
        mCurrent &= ~Attributes;
      }

      WriteCommandRegister ();
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS
PciFunctionImpl::GetLocation (
  UINTN  *Segment,
  UINTN  *Bus,
  UINTN  *Device,
  UINTN  *Function
  )
{
  if ((Segment == nullptr) || (Bus == nullptr) || (Device == nullptr) || (Function == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Segment  = mLocation.Segment;
  *Bus      = mLocation.Bus;
  *Device   = mLocation.Device;
  *Function = mLocation.Function;
  return EFI_SUCCESS;
}

EFI_STATUS
PciFunctionImpl::ConfigAccess (
  bool                       Write,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT32                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  // The mask catches the 64-bit form of the plain, FIFO and fill widths alike; configuration
  // accesses go up to 32 bits.
  if ((Buffer == nullptr) || (Width >= EfiPciIoWidthMaximum) || ((Width & 0x03) == EfiPciIoWidthUint64)) {
    return EFI_INVALID_PARAMETER;
  }

  const UINTN  Bytes = WidthBytes (Width);
  // Bytes is a power of two, so the mask tests natural alignment. One 16-bit access at 0xFE ends
  // exactly at 0x100 and passes; two of them would end at 0x102 and are refused.
  if (((Offset & (Bytes - 1)) != 0) || (Offset + Bytes * Count > CONFIG_SPACE_BYTES)) {
    return EFI_UNSUPPORTED;
  }

  auto  *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    // For three 16-bit accesses at 0x10, a plain width visits 0x10, 0x12 and 0x14 with three
    // values, a FIFO width visits 0x10 three times, and a fill width writes the first value to all
    // three offsets.
    const UINT32  Where  = FifoWidth (Width) ? Offset : static_cast<UINT32>(Offset + Index * Bytes);
    uint8_t       *Value = FillWidth (Width) ? Data : Data + Index * Bytes;
    if (Write) {
      mBackend->ConfigWrite (Where, Value, static_cast<uint32_t>(Bytes));
    } else {
      mBackend->ConfigRead (Where, Value, static_cast<uint32_t>(Bytes));
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
PciFunctionImpl::MemAccess (
  bool                       Write,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  if ((Buffer == nullptr) || (Width >= EfiPciIoWidthMaximum)) {
    return EFI_INVALID_PARAMETER;
  }

  if (BarIndex != 0) {
    return EFI_UNSUPPORTED;
  }

  // The mask lets the plain, FIFO and fill forms of 32 bits through. Other sizes leave a complaint
  // besides the status, so a driver that ignores the error is still noticed.
  if ((Width & 0x03) != EfiPciIoWidthUint32) {
    Complain ("BAR 0 accessed with a width other than 32 bits");
    return EFI_UNSUPPORTED;
  }

  // Offsets count bytes, Count counts registers: 2 registers at offset 8 reach up to byte 16,
  // which may equal the BAR size but not exceed it.
  if (((Offset & 3) != 0) || (Offset + 4 * Count > mBackend->Bar0Size ())) {
    return EFI_UNSUPPORTED;
  }

  auto  *Data = static_cast<UINT32 *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    const uint32_t  Where = static_cast<uint32_t>(FifoWidth (Width) ? Offset : Offset + Index * 4);
    UINT32          *Value = FillWidth (Width) ? Data : Data + Index;
    if (Write) {
      mBackend->MmioWrite32 (Where, *Value);
    } else {
      *Value = mBackend->MmioRead32 (Where);
    }
  }

  return EFI_SUCCESS;
}

// Either output may be null, but not both. The resource list is a pool block that passes to the
// caller, who has to free it with FreePool; otherwise CheckLeaks reports it.
EFI_STATUS
PciFunctionImpl::GetBarAttributes (
  UINT8   BarIndex,
  UINT64  *Supports,
  VOID    **Resources
  )
{
  if ((Supports == nullptr) && (Resources == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((BarIndex != 0) && (BarIndex != IO_BAR_INDEX)) {
    return EFI_UNSUPPORTED;
  }

  if (Supports != nullptr) {
    *Supports = (BarIndex == 0) ? (mSupported & (EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED | EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE)) : 0;
  }

  if (Resources != nullptr) {
    const size_t  Size = sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + sizeof (EFI_ACPI_END_TAG_DESCRIPTOR);
    auto          *Block = static_cast<uint8_t *>(AllocatePoolBlock (Size));
    // Fresh pool holds the fill pattern, so the fields not set below, the checksum of the end tag
    // among them, have to be cleared here.
    std::memset (Block, 0, Size);
    auto  *Descriptor = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(Block);
    Descriptor->Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    // The length leaves out the descriptor's first three bytes, the tag and the length field
    // itself: 46 bytes in all give 43.
    Descriptor->Len  = sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
    if (BarIndex == 0) {
      Descriptor->ResType               = ACPI_ADDRESS_SPACE_TYPE_MEM;
      Descriptor->AddrSpaceGranularity  = 64;
      Descriptor->AddrRangeMin          = BAR0_BASE;
      Descriptor->AddrLen               = mBackend->Bar0Size ();
    } else {
      Descriptor->ResType              = ACPI_ADDRESS_SPACE_TYPE_IO;
      Descriptor->AddrSpaceGranularity = 16;
      Descriptor->AddrRangeMin         = IO_BAR_BASE;
      Descriptor->AddrLen              = IO_BAR_SIZE;
    }

    // The upper bound is inclusive: the I/O BAR at 0xE000 with 32 bytes ends at 0xE01F.
    Descriptor->AddrRangeMax = Descriptor->AddrRangeMin + Descriptor->AddrLen - 1;
    auto  *End = reinterpret_cast<EFI_ACPI_END_TAG_DESCRIPTOR *>(Block + sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR));
    End->Desc  = ACPI_END_TAG_DESCRIPTOR;
    *Resources = Block;
  }

  return EFI_SUCCESS;
}

// Pages come from the common allocator, filled with its pattern and not zeroed, and are also
// entered in mBuffers, which is how Map recognises memory fit for a common buffer.
EFI_STATUS
PciFunctionImpl::AllocateBuffer (
  EFI_ALLOCATE_TYPE  Type,
  EFI_MEMORY_TYPE    MemoryType,
  UINTN              Pages,
  VOID               **HostAddress,
  UINT64             Attributes
  )
{
  const UINT64  Allowed = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

  if ((Attributes & ~Allowed) != 0) {
    return EFI_UNSUPPORTED;
  }

  if ((HostAddress == nullptr) || ((Type != AllocateAnyPages) && (Type != AllocateMaxAddress)) ||
      ((MemoryType != EfiBootServicesData) && (MemoryType != EfiRuntimeServicesData)))
  {
    return EFI_INVALID_PARAMETER;
  }

  // The complaint does not stop the call; the allocation goes ahead.
  if (St ().ExitBootServicesDone) {
    Complain ("PciIo.AllocateBuffer called after ExitBootServices");
  }

  void        *Address;
  EFI_STATUS  Status = AllocatePagesFor ("PciIo.AllocateBuffer", MemoryType, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mBuffers[static_cast<uint8_t *>(Address)] = Pages;
  *HostAddress                              = Address;
  return EFI_SUCCESS;
}

// Complaints about the time of the call or a live mapping do not prevent the release. The buffer
// stays in mBuffers when FreePagesFor refuses the address or the page count, so a corrected second
// call can still succeed.
EFI_STATUS
PciFunctionImpl::FreeBuffer (
  UINTN  Pages,
  VOID   *HostAddress
  )
{
  if (HostAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (St ().ExitBootServicesDone) {
    Complain ("PciIo.FreeBuffer called after ExitBootServices");
  }

  for (const auto &Entry : mMappings) {
    const DmaMapping  &Mapping = *Entry.second;
    // Looks at where the mapping starts: in a 2-page buffer a mapping at offset 0x1800 is caught,
    // one at offset 0x2000 lies behind it. One hit is enough, so the loop stops after the first
    // complaint.
    if ((Mapping.HostAddress >= HostAddress) && (Mapping.HostAddress < static_cast<uint8_t *>(HostAddress) + Pages * EFI_PAGE_SIZE)) {
      Complain ("PciIo.FreeBuffer of memory that is still mapped");
      break;
    }
  }

  EFI_STATUS  Status = FreePagesFor ("PciIo.AllocateBuffer", HostAddress, Pages);
  if (!EFI_ERROR (Status)) {
    mBuffers.erase (static_cast<uint8_t *>(HostAddress));
  }

  return Status;
}

// The range must lie within a single buffer; two buffers that happen to be adjacent do not count
// as one. In a 2-page buffer, 0x1000 bytes at offset 0x1000 fit and 0x1001 do not.
bool
PciFunctionImpl::InAllocatedBuffer (
  const uint8_t  *Address,
  UINTN          Bytes
  ) const
{
  for (const auto &Entry : mBuffers) {
    if ((Address >= Entry.first) && (Address + Bytes <= Entry.first + Entry.second * EFI_PAGE_SIZE)) {
      return true;
    }
  }

  return false;
}

// Read and write mappings work on a bounce copy taken here. What the driver changes in its buffer
// after Map does not reach the device, and what the device writes reaches the driver only in
// Unmap, so missing or misplaced calls become visible. Common buffers have no copy and are shared
// directly. On return NumberOfBytes may be smaller than requested, and the driver has to map the
// rest separately.
EFI_STATUS
PciFunctionImpl::Map (
  EFI_PCI_IO_PROTOCOL_OPERATION  Operation,
  VOID                           *HostAddress,
  UINTN                          *NumberOfBytes,
  EFI_PHYSICAL_ADDRESS           *DeviceAddress,
  VOID                           **Mapping
  )
{
  if ((Operation >= EfiPciIoOperationMaximum) || (HostAddress == nullptr) || (NumberOfBytes == nullptr) ||
      (DeviceAddress == nullptr) || (Mapping == nullptr))
  {
    return EFI_INVALID_PARAMETER;
  }

  auto   *Host  = static_cast<uint8_t *>(HostAddress);
  UINTN  Bytes  = *NumberOfBytes;
  // Tested with the requested length, before a prepared limit cuts it.
  if ((Operation == EfiPciIoOperationBusMasterCommonBuffer) && !InAllocatedBuffer (Host, Bytes)) {
    Complain ("PciIo.Map of a common buffer that PciIo.AllocateBuffer did not provide");
    return EFI_UNSUPPORTED;
  }

  if (mShortMapArmed) {
    mShortMapArmed = false;
    Bytes          = std::min (Bytes, mShortMapLimit);
  }

  auto  Record = std::make_unique<DmaMapping> ();
  Record->Operation = Operation;
  Record->HostAddress = Host;
  Record->Bytes       = Bytes;
  // The window follows the attribute at the time of the call; mappings made earlier keep their
  // addresses.
  const uint64_t  Window = ((mCurrent & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0) ? DEVICE_WINDOW_64 : DEVICE_WINDOW_32;
  const uint64_t  InPage = reinterpret_cast<uint64_t>(Host) & (EFI_PAGE_SIZE - 1);
  // The offset within the page is kept: a host address ending in 0x234 on the first device page of
  // the lower window gives 0x80000234. An armed zero mapping drops this offset too.
  Record->DeviceAddress = mZeroMapArmed ? 0 : Window + mNextDevicePage * EFI_PAGE_SIZE + InPage;
  mZeroMapArmed         = false;
  // Counts the pages touched and adds one that stays unmapped, so a device running past the end
  // misses. Offset 0x234 with 0x1000 bytes touches 2 pages, and the next mapping starts 3 pages
  // on. The number only grows, so the address of an ended mapping is not handed out again from the
  // window.
  mNextDevicePage      += (InPage + Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE + 1;
  if (Operation != EfiPciIoOperationBusMasterCommonBuffer) {
    Record->Bounce.assign (Host, Host + Bytes);
  }

  *NumberOfBytes = Bytes;
  *DeviceAddress = Record->DeviceAddress;
  *Mapping       = Record.get ();
  // The map owns the record, and its address is both the key and the token given to the driver.
  // std::move only casts; Record is emptied by the assignment, after the key has been taken.
  mMappings[Record.get ()] = std::move (Record);
  return EFI_SUCCESS;
}

// The token is only compared with the keys, not dereferenced, so unmapping twice ends in a
// complaint instead of an access to a released record.
EFI_STATUS
PciFunctionImpl::Unmap (
  VOID  *Mapping
  )
{
  auto  Found = mMappings.find (static_cast<DmaMapping *>(Mapping));

  if (Found == mMappings.end ()) {
    Complain ("PciIo.Unmap of a mapping that is not live");
    return EFI_INVALID_PARAMETER;
  }

  const DmaMapping  &Record = *Found->second;
  // Only here does the device's data become visible in host memory. The whole copy goes back, so
  // bytes the device did not write return to what they held at Map time. This has to happen before
  // the erase, which destroys the copy.
  if (Record.Operation == EfiPciIoOperationBusMasterWrite) {
    std::copy (Record.Bounce.begin (), Record.Bounce.end (), Record.HostAddress);
  }

  mMappings.erase (Found);
  return EFI_SUCCESS;
}

// Device writes are not held back in this platform, so there is nothing to push out; the count
// lets a test see that the driver called.
EFI_STATUS
PciFunctionImpl::Flush (
  )
{
  mFlushes++;
  return EFI_SUCCESS;
}

// The whole range has to fit in one mapping, so a transfer that starts inside and runs over the
// end is not found. A null result is what turns a wrong device address into a complaint.
DmaMapping *
PciFunctionImpl::FindDeviceRange (
  uint64_t  DeviceAddress,
  uint32_t  Length
  )
{
  for (auto &Entry : mMappings) {
    DmaMapping  &Mapping = *Entry.second;
    if ((DeviceAddress >= Mapping.DeviceAddress) && (DeviceAddress + Length <= Mapping.DeviceAddress + Mapping.Bytes)) {
      return &Mapping;
    }
  }

  return nullptr;
}

// Serves a read by the device, that is, host to device. On failure it leaves a complaint and
// returns false without touching Buffer.
bool
PciFunctionImpl::DmaRead (
  uint64_t  DeviceAddress,
  void      *Buffer,
  uint32_t  Length
  )
{
  if ((mCurrent & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) == 0) {
    Complain ("device read while bus mastering is disabled");
    return false;
  }

  DmaMapping  *Mapping = FindDeviceRange (DeviceAddress, Length);
  // A mapping for bus master writes is no source for a device read; read and common buffer
  // mappings are.
  if ((Mapping == nullptr) || (Mapping->Operation == EfiPciIoOperationBusMasterWrite)) {
    std::ostringstream  Text;
    Text << "device read of " << Length << " bytes at device address 0x" << std::hex << DeviceAddress << " outside a readable mapping";
    Complain (Text.str ());
    return false;
  }

  const uint64_t  Offset = DeviceAddress - Mapping->DeviceAddress;
  // An empty bounce copy marks a common buffer, where the device sees the driver's latest writes.
  // The offset carries over: device address 0x80000240 in a mapping at 0x80000234 is byte 12 of
  // either.
  const uint8_t   *From  = Mapping->Bounce.empty () ? Mapping->HostAddress + Offset : Mapping->Bounce.data () + Offset;
  std::memcpy (Buffer, From, Length);
  return true;
}

// The mirror of DmaRead: write and common buffer mappings accept the data, read mappings do not.
// With a bounce copy the driver sees nothing until Unmap.
bool
PciFunctionImpl::DmaWrite (
  uint64_t    DeviceAddress,
  const void  *Buffer,
  uint32_t    Length
  )
{
  if ((mCurrent & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) == 0) {
    Complain ("device write while bus mastering is disabled");
    return false;
  }

  DmaMapping  *Mapping = FindDeviceRange (DeviceAddress, Length);
  if ((Mapping == nullptr) || (Mapping->Operation == EfiPciIoOperationBusMasterRead)) {
    std::ostringstream  Text;
    Text << "device write of " << Length << " bytes at device address 0x" << std::hex << DeviceAddress << " outside a writable mapping";
    Complain (Text.str ());
    return false;
  }

  const uint64_t  Offset = DeviceAddress - Mapping->DeviceAddress;
  uint8_t         *To    = Mapping->Bounce.empty () ? Mapping->HostAddress + Offset : Mapping->Bounce.data () + Offset;
  std::memcpy (To, Buffer, Length);
  return true;
}

PciFunction &
Platform::AddPciFunction (
  std::unique_ptr<PciBackend>  Backend,
  const PciLocation            &Location
  )
{
  // The function is held by pointer, so the returned reference and the Owner pointer in its
  // instance stay valid when the container grows.
  mState->PciFunctions.push_back (std::make_unique<PciFunctionImpl>(std::move (Backend), Location));
  return *mState->PciFunctions.back ();
}

}
