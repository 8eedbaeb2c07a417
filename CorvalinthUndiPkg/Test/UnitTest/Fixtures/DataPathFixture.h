/** @file
  Fixture of the data-path suites: on top of the loaded driver of
  BindingTest, one model port bound through the firmware's ConnectController,
  and UNDI commands sent through the entry point that the !PXE structure
  publishes, as the firmware's network stack does.
**/

#ifndef TARN_DATA_PATH_FIXTURE_H_
#define TARN_DATA_PATH_FIXTURE_H_

#include <cstring>
#include <vector>

#include <HostPlatform/ModelPort.h>

#include "BindingFixture.h"
#include "Undi.h"

namespace TarnUndiTest {

/// Register offsets and bits as the controller's register tables give them.
namespace Regs {
constexpr uint32_t INTERRUPT_CAUSE   = 0x0140;
constexpr uint32_t INTERRUPT_ENABLE  = 0x0150;
constexpr uint32_t RX_RING_LOW       = 0x1000;
constexpr uint32_t RX_RING_HIGH      = 0x1004;
constexpr uint32_t RX_TAIL           = 0x1008;
constexpr uint32_t RX_RING_CONTROL   = 0x1010;
constexpr uint32_t TX_TAIL           = 0x3008;
constexpr uint32_t TX_HEAD           = 0x300C;
constexpr uint32_t TX_RING_CONTROL   = 0x3010;
constexpr uint32_t MAC_RX_CONTROL    = 0x11004;
constexpr uint32_t MAC_LOOPBACK      = 0x400;
constexpr uint32_t CONTROL_OWNER     = 0x14400;
constexpr uint32_t FORCE_LINK        = 0x10;
constexpr uint32_t FILTER_CONTROL    = 0x15000;
constexpr uint32_t MC_TABLE          = 0x15200;
constexpr uint32_t RA_LOW            = 0x16200;
constexpr uint32_t RA_SELECT         = 0x16210;
constexpr uint32_t RX_CONTROL        = 0x19000;
}

/// What the UNDI caller's callbacks saw.
struct CallbackLog {
  uint64_t    DelayCalls;
  uint64_t    DelayMicroseconds;
  uint64_t    BlockOn;
  uint64_t    BlockOff;
  uint64_t    LastUniqueId;
  int         BlockDepth;
  int         MaxBlockDepth;
};

extern CallbackLog  gCallbacks;

VOID EFIAPI  RecordingDelay (UINT64 UniqueId, UINT64 Microseconds);
VOID EFIAPI  RecordingBlock (UINT64 UniqueId, UINT32 Enable);

constexpr UINT64  CALLER_UNIQUE_ID = 0x5EC0DE0000ABCDEFULL;

/// An Ethernet frame: destination, source, protocol in network order, then a pattern.
std::vector<uint8_t>
MakeFrame (
  const uint8_t  Destination[6],
  const uint8_t  Source[6],
  uint16_t       Protocol,
  size_t         Length,
  uint8_t        Seed
  );

/// A buffer the caller keeps for the driver, as UNDI callers allocate them.
struct CallerBuffer {
  std::vector<uint8_t>  Bytes;

  UINT64
  Address (
    ) const
  {
    return reinterpret_cast<UINT64>(Bytes.data ());
  }
};

class DataPathTest : public BindingTest {
protected:
  void
  SetUp (
    ) override;

  void
  TearDown (
    ) override;

  /// The model's configuration; suites change it before SetUp runs.
  virtual TarnModel::ModelConfig
  ModelConfiguration (
    );

  /// Sends one CDB through the !PXE entry point; returns it as the driver left it.
  PXE_CDB
  Command (
    UINT16  OpCode,
    UINT16  OpFlags = 0,
    VOID    *Cpb    = nullptr,
    UINT16  CpbSize = 0,
    VOID    *Db     = nullptr,
    UINT16  DbSize  = 0
    );

  /// START with the 64-byte CPB (Delay and Block callbacks, a unique id); the callbacks are optional.
  PXE_CDB
  Start (
    bool  WithCallbacks = true
    );

  /// INITIALIZE with a 26-byte CPB and a DB.
  PXE_CDB
  Initialize (
    UINT16             OpFlags = PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE,
    PXE_DB_INITIALIZE  *Db     = nullptr
    );

  /// START, INITIALIZE without cable detection, RECEIVE_FILTERS enable of unicast and broadcast.
  void
  BringUp (
    );

  /// TRANSMIT of a whole frame held in Frame (DataLen = size − 14, MediaheaderLen 14).
  PXE_CDB
  Transmit (
    const CallerBuffer  &Frame,
    UINT16              OpFlags = 0
    );

  /// GET_STATUS with a whole DB (room for 32 addresses).
  PXE_CDB
  GetStatus (
    UINT16             OpFlags,
    PXE_DB_GET_STATUS  *Db
    );

  /// RECEIVE into Buffer.
  PXE_CDB
  Receive (
    CallerBuffer    &Buffer,
    PXE_DB_RECEIVE  *Db,
    UINT32          BufferLen
    );

  /// Internal loopback: the port's own frames come back into its receive path.
  void
  EnableModelLoopback (
    );

  /// Driver accesses of one register since the model's access log was last cleared.
  std::vector<TarnModel::AccessRecord>
  Accesses (
    uint32_t               Offset,
    TarnModel::AccessKind  Kind
    );

  /// Stops the model's transmitter, so that queued descriptors stay unsent.
  void
  HoldTransmitter (
    );

  /// Lets the model's transmitter process the queued descriptors again.
  void
  ReleaseTransmitter (
    );

  const uint8_t *
  StationMac (
    ) const
  {
    return mConfig.MacAddress;
  }

  TarnHost::ModelPort     *Port    = nullptr;
  UndiPrivateData         *Private = nullptr;
  AdapterData             *Adapter = nullptr;
  TarnModel::ModelConfig  mConfig  = {};
};

}

#endif
