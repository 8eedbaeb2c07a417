/** @file
  Call counting and fault injection by call number.
**/

#include "PlatformState.h"

namespace TarnHost {

// Numbers the calls of each service and makes chosen ones fail. FailNthCall stores a range of call
// numbers, InjectFault counts a call and looks it up in those ranges, and UncountedScope suspends
// both while it lives.
void
Platform::FailNthCall (
  Service     Which,
  uint64_t    N,
  EFI_STATUS  Status,
  uint64_t    Times
  )
{
  const size_t    Index = static_cast<size_t>(Which);
  // N counts from now: after 3 calls, N = 1 with Times = 2 fails calls 4 and 5.
  const uint64_t  First = mState->CallCounts[Index] + N;

  mState->Faults[Index].push_back ({ First, First + Times - 1, Status });
}

void
Platform::ClearFaults (
  )
{
  for (auto &Plans : mState->Faults) {
    Plans.clear ();
  }
}

uint64_t
Platform::CallCount (
  Service  Which
  ) const
{
  return mState->CallCounts[static_cast<size_t>(Which)];
}

UncountedScope::UncountedScope (
  )
{
  St ().UncountedDepth++;
}

UncountedScope::~UncountedScope (
  )
{
  St ().UncountedDepth--;
}

bool
InjectFault (
  Service     Which,
  EFI_STATUS  *Status
  )
{
  if (St ().UncountedDepth > 0) {
    return false;
  }

  const size_t    Index = static_cast<size_t>(Which);
  const uint64_t  Call  = ++St ().CallCounts[Index];

  // Where plans overlap, the one added first decides the status.
  for (const FaultPlan &Plan : St ().Faults[Index]) {
    if ((Call >= Plan.FirstCall) && (Call <= Plan.LastCall)) {
      *Status = Plan.Status;
      return true;
    }
  }

  return false;
}

}
