/** @file
  The 48-byte UndiNVData block behind a port's setup page.  Its offsets are a
  format (the form's varstore and the configuration strings), so the layout is
  packed.  Included by the form source, so plain C.
**/

#ifndef UNDI_NV_DATA_H_
#define UNDI_NV_DATA_H_

#include <Guid/UndiHiiGuid.h>

#define UNDI_VARSTORE_ID     0x1234
#define UNDI_MAIN_FORM_ID    0x0001
#define UNDI_NIC_CONFIG_FORM_ID  0x1235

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
  UINT16    VirtualMacText[18];
  UINT16    BlinkLedsSeconds;
} UndiNVData;
#pragma pack()

#endif
