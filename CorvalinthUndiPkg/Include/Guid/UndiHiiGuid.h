/** @file
  GUIDs of a port's setup page: the form set (also the package list) and the
  "UndiNVData" buffer varstore.  Included by the form source, so plain C.
**/

#ifndef UNDI_HII_GUID_H_
#define UNDI_HII_GUID_H_

#define UNDI_FORMSET_GUID \
  { 0x25FD9F0B, 0xA3EF, 0x4788, { 0xA4, 0x0C, 0x81, 0x84, 0x9D, 0x17, 0x8A, 0x6C } }

#define UNDI_NVDATA_GUID \
  { 0xE2C85968, 0x6906, 0x4B27, { 0x9D, 0x09, 0x33, 0x43, 0xAF, 0x06, 0x46, 0x76 } }

#define UNDI_ADAPTER_INFO_MEDIA_TYPE_GUID \
  { 0x8484472F, 0x71EC, 0x411A, { 0xB3, 0x9C, 0x62, 0xCD, 0x94, 0xD9, 0x91, 0x6E } }

extern EFI_GUID  gUndiFormSetGuid;
extern EFI_GUID  gUndiNVDataGuid;
extern EFI_GUID  gUndiAdapterInfoMediaTypeGuid;

#endif
