// The catalogue image against its sources. The image is written by the builder
// in this process and read back by separate `tdb` processes with the password:
// every herb's texts and picture bytes, the NEV index order against ICU's
// Hungarian collator, a clean `tdb table check`, a refused wrong password. A
// second build of the same sources must give the same bytes outside what the
// format randomises, and the program's search (six LIKE predicates) must find a
// herb whatever case and accents are typed, under the collation stored in the
// image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "CatalogImage.h"
#include "HerbSource.h"
#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbExpression.h"
#include "TdbSession.h"

namespace fs = std::filesystem;
using namespace catalog;

namespace {

std::string U8(std::u16string const& Text) { return tdb::TdbUtf16ToUtf8(Text); }
std::u16string U16(std::string const& Text) { return tdb::TdbUtf8ToUtf16(Text); }

std::string ReadBytes(fs::path const& File) { return ReadFileBytes(File).value_or(""); }

struct TRun {
  int Status = -1;
  std::string Out;
};

// Runs `tdb` with the arguments (paths without quotes in them) and its stdout.
TRun RunTdb(std::string const& Arguments) {
  TRun Run;
  FILE* Pipe = popen((std::string(TDB_TOOL_PATH) + " " + Arguments + " 2>/dev/null").c_str(), "r");
  if (!Pipe) return Run;
  char Buffer[65536];
  for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;) Run.Out.append(Buffer, N);
  int Status = pclose(Pipe);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

// Rows of comma-separated values with quoted fields (quotes doubled inside).
std::vector<std::vector<std::string>> ParseCsv(std::string const& Text) {
  std::vector<std::vector<std::string>> Rows(1, std::vector<std::string>(1));
  bool Quoted = false;
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (Quoted) {
      if (C == '"' && I + 1 < Text.size() && Text[I + 1] == '"') Rows.back().back() += Text[++I];
      else if (C == '"') Quoted = false;
      else Rows.back().back() += C;
    } else if (C == '"') {
      Quoted = true;
    } else if (C == ',') {
      Rows.back().emplace_back();
    } else if (C == '\n') {
      Rows.emplace_back(1);
    } else {
      Rows.back().back() += C;
    }
  }
  if (Rows.back().size() == 1 && Rows.back()[0].empty()) Rows.pop_back();
  return Rows;
}

class CatalogImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new fs::path(fs::temp_directory_path() / ("catalog_image_" + std::to_string(getpid())));
    fs::create_directories(*Dir);
    Sources = new THerbCatalogue(LoadHerbDirectory(CATALOG_HERBS_DIR));
    ASSERT_TRUE(Sources->Issues.empty());
    ASSERT_GE(Sources->Herbs.size(), 400u);
    Image = new fs::path(*Dir / "Data.tdbd");
    setenv("SOURCE_DATE_EPOCH", "1767225600", 1);  // as the build writes it
    std::vector<std::string> Problems = BuildCatalogImage(Sources->Herbs, CATALOG_PICTURES_DIR, *Image);
    for (auto const& Problem : Problems) ADD_FAILURE() << Problem;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*Dir);
    delete Dir;
    delete Image;
    delete Sources;
  }
  static std::string Password() { return U8(KCatalogPassword); }
  THerbSource const& SourceNamed(std::string const& Nev) {
    for (auto const& Herb : Sources->Herbs)
      if (Herb.Nev.Text == Nev) return Herb;
    throw std::runtime_error("no herb " + Nev);
  }

  static fs::path* Dir;
  static fs::path* Image;
  static THerbCatalogue* Sources;
};
fs::path* CatalogImage::Dir;
fs::path* CatalogImage::Image;
THerbCatalogue* CatalogImage::Sources;

TEST_F(CatalogImage, AFreshProcessReadsEveryHerbInHungarianOrder) {
  const fs::path Blobs = *Dir / "blobs";
  fs::create_directories(Blobs);
  TRun Dump = RunTdb("table dump " + Image->string() + " Datas --password " + Password() + " --csv --index " +
                     U8(KCatalogIndex) + " --blobs " + Blobs.string());
  ASSERT_EQ(Dump.Status, 0);
  auto Rows = ParseCsv(Dump.Out);
  ASSERT_EQ(Rows.size(), Sources->Herbs.size() + 1);
  EXPECT_EQ(Rows[0], std::vector<std::string>(std::begin(KCatalogColumns), std::end(KCatalogColumns)));

  std::vector<std::string> ImageOrder;
  for (size_t R = 1; R < Rows.size(); ++R) {
    auto const& Row = Rows[R];
    ASSERT_EQ(Row.size(), 8u) << "row " << R;
    THerbSource const& Herb = SourceNamed(Row[0]);
    SCOPED_TRACE(Herb.File.filename().string());
    ImageOrder.push_back(Row[0]);
    const std::vector<std::string> Texts = HerbTexts(Herb);
    for (size_t C = 0; C < Texts.size(); ++C) EXPECT_EQ(Row[C], Texts[C]) << KCatalogColumns[C];
    // A stored blob value starts with its 16-bit blob type, 0 for a plain picture.
    const std::string Type0("\0\0", 2);
    EXPECT_EQ(ReadBytes(Row[6]), Type0 + ReadBytes(fs::path(CATALOG_PICTURES_DIR) / (Herb.Slug + "-a.jpg")));
    EXPECT_EQ(ReadBytes(Row[7]), Type0 + ReadBytes(fs::path(CATALOG_PICTURES_DIR) / (Herb.Slug + "-b.png")));
  }

  UErrorCode Status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> Hungarian(icu::Collator::createInstance(icu::Locale("hu"), Status));
  ASSERT_TRUE(U_SUCCESS(Status));
  std::vector<std::string> Expected;
  for (auto const& Herb : Sources->Herbs) Expected.push_back(Herb.Nev.Text);
  std::sort(Expected.begin(), Expected.end(), [&](std::string const& A, std::string const& B) {
    UErrorCode S = U_ZERO_ERROR;
    return Hungarian->compareUTF8(A, B, S) == UCOL_LESS;
  });
  EXPECT_EQ(ImageOrder, Expected);
}

// The program's search text, run by `tdb sql` on the image opened with the
// password: the same herbs as the search over the sources' texts below.
TEST_F(CatalogImage, TdbSqlRunsTheProgramsSearchWithThePassword) {
  auto SearchSql = [](std::string const& Typed) {
    const std::string P = "'%" + Typed + "%'";
    return "Select NEV FROM Datas WHERE NEV like " + P + " or LATINNEV like " + P + " or EGYEBNEVEK like " + P +
           " or LEIRAS like " + P + " or HATOANYAG like " + P + " or FELHASZNALAS like " + P + "ORDER By NEV";
  };
  const std::string Db = fs::absolute(*Image).string();
  TRun Sage = RunTdb("sql " + Db + " --password " + Password() + " \"" + SearchSql("zsalya") + "\"");
  ASSERT_EQ(Sage.Status, 0);
  for (const char* Nev : {"Muskotályzsálya\n", "Orvosi zsálya\n", "Réti zsálya\n", "Spanyol zsálya\n"})
    EXPECT_NE(Sage.Out.find(Nev), std::string::npos) << Nev << Sage.Out;
  TRun All = RunTdb("sql " + Db + " --password " + Password() + " \"Select count(*) FROM Datas Data\"");
  EXPECT_EQ(All.Out, std::to_string(Sources->Herbs.size()) + "\n");
  TRun Wrong = RunTdb("sql " + Db + " --password Pelx4Vumbra7q \"Select count(*) FROM Datas\"");
  EXPECT_NE(Wrong.Status, 0);
  EXPECT_EQ(Wrong.Out, "");
}

TEST_F(CatalogImage, TableCheckIsCleanAndAWrongPasswordIsRefused) {
  TRun Check = RunTdb("table check " + Image->string() + " Datas --password " + Password());
  EXPECT_EQ(Check.Status, 0) << Check.Out;
  TRun Info = RunTdb("table info " + Image->string() + " Datas --password " + Password());
  EXPECT_NE(Info.Out.find("encryption\tRijndael\n"), std::string::npos) << Info.Out;
  EXPECT_NE(Info.Out.find("records\t" + std::to_string(Sources->Herbs.size()) + "\n"), std::string::npos);
  TRun Wrong = RunTdb("table dump " + Image->string() + " Datas --password Pelx4Vumbra7q");
  EXPECT_NE(Wrong.Status, 0);
  EXPECT_EQ(Wrong.Out.find("Zsálya"), std::string::npos);
}

// A letter the code page lacks would be stored as "?", and a herb without its
// pictures would show empty boxes: both are refused, and no image is left behind.
TEST_F(CatalogImage, RefusesTextsTheCodePageLacksAndMissingPictures) {
  std::vector<THerbSource> Herbs(Sources->Herbs.begin(), Sources->Herbs.begin() + 3);
  Herbs[1].Leiras.Text += " Русский";
  const fs::path Out = *Dir / "Refused.tdbd";
  std::vector<std::string> Problems = BuildCatalogImage(Herbs, CATALOG_PICTURES_DIR, Out);
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_EQ(Problems[0], Herbs[1].File.filename().string() + ": LEIRAS has a character code page 1250 cannot hold");
  EXPECT_FALSE(fs::exists(Out));
  Problems = BuildCatalogImage(std::vector<THerbSource>(Herbs.begin(), Herbs.begin() + 1), *Dir / "nowhere", Out);
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_NE(Problems[0].find(Herbs[0].Slug + "-a.jpg: picture missing or empty"), std::string::npos) << Problems[0];
  EXPECT_FALSE(fs::exists(Out));
  EXPECT_FALSE(fs::exists(*Dir / "Refused.partial.tdbd"));
}

// The format enciphers each table's structure block as one chain that begins
// with its signature, random letters drawn at each creation; so those blocks (in
// a data file at offset 4529, their length stored at 4525, after the file's
// magic number) differ between two builds. Every other byte must be the same.
TEST_F(CatalogImage, TheSameSourcesGiveTheSameBytesOutsideTheSignedStructureBlocks) {
  const fs::path Again = *Dir / "Again.tdbd";
  ASSERT_TRUE(BuildCatalogImage(Sources->Herbs, CATALOG_PICTURES_DIR, Again).empty());
  const std::string A = ReadBytes(*Image), B = ReadBytes(Again);
  ASSERT_EQ(A.size(), B.size());
  constexpr size_t KLengthAt = 4525, KBlockAt = 4529;
  constexpr uint32_t KDataFileMagic = 0xFF57AA64;
  const size_t Tile = size_t(tdb::TTdbLocalSession::NewContainerPageSize);
  auto Word = [](std::string const& Bytes, size_t At) {
    uint32_t Value = 0;
    std::memcpy(&Value, Bytes.data() + At, 4);
    return Value;
  };
  int Blocks = 0;
  for (size_t At = 0; At < A.size(); ++At) {
    if (A[At] == B[At]) continue;
    // The first difference of a block lies in the first tile of its data file.
    const size_t Member = At / Tile * Tile;
    ASSERT_GE(At, Member + KBlockAt) << "a difference at " << At << " outside any structure block";
    ASSERT_EQ(Word(A, Member), KDataFileMagic) << "a difference at " << At << " outside any data file";
    ASSERT_EQ(Word(A, Member + KLengthAt), Word(B, Member + KLengthAt));
    At = Member + KBlockAt + Word(A, Member + KLengthAt) - 1;
    ++Blocks;
  }
  EXPECT_LE(Blocks, 3);  // the two system tables and Datas
}

// The six texts of every row, read back through a session with the password,
// and the collation each column carries in the image.
struct TStoredRows {
  std::vector<std::vector<std::u16string>> Texts;
  std::vector<const tdb::TTdbCollation*> Collations;
};

TStoredRows ReadStoredRows(fs::path const& Image) {
  using namespace tdb;
  TStoredRows Stored;
  TTdbLocalSession Session;
  Session.Initialize(2);
  Session.GetCatalog().SetLocation(U16(Image.string()));
  Session.GetCatalog().SetKey(KCatalogPassword);
  Session.GetCatalog().SetReadOnly(true);
  EXPECT_EQ(Session.OpenDb(), 0) << U8(Session.GetServices().GetLastErrorMsg());
  // The table opens with the database's key: no key of its own is given.
  int16_t Idx = Session.GetCatalog().TryOpenTable(KCatalogTable, u"", 1, true, false);
  EXPECT_GT(Idx, 0) << U8(Session.GetServices().GetLastErrorMsg());
  if (Idx <= 0) return Stored;
  TTdbRelation& Table = *Session.GetCatalog().GetRelation(TTdbRltnIdx(Idx));
  for (int16_t FieldNo = 1; FieldNo <= 6; ++FieldNo)
    Stored.Collations.push_back(
        &static_cast<const TTdbStringType*>(Table.GetColumnDefs().GetColumnDef(FieldNo - 1)->GetDataType())
             ->GetCollation());
  TTdbAccessor& Rows = *Session.GetCatalog().GetAccessor(TTdbRltnIdx(Idx));
  for (int16_t R = Rows.First(); R >= 0 && Rows.IsValidRecord(); R = Rows.Next()) {
    std::vector<std::u16string> Row;
    for (int16_t FieldNo = 1; FieldNo <= 6; ++FieldNo) {
      std::u16string Text = FieldNo <= 2 ? Rows.GetAsString(FieldNo) : u"";
      if (FieldNo > 2) { EXPECT_EQ(Rows.GetMemo(FieldNo, Text), 0); }
      Row.push_back(Text);
    }
    Stored.Texts.push_back(std::move(Row));
  }
  Session.CloseDb();
  return Stored;
}

// Whether the program's search for `Typed` takes a row: the typed text between
// "%", matched by LIKE in each of the six columns, joined by OR.
bool SearchTakes(TStoredRows const& Stored, std::vector<std::u16string> const& Row, std::u16string const& Typed) {
  const std::u16string Pattern = u"%" + Typed + u"%";
  for (size_t C = 0; C < Row.size(); ++C)
    if (tdb::SqlLikeMatches(Row[C], Pattern, 0, *Stored.Collations[C])) return true;
  return false;
}

// The headwords of the rows the search takes.
std::vector<std::string> Search(TStoredRows const& Stored, std::u16string const& Typed) {
  std::vector<std::string> Hits;
  for (auto const& Row : Stored.Texts)
    if (SearchTakes(Stored, Row, Typed)) Hits.push_back(U8(Row[0]));
  return Hits;
}

// Capitals without accents: "Közönséges orbáncfű" -> "KOZONSEGES ORBANCFU".
std::u16string PlainCapitals(std::u16string const& Text) {
  UErrorCode Status = U_ZERO_ERROR;
  icu::UnicodeString Decomposed =
      icu::Normalizer2::getNFDInstance(Status)->normalize(icu::UnicodeString(Text.data(), int32_t(Text.size())), Status);
  std::u16string Plain;
  for (int32_t I = 0; I < Decomposed.length(); ++I)
    if (u_charType(Decomposed[I]) != U_NON_SPACING_MARK) Plain += char16_t(u_toupper(Decomposed[I]));
  return Plain;
}

TEST_F(CatalogImage, SearchFindsHerbsWhateverCaseAndAccentsAreTyped) {
  const TStoredRows Stored = ReadStoredRows(*Image);
  ASSERT_EQ(Stored.Texts.size(), Sources->Herbs.size());
  auto Contains = [](std::vector<std::string> const& Hits, std::string const& Nev) {
    return std::find(Hits.begin(), Hits.end(), Nev) != Hits.end();
  };
  const std::vector<std::string> Sage = Search(Stored, u"zsalya");
  for (const char* Nev : {"Orvosi zsálya", "Réti zsálya", "Spanyol zsálya", "Muskotályzsálya"})
    EXPECT_TRUE(Contains(Sage, Nev)) << Nev;
  EXPECT_TRUE(Contains(Search(Stored, u"ORBANCFU"), "Közönséges orbáncfű"));
  EXPECT_EQ(Search(Stored, u"zsalya"), Search(Stored, u"ZSÁLYA"));
  EXPECT_TRUE(Search(Stored, u"qxzqxz").empty());
  // Every herb is found by its whole headword typed in capitals without accents,
  // and by its Latin name in lower case.
  for (auto const& Row : Stored.Texts) {
    EXPECT_TRUE(SearchTakes(Stored, Row, PlainCapitals(Row[0]))) << U8(Row[0]);
    std::u16string Latin = Row[1];
    for (auto& C : Latin) C = char16_t(u_tolower(C));
    EXPECT_TRUE(SearchTakes(Stored, Row, Latin)) << U8(Row[1]);
  }
}

}  // namespace
