/** @file
  The runtime services the libraries reach: an in-memory variable store.
**/

#include "PlatformState.h"

namespace TarnHost {

namespace {

// Builds the map key from the name and the raw GUID bytes, so one name under two GUIDs gives two
// variables. The byte count is passed explicitly because a GUID may contain zero bytes, which
// would cut a C string short.
std::pair<std::u16string, std::string>
VariableKey (
  const CHAR16    *Name,
  const EFI_GUID  *Guid
  )
{
  std::u16string  Text;

  for (const CHAR16 *Char = Name; *Char != 0; Char++) {
    Text.push_back (static_cast<char16_t>(*Char));
  }

  return { Text, std::string (reinterpret_cast<const char *>(Guid), sizeof (EFI_GUID)) };
}

}

EFI_STATUS
EFIAPI
HostGetVariable (
  CHAR16    *VariableName,
  EFI_GUID  *VendorGuid,
  UINT32    *Attributes,
  UINTN     *DataSize,
  VOID      *Data
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::GetVariable, &Status)) {
    return Status;
  }

  if ((VariableName == nullptr) || (VendorGuid == nullptr) || (DataSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  auto  Found = St ().Variables.find (VariableKey (VariableName, VendorGuid));
  if (Found == St ().Variables.end ()) {
    return EFI_NOT_FOUND;
  }

  const std::vector<uint8_t>  &Value = Found->second.second;
  // The size is compared before Data is checked, so a query with size 0 and null Data learns the
  // length: a 4-byte value gives EFI_BUFFER_TOO_SMALL and 4.
  if (*DataSize < Value.size ()) {
    *DataSize = Value.size ();
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  std::copy (Value.begin (), Value.end (), static_cast<uint8_t *>(Data));
  *DataSize = Value.size ();
  // Attributes is optional, and is written only when the read succeeds.
  if (Attributes != nullptr) {
    *Attributes = Found->second.first;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
HostSetVariable (
  CHAR16    *VariableName,
  EFI_GUID  *VendorGuid,
  UINT32    Attributes,
  UINTN     DataSize,
  VOID      *Data
  )
{
  EFI_STATUS  Status;

  if (InjectFault (Service::SetVariable, &Status)) {
    return Status;
  }

  if ((VariableName == nullptr) || (VariableName[0] == 0) || (VendorGuid == nullptr) || ((DataSize != 0) && (Data == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }

  auto  Key = VariableKey (VariableName, VendorGuid);
  // Size 0 or attributes 0 deletes the variable, so a stored value has at least one byte.
  if ((DataSize == 0) || (Attributes == 0)) {
    return (St ().Variables.erase (Key) != 0) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  const uint8_t  *Bytes = static_cast<const uint8_t *>(Data);
  // Replaces value and attributes together, keeping a copy of the caller's bytes.
  St ().Variables[Key] = { Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize) };
  return EFI_SUCCESS;
}

}
