// The database, dataset and query components over the real catalogue image:
// connecting (and the failures a user meets: a missing, damaged or foreign file,
// a wrong password), walking the catalogue query, the record-buffer layout and
// bookmarks, memo texts and picture bytes exactly as built, the SQL error with
// its excerpt, parameter texts, and statements and cursors that do not leak.
#include "TdbCall.h"
#include "TdbCallErrors.h"
#include "TdbDatabase.h"
#include "TdbQuery.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>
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
  EXPECT_EQ(query.GetRecordCount(), 419);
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
  EXPECT_EQ(count, 419);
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
  EXPECT_EQ(q.GetRecordCount(), 419) << "not filtered yet";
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
  EXPECT_EQ(names().size(), 419u);
}
