/** @file
  Configuration access of the setup page: the browser's reads refresh the
  fields that describe the port, submitted blocks stay in memory and blink
  the LEDs, the callback blinks at once, and malformed configuration strings
  get their statuses without anything written outside the port's block.
**/

#include <cstring>
#include <vector>

#include "Fixtures/SetupPortFixture.h"

namespace TarnUndiTest {
namespace {

using TarnHost::ModelPort;

constexpr uint32_t  LED_REGISTER = 0x14424;

class HiiConfigTest : public SetupPortTest {
protected:
  void
  SetUp (
    ) override
  {
    // The base fixture has to be set up before a port can be started on it.
    SetupPortTest::SetUp ();
    mModel   = &StartPort ();
    mPrivate = Port (*mModel);
    // A fatal failure here keeps the test body from running, so the tests use the record and its
    // package list without checking them again.
    ASSERT_NE (mPrivate, nullptr);
    ASSERT_NE (mPrivate->HiiHandle, nullptr);
    mAccess = &mPrivate->ConfigAccess;
    // This flag outlasts a single callback: CHANGING sets it so that the following CHANGED does
    // not blink a second time. Without the reset, a flag left by an earlier test could swallow the
    // first blink of this one.
    mBlinkOnChanging = FALSE;
  }

  void
  TearDown (
    ) override
  {
    // TearDown also runs when SetUp stopped early, so the model may be missing. The port is
    // released before the base fixture goes away.
    if (mModel != nullptr) {
      Release (mModel->Handle ());
    }

    SetupPortTest::TearDown ();
  }

  /// Fills the block with a pattern, so that refreshed fields stand out.
  void
  FillNvData (
    UINT8  Pattern
    )
  {
    // Wider fields show the pattern in each byte: 0xAA makes a 16-bit field read 0xAAAA.
    std::memset (&mPrivate->NvData, Pattern, sizeof (mPrivate->NvData));
  }

  /// The record around the block: the configuration access before it and the HII service pointers after it.
  std::vector<UINT8>
  Surroundings (
    ) const
  {
    // Copies two ranges, from ConfigAccess up to NvData and from HiiDatabase up to StopStart.
    // NvData itself is left out, so comparing two copies shows a write beyond either end of the
    // block while legitimate changes inside it do not disturb the result. The ranges depend on the
    // order of these members in the record.
    const UINT8  *Record = reinterpret_cast<const UINT8 *>(mPrivate);

    std::vector<UINT8>  Bytes (Record + OFFSET_OF (UndiPrivateData, ConfigAccess), Record + OFFSET_OF (UndiPrivateData, NvData));
    Bytes.insert (Bytes.end (), Record + OFFSET_OF (UndiPrivateData, HiiDatabase), Record + OFFSET_OF (UndiPrivateData, StopStart));
    return Bytes;
  }

  /// The block a configuration string describes, read back by the routing protocol.
  static UndiNVData
  DecodeBlock (
    EFI_STRING  Configuration
    )
  {
    UndiNVData  Block;
    UINTN       Size = sizeof (Block);
    EFI_STRING  Progress;

    // Bytes the configuration does not describe keep 0xEE, which differs from the patterns the
    // tests put into the port's block.
    std::memset (&Block, 0xEE, sizeof (Block));
    EXPECT_EQ (gHiiConfigRouting->ConfigToBlock (gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(&Block), &Size, &Progress), EFI_SUCCESS);
    return Block;
  }

  // A null Request is passed on as a null string, which asks for the whole block; an empty string
  // is a different case and reaches the driver as a pointer to its terminator. Results is cleared
  // first, so a null afterwards means that no answer was given.
  EFI_STATUS
  Extract (
    std::u16string  *Request,
    EFI_STRING      *Progress,
    EFI_STRING      *Results
    )
  {
    *Results = nullptr;
    return mAccess->ExtractConfig (mAccess, (Request != nullptr) ? C16 (*Request) : nullptr, Progress, Results);
  }

  // The string is taken by reference because Progress points into it: the tests compare it with an
  // address inside the same buffer, which a copy would not share.
  EFI_STATUS
  Route (
    std::u16string  &Configuration,
    EFI_STRING      *Progress
    )
  {
    return mAccess->RouteConfig (mAccess, C16 (Configuration), Progress);
  }

  // Runs the callback for one question. Value is passed by reference since the driver may reset
  // it, and the tests look at it afterwards.
  EFI_STATUS
  Callback (
    EFI_BROWSER_ACTION  Action,
    EFI_QUESTION_ID     Question,
    UINT8               Type,
    EFI_IFR_TYPE_VALUE  &Value
    )
  {
    // Starts as EXIT, so the driver has to write NONE itself. This is expected of refused actions
    // too, as the check does not depend on the status.
    EFI_BROWSER_ACTION_REQUEST  Request = EFI_BROWSER_ACTION_REQUEST_EXIT;
    EFI_STATUS                  Status  = mAccess->Callback (mAccess, Action, Question, Type, &Value, &Request);

    EXPECT_EQ (Request, EFI_BROWSER_ACTION_REQUEST_NONE);
    return Status;
  }

  /// Whether Results answer the request for the whole block that the driver builds: offset 0, width 48 in sixteen digits.
  bool
  AnswersTheWholeBlockRequest (
    EFI_STRING  Results
    ) const
  {
    std::u16string  Answer (reinterpret_cast<const char16_t *>(Results));
    // Width 0x30 is 48. The comparison stops after "&VALUE=", so it proves the range of the answer
    // and leaves the data to DecodeBlock.
    std::u16string  Start = ConfigHeader (mPrivate) + U16 ("&OFFSET=0&WIDTH=0000000000000030&VALUE=");

    return Answer.compare (0, Start.size (), Start) == 0;
  }

  /// Opens the port's varstore in the form browser with the given edit buffer.
  void
  OpenBrowser (
    const UndiNVData  &Block
    )
  {
    std::u16string        Name = U16 ("UndiNVData");
    const UINT8           *Bytes = reinterpret_cast<const UINT8 *>(&Block);
    // The browser gets its own copy of the bytes, separate from the block in the port's record, so
    // the callback's effect on the edit buffer can be told from changes to the record.
    P ().BrowserOpen (gUndiNVDataGuid, C16 (Name), std::vector<uint8_t>(Bytes, Bytes + sizeof (Block)));
  }

  UndiNVData
  BrowserBlock (
    )
  {
    // Reads the browser's edit buffer back after a callback; the size is checked because the copy
    // below takes a full block from it.
    std::vector<uint8_t>  Data = P ().BrowserData ();
    UndiNVData            Block;

    EXPECT_EQ (Data.size (), sizeof (Block));
    std::memcpy (&Block, Data.data (), sizeof (Block));
    return Block;
  }

  /// Changes of the LED register the model logged.
  uint32_t
  LedChanges (
    )
  {
    return mModel->Model.LedLogCount ();
  }

  ModelPort                       *mModel   = nullptr;
  UndiPrivateData                 *mPrivate = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL  *mAccess  = nullptr;
};

//
// ExtractConfig.
//

TEST_F (HiiConfigTest, NullRequestAnswersTheWholeRefreshedBlock) {
  // The pattern separates fields the driver refreshes, which lose 0xAA, from those it returns as
  // they were.
  FillNvData (0xAA);
  EFI_STRING  Progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING  Results;

  ASSERT_EQ (Extract (nullptr, &Progress, &Results), EFI_SUCCESS);
  // There is no request string to point into, so Progress has to be null; it starts as 1 to show
  // that the driver wrote it.
  EXPECT_EQ (Progress, nullptr);
  EXPECT_TRUE (AnswersTheWholeBlockRequest (Results)) << Utf8Of (Results);
  UndiNVData  Block = DecodeBlock (Results);
  FreePool (Results);

  EXPECT_EQ (Block.LinkSpeedChangeable, 0);
  EXPECT_EQ (Block.LinkSpeed, 0);
  EXPECT_EQ (Block.WolSupported, 0);
  // 2 is the N/A choice for wake on LAN, the same value a submitted block is forced to.
  EXPECT_EQ (Block.WakeOnLan, 2);
  EXPECT_EQ (Block.WakeOnLanDefault, 2);
  EXPECT_EQ (Block.VirtualMacSupported, 0);
  EXPECT_EQ (Block.LinkStatus, 1);
  EXPECT_EQ (Block.BlinkLedsSeconds, 0);
  EXPECT_EQ (Block.Reserved[0], 0xAA) << "not a field the browser reads fresh";
  EXPECT_EQ (Block.VirtualMacText[3], 0xAAAA) << "returned as last stored";
}

TEST_F (HiiConfigTest, LinkStatusFollowsTheLink) {
  std::u16string  Request = ConfigHeader (mPrivate) + U16 ("&OFFSET=9&WIDTH=1");
  EFI_STRING      Progress;
  EFI_STRING      Results;

  // Down, up and down again covers both changes of the link, so a status read once and then kept
  // would be noticed.
  for (bool Up : { false, true, false }) {
    mModel->Model.SetLinkUp (Up);
    // Refilled in each round, so that the LinkStatus of the round before cannot pass for a fresh
    // one.
    FillNvData (0x55);
    ASSERT_EQ (Extract (&Request, &Progress, &Results), EFI_SUCCESS);
    FreePool (Results);
    EXPECT_EQ (mPrivate->NvData.LinkStatus, Up ? 1 : 0);
    EXPECT_EQ (mPrivate->NvData.LinkSpeed, 0x55) << "only the requested field is refreshed";
    EXPECT_EQ (mPrivate->NvData.BlinkLedsSeconds, 0x5555);
  }
}

TEST_F (HiiConfigTest, HeaderOnlyRequestIsAnsweredForTheWholeBlock) {
  std::u16string  Request = ConfigHeader (mPrivate);
  EFI_STRING      Progress;
  EFI_STRING      Results;

  FillNvData (0xAA);
  ASSERT_EQ (Extract (&Request, &Progress, &Results), EFI_SUCCESS);
  // Progress at the terminator means that the whole request was processed.
  EXPECT_EQ (Progress, C16 (Request) + Request.size ());
  EXPECT_TRUE (AnswersTheWholeBlockRequest (Results)) << Utf8Of (Results);
  EXPECT_EQ (DecodeBlock (Results).WakeOnLan, 2);
  FreePool (Results);
}

TEST_F (HiiConfigTest, OneElementSpanningTextAndBlinkStepsOverBoth) {
  // The element starts at byte 10 and is 0x26, or 38, bytes long. It ends at 48, the end of the
  // block, and so takes in the two blink bytes at 0x2E.
  std::u16string  Request = ConfigHeader (mPrivate) + U16 ("&OFFSET=000A&WIDTH=0026");
  EFI_STRING      Progress;
  EFI_STRING      Results;

  FillNvData (0xAA);
  ASSERT_EQ (Extract (&Request, &Progress, &Results), EFI_SUCCESS);
  FreePool (Results);
  // The blink field is reset although the element does not start at it: a field is refreshed when
  // the requested range covers it, while the text in the same range keeps its stored content.
  EXPECT_EQ (mPrivate->NvData.BlinkLedsSeconds, 0);
  EXPECT_EQ (mPrivate->NvData.VirtualMacText[0], 0xAAAA);
  EXPECT_EQ (mPrivate->NvData.LinkStatus, 0xAA) << "before the element";
}

TEST_F (HiiConfigTest, RequestsForAnotherVarstoreAreNotOurs) {
  std::u16string  Header = ConfigHeader (mPrivate);
  std::u16string  OtherName = Header;
  // The name is written as four hex digits per character. Skipping the six characters of "&NAME="
  // and replacing four digits changes just the first letter, so the header keeps its form and
  // length.
  OtherName.replace (OtherName.find (U16 ("&NAME=")) + 6, 4, U16 ("0041"));
  std::u16string  OtherGuid = Header;
  // Index 5 is the first digit after "GUID=". The choice between 0 and 1 makes sure the digit
  // really changes.
  OtherGuid[5] = (OtherGuid[5] == u'0') ? u'1' : u'0';

  std::vector<std::u16string>  Requests = {
    OtherName + U16 ("&OFFSET=0&WIDTH=1"),
    OtherGuid + U16 ("&OFFSET=0&WIDTH=1"),
    U16 ("OFFSET=0&WIDTH=1"),
    U16 ("")
  };

  for (std::u16string &Request : Requests) {
    EFI_STRING  Progress = nullptr;
    EFI_STRING  Results;
    EXPECT_EQ (Extract (&Request, &Progress, &Results), EFI_NOT_FOUND);
    // Progress at the very start tells the caller that no part of the request was accepted.
    EXPECT_EQ (Progress, C16 (Request));
    EXPECT_EQ (Results, nullptr);
  }
}

TEST_F (HiiConfigTest, MalformedElementsGetTheirStatusAndStayInsideTheBlock) {
  struct Case {
    const char    *Elements;
    EFI_STATUS    Status;
    UINT8         LinkStatus;    ///< After the call; 0xAA when untouched.
  };

  // Sums that wrap are refused: 0x2F plus sixteen F digits gives 0x2E, and FFFFFFFFFFFFFFF0 plus
  // 0x20 gives 0x10, both of which would look like valid ends. Offset 0 with the largest width
  // does not wrap, so LinkStatus is refreshed before the routing protocol rejects the range. The X
  // in "0X" counts as a zero digit, giving offset 0, and a good element before a malformed one is
  // not refreshed either.
  const Case  Cases[] = {
    { "&OFFSET=&WIDTH=1",                             EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=9",                                    EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=9&WIDTH=",                             EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=9&LENGTH=1",                           EFI_INVALID_PARAMETER, 0xAA },
    { "&WIDTH=1&OFFSET=9",                            EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=009&WIDTH=1",                          EFI_SUCCESS,           1    },
    { "&OFFSET=0000000000000009&WIDTH=0000000000001", EFI_SUCCESS,           1    },
    { "&OFFSET=0X&WIDTH=1",                           EFI_SUCCESS,           0xAA },
    { "&OFFSET=30&WIDTH=1",                           EFI_DEVICE_ERROR,      0xAA },
    { "&OFFSET=FFFFFFFFFFFFFFFF&WIDTH=2",             EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=2F&WIDTH=FFFFFFFFFFFFFFFF",            EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=0&WIDTH=FFFFFFFFFFFFFFFF",             EFI_DEVICE_ERROR,      1    },
    { "&OFFSET=FFFFFFFFFFFFFFF0&WIDTH=20",             EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=9&WIDTH=1&OFFSET=&WIDTH=30",           EFI_INVALID_PARAMETER, 0xAA },
    { "&OFFSET=9&WIDTH=1&",                           EFI_SUCCESS,           1    },
  };

  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Elements);
    std::u16string      Request = ConfigHeader (mPrivate) + U16 (Item.Elements);
    EFI_STRING          Progress;
    EFI_STRING          Results;
    // Taken before the call; filling the block afterwards does not disturb the comparison, since
    // the block is not part of the copy.
    std::vector<UINT8>  Around = Surroundings ();

    FillNvData (0xAA);
    EXPECT_EQ (Extract (&Request, &Progress, &Results), Item.Status);
    // An answer may or may not have been given depending on the case, so it is freed by what came
    // back and not by the status.
    if (Results != nullptr) {
      FreePool (Results);
    }

    EXPECT_EQ (mPrivate->NvData.LinkStatus, Item.LinkStatus);
    EXPECT_EQ (Surroundings (), Around);
  }
}

TEST_F (HiiConfigTest, NullOutputsAreRefused) {
  EFI_STRING  Progress;
  EFI_STRING  Results;

  // A null request is valid by itself, so this refusal and the next come from the missing output.
  // For RouteConfig, on the other hand, the configuration string itself is required.
  EXPECT_EQ (mAccess->ExtractConfig (mAccess, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mAccess->ExtractConfig (mAccess, nullptr, &Progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mAccess->RouteConfig (mAccess, nullptr, &Progress), EFI_INVALID_PARAMETER);
  std::u16string  Header = ConfigHeader (mPrivate);
  EXPECT_EQ (mAccess->RouteConfig (mAccess, C16 (Header), nullptr), EFI_INVALID_PARAMETER);
}

//
// RouteConfig.
//

TEST_F (HiiConfigTest, SubmittedBlockIsKeptAndFiveSecondsBlink) {
  UndiNVData  Block = {};

  Block.Reserved[1]       = 0x42;
  // A choice other than N/A is submitted on purpose, to show below that the driver replaces it by
  // 2.
  Block.WakeOnLan         = 1;
  Block.VirtualMacText[0] = u'A';
  Block.BlinkLedsSeconds  = 5;
  std::u16string  Configuration = BlockConfiguration (mPrivate, Block);

  // The checksum is broken beforehand, because a valid one after the submit would otherwise prove
  // nothing about the rewrite.
  mModel->Model.CorruptEepromWord (0x30);
  ASSERT_FALSE (mModel->Model.EepromChecksumValid ());
  mModel->Model.ClearLedLog ();
  uint64_t    Before = P ().NowUs ();
  EFI_STRING  Progress;

  EXPECT_EQ (Route (Configuration, &Progress), EFI_SUCCESS);
  uint64_t  Elapsed = P ().NowUs () - Before;
  // The clock is virtual, so the elapsed time is the time the driver waited: the five requested
  // seconds with at most half a second on top.
  EXPECT_GE (Elapsed, 5000000u);
  EXPECT_LT (Elapsed, 5500000u);
  // 5 s in steps of 200 ms make 25 steps, so the lower bound of 20 leaves some room.
  EXPECT_GE (LedChanges (), 20u) << "on and off every 200 ms for 5 s";
  EXPECT_EQ (mPrivate->NvData.WakeOnLan, 2);
  EXPECT_EQ (mPrivate->NvData.Reserved[1], 0x42);
  EXPECT_EQ (mPrivate->NvData.VirtualMacText[0], u'A');
  EXPECT_EQ (mPrivate->NvData.BlinkLedsSeconds, 5);
  EXPECT_TRUE (mModel->Model.EepromChecksumValid ()) << "the checksum word is rewritten on every submit";
}

TEST_F (HiiConfigTest, SixteenSecondsDoNotBlinkAndProgressMarksTheirElement) {
  UndiNVData  Block = {};
  // One more than the longest time that blinks, which is 15 seconds.
  Block.BlinkLedsSeconds = 16;
  std::u16string  Whole = BlockConfiguration (mPrivate, Block);

  // The same bytes as two elements, the blink field on its own.
  std::u16string  Header    = ConfigHeader (mPrivate);
  // The seven characters of "&VALUE=" are skipped, leaving two hex digits for each byte of the
  // block.
  std::u16string  Value     = Whole.substr (Whole.find (U16 ("&VALUE=")) + 7);
  // The value string holds the last byte of the block first. Dropping its first four digits
  // therefore removes the two blink bytes at offset 0x2E and leaves the 46 bytes before them; the
  // blink field follows as an element of its own with 0x0010, or 16.
  std::u16string  Configuration = Header + U16 ("&OFFSET=0&WIDTH=2E&VALUE=") + Value.substr (4) +
                                  U16 ("&OFFSET=2E&WIDTH=2&VALUE=0010");

  mModel->Model.ClearLedLog ();
  uint64_t    Before   = P ().NowUs ();
  EFI_STRING  Progress = nullptr;

  EXPECT_EQ (Route (Configuration, &Progress), EFI_SUCCESS);
  EXPECT_LT (P ().NowUs () - Before, 1000000u);
  EXPECT_EQ (LedChanges (), 0u);
  // The value is stored as submitted even though it is too large to blink.
  EXPECT_EQ (mPrivate->NvData.BlinkLedsSeconds, 16);
  ASSERT_NE (Progress, nullptr);
  // The call succeeds, yet Progress does not point at the end of the string but at the element
  // with the blink time, which a separate element makes possible to tell apart.
  EXPECT_EQ (Progress, C16 (Configuration) + Configuration.find (U16 ("&OFFSET=2E")));
}

TEST_F (HiiConfigTest, ConfigurationOfAnotherVarstoreIsNotTaken) {
  std::u16string  Configuration = U16 ("GUID=0000&NAME=0041&PATH=00&OFFSET=0&WIDTH=1&VALUE=05");
  EFI_STRING      Progress      = nullptr;

  mModel->Model.CorruptEepromWord (0x30);
  EXPECT_EQ (Route (Configuration, &Progress), EFI_NOT_FOUND);
  EXPECT_EQ (Progress, C16 (Configuration));
  // A configuration for another varstore is turned away before the checksum is rewritten, unlike a
  // malformed one that carries the port's own header.
  EXPECT_FALSE (mModel->Model.EepromChecksumValid ());
}

TEST_F (HiiConfigTest, RejectedConfigurationsLeaveTheBlockAndStillRewriteTheChecksum) {
  struct Case {
    const char    *Elements;
    EFI_STATUS    Status;
    const char    *RefusedAt;    ///< The tail of Elements that Progress points at; NULL: not checked.
  };

  // All elements are checked before any byte is stored, so a sound first element is dropped
  // together with a bad later one. Offset 0x30 is the first byte past the block. Offset 1 plus
  // sixteen F digits wraps to 0, and FFFFFFFFFFFFFFF0 plus 0x20 wraps to 0x10. A width of 0x30
  // with a value of one byte is refused because the digits do not fill the range.
  const Case  Cases[] = {
    { "&OFFSET=9&WIDTH=1",                           EFI_INVALID_PARAMETER, "&OFFSET=9&WIDTH=1"      },
    { "&OFFSET=9&VALUE=01",                          EFI_INVALID_PARAMETER, "&OFFSET=9&VALUE=01"     },
    { "&OFFSET=30&WIDTH=2&VALUE=0101",               EFI_BUFFER_TOO_SMALL,  nullptr                  },
    { "&OFFSET=1&WIDTH=FFFFFFFFFFFFFFFF&VALUE=01",   EFI_INVALID_PARAMETER, nullptr                  },
    { "&OFFSET=FFFFFFFFFFFFFFF0&WIDTH=20&VALUE=01",  EFI_INVALID_PARAMETER, nullptr                  },
    { "&OFFSET=0&WIDTH=30&VALUE=01",                 EFI_INVALID_PARAMETER, nullptr                  },
    // Empty numbers, which the routing protocol reads as 0 and copies by.
    { "&OFFSET=&WIDTH=30&VALUE=01",                  EFI_INVALID_PARAMETER, "&OFFSET=&WIDTH=30&VALUE=01" },
    { "&OFFSET=0&WIDTH=&VALUE=01",                   EFI_INVALID_PARAMETER, "&OFFSET=0&WIDTH=&VALUE=01"  },
    { "&OFFSET=9&WIDTH=1&VALUE=",                    EFI_INVALID_PARAMETER, "&OFFSET=9&WIDTH=1&VALUE="   },
    // A sound element before one that is not: nothing is taken.
    { "&OFFSET=9&WIDTH=1&VALUE=01&OFFSET=6",         EFI_INVALID_PARAMETER, "&OFFSET=6"              },
    { "&OFFSET=9&WIDTH=1&VALUE=01&",                 EFI_INVALID_PARAMETER, "&"                      },
    { "&OFFSET=9&WIDTH=1&VALUE=01&NAME=0041",        EFI_INVALID_PARAMETER, "&NAME=0041"             },
  };

  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Elements);
    std::u16string      Configuration = ConfigHeader (mPrivate) + U16 (Item.Elements);
    EFI_STRING          Progress      = nullptr;
    std::vector<UINT8>  Around        = Surroundings ();

    FillNvData (0xAA);
    // Broken again for each case, since the case before has just repaired it.
    mModel->Model.CorruptEepromWord (0x30);
    EXPECT_EQ (Route (Configuration, &Progress), Item.Status);
    EXPECT_NE (Progress, nullptr);
    if (Item.RefusedAt != nullptr) {
      // The expected position is counted back from the end of the string: for the tail
      // "&NAME=0041" it is ten characters before the terminator. This works because each character
      // of the tail is one CHAR16.
      EXPECT_EQ (Progress, C16 (Configuration) + Configuration.size () - std::strlen (Item.RefusedAt));
    }

    EXPECT_EQ (mPrivate->NvData.LinkStatus, 0xAA) << "nothing of a refused configuration is taken";
    EXPECT_EQ (mPrivate->NvData.WakeOnLan, 0xAA) << "not taken, so not forced to N/A";
    EXPECT_EQ (Surroundings (), Around);
    EXPECT_TRUE (mModel->Model.EepromChecksumValid ());
  }
}

//
// Callback.
//

TEST_F (HiiConfigTest, ChangingThenChangedBlinksOnceAndClearsTheEntry) {
  UndiNVData  Edit = {};

  Edit.BlinkLedsSeconds = 3;
  Edit.LinkStatus       = 1;
  // The callback reads and writes the browser's copy of the block, so a form has to be open before
  // it is called.
  OpenBrowser (Edit);
  mModel->Model.ClearLedLog ();

  EFI_IFR_TYPE_VALUE  Value = {};
  Value.u16 = 3;
  uint64_t  Start = P ().NowUs ();
  EXPECT_EQ (Callback (EFI_BROWSER_ACTION_CHANGING, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, Value), EFI_SUCCESS);
  uint64_t  AfterChanging = P ().NowUs ();
  // The driver resets the value it was given, so that the entry on the page goes back to 0 after
  // the blink.
  EXPECT_EQ (Value.u16, 0);

  // Set again because CHANGING has just cleared it; with 0 left in it, the missing second blink
  // would prove nothing.
  Value.u16 = 3;
  EXPECT_EQ (Callback (EFI_BROWSER_ACTION_CHANGED, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, Value), EFI_SUCCESS);
  uint64_t  AfterChanged = P ().NowUs ();

  EXPECT_GE (AfterChanging - Start, 3000000u);
  EXPECT_LT (AfterChanging - Start, 3500000u);
  EXPECT_LT (AfterChanged - AfterChanging, 1000u) << "CHANGED after CHANGING does not blink again";
  // 3 s in steps of 200 ms make 15 steps; 12 leaves some room.
  EXPECT_GE (LedChanges (), 12u);
  EXPECT_EQ (Value.u16, 0);
  UndiNVData  Copy = BrowserBlock ();
  EXPECT_EQ (Copy.BlinkLedsSeconds, 0);
  EXPECT_EQ (Copy.LinkStatus, 1) << "the rest of the browser's copy is written back as read";
  P ().BrowserClose ();
}

TEST_F (HiiConfigTest, BrowserSendingOnlyChangedBlinksEveryTime) {
  OpenBrowser (UndiNVData{});
  // The flag is not reset between the rounds. A CHANGED that came without CHANGING must not
  // suppress the next one, which the second round would show.
  for (int Round = 0; Round < 2; Round++) {
    EFI_IFR_TYPE_VALUE  Value = {};
    Value.u16 = 2;
    uint64_t  Start = P ().NowUs ();
    EXPECT_EQ (Callback (EFI_BROWSER_ACTION_CHANGED, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, Value), EFI_SUCCESS);
    EXPECT_GE (P ().NowUs () - Start, 2000000u) << "round " << Round;
  }

  P ().BrowserClose ();
}

TEST_F (HiiConfigTest, CallbackBlinksAtMostFifteenSeconds) {
  struct Case {
    UINT16      Seconds;
    uint64_t    BlinkedUs;    ///< Virtual time the callback takes.
  };

  // 15 is the largest value that blinks. Larger ones are not cut down to 15 but skip the blink, up
  // to the largest 16-bit value.
  const Case  Cases[] = {
    { 15,     15000000 },
    { 16,     0        },
    { 0xFFFF, 0        },
  };

  OpenBrowser (UndiNVData{});
  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Seconds);
    for (EFI_BROWSER_ACTION Action : { EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED }) {
      // Cleared before each action, or the CHANGED of the 15 second case would be taken as the
      // second half of the CHANGING before it and not blink.
      mBlinkOnChanging = FALSE;
      EFI_IFR_TYPE_VALUE  Value = {};
      Value.u16 = Item.Seconds;
      uint64_t  Start = P ().NowUs ();
      EXPECT_EQ (Callback (Action, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, Value), EFI_SUCCESS);
      EXPECT_GE (P ().NowUs () - Start, Item.BlinkedUs);
      EXPECT_LT (P ().NowUs () - Start, Item.BlinkedUs + 500000u);
      EXPECT_EQ (Value.u16, 0) << "the entry is reset in any case";
      EXPECT_EQ (BrowserBlock ().BlinkLedsSeconds, 0);
    }
  }

  P ().BrowserClose ();
}

TEST_F (HiiConfigTest, CallbackActionsAndQuestions) {
  struct Case {
    EFI_BROWSER_ACTION    Action;
    EFI_QUESTION_ID       Question;
    UINT8                 Type;
    EFI_STATUS            Status;
  };

  // Opening and closing the form and a change of another question succeed without doing anything.
  // The blink question with an 8-bit type is refused, since the blink time is a 16-bit value.
  const Case  Cases[] = {
    { EFI_BROWSER_ACTION_RETRIEVE,         UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, EFI_UNSUPPORTED },
    { EFI_BROWSER_ACTION_FORM_OPEN,        UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, EFI_SUCCESS     },
    { EFI_BROWSER_ACTION_FORM_CLOSE,       UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, EFI_SUCCESS     },
    { EFI_BROWSER_ACTION_SUBMITTED,        UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, EFI_UNSUPPORTED },
    { EFI_BROWSER_ACTION_DEFAULT_STANDARD, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, EFI_UNSUPPORTED },
    { EFI_BROWSER_ACTION_CHANGED,          UNDI_QID_LINK_SPEED, EFI_IFR_TYPE_NUM_SIZE_8,  EFI_SUCCESS     },
    { EFI_BROWSER_ACTION_CHANGING,         UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_8,  EFI_UNSUPPORTED },
  };

  UndiNVData  Edit = {};
  // Neither field is 0, so a reset or a write to the browser's copy by one of these actions would
  // show.
  Edit.BlinkLedsSeconds = 7;
  Edit.LinkSpeed        = 4;
  OpenBrowser (Edit);
  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Action);
    EFI_IFR_TYPE_VALUE  Value = {};
    Value.u16 = 7;
    uint64_t  Start = P ().NowUs ();
    EXPECT_EQ (Callback (Item.Action, Item.Question, Item.Type, Value), Item.Status);
    // Virtual time moves when the driver waits, so an exact comparison is possible: even a short
    // blink would change it.
    EXPECT_EQ (P ().NowUs (), Start) << "no blink";
    EXPECT_EQ (Value.u16, 7);
    EXPECT_EQ (BrowserBlock ().BlinkLedsSeconds, 7);
    EXPECT_EQ (BrowserBlock ().LinkSpeed, 4);
  }

  P ().BrowserClose ();
}

TEST_F (HiiConfigTest, CallbackWithoutBrowserDataOrArguments) {
  EFI_IFR_TYPE_VALUE          Value = {};
  EFI_BROWSER_ACTION_REQUEST  Request;

  Value.u16 = 4;
  // No form is open in this test, so the callback finds no browser data and refuses instead of
  // blinking.
  EXPECT_EQ (Callback (EFI_BROWSER_ACTION_CHANGING, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, Value), EFI_UNSUPPORTED);
  // Called directly because the helper passes valid pointers for both the value and the request.
  EXPECT_EQ (mAccess->Callback (mAccess, EFI_BROWSER_ACTION_CHANGING, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, nullptr, &Request), EFI_INVALID_PARAMETER);
  EXPECT_EQ (mAccess->Callback (mAccess, EFI_BROWSER_ACTION_CHANGING, UNDI_QID_BLINK_LEDS, EFI_IFR_TYPE_NUM_SIZE_16, &Value, nullptr), EFI_INVALID_PARAMETER);
  // None of the refused calls may reset the entry, in contrast to a handled blink.
  EXPECT_EQ (Value.u16, 4);
}

//
// The number parser of the element walk.
//

class ConfigNumberParserTest : public TarnHost::PlatformTest {};

TEST_F (ConfigNumberParserTest, DigitsBecomeLittleEndianBytes) {
  struct Case {
    const char              *Text;
    UINTN                   Length;
    std::vector<UINT8>      Bytes;
  };

  // Parsing stops at the end of the string or at '&'. Two digits make a byte and the lowest byte
  // comes first: "ABC" has three digits and gives BC, then 0A. A character that is no hex digit
  // still counts towards the length and stands for 0, so "1G" gives 10. Seventeen digits need nine
  // bytes, so long numbers are not cut off at 64 bits.
  const std::vector<Case>  Cases = {
    { "",               0,  {}                   },
    { "&WIDTH=1",       0,  {}                   },
    { "7",              1,  { 0x07 }             },
    { "ABC",            3,  { 0xBC, 0x0A }       },
    { "1234&WIDTH=2",   4,  { 0x34, 0x12 }       },
    { "00ff",           4,  { 0xFF, 0x00 }       },
    { "G1",             2,  { 0x01 }             },
    { "1G",             2,  { 0x10 }             },
    { "0123456789abcdef0", 17, { 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00 } },
  };

  for (const Case &Item : Cases) {
    SCOPED_TRACE (Item.Text);
    std::u16string  Text  = U16 (Item.Text);
    UINT8           *Bytes = nullptr;
    // A marker, so that the length 0 of an empty number has to be written by the parser.
    UINTN           Length = 99;
    ASSERT_EQ (ParseHexNumber (C16 (Text), &Bytes, &Length), EFI_SUCCESS);
    EXPECT_EQ (Length, Item.Length);
    // An odd number of digits is rounded up to a whole byte: 17 digits give (17 + 1) / 2 = 9
    // bytes.
    EXPECT_EQ (std::vector<UINT8>(Bytes, Bytes + (Length + 1) / 2), Item.Bytes);
    // The caller owns the bytes, and the result is released in the same way for an empty number.
    FreePool (Bytes);
  }
}

TEST_F (ConfigNumberParserTest, NoMemoryForTheBytes) {
  std::u16string  Text   = U16 ("1234");
  UINT8           *Bytes = nullptr;
  UINTN           Length;

  // Makes the next pool allocation fail, which is the one for the parsed bytes.
  P ().FailNthCall (TarnHost::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (ParseHexNumber (C16 (Text), &Bytes, &Length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Bytes, nullptr);
}

TEST (ConfigNumberParser, HexDigits) {
  for (unsigned Char = 0; Char < 0x100; Char++) {
    // 0x77 is no possible digit value, so it shows whether the function left the output alone.
    UINT8    Nibble   = 0x77;
    BOOLEAN  IsDigit  = HexCharToNibble (static_cast<CHAR16>(Char), &Nibble);
    // Works the digit out independently of the driver; -1 stands for a character that must be
    // refused.
    int      Expected = (Char >= '0' && Char <= '9') ? int (Char - '0') :
                        (Char >= 'a' && Char <= 'f') ? int (Char - 'a' + 10) :
                        (Char >= 'A' && Char <= 'F') ? int (Char - 'A' + 10) : -1;
    EXPECT_EQ (IsDigit != FALSE, Expected >= 0) << Char;
    // For a refused character the output has to keep its old value, not just return FALSE.
    EXPECT_EQ (Nibble, (Expected >= 0) ? Expected : 0x77) << Char;
  }

  // The loop ends at 0xFF, so a character beyond one byte is tried separately.
  UINT8  Nibble = 0x77;
  EXPECT_FALSE (HexCharToNibble (0xFF10, &Nibble)) << "a fullwidth digit is no hex digit";
}

}
}
