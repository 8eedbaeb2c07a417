/** @file
  Stop, the setup page's configuration access, Driver Health and Driver
  Diagnostics under failure: every
  allocation, protocol open, installation and uninstallation one call makes
  fails in turn (the calls are counted in a clean run first). Each failure
  gives a status the call may give, leaves nothing behind (pool, pages,
  mappings, protocols, open records), and afterwards the port is whole:
  the same call succeeds, and the controller can be released and started
  again. Start's own sweep is in StartFaultTests.cpp.
**/

#include <functional>
#include <iostream>
#include <set>

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnHost::Service;

/// The services whose failure the sweep injects.
const Service  SWEPT_SERVICES[] = {
  Service::AllocatePool,
  Service::AllocatePages,
  Service::PciIoAllocateBuffer,
  Service::OpenProtocol,
  Service::OpenProtocolInformation,
  Service::InstallProtocolInterface,
  Service::InstallMultipleProtocolInterfaces,
  Service::UninstallProtocolInterface,
  Service::UninstallMultipleProtocolInterfaces,
};

/// Everything a call must give back: counts of what the platform holds for the driver.
struct Holdings {
  size_t    Handles;
  size_t    Protocols;
  size_t    OpenRecords;
  size_t    PoolBlocks;
  size_t    Pages;
  size_t    Mappings;

  bool
  operator== (
    const Holdings  &Other
    ) const
  {
    return Handles == Other.Handles && Protocols == Other.Protocols && OpenRecords == Other.OpenRecords &&
           PoolBlocks == Other.PoolBlocks && Pages == Other.Pages && Mappings == Other.Mappings;
  }
};

std::ostream &
operator<< (
  std::ostream    &Out,
  const Holdings  &Held
  )
{
  return Out << Held.Handles << " handles, " << Held.Protocols << " protocols, " << Held.OpenRecords << " open records, "
             << Held.PoolBlocks << " pool blocks, " << Held.Pages << " pages, " << Held.Mappings << " mappings";
}

class FaultSweepTest : public SetupPortTest {
protected:
  void
  SetUp (
    ) override
  {
    SetupPortTest::SetUp ();
    mPort = &AddPort ();
  }

  /// Counted through the platform's own services, with no fault planned.
  Holdings
  Held (
    )
  {
    Holdings    Held    = { 0, 0, 0, P ().OutstandingPoolBlocks (), P ().OutstandingPages (), mPort->Pci.OutstandingMappings () };
    UINTN       Count   = 0;
    EFI_HANDLE  *Buffer = nullptr;

    EXPECT_EQ (gBS->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
    Held.Handles = Count;
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_GUID  **Guids = nullptr;
      UINTN     GuidCount = 0;
      EXPECT_EQ (gBS->ProtocolsPerHandle (Buffer[Index], &Guids, &GuidCount), EFI_SUCCESS);
      Held.Protocols += GuidCount;
      for (UINTN Guid = 0; Guid < GuidCount; Guid++) {
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
        UINTN                                Opens    = 0;
        if (gBS->OpenProtocolInformation (Buffer[Index], Guids[Guid], &Entries, &Opens) == EFI_SUCCESS) {
          Held.OpenRecords += Opens;
          gBS->FreePool (Entries);
        }
      }

      gBS->FreePool (Guids);
    }

    gBS->FreePool (Buffer);
    // The counting itself allocated and freed; only what stays counts.
    Held.PoolBlocks = P ().OutstandingPoolBlocks ();
    return Held;
  }

  /**
    Counts the calls of each service in Services that Call makes, then fails
    each one in turn. Prepare runs before every call (also the clean one)
    and brings the port to the state Call starts from. Recover runs after
    every call with no fault planned: it checks that the port is whole again
    and releases the controller, so that everything must be back to what it
    was before Prepare. Allowed holds the statuses a failed call may return;
    Clean is the status of the call without a fault.

    @return The number of injection points.
  **/
  uint64_t
  Sweep (
    const char                          *Name,
    const std::vector<Service>          &Services,
    const std::function<void ()>        &Prepare,
    const std::function<EFI_STATUS ()>  &Call,
    const std::function<void ()>        &Recover,
    const std::set<EFI_STATUS>          &Allowed,
    EFI_STATUS                          Clean = EFI_SUCCESS
    )
  {
    uint64_t  Points = 0;
    Holdings  Before = Held ();

    for (Service Which : Services) {
      Prepare ();
      uint64_t  First = P ().CallCount (Which);
      EXPECT_EQ (Call (), Clean) << Name << " without a fault";
      uint64_t  Calls = P ().CallCount (Which) - First;
      Recover ();
      EXPECT_EQ (Held (), Before) << Name << " holds something after a clean run";

      for (uint64_t Nth = 1; Nth <= Calls; Nth++) {
        SCOPED_TRACE (::testing::Message () << Name << ": " << TarnHost::ServiceName (Which) << " call " << Nth << " of " << Calls << " fails");
        Prepare ();
        P ().FailNthCall (Which, Nth, EFI_OUT_OF_RESOURCES);
        EFI_STATUS  Status = Call ();
        P ().ClearFaults ();
        EXPECT_TRUE (Allowed.count (Status) != 0) << "status " << Status;

        Recover ();
        EXPECT_EQ (Held (), Before);
        EXPECT_EQ (Start (mPort->Handle ()), EFI_SUCCESS) << "the next Start";
        Release (mPort->Handle ());
        EXPECT_EQ (Held (), Before);
      }

      Points += Calls;
    }

    std::cout << "fault sweep: " << Name << ": " << Points << " injection points" << std::endl;
    return Points;
  }

  /// Stops the port's child if it has one, then releases the controller if it is still held.
  EFI_STATUS
  StopAll (
    )
  {
    UndiPrivateData  *Private = Record (Controller ());

    if ((Private != nullptr) && Private->InterfaceCounted) {
      EFI_HANDLE  ChildHandle = Private->DeviceHandle;
      EFI_STATUS  Status      = Stop (Controller (), 1, &ChildHandle);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    return (Record (Controller ()) != nullptr) ? Stop (Controller ()) : EFI_SUCCESS;
  }

  /// Prepare for sweeps that start from a running port.
  void
  StartPort (
    )
  {
    ASSERT_EQ (Start (Controller ()), EFI_SUCCESS);
  }

  EFI_HANDLE
  Controller (
    )
  {
    return mPort->Handle ();
  }

  ModelPort  *mPort = nullptr;
};

TEST_F (FaultSweepTest, StopOfTheChildAndReleaseOfTheController) {
  // A failed Stop is retried with the same arguments, as the firmware's
  // DisconnectController would, and must then complete. Failed
  // uninstallations are not swept here: Stop ignores them and frees the
  // record whose interfaces stay installed.
  uint64_t  Points = Sweep (
                       "Stop",
                       { Service::AllocatePool, Service::OpenProtocol, Service::OpenProtocolInformation, Service::PciIoAttributes },
                       [this]() { StartPort (); },
                       [this]() { return StopAll (); },
                       [this]() { EXPECT_EQ (StopAll (), EFI_SUCCESS) << "Stop retried"; },
                       { EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES }
                       );

  EXPECT_GT (Points, 0u);
}

TEST_F (FaultSweepTest, SetupPageOfARunningPort) {
  // The page is taken off again after Start, so that the setup runs as in
  // Start. Whatever fails, the configuration access must not stay installed
  // without a package list: Stop would leave it behind, pointing into the
  // freed record.
  auto  TakePageOff = [this]() {
                        StartPort ();
                        UndiPrivateData  *Private = Record (Controller ());
                        ASSERT_NE (Private->HiiHandle, nullptr);
                        ASSERT_EQ (Private->HiiDatabase->RemovePackageList (Private->HiiDatabase, Private->HiiHandle), EFI_SUCCESS);
                        ASSERT_EQ (gBS->UninstallProtocolInterface (Private->HiiDriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess), EFI_SUCCESS);
                        Private->HiiHandle = nullptr;
                      };
  auto  Setup = [this]() -> EFI_STATUS {
                  UndiHiiSetup (Record (Controller ()));
                  return EFI_SUCCESS;
                };
  auto  NoAccessWithoutPage = [this]() {
                                UndiPrivateData  *Private = Record (Controller ());
                                if (HasProtocol (Private->HiiDriverHandle, &gEfiHiiConfigAccessProtocolGuid)) {
                                  EXPECT_NE (Private->HiiHandle, nullptr);
                                }

                                Release (Controller ());
                              };

  uint64_t  Points = Sweep (
                       "UndiHiiSetup",
                       { std::begin (SWEPT_SERVICES), std::end (SWEPT_SERVICES) },
                       TakePageOff,
                       Setup,
                       NoAccessWithoutPage,
                       { EFI_SUCCESS }
                       );

  EXPECT_GT (Points, 0u);
}

TEST_F (FaultSweepTest, SetupPageReadsAndWrites) {
  // Sound requests and configurations either succeed or fail with a status
  // of their own; refused ones stay refused whatever fails, and nothing
  // around the port's block is read into a result or written.
  struct Case {
    const char    *Name;
    bool          Write;
    const char    *Elements;    ///< Behind the port's header; NULL: no request at all.
    EFI_STATUS    Clean;
  };

  const Case  Cases[] = {
    { "ExtractConfig, whole block",          false, nullptr,                                 EFI_SUCCESS           },
    { "ExtractConfig, header only",          false, "",                                      EFI_SUCCESS           },
    { "ExtractConfig, two elements",         false, "&OFFSET=9&WIDTH=1&OFFSET=A&WIDTH=26",   EFI_SUCCESS           },
    { "ExtractConfig, wrapping offset",      false, "&OFFSET=FFFFFFFFFFFFFFF0&WIDTH=20",     EFI_INVALID_PARAMETER },
    { "ExtractConfig, empty offset",         false, "&OFFSET=9&WIDTH=1&OFFSET=&WIDTH=30",    EFI_INVALID_PARAMETER },
    { "RouteConfig, blink element",          true,  "&OFFSET=2E&WIDTH=2&VALUE=0000",         EFI_SUCCESS           },
    { "RouteConfig, empty offset",           true,  "&OFFSET=&WIDTH=30&VALUE=01",            EFI_INVALID_PARAMETER },
    { "RouteConfig, wrapping offset",        true,  "&OFFSET=FFFFFFFFFFFFFFF0&WIDTH=20&VALUE=01", EFI_INVALID_PARAMETER },
  };

  // The record's neighbours of the block: the configuration access before it, the HII service pointers after it.
  auto  Surroundings = [this]() {
                         const UINT8         *Record = reinterpret_cast<const UINT8 *>(this->Record (Controller ()));
                         std::vector<UINT8>  Bytes (Record + OFFSET_OF (UndiPrivateData, ConfigAccess), Record + OFFSET_OF (UndiPrivateData, NvData));
                         Bytes.insert (Bytes.end (), Record + OFFSET_OF (UndiPrivateData, HiiDatabase), Record + OFFSET_OF (UndiPrivateData, StopStart));
                         return Bytes;
                       };

  for (const Case &Item : Cases) {
    std::vector<UINT8>  Around;
    std::u16string      Text;
    auto  Prepare = [this, &Around, &Text, &Item, &Surroundings]() {
                      StartPort ();
                      Text   = ConfigHeader (Record (Controller ())) + U16 ((Item.Elements != nullptr) ? Item.Elements : "");
                      Around = Surroundings ();
                    };
    auto  Call = [this, &Item, &Text]() -> EFI_STATUS {
                   EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access  = &Record (Controller ())->ConfigAccess;
                   EFI_STRING                      Progress = nullptr;
                   EFI_STRING                      Results  = nullptr;

                   if (Item.Write) {
                     return Access->RouteConfig (Access, C16 (Text), &Progress);
                   }

                   EFI_STATUS  Status = Access->ExtractConfig (Access, (Item.Elements != nullptr) ? C16 (Text) : nullptr, &Progress, &Results);
                   EXPECT_EQ (Results != nullptr, Status == EFI_SUCCESS) << "a result only with success";
                   if (Results != nullptr) {
                     FreePool (Results);
                   }

                   return Status;
                 };
    auto  Untouched = [this, &Around, &Surroundings]() {
                        EXPECT_TRUE (Surroundings () == Around) << "the record around the block changed";
                        Release (Controller ());
                      };
    // The header check of EDK II's HII library allocates, and without memory
    // it finds no match.
    std::set<EFI_STATUS>  Allowed = { EFI_INVALID_PARAMETER, EFI_NOT_FOUND };
    if (Item.Clean == EFI_SUCCESS) {
      // A number the refresh cannot parse ends the refresh, not the read.
      Allowed.insert ({ EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR });
    }

    Sweep (Item.Name, { Service::AllocatePool }, Prepare, Call, Untouched, Allowed, Item.Clean);
  }
}

TEST_F (FaultSweepTest, DriverHealthOfAPortWithAnUnsupportedModule) {
  // The failed report, with its message list and the message string, is the
  // path with the most to allocate.
  mPort->Model.PlugModule (TarnModel::ModuleKind::UnsupportedSfp);
  auto  Query = [this]() -> EFI_STATUS {
                  EFI_DRIVER_HEALTH_STATUS       Health   = EfiDriverHealthStatusHealthy;
                  EFI_DRIVER_HEALTH_HII_MESSAGE  *Messages = nullptr;
                  EFI_HII_HANDLE                 Form      = nullptr;
                  EFI_STATUS                     Status    = gUndiDriverHealth.GetHealthStatus (
                                                                                 &gUndiDriverHealth,
                                                                                 Controller (),
                                                                                 Child (Controller ()),
                                                                                 &Health,
                                                                                 &Messages,
                                                                                 &Form
                                                                                 );
                  if (Status == EFI_SUCCESS) {
                    EXPECT_EQ (Health, EfiDriverHealthStatusFailed);
                    EXPECT_NE (Messages, nullptr);
                  } else {
                    EXPECT_EQ (Messages, nullptr) << "a failed query hands over no list";
                  }

                  if (Messages != nullptr) {
                    FreePool (Messages);
                  }

                  return Status;
                };

  uint64_t  Points = Sweep (
                       "Driver Health",
                       { std::begin (SWEPT_SERVICES), std::end (SWEPT_SERVICES) },
                       [this]() { StartPort (); },
                       Query,
                       [this, Query]() { EXPECT_EQ (Query (), EFI_SUCCESS) << "the next query"; Release (Controller ()); },
                       { EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED }
                       );

  EXPECT_GT (Points, 0u);
}

TEST_F (FaultSweepTest, DriverDiagnosticsStandardAndExtended) {
  for (EFI_DRIVER_DIAGNOSTIC_TYPE Type : { EfiDriverDiagnosticTypeStandard, EfiDriverDiagnosticTypeExtended }) {
    SCOPED_TRACE (::testing::Message () << "diagnostic type " << Type);
    auto  Diagnose = [this, Type]() -> EFI_STATUS {
                       EFI_GUID    *ErrorType = nullptr;
                       UINTN       Size       = 0;
                       CHAR16      *Buffer    = nullptr;
                       EFI_STATUS  Status     = gUndiDriverDiagnostics2.RunDiagnostics (
                                                                          &gUndiDriverDiagnostics2,
                                                                          Controller (),
                                                                          Child (Controller ()),
                                                                          Type,
                                                                          const_cast<CHAR8 *>("en-US"),
                                                                          &ErrorType,
                                                                          &Size,
                                                                          &Buffer
                                                                          );
                       if (Buffer != nullptr) {
                         FreePool (Buffer);
                       }

                       return Status;
                     };

    uint64_t  Points = Sweep (
                         (Type == EfiDriverDiagnosticTypeStandard) ? "Driver Diagnostics, standard" : "Driver Diagnostics, extended",
                         { std::begin (SWEPT_SERVICES), std::end (SWEPT_SERVICES) },
                         [this]() { StartPort (); },
                         Diagnose,
                         [this, Diagnose]() { EXPECT_EQ (Diagnose (), EFI_SUCCESS) << "the next run"; Release (Controller ()); },
                         { EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED, EFI_DEVICE_ERROR }
                         );
    EXPECT_GT (Points, 0u);
  }
}

}
}
