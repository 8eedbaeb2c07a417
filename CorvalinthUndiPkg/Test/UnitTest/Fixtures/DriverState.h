/** @file
  A fresh image's driver-wide state for each test: the tests load the driver
  many times into one process, and the platform drops every block of the
  previous test, so what the image kept of them is forgotten first.
**/

#ifndef TARN_UNIT_TEST_DRIVER_STATE_H_
#define TARN_UNIT_TEST_DRIVER_STATE_H_

#include "TarnUndi.h"

namespace TarnUndiTest {

inline void
ForgetDriverState (
  )
{
  UndiDeviceList.Slots   = nullptr;
  mAipTypeTable          = nullptr;
  mAipTypeCount          = 0;
  mUndiRecordCount       = 0;
  mUndiInterfaceCount    = 0;
  mUndiPxeAllocation     = nullptr;
  mUndiPxe               = nullptr;
  mExitBootServicesEvent = nullptr;
  mExitBootServicesDone  = FALSE;
  mUndiEntryIfLimit      = 0;
  mUndiEntryPorts        = nullptr;
  mDriverSetup           = DriverSetupSteps ();
}

}

#endif
