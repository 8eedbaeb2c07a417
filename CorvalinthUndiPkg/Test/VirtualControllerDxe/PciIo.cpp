/** @file
  The EFI_PCI_IO_PROTOCOL of a virtual port: BAR 0 and the configuration
  space are the model's, DMA addresses are translated in one place
  (HostToDevice / DeviceToHost), and the model reaches host memory only
  through those addresses.
**/

#include "VirtualController.h"

namespace {

/// Where BAR 0 claims to be; nothing is decoded there, the model answers instead.
constexpr UINT64  VIRTUAL_BAR0_ADDRESS = 0xC0000000;

/// Attributes a plain memory-mapped bus-master function offers.
constexpr UINT64  VIRTUAL_SUPPORTED_ATTRIBUTES = EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                                 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                                                 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

// These two bits are what ApplyCommandRegister clears and then sets from Port->Attributes;
// together they make 0x2 | 0x4 = 0x0006.
constexpr UINT32  PCI_COMMAND_MEMORY_SPACE = BIT1;
constexpr UINT32  PCI_COMMAND_BUS_MASTER   = BIT2;
constexpr UINT32  PCI_COMMAND_REGISTER     = 0x04;

#pragma pack(1)
// Packed because callers walk this as a byte stream of ACPI descriptors: the end tag has to follow
// the address descriptor with no padding.
struct BAR_DESCRIPTORS {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR    Bar;
  EFI_ACPI_END_TAG_DESCRIPTOR          End;
};
#pragma pack()

// Steps back from the protocol member to the VIRTUAL_PORT around it, so it works only on the PciIo
// embedded in a port, not on a copy of the protocol structure. The signature check catches a
// foreign or released port, but only in builds where ASSERT is enabled.
VIRTUAL_PORT *
PortFromPciIo (
  EFI_PCI_IO_PROTOCOL  *PciIo
  )
{
  VIRTUAL_PORT  *Port = BASE_CR (PciIo, VIRTUAL_PORT, PciIo);

  ASSERT (Port->Signature == VIRTUAL_PORT_SIGNATURE);
  return Port;
}

//
// The bus view of host memory. Identity in firmware; every translation of
// the virtual controller goes through these two functions.
//
EFI_PHYSICAL_ADDRESS
HostToDevice (
  CONST VOID  *HostAddress
  )
{
  return (EFI_PHYSICAL_ADDRESS)(UINTN)HostAddress;
}

// Returns NULL for address 0, for a range whose end wraps, and for one ending beyond MAX_ADDRESS.
// For instance 0xFFFFFFFFFFFFFFF0 with Length 0x20 sums to 0x10, which is below the start and so
// is refused. The MAX_ADDRESS limit also keeps the cast to UINTN from cutting off address bits on
// a 32-bit build.
VOID *
DeviceToHost (
  UINT64  DeviceAddress,
  UINT32  Length
  )
{
  if ((DeviceAddress == 0) || (DeviceAddress + Length < DeviceAddress) ||
      (DeviceAddress + Length > MAX_ADDRESS))
  {
    return NULL;
  }

  return (VOID *)(UINTN)DeviceAddress;
}

// Context is ignored because the time comes from one clock shared by the ports;
// InitializeModelClock must have calibrated it before a port is initialized.
uint64_t
ModelNowUs (
  void  *Context
  )
{
  return ModelClockNowUs ();
}

// Read and write are named from the device's side: here the model fetches from host memory into
// its own Buffer. An address that DeviceToHost refuses gives false with nothing copied, so the
// model can treat it as a failed bus access.
bool
ModelDmaRead (
  void      *Context,
  uint64_t  DeviceAddress,
  void      *Buffer,
  uint32_t  Length
  )
{
  VOID  *Host = DeviceToHost (DeviceAddress, Length);

  if (Host == NULL) {
    return false;
  }

  CopyMem (Buffer, Host, Length);
  return true;
}

bool
ModelDmaWrite (
  void        *Context,
  uint64_t    DeviceAddress,
  const void  *Buffer,
  uint32_t    Length
  )
{
  VOID  *Host = DeviceToHost (DeviceAddress, Length);

  if (Host == NULL) {
    return false;
  }

  CopyMem (Host, Buffer, Length);
  return true;
}

// Context is the VIRTUAL_WIRE that InitializeVirtualPort stored in the host table, the same wire
// for each port of an adapter. The frame is only queued, because this runs inside a model call at
// raised TPL.
void
ModelWireTransmit (
  void           *Context,
  const uint8_t  *Frame,
  uint32_t       Length
  )
{
  WireQueueTransmit (static_cast<VIRTUAL_WIRE *>(Context), Frame, Length);
}

/**
  Element size and address step of a PCI I/O access width; FALSE for widths
  the model does not decode (BAR 0 is 32 bits wide).
**/
BOOLEAN
DecodeMmioWidth (
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT32                     *Step
  )
{
  switch (Width) {
    case EfiPciIoWidthUint32:
      *Step = 4;
      return TRUE;
    // FIFO and fill widths both stay on one register, hence step 0. They differ in the buffer:
    // FIFO advances through it, fill keeps using element 0, which the callers handle themselves.
    case EfiPciIoWidthFifoUint32:
    case EfiPciIoWidthFillUint32:
      *Step = 0;
      return TRUE;
    default:
      return FALSE;
  }
}

// Count 0 is refused first because Count - 1 below would underflow. Last is the offset just past
// the final register: four Uint32 accesses at 0x10 give 0x10 + 4 * 3 + 4 = 0x20. With step 0 it is
// 0x14 whatever the count, since only one register is touched.
BOOLEAN
MmioRangeValid (
  UINT8   BarIndex,
  UINT64  Offset,
  UINT32  Step,
  UINTN   Count
  )
{
  if ((BarIndex != 0) || (Count == 0) || ((Offset & 3) != 0)) {
    return FALSE;
  }

  UINT64  Last = Offset + (UINT64)Step * (Count - 1) + 4;
  return Last <= TarnModel::BAR0_BYTES;
}

// Width, buffer and range are checked before the port is looked up or the TPL raised, so a refused
// call never reaches the model. The TPL then stays raised for the whole burst, which keeps the
// frame pump from running between two elements.
EFI_STATUS
EFIAPI
VirtualMemRead (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  UINT32  Step;

  if ((Buffer == NULL) || !DecodeMmioWidth (Width, &Step)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!MmioRangeValid (BarIndex, Offset, Step, Count)) {
    return EFI_UNSUPPORTED;
  }

  VIRTUAL_PORT  *Port   = PortFromPciIo (This);
  UINT32        *Values = static_cast<UINT32 *>(Buffer);
  EFI_TPL       OldTpl  = EnterModel ();

  for (UINTN Index = 0; Index < Count; Index++) {
    UINT32  Value = Port->Model->MmioRead32 ((UINT32)(Offset + Step * Index));
    // A fill read still performs Count register reads, which matters if a read has side effects,
    // but the buffer holds one element and ends up with the last value.
    if (Width == EfiPciIoWidthFillUint32) {
      Values[0] = Value;
    } else {
      Values[Index] = Value;
    }
  }

  LeaveModel (OldTpl);
  return EFI_SUCCESS;
}

// Same checks and same critical section as VirtualMemRead. Elements are written one by one in
// ascending index order, so a FIFO write delivers the buffer to one register in sequence.
EFI_STATUS
EFIAPI
VirtualMemWrite (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  UINT32  Step;

  if ((Buffer == NULL) || !DecodeMmioWidth (Width, &Step)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!MmioRangeValid (BarIndex, Offset, Step, Count)) {
    return EFI_UNSUPPORTED;
  }

  VIRTUAL_PORT  *Port   = PortFromPciIo (This);
  UINT32        *Values = static_cast<UINT32 *>(Buffer);
  EFI_TPL       OldTpl  = EnterModel ();

  for (UINTN Index = 0; Index < Count; Index++) {
    // Fill repeats the first element Count times; the caller's buffer need not hold more than that
    // one.
    UINT32  Value = (Width == EfiPciIoWidthFillUint32) ? Values[0] : Values[Index];
    Port->Model->MmioWrite32 ((UINT32)(Offset + Step * Index), Value);
  }

  LeaveModel (OldTpl);
  return EFI_SUCCESS;
}

// Polls through VirtualMemRead, so the TPL is raised only for each single read and events can run
// during the stalls if the caller's TPL lets them. Result holds the latest value read, also when
// the poll times out.
EFI_STATUS
EFIAPI
VirtualPollMem (
  IN  EFI_PCI_IO_PROTOCOL        *This,
  IN  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN  UINT8                      BarIndex,
  IN  UINT64                     Offset,
  IN  UINT64                     Mask,
  IN  UINT64                     Value,
  IN  UINT64                     Delay,
  OUT UINT64                     *Result
  )
{
  if ((Result == NULL) || (Width != EfiPciIoWidthUint32)) {
    return EFI_INVALID_PARAMETER;
  }

  // Delay is in 100 ns units; poll every 10 us.
  UINT64  Polls = Delay / 100 + 1;
  // One stall of 10 us equals 100 units of Delay, so 1,000,000 units (100 ms) give 10,001 reads.
  // The extra one guarantees that the register is read once even for a Delay of 0.
  for (UINT64 Poll = 0; Poll < Polls; Poll++) {
    UINT32      Current;
    EFI_STATUS  Status = VirtualMemRead (This, Width, BarIndex, Offset, 1, &Current);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    *Result = Current;
    // Current is widened to 64 bits with zeros, so a Value with bits set above bit 31 cannot match
    // and the poll runs to its timeout.
    if ((Current & Mask) == Value) {
      return EFI_SUCCESS;
    }

    gBS->Stall (10);
  }

  return EFI_TIMEOUT;
}

EFI_STATUS
EFIAPI
VirtualPollIo (
  IN  EFI_PCI_IO_PROTOCOL        *This,
  IN  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN  UINT8                      BarIndex,
  IN  UINT64                     Offset,
  IN  UINT64                     Mask,
  IN  UINT64                     Value,
  IN  UINT64                     Delay,
  OUT UINT64                     *Result
  )
{
  // The port has no I/O BAR: GetBarAttributes describes BAR 0 as memory, and the supported
  // attributes contain no I/O decoding.
  return EFI_UNSUPPORTED;
}

// Serves as both Io.Read and Io.Write, which can share one function because neither touches the
// buffer.
EFI_STATUS
EFIAPI
VirtualIoAccess (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Bytes per element of a configuration access, or 0 for an unknown width.
**/
UINT32
ConfigElementBytes (
  EFI_PCI_IO_PROTOCOL_WIDTH  Width
  )
{
  switch (Width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    // FIFO and fill widths land here too, so CheckConfigAccess answers them with
    // EFI_INVALID_PARAMETER.
    default:
      return 0;
  }
}

/**
  Checks a configuration-space access: a known width, a buffer, an aligned
  offset and an end inside the 4 KiB space; gives the access's byte length.
**/
EFI_STATUS
CheckConfigAccess (
  IN  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN  UINT32                     Offset,
  IN  UINTN                      Count,
  IN  VOID                       *Buffer,
  OUT UINT32                     *Length
  )
{
  UINT32  Bytes = ConfigElementBytes (Width);

  if ((Buffer == NULL) || (Bytes == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // Bytes is a power of two, so Bytes - 1 masks the misaligned bits: a Uint16 access at 0x3 leaves
  // 1 and is refused. A Uint32 access at 0xFFC ends exactly at 0x1000 and passes with Count 1,
  // while Count 2 ends at 0x1004 and fails. The 64-bit sum keeps an offset near 4 GiB from
  // wrapping back into range.
  if (((Offset & (Bytes - 1)) != 0) || (Offset + (UINT64)Bytes * Count > 0x1000)) {
    return EFI_UNSUPPORTED;
  }

  *Length = (UINT32)(Bytes * Count);
  return EFI_SUCCESS;
}

// Unlike the BAR path, the whole access goes to the model as one run of Length bytes, not element
// by element. Length is set only when the check succeeds, so the early return has to stay ahead of
// its use.
EFI_STATUS
EFIAPI
VirtualConfigRead (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT32                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  UINT32      Length;
  EFI_STATUS  Status = CheckConfigAccess (Width, Offset, Count, Buffer, &Length);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  VIRTUAL_PORT  *Port  = PortFromPciIo (This);
  EFI_TPL       OldTpl = EnterModel ();

  Port->Model->ConfigRead (Offset, Buffer, Length);
  LeaveModel (OldTpl);
  return EFI_SUCCESS;
}

// A direct write to the command register does not update Port->Attributes. The next Set, Enable or
// Disable in VirtualAttributes therefore replaces its memory and bus-master bits with those of the
// attributes.
EFI_STATUS
EFIAPI
VirtualConfigWrite (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT32                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  UINT32      Length;
  EFI_STATUS  Status = CheckConfigAccess (Width, Offset, Count, Buffer, &Length);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  VIRTUAL_PORT  *Port  = PortFromPciIo (This);
  EFI_TPL       OldTpl = EnterModel ();

  Port->Model->ConfigWrite (Offset, Buffer, Length);
  LeaveModel (OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VirtualCopyMem (
  IN EFI_PCI_IO_PROTOCOL        *This,
  IN EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN UINT8                      DestBarIndex,
  IN UINT64                     DestOffset,
  IN UINT8                      SrcBarIndex,
  IN UINT64                     SrcOffset,
  IN UINTN                      Count
  )
{
  return EFI_UNSUPPORTED;
}

// NumberOfBytes is left as it came in: with an identity translation the full range is mapped at
// once, without a bounce buffer. Operation is checked for range only, since the three directions
// and their 64-bit forms need no different treatment here.
EFI_STATUS
EFIAPI
VirtualMap (
  IN     EFI_PCI_IO_PROTOCOL            *This,
  IN     EFI_PCI_IO_PROTOCOL_OPERATION  Operation,
  IN     VOID                           *HostAddress,
  IN OUT UINTN                          *NumberOfBytes,
  OUT    EFI_PHYSICAL_ADDRESS           *DeviceAddress,
  OUT    VOID                           **Mapping
  )
{
  if ((HostAddress == NULL) || (NumberOfBytes == NULL) || (DeviceAddress == NULL) ||
      (Mapping == NULL) || ((UINT32)Operation >= EfiPciIoOperationMaximum))
  {
    return EFI_INVALID_PARAMETER;
  }

  *DeviceAddress = HostToDevice (HostAddress);
  // The token only has to be non-NULL and come back to Unmap.
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}

// VirtualMap allocates nothing and copies nothing, so there is nothing to undo or write back.
EFI_STATUS
EFIAPI
VirtualUnmap (
  IN EFI_PCI_IO_PROTOCOL  *This,
  IN VOID                 *Mapping
  )
{
  return (Mapping == NULL) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VirtualAllocateBuffer (
  IN  EFI_PCI_IO_PROTOCOL  *This,
  IN  EFI_ALLOCATE_TYPE    Type,
  IN  EFI_MEMORY_TYPE      MemoryType,
  IN  UINTN                Pages,
  OUT VOID                 **HostAddress,
  IN  UINT64               Attributes
  )
{
  // These bits are accepted as hints and not passed on to the page allocator; any other bit fails
  // the call before memory is allocated.
  constexpr UINT64  LEGAL = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE |
                            EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                            EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

  if (HostAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if ((MemoryType != EfiBootServicesData) && (MemoryType != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((Attributes & ~LEGAL) != 0) {
    return EFI_UNSUPPORTED;
  }

  EFI_PHYSICAL_ADDRESS  Address;
  // Type is not used; any free pages will do, because HostToDevice can express every host address
  // as a device address.
  EFI_STATUS            Status = gBS->AllocatePages (AllocateAnyPages, MemoryType, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *HostAddress = (VOID *)(UINTN)Address;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VirtualFreeBuffer (
  IN EFI_PCI_IO_PROTOCOL  *This,
  IN UINTN                Pages,
  IN VOID                 *HostAddress
  )
{
  if (HostAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Pages must cover what VirtualAllocateBuffer obtained; the status of FreePages goes to the
  // caller unchanged.
  return gBS->FreePages ((EFI_PHYSICAL_ADDRESS)(UINTN)HostAddress, Pages);
}

EFI_STATUS
EFIAPI
VirtualFlush (
  IN EFI_PCI_IO_PROTOCOL  *This
  )
{
  // The model's DMA callbacks copy straight to and from host memory, so no posted writes are
  // waiting in between.
  return EFI_SUCCESS;
}

// The port index serves as the PCI function number and has to agree with the Pci node of the
// device path built in InitializeVirtualPort.
EFI_STATUS
EFIAPI
VirtualGetLocation (
  IN  EFI_PCI_IO_PROTOCOL  *This,
  OUT UINTN                *SegmentNumber,
  OUT UINTN                *BusNumber,
  OUT UINTN                *DeviceNumber,
  OUT UINTN                *FunctionNumber
  )
{
  if ((SegmentNumber == NULL) || (BusNumber == NULL) || (DeviceNumber == NULL) ||
      (FunctionNumber == NULL))
  {
    return EFI_INVALID_PARAMETER;
  }

  *SegmentNumber  = 0;
  *BusNumber      = VIRTUAL_PCI_BUS;
  *DeviceNumber   = VIRTUAL_PCI_DEVICE;
  *FunctionNumber = PortFromPciIo (This)->Index;
  return EFI_SUCCESS;
}

/**
  Mirror the memory and bus-master attributes into the model's command
  register, as a root bridge would.
**/
VOID
ApplyCommandRegister (
  VIRTUAL_PORT  *Port
  )
{
  UINT16   Command;
  EFI_TPL  OldTpl = EnterModel ();

  // Read, modify, write inside one critical section: the other command bits keep their value and
  // no other model access can slip in between. With both attributes set, a register reading 0x0000
  // is written back as 0x0006. The dual-address-cycle attribute has no bit here and lives only in
  // Port->Attributes.
  Port->Model->ConfigRead (PCI_COMMAND_REGISTER, &Command, sizeof (Command));
  Command &= (UINT16) ~(PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER);
  if ((Port->Attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) != 0) {
    Command |= PCI_COMMAND_MEMORY_SPACE;
  }

  if ((Port->Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) != 0) {
    Command |= PCI_COMMAND_BUS_MASTER;
  }

  Port->Model->ConfigWrite (PCI_COMMAND_REGISTER, &Command, sizeof (Command));
  LeaveModel (OldTpl);
}

// Get and Supported only report and need Result; the three changing operations leave Result
// untouched. They refuse unsupported bits before altering anything, so a failed call leaves both
// Port->Attributes and the command register as they were.
EFI_STATUS
EFIAPI
VirtualAttributes (
  IN  EFI_PCI_IO_PROTOCOL                      *This,
  IN  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION  Operation,
  IN  UINT64                                   Attributes,
  OUT UINT64                                   *Result OPTIONAL
  )
{
  VIRTUAL_PORT  *Port = PortFromPciIo (This);

  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == NULL) {
        return EFI_INVALID_PARAMETER;
      }

      *Result = (Operation == EfiPciIoAttributeOperationGet) ? Port->Attributes
                                                              : VIRTUAL_SUPPORTED_ATTRIBUTES;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      if ((Attributes & ~VIRTUAL_SUPPORTED_ATTRIBUTES) != 0) {
        return EFI_UNSUPPORTED;
      }

      if (Operation == EfiPciIoAttributeOperationSet) {
        Port->Attributes = Attributes;
      } else if (Operation == EfiPciIoAttributeOperationEnable) {
        Port->Attributes |= Attributes;
      } else {
        Port->Attributes &= ~Attributes;
      }

      // Must follow the update above, because the register bits are derived from the new
      // Port->Attributes.
      ApplyCommandRegister (Port);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Either output may be omitted, but not both. Supports is 0 because VirtualSetBarAttributes
// accepts no change to the BAR. The descriptors come from pool memory that passes to the caller,
// who frees it.
EFI_STATUS
EFIAPI
VirtualGetBarAttributes (
  IN  EFI_PCI_IO_PROTOCOL  *This,
  IN  UINT8                BarIndex,
  OUT UINT64               *Supports OPTIONAL,
  OUT VOID                 **Resources OPTIONAL
  )
{
  if ((Supports == NULL) && (Resources == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (BarIndex != 0) {
    return EFI_UNSUPPORTED;
  }

  if (Supports != NULL) {
    *Supports = 0;
  }

  if (Resources != NULL) {
    BAR_DESCRIPTORS  *Descriptors =
      static_cast<BAR_DESCRIPTORS *>(AllocateZeroPool (sizeof (BAR_DESCRIPTORS)));
    if (Descriptors == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Descriptors->Bar.Desc                 = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    // An ACPI large descriptor's length leaves out its own 3-byte header (tag and 16-bit length):
    // 46 - 3 = 43.
    Descriptors->Bar.Len                  = (UINT16)(sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3);
    Descriptors->Bar.ResType              = ACPI_ADDRESS_SPACE_TYPE_MEM;
    Descriptors->Bar.AddrSpaceGranularity = 32;
    Descriptors->Bar.AddrRangeMin         = VIRTUAL_BAR0_ADDRESS;
    // The maximum is inclusive, hence the - 1: a BAR of 0x1000 bytes would end at 0xC0000FFF.
    // Fields not assigned here, such as the translation offset, stay zero from AllocateZeroPool.
    Descriptors->Bar.AddrRangeMax         = VIRTUAL_BAR0_ADDRESS + TarnModel::BAR0_BYTES - 1;
    Descriptors->Bar.AddrLen              = TarnModel::BAR0_BYTES;
    Descriptors->End.Desc                 = ACPI_END_TAG_DESCRIPTOR;
    *Resources                            = Descriptors;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VirtualSetBarAttributes (
  IN     EFI_PCI_IO_PROTOCOL  *This,
  IN     UINT64               Attributes,
  IN     UINT8                BarIndex,
  IN OUT UINT64               *Offset,
  IN OUT UINT64               *Length
  )
{
  if ((Offset == NULL) || (Length == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_UNSUPPORTED;
}

/**
  Model configuration of port Index: one LAN function of a dual-port adapter,
  its MAC address one above the previous port's.
**/
VOID
FillModelConfig (
  TarnModel::ModelConfig  &Config,
  UINT32                  Index,
  CONST VIRTUAL_SETTINGS  *Settings
  )
{
  // The defaults have to come first: the lines below override some of them, and the MAC address is
  // computed from the default one.
  TarnModel::InitModelConfig (Config);
  Config.SubsystemId            = 0x1000;
  Config.LanPort                = (uint8_t)Index;
  Config.MacAddress[5]          = (uint8_t)(Config.MacAddress[5] + Index);
  Config.Module                 = Settings->Module;
  Config.LinkUp                 = Settings->LinkUp != FALSE;
  Config.EnforceCommandRegister = true;
}

}  // namespace

// On failure only Signature, Index and a NULL Model have been set, a state that ReleaseVirtualPort
// accepts. Port->Handle is not touched; installing the protocols on a handle is left to the
// caller.
EFI_STATUS
InitializeVirtualPort (
  IN OUT VIRTUAL_PORT            *Port,
  IN     UINT32                  Index,
  IN     VIRTUAL_WIRE            *Wire,
  IN     CONST VIRTUAL_SETTINGS  *Settings
  )
{
  Port->Signature = VIRTUAL_PORT_SIGNATURE;
  Port->Index     = Index;
  // Pool memory runs no constructor: the model starts as zero bytes, and Init below must run
  // before any PCI I/O call reaches it.
  Port->Model     = static_cast<TarnModel::Controller *>(AllocateZeroPool (sizeof (TarnModel::Controller)));
  if (Port->Model == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  TarnModel::ModelHost    Host;
  TarnModel::ModelConfig  Config;

  // The wire is the context of all four callbacks, though only ModelWireTransmit uses it.
  Host.Context      = Wire;
  Host.NowUs        = ModelNowUs;
  Host.DmaRead      = ModelDmaRead;
  Host.DmaWrite     = ModelDmaWrite;
  Host.WireTransmit = ModelWireTransmit;
  FillModelConfig (Config, Index, Settings);
  Port->Model->Init (Host, Config);
  // Nobody reads the access log in firmware; keeping it costs time on every access.
  Port->Model->SetAccessLogEnabled (false);

  EFI_PCI_IO_PROTOCOL  &PciIo = Port->PciIo;
  PciIo.PollMem          = VirtualPollMem;
  PciIo.PollIo           = VirtualPollIo;
  PciIo.Mem.Read         = VirtualMemRead;
  PciIo.Mem.Write        = VirtualMemWrite;
  PciIo.Io.Read          = VirtualIoAccess;
  PciIo.Io.Write         = VirtualIoAccess;
  PciIo.Pci.Read         = VirtualConfigRead;
  PciIo.Pci.Write        = VirtualConfigWrite;
  PciIo.CopyMem          = VirtualCopyMem;
  PciIo.Map              = VirtualMap;
  PciIo.Unmap            = VirtualUnmap;
  PciIo.AllocateBuffer   = VirtualAllocateBuffer;
  PciIo.FreeBuffer       = VirtualFreeBuffer;
  PciIo.Flush            = VirtualFlush;
  PciIo.GetLocation      = VirtualGetLocation;
  PciIo.Attributes       = VirtualAttributes;
  PciIo.GetBarAttributes = VirtualGetBarAttributes;
  PciIo.SetBarAttributes = VirtualSetBarAttributes;
  PciIo.RomSize          = 0;
  PciIo.RomImage         = NULL;
  // A port starts with nothing enabled; a driver has to enable memory decoding and bus mastering
  // through VirtualAttributes.
  Port->Attributes       = 0;

  VIRTUAL_PORT_DEVICE_PATH  &Path = Port->DevicePath;
  Path.Root.Header.Type    = ACPI_DEVICE_PATH;
  Path.Root.Header.SubType = ACPI_DP;
  SetDevicePathNodeLength (&Path.Root.Header, sizeof (Path.Root));
  // PNP0A03 is the standard ID of a PCI root bridge, which lets the path read as PciRoot(0x80).
  Path.Root.HID           = EISA_PNP_ID (0x0A03);
  Path.Root.UID           = VIRTUAL_PCI_ROOT_UID;
  Path.Pci.Header.Type    = HARDWARE_DEVICE_PATH;
  Path.Pci.Header.SubType = HW_PCI_DP;
  SetDevicePathNodeLength (&Path.Pci.Header, sizeof (Path.Pci));
  Path.Pci.Device   = VIRTUAL_PCI_DEVICE;
  // The function number is what tells the device paths of the two ports apart.
  Path.Pci.Function = (UINT8)Index;
  SetDevicePathEndNode (&Path.End);
  return EFI_SUCCESS;
}

// Callers must have withdrawn the PCI I/O protocol first, since its functions use Port->Model
// without a check. The NULL test allows a port whose allocation failed as well as a second call.
// Clearing the signature lets the ASSERT in PortFromPciIo catch late use.
VOID
ReleaseVirtualPort (
  IN OUT VIRTUAL_PORT  *Port
  )
{
  if (Port->Model != NULL) {
    FreePool (Port->Model);
    Port->Model = NULL;
  }

  Port->Signature = 0;
}
