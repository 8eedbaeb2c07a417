/** @file
  The clock of the models: the CPU's free-running counter (the TSC on X64,
  the generic timer's virtual count on AArch64), scaled to microseconds. The
  model needs time that also advances while the driver busy-waits in Stall.
**/

#include "VirtualController.h"

namespace {

UINT64  mCounterAtStart;
UINT64  mCountsPerUs;

UINT64
ReadCounter (
  VOID
  )
{
#if defined (MDE_CPU_X64)
  return AsmReadTsc ();
#elif defined (MDE_CPU_AARCH64)
  UINT64  Count;
  __asm__ __volatile__ ("isb; mrs %0, cntvct_el0" : "=r" (Count));
  return Count;
#else
  #error "no counter for this architecture"
#endif
}

}  // namespace

VOID
InitializeModelClock (
  VOID
  )
{
#if defined (MDE_CPU_AARCH64)
  UINT64  Frequency;
  __asm__ __volatile__ ("mrs %0, cntfrq_el0" : "=r" (Frequency));
  mCountsPerUs = Frequency / 1000000;
#else
  constexpr UINT64  CALIBRATION_US = 20000;
  UINT64            Before         = ReadCounter ();
  gBS->Stall (CALIBRATION_US);
  mCountsPerUs = (ReadCounter () - Before) / CALIBRATION_US;
#endif
  if (mCountsPerUs == 0) {
    mCountsPerUs = 1;
  }

  mCounterAtStart = ReadCounter ();
}

UINT64
ModelClockNowUs (
  VOID
  )
{
  return (ReadCounter () - mCounterAtStart) / mCountsPerUs;
}
