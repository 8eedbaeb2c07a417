/** @file
  UNDI filter and address commands: INTERRUPT_ENABLES, RECEIVE_FILTERS,
  STATION_ADDRESS, STATISTICS, MCAST_IP_TO_MAC and NVDATA.
**/

#include "Undi.h"

namespace {

constexpr UINT16  OPFLAGS_OPERATION         = 0xC000;
constexpr UINT16  INTERRUPT_BITS            = PXE_OPFLAGS_INTERRUPT_RECEIVE | PXE_OPFLAGS_INTERRUPT_TRANSMIT;
constexpr UINT16  FILTER_BITS               = 0x001F;
constexpr UINT16  MCAST_ENTRY_BYTES         = sizeof (PXE_MAC_ADDR);
constexpr UINT16  MCAST_LIST_BYTES          = MAX_MCAST_ADDRESSES * MCAST_ENTRY_BYTES;
constexpr UINT32  STATION_ADDRESS_SLOT      = 0;
constexpr UINT16  STATISTICS_OPFLAGS_VALID  = PXE_OPFLAGS_STATISTICS_RESET;

static_assert (sizeof (AdapterData::McastList) == MCAST_LIST_BYTES, "the multicast list holds eight entries");
static_assert (PXE_STATFLAGS_RECEIVE_FILTER_UNICAST == PXE_OPFLAGS_RECEIVE_FILTER_UNICAST &&
               PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST == PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST &&
               PXE_STATFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST == PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST &&
               PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS == PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS &&
               PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST == PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST,
               "receive filter flags report as they are given");

inline BOOLEAN
Has (
  UINT16  Flags,
  UINT16  Bits
  )
{
  return (Flags & Bits) != 0;
}

/// RECEIVE_FILTERS disable: PXE status code.
UINT16
DisableFilters (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter,
  UINT16       Filters
  )
{
  if (Cdb->CPBsize != 0) {
    return PXE_STATCODE_INVALID_CDB;
  }

  ClearReceiveFilterBits (Adapter, Filters);
  Adapter->RxFilterFlags &= static_cast<UINT16>(~Filters);
  return (Adapter->RxFilterFlags == 0) ? DisableReceive (Adapter) : EnableReceive (Adapter);
}

/// RECEIVE_FILTERS enable: PXE status code.
UINT16
EnableFilters (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter,
  UINT16       Filters
  )
{
  BOOLEAN  Filtered = Has (Filters, PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST);
  BOOLEAN  AllMulti = Has (Filters, PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST);

  if (Filters == 0) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if ((Cdb->CPBsize != 0) && (!Filtered || AllMulti)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  if (Filtered &&
      (AllMulti || Has (Cdb->OpFlags, PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST) ||
       ((Cdb->CPBsize == 0) && (Adapter->McastCount == 0))))
  {
    return PXE_STATCODE_INVALID_CDB;
  }

  //
  // The list has room for eight addresses, the count GET_INIT_INFO reports.
  //
  if (Cdb->CPBsize > MCAST_LIST_BYTES) {
    return PXE_STATCODE_INVALID_CDB;
  }

  PXE_STATCODE  Result = ApplyReceiveFilters (Adapter, Filters | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST);
  if (Result != PXE_STATCODE_SUCCESS) {
    return Result;
  }

  if (Cdb->CPBsize != 0) {
    ZeroMem (Adapter->McastList, MCAST_LIST_BYTES);
    CopyMem (Adapter->McastList, UndiCpb<VOID>(Cdb), Cdb->CPBsize);
    Adapter->McastCount = Cdb->CPBsize / MCAST_ENTRY_BYTES;
  }

  return static_cast<UINT16>(ApplyMulticastList (Adapter));
}

/// RECEIVE_FILTERS read: PXE status code.
UINT16
ReadFilters (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter,
  UINT16       Filters
  )
{
  if ((Filters != 0) || (Cdb->CPBsize != 0)) {
    return PXE_STATCODE_INVALID_CDB;
  }

  UINTN  ListBytes = static_cast<UINTN>(Adapter->McastCount) * MCAST_ENTRY_BYTES;
  if ((ListBytes != 0) && (ListBytes <= Cdb->DBsize)) {
    CopyMem (UndiDb<VOID>(Cdb), Adapter->McastList, ListBytes);
  }

  return PXE_STATCODE_SUCCESS;
}

/// Programs the station address into receive-address slot 0.
VOID
ProgramStationAddress (
  AdapterData  *Adapter,
  CONST UINT8  *Address
  )
{
  HwData  *Hw = &Adapter->Hw;

  CopyMem (Hw->StationAddress, Address, ETHERNET_ADDRESS_BYTES);
  (VOID)Hw->Mac.SetReceiveAddress (Hw, STATION_ADDRESS_SLOT, Hw->StationAddress, 0, 1);
}

}  // namespace

/**
  INTERRUPT_ENABLES: disables some, replaces the enabled set, or reads it;
  StatFlags reports the receive and transmit interrupts enabled.
**/
VOID
UndiCmdInterruptEnables (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  UINT16  Operation = Cdb->OpFlags & OPFLAGS_OPERATION;
  UINT8   Bits      = static_cast<UINT8>(Cdb->OpFlags & INTERRUPT_BITS);

  //
  // DISABLE takes the given interrupts away, ENABLE makes them the whole
  // set; both need at least one, and READ changes nothing.
  //
  if (Operation != PXE_OPFLAGS_INTERRUPT_READ) {
    if ((Operation == OPFLAGS_OPERATION) || (Bits == 0)) {
      UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }

    Adapter->InterruptEnables = (Operation == PXE_OPFLAGS_INTERRUPT_ENABLE) ? Bits : static_cast<UINT8>(Adapter->InterruptEnables & ~Bits);
    ApplyInterruptEnables (Adapter);
  }

  if (Has (Adapter->InterruptEnables, PXE_OPFLAGS_INTERRUPT_RECEIVE)) {
    Cdb->StatFlags |= PXE_STATFLAGS_INTERRUPT_RECEIVE;
  }

  if (Has (Adapter->InterruptEnables, PXE_OPFLAGS_INTERRUPT_TRANSMIT)) {
    Cdb->StatFlags |= PXE_STATFLAGS_INTERRUPT_TRANSMIT;
  }
}

/**
  RECEIVE_FILTERS: enables or disables receive filters and sets the
  multicast list, or reads the list; StatFlags reports the filters in force
  while reception is on.
**/
VOID
UndiCmdReceiveFilters (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if (Adapter->AdapterBusy) {
    UndiFail (Cdb, PXE_STATCODE_BUSY);
    return;
  }

  UINT16  Filters = Cdb->OpFlags & FILTER_BITS;
  UINT16  Result;

  switch (Cdb->OpFlags & OPFLAGS_OPERATION) {
    case PXE_OPFLAGS_RECEIVE_FILTER_DISABLE:
      Result = DisableFilters (Cdb, Adapter, Filters);
      break;

    case PXE_OPFLAGS_RECEIVE_FILTER_ENABLE:
      Result = EnableFilters (Cdb, Adapter, Filters);
      break;

    case PXE_OPFLAGS_RECEIVE_FILTER_READ:
      Result = ReadFilters (Cdb, Adapter, Filters);
      break;

    default:
      Result = PXE_STATCODE_INVALID_CDB;
      break;
  }

  if (Result != PXE_STATCODE_SUCCESS) {
    UndiFail (Cdb, Result);
    return;
  }

  if (Has (Cdb->OpFlags, PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST) && (Adapter->McastCount != 0)) {
    Adapter->McastCount = 0;
    ApplyMulticastList (Adapter);
  }

  if (Adapter->RxEnabled) {
    Cdb->StatFlags |= Adapter->RxFilterFlags | PXE_STATFLAGS_COMMAND_COMPLETE;
  }
}

/**
  STATION_ADDRESS: goes back to the permanent address, sets a new station
  address, and reports the station, permanent and broadcast addresses.
**/
VOID
UndiCmdStationAddress (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  HwData  *Hw = &Adapter->Hw;

  if ((Cdb->CPBaddr != 0) && !UndiCpbHolds (Cdb, ETHERNET_ADDRESS_BYTES)) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if ((Cdb->OpFlags == PXE_OPFLAGS_STATION_ADDRESS_RESET) &&
      (CompareMem (Hw->StationAddress, Hw->PermanentAddress, ETHERNET_ADDRESS_BYTES) != 0))
  {
    ProgramStationAddress (Adapter, Hw->PermanentAddress);
  }

  if (Cdb->CPBaddr != 0) {
    ProgramStationAddress (Adapter, UndiCpb<PXE_CPB_STATION_ADDRESS>(Cdb)->StationAddr);
  }

  if (Cdb->DBaddr != 0) {
    PXE_DB_STATION_ADDRESS  Db;

    ZeroMem (&Db, sizeof (Db));
    CopyMem (Db.StationAddr, Hw->StationAddress, ETHERNET_ADDRESS_BYTES);
    CopyMem (Db.PermanentAddr, Hw->PermanentAddress, ETHERNET_ADDRESS_BYTES);
    CopyMem (Db.BroadcastAddr, Adapter->BroadcastAddress, sizeof (Db.BroadcastAddr));
    CopyMem (UndiDb<VOID>(Cdb), &Db, MIN (static_cast<UINTN>(Cdb->DBsize), sizeof (Db)));
  }

  Cdb->StatCode  = PXE_STATCODE_SUCCESS;
  Cdb->StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE;
}

/**
  STATISTICS: resets the totals, or reads the counters into them and
  reports them in the DB, never beyond the caller's DBsize.
**/
VOID
UndiCmdStatistics (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  if ((Cdb->OpFlags & static_cast<UINT16>(~STATISTICS_OPFLAGS_VALID)) != 0) {
    UndiFail (Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }

  if (Has (Cdb->OpFlags, PXE_OPFLAGS_STATISTICS_RESET) || (Cdb->DBaddr == 0)) {
    ResetStatistics (Adapter);
  } else {
    //
    // Filled in a whole block, of which the caller gets what its DB holds;
    // entries the driver does not report keep the caller's values.  Bytes
    // beyond the caller's DB are only ever written here, never read or
    // copied back, so the block is not cleared first.
    //
    PXE_DB_STATISTICS  Db;
    UINTN              Size = MIN (static_cast<UINTN>(Cdb->DBsize), sizeof (Db));

    CopyMem (&Db, UndiDb<VOID>(Cdb), Size);
    AccumulateStatistics (Adapter);
    FillStatisticsDb (Adapter, &Db);
    CopyMem (UndiDb<VOID>(Cdb), &Db, Size);
  }

  Cdb->StatCode = PXE_STATCODE_SUCCESS;
}

/**
  MCAST_IP_TO_MAC: the Ethernet multicast address of an IPv4 or IPv6
  multicast address.
**/
VOID
UndiCmdMcastIpToMac (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  CONST UINT8  *Ip  = reinterpret_cast<CONST UINT8 *>(&UndiCpb<PXE_CPB_MCAST_IP_TO_MAC>(Cdb)->IP);
  UINT8        *Mac = reinterpret_cast<UINT8 *>(UndiDb<PXE_DB_MCAST_IP_TO_MAC>(Cdb)->MAC);

  if (Has (Cdb->OpFlags, PXE_OPFLAGS_MCAST_IPV6_TO_MAC)) {
    Mac[0] = 0x33;
    Mac[1] = 0x33;
    CopyMem (&Mac[2], &Ip[12], 4);
  } else {
    Mac[0] = 0x01;
    Mac[1] = 0x00;
    Mac[2] = 0x5E;
    Mac[3] = Ip[1] & 0x7F;
    Mac[4] = Ip[2];
    Mac[5] = Ip[3];
  }
}

/**
  NVDATA: the non-volatile store is not reachable through the UNDI.
**/
VOID
UndiCmdNvData (
  PXE_CDB      *Cdb,
  AdapterData  *Adapter
  )
{
  UndiFail (Cdb, PXE_STATCODE_UNSUPPORTED);
}
