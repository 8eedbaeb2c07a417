/** @file
  Adapter Information of a port: media state (link or no link), UNDI IPv6
  support and media type.  The information types live in one table shared by
  all ports; Start registers them and none of them can be written.
**/

#include "TarnUndi.h"

AIP_TYPE_ENTRY  *mAipTypeTable;
UINT8           mAipTypeCount = 0;

namespace {

constexpr UINT8  IPV6_SUPPORTED       = 1;
constexpr UINT8  ETHERNET_MEDIA_TYPE  = 1;

/// The block of both one-byte types: IPv6 support and the Ethernet media type are both the byte 1.
constexpr UINT8  mByteOne = 1;
static_assert ((IPV6_SUPPORTED == mByteOne) && (ETHERNET_MEDIA_TYPE == mByteOne), "one block serves both types");

/// The table entry of InformationType, or NULL.
CONST AIP_TYPE_ENTRY *
FindAipType (
  CONST EFI_GUID  *InformationType
  )
{
  for (UINTN Index = 0; Index < mAipTypeCount; Index++) {
    if (CompareGuid (&mAipTypeTable[Index].InformationType, InformationType)) {
      return &mAipTypeTable[Index];
    }
  }

  return NULL;
}

/// A new block holding a copy of Size bytes at Data.  One copy for the three getters, not one inlined into each.
__attribute__ ((noinline)) EFI_STATUS
ReturnBlock (
  CONST VOID  *Data,
  UINTN       Size,
  VOID        **InformationBlock,
  UINTN       *InformationBlockSize
  )
{
  VOID  *Block = AllocateCopyPool (Size, Data);

  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  *InformationBlock     = Block;
  *InformationBlockSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

/**
  Registers an information type for all ports.

  @param[in] Entry  The type, its getter and setter; copied.

  @retval EFI_SUCCESS            The type was added.
  @retval EFI_INVALID_PARAMETER  Entry is NULL.
  @retval EFI_OUT_OF_RESOURCES   The table is full.
  @retval EFI_ALREADY_STARTED    The type is already registered.
**/
EFI_STATUS
AddAipType (
  CONST AIP_TYPE_ENTRY  *Entry
  )
{
  if (Entry == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (mAipTypeCount >= AIP_MAX_TYPES) {
    return EFI_OUT_OF_RESOURCES;
  }

  if (FindAipType (&Entry->InformationType) != NULL) {
    return EFI_ALREADY_STARTED;
  }

  AIP_TYPE_ENTRY  &Slot = mAipTypeTable[mAipTypeCount];
  CopyGuid (&Slot.InformationType, &Entry->InformationType);
  Slot.Getter = Entry->Getter;
  Slot.Setter = Entry->Setter;
  mAipTypeCount++;
  return EFI_SUCCESS;
}

/**
  Media state of the port: EFI_SUCCESS with a link, EFI_NO_MEDIA without
  (also while its optics module is unsupported), evaluated at each call.

  @retval EFI_SUCCESS           An 8-byte EFI_ADAPTER_INFO_MEDIA_STATE block was returned.
  @retval EFI_OUT_OF_RESOURCES  The block could not be allocated.
**/
EFI_STATUS
GetMediaStateInfo (
  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  VOID                              **InformationBlock,
  UINTN                             *InformationBlockSize
  )
{
  EFI_ADAPTER_INFO_MEDIA_STATE  State;

  State.MediaState = IsLinkUp (&PrivateFromAdapterInfo (This)->AdapterData) ? EFI_SUCCESS : EFI_NO_MEDIA;
  return ReturnBlock (&State, sizeof (State), InformationBlock, InformationBlockSize);
}

/**
  UNDI IPv6 support: always supported.

  @retval EFI_SUCCESS           A 1-byte EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT block was returned.
  @retval EFI_OUT_OF_RESOURCES  The block could not be allocated.
**/
EFI_STATUS
GetIpv6SupportInfo (
  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  VOID                              **InformationBlock,
  UINTN                             *InformationBlockSize
  )
{
  return ReturnBlock (&mByteOne, sizeof (mByteOne), InformationBlock, InformationBlockSize);
}

/**
  Media type: an Ethernet network adapter.

  @retval EFI_SUCCESS           A 1-byte media type block was returned.
  @retval EFI_OUT_OF_RESOURCES  The block could not be allocated.
**/
EFI_STATUS
GetMediaTypeInfo (
  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  VOID                              **InformationBlock,
  UINTN                             *InformationBlockSize
  )
{
  return ReturnBlock (&mByteOne, sizeof (mByteOne), InformationBlock, InformationBlockSize);
}

/**
  GetInformation: a new block of the given type, which the caller frees.

  @retval EFI_SUCCESS            The block was returned.
  @retval EFI_INVALID_PARAMETER  An argument is NULL.
  @retval EFI_UNSUPPORTED        The type is not known or cannot be read.
  @retval EFI_OUT_OF_RESOURCES   The block could not be allocated.
**/
EFI_STATUS
EFIAPI
UndiAipGetInformation (
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN  EFI_GUID                          *InformationType,
  OUT VOID                              **InformationBlock,
  OUT UINTN                             *InformationBlockSize
  )
{
  if ((InformationBlockSize == NULL) || (InformationBlock == NULL) || (InformationType == NULL) || (This == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST AIP_TYPE_ENTRY  *Entry = FindAipType (InformationType);
  if ((Entry == NULL) || (Entry->Getter == NULL)) {
    return EFI_UNSUPPORTED;
  }

  return Entry->Getter (This, InformationBlock, InformationBlockSize);
}

/**
  SetInformation: no registered type can be written.

  @retval EFI_INVALID_PARAMETER  InformationBlock or InformationType is NULL.
  @retval EFI_UNSUPPORTED        The type is not known.
  @retval EFI_WRITE_PROTECTED    The type cannot be written.
**/
EFI_STATUS
EFIAPI
UndiAipSetInformation (
  IN EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN EFI_GUID                          *InformationType,
  IN VOID                              *InformationBlock,
  IN UINTN                             InformationBlockSize
  )
{
  if ((InformationBlock == NULL) || (InformationType == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST AIP_TYPE_ENTRY  *Entry = FindAipType (InformationType);
  if (Entry == NULL) {
    return EFI_UNSUPPORTED;
  }

  if (Entry->Setter == NULL) {
    return EFI_WRITE_PROTECTED;
  }

  return Entry->Setter (This, InformationBlock, InformationBlockSize);
}

/**
  GetSupportedTypes: the registered types in table order, in a new array
  that the caller frees.

  @retval EFI_SUCCESS            The list was returned.
  @retval EFI_INVALID_PARAMETER  An argument is NULL.
  @retval EFI_OUT_OF_RESOURCES   The list could not be allocated.
**/
EFI_STATUS
EFIAPI
UndiAipGetSupportedTypes (
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  OUT EFI_GUID                          **InfoTypesBuffer,
  OUT UINTN                             *InfoTypesBufferCount
  )
{
  if ((InfoTypesBuffer == NULL) || (InfoTypesBufferCount == NULL) || (This == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  auto  *Types = static_cast<EFI_GUID *>(AllocateZeroPool (mAipTypeCount * sizeof (EFI_GUID)));
  if (Types == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  for (UINTN Index = 0; Index < mAipTypeCount; Index++) {
    CopyGuid (&Types[Index], &mAipTypeTable[Index].InformationType);
  }

  *InfoTypesBuffer      = Types;
  *InfoTypesBufferCount = mAipTypeCount;
  return EFI_SUCCESS;
}
