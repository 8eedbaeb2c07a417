/** @file
  The implementations behind the hardware record's operation tables, for the
  units of the hardware layer and the wiring step.  Everyone else reaches
  them through the tables of HwData.
**/

#ifndef TARN_HW_OPERATIONS_H_
#define TARN_HW_OPERATIONS_H_

#include "Hw.h"

//
// Semaphore and firmware command channel.
//
[[nodiscard]] HW_RESULT  AcquireSemaphore (HwData *Hw, UINT32 Mask);
HW_RESULT                ReleaseSemaphore (HwData *Hw, UINT32 Mask);

/// The mailbox contents of one firmware command: the command in, the reply out.
union HostCommandBuffer {
  UINT8     Bytes[Reg::FwMailbox::BYTES];
  UINT32    Dwords[Reg::FwMailbox::BYTES / 4];
};

static_assert (sizeof (HostCommandBuffer) == 256, "the mailbox holds 256 bytes");

[[nodiscard]] HW_RESULT  SendHostCommand (HwData *Hw, HostCommandBuffer *Buffer, UINT32 Length, UINT32 *ReplyLength);

/**
  Holds semaphore resources for one scope: acquires them when constructed and
  gives them back when the scope ends, on every path.
**/
class SemaphoreGuard {
public:
  SemaphoreGuard (HwData *Hw, UINT32 Mask)
    : mHw (Hw), mMask (Mask), mResult (Hw->Mac.AcquireSemaphore (Hw, Mask))
  {
  }

  ~SemaphoreGuard ()
  {
    if (mResult == HW_SUCCESS) {
      (VOID)mHw->Mac.ReleaseSemaphore (mHw, mMask);
    }
  }

  SemaphoreGuard (const SemaphoreGuard &)            = delete;
  SemaphoreGuard &operator= (const SemaphoreGuard &) = delete;

  /// HW_SUCCESS when the resources are held, else HW_ERR_SEMAPHORE.
  [[nodiscard]] HW_RESULT
  Result () const
  {
    return mResult;
  }

private:
  HwData     *mHw;
  UINT32     mMask;
  HW_RESULT  mResult;
};

//
// EEPROM words and checksum.
//
HW_RESULT  InitEepromParams (HwData *Hw);
HW_RESULT  ReadEepromWord (HwData *Hw, UINT16 Word, UINT16 *Data);
HW_RESULT  ReadEepromBuffer (HwData *Hw, UINT16 FirstWord, UINT16 Count, UINT16 *Buffer);
HW_RESULT  WriteEepromWord (HwData *Hw, UINT16 Word, UINT16 Data);
HW_RESULT  CalcEepromChecksum (HwData *Hw);
HW_RESULT  ValidateEepromChecksum (HwData *Hw, UINT16 *Computed);
HW_RESULT  UpdateEepromChecksum (HwData *Hw);

//
// MAC operations.
//
HW_RESULT  ResetAndStartHardware (HwData *Hw);
HW_RESULT  ResetHardware (HwData *Hw);
HW_RESULT  StartHardware (HwData *Hw);
UINT32     GetMediaType (HwData *Hw);
HW_RESULT  GetBusInfo (HwData *Hw);
HW_RESULT  SetupFlowControl (HwData *Hw);
HW_RESULT  SetRxEnable (HwData *Hw, UINT32 RxControl);
HW_RESULT  PauseRxPath (HwData *Hw);
HW_RESULT  ResumeRxPath (HwData *Hw);
VOID       EnableMacRx (HwData *Hw);
VOID       DisableMacRx (HwData *Hw);
HW_RESULT  LedOn (HwData *Hw, UINT32 LedMask);
HW_RESULT  LedOff (HwData *Hw, UINT32 LedMask);

//
// Optics module and link.
//
HW_RESULT  InitI2cController (HwData *Hw);
HW_RESULT  ReadI2cByte (HwData *Hw, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 *Data);
HW_RESULT  ReadSfpByte (HwData *Hw, UINT8 ByteOffset, UINT8 *Data);
HW_RESULT  IdentifySfpModule (HwData *Hw);
HW_RESULT  CheckLink (HwData *Hw, UINT32 *Speed, BOOLEAN *LinkUp, BOOLEAN Wait);
HW_RESULT  GetLinkCapabilities (HwData *Hw, UINT32 *Speed, BOOLEAN *AutoNeg);

//
// Address filtering.
//
HW_RESULT  ReadPermanentAddress (HwData *Hw, UINT8 *Address);
HW_RESULT  SetReceiveAddress (HwData *Hw, UINT32 Index, const UINT8 *Address, UINT64 Pools, UINT32 Enable);
HW_RESULT  UpdateMulticastTable (HwData *Hw, UINT8 *List, UINT32 Count, HW_NEXT_MC_ADDRESS Next, BOOLEAN Clear);
HW_RESULT  EnableMulticastFilter (HwData *Hw);
HW_RESULT  DisableMulticastFilter (HwData *Hw);
HW_RESULT  ClearVlanFilters (HwData *Hw);

#endif
