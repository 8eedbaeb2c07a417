/** @file
  Fixture for tests of single hardware-layer operations: on top of the
  loaded driver of BindingTest, one model port behind the host platform's
  PCI I/O that the driver does not bind, and an adapter record of the test's
  own whose hardware record is wired by InitHwData, as Start wires it.
**/

#ifndef TARN_HW_FIXTURE_H_
#define TARN_HW_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include <HostPlatform/ModelPort.h>

#include "BindingFixture.h"
#include "TarnUndi.h"
#include "hw/HwOperations.h"

namespace TarnUndiTest {

using TarnModel::AccessKind;
using TarnModel::AccessRecord;

class HwTest : public BindingTest {
protected:
  /// Creates the port and wires the record; the access log starts empty.
  void
  StartPort (
    const TarnModel::ModelConfig  &Config = TarnHost::DefaultModelConfig ()
    )
  {
    mPort    = &TarnHost::AddModelPort (Config);
    mAdapter = std::make_unique<AdapterData>();
    mAdapter->PciIo = mPort->Pci.PciIo ();
    ASSERT_EQ (
      mAdapter->PciIo->Pci.Read (mAdapter->PciIo, EfiPciIoWidthUint8, 0, sizeof (mAdapter->PciConfig), mAdapter->PciConfig),
      EFI_SUCCESS
      );
    InitHwData (&mAdapter->Hw, mAdapter.get (), mAdapter->PciConfig);
    Model ().ClearAccessLog ();
    Model ().ClearLedLog ();
    mStartUs = P ().NowUs ();
  }

  TarnModel::Controller &
  Model (
    )
  {
    return mPort->Model;
  }

  TarnHost::ModelPort &
  Port (
    )
  {
    return *mPort;
  }

  AdapterData &
  Adapter (
    )
  {
    return *mAdapter;
  }

  HwData &
  Hw (
    )
  {
    return mAdapter->Hw;
  }

  /// Virtual microseconds since StartPort or the last MarkTime.
  uint64_t
  ElapsedUs (
    )
  {
    return P ().NowUs () - mStartUs;
  }

  void
  MarkTime (
    )
  {
    mStartUs = P ().NowUs ();
  }

  /// Every BAR 0 access since the log was last cleared (the log must not have overflowed).
  std::vector<AccessRecord>
  Accesses (
    )
  {
    EXPECT_EQ (Model ().AccessLogCount (), Model ().AccessLogTotal ()) << "access log overflowed";
    std::vector<AccessRecord>  Log;
    for (uint32_t Index = 0; Index < Model ().AccessLogCount (); Index++) {
      Log.push_back (Model ().AccessLogEntry (Index));
    }

    return Log;
  }

  /// The accesses of one kind to one register, in order.
  std::vector<AccessRecord>
  AccessesTo (
    uint32_t    Offset,
    AccessKind  Kind
    )
  {
    std::vector<AccessRecord>  Matching;
    for (const AccessRecord &Each : Accesses ()) {
      if ((Each.Offset == Offset) && (Each.Kind == Kind)) {
        Matching.push_back (Each);
      }
    }

    return Matching;
  }

  std::vector<uint32_t>
  ValuesWrittenTo (
    uint32_t  Offset
    )
  {
    std::vector<uint32_t>  Values;
    for (const AccessRecord &Each : AccessesTo (Offset, AccessKind::Write)) {
      Values.push_back (Each.Value);
    }

    return Values;
  }

  /// Accesses whose offset lies in [First, Last].
  size_t
  AccessesWithin (
    uint32_t  First,
    uint32_t  Last
    )
  {
    size_t  Count = 0;
    for (const AccessRecord &Each : Accesses ()) {
      Count += (Each.Offset >= First) && (Each.Offset <= Last);
    }

    return Count;
  }

  TarnHost::ModelPort         *mPort = nullptr;
  std::unique_ptr<AdapterData>  mAdapter;
  uint64_t                      mStartUs = 0;
};

}

#endif
