/** @file
  Driver Diagnostics and Driver Diagnostics 2.  The standard test validates
  the EEPROM checksum.  The extended test takes the data path away from the
  UNDI commands, puts the port into internal loopback and sends a 1024-byte
  test frame 10000 times, expecting every copy back unchanged, then restores
  the port as the stop/start protocol does.

  A failed test returns a pool-allocated, null-terminated English text in
  Buffer naming what failed, with BufferSize its size in bytes.  The text is
  all there is, so ErrorType is NULL: there is no further data whose format a
  GUID would have to describe.
**/

#include "Undi.h"

namespace {

constexpr UINTN   LOOPBACK_FRAME_BYTES     = 1518;
constexpr UINTN   LOOPBACK_HEADER_BYTES    = 14;
constexpr UINTN   LOOPBACK_PAYLOAD_BYTES   = 1010;
constexpr UINTN   LOOPBACK_COMPARED_BYTES  = LOOPBACK_HEADER_BYTES + LOOPBACK_PAYLOAD_BYTES;
constexpr UINT32  LOOPBACK_ITERATIONS      = 10000;
constexpr UINT32  LOOPBACK_RECEIVE_TRIES   = 100001;
constexpr UINTN   LOOPBACK_RECEIVE_STALL   = 10;
constexpr UINT32  LOOPBACK_SETTLE_US       = 100000;
constexpr UINTN   LOOPBACK_RECEIVE_BYTES   = RX_BUFFER_SIZE;   ///< Room for any frame the receive ring holds.
constexpr UINT16  RECLAIM_ADDRESSES        = TX_RING_SIZE;     ///< Every transmit slot at once.

CONST CHAR16 *CONST  mChecksumFailedText = TEXT16 ("EEPROM checksum test failed.");
CONST CHAR16 *CONST  mLoopbackFailedText = TEXT16 ("Internal loopback test failed.");

/// Builds the broadcast test frame: 802.3 length field 1010, payload bytes 0, 1, 2, ...
VOID
BuildLoopbackFrame (
  CONST AdapterData  *Adapter,
  UINT8              (&Frame)[LOOPBACK_FRAME_BYTES]
  )
{
  ZeroMem (Frame, sizeof (Frame));
  CopyMem (&Frame[0], &Adapter->BroadcastAddress, 6);
  CopyMem (&Frame[6], Adapter->Hw.PermanentAddress, 6);
  Frame[12] = static_cast<UINT8>(LOOPBACK_PAYLOAD_BYTES >> 8);
  Frame[13] = static_cast<UINT8>(LOOPBACK_PAYLOAD_BYTES & 0xFF);
  for (UINTN Index = 0; Index < LOOPBACK_PAYLOAD_BYTES; Index++) {
    Frame[LOOPBACK_HEADER_BYTES + Index] = static_cast<UINT8>(Index & 0xFF);
  }
}

/**
  The extended test: loopback with the data path taken away, then the same
  restoration as the stop/start protocol's StartUndi.

  The test frame lives on this function's stack rather than in the image:
  it is built afresh for every test and stays valid until the port has been
  re-initialised, so no transmission can still refer to it afterwards.

  @return The status of the loopback run.
**/
EFI_STATUS
RunExtendedTest (
  AdapterData  *Adapter
  )
{
  BOOLEAN  RxWasEnabled = (Adapter->RxEnabled != 0);

  Adapter->HwInitialized = 0;
  Adapter->AdapterBusy   = 1;
  (VOID)InitializeAdapter (Adapter);

  EnableInternalLoopback (Adapter);
  (VOID)EnableReceive (Adapter);
  UsDelay (Adapter, LOOPBACK_SETTLE_US);

  UINT8  Frame[LOOPBACK_FRAME_BYTES];
  BuildLoopbackFrame (Adapter, Frame);
  PXE_CPB_TRANSMIT  Cpb;
  ZeroMem (&Cpb, sizeof (Cpb));
  Cpb.FrameAddr      = reinterpret_cast<UINTN>(Frame);
  Cpb.DataLen        = LOOPBACK_PAYLOAD_BYTES;
  Cpb.MediaheaderLen = LOOPBACK_HEADER_BYTES;

  EFI_STATUS  Status = RunLoopbackTest (Adapter, &Cpb);

  (VOID)DisableReceive (Adapter);
  DisableInternalLoopback (Adapter);

  if (Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) {
    Adapter->HwInitialized = 0;
    (VOID)InitializeAdapter (Adapter);
    if (RxWasEnabled) {
      (VOID)ApplyReceiveFilters (Adapter, Adapter->RxFilterFlags);
    }
  } else {
    //
    // The reset stops the port's DMA; a test frame that never came back is
    // still queued, and its mapping is released here as re-initialisation
    // would release it.
    //
    (VOID)InitializeHardware (Adapter);
    ReleaseTransmitBuffers (Adapter);
  }

  Adapter->AdapterBusy = 0;
  return Status;
}

/// Hands the caller the description of a failed test; without memory the failure stands alone.
VOID
ReportFailure (
  CONST CHAR16  *Text,
  UINTN         *BufferSize,
  CHAR16        **Buffer
  )
{
  UINTN  Size = StrSize (Text);

  *Buffer = static_cast<CHAR16 *>(AllocateCopyPool (Size, Text));
  if (*Buffer != NULL) {
    *BufferSize = Size;
  }
}

/**
  Closes the mappings of the frames sent so far: GET_STATUS's work for sent
  frames on a CDB of its own, with room for every transmit slot's address.
  The addresses are not needed: the frame is the diagnostic's own.
**/
VOID
ReclaimSentFrames (
  AdapterData  *Adapter
  )
{
  UINT64   Db[1 + RECLAIM_ADDRESSES];   // RxFrameLen and its reserved word, then the addresses
  PXE_CDB  Cdb;

  Cdb.OpFlags   = PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS;
  Cdb.DBsize    = sizeof (Db);
  Cdb.DBaddr    = reinterpret_cast<UINTN>(Db);
  Cdb.StatFlags = 0;
  CollectStatus (&Cdb, Adapter);
}

}  // namespace

/**
  Sends the test frame through the port's transmit path and waits for it on
  the receive path, 10000 times.

  @param[in] Adapter      The port, in internal loopback with reception on.
  @param[in] TransmitCpb  The test frame.

  @retval EFI_SUCCESS           Every copy came back unchanged.
  @retval EFI_OUT_OF_RESOURCES  The receive buffer could not be allocated.
  @retval EFI_DEVICE_ERROR      A transmit or receive failed, or a copy did not
                                come back within 100001 receive attempts.
**/
EFI_STATUS
RunLoopbackTest (
  AdapterData       *Adapter,
  PXE_CPB_TRANSMIT  *TransmitCpb
  )
{
  UINT8  *Received = static_cast<UINT8 *>(AllocatePool (LOOPBACK_RECEIVE_BYTES));

  if (Received == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CONST UINT8      *Frame  = reinterpret_cast<CONST UINT8 *>(static_cast<UINTN>(TransmitCpb->FrameAddr));
  EFI_STATUS       Status  = EFI_SUCCESS;
  PXE_CPB_RECEIVE  ReceiveCpb;
  PXE_DB_RECEIVE   ReceiveDb;

  //
  // The receive path only reads the CPB, so one serves every attempt.
  //
  ZeroMem (&ReceiveCpb, sizeof (ReceiveCpb));
  ReceiveCpb.BufferAddr = reinterpret_cast<UINTN>(Received);
  ReceiveCpb.BufferLen  = LOOPBACK_RECEIVE_BYTES;

  for (UINT32 Iteration = 0; (Iteration < LOOPBACK_ITERATIONS) && !EFI_ERROR (Status); Iteration++) {
    ZeroMem (Received, LOOPBACK_RECEIVE_BYTES);
    if (TransmitFrame (Adapter, TransmitCpb, 0) != PXE_STATCODE_SUCCESS) {
      Status = EFI_DEVICE_ERROR;
      break;
    }

    Status = EFI_DEVICE_ERROR;
    for (UINT32 Attempt = 0; Attempt < LOOPBACK_RECEIVE_TRIES; Attempt++) {
      UINT16  StatCode = ReceiveFrame (Adapter, &ReceiveCpb, &ReceiveDb);
      gBS->Stall (LOOPBACK_RECEIVE_STALL);

      if (StatCode == PXE_STATCODE_SUCCESS) {
        if (CompareMem (Received, Frame, LOOPBACK_COMPARED_BYTES) == 0) {
          Status = EFI_SUCCESS;
          break;
        }
      } else if (StatCode != PXE_STATCODE_NO_DATA) {
        break;
      }
    }

    if (EFI_ERROR (Status)) {
      break;
    }

    ReclaimSentFrames (Adapter);
  }

  FreePool (Received);
  return Status;
}

/**
  RunDiagnostics of both instances: the standard test (EEPROM checksum) or
  the extended test (internal loopback) on one port.

  @param[in]  This              The instance; its language is the only one accepted.
  @param[in]  ControllerHandle  The port's controller.
  @param[in]  ChildHandle       Optional: the port's child handle.
  @param[in]  DiagnosticType    Standard or extended.
  @param[in]  Language          "eng" (Diagnostics) or "en-US" (Diagnostics 2).
  @param[out] ErrorType         NULL.
  @param[out] BufferSize        The size of *Buffer in bytes, or 0.
  @param[out] Buffer            The description of a failed test, or NULL.

  @retval EFI_SUCCESS            The test passed.
  @retval EFI_INVALID_PARAMETER  A required argument is NULL.
  @retval EFI_UNSUPPORTED        Another language, a child of another port, a port
                                 not running for the extended test, or another type.
  @retval EFI_DEVICE_ERROR       The test failed.
  @retval EFI_OUT_OF_RESOURCES   The extended test could not allocate its buffer.
  @return The status of OpenProtocol when the controller or child does not qualify.
**/
EFI_STATUS
EFIAPI
UndiRunDiagnostics (
  IN  EFI_DRIVER_DIAGNOSTICS_PROTOCOL  *This,
  IN  EFI_HANDLE                       ControllerHandle,
  IN  EFI_HANDLE                       ChildHandle  OPTIONAL,
  IN  EFI_DRIVER_DIAGNOSTIC_TYPE       DiagnosticType,
  IN  CHAR8                            *Language,
  OUT EFI_GUID                         **ErrorType,
  OUT UINTN                            *BufferSize,
  OUT CHAR16                           **Buffer
  )
{
  if ((Language == NULL) || (ErrorType == NULL) || (BufferSize == NULL) || (Buffer == NULL) || (ControllerHandle == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *ErrorType  = NULL;
  *BufferSize = 0;
  *Buffer     = NULL;

  CONST CHAR8  *OwnLanguage = (This == &gUndiDriverDiagnostics) ? "eng" : "en-US";
  if (AsciiStrCmp (Language, OwnLanguage) != 0) {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS  Status = gBS->OpenProtocol (
                              ControllerHandle,
                              &gEfiDevicePathProtocolGuid,
                              NULL,
                              gUndiDriverBinding.DriverBindingHandle,
                              ControllerHandle,
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL
                              );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UndiPrivateData  *Private;
  Status = RecordFromHandle (ControllerHandle, gUndiDriverBinding.DriverBindingHandle, &Private);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Private == NULL) {
    return EFI_DEVICE_ERROR;
  }

  if (ChildHandle != NULL) {
    Status = gBS->OpenProtocol (
                    ChildHandle,
                    &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                    NULL,
                    gUndiDriverBinding.DriverBindingHandle,
                    ControllerHandle,
                    EFI_OPEN_PROTOCOL_TEST_PROTOCOL
                    );
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (ChildHandle != Private->DeviceHandle) {
      return EFI_UNSUPPORTED;
    }
  }

  //
  // Both tests drive the controller (the EEPROM through the semaphore, the
  // loopback through a reset): not one that another instance owns.  Every
  // other type of test is refused the same way.
  //
  AdapterData  &Adapter = Private->AdapterData;
  if (Adapter.HwStarted == 0) {
    return EFI_UNSUPPORTED;
  }

  if (DiagnosticType == EfiDriverDiagnosticTypeStandard) {
    UINT16  Computed;
    if (Adapter.Hw.Eeprom.ValidateEepromChecksum (&Adapter.Hw, &Computed) == HW_SUCCESS) {
      return EFI_SUCCESS;
    }

    ReportFailure (mChecksumFailedText, BufferSize, Buffer);
    return EFI_DEVICE_ERROR;
  }

  if ((DiagnosticType != EfiDriverDiagnosticTypeExtended) || (Private->PortStarted == 0)) {
    return EFI_UNSUPPORTED;
  }

  Status = RunExtendedTest (&Adapter);
  if (Status == EFI_DEVICE_ERROR) {
    ReportFailure (mLoopbackFailedText, BufferSize, Buffer);
  }

  return Status;
}

EFI_DRIVER_DIAGNOSTICS_PROTOCOL  gUndiDriverDiagnostics = {
  UndiRunDiagnostics,
  const_cast<CHAR8 *>("eng")
};

EFI_DRIVER_DIAGNOSTICS2_PROTOCOL  gUndiDriverDiagnostics2 = {
  reinterpret_cast<EFI_DRIVER_DIAGNOSTICS2_RUN_DIAGNOSTICS>(UndiRunDiagnostics),
  const_cast<CHAR8 *>("en-US")
};
