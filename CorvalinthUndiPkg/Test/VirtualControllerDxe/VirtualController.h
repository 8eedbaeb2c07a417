/** @file
  VirtualControllerDxe: puts ports of the controller model behind an
  EFI_PCI_IO_PROTOCOL and a PCI device path, so that the firmware binds the
  network driver to them as to a real adapter. The model's wire is the
  platform's own Simple Network Protocol (virtio-net under QEMU), which this
  driver opens exclusively so that the firmware's network stack reaches the
  outside only through the modelled ports.

  Test-only: never part of a product image.
**/

#ifndef VIRTUAL_CONTROLLER_H_
#define VIRTUAL_CONTROLLER_H_

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/Acpi.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/PciIo.h>
#include <Protocol/SimpleNetwork.h>
#include <Protocol/Timer.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

#include "../ControllerModel/ControllerModel.h"

#define VIRTUAL_PORT_SIGNATURE  SIGNATURE_32 ('T', 'v', 'P', 'o')

/// At most two ports: the two LAN functions of one adapter.
#define VIRTUAL_MAX_PORTS  2

/// Frames of the wire, including the Ethernet header, without FCS.
#define WIRE_FRAME_BYTES  1536

/// Frames queued towards the backend and handed to it, not yet given back.
#define WIRE_TX_SLOTS  64

/// Frames taken from the backend per pump, so that one pump is bounded.
#define WIRE_RX_BURST  64

/// PCI location of the virtual adapter: its own root bridge and bus.
#define VIRTUAL_PCI_ROOT_UID  0x80
#define VIRTUAL_PCI_BUS       0x80
#define VIRTUAL_PCI_DEVICE    0x00

/// The settings a test chooses through the TarnVirtualController variable.
struct VIRTUAL_SETTINGS {
  UINT32                   PortCount;
  TarnModel::ModuleKind    Module;
  BOOLEAN                  LinkUp;
  UINT32                   TimerTickUs;   ///< platform timer tick while the ports exist; 0 leaves it
  BOOLEAN                  Trace;         ///< print every frame that crosses the wire
};

#pragma pack(1)
/// PciRoot(VIRTUAL_PCI_ROOT_UID)/Pci(VIRTUAL_PCI_DEVICE, port)/End.
struct VIRTUAL_PORT_DEVICE_PATH {
  ACPI_HID_DEVICE_PATH        Root;
  PCI_DEVICE_PATH             Pci;
  EFI_DEVICE_PATH_PROTOCOL    End;
};
#pragma pack()

enum class TxSlotState : UINT8 {
  Free,
  Queued,     ///< holds a frame the backend has not taken yet
  Sending,    ///< being handed to the backend right now
  InFlight    ///< taken by the backend, not yet given back by GetStatus
};

struct WIRE_TX_SLOT {
  TxSlotState    State;
  UINT32         Length;
  UINT8          Frame[WIRE_FRAME_BYTES];
};

/// What crossed the wire; printed at Stop when tracing.
struct WIRE_COUNTS {
  UINT64    FramesOut;
  UINT64    FramesIn;
  UINT64    TxDroppedQueueFull;
  UINT64    TxDroppedTooLong;
  UINT64    TxBackendErrors;
};

struct VIRTUAL_WIRE {
  BOOLEAN                        Trace;
  EFI_HANDLE                     BackendHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL    *Backend;
  EFI_EVENT                      PumpTimer;
  EFI_EVENT                      FlushEvent;
  EFI_TIMER_ARCH_PROTOCOL        *PlatformTimer;
  UINT64                         SavedTimerPeriod;    ///< 100 ns units; 0 when not changed
  UINT32                         TxHead;              ///< next slot to hand to the backend
  UINT32                         TxTail;              ///< next slot to fill
  WIRE_TX_SLOT                   TxSlots[WIRE_TX_SLOTS];
  UINT8                          RxFrame[WIRE_FRAME_BYTES];
  WIRE_COUNTS                    Counts;
};

struct VIRTUAL_PORT {
  UINT32                      Signature;
  UINT32                      Index;
  EFI_HANDLE                  Handle;
  EFI_PCI_IO_PROTOCOL         PciIo;
  VIRTUAL_PORT_DEVICE_PATH    DevicePath;
  UINT64                      Attributes;
  TarnModel::Controller       *Model;
};

/// Everything of one bound backend: the wire and the ports on it.
struct VIRTUAL_ADAPTER {
  VIRTUAL_SETTINGS    Settings;
  VIRTUAL_WIRE        Wire;
  VIRTUAL_PORT        Ports[VIRTUAL_MAX_PORTS];
};

extern "C" {
EFI_STATUS
EFIAPI
VirtualControllerEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
VirtualControllerUnload (
  IN EFI_HANDLE  ImageHandle
  );
}

extern EFI_DRIVER_BINDING_PROTOCOL   gVirtualControllerDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL   gVirtualControllerComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL  gVirtualControllerComponentName2;
extern EFI_GUID                      gTarnVirtualControllerVariableGuid;

/**
  Read the TarnVirtualController variable into Settings; absent or unknown
  keys keep their defaults (one port, an SR module, link up, 1 ms tick).
**/
VOID
ReadVirtualSettings (
  OUT VIRTUAL_SETTINGS  *Settings
  );

/**
  Calibrate the clock that the model runs on. Call once before any port exists.
**/
VOID
InitializeModelClock (
  VOID
  );

/**
  @return Microseconds since an arbitrary start, from the CPU's counter.
**/
UINT64
ModelClockNowUs (
  VOID
  );

/**
  Fill Port's PCI I/O protocol, device path and model for port Index on Wire.
  The model lives in Port->Model, allocated here.
**/
EFI_STATUS
InitializeVirtualPort (
  IN OUT VIRTUAL_PORT            *Port,
  IN     UINT32                  Index,
  IN     VIRTUAL_WIRE            *Wire,
  IN     CONST VIRTUAL_SETTINGS  *Settings
  );

/**
  Release what InitializeVirtualPort allocated.
**/
VOID
ReleaseVirtualPort (
  IN OUT VIRTUAL_PORT  *Port
  );

/**
  Bring the backend SNP up (started, initialized, receiving every frame) and
  start pumping frames between it and the ports of Adapter.
**/
EFI_STATUS
StartWire (
  IN OUT VIRTUAL_ADAPTER  *Adapter
  );

/**
  Stop pumping and leave the backend stopped, so that its usual driver can
  take it over again.
**/
VOID
StopWire (
  IN OUT VIRTUAL_ADAPTER  *Adapter
  );

/**
  Queue a frame that a port's model sent. Runs inside the model, with the
  TPL raised; the frame goes to the backend from a TPL_CALLBACK event.
**/
VOID
WireQueueTransmit (
  IN OUT VIRTUAL_WIRE  *Wire,
  IN     CONST UINT8   *Frame,
  IN     UINT32        Length
  );

/**
  Enter or leave the model's critical section: every call into a model runs
  at TPL_NOTIFY, so the frame pump and the network driver never meet inside it.
**/
inline EFI_TPL
EnterModel (
  VOID
  )
{
  return gBS->RaiseTPL (TPL_NOTIFY);
}

inline VOID
LeaveModel (
  EFI_TPL  OldTpl
  )
{
  gBS->RestoreTPL (OldTpl);
}

#endif
