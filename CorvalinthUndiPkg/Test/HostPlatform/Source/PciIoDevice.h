/** @file
  EFI_PCI_IO_PROTOCOL of one PCI function over a PciBackend.
**/

#ifndef TARN_HOST_PCI_IO_DEVICE_H_
#define TARN_HOST_PCI_IO_DEVICE_H_

#include <map>
#include <memory>
#include <vector>

#include "PlatformState.h"

namespace TarnHost {

// Declares a PCI function that presents a PciBackend to drivers as EFI_PCI_IO_PROTOCOL. The
// protocol instance is embedded in the function object and points back to it, so a thunk given the
// protocol can reach the member that does the work. Live DMA mappings and allocated buffers are
// tracked per function, and the DMA calls work on device addresses rather than host pointers.
class PciFunctionImpl;

/// The protocol instance handed out, with the way back to its function.
struct PciIoInstance {
  // Being the first member, this shares its address with the whole instance, so the This pointer
  // passed to a protocol call also locates Owner.
  EFI_PCI_IO_PROTOCOL    Protocol;
  // Not owned. The instance is a member of the function it points to, so that function must stay
  // at one address while callers hold the protocol.
  PciFunctionImpl        *Owner;
};

struct DmaMapping {
  EFI_PCI_IO_PROTOCOL_OPERATION    Operation;
  uint8_t                          *HostAddress;
  uint64_t                         DeviceAddress;
  UINTN                            Bytes;
  /// Bus-master read and write mappings go through a bounce buffer, as on a platform without DAC.
  std::vector<uint8_t>             Bounce;
};

class PciFunctionImpl : public PciFunction {
public:
  PciFunctionImpl (
    std::unique_ptr<PciBackend>  Backend,
    const PciLocation            &Location
    );

  EFI_HANDLE                Handle () const override;
  EFI_PCI_IO_PROTOCOL       *PciIo () override;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath () const override;
  PciBackend                &Backend () override;
  void                      SetSupportedAttributes (UINT64 Supported) override;
  UINT64                    CurrentAttributes () const override;
  void                      SetLocation (const PciLocation &Location) override;
  void                      ShortenNextMap (UINTN MaxBytes) override;
  void                      MapNextAtDeviceAddressZero () override;
  size_t                    OutstandingMappings () const override;
  size_t                    FlushCount () const override;
  bool                      DmaRead (uint64_t DeviceAddress, void *Buffer, uint32_t Length) override;
  // The const qualifiers give the direction: DmaRead fills Buffer, while DmaWrite takes its data
  // from it.
  bool                      DmaWrite (uint64_t DeviceAddress, const void *Buffer, uint32_t Length) override;

  /// The protocol members, reached from the EFIAPI thunks.
  EFI_STATUS Attributes (EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes, UINT64 *Result);
  EFI_STATUS GetLocation (UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function);
  EFI_STATUS ConfigAccess (bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
  EFI_STATUS MemAccess (bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
  EFI_STATUS GetBarAttributes (UINT8 BarIndex, UINT64 *Supports, VOID **Resources);
  EFI_STATUS AllocateBuffer (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  EFI_STATUS FreeBuffer (UINTN Pages, VOID *HostAddress);
  // NumberOfBytes is both input and output. A mapping may cover less than was asked for, a case a
  // test can provoke with ShortenNextMap.
  EFI_STATUS Map (EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS Unmap (VOID *Mapping);
  EFI_STATUS Flush ();

private:
  void        WriteCommandRegister ();
  DmaMapping  *FindDeviceRange (uint64_t DeviceAddress, uint32_t Length);
  bool        InAllocatedBuffer (const uint8_t *Address, UINTN Bytes) const;

  PciIoInstance                                   mInstance;
  EFI_HANDLE                                      mHandle;
  // Declared ahead of the mappings and buffers, so it is destroyed after them.
  std::unique_ptr<PciBackend>                     mBackend;
  PciLocation                                     mLocation;
  UINT64                                          mSupported;
  UINT64                                          mCurrent;
  std::vector<uint8_t>                            mDevicePath;
  // Key and value refer to the same object. The raw pointer allows lookup of a mapping token
  // without dereferencing it, and erasing the entry frees the mapping.
  std::map<DmaMapping *, std::unique_ptr<DmaMapping>>  mMappings;
  std::map<uint8_t *, UINTN>                      mBuffers;
  uint64_t                                        mNextDevicePage;
  UINTN                                           mShortMapLimit;
  bool                                            mShortMapArmed;
  bool                                            mZeroMapArmed;
  size_t                                          mFlushes;
};

}

#endif
