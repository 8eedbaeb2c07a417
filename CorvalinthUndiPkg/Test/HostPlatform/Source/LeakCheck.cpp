/** @file
  The end-of-test leak check: everything allocated, installed, opened or
  mapped during a test that is still there.
**/

#include <iomanip>
#include <sstream>

#include "PlatformState.h"
#include "PciIoDevice.h"

namespace TarnHost {

namespace {

// The hex, uppercase and fill settings stay on the stream, but setw holds for a single output, so
// it is given again before each field.
std::string
GuidText (
  const EFI_GUID  &Guid
  )
{
  std::ostringstream  Text;

  Text << std::hex << std::uppercase << std::setfill ('0') << std::setw (8) << Guid.Data1 << '-' << std::setw (4) << Guid.Data2 << '-'
       << std::setw (4) << Guid.Data3 << '-';
  for (int Index = 0; Index < 8; Index++) {
    // The cast makes the byte print as a number instead of a character. The dash after index 1
    // splits the field, so bytes 8E 39 00 A0 come out as 8E39-00A0.
    Text << std::setw (2) << static_cast<unsigned>(Guid.Data4[Index]) << ((Index == 1) ? "-" : "");
  }

  return Text.str ();
}

}

// Takes the snapshot that CheckLeaks compares with. Interfaces are added to the set, so entries
// the PciFunctionImpl constructor put there stay, while the event set is replaced. An interface is
// keyed by handle, GUID and pointer together, so the same protocol reinstalled with another
// pointer counts as new.
void
RecordBaseline (
  )
{
  for (const auto &Handle : St ().Handles) {
    for (const ProtocolRecord &Prot : Handle->Protocols) {
      St ().BaselineInterfaces.insert ({ Handle.get (), Prot.Guid, Prot.Interface });
    }
  }

  St ().BaselineEvents = St ().LiveEvents;
}

std::vector<std::string>
Platform::CheckLeaks (
  ) const
{
  std::vector<std::string>  Leaks;

  // An empty list returned here means that nothing was checked, not that nothing is left.
  if (mState->ExitBootServicesDone) {
    return Leaks;
  }

  for (const auto &Entry : mState->Pool) {
    std::ostringstream  Text;
    Text << "pool block of " << Entry.second.Size << " bytes at " << Entry.first << " (allocation #" << Entry.second.Serial << ") was not freed";
    Leaks.push_back (Text.str ());
  }

  for (const auto &Entry : mState->Pages) {
    std::ostringstream  Text;
    // The stream stays in hex until told otherwise, so dec is set again before the serial number.
    Text << Entry.second.Pages << " pages at 0x" << std::hex << Entry.first << std::dec << " from " << Entry.second.Owner
         << " (allocation #" << Entry.second.Serial << ") were not freed";
    Leaks.push_back (Text.str ());
  }

  for (const auto &Function : mState->PciFunctions) {
    if (Function->OutstandingMappings () != 0) {
      std::ostringstream  Text;
      Text << Function->OutstandingMappings () << " PCI I/O mappings of handle " << Function->Handle () << " were not unmapped";
      Leaks.push_back (Text.str ());
    }
  }

  for (const auto &Handle : mState->Handles) {
    for (const ProtocolRecord &Prot : Handle->Protocols) {
      if (mState->BaselineInterfaces.count ({ Handle.get (), Prot.Guid, Prot.Interface }) == 0) {
        std::ostringstream  Text;
        Text << "protocol " << GuidText (Prot.Guid) << " (interface " << Prot.Interface << ") is still installed on handle " << Handle.get ();
        Leaks.push_back (Text.str ());
      }

      // Opens have no baseline: this loop also runs for protocols that were there before the test.
      for (const OpenRecord &Open : Prot.Opens) {
        // SnpDxe tests for the device path on every controller it is offered
        // and gets the controller's PCI I/O, and closes neither: UEFI asks no
        // close of such opens, and EDK II's DXE core keeps their records
        // until the interface goes.
        const UINT32  Passive = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
        // Both conditions must hold. Attributes 0x12, a driver open combined with a get, leave
        // 0x10 after the mask and are reported even for this agent.
        if ((Open.Agent == mState->SnpDxeImageHandle) && ((Open.Attributes & ~Passive) == 0)) {
          continue;
        }

        std::ostringstream  Text;
        Text << "protocol " << GuidText (Prot.Guid) << " on handle " << Handle.get () << " is still open by agent " << Open.Agent
             << " for controller " << Open.Controller << " with attributes 0x" << std::hex << Open.Attributes;
        Leaks.push_back (Text.str ());
      }
    }
  }

  for (const auto &Event : mState->Events) {
    if (!mState->BaselineEvents.count (Event.get ())) {
      std::ostringstream  Text;
      Text << "event " << Event.get () << " of type 0x" << std::hex << Event->Type << " was not closed";
      Leaks.push_back (Text.str ());
    }
  }

  return Leaks;
}

}
