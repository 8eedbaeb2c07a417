/** @file
  Component Name and Component Name 2: the driver's name, the names of its
  ports, and the branding table from which a port's adapter name is chosen.
**/

#include "TarnUndi.h"

namespace {

/// The driver's name and version (major.minor.build, the build in two digits).
CONST CHAR16 *CONST  mDriverName = TEXT16 ("Vantrel(R) 10GbE Open Source 1.0.00");

//
// The adapter names, each once, one after another with their nulls.  The
// rows name theirs by where it starts, so that the table needs no
// relocation and stays read-only.
//
constexpr char16_t  mBrandingNames[] =
  u"Vantrel 10 Gigabit Network Connection\0"
  u"Vantrel 10 Gigabit Dual Port Server Adapter\0"
  u"Invalid";

/// Where the Index-th name of mBrandingNames starts, in characters.
constexpr UINT16
BrandingNameOffset (
  UINTN  Index
  )
{
  UINT16  Offset = 0;

  for ( ; Index > 0; Index--) {
    while (mBrandingNames[Offset] != u'\0') {
      Offset++;
    }

    Offset++;
  }

  return Offset;
}

constexpr UINT16  GENERIC_NAME   = BrandingNameOffset (0);
constexpr UINT16  DUAL_PORT_NAME = BrandingNameOffset (1);
constexpr UINT16  INVALID_NAME   = BrandingNameOffset (2);

/// The name of a row of the branding table.
CONST CHAR16 *
BrandingRowName (
  CONST BrandingEntry  &Row
  )
{
  return reinterpret_cast<CONST CHAR16 *>(&mBrandingNames[Row.NameOffset]);
}

}  // namespace

//
// Rows 1 and 2 name the same adapter.
//
CONST BrandingEntry  BrandingTable[BRANDING_TABLE_ROWS] = {
  { 0x8088, 0x0000, 0x0000, 0x0000, GENERIC_NAME   },
  { 0x8088, 0x8088, 0x1001, 0x1000, DUAL_PORT_NAME },
  { 0x8088, 0x8088, 0x2001, 0x2000, DUAL_PORT_NAME },
  { 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, INVALID_NAME   },
};

EFI_COMPONENT_NAME_PROTOCOL  gUndiComponentName = {
  UndiGetDriverName,
  UndiGetControllerName,
  const_cast<CHAR8 *>("eng")
};

EFI_COMPONENT_NAME2_PROTOCOL  gUndiComponentName2 = {
  reinterpret_cast<EFI_COMPONENT_NAME2_GET_DRIVER_NAME>(UndiGetDriverName),
  reinterpret_cast<EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME>(UndiGetControllerName),
  const_cast<CHAR8 *>("en-US")
};

/**
  GetDriverName of both Component Name instances.  With This NULL it gives
  the name for the driver's own use, whatever the language.

  @param[in]  This        The instance, or NULL.
  @param[in]  Language    The language asked for.
  @param[out] DriverName  The driver's name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  DriverName is NULL.
  @retval EFI_UNSUPPORTED        The instance does not support Language.
**/
EFI_STATUS
EFIAPI
UndiGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  )
{
  if (DriverName == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (This == NULL) {
    *DriverName = const_cast<CHAR16 *>(mDriverName);
    return EFI_SUCCESS;
  }

  //
  // Built here rather than held in the image: a table of pointers in the
  // image's data needs relocations and stays writable.  The name is the
  // same in each instance's one language ("eng" or "en-US"), and the lookup
  // answers only for a language the instance supports, so the table holds
  // the name under the instance's own language.
  //
  EFI_UNICODE_STRING_TABLE  DriverNameTable[] = {
    { This->SupportedLanguages, const_cast<CHAR16 *>(mDriverName) },
    { NULL,                     NULL                              }
  };

  return LookupUnicodeString2 (
           Language,
           This->SupportedLanguages,
           DriverNameTable,
           DriverName,
           static_cast<BOOLEAN>(This == &gUndiComponentName)
           );
}

/**
  GetControllerName of both Component Name instances: the adapter name of a
  port, given for the port's child handle only.

  @param[in]  This              The instance.
  @param[in]  ControllerHandle  The port's PCI controller.
  @param[in]  ChildHandle       The port's child handle.
  @param[in]  Language          The language asked for.
  @param[out] ControllerName    The port's name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  An argument is NULL.
  @retval EFI_UNSUPPORTED        The driver does not manage the controller, ChildHandle
                                 is NULL or not a child of it, or the language is
                                 not supported.
**/
EFI_STATUS
EFIAPI
UndiGetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  )
{
  if ((This == NULL) || (Language == NULL) || (ControllerHandle == NULL) || (ControllerName == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // Names are given for the port's child handle only, and only for a child
  // of this controller: the port record is reachable from other handles too
  // (the controller itself, another controller's child).
  //
  UndiPrivateData  *Private;
  EFI_STATUS       Status = ManagedPortRecord (ControllerHandle, ChildHandle, ChildHandle, &Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return LookupUnicodeString2 (
           Language,
           This->SupportedLanguages,
           Private->ControllerNameTable,
           ControllerName,
           static_cast<BOOLEAN>(This == &gUndiComponentName)
           );
}

/**
  Finds the port behind a controller this driver manages, for the name and
  health queries: checks that the driver manages ControllerHandle and that
  ChildHandle, when given, is one of its children, then follows the NII
  pointer protocol on RecordHandle to the port's record.

  @param[in]  ControllerHandle  The port's PCI controller.
  @param[in]  ChildHandle       A child of ControllerHandle, or NULL.
  @param[in]  RecordHandle      The handle whose NII pointer leads to the port: the
                                controller, or the child (NULL when no child was
                                given to a query that needs one).
  @param[out] Private           The port.

  @retval EFI_SUCCESS       *Private is the port.
  @retval EFI_UNSUPPORTED   The driver does not manage ControllerHandle, ChildHandle
                            is not one of its children, or RecordHandle is NULL.
  @retval EFI_DEVICE_ERROR  The NII pointer leads to no port.
  @return The status of opening the NII pointer protocol.
**/
EFI_STATUS
ManagedPortRecord (
  EFI_HANDLE       ControllerHandle,
  EFI_HANDLE       ChildHandle,
  EFI_HANDLE       RecordHandle,
  UndiPrivateData  **Private
  )
{
  if (EFI_ERROR (EfiTestManagedDevice (ControllerHandle, gUndiDriverBinding.DriverBindingHandle, &gEfiDevicePathProtocolGuid)) ||
      (RecordHandle == NULL) ||
      ((ChildHandle != NULL) && EFI_ERROR (EfiTestChildHandle (ControllerHandle, ChildHandle, &gEfiPciIoProtocolGuid))))
  {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS  Status = RecordFromHandle (RecordHandle, gUndiDriverBinding.DriverBindingHandle, Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return (*Private == NULL) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

/**
  Chooses the adapter name of a port from its PCI identity: an exact row of
  the branding table, else the closest row whose zero fields match anything.

  @return A name in the branding table, or NULL when no row fits.
**/
CONST CHAR16 *
SelectBrandingName (
  UINT16  VendorId,
  UINT16  DeviceId,
  UINT16  SubsystemVendorId,
  UINT16  SubsystemId
  )
{
  CONST BrandingEntry  *VendorOnly         = NULL;
  CONST BrandingEntry  *VendorDevice       = NULL;
  CONST BrandingEntry  *VendorDeviceSubven = NULL;

  for (CONST BrandingEntry &Row : BrandingTable) {
    if (Row.VendorId != VendorId) {
      continue;
    }

    if (Row.DeviceId != DeviceId) {
      if (Row.DeviceId == 0) {
        VendorOnly = &Row;
      }

      continue;
    }

    if (Row.SubsystemVendorId != SubsystemVendorId) {
      if (Row.SubsystemVendorId == 0) {
        VendorDevice = &Row;
      }

      continue;
    }

    if (Row.SubsystemId != SubsystemId) {
      if (Row.SubsystemId == 0) {
        VendorDeviceSubven = &Row;
      }

      continue;
    }

    return BrandingRowName (Row);
  }

  CONST BrandingEntry  *Chosen = (VendorDeviceSubven != NULL) ? VendorDeviceSubven :
                                 (VendorDevice != NULL)       ? VendorDevice : VendorOnly;
  return (Chosen != NULL) ? BrandingRowName (*Chosen) : NULL;
}

/**
  Picks the port's adapter name and registers it as the controller name in
  both name protocols' languages.  Failures to add a name are ignored.

  @param[in,out] Private  The port record, with its hardware identity set.
**/
VOID
RegisterControllerNames (
  UndiPrivateData  *Private
  )
{
  CONST HwData  &Hw = Private->AdapterData.Hw;

  Private->BrandingName = SelectBrandingName (Hw.VendorId, Hw.DeviceId, Hw.SubsystemVendorId, Hw.SubsystemId);
  if ((Private->BrandingName == NULL) || (Private->BrandingName[0] == 0)) {
    return;
  }

  //
  // AddUnicodeString2 adds a name only in a language its protocol supports.
  //
  AddUnicodeString2 ("eng", gUndiComponentName.SupportedLanguages, &Private->ControllerNameTable, Private->BrandingName, TRUE);
  AddUnicodeString2 ("en-US", gUndiComponentName2.SupportedLanguages, &Private->ControllerNameTable, Private->BrandingName, FALSE);
}
