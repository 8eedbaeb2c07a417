/** @file
  The management fixture: a started model port and text helpers.
**/

#include "SetupPortFixture.h"

namespace TarnUndiTest {

const char *const  SETUP_LANGUAGES[6] = { "en-US", "de-DE", "es-ES", "fr-FR", "ja-JP", "zh-Hans" };

std::u16string
U16 (
  const char  *Text
  )
{
  std::u16string  Out;

  for (const unsigned char *Byte = reinterpret_cast<const unsigned char *>(Text); *Byte != 0; ) {
    char16_t  Char;
    if (*Byte < 0x80) {
      Char = *Byte++;
    } else if ((*Byte & 0xE0) == 0xC0) {
      Char  = static_cast<char16_t>(((Byte[0] & 0x1F) << 6) | (Byte[1] & 0x3F));
      Byte += 2;
    } else {
      Char  = static_cast<char16_t>(((Byte[0] & 0x0F) << 12) | ((Byte[1] & 0x3F) << 6) | (Byte[2] & 0x3F));
      Byte += 3;
    }

    Out += Char;
  }

  return Out;
}

std::string
Utf8Of (
  const CHAR16  *Text
  )
{
  std::string  Out;

  for ( ; *Text != 0; Text++) {
    CHAR16  Char = *Text;
    if (Char < 0x80) {
      Out += static_cast<char>(Char);
    } else if (Char < 0x800) {
      Out += static_cast<char>(0xC0 | (Char >> 6));
      Out += static_cast<char>(0x80 | (Char & 0x3F));
    } else {
      Out += static_cast<char>(0xE0 | (Char >> 12));
      Out += static_cast<char>(0x80 | ((Char >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Char & 0x3F));
    }
  }

  return Out;
}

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
