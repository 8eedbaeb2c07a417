/** @file
  Driver entry, unload and exit-boot-services handling: the !PXE structure
  and its place in its pool block, the protocols on the image handle, the
  revision rule for Driver Supported EFI Version, Unload's refusals, and
  what the exit-boot-services notification does to each port.
**/

#include "Fixtures/BindingFixture.h"
#include "Fixtures/DriverState.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnHost::Service;
using TarnModel::AccessKind;

class DriverEntryTest : public BindingTest {
protected:
  /// Unloads the image loaded by the fixture and loads it again under new conditions.
  void
  Reload (
    )
  {
    ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    mLoaded = false;
    LoadDriver ();
  }

  static size_t
  ImageProtocolCount (
    )
  {
    return ProtocolsOn (Platform ().ImageHandle ()).size ();
  }

  static TarnHost::Platform &
  Platform (
    )
  {
    return TarnHost::Platform::Get ();
  }

  static void
  ExpectDriverModelProtocols (
    bool  Installed
    )
  {
    EFI_GUID  *Guids[] = {
      &gEfiDriverBindingProtocolGuid,       &gEfiComponentNameProtocolGuid,   &gEfiComponentName2ProtocolGuid,
      &gEfiDriverDiagnosticsProtocolGuid,   &gEfiDriverDiagnostics2ProtocolGuid, &gEfiDriverHealthProtocolGuid,
    };

    for (EFI_GUID *Guid : Guids) {
      EXPECT_EQ (HasProtocol (Platform ().ImageHandle (), Guid), Installed);
    }
  }
};

TEST_F (DriverEntryTest, PxeStructureIsBuiltWithItsChecksum) {
  ASSERT_NE (mUndiPxe, nullptr);
  EXPECT_EQ (reinterpret_cast<UINTN>(mUndiPxe) % 16, 0u);
  EXPECT_EQ (mUndiPxe->Signature, PXE_ROMID_SIGNATURE);
  EXPECT_EQ (std::memcmp (&mUndiPxe->Signature, "!PXE", 4), 0);
  EXPECT_EQ (mUndiPxe->Len, 32);
  EXPECT_EQ (mUndiPxe->Rev, 2);
  EXPECT_EQ (mUndiPxe->IFcnt, 0);
  EXPECT_EQ (mUndiPxe->MajorVer, 3);
  EXPECT_EQ (mUndiPxe->MinorVer, 0x10);
  EXPECT_EQ (mUndiPxe->IFcntExt, 0);
  EXPECT_EQ (mUndiPxe->reserved1, 0);
  // The entry point handles one CDB per call, so command linking is not advertised.
  EXPECT_EQ (mUndiPxe->Implementation, 0x400085F6u);
  EXPECT_EQ (mUndiPxe->Implementation & PXE_ROMID_IMP_CMD_LINK_SUPPORTED, 0u);
  EXPECT_EQ (mUndiPxe->EntryPoint, reinterpret_cast<UINT64>(&UndiApiEntry));
  EXPECT_EQ (mUndiPxe->reserved2[0] | mUndiPxe->reserved2[1] | mUndiPxe->reserved2[2], 0);
  EXPECT_EQ (mUndiPxe->BusCnt, 1);
  EXPECT_EQ (mUndiPxe->BusType[0], 0x52494350u);
  EXPECT_EQ (PxeByteSum (), 0);
  EXPECT_NE (mUndiPxe->Fudge, 0);

  ExpectDriverModelProtocols (true);
  EXPECT_EQ (gUndiDriverBinding.ImageHandle, P ().ImageHandle ());
  EXPECT_EQ (gUndiDriverBinding.DriverBindingHandle, P ().ImageHandle ());
  EXPECT_EQ (gUndiDriverBinding.Version, 0x01000000u);
}

TEST_F (DriverEntryTest, ChecksumHoldsAcrossEveryInterfaceCountChange) {
  ModelPort  *Ports[] = { &AddPortAt (0), &AddPortAt (1), &AddPortAt (2) };

  for (UINT8 Count = 0; Count < 3; Count++) {
    ASSERT_EQ (Start (Ports[Count]->Handle ()), EFI_SUCCESS);
    EXPECT_EQ (mUndiPxe->IFcnt, Count);
    EXPECT_EQ (PxeByteSum (), 0) << "after child " << int(Count);
  }

  // A failed Start lowers the count again and refreshes.
  ModelPort  &Fourth = AddPortAt (3);
  P ().FailNthCall (Service::InstallProtocolInterface, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ (Start (Fourth.Handle ()), EFI_DEVICE_ERROR);
  P ().ClearFaults ();
  EXPECT_EQ (mUndiPxe->IFcnt, 2);
  EXPECT_EQ (PxeByteSum (), 0);
}

TEST_F (DriverEntryTest, PxeStructureSitsAtTheFirstSixteenByteBoundaryOfItsBlock) {
  for (size_t Offset : { 0, 8 }) {
    P ().SetPoolAlignmentOffset (Offset);
    Reload ();

    const UINTN  Block = reinterpret_cast<UINTN>(mUndiPxeAllocation);
    const UINTN  Pxe   = reinterpret_cast<UINTN>(mUndiPxe);
    EXPECT_EQ (Block % 16, Offset) << "offset " << Offset;
    EXPECT_EQ (Pxe - Block, Offset) << "offset " << Offset;
    EXPECT_EQ (Pxe % 16, 0u);
    EXPECT_LE (Pxe + sizeof (PXE_SW_UNDI), Block + 96);
    EXPECT_EQ (PxeByteSum (), 0);
  }
}

TEST_F (DriverEntryTest, DriverSupportedEfiVersionOnlyFromUefi210) {
  struct {
    UINT32    Revision;
    bool      Installed;
  } Cases[] = {
    { 0x00010000, false },
    { 0x00020009, false },
    { 0x00020046, true  },
    { 0x0002000A, true  },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (::testing::Message () << "revision 0x" << std::hex << Case.Revision);
    ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    mLoaded = false;
    P ().SetSystemTableRevision (Case.Revision);
    LoadDriver ();

    EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL  *Version = nullptr;
    EFI_STATUS                                 Status   = gBS->HandleProtocol (P ().ImageHandle (), &gEfiDriverSupportedEfiVersionProtocolGuid, reinterpret_cast<VOID **>(&Version));
    EXPECT_EQ (Status == EFI_SUCCESS, Case.Installed);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ (Version->Length, 8u);
      EXPECT_EQ (Version->FirmwareVersion, 0x00020046u);
    }
  }

  // Unload removes it with the rest (the last case installed it).
  size_t  Before = ImageProtocolCount ();
  ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
  mLoaded = false;
  EXPECT_FALSE (HasProtocol (P ().ImageHandle (), &gEfiDriverSupportedEfiVersionProtocolGuid));
  ExpectDriverModelProtocols (false);
  EXPECT_EQ (Before - ImageProtocolCount (), 7u);
  EXPECT_EQ (mUndiPxe, nullptr);
}

/// Everything an image left on the platform, one line each; empty when it left nothing.
std::string
LeftBehind (
  )
{
  std::string  Text;

  for (const std::string &Line : TarnHost::Platform::Get ().CheckLeaks ()) {
    Text += Line + "\n";
  }

  return Text;
}

TEST_F (DriverEntryTest, EntryThatFailsAtAnyStepLeavesNothingBehind) {
  // The firmware frees a failed image's code: nothing may point into it afterwards.
  ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
  mLoaded = false;
  ASSERT_EQ (LeftBehind (), "");
  const size_t  ImageProtocols = ImageProtocolCount ();

  for (Service Which : { Service::InstallMultipleProtocolInterfaces, Service::CreateEvent, Service::AllocatePool }) {
    uint64_t  First = P ().CallCount (Which);
    LoadDriver ();
    const uint64_t  Calls = P ().CallCount (Which) - First;
    ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    mLoaded = false;
    EXPECT_GT (Calls, 0u) << TarnHost::ServiceName (Which);

    for (uint64_t Nth = 1; Nth <= Calls; Nth++) {
      SCOPED_TRACE (::testing::Message () << TarnHost::ServiceName (Which) << " call " << Nth << " of " << Calls << " fails");
      ForgetDriverState ();
      P ().FailNthCall (Which, Nth, EFI_DEVICE_ERROR);
      EFI_STATUS  Status = UndiDriverEntry (P ().ImageHandle (), P ().SystemTable ());
      P ().ClearFaults ();

      EXPECT_EQ (Status, (Which == Service::AllocatePool) ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
      EXPECT_EQ (LeftBehind (), "");
      EXPECT_EQ (ImageProtocolCount (), ImageProtocols);
    }
  }

  // A clean load afterwards works as the first one did.
  ForgetDriverState ();
  LoadDriver ();
  ExpectDriverModelProtocols (true);
  EXPECT_EQ (PxeByteSum (), 0);
}

TEST_F (DriverEntryTest, UnloadThatFailsAtAnyStepSucceedsWhenRepeated) {
  // The handle buffer's FreePool goes through the memory-allocation library,
  // which asserts on failure; the !PXE block's is the driver's own, the last.
  struct {
    Service    Which;
    bool       LastOnly;
  } Steps[] = {
    { Service::LocateHandleBuffer,                  false },
    { Service::UninstallMultipleProtocolInterfaces, false },
    { Service::CloseEvent,                          false },
    { Service::FreePool,                            true  },
  };

  ModelPort  &Port = AddPort ();
  for (const auto &Step : Steps) {
    uint64_t  First = P ().CallCount (Step.Which);
    ASSERT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS);
    const uint64_t  Calls = P ().CallCount (Step.Which) - First;
    EXPECT_GT (Calls, 0u) << TarnHost::ServiceName (Step.Which);
    LoadDriver ();

    for (uint64_t Nth = Step.LastOnly ? Calls : 1; Nth <= Calls; Nth++) {
      SCOPED_TRACE (::testing::Message () << TarnHost::ServiceName (Step.Which) << " call " << Nth << " of " << Calls << " fails");
      P ().FailNthCall (Step.Which, Nth, EFI_DEVICE_ERROR);
      EFI_STATUS  Status = UndiUnload (P ().ImageHandle ());
      P ().ClearFaults ();
      EXPECT_EQ (Status, EFI_DEVICE_ERROR);

      // While the driver-model protocols stay, the driver still binds with a live !PXE structure.
      if (HasProtocol (P ().ImageHandle (), &gEfiDriverBindingProtocolGuid)) {
        ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
        EXPECT_EQ (PxeByteSum (), 0);
        Release (Port.Handle ());
      }

      EXPECT_EQ (UndiUnload (P ().ImageHandle ()), EFI_SUCCESS) << "Unload repeated";
      EXPECT_EQ (LeftBehind (), "");
      ForgetDriverState ();
      LoadDriver ();
    }
  }
}

TEST_F (DriverEntryTest, UnloadRefusesWhileAPortIsStillBound) {
  ModelPort  &Port = AddPort ();
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EFI_HANDLE  ChildHandle = Child (Port.Handle ());

  // A user of the port's NII that cannot be made to let go keeps the port bound.
  EFI_HANDLE  User = P ().CreateAgentHandle ();
  VOID        *Nii = nullptr;
  ASSERT_EQ (gBS->OpenProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Nii, User, ChildHandle, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);

  PXE_SW_UNDI  Before     = *mUndiPxe;
  size_t       PoolBlocks = P ().OutstandingPoolBlocks ();
  EXPECT_EQ (UndiUnload (P ().ImageHandle ()), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mUndiRecordCount, 1);
  ExpectDriverModelProtocols (true);
  ASSERT_NE (mUndiPxe, nullptr);
  EXPECT_EQ (std::memcmp (mUndiPxe, &Before, sizeof (Before)), 0);
  EXPECT_NE (mExitBootServicesEvent, nullptr);
  EXPECT_EQ (P ().OutstandingPoolBlocks (), PoolBlocks);

  // Let go, the next Unload succeeds (the fixture's).
  gBS->CloseProtocol (ChildHandle, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, User, ChildHandle);
}

TEST_F (DriverEntryTest, StartAfterAFailedUnloadUsesALiveStructure) {
  // The driver-model protocols cannot be uninstalled: the image stays bindable.
  P ().FailNthCall (Service::UninstallMultipleProtocolInterfaces, 1, EFI_ACCESS_DENIED);
  size_t  PoolBlocks = P ().OutstandingPoolBlocks ();
  EXPECT_EQ (UndiUnload (P ().ImageHandle ()), EFI_ACCESS_DENIED);
  P ().ClearFaults ();
  ExpectDriverModelProtocols (true);
  EXPECT_EQ (P ().OutstandingPoolBlocks (), PoolBlocks);
  ASSERT_NE (mUndiPxe, nullptr);
  ASSERT_NE (mUndiPxeAllocation, nullptr);

  ModelPort  &Port = AddPort ();
  ASSERT_EQ (Start (Port.Handle ()), EFI_SUCCESS);
  EXPECT_EQ (mUndiPxe->IFcnt, 0);
  EXPECT_EQ (mUndiPxe->Signature, PXE_ROMID_SIGNATURE);
  EXPECT_EQ (PxeByteSum (), 0);
  EXPECT_TRUE (P ().TakeComplaints ().empty ());
}

/// Every device id Supported accepts, row 0's id 0 of the branding table included.
class ExitBootServicesTest : public DriverEntryTest, public ::testing::WithParamInterface<uint16_t> {
};

TEST_P (ExitBootServicesTest, StopsPortsWithAChildAndReleasesEveryController) {
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();
  Config.DeviceId = GetParam ();
  ModelPort  &WithChild    = AddPortAt (0, Config);
  ModelPort  &WithoutChild = AddPortAt (1, Config);
  ASSERT_EQ (Start (WithChild.Handle ()), EFI_SUCCESS);
  ASSERT_EQ (Start (WithoutChild.Handle (), EndNode ()), EFI_SUCCESS);
  WithChild.Model.ClearAccessLog ();
  WithoutChild.Model.ClearAccessLog ();

  P ().SignalExitBootServices ();
  EXPECT_TRUE (mExitBootServicesDone);

  for (ModelPort *Port : { &WithChild, &WithoutChild }) {
    EXPECT_EQ (Port->Model.PeekRegister (OWNERSHIP_REGISTER) & OWNERSHIP_BIT, 0u);
  }

  // The port with a child had its transmit ring turned off; the other got only the ownership write.
  bool  TransmitStopped = false;
  for (uint32_t Index = 0; Index < WithChild.Model.AccessLogCount (); Index++) {
    const TarnModel::AccessRecord  &Access = WithChild.Model.AccessLogEntry (Index);
    TransmitStopped |= (Access.Kind == AccessKind::Write) && (Access.Offset == 0x3010) && ((Access.Value & 1) == 0);
  }

  EXPECT_TRUE (TransmitStopped);
  EXPECT_GT (WithChild.Pci.FlushCount (), 0u);
  for (uint32_t Index = 0; Index < WithoutChild.Model.AccessLogCount (); Index++) {
    const TarnModel::AccessRecord  &Access = WithoutChild.Model.AccessLogEntry (Index);
    if (Access.Kind == AccessKind::Write) {
      EXPECT_EQ (Access.Offset, OWNERSHIP_REGISTER);
    }
  }

  // Nothing was freed or uninstalled.
  EXPECT_EQ (mUndiRecordCount, 2);
  EXPECT_TRUE (HasProtocol (Child (WithChild.Handle ()), &gEfiNetworkInterfaceIdentifierProtocolGuid_31));
}

INSTANTIATE_TEST_SUITE_P (DeviceIds, ExitBootServicesTest, ::testing::Values (0x1001, 0x2001, 0x0000));

}
}
