/** @file
  Controller handles backed by the controller model: one model port behind
  a PCI function, with the model's clock, DMA and wire wired to the platform.
**/

#ifndef TARN_HOST_MODEL_PORT_H_
#define TARN_HOST_MODEL_PORT_H_

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <ControllerModel.h>

#include "HostPlatform.h"

namespace TarnHost {

class ModelPort {
public:
  EFI_HANDLE
  Handle (
    ) const
  {
    return Pci.Handle ();
  }

  /// A frame arrives on the port's wire; true when the model put it in the receive ring.
  bool
  Receive (
    const std::vector<uint8_t>  &Frame
    );

  /// Frames the port sent on its wire, oldest first; tests pop what they consumed.
  std::deque<std::vector<uint8_t>>  Transmitted;

  TarnModel::Controller  Model;
  PciFunction            &Pci;

  explicit ModelPort (
    PciFunction  &Function
    ) : Model (), Pci (Function)
  {
  }
};

/**
  Creates a controller handle for one model port: EFI_PCI_IO_PROTOCOL and a
  PCI device path at Location, the model initialised with Config. The port
  lives until the next Platform::Reset.
**/
ModelPort &
AddModelPort (
  const TarnModel::ModelConfig  &Config,
  const PciLocation             &Location = PciLocation ()
  );

/// Both ports of a two-port adapter: functions 0 and 1 of one device, LAN ports 0 and 1, consecutive MAC addresses.
std::pair<ModelPort &, ModelPort &>
AddTwoPortController (
  const TarnModel::ModelConfig  &Config,
  const PciLocation             &Location = PciLocation ()
  );

/// The model's default configuration (InitModelConfig).
TarnModel::ModelConfig
DefaultModelConfig (
  );

}

#endif
