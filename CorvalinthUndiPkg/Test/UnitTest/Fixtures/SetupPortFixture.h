/** @file
  Fixture for the management faces of a started port: the setup page and its
  configuration access, the name, health, diagnostics and adapter
  information protocols.  One model port started through the driver-binding
  protocol, and helpers for HII strings.
**/

#ifndef TARN_UNIT_TEST_SETUP_PORT_FIXTURE_H_
#define TARN_UNIT_TEST_SETUP_PORT_FIXTURE_H_

#include <string>

#include "BindingFixture.h"
#include "Utf16.h"

extern "C" {
#include <Library/UefiHiiServicesLib.h>
}

namespace TarnUndiTest {

/// The six languages of the setup page, in package order.
extern const char *const  SETUP_LANGUAGES[6];

class SetupPortTest : public BindingTest {
protected:
  /// A model configuration with PCI identity and address the tests name explicitly.
  static TarnModel::ModelConfig
  PortConfig (
    );

  /// Adds a model port and starts it with a child; the test fails when Start does.
  TarnHost::ModelPort &
  StartPort (
    const TarnModel::ModelConfig  &Config   = PortConfig (),
    const TarnHost::PciLocation   &Location = TarnHost::PciLocation ()
    );

  UndiPrivateData *
  Port (
    TarnHost::ModelPort  &Model
    )
  {
    return Record (Model.Handle ());
  }

  /// A string of the port's package list in one language, "(unreadable)" when HiiGetString fails.
  static std::string
  PortString (
    UndiPrivateData  *Private,
    EFI_STRING_ID    Id,
    const char       *Language
    );

  /// GUID=...&NAME=...&PATH=... of the port's varstore.
  static std::u16string
  ConfigHeader (
    UndiPrivateData  *Private
    );

  /// A configuration of the whole 48-byte block made by the HII routing protocol.
  static std::u16string
  BlockConfiguration (
    UndiPrivateData   *Private,
    const UndiNVData  &Block
    );
};

}

#endif
