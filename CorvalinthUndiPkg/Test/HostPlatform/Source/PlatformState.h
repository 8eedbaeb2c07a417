/** @file
  The records behind the host platform's services, shared by its source units.
**/

#ifndef TARN_HOST_PLATFORM_STATE_H_
#define TARN_HOST_PLATFORM_STATE_H_

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <HostPlatform/HostPlatform.h>

namespace TarnHost {

// Defines the records that the host's boot, runtime and PCI services share, and declares the
// functions that work on them. Handles and events are heap records whose addresses serve as the
// EFI values, owned by lists in Platform::State and listed again in sets of live values. Service
// code reaches the state through St. Platform::Reset empties it, installs the platform's own
// protocols and calls RecordBaseline, after which extra interfaces and events count as leaks.
// InjectFault ties the per-service call counts to the planned failures.
struct OpenRecord {
  EFI_HANDLE    Agent;
  EFI_HANDLE    Controller;
  UINT32        Attributes;
  UINT32        OpenCount;
};

// One protocol on a handle, together with the opens recorded against it.
struct ProtocolRecord {
  EFI_GUID                  Guid;
  void                      *Interface;
  std::vector<OpenRecord>   Opens;
};

/// An EFI_HANDLE is the address of one of these.
struct HandleRecord {
  // Identifies the record independently of its address, which the allocator may hand out again
  // once the record is freed.
  uint64_t                     Serial;
  // A list keeps each record at its address while others are added or removed, so a ProtocolRecord
  // pointer stays valid until that record is erased.
  std::list<ProtocolRecord>    Protocols;
};

/// An EFI_EVENT is the address of one of these.
struct EventRecord {
  UINT32              Type;
  EFI_TPL             NotifyTpl;
  EFI_EVENT_NOTIFY    Notify;
  void                *Context;
  // Group has a meaning only when this is true, so no GUID value has to be reserved for "no
  // group".
  bool                HasGroup;
  EFI_GUID            Group;
  bool                Signaled;
  bool                Queued;
  // Nanoseconds, on the same scale as NowNs. UEFI passes trigger times in units of 100 ns, so
  // 10,000 units (1 ms) correspond to 1,000,000 here.
  uint64_t            TimerDeadlineNs;
  uint64_t            TimerPeriodNs;
  bool                TimerArmed;
};

struct PoolBlock {
  // Held apart from the address that keys the block in Pool, so do not assume that the two are
  // equal.
  void               *Storage;
  size_t             Size;
  EFI_MEMORY_TYPE    Type;
  uint64_t           Serial;
};

struct PageRun {
  void               *Storage;
  // A count of 4 KiB UEFI pages, not bytes: a run of 2 pages at 0x100000 ends at 0x102000.
  UINTN              Pages;
  EFI_MEMORY_TYPE    Type;
  uint64_t           Serial;
  std::string        Owner;
};

// A range of call numbers of one service and the status to fail them with. Faults keeps a list per
// service, so one service can have several separate ranges.
struct FaultPlan {
  uint64_t      FirstCall;
  uint64_t      LastCall;
  EFI_STATUS    Status;
};

// Identifies an installed interface for the baseline. The pointer is part of the key, so replacing
// an interface on the same handle and GUID yields a different key.
struct InterfaceKey {
  EFI_HANDLE    Handle;
  EFI_GUID      Guid;
  void          *Interface;
  bool operator< (const InterfaceKey &Other) const;
};

// Only declared here, because PciIoDevice.h includes this header. A source unit that clears
// PciFunctions or destroys State needs the full type and must include PciIoDevice.h.
class PciFunctionImpl;

struct Platform::State {
  EFI_SYSTEM_TABLE         SystemTable;
  // SystemTable and the EDK II globals hold pointers to this table and the next, so State has to
  // stay at one address.
  EFI_BOOT_SERVICES        BootServices;
  EFI_RUNTIME_SERVICES     RuntimeServices;

  // Handle database, in creation order.
  std::list<std::unique_ptr<HandleRecord>>  Handles;
  // Allows a handle value to be checked by lookup alone, without dereferencing a pointer whose
  // record may be gone.
  std::set<EFI_HANDLE>                      LiveHandles;
  uint64_t                                  NextHandleSerial;
  EFI_HANDLE                                ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL                 LoadedImage;
  std::vector<std::unique_ptr<int>>         AgentMarkers;

  // Events, TPL and the clock.
  std::list<std::unique_ptr<EventRecord>>   Events;
  std::set<EFI_EVENT>                       LiveEvents;
  EFI_TPL                                   Tpl;
  uint64_t                                  NowNs;
  bool                                      ExitBootServicesDone;

  // Memory.
  std::map<void *, PoolBlock>   Pool;
  std::map<uint64_t, PageRun>   Pages;     // keyed by address
  uint64_t                      NextAllocationSerial;
  size_t                        PoolAlignmentOffset;

  // Service tables of EDK II's own images (HII database, SnpDxe), whose calls are not counted.
  EFI_SYSTEM_TABLE            ImageSystemTable;
  // Separate from BootServices so that calls from these images can be told apart from those of the
  // code under test.
  EFI_BOOT_SERVICES           ImageBootServices;
  EFI_RUNTIME_SERVICES        ImageRuntimeServices;
  // A depth rather than a flag, because scopes can nest: with two alive it is 2, and ending the
  // inner one leaves 1, so calls stay uncounted.
  unsigned                    UncountedDepth;
  EFI_LOADED_IMAGE_PROTOCOL   SnpDxeLoadedImage;
  EFI_HANDLE                  SnpDxeImageHandle;

  // Fault injection and call counts.
  std::array<uint64_t, static_cast<size_t>(Service::Count)>                CallCounts;
  std::array<std::vector<FaultPlan>, static_cast<size_t>(Service::Count)>  Faults;

  // Runtime variables.
  std::map<std::pair<std::u16string, std::string>, std::pair<UINT32, std::vector<uint8_t>>>  Variables;

  // What existed right after Reset; the leak check reports anything else.
  std::set<InterfaceKey>   BaselineInterfaces;
  std::set<EFI_EVENT>      BaselineEvents;

  std::vector<std::unique_ptr<PciFunctionImpl>>  PciFunctions;
  // Reset increases this and does not clear it, so a saved value that differs from the current one
  // shows that a reset took place in between.
  uint64_t                                       ResetCount;
  std::vector<std::string>                       Complaints;
  std::vector<Assertion>                         Assertions;
};

// Short for Platform::Get ().Internal (). The first use creates the platform, but its tables are
// filled only by Reset.
Platform::State &
St (
  );

/**
  Counts a call of Which and tells whether fault injection wants it to fail.
  @retval true   The call must return *Status without doing anything.
**/
/// Calls made while one of these lives are neither counted nor failed.
class UncountedScope {
public:
  UncountedScope ();
  ~UncountedScope ();
};

// Call this once per service call, before any side effect. Because it also counts, calling it
// twice would shift the numbering: a fault planned for call 3 would strike the second service
// call.
bool
InjectFault (
  Service     Which,
  EFI_STATUS  *Status
  );

HandleRecord *
FindHandle (
  EFI_HANDLE  Handle
  );

ProtocolRecord *
FindProtocol (
  HandleRecord    *Handle,
  const EFI_GUID  *Guid
  );

/// Installs without counting or fault injection, for the platform's own protocols.
EFI_STATUS
InstallInterface (
  EFI_HANDLE      *Handle,
  const EFI_GUID  *Guid,
  void            *Interface
  );

// Anything installed after this counts as a leak unless it is removed or added to the baseline, as
// CreateAgentHandle does for its marker.
void
RecordBaseline (
  );

// Must run before AgentMarkers is cleared, because handles hold pointers into it.
void
ResetHandleDatabase (
  );

void
ResetEvents (
  );

void
ResetMemory (
  );

/// An accounted pool block that is not a counted AllocatePool call: buffers the services hand out.
void *
AllocatePoolBlock (
  size_t  Size
  );

/// Pages for PCI I/O AllocateBuffer, accounted with the page allocations.
EFI_STATUS
AllocatePagesFor (
  const std::string  &Owner,
  EFI_MEMORY_TYPE    Type,
  UINTN              Pages,
  void               **Address
  );

// Takes the owner and page count as well as the address, so a free can be matched against the run
// AllocatePagesFor recorded.
EFI_STATUS
FreePagesFor (
  const std::string  &Owner,
  void               *Address,
  UINTN              Pages
  );

// Boot services, in the order of the table.
EFI_TPL EFIAPI    HostRaiseTpl (EFI_TPL NewTpl);
VOID EFIAPI       HostRestoreTpl (EFI_TPL OldTpl);
EFI_STATUS EFIAPI HostAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI HostFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI HostGetMemoryMap (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI HostAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI HostFreePool (VOID *Buffer);
EFI_STATUS EFIAPI HostCreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event);
EFI_STATUS EFIAPI HostSetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS EFIAPI HostWaitForEvent (UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
EFI_STATUS EFIAPI HostSignalEvent (EFI_EVENT Event);
EFI_STATUS EFIAPI HostCloseEvent (EFI_EVENT Event);
EFI_STATUS EFIAPI HostCheckEvent (EFI_EVENT Event);
EFI_STATUS EFIAPI HostInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS EFIAPI HostReinstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);
EFI_STATUS EFIAPI HostUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS EFIAPI HostHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI HostRegisterProtocolNotify (EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
EFI_STATUS EFIAPI HostLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS EFIAPI HostLocateDevicePath (EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
EFI_STATUS EFIAPI HostInstallConfigurationTable (EFI_GUID *Guid, VOID *Table);
EFI_STATUS EFIAPI HostLoadImage (BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI HostStartImage (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS EFIAPI HostExit (EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
EFI_STATUS EFIAPI HostUnloadImage (EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI HostExitBootServices (EFI_HANDLE ImageHandle, UINTN MapKey);
EFI_STATUS EFIAPI HostGetNextMonotonicCount (UINT64 *Count);
EFI_STATUS EFIAPI HostStall (UINTN Microseconds);
EFI_STATUS EFIAPI HostSetWatchdogTimer (UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
EFI_STATUS EFIAPI HostConnectController (EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI HostDisconnectController (EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI HostOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
EFI_STATUS EFIAPI HostCloseProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI HostOpenProtocolInformation (EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
EFI_STATUS EFIAPI HostProtocolsPerHandle (EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
EFI_STATUS EFIAPI HostLocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI HostLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The variable arguments are pairs of GUID pointer and interface, ended by a NULL in place of a
// GUID.
EFI_STATUS EFIAPI HostInstallMultipleProtocolInterfaces (EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI HostUninstallMultipleProtocolInterfaces (EFI_HANDLE Handle, ...);
EFI_STATUS EFIAPI HostCalculateCrc32 (VOID *Data, UINTN DataSize, UINT32 *Crc32);
VOID EFIAPI       HostCopyMem (VOID *Destination, VOID *Source, UINTN Length);
VOID EFIAPI       HostSetMem (VOID *Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI HostCreateEventEx (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event);

// Runtime services the libraries reach.
EFI_STATUS EFIAPI HostGetVariable (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI HostSetVariable (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data);

/// Fills the service tables of EDK II's own images from the platform's tables.
void
FillImageServiceTables (
  );

// Needs the image service tables, so FillImageServiceTables must have run first.
void
StartHii (
  );

}

#endif
