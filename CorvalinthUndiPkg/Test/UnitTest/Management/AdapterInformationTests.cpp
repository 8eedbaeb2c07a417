/** @file
  Adapter Information of a port: the three registered types and their
  blocks, the live media state, read-only types, the shared type table and
  its limits.
**/

#include <cstring>

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;
using TarnHost::Service;

// The tests compare these literal values with what the driver hands out, so a GUID changed on the
// driver's side shows up here as a failure.
const EFI_GUID  MEDIA_STATE  = { 0xD7C74207, 0xA831, 0x4A26, { 0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6 } };
const EFI_GUID  IPV6_SUPPORT = { 0x4BD56BE3, 0x4975, 0x4D8A, { 0xA0, 0xAD, 0xC4, 0x91, 0x20, 0x4B, 0x5D, 0x4D } };
const EFI_GUID  MEDIA_TYPE   = { 0x8484472F, 0x71EC, 0x411A, { 0xB3, 0x9C, 0x62, 0xCD, 0x94, 0xD9, 0x91, 0x6E } };

// Starts one port per test and takes the protocol from that port's child handle, so a test body
// can use mInfo at once. A fatal assertion in SetUp keeps the test body from running.
class AdapterInformationTest : public SetupPortTest {
protected:
  void
  SetUp (
    ) override
  {
    SetupPortTest::SetUp ();
    mModel = &StartPort ();
    ASSERT_NE (Port (*mModel), nullptr);
    ASSERT_EQ (gBS->HandleProtocol (Child (mModel->Handle ()), &gEfiAdapterInformationProtocolGuid, reinterpret_cast<VOID **>(&mInfo)), EFI_SUCCESS);
  }

  void
  TearDown (
    ) override
  {
    // TearDown runs even when SetUp ended early, and mModel stays null until StartPort has
    // returned. The port is released first, while the base fixture is still set up.
    if (mModel != nullptr) {
      Release (mModel->Handle ());
    }

    SetupPortTest::TearDown ();
  }

  /// The block of one type; Size receives its size.
  std::vector<UINT8>
  Block (
    const EFI_GUID  &Type,
    EFI_STATUS      Expected = EFI_SUCCESS
    )
  {
    // GetInformation takes a non-const GUID pointer, so it gets a local copy of the constant.
    EFI_GUID  Guid   = Type;
    VOID      *Data  = nullptr;
    UINTN     Size   = 0;

    EXPECT_EQ (mInfo->GetInformation (mInfo, &Guid, &Data, &Size), Expected);
    // A call that returns no block gives an empty vector, so there is nothing to copy or free.
    if (Data == nullptr) {
      return {};
    }

    // The block is pool memory that belongs to the caller. Copying it lets the helper free it here
    // and spares each test the clean-up.
    std::vector<UINT8>  Bytes (static_cast<UINT8 *>(Data), static_cast<UINT8 *>(Data) + Size);
    FreePool (Data);
    return Bytes;
  }

  // Unpacks the status from the media state block. The result is the link's state, not the status
  // of the GetInformation call, which Block has already checked.
  EFI_STATUS
  MediaState (
    )
  {
    std::vector<UINT8>  Bytes = Block (MEDIA_STATE);
    EFI_STATUS          State;

    EXPECT_EQ (Bytes.size (), 8u);
    // The vector holds plain bytes, so the status is copied out instead of being read through a
    // cast pointer.
    std::memcpy (&State, Bytes.data (), sizeof (State));
    return State;
  }

  ModelPort                         *mModel = nullptr;
  EFI_ADAPTER_INFORMATION_PROTOCOL  *mInfo  = nullptr;
};

// The type table is shared by the ports, so starting a second one must leave the list at three
// entries. Registering the types again per port would change the count.
TEST_F (AdapterInformationTest, ThreeTypesInOrderAlsoAfterASecondPort) {
  ModelPort  &Second = AddPortAt (4, PortConfig ());

  ASSERT_EQ (Start (Second.Handle ()), EFI_SUCCESS);
  EFI_GUID  *Types = nullptr;
  UINTN     Count  = 0;
  ASSERT_EQ (mInfo->GetSupportedTypes (mInfo, &Types, &Count), EFI_SUCCESS);
  ASSERT_EQ (Count, 3u);
  EXPECT_TRUE (CompareGuid (&Types[0], &MEDIA_STATE));
  EXPECT_TRUE (CompareGuid (&Types[1], &IPV6_SUPPORT));
  EXPECT_TRUE (CompareGuid (&Types[2], &MEDIA_TYPE));
  // The list is allocated for the caller, who has to free it.
  FreePool (Types);
  Release (Second.Handle ());
}

// The link changes between calls on the same protocol instance, so a state cached at start or at
// the first call would fail. With the link down the call itself still succeeds, and EFI_NO_MEDIA
// is found inside the block.
TEST_F (AdapterInformationTest, MediaStateIsEvaluatedAtEveryCall) {
  EXPECT_EQ (MediaState (), EFI_SUCCESS);
  mModel->Model.SetLinkUp (false);
  EXPECT_EQ (MediaState (), EFI_NO_MEDIA);
  mModel->Model.SetLinkUp (true);
  EXPECT_EQ (MediaState (), EFI_SUCCESS);
}

TEST_F (AdapterInformationTest, Ipv6SupportAndMediaTypeAreOneByteEach) {
  // The braces make a vector with the single element 1, so the comparison covers the block's size
  // as well as its value.
  EXPECT_EQ (Block (IPV6_SUPPORT), std::vector<UINT8>{ 1 });
  EXPECT_EQ (Block (MEDIA_TYPE), std::vector<UINT8>{ 1 });
}

// Known types are refused with EFI_WRITE_PROTECTED and unknown ones with EFI_UNSUPPORTED, which
// keeps the two cases apart for a caller.
TEST_F (AdapterInformationTest, NoTypeCanBeWrittenAndUnknownTypesAreRefused) {
  EFI_GUID  Unknown = { 0x12345678, 0x1234, 0x1234, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  EFI_GUID  State   = MEDIA_STATE;
  UINT64    Data    = 0;
  VOID      *Out    = nullptr;
  UINTN     Size    = 0;

  EXPECT_EQ (mInfo->SetInformation (mInfo, &State, &Data, sizeof (Data)), EFI_WRITE_PROTECTED);
  EXPECT_EQ (mInfo->SetInformation (mInfo, &Unknown, &Data, sizeof (Data)), EFI_UNSUPPORTED);
  // The type is known and read-only, yet the missing block decides the result: arguments are
  // checked before write protection.
  EXPECT_EQ (mInfo->SetInformation (mInfo, &State, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->SetInformation (mInfo, nullptr, &Data, sizeof (Data)), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetInformation (mInfo, &Unknown, &Out, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ (mInfo->GetInformation (mInfo, &State, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetInformation (mInfo, &State, &Out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetInformation (mInfo, nullptr, &Out, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetInformation (nullptr, &State, &Out, &Size), EFI_INVALID_PARAMETER);
  EFI_GUID  *Types;
  UINTN     Count;
  EXPECT_EQ (mInfo->GetSupportedTypes (mInfo, nullptr, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetSupportedTypes (mInfo, &Types, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mInfo->GetSupportedTypes (nullptr, &Types, &Count), EFI_INVALID_PARAMETER);
}

TEST_F (AdapterInformationTest, BlocksAndListWithoutMemory) {
  EFI_GUID  Types[] = { MEDIA_STATE, IPV6_SUPPORT, MEDIA_TYPE };

  for (EFI_GUID &Type : Types) {
    VOID   *Out = nullptr;
    UINTN  Size = 0;
    // The fault is set again for each type and hits the next pool allocation, which has to be the
    // one for the block.
    P ().FailNthCall (Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (mInfo->GetInformation (mInfo, &Type, &Out, &Size), EFI_OUT_OF_RESOURCES);
    // The output must stay null on failure, so a caller has no pointer that it might free.
    EXPECT_EQ (Out, nullptr);
  }

  EFI_GUID  *List = nullptr;
  UINTN     Count = 0;
  P ().FailNthCall (Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mInfo->GetSupportedTypes (mInfo, &List, &Count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (List, nullptr);
}

// Keeps no record of its calls; only the return value shows that it ran. Success needs a size of
// 4, so it also shows that the caller's block size was passed on.
EFI_STATUS
RecordingSetter (
  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  VOID                              *InformationBlock,
  UINTN                             InformationBlockSize
  )
{
  return (InformationBlockSize == 4) ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

// Fills the table to its limit. With a limit of 20 and three types registered at start, the entry
// added below is the fourth and the loop adds 16 more.
TEST_F (AdapterInformationTest, TypeTableTakesTwentyTypesOnce) {
  AIP_TYPE_ENTRY  Entry = {};

  EXPECT_EQ (AddAipType (nullptr), EFI_INVALID_PARAMETER);
  // Only the GUID is set, and that is enough to be refused as a duplicate.
  Entry.InformationType = MEDIA_TYPE;
  EXPECT_EQ (AddAipType (&Entry), EFI_ALREADY_STARTED);

  Entry.InformationType       = { 0xA1B2C3D4, 0, 0, { 0 } };
  Entry.Setter                = RecordingSetter;
  ASSERT_EQ (AddAipType (&Entry), EFI_SUCCESS);
  UINT32  Data = 0;
  EXPECT_EQ (mInfo->SetInformation (mInfo, &Entry.InformationType, &Data, sizeof (Data)), EFI_SUCCESS) << "a setter is called";
  VOID   *Out = nullptr;
  UINTN  Size = 0;
  // The type is in the table, but its entry has no getter, so reading it ends like reading an
  // unknown type.
  EXPECT_EQ (mInfo->GetInformation (mInfo, &Entry.InformationType, &Out, &Size), EFI_UNSUPPORTED) << "no getter";

  while (mAipTypeCount < AIP_MAX_TYPES) {
    // Data2 counts up from 0, so each GUID differs from those added before and is not refused as a
    // duplicate.
    Entry.InformationType.Data2++;
    ASSERT_EQ (AddAipType (&Entry), EFI_SUCCESS);
  }

  // One more new GUID makes sure that the refusal comes from the full table and not from the
  // duplicate check.
  Entry.InformationType.Data2++;
  EXPECT_EQ (AddAipType (&Entry), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mAipTypeCount, AIP_MAX_TYPES);
}

}
}
