/** @file
  Test-only driver for the throughput benchmarks: puts counters in front of
  the boot-services Stall (by the address each call returns to, with the
  microseconds asked for and the time it took), of the Receive, Transmit
  and GetStatus members of every Simple Network Protocol present (calls and
  time inside, by the variant of the call), and of the memory and I/O
  reads and writes, Map and Unmap of every PCI I/O Protocol present (by device).  The
  first image stays resident with the counters; a second one prints them as
  lines

    NET-PROBE clock <counter ticks a second, 0 when the platform does not say>
    NET-PROBE stall <return address> <calls> <microseconds asked> <ticks>
    NET-PROBE snp <member and variant> <calls> <ticks>
    NET-PROBE pci <vendor>:<device> <member> <calls> <ticks>
    NET-PROBE end

  clears them and unloads itself again.  The time is the processor's own
  counter: the time stamp counter on X64, the virtual counter on AArch64.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/PciIo.h>
#include <Protocol/SimpleNetwork.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

EFI_STATUS
EFIAPI
NetProbeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

/// Identifies the resident image's counters for the image that prints them.
EFI_GUID  mNetProbeGuid = {
  0x5e3a9c41, 0x7b2d, 0x4f86, { 0xa1, 0xe0, 0xc9, 0x4d, 0x27, 0xb8, 0x6f, 0x13 }
};

constexpr UINTN  STALL_SITES    = 48;
constexpr UINTN  NETWORK_PORTS  = 4;
constexpr UINTN  PCI_DEVICES    = 32;

/// The kinds of Simple Network calls counted apart.
enum SnpCall : UINTN {
  SnpReceiveFrame,     ///< Receive that delivered a frame.
  SnpReceiveNone,      ///< Receive with nothing received (EFI_NOT_READY).
  SnpReceiveOther,
  SnpTransmitHeader,   ///< Transmit that asks for the media header to be filled in.
  SnpTransmitWhole,
  SnpStatusRecycle,    ///< GetStatus for transmitted buffers only.
  SnpStatusInterrupt,  ///< GetStatus with the interrupt status asked for.
  SNP_CALLS
};

constexpr const char16_t  *mSnpCallNames[SNP_CALLS] = {
  u"receive-frame",
  u"receive-none",
  u"receive-other",
  u"transmit-fill-header",
  u"transmit-whole",
  u"getstatus-txbuf",
  u"getstatus-interrupt",
};

/// The kinds of PCI I/O calls counted.
enum PciCall : UINTN {
  PciMemRead,
  PciMemWrite,
  PciIoRead,
  PciIoWrite,
  PciMap,
  PciUnmap,
  PCI_CALLS
};

constexpr const char16_t  *mPciCallNames[PCI_CALLS] = {
  u"mem-read",
  u"mem-write",
  u"io-read",
  u"io-write",
  u"map",
  u"unmap",
};

struct StallSite {
  UINTN     Caller;
  UINT64    Calls;
  UINT64    Microseconds;
  UINT64    Ticks;
};

struct CallCount {
  UINT64    Calls;
  UINT64    Ticks;
};

/// One interface's own members, called by the counting ones.
struct NetworkPort {
  EFI_SIMPLE_NETWORK_PROTOCOL    *Snp;
  EFI_SIMPLE_NETWORK_RECEIVE     Receive;
  EFI_SIMPLE_NETWORK_TRANSMIT    Transmit;
  EFI_SIMPLE_NETWORK_GET_STATUS  GetStatus;
};

/// One PCI function's own members, called by the counting ones, and its counts.
struct PciDevice {
  EFI_PCI_IO_PROTOCOL            *PciIo;
  UINT32                         Id;      ///< Device ID << 16 | vendor ID.
  EFI_PCI_IO_PROTOCOL_IO_MEM     MemRead;
  EFI_PCI_IO_PROTOCOL_IO_MEM     MemWrite;
  EFI_PCI_IO_PROTOCOL_IO_MEM     IoRead;
  EFI_PCI_IO_PROTOCOL_IO_MEM     IoWrite;
  EFI_PCI_IO_PROTOCOL_MAP        Map;
  EFI_PCI_IO_PROTOCOL_UNMAP      Unmap;
  CallCount                      Calls[PCI_CALLS];
};

/// Everything the resident image keeps, published under mNetProbeGuid.
struct ProbeData {
  EFI_STALL      Stall;
  StallSite      Sites[STALL_SITES];
  StallSite      OtherSites;
  CallCount      Snp[SNP_CALLS];
  NetworkPort    Ports[NETWORK_PORTS];
  PciDevice      Devices[PCI_DEVICES];
};

ProbeData  *mProbe;

inline UINT64
ReadClock (
  )
{
 #if defined (MDE_CPU_X64)
  return AsmReadTsc ();
 #elif defined (MDE_CPU_AARCH64)
  UINT64  Count;
  __asm__ volatile ("isb\n\tmrs %0, cntvct_el0" : "=r" (Count));
  return Count;
 #else
  return 0;
 #endif
}

inline UINT64
ClockHertz (
  )
{
 #if defined (MDE_CPU_AARCH64)
  UINT64  Hertz;
  __asm__ volatile ("mrs %0, cntfrq_el0" : "=r" (Hertz));
  return Hertz;
 #else
  return 0;
 #endif
}

inline VOID
Add (
  UINT64  *Counter,
  UINT64  Value
  )
{
  // Atomic, so that an event notified in between loses no count.
  __atomic_fetch_add (Counter, Value, __ATOMIC_RELAXED);
}

/// The site of Caller, claimed when new; the shared overflow site when all are taken.
StallSite *
SiteOf (
  UINTN  Caller
  )
{
  for (UINTN Index = 0; Index < STALL_SITES; Index++) {
    StallSite  *Site = &mProbe->Sites[Index];
    UINTN      Seen  = __atomic_load_n (&Site->Caller, __ATOMIC_RELAXED);

    if (Seen == 0) {
      UINTN  Free = 0;
      if (__atomic_compare_exchange_n (&Site->Caller, &Free, Caller, FALSE, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        return Site;
      }

      Seen = Free;
    }

    if (Seen == Caller) {
      return Site;
    }
  }

  return &mProbe->OtherSites;
}

EFI_STATUS
EFIAPI
CountingStall (
  IN UINTN  Microseconds
  )
{
  UINTN       Caller = reinterpret_cast<UINTN>(__builtin_return_address (0));
  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = mProbe->Stall (Microseconds);
  UINT64      Ticks  = ReadClock () - Begin;
  StallSite   *Site  = SiteOf (Caller);

  Add (&Site->Calls, 1);
  Add (&Site->Microseconds, Microseconds);
  Add (&Site->Ticks, Ticks);
  return Status;
}

NetworkPort *
PortOf (
  EFI_SIMPLE_NETWORK_PROTOCOL  *Snp
  )
{
  for (UINTN Index = 0; Index < NETWORK_PORTS; Index++) {
    if (mProbe->Ports[Index].Snp == Snp) {
      return &mProbe->Ports[Index];
    }
  }

  return NULL;
}

VOID
Count (
  SnpCall  Call,
  UINT64   Begin
  )
{
  UINT64  Ticks = ReadClock () - Begin;

  Add (&mProbe->Snp[Call].Calls, 1);
  Add (&mProbe->Snp[Call].Ticks, Ticks);
}

EFI_STATUS
EFIAPI
CountingReceive (
  IN     EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT    UINTN                        *HeaderSize OPTIONAL,
  IN OUT UINTN                        *BufferSize,
  OUT    VOID                         *Buffer,
  OUT    EFI_MAC_ADDRESS              *SrcAddr OPTIONAL,
  OUT    EFI_MAC_ADDRESS              *DestAddr OPTIONAL,
  OUT    UINT16                       *Protocol OPTIONAL
  )
{
  NetworkPort  *Port = PortOf (This);

  if (Port == NULL) {
    return EFI_DEVICE_ERROR;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Port->Receive (This, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);

  Count ((Status == EFI_SUCCESS) ? SnpReceiveFrame : ((Status == EFI_NOT_READY) ? SnpReceiveNone : SnpReceiveOther), Begin);
  return Status;
}

EFI_STATUS
EFIAPI
CountingTransmit (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        HeaderSize,
  IN UINTN                        BufferSize,
  IN VOID                         *Buffer,
  IN EFI_MAC_ADDRESS              *SrcAddr OPTIONAL,
  IN EFI_MAC_ADDRESS              *DestAddr OPTIONAL,
  IN UINT16                       *Protocol OPTIONAL
  )
{
  NetworkPort  *Port = PortOf (This);

  if (Port == NULL) {
    return EFI_DEVICE_ERROR;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Port->Transmit (This, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);

  Count ((HeaderSize != 0) ? SnpTransmitHeader : SnpTransmitWhole, Begin);
  return Status;
}

EFI_STATUS
EFIAPI
CountingGetStatus (
  IN  EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT UINT32                       *InterruptStatus OPTIONAL,
  OUT VOID                         **TxBuf OPTIONAL
  )
{
  NetworkPort  *Port = PortOf (This);

  if (Port == NULL) {
    return EFI_DEVICE_ERROR;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Port->GetStatus (This, InterruptStatus, TxBuf);

  Count ((InterruptStatus != NULL) ? SnpStatusInterrupt : SnpStatusRecycle, Begin);
  return Status;
}

/// Puts the counting members in front of every Simple Network Protocol present.
VOID
CountNetworkPorts (
  )
{
  EFI_HANDLE  *Handles = NULL;
  UINTN       Count    = 0;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleNetworkProtocolGuid, NULL, &Count, &Handles))) {
    return;
  }

  for (UINTN Index = 0; Index < Count && Index < NETWORK_PORTS; Index++) {
    EFI_SIMPLE_NETWORK_PROTOCOL  *Snp;

    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)))) {
      continue;
    }

    NetworkPort  *Port   = &mProbe->Ports[Index];
    EFI_TPL      OldTpl = gBS->RaiseTPL (TPL_NOTIFY);

    Port->Snp       = Snp;
    Port->Receive   = Snp->Receive;
    Port->Transmit  = Snp->Transmit;
    Port->GetStatus = Snp->GetStatus;
    Snp->Receive    = CountingReceive;
    Snp->Transmit   = CountingTransmit;
    Snp->GetStatus  = CountingGetStatus;
    gBS->RestoreTPL (OldTpl);
  }

  FreePool (Handles);
}

PciDevice *
DeviceOf (
  EFI_PCI_IO_PROTOCOL  *PciIo
  )
{
  for (UINTN Index = 0; Index < PCI_DEVICES; Index++) {
    if (mProbe->Devices[Index].PciIo == PciIo) {
      return &mProbe->Devices[Index];
    }
  }

  return NULL;
}

VOID
CountPci (
  PciDevice  *Device,
  PciCall    Call,
  UINT64     Begin
  )
{
  UINT64  Ticks = ReadClock () - Begin;

  Add (&Device->Calls[Call].Calls, 1);
  Add (&Device->Calls[Call].Ticks, Ticks);
}

/// One register access through the device's own member, counted as Call.
EFI_STATUS
CountAccess (
  EFI_PCI_IO_PROTOCOL         *This,
  PciCall                     Call,
  EFI_PCI_IO_PROTOCOL_WIDTH   Width,
  UINT8                       BarIndex,
  UINT64                      Offset,
  UINTN                       Count,
  VOID                        *Buffer
  )
{
  PciDevice  *Device = DeviceOf (This);

  if (Device == NULL) {
    return EFI_DEVICE_ERROR;
  }

  EFI_PCI_IO_PROTOCOL_IO_MEM  Access;

  switch (Call) {
    case PciMemRead:  Access = Device->MemRead;  break;
    case PciMemWrite: Access = Device->MemWrite; break;
    case PciIoRead:   Access = Device->IoRead;   break;
    default:          Access = Device->IoWrite;  break;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Access (This, Width, BarIndex, Offset, Count, Buffer);

  CountPci (Device, Call, Begin);
  return Status;
}

EFI_STATUS
EFIAPI
CountingMemRead (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  return CountAccess (This, PciMemRead, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
CountingMemWrite (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  return CountAccess (This, PciMemWrite, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
CountingIoRead (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  return CountAccess (This, PciIoRead, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
CountingIoWrite (
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  )
{
  return CountAccess (This, PciIoWrite, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
CountingMap (
  IN     EFI_PCI_IO_PROTOCOL            *This,
  IN     EFI_PCI_IO_PROTOCOL_OPERATION  Operation,
  IN     VOID                           *HostAddress,
  IN OUT UINTN                          *NumberOfBytes,
  OUT    EFI_PHYSICAL_ADDRESS           *DeviceAddress,
  OUT    VOID                           **Mapping
  )
{
  PciDevice  *Device = DeviceOf (This);

  if (Device == NULL) {
    return EFI_DEVICE_ERROR;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Device->Map (This, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);

  CountPci (Device, PciMap, Begin);
  return Status;
}

EFI_STATUS
EFIAPI
CountingUnmap (
  IN EFI_PCI_IO_PROTOCOL  *This,
  IN VOID                 *Mapping
  )
{
  PciDevice  *Device = DeviceOf (This);

  if (Device == NULL) {
    return EFI_DEVICE_ERROR;
  }

  UINT64      Begin  = ReadClock ();
  EFI_STATUS  Status = Device->Unmap (This, Mapping);

  CountPci (Device, PciUnmap, Begin);
  return Status;
}

/// Puts the counting members in front of every PCI I/O Protocol present.
VOID
CountPciDevices (
  )
{
  EFI_HANDLE  *Handles = NULL;
  UINTN       Count    = 0;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles))) {
    return;
  }

  for (UINTN Index = 0; Index < Count && Index < PCI_DEVICES; Index++) {
    EFI_PCI_IO_PROTOCOL  *PciIo;

    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)))) {
      continue;
    }

    PciDevice  *Device = &mProbe->Devices[Index];
    UINT32     Id      = 0;

    (VOID)PciIo->Pci.Read (PciIo, EfiPciIoWidthUint32, 0, 1, &Id);

    EFI_TPL  OldTpl = gBS->RaiseTPL (TPL_NOTIFY);

    Device->PciIo     = PciIo;
    Device->Id        = Id;
    Device->MemRead   = PciIo->Mem.Read;
    Device->MemWrite  = PciIo->Mem.Write;
    Device->IoRead    = PciIo->Io.Read;
    Device->IoWrite   = PciIo->Io.Write;
    Device->Map       = PciIo->Map;
    Device->Unmap     = PciIo->Unmap;
    PciIo->Mem.Read   = CountingMemRead;
    PciIo->Mem.Write  = CountingMemWrite;
    PciIo->Io.Read    = CountingIoRead;
    PciIo->Io.Write   = CountingIoWrite;
    PciIo->Map        = CountingMap;
    PciIo->Unmap      = CountingUnmap;
    gBS->RestoreTPL (OldTpl);
  }

  FreePool (Handles);
}

/// Prints the resident image's counters and clears them.
VOID
PrintAndClear (
  ProbeData  *Data
  )
{
  Print (reinterpret_cast<CONST CHAR16 *>(u"NET-PROBE clock %ld\r\n"), ClockHertz ());
  for (UINTN Index = 0; Index <= STALL_SITES; Index++) {
    StallSite  *Site = (Index < STALL_SITES) ? &Data->Sites[Index] : &Data->OtherSites;

    if (Site->Calls != 0) {
      Print (reinterpret_cast<CONST CHAR16 *>(u"NET-PROBE stall %lx %ld %ld %ld\r\n"), static_cast<UINT64>(Site->Caller),
             Site->Calls, Site->Microseconds, Site->Ticks);
    }

    Site->Calls = Site->Microseconds = Site->Ticks = 0;
  }

  for (UINTN Call = 0; Call < SNP_CALLS; Call++) {
    Print (reinterpret_cast<CONST CHAR16 *>(u"NET-PROBE snp %s %ld %ld\r\n"), reinterpret_cast<CONST CHAR16 *>(mSnpCallNames[Call]), Data->Snp[Call].Calls,
           Data->Snp[Call].Ticks);
    Data->Snp[Call].Calls = Data->Snp[Call].Ticks = 0;
  }

  for (UINTN Index = 0; Index < PCI_DEVICES; Index++) {
    PciDevice  *Device = &Data->Devices[Index];

    for (UINTN Call = 0; Call < PCI_CALLS; Call++) {
      if (Device->Calls[Call].Calls != 0) {
        Print (reinterpret_cast<CONST CHAR16 *>(u"NET-PROBE pci %04x:%04x %s %ld %ld\r\n"), Device->Id & 0xFFFF, Device->Id >> 16,
               reinterpret_cast<CONST CHAR16 *>(mPciCallNames[Call]), Device->Calls[Call].Calls, Device->Calls[Call].Ticks);
      }

      Device->Calls[Call].Calls = Device->Calls[Call].Ticks = 0;
    }
  }

  Print (reinterpret_cast<CONST CHAR16 *>(u"NET-PROBE end\r\n"));
}

}  // namespace

/**
  The first image installs the counters and stays; a later one prints them.

  @retval EFI_SUCCESS          The counters are in place.
  @retval EFI_ALREADY_STARTED  The counters were printed; this image unloads.
**/
EFI_STATUS
EFIAPI
NetProbeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  ProbeData  *Resident;

  if (!EFI_ERROR (gBS->LocateProtocol (&mNetProbeGuid, NULL, reinterpret_cast<VOID **>(&Resident)))) {
    PrintAndClear (Resident);
    return EFI_ALREADY_STARTED;
  }

  mProbe = static_cast<ProbeData *>(AllocateZeroPool (sizeof (ProbeData)));
  if (mProbe == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_HANDLE  Handle = NULL;
  EFI_STATUS  Status = gBS->InstallProtocolInterface (&Handle, &mNetProbeGuid, EFI_NATIVE_INTERFACE, mProbe);

  if (EFI_ERROR (Status)) {
    FreePool (mProbe);
    return Status;
  }

  EFI_TPL  OldTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);

  mProbe->Stall  = gBS->Stall;
  gBS->Stall     = CountingStall;
  gBS->Hdr.CRC32 = 0;
  gBS->RestoreTPL (OldTpl);
  gBS->CalculateCrc32 (gBS, gBS->Hdr.HeaderSize, &gBS->Hdr.CRC32);
  CountNetworkPorts ();
  CountPciDevices ();
  return EFI_SUCCESS;
}
