/** @file
  Measurement builds only: the time stamp counter accounting of the UNDI
  entry point (TscAccounting.h).  In every other build this unit is empty.

  The ticks are split into shares at each boundary the driver's code
  crosses: entering or leaving the entry point, a PCI I/O call, a callback.
  A call out of the driver is timed only when the driver's own code makes it
  (the share is the driver's), so that PCI I/O calls outside the entry point
  or made by whatever a callback runs stay out; an entry-point call nested in
  a callback (a timer event that RestoreTPL dispatches) counts as the
  driver's again.
**/

#ifdef TARN_TSC_ACCOUNTING

#include "TscAccounting.h"

namespace {

/// Where the ticks of the moment go; the shares inside the entry point run from TscDriverOwn to TscCallbacks.
enum TscShare : UINT8 {
  TscOutside,          ///< Not in the entry point.
  TscDriverOwn,        ///< The driver's own code inside the entry point.
  TscRegisterRead,     ///< PCI I/O register and configuration reads and polls.
  TscRegisterWrite,    ///< PCI I/O register and configuration writes and copies.
  TscOtherPciIo,       ///< PCI I/O Map, Unmap, Flush and the rest.
  TscCallbacks,        ///< The caller's Delay and Block.
  TscReporting,        ///< Printing the figures: out of every count.
  TSC_SHARE_COUNT
};

UINT64    mShareTicks[TSC_SHARE_COUNT];
UINT64    mShareCalls[TSC_SHARE_COUNT];
TscShare  mShare = TscOutside;
UINT64    mLastTick;
/// The tick at the INITIALIZE that started the session; 0 without a session.
UINT64    mSessionStart;
/// Ticks one AsmReadTsc call takes, measured at INITIALIZE.
UINT64    mTicksPerRead;

/// Gives the ticks since the last boundary to the current share and makes Next the current one.
TscShare
SwitchShare (
  TscShare  Next
  )
{
  UINT64    Now      = AsmReadTsc ();
  TscShare  Previous = mShare;

  mShareTicks[Previous] += Now - mLastTick;
  mLastTick              = Now;
  mShare                 = Next;
  return Previous;
}

/// Times one call out of the driver's own code under Share; any other call passes untimed.
class TscCallAccount {
public:
  explicit TscCallAccount (
    TscShare  Share
    ) : mTimed (mShare == TscDriverOwn)
  {
    if (mTimed) {
      SwitchShare (Share);
      mShareCalls[Share]++;
    }
  }

  ~TscCallAccount ()
  {
    if (mTimed) {
      SwitchShare (TscDriverOwn);
    }
  }

  TscCallAccount (const TscCallAccount &)            = delete;
  TscCallAccount &operator= (const TscCallAccount &) = delete;

private:
  BOOLEAN  mTimed;
};

/// Starts a session's count: every share at zero, the counter read's own cost measured.
VOID
StartSession (
  VOID
  )
{
  constexpr UINTN  READS = 16;
  UINT64           First = AsmReadTsc ();

  for (UINTN Index = 1; Index < READS; Index++) {
    AsmReadTsc ();
  }

  mTicksPerRead = (AsmReadTsc () - First) / READS;
  ZeroMem (mShareTicks, sizeof (mShareTicks));
  ZeroMem (mShareCalls, sizeof (mShareCalls));
  mLastTick     = AsmReadTsc ();
  mSessionStart = mLastTick;
}

/// Prints the session's figures so far, At naming the command; the printing itself counts nowhere.
VOID
ReportSession (
  CONST CHAR8  *At
  )
{
  UINT64  Session = mLastTick - mSessionStart - mShareTicks[TscReporting];
  UINT64  Inside  = 0;

  for (UINTN Share = TscDriverOwn; Share < TscReporting; Share++) {
    Inside += mShareTicks[Share];
  }

  SwitchShare (TscReporting);
  Print (TEXT16 ("UNDI TSC at %a: session %ld ticks, counter read %ld ticks\n"), At, Session, mTicksPerRead);
  Print (TEXT16 ("UNDI TSC at %a: entry point %ld ticks, %ld calls\n"), At, Inside, mShareCalls[TscDriverOwn]);
  Print (TEXT16 ("UNDI TSC at %a: register read %ld ticks, %ld calls\n"), At, mShareTicks[TscRegisterRead], mShareCalls[TscRegisterRead]);
  Print (TEXT16 ("UNDI TSC at %a: register write %ld ticks, %ld calls\n"), At, mShareTicks[TscRegisterWrite], mShareCalls[TscRegisterWrite]);
  Print (TEXT16 ("UNDI TSC at %a: other PCI I/O %ld ticks, %ld calls\n"), At, mShareTicks[TscOtherPciIo], mShareCalls[TscOtherPciIo]);
  Print (TEXT16 ("UNDI TSC at %a: callbacks %ld ticks, %ld calls\n"), At, mShareTicks[TscCallbacks], mShareCalls[TscCallbacks]);
  Print (TEXT16 ("UNDI TSC at %a: own %ld ticks\n"), At, mShareTicks[TscDriverOwn]);
  SwitchShare (TscOutside);
}

//
// The port's copy of its PCI I/O protocol.  Each member times the call and
// passes it on to the real protocol, with the real protocol as This.
//
struct AccountedPciIo {
  EFI_PCI_IO_PROTOCOL    Protocol;    ///< First: This of every call is this member.
  EFI_PCI_IO_PROTOCOL    *Real;
};

/// Controllers whose PCI I/O calls can be timed at once.
constexpr UINTN  ACCOUNTED_CONTROLLERS = 4;
AccountedPciIo   mAccountedPciIo[ACCOUNTED_CONTROLLERS];

EFI_PCI_IO_PROTOCOL *
RealOf (
  EFI_PCI_IO_PROTOCOL  *This
  )
{
  return reinterpret_cast<AccountedPciIo *>(This)->Real;
}

EFI_STATUS
EFIAPI
TimedPollMem (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINT64                     Mask,
  UINT64                     Value,
  UINT64                     Delay,
  UINT64                     *Result
  )
{
  TscCallAccount  Account (TscRegisterRead);

  return RealOf (This)->PollMem (RealOf (This), Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS
EFIAPI
TimedPollIo (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINT64                     Mask,
  UINT64                     Value,
  UINT64                     Delay,
  UINT64                     *Result
  )
{
  TscCallAccount  Account (TscRegisterRead);

  return RealOf (This)->PollIo (RealOf (This), Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS
EFIAPI
TimedMemRead (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterRead);

  return RealOf (This)->Mem.Read (RealOf (This), Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedMemWrite (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterWrite);

  return RealOf (This)->Mem.Write (RealOf (This), Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedIoRead (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterRead);

  return RealOf (This)->Io.Read (RealOf (This), Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedIoWrite (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterWrite);

  return RealOf (This)->Io.Write (RealOf (This), Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedPciRead (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT32                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterRead);

  return RealOf (This)->Pci.Read (RealOf (This), Width, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedPciWrite (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT32                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  TscCallAccount  Account (TscRegisterWrite);

  return RealOf (This)->Pci.Write (RealOf (This), Width, Offset, Count, Buffer);
}

EFI_STATUS
EFIAPI
TimedCopyMem (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      DestBarIndex,
  UINT64                     DestOffset,
  UINT8                      SrcBarIndex,
  UINT64                     SrcOffset,
  UINTN                      Count
  )
{
  TscCallAccount  Account (TscRegisterWrite);

  return RealOf (This)->CopyMem (RealOf (This), Width, DestBarIndex, DestOffset, SrcBarIndex, SrcOffset, Count);
}

EFI_STATUS
EFIAPI
TimedMap (
  EFI_PCI_IO_PROTOCOL            *This,
  EFI_PCI_IO_PROTOCOL_OPERATION  Operation,
  VOID                           *HostAddress,
  UINTN                          *NumberOfBytes,
  EFI_PHYSICAL_ADDRESS           *DeviceAddress,
  VOID                           **Mapping
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->Map (RealOf (This), Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

EFI_STATUS
EFIAPI
TimedUnmap (
  EFI_PCI_IO_PROTOCOL  *This,
  VOID                 *Mapping
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->Unmap (RealOf (This), Mapping);
}

EFI_STATUS
EFIAPI
TimedAllocateBuffer (
  EFI_PCI_IO_PROTOCOL  *This,
  EFI_ALLOCATE_TYPE    Type,
  EFI_MEMORY_TYPE      MemoryType,
  UINTN                Pages,
  VOID                 **HostAddress,
  UINT64               Attributes
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->AllocateBuffer (RealOf (This), Type, MemoryType, Pages, HostAddress, Attributes);
}

EFI_STATUS
EFIAPI
TimedFreeBuffer (
  EFI_PCI_IO_PROTOCOL  *This,
  UINTN                Pages,
  VOID                 *HostAddress
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->FreeBuffer (RealOf (This), Pages, HostAddress);
}

EFI_STATUS
EFIAPI
TimedFlush (
  EFI_PCI_IO_PROTOCOL  *This
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->Flush (RealOf (This));
}

EFI_STATUS
EFIAPI
TimedGetLocation (
  EFI_PCI_IO_PROTOCOL  *This,
  UINTN                *SegmentNumber,
  UINTN                *BusNumber,
  UINTN                *DeviceNumber,
  UINTN                *FunctionNumber
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->GetLocation (RealOf (This), SegmentNumber, BusNumber, DeviceNumber, FunctionNumber);
}

EFI_STATUS
EFIAPI
TimedAttributes (
  EFI_PCI_IO_PROTOCOL                      *This,
  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION  Operation,
  UINT64                                   Attributes,
  UINT64                                   *Result
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->Attributes (RealOf (This), Operation, Attributes, Result);
}

EFI_STATUS
EFIAPI
TimedGetBarAttributes (
  EFI_PCI_IO_PROTOCOL  *This,
  UINT8                BarIndex,
  UINT64               *Supports,
  VOID                 **Resources
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->GetBarAttributes (RealOf (This), BarIndex, Supports, Resources);
}

EFI_STATUS
EFIAPI
TimedSetBarAttributes (
  EFI_PCI_IO_PROTOCOL  *This,
  UINT64               Attributes,
  UINT8                BarIndex,
  UINT64               *Offset,
  UINT64               *Length
  )
{
  TscCallAccount  Account (TscOtherPciIo);

  return RealOf (This)->SetBarAttributes (RealOf (This), Attributes, BarIndex, Offset, Length);
}

//
// The caller's callbacks.  Each started port takes one slot; its stand-ins
// find the real callbacks there, so no argument needs to tell them apart
// (UNDI 3.0 callbacks have no Unique_ID).
//
struct CallbackSlot {
  CONST AdapterData      *Adapter;
  UNDI_DELAY_CALLBACK    Delay;
  UNDI_BLOCK_CALLBACK    Block;
};

/// Ports whose callbacks can be timed at once.
constexpr UINTN  ACCOUNTED_PORTS = 4;
CallbackSlot     mCallbackSlots[ACCOUNTED_PORTS];

template <UINTN Slot>
VOID
EFIAPI
TimedDelay (
  UINT64  UniqueId,
  UINT64  Microseconds
  )
{
  TscCallAccount  Account (TscCallbacks);

  mCallbackSlots[Slot].Delay (UniqueId, Microseconds);
}

template <UINTN Slot>
VOID
EFIAPI
TimedBlock (
  UINT64  UniqueId,
  UINT32  Enable
  )
{
  TscCallAccount  Account (TscCallbacks);

  mCallbackSlots[Slot].Block (UniqueId, Enable);
}

template <UINTN Slot>
VOID
EFIAPI
TimedDelay30 (
  UINTN  Microseconds
  )
{
  TscCallAccount  Account (TscCallbacks);

  reinterpret_cast<UNDI30_DELAY_CALLBACK>(mCallbackSlots[Slot].Delay)(Microseconds);
}

template <UINTN Slot>
VOID
EFIAPI
TimedBlock30 (
  UINT32  Enable
  )
{
  TscCallAccount  Account (TscCallbacks);

  reinterpret_cast<UNDI30_BLOCK_CALLBACK>(mCallbackSlots[Slot].Block)(Enable);
}

/// One slot's stand-ins, in both revisions' argument lists.
struct CallbackStandIns {
  UNDI_DELAY_CALLBACK      Delay;
  UNDI_BLOCK_CALLBACK      Block;
  UNDI30_DELAY_CALLBACK    Delay30;
  UNDI30_BLOCK_CALLBACK    Block30;
};

template <UINTN Slot>
constexpr CallbackStandIns
StandInsOf (
  )
{
  return { TimedDelay<Slot>, TimedBlock<Slot>, TimedDelay30<Slot>, TimedBlock30<Slot> };
}

CONST CallbackStandIns  mStandIns[ACCOUNTED_PORTS] = { StandInsOf<0>(), StandInsOf<1>(), StandInsOf<2>(), StandInsOf<3>() };

}  // namespace

TscEntryAccount::TscEntryAccount (
  CONST PXE_CDB  *Cdb
  ) : mCdb (Cdb), mOuter (SwitchShare (TscDriverOwn))
{
  mShareCalls[TscDriverOwn]++;
}

TscEntryAccount::~TscEntryAccount (
  )
{
  SwitchShare (static_cast<TscShare>(mOuter));
  if (mOuter != TscOutside) {
    return;
  }

  if ((mCdb->OpCode == PXE_OPCODE_INITIALIZE) && (mCdb->StatCode == PXE_STATCODE_SUCCESS)) {
    StartSession ();
  } else if (mSessionStart == 0) {
    return;
  } else if (mCdb->OpCode == PXE_OPCODE_GET_STATE) {
    ReportSession ("GET_STATE");
  } else if (mCdb->OpCode == PXE_OPCODE_SHUTDOWN) {
    ReportSession ("SHUTDOWN");
    mSessionStart = 0;
  }
}

EFI_PCI_IO_PROTOCOL *
TscAccountedPciIo (
  EFI_PCI_IO_PROTOCOL  *PciIo
  )
{
  for (AccountedPciIo &Copy : mAccountedPciIo) {
    if ((Copy.Real != NULL) && (Copy.Real != PciIo)) {
      continue;
    }

    Copy.Real                      = PciIo;
    Copy.Protocol                  = *PciIo;
    Copy.Protocol.PollMem          = TimedPollMem;
    Copy.Protocol.PollIo           = TimedPollIo;
    Copy.Protocol.Mem.Read         = TimedMemRead;
    Copy.Protocol.Mem.Write        = TimedMemWrite;
    Copy.Protocol.Io.Read          = TimedIoRead;
    Copy.Protocol.Io.Write         = TimedIoWrite;
    Copy.Protocol.Pci.Read         = TimedPciRead;
    Copy.Protocol.Pci.Write        = TimedPciWrite;
    Copy.Protocol.CopyMem          = TimedCopyMem;
    Copy.Protocol.Map              = TimedMap;
    Copy.Protocol.Unmap            = TimedUnmap;
    Copy.Protocol.AllocateBuffer   = TimedAllocateBuffer;
    Copy.Protocol.FreeBuffer       = TimedFreeBuffer;
    Copy.Protocol.Flush            = TimedFlush;
    Copy.Protocol.GetLocation      = TimedGetLocation;
    Copy.Protocol.Attributes       = TimedAttributes;
    Copy.Protocol.GetBarAttributes = TimedGetBarAttributes;
    Copy.Protocol.SetBarAttributes = TimedSetBarAttributes;
    return &Copy.Protocol;
  }

  return PciIo;
}

VOID
TscAccountCallbacks (
  AdapterData  *Adapter
  )
{
  for (UINTN Slot = 0; Slot < ACCOUNTED_PORTS; Slot++) {
    CallbackSlot  &Callbacks = mCallbackSlots[Slot];
    if ((Callbacks.Adapter != NULL) && (Callbacks.Adapter != Adapter)) {
      continue;
    }

    CONST CallbackStandIns  &StandIns = mStandIns[Slot];
    Callbacks.Adapter = Adapter;
    Callbacks.Delay   = Adapter->Delay;
    Callbacks.Block   = Adapter->Block;
    if (Adapter->Delay != NULL) {
      Adapter->Delay = Adapter->Callbacks30 ? reinterpret_cast<UNDI_DELAY_CALLBACK>(StandIns.Delay30) : StandIns.Delay;
    }

    if (Adapter->Block != NULL) {
      Adapter->Block = Adapter->Callbacks30 ? reinterpret_cast<UNDI_BLOCK_CALLBACK>(StandIns.Block30) : StandIns.Block;
    }

    return;
  }
}

#endif
