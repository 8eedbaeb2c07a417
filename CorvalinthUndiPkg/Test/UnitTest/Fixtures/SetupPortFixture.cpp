/** @file
  The management fixture: a started model port.
**/

#include "SetupPortFixture.h"

namespace TarnUndiTest {

// Builds the started port that management tests run on and turns its HII strings and configuration
// into standard C++ strings. StartPort comes first, because the string helpers take their HII
// handles from the driver's record of a started port. BlockConfiguration puts the request together
// from ConfigHeader and a fixed block range. Text buffers returned by the HII calls are copied and
// then freed here, so callers own plain strings.
const char *const  SETUP_LANGUAGES[6] = { "en-US", "de-DE", "es-ES", "fr-FR", "ja-JP", "zh-Hans" };

TarnModel::ModelConfig
SetupPortTest::PortConfig (
  )
{
  TarnModel::ModelConfig  Config = TarnHost::DefaultModelConfig ();

  Config.VendorId          = 0x8088;
  Config.DeviceId          = 0x1001;
  Config.SubsystemVendorId = 0x8088;
  Config.SubsystemId       = 0x0042;
  return Config;
}

TarnHost::ModelPort &
SetupPortTest::StartPort (
  const TarnModel::ModelConfig  &Config,
  const TarnHost::PciLocation   &Location
  )
{
  TarnHost::ModelPort  &Model = AddPort (Config, Location);

  // EXPECT rather than ASSERT, since an ASSERT macro returns without a value and this function
  // must return a reference. After a failed start the caller still gets the model.
  EXPECT_EQ (Start (Model.Handle ()), EFI_SUCCESS);
  return Model;
}

std::string
SetupPortTest::PortString (
  UndiPrivateData  *Private,
  EFI_STRING_ID    Id,
  const char       *Language
  )
{
  EFI_STRING  Text = HiiGetString (Private->HiiHandle, Id, Language);

  if (Text == nullptr) {
    return "(unreadable)";
  }

  std::string  Result = Utf8Of (Text);
  FreePool (Text);
  return Result;
}

std::u16string
SetupPortTest::ConfigHeader (
  UndiPrivateData  *Private
  )
{
  std::u16string  Name   = U16 ("UndiNVData");
  EFI_STRING      Header = HiiConstructConfigHdr (&gUndiNVDataGuid, C16 (Name), Private->HiiDriverHandle);

  EXPECT_NE (Header, nullptr);
  std::u16string  Result (reinterpret_cast<char16_t *>(Header));
  FreePool (Header);
  return Result;
}

std::u16string
SetupPortTest::BlockConfiguration (
  UndiPrivateData   *Private,
  const UndiNVData  &Block
  )
{
  // Offset and width are hexadecimal in a configuration string: 0030 is 48 bytes, the whole block.
  std::u16string  Request = ConfigHeader (Private) + U16 ("&OFFSET=0&WIDTH=0030");
  EFI_STRING      Result  = nullptr;
  EFI_STRING      Progress;

  EXPECT_EQ (
    gHiiConfigRouting->BlockToConfig (
                         gHiiConfigRouting,
                         C16 (Request),
                         reinterpret_cast<const UINT8 *>(&Block),
                         sizeof (Block),
                         &Result,
                         &Progress
                         ),
    EFI_SUCCESS
    );
  std::u16string  Configuration (reinterpret_cast<char16_t *>(Result));
  FreePool (Result);
  return Configuration;
}

}
