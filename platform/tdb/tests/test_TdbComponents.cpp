// The database, dataset and query components over the real catalogue image:
// connecting (and the failures a user meets: a missing, damaged or foreign file,
// a wrong password), walking the catalogue query, the record-buffer layout and
// bookmarks, memo texts and picture bytes exactly as built, the SQL error with
// its excerpt, parameter texts, and statements and cursors that do not leak;
// editing through the dataset (seen by another cursor and a fresh open),
// deletions made elsewhere followed by the buffers, blobs linked to files, and
// the provider's execution.
#include "TdbCall.h"
#include "TdbCallErrors.h"
#include "TdbDatabase.h"
#include "TdbQuery.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tdbc;

constexpr char16_t kPassword[] = u"Pelx4Vumbra7Q";
constexpr char16_t kCatalogSql[] = u"select * from Datas order by NEV";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The herbs in the catalogue image: one for each source file it was built from.
int HerbCount() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(QUILLORY_TEST_HERBS)) count += entry.path().extension() == ".toml";
  return count;
}

std::u16string U16(std::string_view utf8) { return tdb::TdbUtf8ToUtf16(utf8); }
std::string U8(std::u16string_view text) { return tdb::TdbUtf16ToUtf8(text); }

// A directory of its own holding a copy of the catalogue image.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quillory-tdb-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Dir = pattern;
    Image = Dir / "Data.tdbd";
    fs::copy_file(QUILLORY_TEST_IMAGE, Image);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  fs::path Dir;
  fs::path Image;
};

// The number of this process's open descriptors that name `path`.
int OpenDescriptorsOf(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target == path) ++count;
  }
  return count;
}

struct Catalog {
  explicit Catalog(const fs::path& image, std::u16string_view password = kPassword) {
    Database.SetDatabaseName(u"TdbDatabase1");
    Database.SetLocation(U16(image.string()));
    Database.SetPassword(password);
    Query.SetDatabaseName(u"TdbDatabase1");
    Query.GetSQL().Add(kCatalogSql);
  }
  TTdbDatabase Database;
  TTdbQuery Query;
};

std::string ConnectError(TTdbDatabase& database) {
  try {
    database.Open();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(TdbDatabase, ConnectsTheImageAndLetsGoOfTheFileOnDisconnect) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  EXPECT_EQ(catalog.Database.GetIndexPageSize(), 4096);
  EXPECT_EQ(catalog.Database.GetBlobBlockSize(), 512);
  EXPECT_EQ(catalog.Database.GetCacheSizeKB(), 40960);
  EXPECT_EQ(catalog.Database.GetLockingTimeout(), 20000);
  EXPECT_EQ(catalog.Database.GetDatabaseType(), dbtDirectory);
  catalog.Database.Open();
  EXPECT_GE(catalog.Database.GetHandle(), 1);
  EXPECT_LE(catalog.Database.GetHandle(), 100);
  EXPECT_EQ(catalog.Database.GetDatabaseType(), dbtSingleFile);  // the session decides, not the setting
  EXPECT_FALSE(catalog.Database.GetReadOnly());
  catalog.Query.Open();
  EXPECT_EQ(catalog.Database.GetDataSetCount(), 1);
  EXPECT_THROW(catalog.Database.SetLocation(u"/elsewhere"), db::EDatabaseError);
  catalog.Database.Close();
  EXPECT_FALSE(catalog.Query.GetActive()) << "disconnecting closes the datasets";
  EXPECT_EQ(catalog.Database.GetHandle(), 0);
  EXPECT_EQ(OpenDescriptorsOf(scratch.Image), 0);
  EXPECT_TRUE(fs::remove(scratch.Image));
}

TEST(TdbDatabase, FailedConnectsSayWhyAndLeaveNoSession) {
  Scratch scratch;
  const fs::path damaged = scratch.Dir / "damaged.tdbd";
  const std::string image = ReadFile(scratch.Image);
  std::ofstream(damaged, std::ios::binary) << image.substr(0, image.size() / 3);
  const fs::path foreign = scratch.Dir / "foreign.tdbd";
  std::ofstream(foreign, std::ios::binary) << std::string(70000, 'Q');
  const fs::path missing = scratch.Dir / "none" / "x.tdbd";

  {
    TTdbDatabase database;
    database.SetDatabaseName(u"Missing");
    database.SetLocation(U16(missing.string()));
    database.SetPassword(kPassword);
    const std::string message = ConnectError(database);
    const std::string prefix = "Opening database \"" + missing.string() + "\": Database not found. ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the engine's own reason follows: " << message;
    EXPECT_FALSE(database.GetConnected());
    EXPECT_EQ(database.GetHandle(), 0);
    EXPECT_FALSE(database.GetReadOnly());
    EXPECT_FALSE(database.GetExclusive());
  }
  // A damaged or foreign file fails with a message, at the connect or when the
  // catalogue is first read, and is let go of afterwards.
  for (const fs::path& file : {damaged, foreign}) {
    SCOPED_TRACE(file.string());
    Catalog catalog(file);
    std::string message;
    try {
      catalog.Query.Open();
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(catalog.Query.GetActive());
    catalog.Database.Close();
    EXPECT_EQ(OpenDescriptorsOf(file), 0);
  }
}

TEST(TdbDatabase, WrongPasswordIsNotAMissingDatabaseAndLocksNobodyOut) {
  Scratch scratch;
  Catalog wrong(scratch.Image, u"not the password");
  // The image is a managed database: its system tables are enciphered under the
  // same key, so the connect itself fails and leaves no session.
  const std::string connect = ConnectError(wrong.Database);
  EXPECT_EQ(connect.rfind("Opening database \"" + scratch.Image.string() + "\": ", 0), 0u) << connect;
  EXPECT_FALSE(wrong.Database.GetConnected());
  EXPECT_EQ(wrong.Database.GetHandle(), 0);
  std::string message;
  try {
    wrong.Query.Open();
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("Database not found"), std::string::npos) << message;
  EXPECT_FALSE(wrong.Query.GetActive());
  EXPECT_FALSE(wrong.Database.GetExclusive());
  EXPECT_FALSE(wrong.Database.GetReadOnly());
  // Another user opens the file meanwhile, with the right key.
  TTdbDatabase right;
  right.SetDatabaseName(u"Right");
  right.SetLocation(U16(scratch.Image.string()));
  right.SetPassword(kPassword);
  TTdbQuery query;
  query.SetDatabaseName(u"Right");
  query.GetSQL().Add(kCatalogSql);
  query.Open();
  EXPECT_EQ(query.GetRecordCount(), HerbCount());
}

TEST(TdbDatabase, NamesAreComparedOneWayForDuplicatesAndLookups) {
  Scratch scratch;
  TTdbDatabase first, second;
  first.SetDatabaseName(u"Db");
  second.SetDatabaseName(u"DB");
  for (TTdbDatabase* database : {&first, &second}) {
    database->SetLocation(U16(scratch.Image.string()));
    database->SetPassword(kPassword);
  }
  first.Open();
  EXPECT_EQ(ConnectError(second), "Duplicate database name: \"DB\"");
  EXPECT_FALSE(second.GetConnected());
  TTdbQuery query;
  query.SetDatabaseName(u"db");
  query.GetSQL().Add(kCatalogSql);
  try {
    query.Open();
    FAIL() << "two components answer to the name";
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Database name \"db\" is not unique");
  }
}

TEST(TdbDatabase, RightsAreSixteenUnsignedBits) {
  EXPECT_EQ(TableRightsWord(kAllAccessRights, false, true), 64255u);  // 0xFAFF
  EXPECT_EQ(TableRightsWord(0, false, false), 63728u);
  EXPECT_EQ(TableRightsWord(tarEdit, true, false), 63728u + 2 + 256);
}

// Walks the whole catalogue forwards and backwards, with bookmarks and record
// numbers, and checks the layout of the buffers the walk fills.
TEST(TdbQuery, CatalogueWalksInNameOrderWithBookmarksAndRecordNumbers) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  catalog.Query.Open();
  TTdbQuery& q = catalog.Query;
  const int count = q.GetRecordCount();
  EXPECT_EQ(count, HerbCount());
  EXPECT_EQ(q.GetFieldCount(), 8);
  EXPECT_EQ(q.GetRecBufSize(), q.GetRecordSize() + 24);
  EXPECT_EQ(q.GetRecInfoOfs(), q.GetBlobCacheOfs() + 8);
  // NEV and LATINNEV are 20-character texts: presence byte and 21 UTF-16 units each.
  EXPECT_EQ(q.GetRecordSize(), 2 * (1 + 21 * 2));
  EXPECT_TRUE(q.FieldByName(u"LEIRAS").IsBlob());
  EXPECT_EQ(q.FieldByName(u"FOTOA").GetDataType(), db::ftBlob);
  EXPECT_EQ(q.FieldByName(u"HATOANYAG").GetDataType(), db::ftMemo);

  std::vector<std::u16string> names;
  std::vector<db::TBookmark> marks;
  for (q.First(); !q.GetEOF(); q.Next()) {
    names.push_back(q.FieldByName(u"NEV").GetAsString());
    marks.push_back(q.GetBookmark());
    ASSERT_EQ(marks.back().size(), 4u);
    std::int32_t recordNo;
    std::memcpy(&recordNo, marks.back().data(), 4);
    EXPECT_EQ(recordNo, q.GetRecordNo());
    EXPECT_EQ(q.GetRecNo(), int(names.size()));
  }
  ASSERT_EQ(int(names.size()), count);
  EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), names.back()) << "at the end the last row stays current";
  q.Prior();
  EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), names[names.size() - 2]);
  q.GotoBookmark(marks[100]);
  EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), names[100]);
  EXPECT_EQ(q.CompareBookmarks(marks[5], marks[5]), 0);
  EXPECT_LT(q.CompareBookmarks({}, marks[0]), 0);
  EXPECT_FALSE(q.BookmarkValid({std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}));
  EXPECT_TRUE(q.BookmarkValid(marks[7]));
  q.SetRecNo(10);
  EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), names[9]);
  try {
    q.SetRecordNo(99999);
    FAIL();
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Record 99999 not found");
  }
  // The texts are in code page 1250: the accented letters of a name survive.
  EXPECT_NE(std::find(names.begin(), names.end(), u"Közönséges orbáncfű"), names.end());
}

TEST(TdbQuery, ClientFilterCountsAndSkipsRejectedRows) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.Open();
  bool rejectAll = true;
  q.SetOnFilterRecord([&](db::TDataSet& set, bool& accept) {
    accept = !rejectAll && set.FieldByName(u"NEV").GetAsString().rfind(u"K", 0) == 0;
  });
  q.SetFiltered(true);
  EXPECT_EQ(q.GetRecordCount(), 0);
  EXPECT_TRUE(q.GetEOF());
  EXPECT_TRUE(q.GetBOF());
  rejectAll = false;
  q.SetOnFilterRecord(q.GetOnFilterRecord());  // the handler changed its mind: count anew
  q.First();
  const int kCount = q.GetRecordCount();
  EXPECT_GT(kCount, 0);
  int walked = 0;
  for (; !q.GetEOF(); q.Next()) {
    EXPECT_EQ(q.FieldByName(u"NEV").GetAsString()[0], u'K');
    ++walked;
  }
  EXPECT_EQ(walked, kCount);
}

// A query without rows still opens, over an empty result cursor.
TEST(TdbQuery, EmptyResultIsBothBeginAndEnd) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.GetSQL().Clear();
  q.GetSQL().Add(u"Select * FROM Datas WHERE NEV like '%nothing of this kind%' ORDER By NEV");
  q.Open();
  q.First();
  EXPECT_TRUE(q.GetBOF());
  EXPECT_TRUE(q.GetEOF());
  EXPECT_EQ(q.GetRecordCount(), 0);
}

// The pictures reach a reader as the very bytes of the files the image was built
// from; the header stays in the stored value.
TEST(TdbBlob, PicturesAreTheSourceFilesByteForByte) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.Open();
  ASSERT_TRUE(q.Locate(u"NEV", {std::u16string(u"Közönséges orbáncfű")}, 0));
  struct TCase {
    const char16_t* Field;
    const char* File;
  };
  for (const TCase& c : {TCase{u"FOTOA", "kozonseges-orbancfu-a.jpg"}, TCase{u"FOTOB", "kozonseges-orbancfu-b.png"}}) {
    SCOPED_TRACE(c.File);
    const std::string expected = ReadFile(fs::path(QUILLORY_TEST_PICTURES) / c.File);
    ASSERT_FALSE(expected.empty());
    db::TField& field = q.FieldByName(c.Field);
    auto stream = q.CreateBlobStream(field, db::bmRead);
    EXPECT_EQ(stream->GetSize(), std::int64_t(expected.size()));
    EXPECT_EQ(stream->ReadAll(), expected);
    char byte = 0;
    EXPECT_EQ(stream->Read(&byte, 1), 0) << "at the end nothing more";
    EXPECT_EQ(stream->GetPosition(), std::int64_t(expected.size()));
    EXPECT_EQ(field.GetAsBytes(), expected);
    auto* tdbStream = dynamic_cast<TTdbBlobStream*>(stream.get());
    ASSERT_NE(tdbStream, nullptr);
    EXPECT_TRUE(tdbStream->GetEmbedded());
    EXPECT_THROW(q.CreateBlobStream(field, db::bmWrite), db::EDatabaseError);
  }
  const std::u16string leiras = q.FieldByName(u"LEIRAS").GetAsString();
  EXPECT_FALSE(leiras.empty());
  EXPECT_EQ(leiras.find(u'?'), std::u16string::npos) << "no letter lost to the code page: " << U8(leiras);
}

TEST(TdbQuery, SyntaxErrorGivesRowColumnAndExcerptByteForByte) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.GetSQL().Clear();
  q.GetSQL().Add(u"select NEV");
  q.GetSQL().Add(u"frum Datas");
  try {
    q.Open();
    FAIL() << "the text has an error";
  } catch (const EViruzIZAError& error) {
    EXPECT_EQ(error.GetTdbError(), -59);
    EXPECT_EQ(error.GetErrorRow(), 2);
    const int col = error.GetErrorCol();
    ASSERT_GE(col, 1);
    const std::string excerpt = std::string("frum Datas").substr(0, std::size_t(col - 1));
    const std::string head = "The SQL command has an error at row 2, column " + std::to_string(col) + ": \r\n" +
                             excerpt + "\r\n";
    EXPECT_EQ(std::string(error.what()).substr(0, head.size()), head) << error.what();
    EXPECT_EQ(std::string(error.what()).back(), '.');
  }
  EXPECT_FALSE(q.GetActive());
  EXPECT_EQ(q.GetStmtHandle(), 0) << "the failed open deleted its statement";
  // The excerpt rules on their own: CR, LF and CR LF each end one row.
  EXPECT_EQ(SqlErrorExcerpt(u"a\r\nbcd\ref\ngh", 2, 3), u"bc");
  EXPECT_EQ(SqlErrorExcerpt(u"a\r\nbcd\ref\ngh", 3, 2), u"e");
  EXPECT_EQ(SqlErrorExcerpt(u"a\r\nbcd\ref\ngh", 4, 3), u"gh");
  EXPECT_EQ(SqlErrorExcerpt(u"abc", 2, 1), u"");
  EXPECT_EQ(SqlErrorExcerpt(u"abc", 1, 9), u"");
}

TEST(TdbQuery, OpensAndClosesWithoutLeakingStatementsOrCursors) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  // More rounds than there are statement or cursor slots.
  for (int round = 0; round < 300; ++round) {
    q.GetSQL().Clear();
    q.GetSQL().Add(round % 2 ? std::u16string(kCatalogSql) : u"Select * FROM Datas Data ORDER By NEV");
    q.Open();
    ASSERT_GT(q.GetHandle(), 0) << round;
    EXPECT_EQ(q.GetStmtHandle(), 0);
    q.Close();
    EXPECT_EQ(q.GetHandle(), 0);
  }
  q.Prepare();
  EXPECT_TRUE(q.GetPrepared());
  q.Open();
  q.Close();
  EXPECT_FALSE(q.GetPrepared()) << "closing unprepares";
  EXPECT_EQ(q.GetStmtHandle(), 0);
}

// The search's pattern is a parameter: accents and case do not count, and a
// quote in it stays part of the text searched for.
TEST(TdbQuery, SearchIsAccentAndCaseBlindAndParametersNeverBecomeSql) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.GetSQL().Clear();
  q.GetSQL().Add(u"select * from Datas where NEV like :p order by NEV");
  ASSERT_EQ(q.GetParams().GetCount(), 1);
  q.ParamByName(u"p").SetAsString(u"%zsalya%");
  q.Open();
  ASSERT_GE(q.GetRecordCount(), 1);
  EXPECT_NE(q.FieldByName(u"NEV").GetAsString().find(u"sálya"), std::u16string::npos);
  q.Close();
  q.ParamByName(u"p").SetAsString(u"x' or NEV like '%");
  q.Open();
  EXPECT_EQ(q.GetRecordCount(), 0);
}

TEST(TdbQuery, DateTimeAndTimeStampValuesReachTheirFields) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  for (const char16_t* sql : {u"create table Dates (N integer, D date, T time, S timestamp)",
                              u"insert into Dates values (1, '29.02.2024', '23:59:58', '31.12.1899_12:00:00.250')",
                              u"insert into Dates values (2, null, null, null)"}) {
    q.GetSQL().Clear();
    q.GetSQL().Add(sql);
    q.ExecSQL();
  }
  q.GetSQL().Clear();
  q.GetSQL().Add(u"select * from Dates order by N");
  q.Open();
  ASSERT_EQ(q.GetRecordCount(), 2);
  EXPECT_DOUBLE_EQ(q.FieldByName(u"D").GetAsDateTime(), db::EncodeDateTime(2024, 2, 29));
  EXPECT_NEAR(q.FieldByName(u"T").GetAsDateTime(), db::EncodeDateTime(1899, 12, 30, 23, 59, 58), 1e-9);
  EXPECT_NEAR(q.FieldByName(u"S").GetAsDateTime(), db::EncodeDateTime(1899, 12, 31, 12, 0, 0, 250), 1e-9);
  EXPECT_FALSE(q.FieldByName(u"S").IsNull());
  q.Next();
  for (const char16_t* name : {u"D", u"T", u"S"}) EXPECT_TRUE(q.FieldByName(name).IsNull()) << U8(name);
}

TEST(TdbQuery, ParameterValueTexts) {
  db::TParam p(u"p");
  p.SetDataType(db::ftString);
  EXPECT_EQ(ParamValueText(p).Size, -1);  // null
  p.SetAsString(u"O'R");
  EXPECT_EQ(ParamValueText(p).Text, "O'R");
  p.SetAsBlob("abc");
  EXPECT_EQ(ParamValueText(p).Text, std::string("\0\0abc", 5));
  EXPECT_EQ(ParamValueText(p).Size, 5);
  db::TParam graphic(u"g");
  graphic.SetDataType(db::ftGraphic);
  graphic.SetValue(db::TBlobData("\xFF\xD8"));
  EXPECT_EQ(ParamValueText(graphic).Text, std::string("\0\0\xFF\xD8", 4)) << "a picture keeps its header";
  p.SetAsFloat(1.5);
  EXPECT_EQ(ParamValueText(p).Text, "1.5");
  p.SetAsBoolean(true);
  EXPECT_EQ(ParamValueText(p).Text, "true");
  const db::TDateTime noon = db::EncodeDateTime(2024, 3, 5, 12, 0, 0);
  db::TParam when(u"w");
  when.SetValue(db::TVarDate{noon});
  EXPECT_EQ(ParamValueText(when).Text, "5.3.2024_12:00:00.000");
  when.SetValue(db::TVarDate{db::EncodeDateTime(2024, 3, 5)});
  EXPECT_EQ(ParamValueText(when).Text, "05.03.2024");
  db::TParam time(u"t");
  time.SetAsTime(db::EncodeDateTime(1899, 12, 30, 7, 8, 9, 10));
  EXPECT_EQ(ParamValueText(time).Text, "07:08:09.010");
}

}  // namespace

namespace search {

// Letters folded the way the catalogue's search compares them: case and the
// Hungarian accents do not count.
std::u16string Fold(std::u16string text) {
  static const std::u16string accented = u"áéíóöőúüűÁÉÍÓÖŐÚÜŰ", plain = u"aeiooouuuAEIOOOUUU";
  for (char16_t& c : text) {
    if (size_t at = accented.find(c); at != std::u16string::npos) c = plain[at];
    if (c < 128) c = char16_t(std::tolower(c));
  }
  return text;
}

std::string FieldText(int16_t table, int16_t fieldNo) {
  char text[70000];
  EXPECT_GE(TdbTableGetFieldText(table, fieldNo, text, sizeof text), 0);
  return text;
}

std::string BlobBytes(int16_t table, int16_t fieldNo) {
  int16_t blobType = 0;
  const int32_t size = TdbTableInitGetBlob(table, fieldNo, -1, &blobType);
  EXPECT_GE(size, 0);
  std::string bytes(size_t(std::max(size, 0)), '\0');
  if (size > 0) { EXPECT_EQ(TdbTablePerformGetBlob(table, bytes.data(), size), size); }
  return bytes;
}

// A column's text, memos read through the blob transfer: wide memos as UTF-16,
// 8-bit memos in their code page (only its Hungarian letters matter here).
std::u16string SearchedText(int16_t table, int16_t fieldNo) {
  const int16_t type = TdbTableGetDataType(table, fieldNo);
  if (type != 7 && type != 19) return U16(FieldText(table, fieldNo));
  const std::string bytes = BlobBytes(table, fieldNo);
  std::u16string text;
  if (type == 19) {
    text.resize(bytes.size() / 2);
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
  }
  EXPECT_EQ(TdbTableGetCodePage(table, fieldNo), 1250);
  static const std::string high = "\xE1\xE9\xED\xF3\xF6\xF5\xFA\xFC\xFB\xC1\xC9\xCD\xD3\xD6\xD5\xDA\xDC\xDB";
  static const std::u16string letters = u"áéíóöőúüűÁÉÍÓÖŐÚÜŰ";
  for (char byte : bytes) {
    const size_t at = high.find(byte);
    text += byte >= 0 ? char16_t(byte) : at != std::string::npos ? letters[at] : u'?';
  }
  return text;
}

int16_t FieldNo(int16_t table, std::string_view name) {
  for (int16_t f = 1; f <= TdbTableGetNumFields(table); ++f) {
    TdbFieldSpec spec{};
    if (TdbTableGetFieldSpec(table, f, &spec) == 0 && name == spec.Name) return f;
  }
  return 0;
}

// A statement's result cursor, with the statement run first.
int16_t ResultCursor(int16_t sess, const std::string& sql, int16_t cursorType) {
  const int16_t stmt = TdbSessCreateStatement(sess);
  EXPECT_GT(stmt, 0);
  EXPECT_EQ(TdbStmtSetSqlText(stmt, sql.c_str()), 0);
  EXPECT_EQ(TdbStmtPrepare(stmt, cursorType), 0);
  EXPECT_GE(TdbStmtExecute(stmt), 0);
  const int16_t table = TdbStmtCreateResultTableHdl(stmt);
  EXPECT_EQ(TdbStmtDelete(stmt), 0) << "the cursor outlives its statement";
  return table;
}

struct THerb {
  std::string Nev, FotoA, FotoB;
};

// The program's six-column search through the call interface gives a cursor with
// the rows a brute-force walk over the whole table keeps, in NEV order, with the
// same pictures; a search without hits gives a cursor standing at both ends.
TEST(TdbCallResult, SixColumnSearchCursorEqualsBruteForceFilter) {
  Scratch scratch;
  const int16_t sess = TdbSessCreate(scratch.Image.string().c_str());
  ASSERT_GT(sess, 0);
  ASSERT_EQ(TdbSessOpenDb(sess, scratch.Image.string().c_str(), "", U8(kPassword).c_str(), 4096, 0), 0);
  const char* columns[] = {"NEV", "LATINNEV", "EGYEBNEVEK", "LEIRAS", "HATOANYAG", "FELHASZNALAS"};
  for (const char* word : {"level", "GYOKER", "zsalya"}) {
    SCOPED_TRACE(word);
    std::vector<THerb> expected;
    const int16_t all = ResultCursor(sess, "select * from Datas order by NEV", 2);
    ASSERT_GT(all, 0);
    const int32_t count = TdbTableGetRowCount(all);
    ASSERT_GT(count, 400);
    ASSERT_GE(TdbTableFirst(all), 0);
    for (int32_t r = 0; r < count; ++r) {
      if (r > 0) { ASSERT_EQ(TdbTableMoveBy(all, 1), 0); }
      bool hit = false;
      for (const char* column : columns)
        hit = hit || Fold(SearchedText(all, FieldNo(all, column))).find(Fold(U16(word))) != std::u16string::npos;
      if (hit)
        expected.push_back({FieldText(all, FieldNo(all, "NEV")), BlobBytes(all, FieldNo(all, "FOTOA")),
                            BlobBytes(all, FieldNo(all, "FOTOB"))});
    }
    EXPECT_EQ(TdbTableDelete(all), 0);
    ASSERT_FALSE(expected.empty());

    std::string sql = "Select * FROM Datas WHERE ";
    for (const char* column : columns) sql += std::string(column) + " like '%" + word + "%' or ";
    sql.resize(sql.size() - 4);
    sql += " ORDER By NEV";
    for (int16_t cursorType : {0, 1}) {
      const int16_t found = ResultCursor(sess, sql, cursorType);
      ASSERT_GT(found, 0) << "cursor kind " << cursorType;
      EXPECT_EQ(TdbTableGetRowCount(found), int32_t(expected.size()));
      ASSERT_GE(TdbTableFirst(found), 0);
      for (size_t at = 0; at < expected.size(); ++at) {
        if (at > 0) { ASSERT_EQ(TdbTableMoveBy(found, 1), 0); }
        EXPECT_EQ(FieldText(found, FieldNo(found, "NEV")), expected[at].Nev);
        EXPECT_EQ(BlobBytes(found, FieldNo(found, "FOTOA")), expected[at].FotoA) << expected[at].Nev;
        EXPECT_EQ(BlobBytes(found, FieldNo(found, "FOTOB")), expected[at].FotoB) << expected[at].Nev;
      }
      EXPECT_NE(TdbTableMoveBy(found, 1), 0) << "no row beyond the last";
      EXPECT_EQ(TdbTableDelete(found), 0);
    }
  }
  const int16_t none = ResultCursor(sess, "Select * FROM Datas WHERE NEV like '%nothing of this kind%' ORDER By NEV", 0);
  ASSERT_GT(none, 0);
  EXPECT_EQ(TdbTableGetRowCount(none), 0);
  EXPECT_NE(TdbTableFirst(none), 0);
  EXPECT_NE(TdbTableLast(none), 0);
  EXPECT_EQ(TdbTableDelete(none), 0);
  // Repeated and unnamed result columns still make a table: every name differs.
  const int16_t named = ResultCursor(sess, "select NEV, nev, 1 + 1 from Datas where NEV like '%zsalya%'", 0);
  ASSERT_GT(named, 0);
  ASSERT_EQ(TdbTableGetNumFields(named), 3);
  std::set<std::string> names;
  for (int16_t f = 1; f <= 3; ++f) {
    TdbFieldSpec spec{};
    ASSERT_EQ(TdbTableGetFieldSpec(named, f, &spec), 0);
    names.insert(tdb::TdbUtf16ToUtf8(Fold(U16(spec.Name))));
  }
  EXPECT_EQ(names.size(), 3u);
  ASSERT_GE(TdbTableFirst(named), 0);
  EXPECT_EQ(FieldText(named, 3), "2");
  EXPECT_EQ(TdbTableDelete(named), 0);
  EXPECT_EQ(TdbSessDelete(sess), 0);
}

}  // namespace search

// Editing through the dataset over a live result of a stored table: a changed
// field and a blob written through a write stream reach the row, exactly the
// stream's bytes behind the header "00 00"; an appended row, its memo in the
// column's code page, and a deletion are seen by a fresh open of the database;
// Cancel drops the buffer's changes; writes need edit state and a write stream.
TEST(TdbDataSetEditing, PostAppendCancelDeleteAndBlobWritesReachTheTable) {
  Scratch scratch;
  {
    Catalog catalog(scratch.Image);
    TTdbQuery& q = catalog.Query;
    for (const char16_t* sql : {u"create table Notes (N integer, NAME varchar(20), D date, M longvarchar, B longvarbinary)",
                                u"insert into Notes values (1, 'egy', '01.02.2003', 'árnyék', null)",
                                u"insert into Notes values (2, 'kettes', null, null, null)",
                                u"insert into Notes values (3, 'három', null, null, null)"}) {
      q.GetSQL().Clear();
      q.GetSQL().Add(sql);
      q.ExecSQL();
    }
    q.GetSQL().Clear();
    q.GetSQL().Add(u"select * from Notes order by N");
    q.Open();
    ASSERT_TRUE(q.GetCanModify());
    ASSERT_EQ(q.GetRecordCount(), 3);

    // Browse state refuses writes, before touching anything.
    EXPECT_THROW(q.FieldByName(u"NAME").SetAsString(u"x"), db::EDatabaseError);
    EXPECT_THROW(q.CreateBlobStream(q.FieldByName(u"B"), db::bmWrite), db::EDatabaseError);

    q.Edit();
    q.FieldByName(u"NAME").SetAsString(u"Zsálya");
    q.FieldByName(u"D").SetAsDateTime(db::EncodeDateTime(2024, 2, 29));
    {
      auto stream = q.CreateBlobStream(q.FieldByName(u"B"), db::bmWrite);
      EXPECT_EQ(stream->Write("abc", 3), 3);
    }
    q.Post();
    EXPECT_EQ(q.FieldByName(u"NAME").GetAsString(), u"Zsálya");
    std::int16_t blobType = -1;
    const std::int32_t size = TdbTableInitGetBlob(q.GetHandle(), 5, -1, &blobType);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(blobType, 0);
    std::string stored(std::size_t(std::max(size, 0)), '\0');
    TdbTablePerformGetBlob(q.GetHandle(), stored.data(), size);
    EXPECT_EQ(stored, "abc");
    {
      auto read = q.CreateBlobStream(q.FieldByName(u"B"), db::bmRead);
      EXPECT_EQ(read->ReadAll(), "abc");
      EXPECT_EQ(read->Write("x", 1), 0) << "a read stream never writes";
    }

    q.Next();
    q.Edit();
    q.FieldByName(u"NAME").SetAsString(u"never");
    q.Cancel();
    EXPECT_EQ(q.FieldByName(u"NAME").GetAsString(), u"kettes");

    q.Append();
    q.FieldByName(u"N").SetAsInteger(4);
    q.FieldByName(u"NAME").SetAsString(u"négy");
    q.FieldByName(u"M").SetAsString(u"öt ürmös");
    q.Post();
    EXPECT_EQ(q.GetRecordCount(), 4);

    q.First();
    q.Next();
    q.Next();
    ASSERT_EQ(q.FieldByName(u"N").GetAsInteger(), 3);
    q.Delete();
    EXPECT_EQ(q.GetRecordCount(), 3);
  }
  // A fresh open reads what was posted.
  Catalog fresh(scratch.Image);
  fresh.Query.GetSQL().Clear();
  fresh.Query.GetSQL().Add(u"select * from Notes order by N");
  fresh.Query.Open();
  std::vector<std::u16string> names;
  for (fresh.Query.First(); !fresh.Query.GetEOF(); fresh.Query.Next())
    names.push_back(fresh.Query.FieldByName(u"NAME").GetAsString());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Zsálya", u"kettes", u"négy"}));
  fresh.Query.First();
  EXPECT_DOUBLE_EQ(fresh.Query.FieldByName(u"D").GetAsDateTime(), db::EncodeDateTime(2024, 2, 29));
  EXPECT_EQ(fresh.Query.FieldByName(u"M").GetAsString(), u"árnyék");
  fresh.Query.Last();
  EXPECT_EQ(fresh.Query.FieldByName(u"M").GetAsString(), u"öt ürmös");
}

// The SQL filter: while Filtered, only the rows its condition admits are walked
// and counted (accent-blind under the catalogue's collation), together with
// OnFilterRecord; a changed condition applies at once; unfiltered, every row.
TEST(TdbQuery, FilterConditionSelectsRowsOnTheCursor) {
  EXPECT_EQ(TTdbDataSet::FilterMode(0), 97);
  EXPECT_EQ(TTdbDataSet::FilterMode(db::foCaseInsensitive), 113);
  EXPECT_EQ(TTdbDataSet::FilterMode(db::foNoPartialCompare), 65);
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.Open();
  const auto names = [&] {
    std::vector<std::u16string> seen;
    for (q.First(); !q.GetEOF(); q.Next()) seen.push_back(q.FieldByName(u"NEV").GetAsString());
    return seen;
  };
  q.SetFilterText(u"NEV like 'zs%'");
  EXPECT_EQ(q.GetRecordCount(), HerbCount()) << "not filtered yet";
  q.SetFiltered(true);
  const std::vector<std::u16string> zs = names();
  ASSERT_FALSE(zs.empty());
  for (const auto& name : zs) EXPECT_EQ(name.substr(0, 2), u"Zs") << U8(name);
  EXPECT_EQ(q.GetRecordCount(), int(zs.size()));
  const std::u16string first = zs.front();
  q.SetOnFilterRecord([&](db::TDataSet& data, bool& accept) { accept = data.FieldByName(u"NEV").GetAsString() != first; });
  EXPECT_EQ(names(), std::vector<std::u16string>(zs.begin() + 1, zs.end()));
  q.SetOnFilterRecord(nullptr);
  q.SetFilterText(u"NEV = '" + first + u"'");
  EXPECT_EQ(names(), std::vector<std::u16string>{first});
  q.SetFiltered(false);
  EXPECT_EQ(int(names().size()), HerbCount());
}

namespace editing {

using namespace tdbc;

void ExecAll(TTdbQuery& q, std::initializer_list<const char16_t*> statements) {
  for (const char16_t* sql : statements) {
    q.GetSQL().Clear();
    q.GetSQL().Add(sql);
    q.ExecSQL();
  }
}

void OpenSql(TTdbQuery& q, const char16_t* sql) {
  q.Close();
  q.GetSQL().Clear();
  q.GetSQL().Add(sql);
  q.Open();
}

std::vector<std::u16string> Column(TTdbQuery& q, const char16_t* name) {
  std::vector<std::u16string> values;
  for (q.First(); !q.GetEOF(); q.Next()) values.push_back(q.FieldByName(name).GetAsString());
  return values;
}

// Hungarian letters in columns of a Hungarian collation (code page 1250, as the
// catalogue's), edited through the dataset: another cursor sees the posted row, and so does a fresh open of the
// database. An insert that is cancelled leaves the dataset on the row it stood
// on; deleting the only row leaves it empty, at both ends.
TEST(TdbDataSetEditing, PostsReachOtherCursorsAndFreshOpensWithHungarianLettersWhole) {
  Scratch scratch;
  const std::u16string kName = u"Kőrösi Űrmös", kMemo = u"Őszi ű, ő és ö";
  {
    Catalog catalog(scratch.Image);
    TTdbQuery& q = catalog.Query;
    ExecAll(q, {u"create table Herbs collate Hungarian (N integer, NEV varchar(20), M longvarchar)",
            u"insert into Herbs values (1, 'Menta', null)", u"insert into Herbs values (2, 'Zsálya', null)",
            u"insert into Herbs values (3, 'Bazsalikom', null)", u"create table One (N integer, NEV varchar(20))",
            u"insert into One values (1, 'egyetlen')"});
    OpenSql(q, u"select * from Herbs order by N");
    TTdbQuery other;
    other.SetDatabaseName(u"TdbDatabase1");
    OpenSql(other, u"select * from Herbs order by N");

    q.Next();
    q.Edit();
    q.FieldByName(u"NEV").SetAsString(kName);
    q.FieldByName(u"M").SetAsString(kMemo);
    q.Post();
    EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), kName);
    other.Refresh();
    EXPECT_EQ(Column(other, u"NEV"), (std::vector<std::u16string>{u"Menta", kName, u"Bazsalikom"}));

    q.First();
    q.Next();
    const db::TBookmark standing = q.GetBookmark();
    q.Insert();
    q.FieldByName(u"NEV").SetAsString(u"soha");
    q.Cancel();
    EXPECT_EQ(q.CompareBookmarks(q.GetBookmark(), standing), 0);
    EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), kName);
    EXPECT_EQ(q.GetRecordCount(), 3);

    OpenSql(q, u"select * from One");
    ASSERT_EQ(q.GetRecordCount(), 1);
    q.Delete();
    EXPECT_TRUE(q.GetEOF());
    EXPECT_TRUE(q.GetBOF());
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.GetRecordCount(), 0);
    EXPECT_THROW(q.Delete(), db::EDatabaseError);
  }
  Catalog fresh(scratch.Image);
  OpenSql(fresh.Query, u"select * from Herbs order by N");
  EXPECT_EQ(Column(fresh.Query, u"NEV"), (std::vector<std::u16string>{u"Menta", kName, u"Bazsalikom"}));
  fresh.Query.First();
  fresh.Query.Next();
  EXPECT_EQ(fresh.Query.FieldByName(u"M").GetAsString(), kMemo);
  OpenSql(fresh.Query, u"select * from One");
  EXPECT_EQ(fresh.Query.GetRecordCount(), 0);
}

// AppendCopy shows the copied row at once and stores a duplicate, its memo
// included, with the fields changed since. A value the cursor refuses at Post
// (an unknown ENUM item) fails the post, unless OnWriteFieldError says to stop
// silently or to store the row without it.
TEST(TdbDataSetEditing, AppendCopyAndRefusedValuesAtPost) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Kinds (N integer, NEV varchar(20), KIND enum(Fu, Fa), M longvarchar)",
          u"insert into Kinds values (1, 'Menta', 'Fu', 'illatos levél')"});
  OpenSql(q, u"select * from Kinds order by N");
  q.AppendCopy();
  EXPECT_EQ(q.GetState(), db::dsInsert);
  EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), u"Menta");
  EXPECT_EQ(q.FieldByName(u"M").GetAsString(), u"illatos levél");
  q.FieldByName(u"N").SetAsInteger(2);
  q.Post();
  EXPECT_EQ(Column(q, u"N"), (std::vector<std::u16string>{u"1", u"2"}));
  EXPECT_EQ(Column(q, u"M"), (std::vector<std::u16string>{u"illatos levél", u"illatos levél"}));
  EXPECT_EQ(Column(q, u"KIND"), (std::vector<std::u16string>{u"Fu", u"Fu"}));

  struct TCase {
    const char* Name;
    bool Handler;
    TTdbWriteFieldErrorAction Action;
    db::TDataSetState After;
    const char16_t* Stored;  // NEV of the row afterwards
  } cases[] = {
      {"no handler", false, wfaFail, db::dsEdit, u"Menta"},
      {"fail", true, wfaFail, db::dsEdit, u"Menta"},
      {"abort", true, wfaAbort, db::dsEdit, u"Menta"},
      {"continue", true, wfaContinue, db::dsBrowse, u"Borsmenta"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::u16string refused;
    q.SetOnWriteFieldError(nullptr);
    if (c.Handler)
      q.SetOnWriteFieldError([&](TTdbDataSet&, db::TField& field, const std::exception&, TTdbWriteFieldErrorAction& action) {
        refused = field.GetFieldName();
        action = c.Action;
      });
    q.First();
    q.Edit();
    q.FieldByName(u"NEV").SetAsString(u"Borsmenta");
    q.FieldByName(u"KIND").SetAsString(u"Cserje");
    if (c.Action == wfaFail) {
      EXPECT_THROW(q.Post(), tdb::EZazuzEVError);
    } else if (c.Action == wfaAbort) {
      EXPECT_THROW(q.Post(), db::EAbort);
    } else {
      q.Post();
    }
    EXPECT_EQ(refused, c.Handler ? u"KIND" : u"");
    EXPECT_EQ(q.GetState(), c.After);
    q.Cancel();
    q.First();
    EXPECT_EQ(q.FieldByName(u"NEV").GetAsString(), c.Stored);
    EXPECT_EQ(q.FieldByName(u"KIND").GetAsString(), u"Fu");
  }
}

// A heap table moves its last record into a deleted one's number. When another
// cursor or a statement deletes a row, the dataset's buffers follow: the buffer
// of the moved record reports its new number and still shows its row, and the
// buffer of the deleted row refuses Edit and Delete.
TEST(TdbDataSetChanges, DeletionsElsewhereRenumberAndMarkTheBuffers) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Ten (N integer)"});
  for (int n = 1; n <= 10; ++n) ExecAll(q, {tdb::TdbFormat(u"insert into Ten values (%d)", {n}).c_str()});
  OpenSql(q, u"select * from Ten");
  db::TDataSource source;
  source.SetDataSet(&q);
  db::TDataLink window;  // as a grid of ten rows holds them
  window.SetDataSource(&source);
  window.SetBufferCount(10);
  q.First();
  const auto shown = [&] {
    std::vector<std::pair<std::int32_t, int>> rows;  // record number, N
    const int active = window.GetActiveRecord();
    for (int i = 0; i < window.GetRecordCount(); ++i) {
      window.SetActiveRecord(i);
      rows.emplace_back(q.GetRecordNo(), q.FieldByName(u"N").GetAsInteger());
    }
    window.SetActiveRecord(active);
    return rows;
  };
  ASSERT_EQ(shown().size(), 10u);
  for (const auto& [recordNo, n] : shown()) ASSERT_EQ(recordNo, n);
  q.MoveBy(2);
  ASSERT_EQ(q.GetRecordNo(), 3);

  TTdbQuery other;
  other.SetDatabaseName(u"TdbDatabase1");
  OpenSql(other, u"select * from Ten");
  other.SetRecordNo(3);
  other.Delete();
  std::vector<std::pair<std::int32_t, int>> rows = shown();
  EXPECT_EQ(rows[9], std::make_pair(3, 10)) << "the last record took number 3";
  EXPECT_EQ(rows[2], std::make_pair(3, 3)) << "the deleted row's buffer keeps what it showed";
  for (auto refused : {&TTdbQuery::Edit, &TTdbQuery::Delete}) {
    try {
      (q.*refused)();
      FAIL() << "a deleted row";
    } catch (const db::EDatabaseError& error) {
      EXPECT_STREQ(error.what(), "This record has been deleted");
    }
  }
  EXPECT_EQ(q.GetState(), db::dsBrowse);

  // A statement's deletion: record 1 goes, record 9 (N = 9) takes its number.
  other.Close();
  ExecAll(other, {u"delete from Ten where N = 1"});
  rows = shown();
  EXPECT_EQ(rows[0].first, 1);
  EXPECT_EQ(rows[8], std::make_pair(1, 9));
  q.Refresh();
  EXPECT_EQ(q.GetRecordCount(), 8);
  std::multiset<int> left;
  for (q.First(); !q.GetEOF(); q.Next()) left.insert(q.FieldByName(u"N").GetAsInteger());
  EXPECT_EQ(left, (std::multiset<int>{2, 4, 5, 6, 7, 8, 9, 10}));
  window.SetDataSource(nullptr);
}

// A blob made a link to a file: the value is header 1, the name's length and
// the name relative to the database's directory; after the post the link reads
// the file's bytes, and once the file is gone every read says so.
TEST(TdbBlob, LinkedFilesAreStoredAsRelativeNamesAndReadThrough) {
  Scratch scratch;
  fs::create_directories(scratch.Dir / "pics");
  const fs::path picture = scratch.Dir / "pics" / "a.jpg";
  std::ofstream(picture, std::ios::binary) << std::string("\xFF\xD8jpeg bytes", 12);
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Pics (N integer, B longvarbinary)", u"insert into Pics values (1, null)"});
  OpenSql(q, u"select * from Pics");
  db::TField& blob = q.FieldByName(u"B");
  EXPECT_THROW(q.LinkBlob(blob, U16(picture.string())), db::EDatabaseError) << "not editing";
  q.Edit();
  try {
    q.LinkBlob(blob, u"");
    FAIL();
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Blob file name to link must not be empty");
  }
  q.LinkBlob(blob, U16(picture.string()));
  EXPECT_EQ(q.GetLinkedBlobFileName(blob), u"pics/a.jpg");
  q.Post();
  std::int16_t blobType = -1;
  const std::int32_t size = TdbTableInitGetBlob(q.GetHandle(), 2, -1, &blobType);
  EXPECT_EQ(blobType, 1);
  std::string stored(std::size_t(std::max(size, 0)), '\0');
  TdbTablePerformGetBlob(q.GetHandle(), stored.data(), size);
  EXPECT_EQ(stored, std::string("\x0A\x00pics/a.jpg", 12));
  q.Refresh();
  EXPECT_EQ(q.GetLinkedBlobFileName(blob), u"pics/a.jpg");
  auto stream = q.CreateBlobStream(blob, db::bmRead);
  EXPECT_EQ(stream->ReadAll(), ReadFile(picture));
  EXPECT_FALSE(dynamic_cast<TTdbBlobStream&>(*stream).GetEmbedded());

  fs::remove(picture);
  const std::string missing = "Linked blob file \"" + picture.string() + "\" does not exist.";
  for (int read = 0; read < 2; ++read) {
    q.Refresh();
    try {
      q.CreateBlobStream(blob, db::bmRead)->ReadAll();
      FAIL() << "read " << read;
    } catch (const db::EDatabaseError& error) {
      EXPECT_EQ(error.what(), missing);
    }
  }
}

// Every column kind reaches its field kind, size and read-only flag (a CHAR is
// a one-character text, not a date); a row of nulls reads null in every field,
// and a time keeps its milliseconds.
TEST(TdbDataSetFields, EachColumnKindHasItsFieldAndNullsReadNull) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Other (ID autoinc, NAME varchar(10))",
          u"create table Kinds (A autoinc, S varchar(10), I integer, SI smallint, F float, BT byte, BO boolean, "
          u"D date, M longvarchar, E enum(x, y), B longvarbinary, T time(4), TS timestamp, W varwchar(5), "
          u"WM longvarwchar, BI bigint, G guid, C char(1), L link(Other), R relation(Other))",
          u"insert into Kinds (S) values (null)", u"insert into Kinds (T, C) values ('12:34:56.789', 'q')"});
  OpenSql(q, u"select * from Kinds order by A");
  struct TCase {
    const char16_t* Name;
    db::TFieldType Type;
    int Size;
    bool ReadOnly;
  } cases[] = {
      {u"A", db::ftAutoInc, 0, true},    {u"S", db::ftString, 10, false},      {u"I", db::ftInteger, 0, false},
      {u"SI", db::ftSmallint, 0, false}, {u"F", db::ftFloat, 0, false},        {u"BT", db::ftByte, 0, false},
      {u"BO", db::ftBoolean, 0, false},  {u"D", db::ftDate, 0, false},         {u"M", db::ftMemo, 0, false},
      {u"E", db::ftWideString, 40, false}, {u"B", db::ftBlob, 0, false},       {u"T", db::ftTime, 0, false},
      {u"TS", db::ftDateTime, 0, false}, {u"W", db::ftWideString, 5, false},   {u"WM", db::ftWideMemo, 0, false},
      {u"BI", db::ftLargeint, 0, false}, {u"G", db::ftGuid, 38, false},        {u"C", db::ftString, 1, false},
      {u"L", db::ftWideString, 255, false}, {u"R", db::ftWideString, 8192, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.Name));
    db::TField& field = q.FieldByName(c.Name);
    EXPECT_EQ(field.GetDataType(), c.Type);
    if (c.Size) { EXPECT_EQ(field.GetSize(), c.Size); }
    EXPECT_EQ(field.GetReadOnly(), c.ReadOnly);
    if (field.IsBlob()) { EXPECT_NE(dynamic_cast<TTdbBlobField*>(&field), nullptr); }
    if (c.Type != db::ftAutoInc) { EXPECT_TRUE(field.IsNull()); }
  }
  q.Next();
  EXPECT_NEAR(q.FieldByName(u"T").GetAsDateTime(), db::EncodeDateTime(1899, 12, 30, 12, 34, 56, 789), 1e-10);
  EXPECT_EQ(q.FieldByName(u"C").GetAsString(), u"q");
}

// A table enciphered under a key of its own, in a directory database: the
// engine asks OnPassword with the table's name for as long as the handler asks
// to retry; a handler that gives up leaves the table closed.
TEST(TdbDatabase, OnPasswordIsAskedForATableWithAKeyOfItsOwn) {
  Scratch scratch;
  const fs::path dir = scratch.Dir / "konyvtar";
  fs::create_directories(dir);
  TTdbDatabase database;
  database.SetDatabaseName(u"Dir");
  database.SetLocation(U16(dir.string()));
  TTdbQuery q;
  q.SetDatabaseName(u"Dir");
  ExecAll(q, {u"create table Titok encryption AES password 'kulcs' (N integer)", u"insert into Titok values (7)"});
  database.Close();
  EXPECT_EQ(database.GetDatabaseType(), dbtDirectory);

  std::vector<std::u16string> asked;
  std::vector<std::u16string> answers;
  database.OnPassword = [&](TTdbDatabase*, std::u16string_view table, std::u16string& key, bool& retry) {
    asked.emplace_back(table);
    retry = asked.size() <= answers.size();
    if (retry) key = answers[asked.size() - 1];
  };
  answers = {u"rossz", u"kulcs"};
  OpenSql(q, u"select * from Titok");
  EXPECT_EQ(q.FieldByName(u"N").GetAsInteger(), 7);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(U8(asked[0]).find("Titok") != std::string::npos, true) << U8(asked[0]);
  database.Close();
  asked.clear();
  answers.clear();
  EXPECT_THROW(OpenSql(q, u"select * from Titok"), std::exception);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(q.GetActive());
}

// A file the user may only read: the connect opens it read-only and exclusive
// at the second try, once, and the catalogue reads. Run in a child process under
// an unprivileged user, as the owner of the files could write them anyway.
TEST(TdbDatabase, AReadOnlyFileIsOpenedReadOnlyAndExclusive) {
  Scratch scratch;
  fs::permissions(scratch.Dir, fs::perms::all);
  fs::permissions(scratch.Image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    int code = 0;
    try {
      Catalog catalog(scratch.Image);
      catalog.Query.Open();
      if (!catalog.Database.GetReadOnly()) code |= 1;
      if (!catalog.Database.GetExclusive()) code |= 2;
      if (catalog.Query.GetRecordCount() != HerbCount()) code |= 4;
      if (catalog.Query.GetCanModify()) code |= 8;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      code = 20;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 not read-only, 2 not exclusive, 4 rows, 8 editable, 20 failed";
}

// The component's settings that need a new connection close it (and its
// datasets); asking for the table names needs no open connection.
TEST(TdbDatabase, OpenSettingsReconnectAndTableNamesNeedNoConnection) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  const std::vector<std::u16string> names = catalog.Database.GetTableNames();
  EXPECT_NE(std::find(names.begin(), names.end(), u"Datas"), names.end());
  EXPECT_FALSE(catalog.Database.GetConnected());
  EXPECT_EQ(OpenDescriptorsOf(scratch.Image), 0);
  catalog.Query.Open();
  catalog.Database.SetExclusive(true);
  EXPECT_FALSE(catalog.Database.GetConnected());
  EXPECT_FALSE(catalog.Query.GetActive());
  catalog.Query.Open();
  EXPECT_TRUE(catalog.Database.GetExclusive());
  TTdbDatabase other;
  other.SetDatabaseName(u"Other");
  other.SetLocation(U16(scratch.Image.string()));
  other.SetPassword(kPassword);
  EXPECT_NE(ConnectError(other), "(no error)") << "the file is held exclusively";
  EXPECT_FALSE(other.GetConnected());
}

// A live request gives an editable cursor, a plain one a read-only cursor over
// the same rows. The same SQL text again keeps the query open; another closes it
// and keeps the values of the parameters whose names remain. A statement without
// rows cannot be opened (its text is the message), and a failed ExecSQL leaves
// RowsAffected at -1.
TEST(TdbQuery, LiveRequestsSqlChangesAndStatementsWithoutRows) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.Open();
  EXPECT_TRUE(q.GetCanModify());
  q.Close();
  q.SetRequestLive(false);
  q.Open();
  EXPECT_FALSE(q.GetCanModify());
  EXPECT_EQ(q.GetRecordCount(), HerbCount());
  EXPECT_THROW(q.Edit(), db::EDatabaseError);
  q.SetSQLW(kCatalogSql);
  EXPECT_TRUE(q.GetActive()) << "the same text";
  q.SetSQLW(u"select * from Datas where NEV like :a order by NEV");
  EXPECT_FALSE(q.GetActive());
  q.ParamByName(u"a").SetAsString(u"%zsálya%");
  q.SetSQLW(u"select * from Datas where NEV like :a or LATINNEV like :b order by NEV");
  EXPECT_EQ(q.ParamByName(u"a").GetAsString(), u"%zsálya%");
  q.ParamByName(u"b").SetAsString(u"%salvia%");
  q.Open();
  EXPECT_GE(q.GetRecordCount(), 1);

  const std::u16string update = u"update Datas set NEV = NEV where NEV = 'nincs ilyen'";
  q.SetSQLW(update);
  try {
    q.Open();
    FAIL() << "no rows to show";
  } catch (const ENoResultSet& error) {
    EXPECT_EQ(error.what(), U8(update));
  }
  EXPECT_FALSE(q.GetActive());
  q.SetSQLW(u"delete from NoSuchTable");
  EXPECT_THROW(q.ExecSQL(), std::exception);
  EXPECT_EQ(q.GetRowsAffected(), -1);
  EXPECT_EQ(q.GetStmtHandle(), 0);
}

// A blob is read once for the buffer that shows its row: a change made through
// another cursor shows only when the row is read again.
TEST(TdbBlob, ValuesAreCachedPerBufferUntilTheRowIsReadAgain) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Pics (N integer, B longvarbinary)", u"insert into Pics values (1, null)",
              u"insert into Pics values (2, null)"});
  TTdbQuery other;
  other.SetDatabaseName(u"TdbDatabase1");
  const auto write = [&](const std::string& bytes) {
    OpenSql(other, u"select * from Pics order by N");
    other.Edit();
    other.CreateBlobStream(other.FieldByName(u"B"), db::bmWrite)->Write(bytes.data(), std::int64_t(bytes.size()));
    other.Post();
    other.Close();
  };
  write("one");
  OpenSql(q, u"select * from Pics order by N");
  db::TField& blob = q.FieldByName(u"B");
  EXPECT_EQ(blob.GetAsBytes(), "one");
  write("two");
  EXPECT_EQ(blob.GetAsBytes(), "one") << "the buffer's cached value";
  q.Next();
  q.Prior();
  EXPECT_EQ(blob.GetAsBytes(), "two");
}

// The provider's question marks become :P0, :P1, ... in order, outside literals
// and comments; the statement runs with the given values by position, and the
// query's own text, parameters and open state are back afterwards, also after a
// failure.
TEST(TdbQuery, ProviderExecutionTakesParametersByPosition) {
  EXPECT_EQ(ProviderSqlText(u"update T set a=? where b=? and c='?' -- ?\n /* ? */ and d=?", 2),
            u"update T set a=:P0 where b=:P1 and c='?' -- ?\n /* ? */ and d=?");
  try {
    ProviderSqlText(u"update T set a='?' where b=?", 2);
    FAIL() << "one mark for two parameters";
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "The SQL statement has 1 parameter marks for 2 parameters");
  }
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Pv (N integer, S varchar(10))", u"insert into Pv values (1, 'a')",
              u"insert into Pv values (2, 'b')"});
  const std::u16string own = u"select * from Pv where N > :lo order by N";
  q.SetSQLW(own);
  q.ParamByName(u"lo").SetAsInteger(0);
  q.Open();
  db::TParams given;
  given.CreateParam(db::ftString, u"text").SetAsString(u"c'?");
  given.CreateParam(db::ftInteger, u"n").SetAsInteger(2);
  EXPECT_EQ(q.PSExecuteStatement(u"update Pv set S = ? where N = ?", given), 1);
  const auto restored = [&] {
    EXPECT_TRUE(q.GetActive());
    EXPECT_EQ(q.GetSQLW(), own);
    ASSERT_EQ(q.GetParams().GetCount(), 1);
    EXPECT_EQ(q.ParamByName(u"lo").GetAsInteger(), 0);
  };
  restored();
  EXPECT_EQ(Column(q, u"S"), (std::vector<std::u16string>{u"a", u"c'?"}));
  EXPECT_THROW(q.PSExecuteStatement(u"update NoSuchTable set S = ? where N = ?", given), std::exception);
  restored();
}

// A disconnect ends the session's statements, and the engine hands their
// handles to the next statements made: an explicitly prepared query gives its
// statement back then, and runs its own text when opened again.
TEST(TdbQuery, APreparedQuerySurvivesADisconnectWithoutRunningAnotherStatement) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.SetSQLW(u"select * from Datas where NEV like 'Zs%' order by NEV");
  q.Prepare();
  ASSERT_GT(q.GetStmtHandle(), 0);
  catalog.Database.Close();
  EXPECT_FALSE(q.GetPrepared());
  EXPECT_EQ(q.GetStmtHandle(), 0);
  catalog.Database.Open();
  TTdbQuery other;
  other.SetDatabaseName(u"TdbDatabase1");
  other.SetSQLW(kCatalogSql);
  other.Prepare();
  q.Open();
  const int zs = q.GetRecordCount();
  EXPECT_GT(zs, 0);
  EXPECT_LT(zs, HerbCount());
  // Prepared again for several runs of ExecSQL, and given back at the disconnect.
  q.Close();
  q.SetSQLW(u"update Datas set NEV = NEV where NEV = 'nincs ilyen'");
  q.Prepare();
  q.ExecSQL();
  q.ExecSQL();
  EXPECT_TRUE(q.GetPrepared());
  catalog.Database.Close();
  EXPECT_EQ(q.GetStmtHandle(), 0);
  EXPECT_EQ(catalog.Database.GetDataSetCount(), 0) << "other was never opened";
}

// A string parameter declared by an explicit Prepare with a short value still
// passes a longer one whole when the query runs.
TEST(TdbQuery, AStringParameterLongerThanAtPrepareIsPassedWhole) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  q.SetSQLW(u"select * from Datas where NEV like :p order by NEV");
  q.ParamByName(u"p").SetAsString(u"%zsalya%");
  q.Open();
  const int whole = q.GetRecordCount();
  q.Close();
  q.ParamByName(u"p").SetAsString(u"%a%");
  q.Prepare();
  q.ParamByName(u"p").SetAsString(u"%zsalya%");
  q.Open();
  EXPECT_EQ(q.GetRecordCount(), whole);
  EXPECT_GT(whole, 0);
}

// A desktop sets the process's locale to its user's, and the Hungarian one writes
// a decimal comma: a float posted through the dataset and a float parameter still
// reach the engine with a point.
TEST(TdbDataSetEditing, FloatsCrossWithAPointUnderAHungarianLocale) {
  Scratch scratch;
  const fs::path locales = scratch.Dir / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -i hu_HU -f UTF-8 " + (locales / "hu_HU.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no Hungarian locale source to build from";
  setenv("LOCPATH", locales.c_str(), 1);
  struct TRestore {
    ~TRestore() {
      setlocale(LC_NUMERIC, "C");
      unsetenv("LOCPATH");
    }
  } restore;
  ASSERT_NE(setlocale(LC_NUMERIC, "hu_HU.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale writes a comma";

  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Fl (N integer, F float)", u"insert into Fl values (1, 0)"});
  OpenSql(q, u"select * from Fl");
  q.Edit();
  q.FieldByName(u"F").SetAsFloat(1.25);
  q.Post();
  EXPECT_EQ(search::FieldText(q.GetHandle(), 2), "1.25");
  db::TParam p(u"p");
  p.SetAsFloat(2.5);
  EXPECT_EQ(ParamValueText(p).Text, "2.5");
}

// Memo and blob values as the Part gives their bytes: an empty blob streams
// nothing; a wide memo is stored as UTF-16LE, and one of odd length is refused.
TEST(TdbBlob, EmptyBlobsAndWideMemoBytes) {
  Scratch scratch;
  Catalog catalog(scratch.Image);
  TTdbQuery& q = catalog.Query;
  ExecAll(q, {u"create table Wide (N integer, WM longvarwchar, B longvarbinary)", u"insert into Wide values (1, null, null)"});
  OpenSql(q, u"select * from Wide");
  auto empty = q.CreateBlobStream(q.FieldByName(u"B"), db::bmRead);
  EXPECT_EQ(empty->GetSize(), 0);
  char byte = 0;
  EXPECT_EQ(empty->Read(&byte, 1), 0);
  EXPECT_EQ(empty->GetPosition(), 0);
  q.Edit();
  db::TField& picture = q.FieldByName(u"B");
  picture.SetReadOnly(true);
  try {
    q.CreateBlobStream(picture, db::bmWrite);
    FAIL() << "a read-only field";
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'B' cannot be modified");
  }
  picture.SetReadOnly(false);
  q.FieldByName(u"WM").SetAsString(u"Ab");
  q.Post();
  std::int16_t blobType = -1;
  const std::int32_t size = TdbTableInitGetBlob(q.GetHandle(), 2, -1, &blobType);
  std::string stored(std::size_t(std::max(size, 0)), '\0');
  TdbTablePerformGetBlob(q.GetHandle(), stored.data(), size);
  EXPECT_EQ(stored, std::string("A\0b\0", 4));
  EXPECT_EQ(q.FieldByName(u"WM").GetAsString(), u"Ab");
  q.Edit();
  {
    auto odd = q.CreateBlobStream(q.FieldByName(u"WM"), db::bmWrite);
    odd->Write("abc", 3);
  }
  try {
    q.Post();
    FAIL() << "an odd number of bytes";
  } catch (const db::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Wide memo \"WM\" is invalid, must have even number of bytes.");
  }
  q.Cancel();
  EXPECT_EQ(q.FieldByName(u"WM").GetAsString(), u"Ab");
}

}  // namespace editing
