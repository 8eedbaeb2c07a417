/** @file
  The 48-byte UndiNVData block behind a port's setup page.  Its offsets are a
  format (the form's varstore and the configuration strings), so the layout is
  packed.  Included by the form source, so plain C.
**/

#ifndef UNDI_NV_DATA_H_
#define UNDI_NV_DATA_H_

#include <Guid/UndiHiiGuid.h>

#define UNDI_VARSTORE_ID         0x1234
#define UNDI_MAIN_FORM_ID        0x0001
#define UNDI_NIC_CONFIG_FORM_ID  0x1235

//
// Question ids of the setup page.
//
#define UNDI_QID_NIC_CONFIG_LINK         0x0001
#define UNDI_QID_LINK_SPEED_CHANGEABLE   0x0002
#define UNDI_QID_WOL_SUPPORTED           0x0003
#define UNDI_QID_LINK_STATUS             0x1104
#define UNDI_QID_VIRTUAL_MAC             0x1106
#define UNDI_QID_LINK_SPEED              0x1108
#define UNDI_QID_WAKE_ON_LAN             0x1109
#define UNDI_QID_BLINK_LEDS              0x110A
#define UNDI_QID_WOL_DEFAULT             0x1182
#define UNDI_QID_VIRTUAL_MAC_SUPPORTED   0x1407

#define UNDI_VIRTUAL_MAC_TEXT_CHARS  18
#define UNDI_BLINK_LEDS_MAX_SECONDS  15

#pragma pack(1)
typedef struct {
  UINT8     Reserved[3];
  UINT8     LinkSpeedChangeable;
  UINT8     LinkSpeed;
  UINT8     WolSupported;
  UINT8     WakeOnLan;
  UINT8     WakeOnLanDefault;
  UINT8     VirtualMacSupported;
  UINT8     LinkStatus;
  CHAR16    VirtualMacText[UNDI_VIRTUAL_MAC_TEXT_CHARS];
  UINT16    BlinkLedsSeconds;
} UndiNVData;
#pragma pack()

#ifdef __cplusplus
static_assert (sizeof (UndiNVData) == 48, "UndiNVData is the 48-byte varstore");
static_assert (OFFSET_OF (UndiNVData, LinkSpeedChangeable) == 0x03, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, LinkSpeed) == 0x04, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, WolSupported) == 0x05, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, WakeOnLan) == 0x06, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, WakeOnLanDefault) == 0x07, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, VirtualMacSupported) == 0x08, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, LinkStatus) == 0x09, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, VirtualMacText) == 0x0A, "varstore offset");
static_assert (OFFSET_OF (UndiNVData, BlinkLedsSeconds) == 0x2E, "varstore offset");
#endif

#endif
