/** @file
  Address filtering against the model: receive-address slots, the multicast
  hash table for every filter type and its enable, the VLAN tables.
**/

#include <array>
#include <initializer_list>

#include "Fixtures/HwFixture.h"

namespace TarnUndiTest {
namespace {

using namespace TarnModel;

/// One entry of the multicast list as RECEIVE_FILTERS keeps it.
struct ListEntry {
  PXE_MAC_ADDR    Address;
};

// The driver receives the list as a plain byte pointer and NextMulticastAddress steps through it
// by the size of a PXE_MAC_ADDR. With another entry size, the second address would be read from
// the wrong place.
static_assert (sizeof (ListEntry) == 32, "list entries are 32 bytes apart");

// SetList fills mList, Update hands it to the driver, and SetTableBits reads the outcome from the
// model, so tests call them in that order.
class AddressFilterTest : public HwTest {
protected:
  void
  SetUp (
    ) override
  {
    HwTest::SetUp ();
    StartPort ();
  }

  /// A multicast list as RECEIVE_FILTERS keeps it: 32-byte entries.
  void
  SetList (
    std::initializer_list<std::array<UINT8, 6>>  Addresses
    )
  {
    // Entries start zeroed, which leaves the 26 bytes behind each six-byte address at zero.
    mList.assign (Addresses.size (), ListEntry{});
    size_t  Index = 0;
    for (const std::array<UINT8, 6> &Each : Addresses) {
      CopyMem (mList[Index++].Address, Each.data (), 6);
    }
  }

  // An empty list is passed as a null pointer with a count of 0. Clear decides whether the bits of
  // earlier updates are dropped or kept beside the new ones.
  HW_RESULT
  Update (
    BOOLEAN  Clear = TRUE
    )
  {
    return Hw ().Mac.UpdateMulticastTable (
                       &Hw (),
                       mList.empty () ? nullptr : reinterpret_cast<UINT8 *>(mList.data ()),
                       static_cast<UINT32>(mList.size ()),
                       NextMulticastAddress,
                       Clear
                       );
  }

  /// The table bits that are set, as (register, bit) pairs.
  std::vector<std::pair<uint32_t, uint32_t>>
  SetTableBits (
    )
  {
    std::vector<std::pair<uint32_t, uint32_t>>  Bits;
    for (uint32_t Word = 0; Word < MC_TABLE_WORDS; Word++) {
      // Peeking leaves no trace in the access log, so a test can call this and still count the
      // driver's own accesses to the table.
      uint32_t  Value = Model ().PeekRegister (REG_MC_TABLE_FIRST + 4 * Word);
      for (uint32_t Bit = 0; Bit < 32; Bit++) {
        if ((Value & (1u << Bit)) != 0) {
          Bits.emplace_back (REG_MC_TABLE_FIRST + 4 * Word, Bit);
        }
      }
    }

    return Bits;
  }

  std::vector<ListEntry>  mList;
};

TEST_F (AddressFilterTest, PermanentAddressComesFromSlotZero) {
  UINT8  Address[6] = { 0 };

  ASSERT_EQ (Hw ().Mac.ReadPermanentAddress (&Hw (), Address), HW_SUCCESS);
  EXPECT_EQ (0, CompareMem (Address, TarnHost::DefaultModelConfig ().MacAddress, 6));
  // The select register must be written exactly once, with 0; otherwise the address could have
  // come from another slot.
  EXPECT_EQ (ValuesWrittenTo (REG_RA_SELECT), std::vector<uint32_t>{ 0 });
}

TEST_F (AddressFilterTest, SlotIsProgrammedKeepingItsMiddleBits) {
  const UINT8  Address[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };

  // Slot 5 with bits 16..29 and the source bit set.
  Model ().MmioWrite32 (REG_RA_SELECT, 5);
  Model ().MmioWrite32 (REG_RA_HIGH, 0x7FFF0000);
  ASSERT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 5, Address, 0x0000000200000001ULL, 1), HW_SUCCESS);
  // Slot 5 is selected again so that the reads below do not depend on which slot the call left
  // selected.
  Model ().MmioWrite32 (REG_RA_SELECT, 5);
  EXPECT_EQ (Model ().MmioRead32 (REG_RA_LOW), 0x22334455u);
  // Bits 16..29 are kept (0x3FFF0000), bit 30 is cleared, the last argument sets bit 31, and the
  // first two address bytes fill the low half: 0xBFFF0011. The other four bytes are in the low
  // register.
  EXPECT_EQ (Model ().MmioRead32 (REG_RA_HIGH), 0xBFFF0011u);
  EXPECT_EQ (Model ().MmioRead32 (REG_RA_POOL_LOW), 1u);
  EXPECT_EQ (Model ().MmioRead32 (REG_RA_POOL_HIGH), 2u);

  // With a last argument of 0 only bit 31 differs from before, giving 0x3FFF0011.
  ASSERT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 5, Address, 0, 0), HW_SUCCESS);
  Model ().MmioWrite32 (REG_RA_SELECT, 5);
  EXPECT_EQ (Model ().MmioRead32 (REG_RA_HIGH), 0x3FFF0011u);
}

// Checks that writing and reading agree on byte order: 02 AB goes to the high register and CD EF
// 01 23 to the low one, and the read has to put them back in that sequence.
TEST_F (AddressFilterTest, StationAddressInSlotZeroIsReadBackAsIs) {
  const UINT8  Address[6] = { 0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23 };
  UINT8        ReadBack[6] = { 0 };

  ASSERT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 0, Address, 0, 1), HW_SUCCESS);
  ASSERT_EQ (Hw ().Mac.ReadPermanentAddress (&Hw (), ReadBack), HW_SUCCESS);
  EXPECT_EQ (0, CompareMem (ReadBack, Address, 6));
}

// Valid slots are 0..127. The log is checked before the last call, because that call succeeds and
// does write registers.
TEST_F (AddressFilterTest, SlotOutOfRangeWritesNothing) {
  const UINT8  Address[6] = { 1, 2, 3, 4, 5, 6 };

  EXPECT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 128, Address, 0, 1), HW_ERR_INVALID_ARGUMENT);
  EXPECT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 0xFFFFFFFF, Address, 0, 1), HW_ERR_INVALID_ARGUMENT);
  EXPECT_EQ (Model ().AccessLogTotal (), 0u);
  EXPECT_EQ (Hw ().Mac.SetReceiveAddress (&Hw (), 127, Address, 0, 1), HW_SUCCESS);
}

// Register and Bit name the one table bit that Address must set under FilterType.
struct HashCase {
  UINT32                  FilterType;
  std::array<UINT8, 6>    Address;
  uint32_t                Register;
  uint32_t                Bit;
};

class MulticastHashTest : public AddressFilterTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P (MulticastHashTest, SetsTheAddressesBitAndSelectsTheType) {
  const HashCase  &Case = GetParam ();

  Model ().MmioWrite32 (REG_FILTER_CONTROL, 0x40460);   // other bits kept, old type replaced
  Model ().ClearAccessLog ();
  Hw ().McFilterType = Case.FilterType;
  SetList ({ Case.Address });
  ASSERT_EQ (Update (), HW_SUCCESS);

  EXPECT_EQ (SetTableBits (), (std::vector<std::pair<uint32_t, uint32_t>>{ { Case.Register, Case.Bit } }));
  // The filter type sits in bits 5 and 6, and 0x80 is the enable. The seed held type 3, so a type
  // 1 case must end at 0x404A0, with no bit of the old type left over.
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x40400u | (Case.FilterType << 5) | 0x80u);
  // The range spans 0x200 bytes, or 128 words, so this is the cost of writing the table in full
  // even for a single address.
  EXPECT_EQ (AccessesWithin (REG_MC_TABLE_FIRST, REG_MC_TABLE_FIRST + 0x1FC), 128u);
  EXPECT_EQ (Hw ().McHashesUsed, 1u);
  EXPECT_EQ (Hw ().McAddrCount, 1u);
}

// The positions fit a 12-bit value made from the last two address bytes: its upper 7 bits choose
// the word, its lower 5 the bit. For 12 34, type 0 gives 0x341, which is word 26 (0x68 above
// 0x15200), bit 1. Types 1, 2 and 3 give 0x682, 0xD04 and 0x412. The third case shares the first
// one's bit because the leading bytes do not count.
INSTANTIATE_TEST_SUITE_P (
  FilterTypes,
  MulticastHashTest,
  ::testing::Values (
    HashCase{ 0, { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 }, 0x15200, 16 },
    HashCase{ 0, { 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB }, 0x153F4, 16 },
    HashCase{ 0, { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 }, 0x15200, 16 },
    HashCase{ 0, { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 }, 0x15268, 1 },
    HashCase{ 1, { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 }, 0x152D0, 2 },
    HashCase{ 2, { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 }, 0x153A0, 4 },
    HashCase{ 3, { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 }, 0x15280, 18 }
    )
  );

// The last two bytes combine to 0x3412 and 0xF412, and both become 0x412 when cut to 12 bits. The
// table therefore has one bit, while McHashesUsed counts the two addresses.
TEST_F (AddressFilterTest, TypeThreeKeepsOnlyTheLowNibbleOfTheLastByte) {
  Hw ().McFilterType = 3;
  SetList ({ { 0x01, 0, 0x5E, 0, 0x12, 0x34 }, { 0x01, 0, 0x5E, 0, 0x12, 0xF4 } });
  ASSERT_EQ (Update (), HW_SUCCESS);
  EXPECT_EQ (SetTableBits (), (std::vector<std::pair<uint32_t, uint32_t>>{ { 0x15280, 18 } }));
  EXPECT_EQ (Hw ().McHashesUsed, 2u);
}

TEST_F (AddressFilterTest, TableHoldsExactlyTheCurrentList) {
  SetList ({ { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 }, { 0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB } });
  ASSERT_EQ (Update (), HW_SUCCESS);
  EXPECT_EQ (SetTableBits ().size (), 2u);

  SetList ({ { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 } });
  ASSERT_EQ (Update (), HW_SUCCESS);
  // Comparing the exact pair, not just the number of bits, shows that both bits of the previous
  // list are gone.
  EXPECT_EQ (SetTableBits (), (std::vector<std::pair<uint32_t, uint32_t>>{ { 0x15268, 1 } }));

  // Without Clear the shadow accumulates.
  SetList ({ { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 } });
  ASSERT_EQ (Update (FALSE), HW_SUCCESS);
  EXPECT_EQ (SetTableBits ().size (), 2u);
}

TEST_F (AddressFilterTest, EmptyListWritesAZeroTableAndLeavesFilteringAlone) {
  // A first update sets one bit, so that the empty list has something to clear.
  SetList ({ { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 } });
  ASSERT_EQ (Update (), HW_SUCCESS);
  Model ().ClearAccessLog ();

  SetList ({});
  ASSERT_EQ (Update (), HW_SUCCESS);
  EXPECT_TRUE (SetTableBits ().empty ());
  EXPECT_EQ (AccessesWithin (REG_MC_TABLE_FIRST, REG_MC_TABLE_FIRST + 0x1FC), 128u);
  EXPECT_EQ (AccessesWithin (REG_FILTER_CONTROL, REG_FILTER_CONTROL), 0u);
  EXPECT_EQ (Hw ().McHashesUsed, 0u);
}

TEST_F (AddressFilterTest, FilteringOnAndOffKeepsTheTable) {
  // Before any update there is no table to switch.
  EXPECT_EQ (Hw ().Mac.DisableMulticastFilter (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Hw ().Mac.EnableMulticastFilter (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Model ().AccessLogTotal (), 0u);

  Hw ().McFilterType = 2;
  SetList ({ { 0x01, 0x00, 0x5E, 0x00, 0x12, 0x34 } });
  ASSERT_EQ (Update (), HW_SUCCESS);
  Model ().MmioWrite32 (REG_FILTER_CONTROL, Model ().PeekRegister (REG_FILTER_CONTROL) | 0x500);

  ASSERT_EQ (Hw ().Mac.DisableMulticastFilter (&Hw ()), HW_SUCCESS);
  // 0x540 is type 2 (0x40) plus the 0x500 set by hand. Disabling removes just the 0x80 enable, and
  // enabling brings it back as 0x5C0.
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x540u);
  EXPECT_EQ (SetTableBits ().size (), 1u);
  EXPECT_EQ (Hw ().McHashesUsed, 1u);

  ASSERT_EQ (Hw ().Mac.EnableMulticastFilter (&Hw ()), HW_SUCCESS);
  EXPECT_EQ (Model ().PeekRegister (REG_FILTER_CONTROL), 0x5C0u);
}

// The entries are left unfilled because the test compares pointers. The cursor must end one past
// the last entry, and Pool must keep its value.
TEST_F (AddressFilterTest, CursorWalkAdvancesOneEntryAndLeavesThePool) {
  PXE_MAC_ADDR  List[2];
  UINT8         *Cursor = reinterpret_cast<UINT8 *>(List);
  UINT32        Pool    = 0xABCD;

  EXPECT_EQ (NextMulticastAddress (&Hw (), &Cursor, &Pool), reinterpret_cast<UINT8 *>(&List[0]));
  EXPECT_EQ (NextMulticastAddress (&Hw (), &Cursor, &Pool), reinterpret_cast<UINT8 *>(&List[1]));
  EXPECT_EQ (Cursor, reinterpret_cast<UINT8 *>(&List[2]));
  EXPECT_EQ (Pool, 0xABCDu);
}

TEST_F (AddressFilterTest, VlanTablesAreZeroed) {
  for (uint32_t Word = 0; Word < 128; Word++) {
    Model ().MmioWrite32 (REG_VLAN_TABLE_FIRST + 4 * Word, 0xFFFFFFFF);
    // The shadow copy is filled as well, so clearing the registers alone would not pass.
    Hw ().VftaShadow[Word] = 0xFFFFFFFF;
  }

  Model ().ClearAccessLog ();
  ASSERT_EQ (Hw ().Mac.ClearVlanFilters (&Hw ()), HW_SUCCESS);
  for (uint32_t Word = 0; Word < 128; Word++) {
    EXPECT_EQ (Model ().PeekRegister (REG_VLAN_TABLE_FIRST + 4 * Word), 0u) << Word;
    EXPECT_EQ (Hw ().VftaShadow[Word], 0u) << Word;
  }

  // 64 pool entries: selected in turn, each with its three registers zeroed.
  std::vector<uint32_t>  Selected = ValuesWrittenTo (0x16230);
  ASSERT_EQ (Selected.size (), 64u);
  for (uint32_t Entry = 0; Entry < 64; Entry++) {
    EXPECT_EQ (Selected[Entry], Entry);
  }

  for (uint32_t Offset : { 0x16220u, 0x16224u, 0x16228u }) {
    // The parentheses build 64 zeros, one per pool entry; braces would build a vector of the two
    // values 64 and 0.
    EXPECT_EQ (ValuesWrittenTo (Offset), std::vector<uint32_t> (64, 0)) << std::hex << Offset;
  }
}

}
}
