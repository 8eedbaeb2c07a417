/** @file
  Register sequences of the adapter and hardware layers, compared access by
  access with tables written from the controller's step lists: the ring
  re-initialisation, the port reset and hardware start, reception on and off
  with the receive-path pause, GET_STATUS's acknowledgements and link
  restart, the semaphore with its grant time-out, the transmit doorbell
  under the caller's lock, and the exit-boot-services quiesce.
**/

#include "Fixtures/SequenceFixture.h"

namespace TarnUndiTest {
namespace {

using namespace Regs;

constexpr uint32_t  POLL_BOUND_UNKNOWN = 100000;   ///< The step list gives no bound: any number of reads.
constexpr uint32_t  RX_SECURITY        = 0x40000;  ///< Bit 18 of the receive filter control.

// Low and High split a bus address over a register pair: 0x123456000 gives 0x23456000 and 1.
uint32_t
Low (
  UINT64  Address
  )
{
  return static_cast<uint32_t>(Address);
}

uint32_t
High (
  UINT64  Address
  )
{
  return static_cast<uint32_t>(Address >> 32);
}

Table
PauseRxPathSteps (
  )
{
  // The last two arguments of Poll are the fewest and the most reads accepted. Here a path that
  // reports paused at once takes one read, and the driver may stop after 40.
  return Table ().Modify (RX_PATH_CONTROL, 0x2, 0x2).Poll (RX_PATH_STATUS, 0x1, 0x1, 1, 40);
}

Table
ResumeRxPathSteps (
  )
{
  // The flush pushes the cleared bit out to the controller before the caller goes on.
  return Table ().Modify (RX_PATH_CONTROL, 0x2, 0).Flush ();
}

/// MAC receive off while it is on, on a revision-0 controller.
Table
DisableMacRxSteps (
  bool  RxSecuritySet
  )
{
  Table  Steps;

  // Both registers are read before either is written, so the receive control write further down
  // derives from a read that may lie two accesses back.
  Steps.Read (RX_CONTROL).Read (FILTER_CONTROL);
  if (RxSecuritySet) {
    // WriteDerived expects the value last read, ANDed with the first mask and ORed with the
    // second. This one clears bit 18 and keeps the rest.
    Steps.WriteDerived (FILTER_CONTROL, ~RX_SECURITY, 0);
  }

  // Clears bit 31, the receive enable, and then bit 0 of the MAC's own control.
  return Steps.WriteDerived (RX_CONTROL, 0x7FFFFFFF, 0).Modify (MAC_RX_CONTROL, 0x1, 0);
}

Table
EnableMacRxSteps (
  bool  RxSecurityWasEnabled
  )
{
  Table  Steps;

  // The MAC's control comes on before the receive enable, the reverse of the order in which they
  // go off.
  Steps.Modify (MAC_RX_CONTROL, 0x1, 0x1).Modify (RX_CONTROL, 0x80000000, 0x80000000);
  if (RxSecurityWasEnabled) {
    // Set again only if the disable had cleared it. A port that ran without the bit must not gain
    // it through an off and on cycle.
    Steps.SetBits (FILTER_CONTROL, RX_SECURITY);
  }

  return Steps;
}

Table
StopMacReceiveSteps (
  )
{
  // The pause brackets the change, so the receive path is halted while the MAC is switched. The
  // argument false stands for a filter control without bit 18.
  return PauseRxPathSteps ().Then (DisableMacRxSteps (false)).Then (ResumeRxPathSteps ());
}

Table
StartMacReceiveSteps (
  )
{
  return PauseRxPathSteps ().Then (EnableMacRxSteps (false)).Then (ResumeRxPathSteps ());
}

/// DisableReceive while reception is on.
Table
DisableReceiveSteps (
  bool  RxSecuritySet = false
  )
{
  // The ring has to report itself off before the MAC is stopped, and head and tail are zeroed only
  // when both are down. Unlike StopMacReceiveSteps, this sequence has no pause.
  return Table ()
           .ClearBits (RX_RING_CONTROL, 0x1)
           .Poll (RX_RING_CONTROL, 0x1, 0, 1, POLL_BOUND_UNKNOWN)
           .Then (DisableMacRxSteps (RxSecuritySet))
           .Write (RX_HEAD, 0)
           .Write (RX_TAIL, 0);
}

/// EnableReceive while reception is off.
Table
EnableReceiveSteps (
  bool  RxSecurityWasEnabled = false
  )
{
  // The tail is written once the ring reads back as enabled. 0x7F is the last of the 128
  // descriptors. The MAC comes on after that, inside a pause of the receive path.
  return Table ()
           .SetBits (RX_RING_CONTROL, 0x1)
           .SetBits (RX_CONTROL, 0x80000000)
           .Poll (RX_RING_CONTROL, 0x1, 0x1, 1, POLL_BOUND_UNKNOWN)
           .Write (RX_TAIL, 0x7F)
           .SetBits (RX_PATH_CONTROL, 0x2)
           .Poll (RX_PATH_STATUS, 0x1, 0x1, 1, POLL_BOUND_UNKNOWN)
           .Then (EnableMacRxSteps (RxSecurityWasEnabled))
           .Then (ResumeRxPathSteps ());   // a path left paused would deliver nothing
}

Table
ConfigureInterruptRegistersSteps (
  )
{
  // Used at the end of the adapter initialisation. The exit-boot-services sequence writes 0 to the
  // first two of these registers.
  return Table ().Write (INTERRUPT_VECTOR, 0x8080).Write (INTERRUPT_MAP, 0x81).Write (INTERRUPT_GENERAL, 0x800000C8);
}

Table
ResetHardwareSteps (
  uint32_t  ResetValue
  )
{
  //
  // The port is this driver's: it is marked as owned again, whatever the
  // reset did to the ownership flag.
  //
  return Table ().Read (PORT_STATUS).Write (PORT_RESET, ResetValue).SetBits (CONTROL_OWNER, 0x8);
}

/// The clear-counters operation run by the hardware start: reads discard, per-queue counters are written 0.
Table
ClearHardwareCountersSteps (
  )
{
  // The table fixes the order of the reads as well as their addresses, so a reordered loop in the
  // driver fails the comparison even if it reaches the same counters.
  Table  Steps;

  Steps.Read (0x11928);
  // Eight consecutive registers, 0x19040 to 0x1905C with both ends included.
  for (uint32_t Offset = 0x19040; Offset <= 0x1905C; Offset += 4) {
    Steps.Read (Offset);
  }

  for (uint32_t Offset : { 0x11978u, 0x1921Cu, 0x19218u, 0x11E0Cu, 0x11988u }) {
    Steps.Read (Offset);
  }

  // Register 0x119DC is reached through the bank selector, so the selector is rewritten before
  // each of its eight reads. The last argument of WriteDerived limits the comparison to the bits
  // outside 0x700.
  for (uint32_t Bank = 0; Bank < 8; Bank++) {
    // Which bits of the 0x700 field carry the bank index is the implementer's; the rest stays.
    Steps.Read (0x192E0 + 4 * Bank).Read (0x192C0 + 4 * Bank).Read (0x11E30 + 4 * Bank)
      .Read (COUNTER_BANK_SELECT).WriteDerived (COUNTER_BANK_SELECT, ~0x700u, 0, ~0x700u)
      .Read (0x119DC);
  }

  for (uint32_t Offset = 0x19280; Offset <= 0x1929C; Offset += 4) {
    Steps.Read (Offset);
  }

  // The counters are 0x40 apart, so queue 127 lies 0x1FC0 past the first.
  for (uint32_t Queue = 0; Queue < 128; Queue++) {
    Steps.Write (RX_QUEUE_MULTICAST + 0x40 * Queue, 0);
  }

  for (uint32_t Offset : { 0x12504u, 0x18308u, 0x1250Cu, 0x18310u, 0x11918u, 0x11938u, 0x1193Cu, 0x11900u, 0x1181Cu, 0x1182Cu, 0x11824u, 0x12500u }) {
    Steps.Read (Offset);
  }

  return Steps;
}

Table
StartHardwareSteps (
  uint32_t  PauseBits
  )
{
  Table  Steps;

  // 128 words of 32 bits, cleared one by one.
  for (uint32_t Word = 0; Word < 128; Word++) {
    Steps.Write (VLAN_TABLE + 4 * Word, 0);
  }

  // The selector chooses which entry the three registers after it refer to, so it has to be
  // written first for each of the 64 entries.
  for (uint32_t Entry = 0; Entry < 64; Entry++) {
    Steps.Write (VLAN_POOL_SELECT, Entry).Write (VLAN_POOL_ID, 0).Write (VLAN_POOL_LOW, 0).Write (VLAN_POOL_HIGH, 0);
  }

  Steps.Then (ClearHardwareCountersSteps ()).Flush ();
  // The advertisement word is reached through an address and data pair. The address is written
  // again before the data goes back, the two bits of 0x180 are replaced by PauseBits, and the
  // other bits stay as read.
  Steps.Write (INDIRECT_ADDRESS, AN_ADVERTISEMENT).Read (INDIRECT_DATA)
    .Write (INDIRECT_ADDRESS, AN_ADVERTISEMENT).WriteDerived (INDIRECT_DATA, ~0x180u, PauseBits);
  // Another selector and register pair: without the queue number first, the zero would land on
  // whichever queue was selected before.
  for (uint32_t Queue = 0; Queue < 128; Queue++) {
    Steps.Write (TX_QUEUE_SELECT, Queue).Write (TX_QUEUE_REGISTER, 0);
  }

  return Steps.Flush ();
}

/// Steps 3 to 19 of the re-initialisation, once the hardware is up.
Table
InitializeAdapterSteps (
  const AdapterData  &Adapter,
  bool               ReceptionOn
  )
{
  Table  Steps;

  // Reception that is on must be taken down in full before the ring registers are rewritten. With
  // reception off, DisableReceive adds no access, so no step is expected here.
  if (ReceptionOn) {
    Steps.Then (DisableReceiveSteps ());
  }

  // Both rings get their addresses and settings before their enable bit is set, and each enable is
  // then polled for up to 1000 reads. The interrupt registers come last, after a flush. The
  // addresses are those of the live adapter, so the table must be built for the adapter under
  // test.
  return Steps
           .Write (RX_DMA_SETUP, 0x80000)
           .Write (TX_DMA_SETUP, 10)
           // The high half is 0 below 4 GiB; a status block above it needs its high half.
           .Write (STATUS_BLOCK_LOW, Low (Adapter.StatusBlock.DeviceAddress))
           .Write (STATUS_BLOCK_HIGH, High (Adapter.StatusBlock.DeviceAddress))
           .Write (RX_RING_LOW, Low (Adapter.RxRing.DeviceAddress))
           .Write (RX_RING_HIGH, High (Adapter.RxRing.DeviceAddress))
           .Write (RX_HEAD, 0)
           .Write (TX_HEAD, 0)
           .Write (TX_TAIL, 0)
           .Write (RX_TAIL, 0x7F)
           .SetBits (RX_RING_CONTROL, 0x10002)
           .Read (RX_RING_CONTROL)
           .WriteDerived (RX_RING_CONTROL, 0xFBFF00FF, 0x14202)
           .SetBits (RX_RING_CONTROL, 0x1)
           .Poll (RX_RING_CONTROL, 0x1, 0x1, 1, 1000)
           .Write (TX_RING_LOW, Low (Adapter.TxRing.DeviceAddress))
           .Write (TX_RING_HIGH, High (Adapter.TxRing.DeviceAddress))
           .SetBits (TX_RING_CONTROL, 0x200002)
           .SetBits (TX_MAC_CONTROL, 0x1)
           .SetBits (MAC_TX_ENABLE, 0x1)
           .SetBits (TX_RING_CONTROL, 0x1)
           .Poll (TX_RING_CONTROL, 0x1, 0x1, 1, 1000)
           .Flush ()
           .Then (ConfigureInterruptRegistersSteps ());
}

/// GET_STATUS with the interrupt-status flag: the acknowledgements around an optional link restart.
Table
InterruptStatusSteps (
  const Table  &BetweenAcknowledgements
  )
{
  // The queue cause is acknowledged before any restart and the other causes after it. The
  // interrupt enable is last, so interrupts are armed again when the work is done. An empty table
  // stands for a call that finds no link change.
  return Table ()
           .Read (INTERRUPT_CAUSE)
           .Write (QUEUE_CAUSE_ACK, 1)
           .Then (BetweenAcknowledgements)
           .Write (OTHER_CAUSE_ACK, 0x40100)
           .Write (INTERRUPT_ENABLE, 0xFFFFFFFF);
}

Table
LinkRestartSteps (
  )
{
  // The four enable bits are set again after the MAC receive cycle, without clearing them first.
  // The closing WriteDerived keeps all bits and adds none: it writes back exactly what was read.
  return Table ()
           .Read (PORT_STATUS)                    // the link query, without waiting
           .Then (StopMacReceiveSteps ())              // the multicast list again: reception is on, the list empty
           .Then (StartMacReceiveSteps ())
           .SetBits (TX_MAC_CONTROL, 0x1)
           .SetBits (MAC_TX_ENABLE, 0x1)
           .SetBits (TX_RING_CONTROL, 0x1)
           .SetBits (RX_RING_CONTROL, 0x1)
           .Write (MAC_TX_RESTART, 1)
           .Read (MAC_TX_RESTART_ACK)
           .WriteDerived (MAC_TX_RESTART_ACK, 0xFFFFFFFF, 0);
}

/// One acquisition attempt of Mask: the busy poll, the request, the grant wait.
Table
AcquisitionAttemptSteps (
  uint32_t  Mask,
  bool      Granted
  )
{
  Table  Steps;

  // For mask 0x8 the request bit is 0x800 and the grant bit 0x80000. The write keeps bits 8..15 of
  // the value read, so requests already held for other resources survive.
  Steps.Poll (SEMAPHORE, 0x1, 0, 1, 2001)
    .Read (SEMAPHORE)
    .WriteDerived (SEMAPHORE, 0x0000FF00, Mask << 8);
  // Both outcomes poll the same grant bit. A granted request may end the poll at any read, a
  // refused one must use up all 2001.
  if (Granted) {
    return Steps.Poll (SEMAPHORE, Mask << 16, Mask << 16, 1, 2001);
  }

  // 2000 waits of 50 µs between 2001 reads, then the request is withdrawn.
  return Steps.Poll (SEMAPHORE, Mask << 16, Mask << 16, 2001, 2001)
           .Read (SEMAPHORE)
           .WriteDerived (SEMAPHORE, 0x0000FF00 & ~(Mask << 8), 0);
}

Table
ReleaseSteps (
  uint32_t  Mask
  )
{
  // Releasing goes through the busy poll too. For mask 0x8 the value written keeps 0xF700 of the
  // register, which drops this request and leaves the others.
  return Table ().Poll (SEMAPHORE, 0x1, 0, 1, 2001).Read (SEMAPHORE).WriteDerived (SEMAPHORE, 0x0000FF00 & ~(Mask << 8), 0);
}

// Tests follow one pattern: BeginSequence marks the start, the call under test runs, and Matches
// compares the accesses since then with a table. Setup that touches registers belongs before
// BeginSequence.
class RegisterSequenceTest : public SequenceTest {
};

/// The TPL at every write to the transmit tail, seen from the PCI I/O protocol the driver writes through.
EFI_PCI_IO_PROTOCOL_IO_MEM  mPlatformMemWrite;
// At namespace scope because the hook is a plain protocol function with no context argument. The
// test clears it before use.
std::vector<EFI_TPL>        mTplAtTailWrites;

EFI_STATUS
EFIAPI
TplRecordingMemWrite (
  EFI_PCI_IO_PROTOCOL        *This,
  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  UINT8                      BarIndex,
  UINT64                     Offset,
  UINTN                      Count,
  VOID                       *Buffer
  )
{
  // Only the doorbell is of interest; other writes go through unrecorded.
  if (Offset == TX_TAIL) {
    // UEFI has no call that returns the current TPL, but RaiseTPL returns the previous one.
    // TPL_HIGH_LEVEL is valid from any level, and the restore follows at once.
    EFI_TPL  Current = gBS->RaiseTPL (TPL_HIGH_LEVEL);
    gBS->RestoreTPL (Current);
    mTplAtTailWrites.push_back (Current);
  }

  // The saved function still performs the write, so the model sees the same accesses as without
  // the hook.
  return mPlatformMemWrite (This, Width, BarIndex, Offset, Count, Buffer);
}

class RegisterSequenceOnLanPort1Test : public SequenceTest {
protected:
  RegisterSequenceOnLanPort1Test (
    )
  {
    // GoogleTest constructs the fixture before it calls SetUp, so the port number is in place by
    // then.
    mLanPort = 1;
  }
};

TEST_F (RegisterSequenceTest, InitializeAdapterRebuildsTheRingsInTheStepListsOrder) {
  struct Case {
    const char    *Name;
    bool          ReceptionOn;
  };
  const Case  Cases[] = {
    { "reception off", false },
    { "reception on",  true  },
  };

  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  for (const Case &Each : Cases) {
    // This case comes second because the initialisation leaves reception off, the state the first
    // case expects.
    if (Each.ReceptionOn) {
      ASSERT_EQ (
        Command (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST).StatCode,
        PXE_STATCODE_SUCCESS
        );
    }

    // InitializeAdapter turns reception off but must keep the chosen filters, so that a later
    // enable can use them again.
    UINT16  FiltersBefore = Adapter->RxFilterFlags;
    BeginSequence ();
    EXPECT_EQ (InitializeAdapter (Adapter), PXE_STATCODE_SUCCESS) << Each.Name;
    EXPECT_TRUE (Matches (InitializeAdapterSteps (*Adapter, Each.ReceptionOn))) << Each.Name;
    // 1.5 s is the wait that ResetAndStartHardware makes before its reset. Staying below it shows
    // that this path was not taken.
    EXPECT_LT (P ().NowUs () - mBeganUs, 1500000u) << Each.Name << ": the hardware was up, no reset wait";

    EXPECT_EQ (Adapter->RxEnabled, 0u) << Each.Name;
    EXPECT_EQ (Adapter->RxFilterFlags, FiltersBefore) << Each.Name;
    EXPECT_EQ (Adapter->Hw.FcRequestedMode, 0u) << Each.Name;
    EXPECT_EQ (Adapter->RxNextIndex + Adapter->TxNextToUse + Adapter->TxNextToClean, 0) << Each.Name;
    for (UINT16 Index = 0; Index < 128; Index++) {
      // A descriptor takes 16 bytes, and its first eight hold the buffer address.
      const UINT8  *Descriptor = reinterpret_cast<const UINT8 *>(Adapter->RxRing.HostAddress) + 16 * Index;
      UINT64       Address;
      std::memcpy (&Address, Descriptor, sizeof (Address));
      // The buffers lie 0x2000 bytes apart in one block, so descriptor 3 must point 0x6000 past
      // its start.
      ASSERT_EQ (Address, Adapter->RxBuffers.DeviceAddress + Index * 0x2000u) << Each.Name << " descriptor " << Index;
    }
  }
}

TEST_F (RegisterSequenceTest, ResetHardwareResetsLanPort0AndWaitsOneSecond) {
  BeginSequence ();
  EXPECT_EQ (ResetHardware (&Hw ()), 0);
  EXPECT_TRUE (Matches (ResetHardwareSteps (0x2)));
  // The test clock moves in simulated time, which allows an exact comparison: one second from the
  // reset write to the return.
  EXPECT_EQ (P ().NowUs () - TimeOfFirst (StepKind::Write, PORT_RESET), 1000000u);
}

TEST_F (RegisterSequenceOnLanPort1Test, ResetHardwareResetsLanPort1) {
  BeginSequence ();
  EXPECT_EQ (ResetHardware (&Hw ()), 0);
  // LAN port 1 is reset with 0x4, where port 0 uses 0x2. A driver that ignored the port number
  // would reset its neighbour.
  EXPECT_TRUE (Matches (ResetHardwareSteps (0x4)));
}

TEST_F (RegisterSequenceTest, StartHardwareClearsTablesAndCountersAdvertisesPauseAndClearsTheQueues) {
  // Mode 4 goes in and the call is expected to advertise both bits of 0x180 and to leave mode 3
  // behind.
  Hw ().FcRequestedMode = 4;
  BeginSequence ();
  EXPECT_EQ (StartHardware (&Hw ()), 0);
  EXPECT_TRUE (Matches (StartHardwareSteps (0x180)));
  EXPECT_EQ (Hw ().FcRequestedMode, 3u);
}

TEST_F (RegisterSequenceTest, ResetAndStartHardwareWaitsThenResetsThenStarts) {
  ASSERT_EQ (Start ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);   // flow control set to none

  BeginSequence ();
  EXPECT_EQ (ResetAndStartHardware (&Hw ()), 0);
  EXPECT_TRUE (Matches (ResetHardwareSteps (0x2).Then (StartHardwareSteps (0))));
  // The first register access comes only after 1.5 s, which places the wait ahead of the reset
  // sequence.
  EXPECT_EQ (TimeOfFirst (StepKind::Read, PORT_STATUS) - mBeganUs, 1500000u);
}

TEST_F (RegisterSequenceTest, ReceptionOffAndOnKeepTheReceiveSecurityBitAcrossTheGap) {
  struct Case {
    const char    *Name;
    bool          RxSecuritySet;
  };
  const Case  Cases[] = {
    { "bit 18 clear", false },
    { "bit 18 set",   true  },
  };

  BringUp ();
  for (const Case &Each : Cases) {
    if (Each.RxSecuritySet) {
      // Written straight to the model ahead of BeginSequence, as part of the setup and not of the
      // expected steps.
      Port->Model.MmioWrite32 (FILTER_CONTROL, Port->Model.PeekRegister (FILTER_CONTROL) | RX_SECURITY);
    }

    BeginSequence ();
    EXPECT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS) << Each.Name;
    EXPECT_TRUE (Matches (DisableReceiveSteps (Each.RxSecuritySet))) << Each.Name;
    EXPECT_EQ (Adapter->RxEnabled, 0u) << Each.Name;
    // This flag carries the state of bit 18 from the disable to the next enable, since the
    // register no longer shows it in between.
    EXPECT_EQ (Adapter->Hw.RxSecurityWasEnabled, Each.RxSecuritySet ? 1u : 0u) << Each.Name;

    BeginSequence ();
    EXPECT_EQ (DisableReceive (Adapter), PXE_STATCODE_SUCCESS) << Each.Name;
    // An empty table means no access at all. A second disable that ran in full could read bit 18
    // as clear and lose the remembered state.
    EXPECT_TRUE (Matches (Table ())) << Each.Name << ": reception already off";

    BeginSequence ();
    EXPECT_EQ (EnableReceive (Adapter), PXE_STATCODE_SUCCESS) << Each.Name;
    EXPECT_TRUE (Matches (EnableReceiveSteps (Each.RxSecuritySet))) << Each.Name;
    EXPECT_EQ (Adapter->RxEnabled, 1u) << Each.Name;
    // The enable uses up the flag, so a later cycle starts from what the register holds then.
    EXPECT_EQ (Adapter->Hw.RxSecurityWasEnabled, 0u) << Each.Name;
    EXPECT_EQ (Port->Model.PeekRegister (FILTER_CONTROL) & RX_SECURITY, Each.RxSecuritySet ? RX_SECURITY : 0u) << Each.Name;

    BeginSequence ();
    EXPECT_EQ (EnableReceive (Adapter), PXE_STATCODE_SUCCESS) << Each.Name;
    EXPECT_TRUE (Matches (Table ())) << Each.Name << ": reception already on";
  }
}

TEST_F (RegisterSequenceTest, MacReceiveStopsAndStartsInsideAReceivePathPause) {
  BringUp ();

  BeginSequence ();
  EXPECT_EQ (StopMacReceive (Adapter), 0u);
  EXPECT_TRUE (Matches (StopMacReceiveSteps ()));
  EXPECT_EQ (Port->Model.PeekRegister (RX_CONTROL) & 0x80000000, 0u);

  BeginSequence ();
  EXPECT_EQ (StartMacReceive (Adapter), 0u);
  EXPECT_TRUE (Matches (StartMacReceiveSteps ()));
  EXPECT_EQ (Port->Model.PeekRegister (RX_CONTROL) & 0x80000000, 0x80000000u);

  // A receive path that never reports paused costs 40 reads 1 ms apart and is not an error.
  Port->Model.SetPauseAcknowledge (false, 0);
  BeginSequence ();
  EXPECT_EQ (StopMacReceive (Adapter), 0u);
  EXPECT_TRUE (
    Matches (
      Table ().Modify (RX_PATH_CONTROL, 0x2, 0x2).Poll (RX_PATH_STATUS, 0x1, 0x1, 40, 40).Then (DisableMacRxSteps (false)).Then (ResumeRxPathSteps ())
      )
    );
  // 40 reads make 40 waits of 1 ms, so the last read is followed by a wait too.
  EXPECT_EQ (P ().NowUs () - mBeganUs, 40000u);
}

TEST_F (RegisterSequenceTest, GetStatusAcknowledgesEveryCauseAndRestartsTheDataPathAfterALinkChange) {
  BringUp ();
  PXE_DB_GET_STATUS  Db;
  // Takes in whatever causes the bring-up left pending, so that the next call starts from none.
  ASSERT_EQ (GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db).StatCode, PXE_STATCODE_SUCCESS);

  // Nothing pending: the two acknowledgements and the interrupt re-arm only.
  BeginSequence ();
  ASSERT_EQ (GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Matches (InterruptStatusSteps (Table ())));

  // The link went down and came back: the data path is restarted between the acknowledgements.
  Port->Model.SetLinkUp (false);
  // The link is up again before the driver looks, so the pending change is the sole trace of the
  // outage.
  Port->Model.SetLinkUp (true);
  BeginSequence ();
  ASSERT_EQ (GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Matches (InterruptStatusSteps (LinkRestartSteps ())));
  // The second word of the status block must be cleared along with the cause. Left set, it could
  // report the same link change again.
  EXPECT_EQ (reinterpret_cast<volatile UINT32 *>(Adapter->StatusBlock.HostAddress)[1], 0u);

  // The link change was acknowledged: the next call finds no cause and restarts nothing.
  BeginSequence ();
  ASSERT_EQ (GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE (Matches (InterruptStatusSteps (Table ())));
  EXPECT_EQ (Port->Model.MmioRead32 (INTERRUPT_CAUSE), 0u);
}

TEST_F (RegisterSequenceTest, GetStatusReportsAFrameEventOnceItIsAcknowledged) {
  BringUp ();
  PXE_DB_GET_STATUS  Db;
  // Clears earlier events, so those reported next come from the frame.
  ASSERT_EQ (GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db).StatCode, PXE_STATCODE_SUCCESS);

  ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), StationMac (), 0x0800, 64, 1)));
  PXE_CDB  First = GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db);
  // A single received frame is expected to raise both the receive and the transmit flag.
  EXPECT_EQ (First.StatFlags & 0x3, PXE_STATFLAGS_GET_STATUS_RECEIVE | PXE_STATFLAGS_GET_STATUS_TRANSMIT);

  PXE_CDB  Second = GetStatus (PXE_OPFLAGS_GET_INTERRUPT_STATUS, &Db);
  EXPECT_EQ (Second.StatFlags & 0x3, 0) << "the frame event was reported again: it was not acknowledged";
}

TEST_F (RegisterSequenceTest, AFrameMarkedByEitherReceiveStatusBitIsSeenAndDelivered) {
  const uint32_t  StatusBits[] = { 0x1, 0x2 };

  BringUp ();
  for (uint32_t Bits : StatusBits) {
    // The driver has to treat a descriptor as filled when either bit is set, so each is tried
    // alone.
    Port->Model.SetRxStatusBits (Bits);
    ASSERT_TRUE (Port->Receive (MakeFrame (StationMac (), StationMac (), 0x0800, 64, 4))) << Bits;

    PXE_DB_GET_STATUS  Status;
    // No operation flag is given, and the length of the waiting frame must be reported all the
    // same.
    ASSERT_EQ (GetStatus (0, &Status).StatCode, PXE_STATCODE_SUCCESS) << Bits;
    EXPECT_EQ (Status.RxFrameLen, 64u) << "status bits " << Bits;

    CallerBuffer  Buffer { std::vector<uint8_t>(2048) };
    PXE_DB_RECEIVE          Db;
    EXPECT_EQ (Receive (Buffer, &Db, 2048).StatCode, PXE_STATCODE_SUCCESS) << "status bits " << Bits;
    EXPECT_EQ (Db.FrameLen, 64u) << "status bits " << Bits;
  }
}

TEST_F (RegisterSequenceTest, SemaphoreWithdrawsAnUngrantedRequestAndTriesAgain) {
  Port->Model.WithholdSemaphoreGrant (1);
  BeginSequence ();
  EXPECT_EQ (AcquireSemaphore (&Hw (), 0x8), 0);
  EXPECT_TRUE (Matches (AcquisitionAttemptSteps (0x8, false).Then (AcquisitionAttemptSteps (0x8, true))));
  // The refused attempt costs 2000 waits of 50 us, 100 ms. The second is granted without adding
  // any wait.
  EXPECT_EQ (P ().NowUs () - mBeganUs, 2000u * 50);
  EXPECT_EQ (Port->Model.DriverOwnedResources (), 0x8u);

  BeginSequence ();
  (VOID)ReleaseSemaphore (&Hw (), 0x8);
  EXPECT_TRUE (Matches (ReleaseSteps (0x8)));
  EXPECT_EQ (Port->Model.DriverOwnedResources (), 0u);
}

TEST_F (RegisterSequenceTest, SemaphoreNeverGrantedFailsAfterTwoHundredAttempts) {
  Port->Model.WithholdSemaphoreGrant (TarnModel::WITHHOLD_EVERY_GRANT);
  BeginSequence ();
  EXPECT_EQ (AcquireSemaphore (&Hw (), 0x8), -116);
  // 200 refused attempts of 100 ms plus 5 ms give 20005000 us in all.
  EXPECT_EQ (P ().NowUs () - mBeganUs, 200u * 2000 * 50 + 5000);
  EXPECT_EQ (Port->Model.MmioRead32 (SEMAPHORE), 0u) << "every request was withdrawn";

  // A firmware that gives the grant on the 200th attempt still lets the driver in.
  Port->Model.WithholdSemaphoreGrant (199);
  // With 199 grants withheld, the last permitted attempt succeeds, which pins the limit at exactly
  // 200.
  EXPECT_EQ (AcquireSemaphore (&Hw (), 0x8), 0);
  (VOID)ReleaseSemaphore (&Hw (), 0x8);
}

TEST_F (RegisterSequenceTest, TransmitRingsTheDoorbellUnderTheCallersLock) {
  // Starts the driver with lock callbacks that leave marks in the sequence, which BlockOn and
  // BlockOff match below.
  ASSERT_EQ (StartMarked ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  CallerBuffer  Frame { MakeFrame (StationMac (), StationMac (), 0x0800, 60, 2) };

  BeginSequence ();
  ASSERT_EQ (Transmit (Frame).StatCode, PXE_STATCODE_SUCCESS);
  // The first frame after the initialisation fills descriptor 0, so the tail moves from 0 to 1.
  // That write must fall between taking and releasing the lock.
  EXPECT_TRUE (Matches (Table ().BlockOn ().Write (TX_TAIL, 1).BlockOff ()));
}

TEST_F (RegisterSequenceTest, WithoutACallerLockTheDoorbellIsRungAtNotifyLevel) {
  ASSERT_EQ (Start (false).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  CallerBuffer  Frame { MakeFrame (StationMac (), StationMac (), 0x0800, 60, 2) };

  mTplAtTailWrites.clear ();
  // The hook goes in after the initialisation, which writes the transmit tail as well, so the
  // record covers the transmit alone.
  mPlatformMemWrite         = Adapter->PciIo->Mem.Write;
  Adapter->PciIo->Mem.Write = TplRecordingMemWrite;
  PXE_CDB  Cdb = Transmit (Frame);
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and the
  // hook would stay in place.
  Adapter->PciIo->Mem.Write = mPlatformMemWrite;

  ASSERT_EQ (Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (mTplAtTailWrites, std::vector<EFI_TPL>{ TPL_NOTIFY });
  // The same raise and restore reads the level after the transmit. Anything but TPL_APPLICATION
  // would mean that the driver kept its raised level.
  EFI_TPL  After = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (After);
  EXPECT_EQ (After, TPL_APPLICATION) << "the lock was released";
}

TEST_F (RegisterSequenceTest, ExitBootServicesQuiescesThePortFlushesAndGivesUpOwnership) {
  BringUp ();
  BeginSequence ();
  P ().SignalExitBootServices ();
  // Reception stops first, then the transmit ring, then the two interrupt registers are zeroed.
  // The flush gets these writes to the controller before the ownership flag is cleared, so the
  // port is quiet when it is given up.
  EXPECT_TRUE (
    Matches (
      DisableReceiveSteps ()
        .ClearBits (TX_RING_CONTROL, 0x1)
        .Write (INTERRUPT_VECTOR, 0)
        .Write (INTERRUPT_MAP, 0)
        .Flush ()
        .ClearBits (CONTROL_OWNER, 0x8)
      )
    );
}

TEST_F (RegisterSequenceTest, StartUndiGivesBackReceptionWithTheFiltersInForce) {
  UNDI_STOP_START_PROTOCOL  *StopStart = &Private->StopStart;

  BringUp ();
  ASSERT_EQ (StopStart->StopUndi (StopStart), EFI_SUCCESS);
  ASSERT_EQ (StopStart->StartUndi (StopStart), EFI_SUCCESS);
  // StartUndi has to turn reception back on by itself: no receive-filter command is sent after the
  // stop.
  EXPECT_EQ (Adapter->RxEnabled, 1u);

  static const uint8_t  BROADCAST[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  // The enabled flag alone would not show that the filters came back, so a broadcast frame is sent
  // through the model and read by the driver.
  ASSERT_TRUE (Port->Receive (MakeFrame (BROADCAST, StationMac (), 0x0806, 60, 3))) << "broadcast accepted again";
  CallerBuffer  Buffer { std::vector<uint8_t>(2048) };
  PXE_DB_RECEIVE          Db;
  EXPECT_EQ (Receive (Buffer, &Db, 2048).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Db.Type, PXE_FRAME_TYPE_BROADCAST);
}

}  // namespace
}
