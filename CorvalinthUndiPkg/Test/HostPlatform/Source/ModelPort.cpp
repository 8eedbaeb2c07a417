/** @file
  The controller model behind a host PCI function.
**/

#include <list>
#include <memory>

#include <HostPlatform/ModelPort.h>

namespace TarnHost {

namespace {

// Forwards register and configuration accesses to the controller model. It holds a reference to a
// pointer, not the pointer itself, because the backend is built before the controller exists. An
// access is valid only once AddModelPort has filled in that pointer.
class ModelBackend : public PciBackend {
public:
  explicit ModelBackend (
    TarnModel::Controller  *&Model
    ) : mModel (Model)
  {
  }

  uint32_t MmioRead32 (uint32_t Offset) override
  {
    return mModel->MmioRead32 (Offset);
  }

  void MmioWrite32 (uint32_t Offset, uint32_t Value) override
  {
    mModel->MmioWrite32 (Offset, Value);
  }

  void ConfigRead (uint32_t Offset, void *Buffer, uint32_t Length) override
  {
    mModel->ConfigRead (Offset, Buffer, Length);
  }

  void ConfigWrite (uint32_t Offset, const void *Buffer, uint32_t Length) override
  {
    mModel->ConfigWrite (Offset, Buffer, Length);
  }

  uint64_t Bar0Size () const override
  {
    return TarnModel::BAR0_BYTES;
  }

private:
  TarnModel::Controller  *&mModel;
};

/// Ports live as long as their PCI function, until the next reset.
struct PortSlot {
  TarnModel::Controller       *Model;
  std::unique_ptr<ModelPort>  Port;
};

// Must be a container that does not move its elements, since each backend keeps a reference to the
// Model field of its slot.
std::list<PortSlot>  mPorts;
// The initial value is one a reset counter does not reach in practice, so the first AddModelPort
// takes the clearing path on an empty list.
uint64_t             mPortGeneration = ~0ULL;

uint64_t
NowUs (
  void  *Context
  )
{
  return Platform::Get ().NowUs ();
}

// Context is the ModelPort that AddModelPort put into the ModelHost. The access goes through the
// PCI function, so it is subject to the bus master and mapping checks there.
bool
DmaRead (
  void      *Context,
  uint64_t  DeviceAddress,
  void      *Buffer,
  uint32_t  Length
  )
{
  return static_cast<ModelPort *>(Context)->Pci.DmaRead (DeviceAddress, Buffer, Length);
}

bool
DmaWrite (
  void        *Context,
  uint64_t    DeviceAddress,
  const void  *Buffer,
  uint32_t    Length
  )
{
  return static_cast<ModelPort *>(Context)->Pci.DmaWrite (DeviceAddress, Buffer, Length);
}

void
WireTransmit (
  void           *Context,
  const uint8_t  *Frame,
  uint32_t       Length
  )
{
  static_cast<ModelPort *>(Context)->Transmitted.emplace_back (Frame, Frame + Length);
}

}

bool
ModelPort::Receive (
  const std::vector<uint8_t>  &Frame
  )
{
  return Model.ReceiveFromWire (Frame.data (), static_cast<uint32_t>(Frame.size ()));
}

TarnModel::ModelConfig
DefaultModelConfig (
  )
{
  TarnModel::ModelConfig  Config;

  TarnModel::InitModelConfig (Config);
  return Config;
}

// Ties together three objects that refer to each other: the function needs a backend, the backend
// needs the model, and the model lives in the port, which needs the function. The slot is
// therefore created with null pointers first and completed afterwards. The returned reference
// holds until the first port added after a reset.
ModelPort &
AddModelPort (
  const TarnModel::ModelConfig  &Config,
  const PciLocation             &Location
  )
{
  // Ports of an earlier test went with its PCI functions.
  if (mPortGeneration != Platform::Get ().ResetCount ()) {
    mPorts.clear ();
    mPortGeneration = Platform::Get ().ResetCount ();
  }

  mPorts.push_back ({ nullptr, nullptr });
  PortSlot     &Slot     = mPorts.back ();
  PciFunction  &Function = Platform::Get ().AddPciFunction (std::make_unique<ModelBackend>(Slot.Model), Location);
  Slot.Port  = std::make_unique<ModelPort>(Function);
  // Must come before Init and before any access through the function, as the backend reads this
  // pointer.
  Slot.Model = &Slot.Port->Model;

  TarnModel::ModelHost  Host = { Slot.Port.get (), NowUs, DmaRead, DmaWrite, WireTransmit };
  Slot.Port->Model.Init (Host, Config);
  return *Slot.Port;
}

std::pair<ModelPort &, ModelPort &>
AddTwoPortController (
  const TarnModel::ModelConfig  &Config,
  const PciLocation             &Location
  )
{
  TarnModel::ModelConfig  First  = Config;
  TarnModel::ModelConfig  Second = Config;
  PciLocation             FirstAt  = Location;
  PciLocation             SecondAt = Location;

  // The LAN port number and the PCI function number go together, and the function number in
  // Location is overwritten. The second MAC address differs from the first in its last byte, so
  // the ports can be told apart.
  First.LanPort     = 0;
  Second.LanPort    = 1;
  Second.MacAddress[5]++;
  FirstAt.Function  = 0;
  SecondAt.Function = 1;
  ModelPort  &Port0 = AddModelPort (First, FirstAt);
  ModelPort  &Port1 = AddModelPort (Second, SecondAt);
  return { Port0, Port1 };
}

}
