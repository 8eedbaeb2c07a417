/** @file
  Bus-master buffers over a port's PCI I/O: page counts, mappings whose
  device addresses differ from host addresses, short mappings, unmap
  failures and the release after ExitBootServices.
**/

#include "Fixtures/BindingFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::Service;

// Each test fills in only the Size of a DmaBuffer, runs AllocateDmaBuffer, UnmapDmaBuffer or
// FreeDmaBuffer on one modelled port, then compares the record with the platform's own counts of
// pages, mappings and calls. A successful allocation fills the host address, device address and
// mapping; a successful free zeroes them and the size. The failure tests inject one fault before
// the call and check whether the record ends up empty or unchanged. SetUp supplies the port and
// its PCI I/O, which the tests share through mPort and mPciIo.
class DmaBufferTest : public BindingTest {
protected:
  void
  SetUp (
    ) override
  {
    BindingTest::SetUp ();
    mPort  = &AddPort ();
    mPciIo = mPort->Pci.PciIo ();
    // A PCI function can only start DMA with bus mastering enabled. The assertion is fatal, so no
    // test body runs on a port left without it.
    ASSERT_EQ (mPciIo->Attributes (mPciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
  }

  TarnHost::ModelPort  *mPort  = nullptr;
  EFI_PCI_IO_PROTOCOL  *mPciIo = nullptr;
};

// Size is the request in bytes, Pages the number of 4 KiB pages it must occupy.
struct PageCase {
  UINTN     Size;
  size_t    Pages;
};

class DmaPageCountTest : public DmaBufferTest, public ::testing::WithParamInterface<PageCase> {
};

TEST_P (DmaPageCountTest, AllocatesWholePagesAndMapsTheRequestedBytes) {
  DmaBuffer  Buffer = {};
  // Pages are compared with this baseline, so those held before the test do not count.
  size_t     Before = P ().OutstandingPages ();

  Buffer.Size = GetParam ().Size;
  ASSERT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (P ().OutstandingPages () - Before, GetParam ().Pages);
  EXPECT_EQ (Buffer.Size, GetParam ().Size);
  EXPECT_NE (Buffer.HostAddress, 0u);
  EXPECT_NE (Buffer.DeviceAddress, 0u);
  // The model keeps the two address spaces apart, so code that handed a host address to the device
  // would show up here.
  EXPECT_NE (Buffer.DeviceAddress, Buffer.HostAddress);
  EXPECT_NE (Buffer.Mapping, nullptr);
  EXPECT_EQ (mPort->Pci.OutstandingMappings (), 1u);

  // The device reaches the whole buffer through the device address.
  const uint32_t  Marker = 0xA5C3E1F0;
  // The marker fills the last four bytes. For size 0x1001 it starts at 0xFFD and its final byte,
  // at 0x1000, lies on the second page, which proves the mapping goes past the first.
  ASSERT_TRUE (mPort->Pci.DmaWrite (Buffer.DeviceAddress + GetParam ().Size - sizeof (Marker), &Marker, sizeof (Marker)));
  EXPECT_EQ (std::memcmp (reinterpret_cast<UINT8 *>(Buffer.HostAddress) + GetParam ().Size - sizeof (Marker), &Marker, sizeof (Marker)), 0);

  ASSERT_EQ (FreeDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (P ().OutstandingPages (), Before);
  EXPECT_EQ (mPort->Pci.OutstandingMappings (), 0u);
  EXPECT_EQ (Buffer.HostAddress, 0u);
  EXPECT_EQ (Buffer.DeviceAddress, 0u);
  EXPECT_EQ (Buffer.Size, 0u);
  EXPECT_EQ (Buffer.Mapping, nullptr);
}

// Sizes round up to whole pages: 0x1000 fits one exactly, 0x1001 needs a second, and 0x100000 /
// 0x1000 gives 256.
INSTANTIATE_TEST_SUITE_P (
  Sizes,
  DmaPageCountTest,
  ::testing::Values (
                PageCase { 0x10, 1 },
                PageCase { 0x1000, 1 },
                PageCase { 0x1001, 2 },
                PageCase { 0x800, 1 },
                PageCase { 0x100000, 256 }
                )
  );

TEST_F (DmaBufferTest, RefusesMissingArgumentsAndCallsNothing) {
  DmaBuffer  Buffer = {};

  uint64_t  Allocations = P ().CallCount (Service::PciIoAllocateBuffer);
  uint64_t  Unmaps      = P ().CallCount (Service::PciIoUnmap);
  EXPECT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_INVALID_PARAMETER);
  // With a valid size set, the next refusals can only come from the null arguments.
  Buffer.Size = 0x10;
  EXPECT_EQ (AllocateDmaBuffer (nullptr, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (AllocateDmaBuffer (mPciIo, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Buffer.Size, 0x10u);

  EXPECT_EQ (UnmapDmaBuffer (nullptr, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (UnmapDmaBuffer (mPciIo, nullptr), EFI_INVALID_PARAMETER);

  // An empty record, or one never mapped, is not freed.
  DmaBuffer  Empty = {};
  EXPECT_EQ (FreeDmaBuffer (mPciIo, &Empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ (FreeDmaBuffer (nullptr, &Buffer), EFI_INVALID_PARAMETER);
  // This record has a size but no mapping, and the missing mapping is enough for refusal.
  EXPECT_EQ (FreeDmaBuffer (mPciIo, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (P ().CallCount (Service::PciIoAllocateBuffer), Allocations);
  EXPECT_EQ (P ().CallCount (Service::PciIoUnmap), Unmaps);
}

TEST_F (DmaBufferTest, FailedPageAllocationLeavesAnEmptyRecord) {
  DmaBuffer  Buffer = {};

  Buffer.Size = 0x800;
  P ().FailNthCall (Service::PciIoAllocateBuffer, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Buffer.HostAddress, 0u);
  EXPECT_EQ (Buffer.Size, 0u);
}

TEST_F (DmaBufferTest, ShortOrFailedMappingGivesThePagesBack) {
  DmaBuffer  Buffer = {};
  size_t     Before = P ().OutstandingPages ();

  Buffer.Size = 0x2000;
  // The mapping covers 0x1000 of the 0x2000 bytes requested. A partial mapping counts as failure,
  // so both it and the pages must be returned.
  mPort->Pci.ShortenNextMap (0x1000);
  EXPECT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (P ().OutstandingPages (), Before);
  EXPECT_EQ (mPort->Pci.OutstandingMappings (), 0u);
  EXPECT_EQ (Buffer.HostAddress, 0u);
  EXPECT_EQ (Buffer.DeviceAddress, 0u);
  EXPECT_EQ (Buffer.Size, 0u);
  EXPECT_EQ (Buffer.Mapping, nullptr);

  // The failed call zeroed the size, so it has to be set again before the second attempt.
  Buffer.Size = 0x2000;
  P ().FailNthCall (Service::PciIoMap, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ (P ().OutstandingPages (), Before);
  EXPECT_EQ (Buffer.HostAddress, 0u);
  EXPECT_EQ (Buffer.Size, 0u);
}

TEST_F (DmaBufferTest, UnmapFailureKeepsTheBufferWhole) {
  DmaBuffer  Buffer = {};

  Buffer.Size = 0x800;
  ASSERT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  // This copy is the reference for the failed free: the record must match it byte for byte, which
  // keeps the addresses and mapping available for another attempt.
  DmaBuffer  Mapped = Buffer;
  size_t     Pages  = P ().OutstandingPages ();

  P ().FailNthCall (Service::PciIoUnmap, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (FreeDmaBuffer (mPciIo, &Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ (std::memcmp (&Buffer, &Mapped, sizeof (Buffer)), 0);
  EXPECT_EQ (P ().OutstandingPages (), Pages);
  EXPECT_EQ (mPort->Pci.OutstandingMappings (), 1u);

  // Unmapped alone, the pages stay with the record.
  ASSERT_EQ (UnmapDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (Buffer.DeviceAddress, 0u);
  EXPECT_EQ (Buffer.Mapping, nullptr);
  EXPECT_EQ (Buffer.HostAddress, Mapped.HostAddress);
  EXPECT_EQ (Buffer.Size, Mapped.Size);
  EXPECT_EQ (FreeDmaBuffer (mPciIo, &Buffer), EFI_INVALID_PARAMETER);
  // FreeDmaBuffer refuses a record without a mapping, so the test returns the page itself; 0x800
  // bytes took one.
  mPciIo->FreeBuffer (mPciIo, 1, reinterpret_cast<VOID *>(Buffer.HostAddress));
}

TEST_F (DmaBufferTest, AfterExitBootServicesTheMappingGoesAndThePagesStay) {
  DmaBuffer  Buffer = {};

  Buffer.Size = 0x1001;
  ASSERT_EQ (AllocateDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  P ().SignalExitBootServices ();
  // Without this flag set, the free below would test the ordinary path instead.
  ASSERT_TRUE (mExitBootServicesDone);

  uint64_t  Frees = P ().CallCount (Service::PciIoFreeBuffer);
  EXPECT_EQ (FreeDmaBuffer (mPciIo, &Buffer), EFI_SUCCESS);
  // An unchanged call count shows that the free succeeded without returning the two pages,
  // although the record is cleared as usual.
  EXPECT_EQ (P ().CallCount (Service::PciIoFreeBuffer), Frees);
  EXPECT_EQ (mPort->Pci.OutstandingMappings (), 0u);
  EXPECT_EQ (Buffer.HostAddress, 0u);
  EXPECT_EQ (Buffer.DeviceAddress, 0u);
  EXPECT_EQ (Buffer.Size, 0u);
  EXPECT_EQ (Buffer.Mapping, nullptr);
}

}
}
