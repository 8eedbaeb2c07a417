/** @file
  Fixture for tests that drive the driver through its driver-model faces:
  the image loaded on a fresh host platform, model ports behind PCI I/O, the
  driver-binding protocol as the firmware finds it on the image handle, and
  UNDI command blocks sent through the published entry point.
**/

#ifndef TARN_UNIT_TEST_BINDING_FIXTURE_H_
#define TARN_UNIT_TEST_BINDING_FIXTURE_H_

#include <cstring>
#include <vector>

#include <HostPlatform/ModelPort.h>
#include <HostPlatform/PlatformTest.h>

#include "Undi.h"

namespace TarnUndiTest {

/// Controller registers as the hardware documentation names them (not the driver's constants).
constexpr uint32_t OWNERSHIP_REGISTER = 0x14400;
constexpr uint32_t OWNERSHIP_BIT      = 0x8;

/// A command block with its CPB and DB, laid out as a network stack does.
struct UndiCommand {
  PXE_CDB    Cdb;
  uint8_t    Cpb[256];
  uint8_t    Db[512];

  UndiCommand (
    UINT16  OpCode,
    UINT16  IfNum,
    UINT16  CpbSize = 0,
    UINT16  DbSize  = 0,
    UINT16  OpFlags = 0
    )
  {
    std::memset (this, 0, sizeof (*this));
    Cdb.OpCode  = OpCode;
    Cdb.IFnum   = IfNum;
    Cdb.OpFlags = OpFlags;
    Cdb.CPBsize = CpbSize;
    Cdb.DBsize  = DbSize;
    Cdb.CPBaddr = (CpbSize != 0) ? reinterpret_cast<UINT64>(Cpb) : 0;
    Cdb.DBaddr  = (DbSize != 0) ? reinterpret_cast<UINT64>(Db) : 0;
  }

  template<typename T>
  T &
  CpbAs (
    )
  {
    return *reinterpret_cast<T *>(Cpb);
  }

  template<typename T>
  T &
  DbAs (
    )
  {
    return *reinterpret_cast<T *>(Db);
  }
};

class BindingTest : public TarnHost::PlatformTest {
protected:
  void
  SetUp (
    ) override;

  void
  TearDown (
    ) override;

  /// Loads the driver image as the firmware would (entry point on the image handle).
  void
  LoadDriver (
    );

  TarnHost::ModelPort &
  AddPort (
    const TarnModel::ModelConfig   &Config   = TarnHost::DefaultModelConfig (),
    const TarnHost::PciLocation    &Location = TarnHost::PciLocation ()
    );

  /// A port on its own PCI device number, so that ports differ in location and device path.
  TarnHost::ModelPort &
  AddPortAt (
    UINTN                          Device,
    const TarnModel::ModelConfig   &Config = TarnHost::DefaultModelConfig ()
    );

  EFI_STATUS Supported (EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr);
  EFI_STATUS Start (EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr);
  EFI_STATUS Stop (EFI_HANDLE Controller, UINTN NumberOfChildren = 0, EFI_HANDLE *Children = nullptr);
  /// Stops the port's child (when it has one) and releases the controller.
  void       Release (EFI_HANDLE Controller);

  UndiPrivateData *Record (EFI_HANDLE Controller);
  EFI_HANDLE       Child (EFI_HANDLE Controller);

  static bool                  HasProtocol (EFI_HANDLE Handle, EFI_GUID *Guid);
  static std::vector<EFI_GUID> ProtocolsOn (EFI_HANDLE Handle);
  /// Open records the driver image holds on the controller's PCI I/O protocol.
  static size_t                DriverOpensOfPciIo (EFI_HANDLE Controller);
  static UINT8                 PxeByteSum ();
  static EFI_DEVICE_PATH_PROTOCOL *EndNode ();

  /// Sends a command block through the entry point published in the !PXE structure.
  static void Issue (UndiCommand &Command);
  /// START with a UNDI 3.1 block without callbacks; returns StatCode.
  static UINT16 UndiStart (UINT16 IfNum);

  EFI_DRIVER_BINDING_PROTOCOL  *mBinding = nullptr;
  bool                         mLoaded   = false;
};

}

#endif
