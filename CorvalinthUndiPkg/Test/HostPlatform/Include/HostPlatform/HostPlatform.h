/** @file
  The host platform under the driver: UEFI boot services with a real handle
  and protocol database, events and TPL, accounted pool and pages, a virtual
  clock, fault injection by call number, PCI functions with EFI_PCI_IO_PROTOCOL,
  and EDK II's own HII database. One instance per process (Platform::Get),
  reset to a fresh world before every test.
**/

#ifndef TARN_HOST_PLATFORM_H_
#define TARN_HOST_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Edk2.h"

namespace TarnHost {

/// Services whose calls are counted and can be made to fail.
enum class Service : unsigned {
  AllocatePool,
  FreePool,
  AllocatePages,
  FreePages,
  InstallProtocolInterface,
  InstallMultipleProtocolInterfaces,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  UninstallMultipleProtocolInterfaces,
  HandleProtocol,
  OpenProtocol,
  CloseProtocol,
  OpenProtocolInformation,
  ProtocolsPerHandle,
  LocateHandle,
  LocateHandleBuffer,
  LocateProtocol,
  LocateDevicePath,
  ConnectController,
  DisconnectController,
  CreateEvent,
  CreateEventEx,
  CloseEvent,
  SignalEvent,
  SetTimer,
  Stall,
  GetVariable,
  SetVariable,
  PciIoAttributes,
  PciIoGetLocation,
  PciIoConfigRead,
  PciIoConfigWrite,
  PciIoMemRead,
  PciIoMemWrite,
  PciIoGetBarAttributes,
  PciIoAllocateBuffer,
  PciIoFreeBuffer,
  PciIoMap,
  PciIoUnmap,
  PciIoFlush,
  Count
};

const char *
ServiceName (
  Service  Which
  );

/// Segment, bus, device and function of a PCI function.
struct PciLocation {
  UINTN    Segment  = 0;
  UINTN    Bus      = 1;
  UINTN    Device   = 0;
  UINTN    Function = 0;
};

/// What sits behind one PCI function: its BAR 0 registers and configuration space.
class PciBackend {
public:
  virtual ~PciBackend () = default;
  virtual uint32_t MmioRead32 (uint32_t Offset) = 0;
  virtual void     MmioWrite32 (uint32_t Offset, uint32_t Value) = 0;
  virtual void     ConfigRead (uint32_t Offset, void *Buffer, uint32_t Length) = 0;
  virtual void     ConfigWrite (uint32_t Offset, const void *Buffer, uint32_t Length) = 0;
  virtual uint64_t Bar0Size () const = 0;
};

/**
  A controller handle: EFI_PCI_IO_PROTOCOL over a PciBackend, and an ACPI
  PNP0A03 + PCI device path. Device addresses from Map never equal host
  addresses; the device reaches memory only through DmaRead and DmaWrite,
  which translate through the live mappings.
**/
class PciFunction {
public:
  virtual ~PciFunction () = default;

  virtual EFI_HANDLE                Handle () const     = 0;
  virtual EFI_PCI_IO_PROTOCOL       *PciIo ()           = 0;
  virtual EFI_DEVICE_PATH_PROTOCOL  *DevicePath () const = 0;
  virtual PciBackend                &Backend ()         = 0;

  /// Attributes accepted by Attributes(); the default is 0x8F00 (I/O, memory, bus master, cached, DAC).
  virtual void   SetSupportedAttributes (UINT64 Supported) = 0;
  virtual UINT64 CurrentAttributes () const = 0;
  /// Must be set before the driver reads it; the device path is not rebuilt.
  virtual void   SetLocation (const PciLocation &Location) = 0;

  /// The next Map call maps at most MaxBytes (a platform short of mapping resources).
  virtual void   ShortenNextMap (UINTN MaxBytes) = 0;
  /// The next Map call hands out device address 0 (a platform whose bus addresses start at 0).
  virtual void   MapNextAtDeviceAddressZero () = 0;
  virtual size_t OutstandingMappings () const = 0;
  virtual size_t FlushCount () const = 0;

  /// Bus-master access as the device does it; false (and a complaint) outside a live mapping.
  virtual bool DmaRead (uint64_t DeviceAddress, void *Buffer, uint32_t Length)        = 0;
  virtual bool DmaWrite (uint64_t DeviceAddress, const void *Buffer, uint32_t Length) = 0;
};

/// One assertion reported through EDK II's ASSERT macros.
struct Assertion {
  std::string    FileName;
  UINTN          LineNumber;
  std::string    Description;
};

class Platform {
public:
  static Platform &
  Get (
    );

  /**
    Start a fresh world: every handle, event, pool block, page, mapping and
    PCI function of the previous test is dropped, the clock returns to 0,
    counters and fault plans are cleared, and the HII database, the form
    browser and the service table globals (gST, gBS, gRT, gImageHandle and the
    HII library globals) are set up again.
  **/
  void
  Reset (
    );

  /// Number of Reset calls so far: lets helpers drop what belonged to an earlier test.
  uint64_t
  ResetCount (
    ) const;

  EFI_SYSTEM_TABLE   *SystemTable ();
  EFI_BOOT_SERVICES  *BootServices ();
  /// The driver image's handle, carrying EFI_LOADED_IMAGE_PROTOCOL; also gImageHandle.
  EFI_HANDLE         ImageHandle ();
  /// A fresh handle carrying only a private marker protocol: another agent for OpenProtocol tests.
  EFI_HANDLE         CreateAgentHandle ();
  void               SetSystemTableRevision (UINT32 Revision);

  //
  // Virtual clock. Stall and WaitForEvent advance it; timer events fire as it passes their deadline.
  //
  uint64_t NowNs () const;
  uint64_t NowUs () const;
  void     AdvanceTimeUs (uint64_t Microseconds);

  //
  // Events.
  //
  /// Signals the exit-boot-services group, each notification at its own TPL, and marks boot services gone.
  void  SignalExitBootServices ();
  bool  ExitBootServicesSignalled () const;
  EFI_TPL CurrentTpl () const;

  //
  // Fault injection: the Nth call of Which from now (1 = the next one) and the
  // Times - 1 calls after it return Status without doing anything.
  //
  void     FailNthCall (Service Which, uint64_t N, EFI_STATUS Status, uint64_t Times = 1);
  void     ClearFaults ();
  uint64_t CallCount (Service Which) const;

  //
  // Accounting.
  //
  size_t OutstandingPoolBlocks () const;
  size_t OutstandingPoolBytes () const;
  size_t OutstandingPages () const;
  /// Pool blocks are 8-byte aligned; Offset 0 makes them 16-byte aligned, 8 (the default) never.
  void   SetPoolAlignmentOffset (size_t Offset);

  /**
    Everything the current test left behind, one line each: pool blocks,
    pages, mappings, protocol interfaces and open records that were not there
    after Reset. Empty after ExitBootServices, when memory belongs to the OS.
  **/
  std::vector<std::string> CheckLeaks () const;

  /// Misuse the platform saw (freeing an unknown block, DMA outside a mapping, ...), cleared when read.
  std::vector<std::string> TakeComplaints ();
  void                     Complain (std::string What);

  /// Assertions reported through EDK II's ASSERT macros since Reset, cleared when read.
  std::vector<Assertion> TakeAssertions ();

  //
  // Form Browser2: while a varstore is open, HiiGetBrowserData and
  // HiiSetBrowserData read and write its edit buffer.
  //
  void                 BrowserOpen (const EFI_GUID &VarStoreGuid, const CHAR16 *VarStoreName, const std::vector<uint8_t> &EditBuffer);
  std::vector<uint8_t> BrowserData () const;
  void                 BrowserClose ();

  /**
    Loads NetworkPkg's SnpDxe (EDK II's own code, compiled unchanged) as an
    image of its own and runs its entry point, which installs its Driver
    Binding and Component Name protocols on a new image handle; returns that
    handle. Started once per test, on the first call, and gone at Reset. Its
    service calls are accounted but neither counted nor failed.
  **/
  EFI_HANDLE StartSnpDxe ();

  //
  // PCI functions.
  //
  PciFunction &AddPciFunction (std::unique_ptr<PciBackend> Backend, const PciLocation &Location = PciLocation ());

  /// The platform's own records, for its source units.
  struct State;
  State &
  Internal (
    );

private:
  Platform ();
  std::unique_ptr<State>  mState;
};

/// Shorthand for Platform::Get().
inline Platform &
HostPlatform (
  )
{
  return Platform::Get ();
}

}

#endif
