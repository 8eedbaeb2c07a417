/** @file
  PCI I/O of a host PCI function: distinct device addresses that the device
  reaches only through live mappings, bounce-buffered bus-master mappings,
  the short map, attributes reaching the command register, BAR descriptors.
**/

#include <cstring>

#include <HostPlatform/PlatformTest.h>

extern "C" {
#include <IndustryStandard/Pci.h>
}

namespace TarnHost {
namespace {

// Drives a PCI function of the host platform from both ends and compares what each sees. The
// fixture hands a backend made of plain arrays to the platform and keeps a raw pointer to it, so a
// test can call the PCI I/O protocol as a driver would and then look straight into the registers
// or config bytes. DmaRead and DmaWrite play the device's side of the bus. A refused device access
// returns false and leaves a complaint, which the test has to take and count.
class FakeBackend : public PciBackend {
public:
  // Offsets are in bytes while the array holds 32-bit registers, so offset 0x10 is Registers[4].
  uint32_t MmioRead32 (uint32_t Offset) override { return Registers[Offset / 4]; }
  void     MmioWrite32 (uint32_t Offset, uint32_t Value) override { Registers[Offset / 4] = Value; }
  void     ConfigRead (uint32_t Offset, void *Buffer, uint32_t Length) override { std::memcpy (Buffer, Config + Offset, Length); }
  void     ConfigWrite (uint32_t Offset, const void *Buffer, uint32_t Length) override { std::memcpy (Config + Offset, Buffer, Length); }
  // 64 registers of 4 bytes make a BAR of 256 bytes, with 252 as the last offset for a 32-bit
  // access.
  uint64_t Bar0Size () const override { return sizeof (Registers); }

  uint32_t  Registers[64] = {};
  uint8_t   Config[256]   = {};
};

class PciIoTest : public PlatformTest {
protected:
  void
  SetUp (
    ) override
  {
    PlatformTest::SetUp ();
    auto  Backend = std::make_unique<FakeBackend>();
    // The raw pointer is taken before std::move gives the object away; it does not own the
    // backend.
    mBackend = Backend.get ();
    mFunction = &P ().AddPciFunction (std::move (Backend));
    mPciIo    = mFunction->PciIo ();
    // Every test starts with memory decoding and bus mastering on; the command register test
    // relies on this state.
    ASSERT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  }

  void *
  AllocateBuffer (
    UINTN  Pages
    )
  {
    VOID  *Host = nullptr;

    // A fatal ASSERT needs a function returning void, so a failure is only recorded here and the
    // caller gets nullptr.
    EXPECT_EQ (mPciIo->AllocateBuffer (mPciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Host, 0), EFI_SUCCESS);
    return Host;
  }

  FakeBackend          *mBackend;
  PciFunction          *mFunction;
  EFI_PCI_IO_PROTOCOL  *mPciIo;
};

TEST_F (PciIoTest, CommonBufferIsReachedAtItsDeviceAddressOnly) {
  auto                  *Host = static_cast<uint8_t *>(AllocateBuffer (1));
  UINTN                 Bytes = 64;
  EFI_PHYSICAL_ADDRESS  Device;
  VOID                  *Mapping;

  ASSERT_EQ (mPciIo->Map (mPciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, &Device, &Mapping), EFI_SUCCESS);
  EXPECT_NE (Device, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Host));
  // Dual address cycles are not enabled, so the device address has to fit in 32 bits.
  EXPECT_LT (Device, 0x100000000ULL);

  const uint32_t  Value = 0x12345678;
  EXPECT_TRUE (mFunction->DmaWrite (Device + 8, &Value, sizeof (Value)));
  // A common buffer is shared memory: the device's write shows at once, without an Unmap.
  EXPECT_EQ (std::memcmp (Host + 8, &Value, sizeof (Value)), 0);

  // The host address means nothing on the bus, and neither does memory past the mapping.
  EXPECT_FALSE (mFunction->DmaWrite (reinterpret_cast<uint64_t>(Host), &Value, sizeof (Value)));
  // Four bytes from 62 would end at 66, past the 64 mapped ones. The limit is the mapped length,
  // although the page behind it is larger.
  EXPECT_FALSE (mFunction->DmaWrite (Device + 62, &Value, sizeof (Value)));
  EXPECT_EQ (P ().TakeComplaints ().size (), 2U);

  EXPECT_EQ (mFunction->OutstandingMappings (), 1U);
  EXPECT_EQ (mPciIo->Unmap (mPciIo, Mapping), EFI_SUCCESS);
  // The address that worked before Unmap is now refused, which adds one new complaint.
  EXPECT_FALSE (mFunction->DmaRead (Device + 8, Host, sizeof (Value)));
  EXPECT_EQ (P ().TakeComplaints ().size (), 1U);
  EXPECT_EQ (mPciIo->FreeBuffer (mPciIo, 1, Host), EFI_SUCCESS);
}

TEST_F (PciIoTest, BusMasterMappingsBounceAndShortMapsShrink) {
  uint8_t               Frame[32];
  UINTN                 Bytes = sizeof (Frame);
  EFI_PHYSICAL_ADDRESS  Device;
  VOID                  *Mapping;

  std::memset (Frame, 0x11, sizeof (Frame));
  ASSERT_EQ (mPciIo->Map (mPciIo, EfiPciIoOperationBusMasterRead, Frame, &Bytes, &Device, &Mapping), EFI_SUCCESS);
  // Changing the frame after Map must not reach the device, which still reads the 0x11 copied at
  // Map time.
  std::memset (Frame, 0x22, sizeof (Frame));
  uint8_t  Seen = 0;
  EXPECT_TRUE (mFunction->DmaRead (Device, &Seen, 1));
  EXPECT_EQ (Seen, 0x11);
  // A bus-master read mapping lets the device read only, so its write is refused.
  EXPECT_FALSE (mFunction->DmaWrite (Device, &Seen, 1));
  EXPECT_EQ (P ().TakeComplaints ().size (), 1U);
  EXPECT_EQ (mPciIo->Unmap (mPciIo, Mapping), EFI_SUCCESS);

  ASSERT_EQ (mPciIo->Map (mPciIo, EfiPciIoOperationBusMasterWrite, Frame, &Bytes, &Device, &Mapping), EFI_SUCCESS);
  const uint8_t  Received = 0x33;
  EXPECT_TRUE (mFunction->DmaWrite (Device + 1, &Received, 1));
  // The received byte stays in the bounce buffer until Unmap copies it back, hence 0x22 before and
  // 0x33 after.
  EXPECT_EQ (Frame[1], 0x22);
  EXPECT_EQ (mPciIo->Unmap (mPciIo, Mapping), EFI_SUCCESS);
  EXPECT_EQ (Frame[1], 0x33);

  mFunction->ShortenNextMap (16);
  // Map takes the wanted length and returns the mapped one in the same variable, so it is set
  // again to 32. The short map still succeeds, and only the returned 16 reveals it.
  Bytes = sizeof (Frame);
  ASSERT_EQ (mPciIo->Map (mPciIo, EfiPciIoOperationBusMasterRead, Frame, &Bytes, &Device, &Mapping), EFI_SUCCESS);
  EXPECT_EQ (Bytes, 16U);
  EXPECT_EQ (mPciIo->Unmap (mPciIo, Mapping), EFI_SUCCESS);
}

TEST_F (PciIoTest, AttributesReachTheCommandRegisterWithinTheSupportedMask) {
  // Bit 1 is memory space and bit 2 is bus master: 0x2 + 0x4 gives 0x6, with I/O space (bit 0)
  // off.
  EXPECT_EQ (mBackend->Config[PCI_COMMAND_OFFSET] & 0x7, 0x6);
  mFunction->SetSupportedAttributes (EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);

  UINT64  Value;
  EXPECT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationSupported, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER));
  // An attribute outside the supported mask is refused.
  EXPECT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  EXPECT_EQ (mBackend->Config[PCI_COMMAND_OFFSET] & 0x7, 0x2);
  EXPECT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationGet, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_MEMORY));
}

TEST_F (PciIoTest, BarZeroIsMemoryAndThereIsAnIoBar) {
  const UINT32  Value = 0xCAFEF00D;
  EXPECT_EQ (mPciIo->Mem.Write (mPciIo, EfiPciIoWidthUint32, 0, 0x10, 1, const_cast<UINT32 *>(&Value)), EFI_SUCCESS);
  EXPECT_EQ (mBackend->Registers[4], Value);
  // Offset 256 is the first byte past the BAR, so the read is refused.
  EXPECT_EQ (mPciIo->Mem.Read (mPciIo, EfiPciIoWidthUint32, 0, sizeof (mBackend->Registers), 1, const_cast<UINT32 *>(&Value)), EFI_UNSUPPORTED);

  const UINT8  Expected[] = { ACPI_ADDRESS_SPACE_TYPE_MEM, ACPI_ADDRESS_SPACE_TYPE_IO };
  const UINT8  Bars[]     = { 0, 2 };
  for (int Index = 0; Index < 2; Index++) {
    VOID  *Resources;
    ASSERT_EQ (mPciIo->GetBarAttributes (mPciIo, Bars[Index], nullptr, &Resources), EFI_SUCCESS);
    EXPECT_EQ (static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(Resources)->ResType, Expected[Index]);
    // Each successful call hands over a pool block that the caller frees.
    gBS->FreePool (Resources);
  }

  VOID  *Resources;
  EXPECT_EQ (mPciIo->GetBarAttributes (mPciIo, 1, nullptr, &Resources), EFI_UNSUPPORTED);
}

}
}
