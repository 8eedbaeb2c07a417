/** @file
  Fixture of the register-sequence and command-table suites: the driver bound
  to one model port, as the data-path suites have it, and the means to compare
  what the driver did on the bus with a table of expected accesses written
  from the controller's step lists.

  The table is a list of steps: a register read, a run of polling reads, a
  write (exact, or derived from the last read of the same register as a
  read-modify-write does), a posted-write flush, or the caller's Block
  callback turning on or off. The actual side is the model's access log,
  with flushes and Block calls placed between the accesses they came between.
**/

#ifndef TARN_UNIT_TEST_SEQUENCE_FIXTURE_H_
#define TARN_UNIT_TEST_SEQUENCE_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "DataPathFixture.h"
#include "hw/HwOperations.h"

namespace TarnUndiTest {

/// More registers as the controller's register tables give them (not the driver's constants),
/// beside those the data-path fixture names.
namespace Regs {
constexpr uint32_t OTHER_CAUSE_ACK     = 0x0108;
constexpr uint32_t QUEUE_CAUSE_ACK     = 0x0110;
constexpr uint32_t STATUS_BLOCK_LOW    = 0x0160;
constexpr uint32_t STATUS_BLOCK_HIGH   = 0x0164;
constexpr uint32_t INTERRUPT_GENERAL   = 0x0200;
constexpr uint32_t INTERRUPT_MAP       = 0x04FC;
constexpr uint32_t INTERRUPT_VECTOR    = 0x0500;
constexpr uint32_t RX_HEAD             = 0x100C;
constexpr uint32_t RX_QUEUE_MULTICAST  = 0x1020;   ///< + 0x40 × queue
constexpr uint32_t TX_RING_LOW         = 0x3000;
constexpr uint32_t TX_RING_HIGH        = 0x3004;
constexpr uint32_t PORT_RESET          = 0x1000C;
constexpr uint32_t SEMAPHORE           = 0x1002C;
constexpr uint32_t MAC_TX_ENABLE       = 0x11000;
constexpr uint32_t MAC_TX_RESTART      = 0x11008;
constexpr uint32_t MAC_TX_RESTART_ACK  = 0x1100C;
constexpr uint32_t COUNTER_BANK_SELECT = 0x11800;
constexpr uint32_t INDIRECT_ADDRESS    = 0x13000;
constexpr uint32_t INDIRECT_DATA       = 0x13004;
constexpr uint32_t PORT_STATUS         = 0x14404;
constexpr uint32_t VLAN_TABLE          = 0x16000;
constexpr uint32_t VLAN_POOL_ID        = 0x16220;
constexpr uint32_t VLAN_POOL_LOW       = 0x16224;
constexpr uint32_t VLAN_POOL_HIGH      = 0x16228;
constexpr uint32_t VLAN_POOL_SELECT    = 0x16230;
constexpr uint32_t RX_PATH_CONTROL     = 0x17000;
constexpr uint32_t RX_PATH_STATUS      = 0x17004;
constexpr uint32_t TX_MAC_CONTROL      = 0x18000;
constexpr uint32_t TX_DMA_SETUP        = 0x18020;
constexpr uint32_t TX_QUEUE_SELECT     = 0x1820C;
constexpr uint32_t TX_QUEUE_REGISTER   = 0x18404;
constexpr uint32_t RX_DMA_SETUP        = 0x19020;

constexpr uint32_t AN_ADVERTISEMENT    = 0x1F0004;  ///< indirect: MMD 31, register 4
}

enum class StepKind : uint8_t {
  Read,
  Write,
  Flush,
  BlockOn,
  BlockOff
};

/// One expected step. Reads repeat between MinTimes and MaxTimes, ending early at a read that satisfies Until.
struct Step {
  StepKind    Kind;
  uint32_t    Offset;
  uint32_t    Value;      ///< Write: bits on top of the kept ones. Read: the value Until looks for.
  uint32_t    Keep;       ///< Write: bits taken from the last value read from Offset.
  uint32_t    Mask;       ///< Write: bits compared (0: any value). Read: bits Until looks at (0: none).
  uint32_t    MinTimes;
  uint32_t    MaxTimes;
};

/// A table of expected steps, written in the order of a step list.
class Table {
public:
  Table &Read (uint32_t Offset);
  /// Reads of Offset until (value AND Mask) equals Expected, at least MinReads and at most MaxReads.
  Table &Poll (uint32_t Offset, uint32_t Mask, uint32_t Expected, uint32_t MinReads, uint32_t MaxReads);
  Table &Write (uint32_t Offset, uint32_t Value);
  Table &WriteAny (uint32_t Offset);
  /// A write of (last value read from Offset AND Keep) OR Value, compared under Mask.
  Table &WriteDerived (uint32_t Offset, uint32_t Keep, uint32_t Value, uint32_t Mask = 0xFFFFFFFF);
  Table &SetBits (uint32_t Offset, uint32_t Bits);
  Table &ClearBits (uint32_t Offset, uint32_t Bits);
  /// Read, then write (old AND NOT Mask) OR (Value AND Mask).
  Table &Modify (uint32_t Offset, uint32_t Mask, uint32_t Value);
  Table &Flush ();
  Table &BlockOn ();
  Table &BlockOff ();
  Table &Then (const Table &More);

  std::vector<Step>  Steps;
};

/// What happened, in order: the model's accesses with the flushes and Block calls between them.
struct Event {
  StepKind    Kind;
  uint32_t    Offset;
  uint32_t    Value;
  uint64_t    TimeUs;
};

class SequenceTest : public DataPathTest {
protected:
  void
  SetUp (
    ) override;

  void
  TearDown (
    ) override;

  TarnModel::ModelConfig
  ModelConfiguration (
    ) override;

  /// Forgets what happened so far: the access log, the flushes and the Block calls.
  void
  BeginSequence (
    );

  /// What happened since BeginSequence.
  std::vector<Event>
  Happened (
    );

  /// Compares what happened since BeginSequence with Expected, step by step.
  ::testing::AssertionResult
  Matches (
    const Table  &Expected
    );

  /// The virtual time when the first event of Kind at Offset happened since BeginSequence.
  uint64_t
  TimeOfFirst (
    StepKind  Kind,
    uint32_t  Offset
    );

  /// START with the caller's Delay and a Block callback whose calls take their place among the accesses.
  PXE_CDB
  StartMarked (
    );

  HwData &
  Hw (
    )
  {
    return Adapter->Hw;
  }

  /// LAN port of the model; a derived suite sets it in its constructor.
  uint8_t     mLanPort = 0;
  /// Virtual time of the last BeginSequence.
  uint64_t    mBeganUs = 0;

  static EFI_STATUS EFIAPI  MarkingFlush (EFI_PCI_IO_PROTOCOL *This);
  static VOID EFIAPI        MarkingBlock (UINT64 UniqueId, UINT32 Enable);
  void                      Mark (StepKind Kind);

  /// Where a flush or Block call happened: after this many logged accesses.
  struct Marker {
    StepKind    Kind;
    uint32_t    AfterAccesses;
    uint64_t    TimeUs;
  };

  static SequenceTest        *mCurrent;
  std::vector<Marker>        mMarkers;
  EFI_PCI_IO_PROTOCOL_FLUSH  mPlatformFlush = nullptr;
};

}

#endif
