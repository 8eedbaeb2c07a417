/** @file
  The binding fixture: loading and unloading the driver image on the host
  platform, model ports, and the driver-binding and UNDI calls the tests make.
**/

#include "BindingFixture.h"
#include "DriverState.h"
#include "UndiCdb.h"

namespace TarnUndiTest {

using TarnHost::ModelPort;
using TarnHost::PciLocation;

void
BindingTest::SetUp (
  )
{
  // The platform comes first because LoadDriver needs its image handle and system table. The
  // driver keeps its state in globals that outlive a test, so they are reset before the entry
  // point runs.
  PlatformTest::SetUp ();
  ForgetDriverState ();
  LoadDriver ();
}

void
BindingTest::LoadDriver (
  )
{
  ASSERT_EQ (UndiDriverEntry (P ().ImageHandle (), P ().SystemTable ()), EFI_SUCCESS);
  // Set before the binding lookup, so that TearDown still unloads the driver if that lookup fails.
  mLoaded = true;
  ASSERT_EQ (
    gBS->HandleProtocol (P ().ImageHandle (), &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&mBinding)),
    EFI_SUCCESS
    );
}

void
BindingTest::TearDown (
  )
{
  // Unloading needs boot services, so it is skipped once their exit was signalled, and also when
  // the entry point failed.
  if (mLoaded && !P ().ExitBootServicesSignalled ()) {
    EXPECT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    EXPECT_EQ (mUndiRecordCount, 0);
  }

  PlatformTest::TearDown ();
}

ModelPort &
BindingTest::AddPort (
  const TarnModel::ModelConfig  &Config,
  const PciLocation             &Location
  )
{
  return TarnHost::AddModelPort (Config, Location);
}

ModelPort &
BindingTest::AddPortAt (
  UINTN                         Device,
  const TarnModel::ModelConfig  &Config
  )
{
  PciLocation  Location;

  Location.Device = Device;
  TarnModel::ModelConfig  Distinct = Config;
  // Ports on different devices get different addresses: a last byte of 0x01 on device 7 becomes
  // 0x08. The sum wraps without a carry, and device 0 keeps the configured address, which a test
  // of an all-zero address relies on.
  Distinct.MacAddress[5] = static_cast<uint8_t>(Config.MacAddress[5] + Device);
  return TarnHost::AddModelPort (Distinct, Location);
}

EFI_STATUS
BindingTest::Supported (
  EFI_HANDLE                Controller,
  EFI_DEVICE_PATH_PROTOCOL  *Remaining
  )
{
  return mBinding->Supported (mBinding, Controller, Remaining);
}

EFI_STATUS
BindingTest::Start (
  EFI_HANDLE                Controller,
  EFI_DEVICE_PATH_PROTOCOL  *Remaining
  )
{
  return mBinding->Start (mBinding, Controller, Remaining);
}

EFI_STATUS
BindingTest::Stop (
  EFI_HANDLE  Controller,
  UINTN       NumberOfChildren,
  EFI_HANDLE  *Children
  )
{
  return mBinding->Stop (mBinding, Controller, NumberOfChildren, Children);
}

void
BindingTest::Release (
  EFI_HANDLE  Controller
  )
{
  UndiPrivateData  *Private = Record (Controller);

  ASSERT_NE (Private, nullptr);
  // The child has to go before the controller. A controller started with only an end node has no
  // counted child and needs just the second Stop. A failed assertion leaves this method only, not
  // the calling test.
  if (Private->InterfaceCounted) {
    EFI_HANDLE  ChildHandle = Private->DeviceHandle;
    ASSERT_EQ (Stop (Controller, 1, &ChildHandle), EFI_SUCCESS);
  }

  ASSERT_EQ (Stop (Controller), EFI_SUCCESS);
}

UndiPrivateData *
BindingTest::Record (
  EFI_HANDLE  Controller
  )
{
  // Null when the controller has no record, which tests use to check that a failed Start left
  // nothing.
  return FindUndiDevice (Controller);
}

EFI_HANDLE
BindingTest::Child (
  EFI_HANDLE  Controller
  )
{
  UndiPrivateData  *Private = Record (Controller);

  return (Private != nullptr) ? Private->DeviceHandle : nullptr;
}

bool
BindingTest::HasProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Guid
  )
{
  VOID  *Interface = nullptr;

  return gBS->HandleProtocol (Handle, Guid, &Interface) == EFI_SUCCESS;
}

std::vector<EFI_GUID>
BindingTest::ProtocolsOn (
  EFI_HANDLE  Handle
  )
{
  EFI_GUID               **Buffer = nullptr;
  UINTN                  Count    = 0;
  std::vector<EFI_GUID>  Result;

  if (gBS->ProtocolsPerHandle (Handle, &Buffer, &Count) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // The GUIDs are copied because the buffer of pointers is freed below. A failed query gives
      // an empty list.
      Result.push_back (*Buffer[Index]);
    }

    gBS->FreePool (Buffer);
  }

  return Result;
}

size_t
BindingTest::DriverOpensOfPciIo (
  EFI_HANDLE  Controller
  )
{
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
  UINTN                                Count    = 0;
  size_t                               Opens    = 0;

  if (gBS->OpenProtocolInformation (Controller, &gEfiPciIoProtocolGuid, &Entries, &Count) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // Every open by this driver counts, whatever its attributes, so BY_DRIVER and
      // BY_CHILD_CONTROLLER opens both add to the result.
      if (Entries[Index].AgentHandle == gUndiDriverBinding.DriverBindingHandle) {
        Opens++;
      }
    }

    gBS->FreePool (Entries);
  }

  return Opens;
}

UINT8
BindingTest::PxeByteSum (
  )
{
  const UINT8  *Bytes = reinterpret_cast<const UINT8 *>(mUndiPxe);
  UINT8        Sum    = 0;

  // The sum is kept modulo 256 and is 0 when the structure's checksum byte is right: other bytes
  // adding up to 0xF3 need a checksum of 0x0D.
  for (UINTN Index = 0; Index < sizeof (PXE_SW_UNDI); Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }

  return Sum;
}

EFI_DEVICE_PATH_PROTOCOL *
BindingTest::EndNode (
  )
{
  // Static because callers keep using the returned address. Passed as the remaining path, it makes
  // Start set up the controller without creating a child.
  static EFI_DEVICE_PATH_PROTOCOL  End = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 }
  };

  return &End;
}

void
BindingTest::Issue (
  UndiCommand  &Command
  )
{
  // The outcome is left in the command's StatCode, and checking it is up to the caller.
  CallPxeEntry (Command.Cdb);
}

UINT16
BindingTest::UndiStart (
  UINT16  IfNum
  )
{
  UndiCommand  Start (PXE_OPCODE_START, IfNum, sizeof (PXE_CPB_START_31));

  Issue (Start);
  return Start.Cdb.StatCode;
}

}
