/** @file
  The module identity that AutoGen.c defines in a firmware build. These weak
  definitions serve host programs without a driver module; a driver's host
  AutoGen.c replaces them with its own name and file GUID.
**/

__attribute__ ((weak)) GUID   gEfiCallerIdGuid   = {
  0x6e4a19c1, 0x2b7d, 0x4f4e, { 0x9a, 0x43, 0x0c, 0x5d, 0x8e, 0x61, 0x17, 0x2f }
};
__attribute__ ((weak)) CHAR8  *gEfiCallerBaseName = "HostPlatform";
