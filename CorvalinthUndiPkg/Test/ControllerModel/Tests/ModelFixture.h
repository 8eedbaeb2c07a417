/** @file
  Test platform for the controller model: a virtual clock, a block of host
  memory reached through device addresses that differ from its host
  addresses, and a wire that records what the model sent.
**/

#ifndef TARN_MODEL_FIXTURE_H_
#define TARN_MODEL_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ControllerModel.h"

namespace TarnModelTest {

using namespace TarnModel;

// Supplies the host side of the controller model and the driver-like steps that tests share.
// FakePlatform backs the model's callbacks with a byte array, a settable clock and a list of sent
// frames. ModelTest owns the platform and the model, and adds register access, semaphore handling
// and command submission. Time moves only when a test or helper advances it, so polling loops run
// instantly and give the same timing on every run.
class FakePlatform {
public:
  // Far above the memory size, so a plain host offset used as a device address fails the range
  // check instead of reaching memory by luck.
  static constexpr uint64_t DEVICE_BASE  = 0x0000700000000000ull;
  static constexpr uint32_t MEMORY_BYTES = 0x140000;

  // Starts above zero, so a time stamp of 0 lies in the past.
  uint64_t                              NowUs = 1000;
  std::vector<uint8_t>                  Memory = std::vector<uint8_t>(MEMORY_BYTES, 0);
  std::vector<std::vector<uint8_t>>     Wire;

  ModelHost
  Host (
    )
  {
    ModelHost  Result;
    // The callbacks find the platform through this pointer, so the platform must stay alive and in
    // place while the model uses it.
    Result.Context      = this;
    Result.NowUs        = [](void *Context) { return static_cast<FakePlatform *>(Context)->NowUs; };
    Result.DmaRead      = [](void *Context, uint64_t Address, void *Buffer, uint32_t Length) {
                            auto  *Self = static_cast<FakePlatform *>(Context);
                            if (!Self->InRange (Address, Length)) {
                              return false;
                            }

                            std::memcpy (Buffer, &Self->Memory[Address - DEVICE_BASE], Length);
                            return true;
                          };
    Result.DmaWrite = [](void *Context, uint64_t Address, const void *Buffer, uint32_t Length) {
                        auto  *Self = static_cast<FakePlatform *>(Context);
                        if (!Self->InRange (Address, Length)) {
                          return false;
                        }

                        std::memcpy (&Self->Memory[Address - DEVICE_BASE], Buffer, Length);
                        return true;
                      };
    Result.WireTransmit = [](void *Context, const uint8_t *Frame, uint32_t Length) {
                            // Copies the frame, because the model reuses its transmit buffer for
                            // the next one.
                            static_cast<FakePlatform *>(Context)->Wire.emplace_back (Frame, Frame + Length);
                          };
    return Result;
  }

  bool
  InRange (
    uint64_t  Address,
    uint32_t  Length
    ) const
  {
    // The lower bound is tested first so that the subtraction cannot wrap. The last valid 4-byte
    // access is at DEVICE_BASE + 0x13FFFC.
    return (Address >= DEVICE_BASE) && (Address - DEVICE_BASE + Length <= MEMORY_BYTES);
  }

  // Takes an offset into Memory, not a device address. Copying the bytes avoids any alignment
  // requirement.
  uint32_t
  Read32 (
    uint32_t  HostOffset
    ) const
  {
    uint32_t  Value;
    std::memcpy (&Value, &Memory[HostOffset], 4);
    return Value;
  }

  void
  Write32 (
    uint32_t  HostOffset,
    uint32_t  Value
    )
  {
    std::memcpy (&Memory[HostOffset], &Value, 4);
  }

  void
  Write64 (
    uint32_t  HostOffset,
    uint64_t  Value
    )
  {
    std::memcpy (&Memory[HostOffset], &Value, 8);
  }
};

class ModelTest : public ::testing::Test {
protected:
  // Declared before Model and therefore destroyed after it, which keeps the callback context valid
  // for the model's whole life.
  FakePlatform                  Platform;
  ModelConfig                   Config;
  std::unique_ptr<Controller>   Model = std::make_unique<Controller>();

  void
  SetUp (
    ) override
  {
    InitModelConfig (Config);
  }

  // Applies Config to the model. It may be called again within a test to restart the model, but
  // the clock, memory and recorded frames carry on.
  void
  Start (
    )
  {
    Model->Init (Platform.Host (), Config);
  }

  void
  Delay (
    uint64_t  Microseconds
    )
  {
    Platform.NowUs += Microseconds;
  }

  uint32_t
  Read (
    uint32_t  Offset
    )
  {
    return Model->MmioRead32 (Offset);
  }

  void
  Write (
    uint32_t  Offset,
    uint32_t  Value
    )
  {
    Model->MmioWrite32 (Offset, Value);
  }

  void
  SetBits (
    uint32_t  Offset,
    uint32_t  Bits
    )
  {
    // The read has the register's normal side effects, and bits the model computes on read are
    // written back too.
    Write (Offset, Read (Offset) | Bits);
  }

  /// The driver's semaphore acquisition, as docs/firmware-command-channel.md gives it.
  int32_t
  AcquireSemaphore (
    uint32_t  Mask
    )
  {
    for (int Attempt = 0; Attempt < 200; Attempt++) {
      if (!PollSemaphoreFree ()) {
        return -116;
      }

      uint32_t  Value = Read (REG_SEMAPHORE);
      // Keeps requests already held for other resources and adds the new ones; the grant and busy
      // bits are not written back.
      Write (REG_SEMAPHORE, (Value & SEM_REQUEST_MASK) | (Mask << SEM_REQUEST_SHIFT));
      // Up to 2001 reads with 50 us between them, about 100 ms. The last read is not followed by a
      // delay.
      for (int Wait = 0; Wait <= 2000; Wait++) {
        if (((Read (REG_SEMAPHORE) >> SEM_GRANT_SHIFT) & Mask) == Mask) {
          return 0;
        }

        if (Wait < 2000) {
          Delay (50);
        }
      }

      Value = Read (REG_SEMAPHORE);
      // Withdraws the request before the next attempt, so that a try that timed out does not leave
      // it standing.
      Write (REG_SEMAPHORE, (Value & SEM_REQUEST_MASK) & ~(Mask << SEM_REQUEST_SHIFT));
    }

    Delay (5000);
    return -116;
  }

  void
  ReleaseSemaphore (
    uint32_t  Mask
    )
  {
    PollSemaphoreFree ();
    uint32_t  Value = Read (REG_SEMAPHORE);
    Write (REG_SEMAPHORE, (Value & SEM_REQUEST_MASK) & ~(Mask << SEM_REQUEST_SHIFT));
  }

  bool
  PollSemaphoreFree (
    )
  {
    // Waits up to 2000 times 50 us, then takes one last look after a further delay.
    for (int Wait = 0; Wait < 2000; Wait++) {
      if ((Read (REG_SEMAPHORE) & SEM_BUSY) == 0) {
        return true;
      }

      Delay (50);
    }

    Delay (50);
    return (Read (REG_SEMAPHORE) & SEM_BUSY) == 0;
  }

  /// Submit a command and wait as the driver does: 1000 polls 10 us apart.
  /// @return the control register after the wait.
  uint32_t
  SubmitCommand (
    const uint8_t  *Command,
    uint32_t       Length
    )
  {
    // Rounds up to whole 32-bit words. For 18 bytes that is five writes, the last holding two
    // command bytes and two zeros.
    for (uint32_t Index = 0; Index < (Length + 3) / 4; Index++) {
      uint32_t  Word = 0;
      std::memcpy (&Word, Command + Index * 4, (Length - Index * 4 < 4) ? Length - Index * 4 : 4);
      Write (REG_FW_MAILBOX + Index * 4, Word);
    }

    Write (REG_FW_LENGTH, Length);
    // Must come last: setting the go bit starts the command, so the mailbox and length have to be
    // in place.
    Write (REG_FW_CONTROL, FW_CONTROL_GO);
    uint32_t  Control = 0;
    for (int Poll = 0; Poll < 1000; Poll++) {
      Control = Read (REG_FW_CONTROL);
      if ((Control & FW_CONTROL_DONE) != 0) {
        break;
      }

      Delay (10);
    }

    return Control;
  }

  /// The 12 + n bytes of the reply in the mailbox.
  std::vector<uint8_t>
  ReadReply (
    )
  {
    uint32_t              Length = Read (REG_FW_REPLY_LENGTH);
    // Sized to whole words for the copy and trimmed afterwards: a length of 14 takes four reads
    // into 16 bytes, then drops two.
    std::vector<uint8_t>  Reply ((Length + 3) & ~3u);
    for (uint32_t Index = 0; Index < Reply.size () / 4; Index++) {
      uint32_t  Word = Read (REG_FW_MAILBOX + Index * 4);
      std::memcpy (&Reply[Index * 4], &Word, 4);
    }

    Reply.resize (Length);
    return Reply;
  }
};

/// A 16-byte EEPROM command as the channel defines it.
inline std::vector<uint8_t>
EepromCommand (
  uint8_t   Opcode,
  uint32_t  ByteAddress,
  uint16_t  ByteCount,
  uint16_t  Value = 0
  )
{
  std::vector<uint8_t>  Command (16, 0);
  Command[0]  = Opcode;
  // Address and count go high byte first, but the data word goes low byte first: 0xBEEF is stored
  // as EF BE. The bytes not set here stay zero.
  Command[4]  = (uint8_t)(ByteAddress >> 24);
  Command[5]  = (uint8_t)(ByteAddress >> 16);
  Command[6]  = (uint8_t)(ByteAddress >> 8);
  Command[7]  = (uint8_t)ByteAddress;
  Command[8]  = (uint8_t)(ByteCount >> 8);
  Command[9]  = (uint8_t)ByteCount;
  Command[10] = (uint8_t)Value;
  Command[11] = (uint8_t)(Value >> 8);
  return Command;
}

}  // namespace TarnModelTest

#endif
