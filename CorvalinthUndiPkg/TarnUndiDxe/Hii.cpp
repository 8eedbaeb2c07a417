/** @file
  Setup page of a port.
**/

#include "TarnUndi.h"

// Placeholder until this unit is built.
VOID UndiHiiSetup (UndiPrivateData *Private) { }
