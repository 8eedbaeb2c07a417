/** @file
  Adapter Information protocol of a port.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
EFI_STATUS AddAipType (CONST AIP_TYPE_ENTRY *Entry) { return EFI_UNSUPPORTED; }
EFI_STATUS GetMediaStateInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize) { return EFI_UNSUPPORTED; }
EFI_STATUS GetIpv6SupportInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize) { return EFI_UNSUPPORTED; }
EFI_STATUS GetMediaTypeInfo (EFI_ADAPTER_INFORMATION_PROTOCOL *This, VOID **InformationBlock, UINTN *InformationBlockSize) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UndiAipGetInformation (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, OUT VOID **InformationBlock, OUT UINTN *InformationBlockSize) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UndiAipSetInformation (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, IN EFI_GUID *InformationType, IN VOID *InformationBlock, IN UINTN InformationBlockSize) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UndiAipGetSupportedTypes (IN EFI_ADAPTER_INFORMATION_PROTOCOL *This, OUT EFI_GUID **InfoTypesBuffer, OUT UINTN *InfoTypesBufferCount) { return EFI_UNSUPPORTED; }
