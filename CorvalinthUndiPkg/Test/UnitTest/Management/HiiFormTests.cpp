/** @file
  The compiled setup page, read back from the built packages without looking
  at their sources: the form package's IFR opcodes rendered one per line and
  compared with the page as the product defines it, and the six string
  packages walked block by block.
**/

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnUndi.h"
#include "Fixtures/Utf16.h"

extern "C" {
#include <Guid/MdeModuleHii.h>
}

// Turns the built form and string arrays into plain data that GoogleTest can compare with literals
// kept here. For the form, ParseScope builds a tree of opcodes, Render walks it and OpText words
// each node, so a changed page shows up as a changed line of text. For the strings,
// WalkStringPackages yields one StringPackage per language, and four tests check order, wording,
// translation, column markers and chosen terms against it. Parse failures travel as text in an
// Error string, which the tests require to be empty before they use the result.
extern "C" unsigned char  UndiSetupFormBin[];
// Both arrays are declared without a bound, so sizeof cannot give their size. Their first four
// bytes hold it instead, as a UINT32 that counts itself as well.
extern "C" unsigned char  TarnUndiDxeStrings[];

namespace TarnUndiTest {
namespace {

/// One opcode and, when it opens a scope, the opcodes inside it.
struct IfrOp {
  // Points into UndiSetupFormBin and owns nothing; OpText casts it to the structure that belongs
  // to OpCode.
  const UINT8            *Raw;
  UINT8                  OpCode;
  // Whole opcode in bytes, the two header bytes included. The header keeps it in seven bits, so it
  // is at most 127.
  UINT8                  Length;
  // Empty for an opcode that opens no scope. The END that closes the scope is not stored here.
  std::vector<IfrOp>     Children;
};

/// Parses opcodes until the END that closes the enclosing scope, or until End.
bool
ParseScope (
  const UINT8         *&Cursor,
  const UINT8         *End,
  std::vector<IfrOp>  &Into,
  bool                InScope,
  std::string         &Error
  )
{
  // Cursor is a reference shared by every level of the recursion: a nested call leaves it just
  // behind its END, and the caller goes on from there with the next sibling.
  while (Cursor < End) {
    const auto  *Header = reinterpret_cast<const EFI_IFR_OP_HEADER *>(Cursor);
    // A length below the two header bytes must be refused, because a length of 0 would leave
    // Cursor in place and the loop would never end. The second test keeps the opcode inside the
    // package.
    if ((Header->Length < sizeof (EFI_IFR_OP_HEADER)) || (Cursor + Header->Length > End)) {
      Error = "opcode length out of the package";
      return false;
    }

    IfrOp  Op{ Cursor, Header->OpCode, Header->Length, {} };
    Cursor += Header->Length;
    // END is consumed but never added to Into, so the listing shows a closed scope by its
    // indentation alone.
    if (Op.OpCode == EFI_IFR_END_OP) {
      // The outermost call has no scope to close, so an END there means the scopes are out of
      // balance.
      if (!InScope) {
        Error = "END without a scope";
        return false;
      }

      return true;
    }

    // The children have to be parsed before push_back, which stores a copy of Op; a node pushed
    // first would stay without them. Error is already set by the nested call when it fails.
    if (Header->Scope && !ParseScope (Cursor, End, Op.Children, true, Error)) {
      return false;
    }

    Into.push_back (Op);
  }

  // Running out of bytes is the normal end for the outermost call, but inside a scope it means
  // that the closing END is absent.
  if (InScope) {
    Error = "scope not closed";
    return false;
  }

  return true;
}

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it behind the declarator of a function
// definition.
std::string
Format (
  const char  *Fmt,
  ...
  ) __attribute__ ((format (printf, 1, 2)));

std::string
Format (
  const char  *Fmt,
  ...
  )
{
  // vsnprintf cuts the text at 255 characters and a terminator instead of writing past the buffer.
  // A line that may grow beyond that has to be joined from several results, as OpText does with
  // the class GUIDs.
  char     Buffer[256];
  va_list  Args;

  va_start (Args, Fmt);
  vsnprintf (Buffer, sizeof (Buffer), Fmt, Args);
  va_end (Args);
  return Buffer;
}

/// A GUID inside the package, where it need not be aligned.
std::string
GuidText (
  const void  *Where
  )
{
  EFI_GUID  Guid;

  std::memcpy (&Guid, Where, sizeof (Guid));
  // The first two bytes of Data4 form the fourth group and the other six the fifth, which is the
  // usual registry layout and the one used in the expected listing.
  return Format (
           "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           Guid.Data1,
           Guid.Data2,
           Guid.Data3,
           Guid.Data4[0],
           Guid.Data4[1],
           Guid.Data4[2],
           Guid.Data4[3],
           Guid.Data4[4],
           Guid.Data4[5],
           Guid.Data4[6],
           Guid.Data4[7]
           );
}

// Words the header shared by NUMERIC, ONE_OF and STRING. VarStoreInfo is a union of a name id and
// an offset; reading the offset fits these questions, which the expected page keeps in the buffer
// store 0x1234.
std::string
QuestionText (
  const EFI_IFR_QUESTION_HEADER  &Question
  )
{
  return Format (
           "prompt=%u help=%u qid=0x%04X varstore=0x%04X offset=0x%02X qflags=0x%02X",
           Question.Header.Prompt,
           Question.Header.Help,
           Question.QuestionId,
           Question.VarStoreId,
           Question.VarStoreInfo.VarOffset,
           Question.Flags
           );
}

/// Minimum, maximum and step of a numeric or one-of, by its storage size.
std::string
RangeText (
  UINT8                 Flags,
  const MINMAXSTEP_DATA &Data
  )
{
  // The low two bits of the flags choose the union member, and the other bits concern the display.
  // For example, flags 0x11 give size code 1, so the UINT16 member is read, while 0x10 gives code
  // 0 and the UINT8 member.
  switch (Flags & EFI_IFR_NUMERIC_SIZE) {
    case EFI_IFR_NUMERIC_SIZE_1:
      return Format ("min=%u max=%u step=%u", Data.u8.MinValue, Data.u8.MaxValue, Data.u8.Step);
    case EFI_IFR_NUMERIC_SIZE_2:
      return Format ("min=%u max=%u step=%u", Data.u16.MinValue, Data.u16.MaxValue, Data.u16.Step);
    default:
      // Four- and eight-byte ranges end up here. The text occurs nowhere in the expected listing,
      // so such a question makes the comparison fail visibly.
      return "range of an unexpected size";
  }
}

// Words the value of an option or a default. The type code decides which union member is valid, so
// a type without a case is printed as its number and the value is not read.
std::string
ValueText (
  UINT8                     Type,
  const EFI_IFR_TYPE_VALUE  &Value
  )
{
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
      return Format ("UINT8 %u", Value.u8);
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return Format ("UINT16 %u", Value.u16);
    // The opcode itself carries no value for this type: it comes from a nested VALUE opcode, whose
    // expression is listed below the DEFAULT line.
    case EFI_IFR_TYPE_OTHER:
      return "OTHER";
    default:
      return Format ("type %u", Type);
  }
}

/// Opcodes that are part of an expression: their scopes carry no structure, so they are listed flat.
bool
IsExpressionOp (
  UINT8  OpCode
  )
{
  // Lists the expression opcodes that the page uses. A new one that opens a scope has to be added
  // here, or Render indents what follows it one level too deep.
  switch (OpCode) {
    case EFI_IFR_TRUE_OP:
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_QUESTION_REF1_OP:
    case EFI_IFR_UINT64_OP:
    case EFI_IFR_EQUAL_OP:
    case EFI_IFR_CONDITIONAL_OP:
      return true;
    default:
      return false;
  }
}

std::string
OpText (
  const IfrOp  &Op
  )
{
  // Each case reads the opcode through its own IFR structure. Those structures are byte-packed, so
  // Raw may have any alignment, but the choice of structure rests on OpCode alone; apart from GUID
  // and REF, the length is not compared with the structure size.
  switch (Op.OpCode) {
    case EFI_IFR_FORM_SET_OP: {
      const auto  *FormSet = reinterpret_cast<const EFI_IFR_FORM_SET *>(Op.Raw);
      std::string Text     = Format ("FORM_SET guid=%s title=%u help=%u", GuidText (&FormSet->Guid).c_str (), FormSet->FormSetTitle, FormSet->Help);
      // The class GUIDs are not members of the structure but follow directly behind it, and the
      // low two bits of Flags give their number, from 0 to 3. The expected form set has one.
      const UINT8  *Classes = reinterpret_cast<const UINT8 *>(FormSet + 1);
      for (UINT8 Index = 0; Index < (FormSet->Flags & 0x3); Index++) {
        Text += " class=" + GuidText (Classes + Index * sizeof (EFI_GUID));
      }

      return Text;
    }

    case EFI_IFR_GUID_OP: {
      const auto  *Class = reinterpret_cast<const EFI_IFR_GUID_CLASS *>(Op.Raw);
      // Vendors share the GUID opcode, so the fields behind the GUID mean something only when both
      // the length and the Tiano GUID match. Class and subclass opcodes have the same layout and
      // differ in ExtendOpCode, hence the two expected lines with extend=3 and extend=4.
      if ((Op.Length == sizeof (EFI_IFR_GUID_CLASS)) && (GuidText (&Class->Guid) == GuidText (&gEfiIfrTianoGuid))) {
        return Format ("TIANO_GUID extend=%u value=0x%04X", Class->ExtendOpCode, Class->Class);
      }

      return "GUID " + GuidText (&Class->Guid);
    }

    case EFI_IFR_DEFAULTSTORE_OP: {
      const auto  *Store = reinterpret_cast<const EFI_IFR_DEFAULTSTORE *>(Op.Raw);
      return Format ("DEFAULTSTORE id=%u name=%u", Store->DefaultId, Store->DefaultName);
    }

    case EFI_IFR_VARSTORE_OP: {
      const auto  *Store = reinterpret_cast<const EFI_IFR_VARSTORE *>(Op.Raw);
      // The store name is a zero-terminated ASCII string inside the opcode, unlike the titles,
      // which are string ids. The temporary from GuidText lives until the end of the full
      // expression, so its c_str stays valid during Format.
      return Format ("VARSTORE guid=%s id=0x%04X size=%u name=%s", GuidText (&Store->Guid).c_str (), Store->VarStoreId, Store->Size, reinterpret_cast<const char *>(Store->Name));
    }

    case EFI_IFR_FORM_OP: {
      const auto  *Form = reinterpret_cast<const EFI_IFR_FORM *>(Op.Raw);
      return Format ("FORM id=0x%04X title=%u", Form->FormId, Form->FormTitle);
    }

    case EFI_IFR_REF_OP: {
      const auto  *Ref = reinterpret_cast<const EFI_IFR_REF *>(Op.Raw);
      // Longer forms of REF use the same opcode and append further fields. They get a suffix, so a
      // link that gains such a field no longer equals the expected line. No offset is printed
      // here, as the link on the page has varstore 0 and stores nothing.
      return Format (
               "REF prompt=%u help=%u qid=0x%04X varstore=0x%04X qflags=0x%02X form=0x%04X",
               Ref->Question.Header.Prompt,
               Ref->Question.Header.Help,
               Ref->Question.QuestionId,
               Ref->Question.VarStoreId,
               Ref->Question.Flags,
               Ref->FormId
               ) + ((Op.Length == sizeof (EFI_IFR_REF)) ? "" : " (longer REF)");
    }

    case EFI_IFR_TEXT_OP: {
      const auto  *Text = reinterpret_cast<const EFI_IFR_TEXT *>(Op.Raw);
      return Format ("TEXT %u / %u / %u", Text->Statement.Prompt, Text->Statement.Help, Text->TextTwo);
    }

    case EFI_IFR_NUMERIC_OP: {
      const auto  *Numeric = reinterpret_cast<const EFI_IFR_NUMERIC *>(Op.Raw);
      return "NUMERIC " + QuestionText (Numeric->Question) + Format (" flags=0x%02X ", Numeric->Flags) + RangeText (Numeric->Flags, Numeric->data);
    }

    case EFI_IFR_ONE_OF_OP: {
      const auto  *OneOf = reinterpret_cast<const EFI_IFR_ONE_OF *>(Op.Raw);
      return "ONE_OF " + QuestionText (OneOf->Question) + Format (" flags=0x%02X ", OneOf->Flags) + RangeText (OneOf->Flags, OneOf->data);
    }

    case EFI_IFR_STRING_OP: {
      const auto  *String = reinterpret_cast<const EFI_IFR_STRING *>(Op.Raw);
      return "STRING " + QuestionText (String->Question) + Format (" min=%u max=%u flags=0x%02X", String->MinSize, String->MaxSize, String->Flags);
    }

    case EFI_IFR_ONE_OF_OPTION_OP: {
      const auto  *Option = reinterpret_cast<const EFI_IFR_ONE_OF_OPTION *>(Op.Raw);
      // The size bits are masked out because ValueText already names the type. What remains is
      // mainly the default mark: 0x10 on option 32 makes it the default of its ONE_OF, which
      // therefore has no DEFAULT opcode.
      return Format ("OPTION text=%u flags=0x%02X ", Option->Option, Option->Flags & ~EFI_IFR_NUMERIC_SIZE) + ValueText (Option->Type, Option->Value);
    }

    case EFI_IFR_DEFAULT_OP: {
      const auto  *Default = reinterpret_cast<const EFI_IFR_DEFAULT *>(Op.Raw);
      return Format ("DEFAULT id=%u ", Default->DefaultId) + ValueText (Default->Type, Default->Value);
    }

    case EFI_IFR_VALUE_OP:
      return "VALUE";
    case EFI_IFR_SUPPRESS_IF_OP:
      return "SUPPRESS_IF";
    case EFI_IFR_GRAY_OUT_IF_OP:
      return "GRAY_OUT_IF";
    case EFI_IFR_TRUE_OP:
      return "TRUE";
    case EFI_IFR_EQUAL_OP:
      return "EQUAL";
    case EFI_IFR_CONDITIONAL_OP:
      return "CONDITIONAL";
    case EFI_IFR_EQ_ID_VAL_OP: {
      const auto  *EqIdVal = reinterpret_cast<const EFI_IFR_EQ_ID_VAL *>(Op.Raw);
      return Format ("EQ_ID_VAL qid=0x%04X value=%u", EqIdVal->QuestionId, EqIdVal->Value);
    }

    case EFI_IFR_QUESTION_REF1_OP: {
      const auto  *Ref = reinterpret_cast<const EFI_IFR_QUESTION_REF1 *>(Op.Raw);
      return Format ("QUESTION_REF1 qid=0x%04X", Ref->QuestionId);
    }

    case EFI_IFR_UINT64_OP: {
      const auto  *Value = reinterpret_cast<const EFI_IFR_UINT64 *>(Op.Raw);
      // UINT64 is not the same basic type on every platform, so the cast makes the argument fit
      // %llu.
      return Format ("UINT64 %llu", static_cast<unsigned long long>(Value->Value));
    }

    default:
      // An opcode without a case still gets a line with its number and length. Dropping it
      // silently would let an unexpected addition to the page pass the comparison.
      return Format ("OPCODE 0x%02X length %u", Op.OpCode, Op.Length);
  }
}

// Appends the tree to Out depth first, which is the order of the opcodes in the package.
void
Render (
  const std::vector<IfrOp>  &Ops,
  int                       Depth,
  std::string               &Out
  )
{
  for (const IfrOp &Op : Ops) {
    Out += std::string (Depth * 2, ' ') + OpText (Op) + "\n";
    // Children of an expression opcode stay at its depth. In the default of question 0x1109, the
    // operands from QUESTION_REF1 to CONDITIONAL thus line up in one column in evaluation order,
    // whichever of them opened the scope.
    Render (Op.Children, IsExpressionOp (Op.OpCode) ? Depth : Depth + 1, Out);
  }
}

/// The form package as text, one opcode per line, two spaces per scope level.
std::string
RenderFormPackage (
  std::string  &Error
  )
{
  UINT32  ArrayLength;

  // Copied rather than read through a UINT32 pointer, since a byte array need not be aligned for
  // one.
  std::memcpy (&ArrayLength, UndiSetupFormBin, sizeof (ArrayLength));
  const auto  *Package = reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(UndiSetupFormBin + sizeof (UINT32));
  if (Package->Type != EFI_HII_PACKAGE_FORMS) {
    Error = "not a form package";
    return "";
  }

  // The prefix counts its own four bytes, while the package length counts from the package header.
  // The two must agree exactly, so bytes after the package are refused as well.
  if (ArrayLength != sizeof (UINT32) + Package->Length) {
    Error = "array length does not match the package length";
    return "";
  }

  const UINT8         *Cursor = reinterpret_cast<const UINT8 *>(Package + 1);
  std::vector<IfrOp>  Ops;
  // Parsing starts behind the package header with InScope false, so the form set has to close
  // itself before the package ends. On failure Error tells why and the listing is empty.
  if (!ParseScope (Cursor, reinterpret_cast<const UINT8 *>(Package) + Package->Length, Ops, false, Error)) {
    return "";
  }

  std::string  Out;
  Render (Ops, 0, Out);
  return Out;
}

/// The setup page as the product defines it.
const char  *const  mExpectedForm =
  "FORM_SET guid=25FD9F0B-A3EF-4788-A40C-81849D178A6C title=2 help=3 class=93039971-8545-4B04-B45E-32EB8326040E\n"
  "  TIANO_GUID extend=3 value=0x0004\n"
  "  TIANO_GUID extend=4 value=0x0000\n"
  "  DEFAULTSTORE id=0 name=0\n"
  "  DEFAULTSTORE id=1 name=0\n"
  "  VARSTORE guid=E2C85968-6906-4B27-9D09-3343AF064676 id=0x1234 size=48 name=UndiNVData\n"
  "  FORM id=0x0001 title=4\n"
  "    REF prompt=27 help=28 qid=0x0001 varstore=0x0000 qflags=0x00 form=0x1235\n"
  "    TEXT 48 / 48 / 48\n"
  "    NUMERIC prompt=25 help=26 qid=0x110A varstore=0x1234 offset=0x2E qflags=0x04 flags=0x11 min=0 max=15 step=0\n"
  "      DEFAULT id=0 UINT16 0\n"
  "    TEXT 48 / 48 / 48\n"
  "    TEXT 22 / 24 / 23\n"
  "    TEXT 13 / 15 / 14\n"
  "    TEXT 45 / 44 / 46\n"
  "    TEXT 16 / 18 / 17\n"
  "    TEXT 19 / 21 / 20\n"
  "    TEXT 10 / 12 / 11\n"
  "    TEXT 48 / 48 / 48\n"
  "    GRAY_OUT_IF\n"
  "      TRUE\n"
  "      ONE_OF prompt=40 help=41 qid=0x1104 varstore=0x1234 offset=0x09 qflags=0x00 flags=0x10 min=0 max=1 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x1104\n"
  "        OPTION text=42 flags=0x00 UINT8 0\n"
  "        OPTION text=43 flags=0x00 UINT8 1\n"
  "    TEXT 48 / 48 / 48\n"
  "    TEXT 5 / 7 / 6\n"
  "    SUPPRESS_IF\n"
  "      TRUE\n"
  "      NUMERIC prompt=48 help=48 qid=0x1407 varstore=0x1234 offset=0x08 qflags=0x01 flags=0x10 min=0 max=1 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x1407\n"
  "    SUPPRESS_IF\n"
  "      EQ_ID_VAL qid=0x1407 value=0\n"
  "      GRAY_OUT_IF\n"
  "        TRUE\n"
  "        STRING prompt=8 help=9 qid=0x1106 varstore=0x1234 offset=0x0A qflags=0x00 min=17 max=17 flags=0x00\n"
  "          DEFAULT id=0 OTHER\n"
  "            VALUE\n"
  "              QUESTION_REF1 qid=0x1106\n"
  "  FORM id=0x1235 title=29\n"
  "    TEXT 48 / 48 / 48\n"
  "    TEXT 48 / 48 / 48\n"
  "    SUPPRESS_IF\n"
  "      TRUE\n"
  "      NUMERIC prompt=48 help=48 qid=0x0002 varstore=0x1234 offset=0x03 qflags=0x00 flags=0x10 min=0 max=1 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x0002\n"
  "    GRAY_OUT_IF\n"
  "      EQ_ID_VAL qid=0x0002 value=0\n"
  "      ONE_OF prompt=30 help=31 qid=0x1108 varstore=0x1234 offset=0x04 qflags=0x00 flags=0x10 min=0 max=6 step=0\n"
  "        OPTION text=32 flags=0x10 UINT8 0\n"
  "        SUPPRESS_IF\n"
  "          EQ_ID_VAL qid=0x0002 value=0\n"
  "          OPTION text=33 flags=0x00 UINT8 4\n"
  "          OPTION text=34 flags=0x00 UINT8 6\n"
  "    SUPPRESS_IF\n"
  "      TRUE\n"
  "      NUMERIC prompt=48 help=48 qid=0x0003 varstore=0x1234 offset=0x05 qflags=0x01 flags=0x10 min=0 max=1 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x0003\n"
  "      NUMERIC prompt=48 help=48 qid=0x1182 varstore=0x1234 offset=0x07 qflags=0x01 flags=0x10 min=0 max=2 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x1182\n"
  "    GRAY_OUT_IF\n"
  "      EQ_ID_VAL qid=0x0003 value=0\n"
  "      ONE_OF prompt=35 help=36 qid=0x1109 varstore=0x1234 offset=0x06 qflags=0x00 flags=0x10 min=0 max=2 step=0\n"
  "        DEFAULT id=0 OTHER\n"
  "          VALUE\n"
  "            QUESTION_REF1 qid=0x0003\n"
  "            UINT64 1\n"
  "            EQUAL\n"
  "            UINT64 2\n"
  "            QUESTION_REF1 qid=0x1182\n"
  "            CONDITIONAL\n"
  "        SUPPRESS_IF\n"
  "          EQ_ID_VAL qid=0x0003 value=0\n"
  "          OPTION text=38 flags=0x00 UINT8 0\n"
  "          OPTION text=37 flags=0x00 UINT8 1\n"
  "        SUPPRESS_IF\n"
  "          EQ_ID_VAL qid=0x0003 value=1\n"
  "          OPTION text=39 flags=0x00 UINT8 2\n";

// Any difference in order, nesting, ids, offsets or ranges fails here as a difference of text
// lines. The offsets also tie the page to its 48-byte store: the 17-character string at 0x0A takes
// 18 CHAR16 with its terminator, 36 bytes, which leads to 0x2E; the two-byte numeric there ends at
// 48. A change to that layout needs a matching change in the listing.
TEST (SetupFormPackage, OpcodesMatchThePageDefinition) {
  std::string  Error;
  std::string  Listing = RenderFormPackage (Error);

  ASSERT_EQ (Error, "");
  EXPECT_EQ (Listing, mExpectedForm);
}

//
// String packages.
//

struct StringPackage {
  // Tag stored in the package header, such as "de-DE".
  std::string                  Language;
  // Id of the string that holds the language's own name; the tests expect 1, which is the first
  // entry of Strings.
  EFI_STRING_ID                LanguageName;
  // True when all entries of the header's LanguageWindow are zero.
  bool                         WindowClear;
  std::vector<std::u16string>  Strings;      ///< Index 0 is string id 1.
  // Trouble inside this one package; empty when it was read to its end. Strings then holds just
  // the texts found before the trouble.
  std::string                  Error;
};

// Reads the packages in array order and keeps two kinds of failure apart. A wrong type or length
// goes to the caller's Error and ends the walk, as the next package can no longer be found;
// trouble among the blocks goes to Package.Error, and the walk continues with the next language.
std::vector<StringPackage>
WalkStringPackages (
  std::string  &Error
  )
{
  std::vector<StringPackage>  Packages;
  UINT32                      ArrayLength;

  std::memcpy (&ArrayLength, TarnUndiDxeStrings, sizeof (ArrayLength));
  const UINT8  *Cursor = TarnUndiDxeStrings + sizeof (UINT32);
  // ArrayLength includes the prefix, so the end is counted from the start of the array and not
  // from the first package.
  const UINT8  *End    = TarnUndiDxeStrings + ArrayLength;

  while (Cursor < End) {
    EFI_HII_STRING_PACKAGE_HDR  Header;
    std::memcpy (&Header, Cursor, sizeof (Header));
    // An end package would be refused too: the array has to hold string packages up to its last
    // byte.
    if ((Header.Header.Type != EFI_HII_PACKAGE_STRINGS) || (Cursor + Header.Header.Length > End)) {
      Error = "not a string package, or longer than the array";
      return Packages;
    }

    StringPackage  Package;
    // The tag has variable length and the structure declares just its first character, so it is
    // read from the array and not from the copied Header.
    Package.Language     = reinterpret_cast<const char *>(Cursor + OFFSET_OF (EFI_HII_STRING_PACKAGE_HDR, Language));
    Package.LanguageName = Header.LanguageName;
    Package.WindowClear  = true;
    for (CHAR16 Window : Header.LanguageWindow) {
      Package.WindowClear = Package.WindowClear && (Window == 0);
    }

    // With equal values the blocks start right behind the header, with no gap between them. When
    // they differ, the error is recorded and the block loop below does not run.
    if (Header.HdrSize != Header.StringInfoOffset) {
      Package.Error = "string information does not follow the header";
    }

    const UINT8  *Block       = Cursor + Header.StringInfoOffset;
    const UINT8  *PackageEnd  = Cursor + Header.Header.Length;
    // A string id is not stored anywhere: it follows from the position of the block, counted from
    // 1. This is why the walk stops at the first block it does not know.
    while ((Block < PackageEnd) && Package.Error.empty ()) {
      if (*Block == EFI_HII_SIBT_END) {
        Block++;
        break;
      }

      // Skip, duplicate and font blocks exist in the format, and some of them would shift or
      // repeat ids. Accepting just plain UCS-2 blocks keeps Strings[Id - 1] equal to the text of
      // Id.
      if (*Block != EFI_HII_SIBT_STRING_UCS2) {
        Package.Error = "block of type " + std::to_string (*Block);
        break;
      }

      std::u16string  Text;
      // Starts behind the type byte and moves one 16-bit character at a time. The address may be
      // odd, hence the memcpy. A text that begins with its terminator is stored as an empty
      // string, which keeps the ids behind it in place.
      for (Block++; ; Block += 2) {
        char16_t  Char;
        std::memcpy (&Char, Block, sizeof (Char));
        if (Char == 0) {
          Block += 2;
          break;
        }

        Text += Char;
      }

      Package.Strings.push_back (Text);
    }

    // The end block has to be the last byte of the package. Leaving the loop without having met
    // one at that position is noticed here or by the string count in the tests.
    if (Package.Error.empty () && (Block != PackageEnd)) {
      Package.Error = "bytes after the end block";
    }

    Packages.push_back (Package);
    // Moves on by the length from the header, not by Block, so a package with an error does not
    // disturb the next one.
    Cursor = PackageEnd;
  }

  return Packages;
}

// Converts to UTF-8 so that texts compare with ordinary literals and print readably in failure
// messages. Just a pointer is passed on, which suits these texts because WalkStringPackages ends
// them at the first zero.
std::string
Utf8 (
  const std::u16string  &Text
  )
{
  return Utf8Of (reinterpret_cast<const CHAR16 *>(Text.c_str ()));
}

/// The en-US texts of ids 1 to 48.
const char  *const  mEnglish[48] = {
  "English (United States)",
  "Zeltan Arvo Network Connection",
  "Configure 10 Gigabit Ethernet device parameters.",
  "Main Configuration Page",
  "MAC Address",
  "%02x:%02x:%02x:%02x:%02x:%02x",
  "Factory default MAC address of Ethernet port.",
  "Virtual MAC Address",
  "Programmatically assignable MAC address for port.",
  "PCI Address",
  "        ",
  "PCI device location.",
  "Adapter PBA",
  "%s",
  "A Printed Board Assembly (PBA) number is a unique code used to identify a printed board assembly.",
  "Chip Type",
  "Unknown Controller",
  "Network controller part number.",
  "PCI Device ID",
  "%04x",
  "PCI Device ID of this device",
  "UEFI Driver",
  "%s",
  "UEFI driver name and version number",
  "Blink LEDs",
  "Blink LEDs for a duration up to 15 seconds",
  "NIC Configuration",
  "Click to configure the network device port.",
  "NIC Configuration",
  "Link Speed",
  "Specifies the port speed used for the selected boot protocol.",
  "Auto Negotiated",
  "100 Mbps Full",
  "1000 Mbps Full",
  "Wake On LAN",
  "Enables power on of the system via LAN. Note that configuring Wake on LAN in the operating system does not change the value of this setting, but does override the behavior of Wake on LAN in OS controlled power states.",
  "Enabled",
  "Disabled",
  "N/A",
  "Link Status",
  "Link Status",
  "Disconnected",
  "Connected",
  "Official product name of this device.",
  "Device Name",
  "Zeltan Mirefell device name",
  "",
  "",
};

/// Ids whose text is the same in every language: the format strings, the eight spaces, the empty strings.
constexpr UINTN  mFixedIds[] = { 6, 11, 14, 20, 23, 47, 48 };

// Tells whether a text is exempt from the translation count; the same ids are compared with
// English in each language by the first string test.
bool
IsFixedId (
  UINTN  Id
  )
{
  for (UINTN Fixed : mFixedIds) {
    if (Fixed == Id) {
      return true;
    }
  }

  return false;
}

// Checks the frame that the other string tests index into: package order, tags and 48 texts in
// each. The fixed ids must equal English because format strings and blanks are not translated; a
// changed "%02x" would alter what the line can show.
TEST (SetupStringPackages, SixLanguagesOfFortyEightPlainStrings) {
  std::string                 Error;
  std::vector<StringPackage>  Packages = WalkStringPackages (Error);

  ASSERT_EQ (Error, "");
  const char  *const  Languages[] = { "en-US", "de-DE", "es-ES", "fr-FR", "ja-JP", "zh-Hans" };
  const char  *const  Names[]     = {
    "English (United States)", "Deutsch (Deutschland)", "español (España)", "français (France)", "日本語 (日本)", "中文(简体)"
  };

  // Fatal on purpose: Languages and Names have six entries, and the loop indexes them by package.
  ASSERT_EQ (Packages.size (), 6u);
  for (size_t Index = 0; Index < Packages.size (); Index++) {
    const StringPackage  &Package = Packages[Index];
    SCOPED_TRACE (Package.Language);
    EXPECT_EQ (Package.Language, Languages[Index]);
    EXPECT_EQ (Package.Error, "");
    EXPECT_EQ (Package.LanguageName, 1);
    EXPECT_TRUE (Package.WindowClear);
    // Also fatal, since the lines below reach up to index 47.
    ASSERT_EQ (Package.Strings.size (), 48u);
    EXPECT_EQ (Utf8 (Package.Strings[0]), Names[Index]);
    for (UINTN Id : mFixedIds) {
      EXPECT_EQ (Utf8 (Package.Strings[Id - 1]), mEnglish[Id - 1]) << "string " << Id;
    }
  }
}

TEST (SetupStringPackages, EnglishTextsAndTranslationsOfTheRest) {
  std::string                 Error;
  std::vector<StringPackage>  Packages = WalkStringPackages (Error);

  ASSERT_EQ (Error, "");
  ASSERT_EQ (Packages.size (), 6u);
  for (UINTN Id = 1; Id <= 48; Id++) {
    EXPECT_EQ (Utf8 (Packages[0].Strings[Id - 1]), mEnglish[Id - 1]) << "en-US string " << Id;
  }

  //
  // A language that is a copy of English shows up as many identical texts;
  // a few short ones (product words) may legitimately stay the same.
  //
  for (size_t Index = 1; Index < Packages.size (); Index++) {
    const StringPackage  &Package = Packages[Index];
    UINTN                Translated = 0;
    UINTN                Translatable = 0;

    // Id 1 is the language name, which the test above checks, and 47 and 48 are empty. That leaves
    // 45 ids, of which 6, 11, 14, 20 and 23 are fixed, so 40 texts count as translatable.
    for (UINTN Id = 2; Id <= 46; Id++) {
      if (IsFixedId (Id)) {
        continue;
      }

      Translatable++;
      EXPECT_FALSE (Package.Strings[Id - 1].empty ()) << Package.Language << " string " << Id;
      if (Package.Strings[Id - 1] != Packages[0].Strings[Id - 1]) {
        Translated++;
      }
    }

    // With 40 translatable texts, at least 38 have to differ from English.
    EXPECT_GE (Translated, Translatable - 2) << Package.Language;
  }
}

constexpr char16_t  NARROW = 0xFFF0;    ///< The form browser's NARROW_CHAR: one column a character from here on.
constexpr char16_t  WIDE   = 0xFFF1;    ///< Its WIDE_CHAR: two columns a character from here on.

/// A character that a terminal shows two columns wide: CJK ideographs, kana, Hangul, full-width forms.
bool
TakesTwoColumns (
  char16_t  Char
  )
{
  // Judges one UTF-16 unit at a time. For example, U+65E5 lies in the range 2E80 to A4CF and is
  // wide, while U+00E9 is in none. The range ending at U+FF60 stops just before the half-width
  // katakana, which take one column.
  return ((Char >= 0x1100) && (Char <= 0x115F)) || ((Char >= 0x2E80) && (Char <= 0xA4CF)) ||
         ((Char >= 0xAC00) && (Char <= 0xD7A3)) || ((Char >= 0xF900) && (Char <= 0xFAFF)) ||
         ((Char >= 0xFE30) && (Char <= 0xFE4F)) || ((Char >= 0xFF00) && (Char <= 0xFF60)) ||
         ((Char >= 0xFFE0) && (Char <= 0xFFE6));
}

/// A text as it is shown, without the width markers.
std::string
Shown (
  const std::u16string  &Text
  )
{
  // Removes the markers so that expected texts can be written as a reader sees them; the markers
  // themselves are checked by the test below.
  std::u16string  Visible;

  for (char16_t Char : Text) {
    if ((Char != NARROW) && (Char != WIDE)) {
      Visible += Char;
    }
  }

  return Utf8 (Visible);
}

TEST (SetupStringPackages, CjkTextsMarkEveryWideCharacter) {
  // The form browser wraps prompts and help texts by columns, and counts a
  // character as two only between WIDE_CHAR and NARROW_CHAR: unmarked CJK
  // text runs past the help pane.
  std::string                 Error;
  std::vector<StringPackage>  Packages = WalkStringPackages (Error);

  ASSERT_EQ (Error, "");
  for (const StringPackage &Package : Packages) {
    // Starts at id 2, because the language name is stored without markers: the first string test
    // compares it directly with an unmarked literal.
    for (UINTN Id = 2; Id <= Package.Strings.size (); Id++) {
      // Every string starts narrow, whatever the one before it ended with. A marker changes the
      // state and takes no column itself, so it is not judged.
      bool  Wide = false;
      for (char16_t Char : Package.Strings[Id - 1]) {
        if ((Char == WIDE) || (Char == NARROW)) {
          Wide = (Char == WIDE);
          continue;
        }

        // Fails in both directions: for a wide character outside a marked run, and for a narrow
        // one, such as a Latin letter or a plain space, inside it. The European packages pass
        // through the same check and so must hold no wide run with narrow text.
        EXPECT_EQ (Wide, TakesTwoColumns (Char)) << Package.Language << " string " << Id << ": \"" << Shown (Package.Strings[Id - 1])
                                                 << "\" at U+" << std::hex << unsigned (Char);
      }
    }
  }
}

TEST (SetupStringPackages, TermsAsNativeReadersUseThem) {
  struct Case {
    size_t           Package;    ///< Index in package order: en-US, de-DE, es-ES, fr-FR, ja-JP, zh-Hans.
    EFI_STRING_ID    Id;
    const char       *Text;
  };

  const Case  Cases[] = {
    { 1, 39, "n. v."                                      },    // not "k. A.", which answers a survey
    { 2, 17, "Controladora desconocida"                   },    // the chip is la controladora ...
    { 2, 18, "Número de pieza de la controladora de red." },
    { 2, 22, "Controlador UEFI"                           },    // ... the UEFI driver el controlador
    { 4, 42, "未接続"                                     },    // states, not the actions 切断 and 接続
    { 4, 43, "接続済み"                                   },
  };

  std::string                 Error;
  std::vector<StringPackage>  Packages = WalkStringPackages (Error);

  ASSERT_EQ (Error, "");
  ASSERT_EQ (Packages.size (), 6u);
  for (const Case &Item : Cases) {
    // Compares through Shown because the Japanese texts carry width markers that the literals
    // leave out. Ids count from 1, hence the index one lower.
    EXPECT_EQ (Shown (Packages[Item.Package].Strings[Item.Id - 1]), Item.Text) << Packages[Item.Package].Language << " string " << Item.Id;
  }

  // The operating system's setting takes precedence; "außer Kraft setzen" would say it nullifies.
  std::string  WakeOnLanHelp = Shown (Packages[1].Strings[35]);
  // Index 35 is id 36, the help of Wake On LAN, in de-DE. One phrase is required and another ruled
  // out, so the rest of the sentence can be reworded without touching the test.
  EXPECT_NE (WakeOnLanHelp.find ("hat aber Vorrang vor dem Verhalten"), std::string::npos) << WakeOnLanHelp;
  EXPECT_EQ (WakeOnLanHelp.find ("außer Kraft"), std::string::npos) << WakeOnLanHelp;
}

}
}
