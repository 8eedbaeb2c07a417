/** @file
  The world every fuzz target runs in: the host platform with one model port,
  the driver loaded and bound to it once per process, and the checks made
  after every input. Each input starts and ends with the port's UNDI state
  stopped, so that inputs do not depend on one another.
**/

#ifndef TARN_FUZZ_HARNESS_H_
#define TARN_FUZZ_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <HostPlatform/ModelPort.h>

#include "Undi.h"

namespace TarnFuzz {

/// Reads an input front to back; past its end every read gives zeros.
class InputReader {
public:
  InputReader (
    const uint8_t  *Data,
    size_t         Size
    ) : mData (Data), mSize (Size)
  {
  }

  uint8_t               Byte ();
  uint16_t              Word ();
  uint32_t              Dword ();
  /// The next Count bytes (fewer at the end of the input).
  std::vector<uint8_t>  Bytes (size_t Count);
  size_t                Remaining () const { return mSize - mOffset; }

private:
  const uint8_t  *mData;
  size_t         mSize;
  size_t         mOffset = 0;
};

/// What the harness keeps of the bound port.
struct World {
  TarnHost::ModelPort  *Port;
  UndiPrivateData      *Private;
  AdapterData          *Adapter;
};

/// Loads the driver and binds it to one model port, the first time; afterwards returns the same world.
World &
TheWorld (
  );

/// Sends one CDB through the entry point the !PXE structure publishes.
void
IssueCdb (
  PXE_CDB  &Cdb
  );

/// A CDB as the network stack fills it: status preset, the port's interface number, last in list.
PXE_CDB
MakeCdb (
  UINT16  OpCode,
  UINT16  OpFlags = 0,
  VOID    *Cpb    = nullptr,
  UINT16  CpbSize = 0,
  VOID    *Db     = nullptr,
  UINT16  DbSize  = 0
  );

/// The UNDI caller's callbacks that a fuzzed START may install.
struct CallerCallbacks {
  UINT64    Delay;
  UINT64    Block;
  UINT64    Virt2Phys;
  UINT64    MemIo;
  UINT64    MapMem;
  UINT64    UnMapMem;
  UINT64    SyncMem;
};

const CallerCallbacks &
Callbacks (
  );

/// START (with or without callbacks), INITIALIZE without cable detection, and,
/// when Filters is set, reception of every frame (unicast, broadcast, promiscuous, all multicast).
void
BringUp (
  bool  WithCallbacks,
  bool  Filters
  );

/// SHUTDOWN and STOP as far as the port's state needs them; the port must end stopped.
void
BringDown (
  );

/**
  The checks after every input: the port is stopped, pool, pages and
  mappings are back where they were after the first bring-up, the TPL is
  back at the application level, and the platform saw neither misuse nor an
  EDK II assertion. A failed check aborts, which libFuzzer reports as a crash.
**/
void
CheckQuiescent (
  );

/// Aborts with a message when Condition is false.
void
Require (
  bool        Condition,
  const char  *What
  );

}

#endif
