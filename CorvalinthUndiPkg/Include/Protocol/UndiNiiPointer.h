/** @file
  UNDI_NII_POINTER_PROTOCOL: found on a port's controller handle and on its
  child handle, it leads from either handle to the port's Network Interface
  Identifier 3.1 instance, and through it to the driver's port record.
**/

#ifndef UNDI_NII_POINTER_H_
#define UNDI_NII_POINTER_H_

#include <Protocol/NetworkInterfaceIdentifier.h>

#define UNDI_NII_POINTER_PROTOCOL_GUID \
  { 0xE3161450, 0xAD0F, 0x11D9, { 0x96, 0x69, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66 } }

typedef struct {
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL    *NiiProtocol31;
} UNDI_NII_POINTER_PROTOCOL;

extern EFI_GUID  gUndiNiiPointerProtocolGuid;

#endif
