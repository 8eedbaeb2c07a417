/** @file
  UNDI_STOP_START_PROTOCOL: published on a port's child handle so that another
  agent can take the port's data path away from the UNDI commands (StopUndi)
  and have the hardware re-initialised and the data path given back (StartUndi).
**/

#ifndef UNDI_STOP_START_H_
#define UNDI_STOP_START_H_

#define UNDI_STOP_START_PROTOCOL_GUID \
  { 0x34D59603, 0x1428, 0x4429, { 0xA4, 0x14, 0xE6, 0xB3, 0xB5, 0xFD, 0x7D, 0xC1 } }

typedef struct _UNDI_STOP_START_PROTOCOL UNDI_STOP_START_PROTOCOL;

/**
  Takes the data path away from, or gives it back to, the UNDI commands.

  @param[in] This  The protocol instance of the port.

  @retval EFI_SUCCESS  Done; other values as the member describes.
**/
typedef
EFI_STATUS
(EFIAPI *UNDI_STOP_START_FUNCTION)(
  IN UNDI_STOP_START_PROTOCOL  *This
  );

struct _UNDI_STOP_START_PROTOCOL {
  UNDI_STOP_START_FUNCTION    StopUndi;
  UNDI_STOP_START_FUNCTION    StartUndi;
};

extern EFI_GUID  gUndiStopStartProtocolGuid;

#endif
