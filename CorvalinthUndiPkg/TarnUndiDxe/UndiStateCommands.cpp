/** @file
  UNDI state commands: GET_STATE, START, STOP, GET_INIT_INFO, GET_CONFIG_INFO.
  None of them touches the hardware.
**/

#include "Undi.h"

#ifdef TARN_TSC_ACCOUNTING
  #include "TscAccounting.h"
#endif

namespace {

/// (CPBsize - 32) AND this is 0 exactly for the 32- and 64-byte START CPBs.
constexpr UINT16  START_CPB_SIZE_MASK = 0xFFDF;

static_assert (sizeof (PXE_CPB_START_30) == 32, "UNDI 3.0 START CPB");
static_assert (sizeof (PXE_CPB_START_31) == 64, "UNDI 3.1 START CPB");
static_assert (OFFSET_OF (PXE_CPB_START_31, Unique_ID) == 56, "START CPB Unique_ID offset");

/// What GET_INIT_INFO reports: 127 frames in flight of 16-byte descriptors, 128 receive buffers of 8 KiB plus status.
constexpr UINT32  INIT_INFO_FRAME_DATA_LEN    = 1500;
constexpr UINT32  INIT_INFO_LINK_SPEED_MBPS   = 10000;
constexpr UINT32  INIT_INFO_NV_COUNT          = 128;
constexpr UINT16  INIT_INFO_NV_WIDTH          = 4;
constexpr UINT16  INIT_INFO_MEDIA_HEADER_LEN  = 14;
constexpr UINT16  INIT_INFO_HW_ADDRESS_LEN    = 6;
constexpr UINT16  INIT_INFO_TX_BUFFER_SIZE    = 16;
constexpr UINT16  INIT_INFO_RX_BUFFER_SIZE    = 8208;

}  // namespace

/**
  GET_STATE: reports the port's UNDI state in the low bits of StatFlags.
**/
VOID
UndiCmdGetState (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
  Cdb->StatFlags = static_cast<PXE_STATFLAGS>(Cdb->StatFlags | Adapter->UndiState | PXE_STATFLAGS_COMMAND_COMPLETE);
}

/**
  START: takes the caller's callbacks from a UNDI 3.0 (32-byte) or 3.1
  (64-byte) CPB, noting the revision whose argument lists they take, and
  moves the port to started.
**/
VOID
UndiCmdStart (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->UndiState != PXE_STATFLAGS_GET_STATE_STOPPED) {
    UndiFail (Cdb, PXE_STATCODE_ALREADY_STARTED);
    return;
  }

  if ((static_cast<UINT16>(Cdb->CPBsize - sizeof (PXE_CPB_START_30)) & START_CPB_SIZE_MASK) != 0) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  CONST PXE_CPB_START_30  *Cpb30 = reinterpret_cast<CONST PXE_CPB_START_30 *>(Cdb->CPBaddr);
  Adapter->Delay       = reinterpret_cast<UNDI_DELAY_CALLBACK>(Cpb30->Delay);
  Adapter->Block       = reinterpret_cast<UNDI_BLOCK_CALLBACK>(Cpb30->Block);
  Adapter->Callbacks30 = (Cdb->CPBsize == sizeof (PXE_CPB_START_30));
  Adapter->Virt2Phys   = Cpb30->Virt2Phys;
  Adapter->Mem_IO      = Cpb30->Mem_IO;

  if (Cdb->CPBsize == sizeof (PXE_CPB_START_31)) {
    CONST PXE_CPB_START_31  *Cpb31 = reinterpret_cast<CONST PXE_CPB_START_31 *>(Cdb->CPBaddr);
    Adapter->Map_Mem   = Cpb31->Map_Mem;
    Adapter->UnMap_Mem = Cpb31->UnMap_Mem;
    Adapter->Sync_Mem  = Cpb31->Sync_Mem;
    Adapter->Unique_ID = Cpb31->Unique_ID;
  } else {
    Adapter->Map_Mem   = 0;
    Adapter->UnMap_Mem = 0;
    Adapter->Sync_Mem  = 0;
    Adapter->Unique_ID = 0;
  }

 #ifdef TARN_TSC_ACCOUNTING
  TscAccountCallbacks (Adapter);
 #endif
  Adapter->UndiState = PXE_STATFLAGS_GET_STATE_STARTED;
  Cdb->StatFlags     = PXE_STATFLAGS_COMMAND_COMPLETE;
  Cdb->StatCode      = PXE_STATCODE_SUCCESS;
}

/**
  STOP: forgets the caller's callbacks (Mem_IO and Unique_ID stay) and moves
  a started port to stopped.  An initialized port must be shut down first.
**/
VOID
UndiCmdStop (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->UndiState == PXE_STATFLAGS_GET_STATE_INITIALIZED) {
    UndiFail (Cdb, PXE_STATCODE_NOT_SHUTDOWN);
    return;
  }

  ForgetUndiCallbacks (Adapter);
  Adapter->UndiState = PXE_STATFLAGS_GET_STATE_STOPPED;
  Cdb->StatFlags     = PXE_STATFLAGS_COMMAND_COMPLETE;
  Cdb->StatCode      = PXE_STATCODE_SUCCESS;
}

/**
  GET_INIT_INFO: the port's fixed capabilities; cable detection and no-media
  reporting are supported.
**/
VOID
UndiCmdGetInitInfo (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  PXE_DB_GET_INIT_INFO  *Db = reinterpret_cast<PXE_DB_GET_INIT_INFO *>(Cdb->DBaddr);

  Db->MemoryRequired         = 0;
  Db->FrameDataLen           = INIT_INFO_FRAME_DATA_LEN;
  Db->LinkSpeeds[0]          = INIT_INFO_LINK_SPEED_MBPS;
  Db->LinkSpeeds[1]          = 0;
  Db->LinkSpeeds[2]          = 0;
  Db->LinkSpeeds[3]          = 0;
  Db->NvCount                = INIT_INFO_NV_COUNT;
  Db->NvWidth                = INIT_INFO_NV_WIDTH;
  Db->MediaHeaderLen         = INIT_INFO_MEDIA_HEADER_LEN;
  Db->HWaddrLen              = INIT_INFO_HW_ADDRESS_LEN;
  Db->MCastFilterCnt         = MAX_MCAST_ADDRESSES;
  Db->TxBufCnt               = TX_FRAMES_IN_FLIGHT;
  Db->TxBufSize              = INIT_INFO_TX_BUFFER_SIZE;
  Db->RxBufCnt               = RX_RING_SIZE;
  Db->RxBufSize              = INIT_INFO_RX_BUFFER_SIZE;
  Db->IFtype                 = PXE_IFTYPE_ETHERNET;
  Db->SupportedDuplexModes   = PXE_DUPLEX_ENABLE_FULL_SUPPORTED;
  Db->SupportedLoopBackModes = 0;

  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
  Cdb->StatFlags = static_cast<PXE_STATFLAGS>(
                     Cdb->StatFlags | PXE_STATFLAGS_COMMAND_COMPLETE |
                     PXE_STATFLAGS_CABLE_DETECT_SUPPORTED | PXE_STATFLAGS_GET_STATUS_NO_MEDIA_SUPPORTED
                     );
}

/**
  GET_CONFIG_INFO: the port's PCI location and the configuration space as
  Start copied it.
**/
VOID
UndiCmdGetConfigInfo (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  PXE_PCI_CONFIG_INFO  *Db = &reinterpret_cast<PXE_DB_GET_CONFIG_INFO *>(Cdb->DBaddr)->pci;

  Db->BusType  = PXE_BUSTYPE_PCI;
  Db->Bus      = static_cast<UINT16>(Adapter->PciBus);
  Db->Device   = static_cast<UINT8>(Adapter->PciDevice);
  Db->Function = static_cast<UINT8>(Adapter->PciFunction);
  CopyMem (Db->Config.Byte, Adapter->PciConfig, sizeof (Db->Config.Byte));

  Cdb->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;
  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
}
