/** @file
  Driver Health: a port whose optics module is of an unsupported type is
  reported as failed, with a message in its setup page's package list.  The
  module is identified afresh on every query, so replacing it is seen at the
  next one.  Nothing can be repaired and no form is offered.
**/

#include "TarnUndi.h"

namespace {

constexpr UINTN   HEALTH_MESSAGE_ENTRIES   = 2;
constexpr UINT32  FIRST_UNEXAMINED_MEDIA   = 2;

CONST CHAR16 *CONST  mUnsupportedModuleMessage =
  TEXT16 ("Rx/Tx is disabled on this device because an unsupported SFP+ or QSFP module type was detected.");

}  // namespace

/**
  Evaluates one port: identifies its optics module (media types 0 and 1
  only), records whether the module is unsupported, and for a failed port
  with a setup page builds the message list, writing the message into string
  STR_HEALTH_MESSAGE of the port's package list in all of its languages.

  @param[in]  Private       The port.
  @param[out] HealthStatus  Healthy or Failed.
  @param[out] MessageList   Optional: the message list of a failed port, else NULL.

  @retval EFI_SUCCESS           The port was evaluated.
  @retval EFI_OUT_OF_RESOURCES  The message list could not be allocated or the
                                message could not be written; *MessageList is NULL.
**/
EFI_STATUS
GetControllerHealth (
  UndiPrivateData                *Private,
  EFI_DRIVER_HEALTH_STATUS       *HealthStatus,
  EFI_DRIVER_HEALTH_HII_MESSAGE  **MessageList
  )
{
  if (MessageList != NULL) {
    *MessageList = NULL;
  }

  *HealthStatus = EfiDriverHealthStatusHealthy;

  //
  // A controller another instance owns is not ours to examine: its module
  // identification would drive the other owner's I2C master.
  //
  AdapterData  &Adapter = Private->AdapterData;
  if ((Adapter.HwStarted != 1) || (Adapter.Hw.MediaType >= FIRST_UNEXAMINED_MEDIA)) {
    return EFI_SUCCESS;
  }

  Adapter.ModuleUnsupported = CheckModuleUnsupported (&Adapter) ? 1 : 0;
  if (Adapter.ModuleUnsupported != 0) {
    *HealthStatus = EfiDriverHealthStatusFailed;
  }

  if ((*HealthStatus == EfiDriverHealthStatusHealthy) || (MessageList == NULL) || (Private->HiiHandle == NULL)) {
    return EFI_SUCCESS;
  }

  auto  *Messages = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(
                      AllocateZeroPool (HEALTH_MESSAGE_ENTRIES * sizeof (EFI_DRIVER_HEALTH_HII_MESSAGE))
                      );
  if (Messages == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  //
  // HiiSetString only reads the text: the constant is handed over as it is.
  // The list comes zeroed: entry 0's MessageCode is 0 and entry 1 ends the list.
  //
  if (HiiSetString (Private->HiiHandle, STRING_TOKEN (STR_HEALTH_MESSAGE), const_cast<CHAR16 *>(mUnsupportedModuleMessage), NULL) == 0) {
    FreePool (Messages);
    return EFI_OUT_OF_RESOURCES;
  }

  Messages[0].HiiHandle = Private->HiiHandle;
  Messages[0].StringId  = STRING_TOKEN (STR_HEALTH_MESSAGE);
  *MessageList          = Messages;
  return EFI_SUCCESS;
}

/**
  GetHealthStatus: the health of one port (ControllerHandle given; a child
  handle yields the report of its whole port) or of the whole driver
  (ControllerHandle NULL; failed when any port is, without messages).

  @param[in]  This              The Driver Health instance.
  @param[in]  ControllerHandle  A controller of this driver, or NULL.
  @param[in]  ChildHandle       A child of ControllerHandle, or NULL.
  @param[out] HealthStatus      Healthy or Failed.
  @param[out] MessageList       Optional: the messages of a failed port.
  @param[out] FormHiiHandle     Optional: always NULL.

  @retval EFI_SUCCESS            The health was reported.
  @retval EFI_INVALID_PARAMETER  HealthStatus is NULL.
  @retval EFI_UNSUPPORTED        The controller is not managed by this driver, or
                                 ChildHandle is not one of its children.
  @retval EFI_DEVICE_ERROR       A port could not be evaluated in a whole-driver query.
  @retval EFI_OUT_OF_RESOURCES   The message list could not be produced.
**/
EFI_STATUS
EFIAPI
UndiGetHealthStatus (
  IN  EFI_DRIVER_HEALTH_PROTOCOL     *This,
  IN  EFI_HANDLE                     ControllerHandle  OPTIONAL,
  IN  EFI_HANDLE                     ChildHandle       OPTIONAL,
  OUT EFI_DRIVER_HEALTH_STATUS       *HealthStatus,
  OUT EFI_DRIVER_HEALTH_HII_MESSAGE  **MessageList     OPTIONAL,
  OUT EFI_HII_HANDLE                 *FormHiiHandle    OPTIONAL
  )
{
  if (HealthStatus == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (MessageList != NULL) {
    *MessageList = NULL;
  }

  if (FormHiiHandle != NULL) {
    *FormHiiHandle = NULL;
  }

  if (ControllerHandle == NULL) {
    *HealthStatus = EfiDriverHealthStatusHealthy;

    for (UndiPrivateData *Record : UndiDeviceList) {
      if ((Record == NULL) || (Record->AdapterData.Hw.DeviceId == 0)) {
        continue;
      }

      EFI_DRIVER_HEALTH_STATUS  PortStatus;
      if (EFI_ERROR (GetControllerHealth (Record, &PortStatus, NULL))) {
        return EFI_DEVICE_ERROR;
      }

      if (PortStatus != EfiDriverHealthStatusHealthy) {
        *HealthStatus = EfiDriverHealthStatusFailed;
      }
    }

    return EFI_SUCCESS;
  }

  UndiPrivateData  *Private;
  EFI_STATUS       Status = ManagedPortRecord (ControllerHandle, ChildHandle, ControllerHandle, &Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return GetControllerHealth (Private, HealthStatus, MessageList);
}

/**
  Repair: nothing can be repaired.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
EFIAPI
UndiRepair (
  IN EFI_DRIVER_HEALTH_PROTOCOL       *This,
  IN EFI_HANDLE                       ControllerHandle,
  IN EFI_HANDLE                       ChildHandle   OPTIONAL,
  IN EFI_DRIVER_HEALTH_REPAIR_NOTIFY  RepairNotify  OPTIONAL
  )
{
  return EFI_UNSUPPORTED;
}

EFI_DRIVER_HEALTH_PROTOCOL  gUndiDriverHealth = {
  UndiGetHealthStatus,
  UndiRepair
};
