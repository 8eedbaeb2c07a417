/** @file
  Test-only driver for the throughput benchmarks: puts counters in front of
  the boot-services Stall (by the address each call returns to, with the
  microseconds asked for and the time it took) and of the Receive, Transmit
  and GetStatus members of every Simple Network Protocol present (calls and
  time inside, by the variant of the call).  The first image stays resident
  with the counters; a second one prints them as lines

    NET-PROBE clock <counter ticks a second, 0 when the platform does not say>
    NET-PROBE stall <return address> <calls> <microseconds asked> <ticks>
    NET-PROBE snp <member and variant> <calls> <ticks>
    NET-PROBE end

  clears them and unloads itself again.  The time is the processor's own
  counter: the time stamp counter on X64, the virtual counter on AArch64.
**/

extern "C" {
#include <Uefi.h>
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

/// Everything the resident image keeps, published under mNetProbeGuid.
struct ProbeData {
  EFI_STALL      Stall;
  StallSite      Sites[STALL_SITES];
  StallSite      OtherSites;
  CallCount      Snp[SNP_CALLS];
  NetworkPort    Ports[NETWORK_PORTS];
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
  return EFI_SUCCESS;
}
