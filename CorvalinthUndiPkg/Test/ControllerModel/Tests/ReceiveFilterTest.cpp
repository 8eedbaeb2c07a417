/** @file
  Receive filter: accept bits, receive-address slots and the multicast
  hash table with its four filter types.
**/

#include "ModelFixture.h"

namespace TarnModelTest {

namespace {

// Offsets into host memory. 128 descriptors of 16 bytes fill 0x1000 to 0x17FF, well below the
// buffers at 0x10000.
constexpr uint32_t RX_RING    = 0x1000;
constexpr uint32_t RX_BUFFERS = 0x10000;

using Mac = std::vector<uint8_t>;

const Mac  OWN_MAC   = { 0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C };
// Differs from OWN_MAC in the last byte alone, so a filter that compared less than the whole
// address would let it through.
const Mac  OTHER_MAC = { 0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0D };
const Mac  BROADCAST = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

}  // namespace

// SetUp leaves a working receive path, so a test has to change just the filter registers and ask
// Accepts whether a frame gets in. Without the ring and both receive enables, frames would be
// refused for reasons that have nothing to do with the filter.
class ReceiveFilterTest : public ModelTest {
protected:
  void
  SetUp (
    ) override
  {
    ModelTest::SetUp ();
    Start ();
    for (uint32_t Index = 0; Index < RING_ENTRIES; Index++) {
      Platform.Write64 (RX_RING + Index * 16, FakePlatform::DEVICE_BASE + RX_BUFFERS + Index * 8192);
    }

    Write (REG_RX_BASE_LOW, (uint32_t)(FakePlatform::DEVICE_BASE + RX_RING));
    Write (REG_RX_BASE_HIGH, (uint32_t)(FakePlatform::DEVICE_BASE >> 32));
    // Head starts at 0 and the ring counts as empty when head meets tail, so 127 of the 128
    // descriptors are usable.
    Write (REG_RX_TAIL, 0x7F);
    Write (REG_RX_CONTROL, RING_CONTROL_ENABLE);
    Write (REG_RX_MAC_CONTROL, RX_MAC_ENABLE);
    Write (REG_MAC_RX_CONTROL, MAC_RX_ENABLE);
  }

  bool
  Accepts (
    const Mac  &Destination
    )
  {
    std::vector<uint8_t>  Frame (64, 0x5A);
    std::copy (Destination.begin (), Destination.end (), Frame.begin ());
    bool  Accepted = Model->ReceiveFromWire (Frame.data (), 64);
    // The tail is put one behind the head, for example head 3 gives (3 + 127) % 128 = 2. The ring
    // therefore never runs dry, and a refusal can be put down to the filter.
    Write (REG_RX_TAIL, (Read (REG_RX_HEAD) + 0x7F) % RING_ENTRIES);
    return Accepted;
  }

  void
  ClearTable (
    )
  {
    for (uint32_t Index = 0; Index < MC_TABLE_WORDS; Index++) {
      Write (REG_MC_TABLE_FIRST + 4 * Index, 0);
    }
  }
};

TEST_F (ReceiveFilterTest, AcceptBitsAndReceiveAddressSlots) {
  struct Case {
    const char    *Name;
    uint32_t      Control;
    Mac           Destination;
    bool          Accepted;
  };
  // Promiscuous covers unicast alone: multicast needs its own accept bit, and broadcast gets in
  // through neither of the two.
  const Case  Cases[] = {
    { "own unicast",                      0,                        OWN_MAC,   true  },
    { "other unicast",                    0,                        OTHER_MAC, false },
    { "other unicast, promiscuous",       FILTER_PROMISCUOUS,       OTHER_MAC, true  },
    { "broadcast without accept",         FILTER_PROMISCUOUS | FILTER_ALL_MULTICAST, BROADCAST, false },
    { "broadcast accepted",               FILTER_BROADCAST,         BROADCAST, true  },
    { "multicast",                        FILTER_PROMISCUOUS,       Mac{ 0x01, 0x00, 0x5E, 0, 0, 1 }, false },
    { "multicast, all-multicast",         FILTER_ALL_MULTICAST,     Mac{ 0x01, 0x00, 0x5E, 0, 0, 1 }, true  },
  };

  for (const Case &Each : Cases) {
    Write (REG_FILTER_CONTROL, Each.Control);
    EXPECT_EQ (Accepts (Each.Destination), Each.Accepted) << Each.Name;
  }

  Write (REG_FILTER_CONTROL, 0);
  // The select register chooses which slot the low and high address registers reach, so it has to
  // be written first.
  Write (REG_RA_SELECT, 5);
  // The first address byte is the most significant: 00:1B goes into the low half of the high
  // register and 21:0A:0B:0D into the low register.
  Write (REG_RA_LOW, 0x210A0B0D);
  Write (REG_RA_HIGH, RA_HIGH_VALID | 0x001B);
  EXPECT_TRUE (Accepts (OTHER_MAC)) << "second slot";
  // With the source bit set, the slot no longer matches on the destination, although its address
  // is unchanged.
  Write (REG_RA_HIGH, RA_HIGH_VALID | RA_HIGH_SOURCE | 0x001B);
  EXPECT_FALSE (Accepts (OTHER_MAC)) << "source-address slot";

  Write (REG_RA_SELECT, 0);
  // Clearing just the valid bit keeps the address in place, which the last check of the low
  // register relies on.
  Write (REG_RA_HIGH, Read (REG_RA_HIGH) & ~RA_HIGH_VALID);
  EXPECT_FALSE (Accepts (OWN_MAC)) << "slot 0 invalid";
  EXPECT_EQ (Read (REG_RA_LOW), 0x210A0B0Cu);
}

TEST_F (ReceiveFilterTest, HashTableSelectsTheBitOfEachFilterType) {
  struct Case {
    uint32_t    FilterType;
    Mac         Address;
    uint32_t    Register;
    uint32_t    Bit;
  };
  // The last two address bytes form a 12-bit value: the upper 7 bits pick the table word, the
  // lower 5 the bit. Type 0 takes (byte 4 >> 4) | (byte 5 << 4), so 00:FB gives 0xFB0, word 125 at
  // 0x153F4, bit 16. Types 1, 2 and 3 shift one, two and four places less to the right; type 1
  // turns 48:03 into 9 | 0x60 = 0x069.
  const Case  Cases[] = {
    { 0, Mac{ 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 }, 0x15200, 16 },
    { 0, Mac{ 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB }, 0x153F4, 16 },
    { 0, Mac{ 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 }, 0x15200, 16 },
    { 1, Mac{ 0x01, 0x00, 0x5E, 0x00, 0x48, 0x03 }, 0x15200 + 4 * ((0x069 >> 5) & 0x7F), 0x069 & 0x1F },
    { 2, Mac{ 0x01, 0x00, 0x5E, 0x00, 0x48, 0x83 }, 0x15200 + 4 * ((0x0D2 >> 5) & 0x7F), 0x0D2 & 0x1F },
    { 3, Mac{ 0x01, 0x00, 0x5E, 0x00, 0x48, 0xF3 }, 0x15200 + 4 * ((0x348 >> 5) & 0x7F), 0x348 & 0x1F },
  };

  for (const Case &Each : Cases) {
    SCOPED_TRACE (::testing::Message () << "type " << Each.FilterType << " register 0x" << std::hex << Each.Register);
    // Bits from the previous row would otherwise stay in the table and could let a frame in.
    ClearTable ();
    Write (Each.Register, 1u << Each.Bit);
    Write (REG_FILTER_CONTROL, Each.FilterType << FILTER_MC_TYPE_SHIFT);
    EXPECT_FALSE (Accepts (Each.Address)) << "table not enabled";

    Write (REG_FILTER_CONTROL, (Each.FilterType << FILTER_MC_TYPE_SHIFT) | FILTER_MC_TABLE_ENABLE);
    EXPECT_TRUE (Accepts (Each.Address));

    // The inverse pattern sets the other 31 bits of the same word, so a hash that is off by one
    // bit would be accepted here and fail the test.
    Write (Each.Register, ~(1u << Each.Bit));
    EXPECT_FALSE (Accepts (Each.Address)) << "only the neighbouring bits set";
  }
}

TEST_F (ReceiveFilterTest, FilterTypeThreeIgnoresTheTopBitsOfTheLastByte) {
  ClearTable ();
  Write (REG_FILTER_CONTROL, (3u << FILTER_MC_TYPE_SHIFT) | FILTER_MC_TABLE_ENABLE);
  Write (0x15200 + 4 * ((0x348 >> 5) & 0x7F), 1u << (0x348 & 0x1F));

  EXPECT_TRUE (Accepts (Mac{ 0x01, 0x00, 0x5E, 0x00, 0x48, 0x03 }));
  // 48:03 and 48:A3 both reduce to 0x348 because bits above the twelfth are cut off. 49:03 gives
  // 0x349, the next bit, which is clear.
  EXPECT_TRUE (Accepts (Mac{ 0x01, 0x00, 0x5E, 0x00, 0x48, 0xA3 }));
  EXPECT_FALSE (Accepts (Mac{ 0x01, 0x00, 0x5E, 0x00, 0x49, 0x03 }));
}

}  // namespace TarnModelTest
