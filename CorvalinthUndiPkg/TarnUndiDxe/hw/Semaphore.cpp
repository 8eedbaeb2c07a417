/** @file
  The semaphore shared with the controller's firmware and the firmware
  command channel (docs/firmware-command-channel.md).
**/

#include "../TarnUndi.h"
#include "HwOperations.h"

namespace {

/// Every semaphore wait: 2000 waits of 50 us (100 ms) before giving up.
constexpr UINT32  SEMAPHORE_POLLS      = 2000;
constexpr UINT32  SEMAPHORE_POLL_US    = 50;
constexpr UINT32  SEMAPHORE_ATTEMPTS   = 200;
constexpr UINT32  SEMAPHORE_GIVE_UP_US = 5000;

/// The firmware completes a command within 1 ms; 1000 reads 10 us apart give it 10 ms.
constexpr UINT32  COMMAND_POLLS   = 1000;
constexpr UINT32  COMMAND_POLL_US = 10;

constexpr UINT32  MAX_COMMAND_BYTES = Reg::FwMailbox::BYTES;

UINT32
RequestBits (
  UINT32  Mask
  )
{
  return (Mask & Reg::Semaphore::RESOURCES) << Reg::Semaphore::REQUEST_SHIFT;
}

UINT32
CurrentRequest (
  HwData  *Hw
  )
{
  return RegRead32 (Hw->Adapter, Reg::Semaphore::OFFSET) & RequestBits (Reg::Semaphore::RESOURCES);
}

/**
  Waits until the firmware does not hold the semaphore.

  @retval HW_SUCCESS                The semaphore is free.
  @retval HW_ERR_SEMAPHORE_TIMEOUT  It stayed busy for about 100 ms.
**/
[[nodiscard]] HW_RESULT
PollSemaphore (
  HwData  *Hw
  )
{
  for (UINT32 Poll = 0; Poll < SEMAPHORE_POLLS; Poll++) {
    if ((RegRead32 (Hw->Adapter, Reg::Semaphore::OFFSET) & Reg::Semaphore::BUSY) == 0) {
      return HW_SUCCESS;
    }

    UsDelay (Hw->Adapter, SEMAPHORE_POLL_US);
  }

  UsDelay (Hw->Adapter, SEMAPHORE_POLL_US);
  if ((RegRead32 (Hw->Adapter, Reg::Semaphore::OFFSET) & Reg::Semaphore::BUSY) == 0) {
    return HW_SUCCESS;
  }

  return HW_ERR_SEMAPHORE_TIMEOUT;
}

/// Asks for the resources of Mask and waits for the grant; withdraws the request when none comes.
BOOLEAN
TakeOwnership (
  HwData  *Hw,
  UINT32  Mask
  )
{
  UINT32  Wanted = Mask & Reg::Semaphore::RESOURCES;

  RegWrite32 (Hw->Adapter, Reg::Semaphore::OFFSET, CurrentRequest (Hw) | RequestBits (Wanted));
  for (UINT32 Wait = 0; ; Wait++) {
    UINT32  Granted = (RegRead32 (Hw->Adapter, Reg::Semaphore::OFFSET) >> Reg::Semaphore::GRANT_SHIFT) & Wanted;

    if (Granted == Wanted) {
      return TRUE;
    }

    if (Wait == SEMAPHORE_POLLS) {
      break;
    }

    UsDelay (Hw->Adapter, SEMAPHORE_POLL_US);
  }

  RegWrite32 (Hw->Adapter, Reg::Semaphore::OFFSET, CurrentRequest (Hw) & ~RequestBits (Wanted));
  return FALSE;
}

/// Waits for the firmware to finish the command in the channel.
BOOLEAN
WaitForCommandDone (
  HwData  *Hw,
  UINT32  *Control
  )
{
  for (UINT32 Poll = 0; Poll < COMMAND_POLLS; Poll++) {
    *Control = RegRead32 (Hw->Adapter, Reg::FwControl::OFFSET);
    if ((*Control & Reg::FwControl::DONE) != 0) {
      return TRUE;
    }

    UsDelay (Hw->Adapter, COMMAND_POLL_US);
  }

  return FALSE;
}

}  // namespace

/**
  Takes the semaphore resources of Mask from the firmware.

  @retval HW_SUCCESS        The driver owns the resources; release them after use.
  @retval HW_ERR_SEMAPHORE  The firmware kept the semaphore busy, or never granted them.
**/
HW_RESULT
AcquireSemaphore (
  HwData  *Hw,
  UINT32  Mask
  )
{
  for (UINT32 Attempt = 0; Attempt < SEMAPHORE_ATTEMPTS; Attempt++) {
    if (PollSemaphore (Hw) != HW_SUCCESS) {
      return HW_ERR_SEMAPHORE;
    }

    if (TakeOwnership (Hw, Mask)) {
      return HW_SUCCESS;
    }
  }

  UsDelay (Hw->Adapter, SEMAPHORE_GIVE_UP_US);
  return HW_ERR_SEMAPHORE;
}

/**
  Gives the resources of Mask back.  They are given back even when the
  semaphore poll before it times out.

  @return The result of the semaphore poll; no caller examines it.
**/
HW_RESULT
ReleaseSemaphore (
  HwData  *Hw,
  UINT32  Mask
  )
{
  HW_RESULT  Result = PollSemaphore (Hw);

  RegWrite32 (Hw->Adapter, Reg::Semaphore::OFFSET, CurrentRequest (Hw) & ~RequestBits (Mask));
  return Result;
}

/**
  Exchanges one command with the controller's firmware under the command
  channel resource.  The reply replaces the command in Buffer.

  @param[in,out] Buffer       The command; on success the reply.
  @param[in]     Length       Command length in bytes: 1..256, a multiple of 4.
  @param[out]    ReplyLength  Valid reply bytes in Buffer (at most 256).

  @retval HW_SUCCESS               The firmware carried the command out.
  @retval HW_ERR_HOST_IF_LENGTH    Length is 0 or above 256; the semaphore was not touched.
  @retval HW_ERR_SEMAPHORE         The command channel resource was not obtained.
  @retval HW_ERR_INVALID_ARGUMENT  Length is not a multiple of 4.
  @retval HW_ERR_HOST_IF_COMMAND   The channel was still busy, the command did not complete,
                                   or the firmware rejected it.
**/
HW_RESULT
SendHostCommand (
  HwData             *Hw,
  HostCommandBuffer  *Buffer,
  UINT32             Length,
  UINT32             *ReplyLength
  )
{
  *ReplyLength = 0;
  if (Length - 1 >= MAX_COMMAND_BYTES) {
    return HW_ERR_HOST_IF_LENGTH;
  }

  SemaphoreGuard  Channel (Hw, SEMAPHORE_MASK_COMMAND_CHANNEL);

  if (Channel.Result () != HW_SUCCESS) {
    return HW_ERR_SEMAPHORE;
  }

  if ((Length % 4) != 0) {
    return HW_ERR_INVALID_ARGUMENT;
  }

  AdapterData  *Adapter = Hw->Adapter;

  //
  // A command that timed out earlier may still be running; a doorbell now
  // would be ignored and its late completion taken for this command's.
  //
  if ((RegRead32 (Adapter, Reg::FwControl::OFFSET) & Reg::FwControl::GO) != 0) {
    return HW_ERR_HOST_IF_COMMAND;
  }

  for (UINT32 Index = 0; Index < Length / 4; Index++) {
    RegWrite32 (Adapter, Reg::FwMailbox::Offset (Index), Buffer->Dwords[Index]);
  }

  RegWrite32 (Adapter, Reg::FwLength::OFFSET, Length);
  RegWrite32 (Adapter, Reg::FwControl::OFFSET, Reg::FwControl::GO);

  UINT32  Control = 0;

  if (!WaitForCommandDone (Hw, &Control) || ((Control & Reg::FwControl::FAILED) != 0)) {
    return HW_ERR_HOST_IF_COMMAND;
  }

  //
  // One read of the length: the bound below must hold for the value used.
  //
  UINT32  Reply = RegRead32 (Adapter, Reg::FwReplyLength::OFFSET);

  Reply = MIN (Reply, Reg::FwMailbox::BYTES);

  for (UINT32 Index = 0; Index < (Reply + 3) / 4; Index++) {
    Buffer->Dwords[Index] = RegRead32 (Adapter, Reg::FwMailbox::Offset (Index));
  }

  *ReplyLength = Reply;
  return HW_SUCCESS;
}
