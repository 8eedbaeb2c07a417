/** @file
  Issues GET_STATE to the UNDI behind every NII 3.1 interface and prints
    UNDI GET_STATE interface <IfNum>: StatCode 0x<code> StatFlags 0x<flags>
  for each.  GET_STATE changes nothing; the driver's measurement build prints
  its time stamp counter figures when it is called.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

EFI_STATUS
EFIAPI
UndiGetStateMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

typedef VOID (EFIAPI *UNDI_ENTRY)(UINT64 Cdb);

/// The UNDI entry point the !PXE structure of Nii names, or NULL when Nii has none.
UNDI_ENTRY
EntryOf (
  CONST EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii
  )
{
  CONST PXE_SW_UNDI  *Pxe = reinterpret_cast<CONST PXE_SW_UNDI *>(static_cast<UINTN>(Nii->Id));

  if ((Nii->Type != EfiNetworkInterfaceUndi) || (Pxe == NULL) || (Pxe->Signature != PXE_ROMID_SIGNATURE)) {
    return NULL;
  }

  UINT64  Entry = Pxe->EntryPoint;

  if ((Pxe->Implementation & PXE_ROMID_IMP_SW_VIRT_ADDR) == 0) {
    Entry += Nii->Id;
  }

  return reinterpret_cast<UNDI_ENTRY>(static_cast<UINTN>(Entry));
}

}  // namespace

/**
  GET_STATE on every UNDI interface, each one's result printed.

  @retval EFI_SUCCESS    At least one interface answered.
  @retval EFI_NOT_FOUND  No NII 3.1 interface with a !PXE structure.
**/
EFI_STATUS
EFIAPI
UndiGetStateMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINTN       Count;
  EFI_HANDLE  *Handles;
  EFI_STATUS  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, NULL, &Count, &Handles);

  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii;
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii))) {
      continue;
    }

    UNDI_ENTRY  Entry = EntryOf (Nii);
    if (Entry == NULL) {
      continue;
    }

    PXE_CDB  Cdb = {};
    Cdb.OpCode    = PXE_OPCODE_GET_STATE;
    Cdb.OpFlags   = PXE_OPFLAGS_NOT_USED;
    Cdb.CPBsize   = PXE_CPBSIZE_NOT_USED;
    Cdb.DBsize    = PXE_DBSIZE_NOT_USED;
    Cdb.CPBaddr   = PXE_CPBADDR_NOT_USED;
    Cdb.DBaddr    = PXE_DBADDR_NOT_USED;
    Cdb.StatCode  = PXE_STATCODE_INITIALIZE;
    Cdb.StatFlags = PXE_STATFLAGS_INITIALIZE;
    Cdb.IFnum     = Nii->IfNum;
    Cdb.Control   = PXE_CONTROL_LAST_CDB_IN_LIST;
    // At the TPL that SnpDxe issues its commands at, so that no timer event's
    // command runs in the middle of this one.
    EFI_TPL  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
    Entry (reinterpret_cast<UINT64>(&Cdb));
    gBS->RestoreTPL (OldTpl);
    Print (
      reinterpret_cast<CONST CHAR16 *>(u"UNDI GET_STATE interface %d: StatCode 0x%x StatFlags 0x%x\n"),
      Nii->IfNum,
      Cdb.StatCode,
      Cdb.StatFlags
      );
    Status = EFI_SUCCESS;
  }

  FreePool (Handles);
  return Status;
}
