/** @file
  LED control register and its time-stamped change log.
**/

#include "ControllerModel.h"
#include "ModelMemory.h"

namespace TarnModel {

// Keeps the LED control register and logs each write that changes its value, stamped with the
// model's time. Once the log is full the register still updates, but nothing more is recorded
// until ClearLedLog.
void
Controller::LedWrite (
  uint32_t  Value
  )
{
  if (Value == Reg (REG_LED_CONTROL)) {
    return;
  }

  Reg (REG_LED_CONTROL) = Value;
  if (mLedLogCount < LED_LOG_CAPACITY) {
    mLedLog[mLedLogCount].TimeUs = Now ();
    mLedLog[mLedLogCount].Value  = Value;
    mLedLogCount++;
  }
}

uint32_t
Controller::LedLogCount (
  void
  ) const
{
  return mLedLogCount;
}

const LedRecord &
Controller::LedLogEntry (
  uint32_t  Index
  ) const
{
  // The clamp keeps the returned reference inside the array for an index of any size.
  return mLedLog[(Index < LED_LOG_CAPACITY) ? Index : LED_LOG_CAPACITY - 1];
}

void
Controller::ClearLedLog (
  void
  )
{
  // Only the count is reset; old records stay in the array until later changes overwrite them.
  mLedLogCount = 0;
}

}  // namespace TarnModel
