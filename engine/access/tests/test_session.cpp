// Sessions: where a location leads, sharing one container between the sessions of a
// process (and refusing it where either asks for it alone), the session list's
// handles, managed databases with their system tables, and deleting only what is
// a database. A failed open never leaves a file system registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "AccessTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;
namespace fs = std::filesystem;

// Whether the process-wide registry holds a file system under the name.
bool Registered(const std::u16string& name) {
  TTdbPageManager& pm = TTdbPageManager::Instance();
  TdwFileSystem* found = pm.GetFileSystem(name);
  if (found) pm.ReleaseFileSystem(found);
  return found != nullptr;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    Session.Initialize(2);
    Other.Initialize(3);
  }
  int16_t Open(TTdbLocalSession& s, const std::u16string& location, bool exclusive = false) {
    s.GetCatalog().SetLocation(location);
    s.GetCatalog().SetExclusive(exclusive);
    return s.OpenDb();
  }
  std::string Error(TTdbLocalSession& s) { return U8(s.GetServices().GetLastErrorMsg()); }

  ScratchDir Dir;
  TTdbLocalSession Session, Other;
};

TEST_F(SessionTest, LocationsLeadToTheirDatabase) {
  fs::create_directories(Dir.File("dir"));
  WriteText(Dir.File("dir/notes.txt"), "not a container");
  fs::create_directories(Dir.File("dbdir"));
  WriteText(Dir.File("dbdir/dbdir.tdbd"), TTdbLocalSession::ControlFileText);
  WriteText(Dir.File("dbdir/notes.txt"), "not a container");
  // A foreign file of 70,000 bytes, under its directory's control-file name too.
  fs::create_directories(Dir.File("other"));
  std::string foreign(70000, '\0');
  std::mt19937 random(7);
  for (char& c : foreign) c = char(random());
  WriteText(Dir.File("foreign.tdbd"), foreign);
  WriteText(Dir.File("other/other.tdbd"), foreign);
  ASSERT_EQ(Session.CreateDatabase(dbtSingleFile, Dir.File16("single"), tmlUnmanaged, emNone, u""), 0);
  struct Case {
    std::string Location;
    int16_t Result;
    TTdbDatabaseType Type;
    std::string Path;
  };
  const Case cases[] = {
      {"missing", 0, dbtSingleFile, "missing.tdbd"},  // without extension: the container of that name
      {"single", 0, dbtSingleFile, "single.tdbd"},
      {"dbdir/notes.txt", 0, dbtDbDirectory, "dbdir"},  // a file in a directory database: that database
      {"dbdir/dbdir.tdbd", 0, dbtDbDirectory, "dbdir"},
      {"dir/notes.txt", -37, dbtDbDirectory, ""},       // a file elsewhere is no database
      {"foreign.tdbd", -37, dbtDbDirectory, ""},
      {"other/other.tdbd", -37, dbtDbDirectory, ""},
      {"dir", 0, dbtDbDirectory, "dir"},
      {"gone.tdbd", -37, dbtDbDirectory, ""},         // a missing name with an extension
      {"", -37, dbtDbDirectory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Location);
    std::u16string location = c.Location.empty() ? u"" : Dir.File16(c.Location);
    TTdbLocalSession::TLocation resolved;
    ASSERT_EQ(Session.ResolveLocation(location, resolved), c.Result);
    if (c.Result < 0) continue;
    EXPECT_EQ(resolved.Type, c.Type);
    EXPECT_EQ(resolved.Path, Dir.File16(c.Path));
  }
  // Opening: a directory gets its control file, byte for byte; a missing container
  // or a missing name with an extension leaves the session closed and nothing registered.
  ASSERT_EQ(Open(Session, Dir.File16("dir")), 0) << Error(Session);
  EXPECT_TRUE(Session.GetIsOpen());
  EXPECT_EQ(Session.GetServices().GetDatabaseType(), dbtDbDirectory);
  auto control = compoundtest::ReadAll(Dir.File("dir/dir.tdbd"));
  EXPECT_EQ(std::string(control.begin(), control.end()), TTdbLocalSession::ControlFileText);
  EXPECT_EQ(control.size(), 58u);
  Session.CloseDb();
  EXPECT_FALSE(Registered(Dir.File16("dir")));
  for (const char* bad : {"missing", "gone.tdbd", "foreign.tdbd"}) {
    EXPECT_EQ(Open(Session, Dir.File16(bad)), -37) << bad;
    EXPECT_FALSE(Session.GetIsOpen());
    EXPECT_FALSE(Registered(Dir.File16(bad))) << bad;
    EXPECT_FALSE(Registered(Dir.File16("missing.tdbd")));
    EXPECT_FALSE(Registered(u""));
  }
}

// A relative location names a place below the working directory of the call,
// and keeps naming it after the working directory changes; two sessions that name
// one database differently share its open.
TEST_F(SessionTest, ARelativeLocationIsTakenFromTheWorkingDirectory) {
  ASSERT_EQ(Session.CreateDatabase(dbtSingleFile, Dir.File16("sub/single"), tmlUnmanaged, emNone, u""), 0);
  const fs::path before = fs::current_path();
  struct TRestore {
    fs::path Path;
    ~TRestore() { fs::current_path(Path); }
  } restore{before};
  fs::current_path(Dir.File("sub"));
  const std::pair<const char16_t*, const char*> cases[] = {{u"single.tdbd", "sub/single.tdbd"},
                                                           {u"./single.tdbd", "sub/single.tdbd"},
                                                           {u"../sub/single.tdbd", "sub/single.tdbd"},
                                                           {u"single", "sub/single"}};
  for (const auto& [relative, absolute] : cases) {
    Session.GetCatalog().SetLocation(relative);
    EXPECT_EQ(U8(Session.GetCatalog().GetLocation()), Dir.File(absolute)) << U8(relative);
  }
  Session.GetCatalog().SetLocation(u"../sub/single.tdbd");
  fs::current_path(before);
  ASSERT_EQ(Session.OpenDb(), 0) << Error(Session);
  ASSERT_EQ(Open(Other, Dir.File16("sub/single.tdbd")), 0) << Error(Other);
  EXPECT_EQ(Session.GetServices().GetDataFileSystem(), Other.GetServices().GetDataFileSystem());
}

TEST_F(SessionTest, OneContainerSharedOrExclusiveWithinAProcess) {
  ASSERT_EQ(Session.CreateDatabase(dbtSingleFile, Dir.File16("db"), tmlUnmanaged, emNone, u""), 0);
  const std::u16string db = Dir.File16("db.tdbd");
  ASSERT_EQ(Open(Session, db), 0) << Error(Session);
  ASSERT_EQ(Open(Other, db), 0) << Error(Other);
  EXPECT_EQ(Session.GetServices().GetDataFileSystem(), Other.GetServices().GetDataFileSystem());
  Other.CloseDb();
  EXPECT_EQ(Open(Other, db, true), -130);
  EXPECT_EQ(Error(Other), "The file is in use by another user");
  EXPECT_FALSE(Other.GetIsOpen());
  Session.CloseDb();
  EXPECT_FALSE(Registered(db));
  // Held exclusively first: a later shared open is refused too.
  ASSERT_EQ(Open(Session, db, true), 0) << Error(Session);
  EXPECT_EQ(Open(Other, db), -130);
  Session.CloseDb();
  EXPECT_EQ(Open(Other, db), 0) << Error(Other);
  Other.CloseDb();
  // Opened for reading first: a writer is refused rather than handed a container it
  // cannot write; another reader shares it.
  Session.GetCatalog().SetReadOnly(true);
  ASSERT_EQ(Open(Session, db), 0) << Error(Session);
  EXPECT_EQ(Open(Other, db), -130);
  Other.GetCatalog().SetReadOnly(true);
  EXPECT_EQ(Open(Other, db), 0) << Error(Other);
  Other.CloseDb();
  Session.CloseDb();
  EXPECT_FALSE(Registered(db));
}

TEST_F(SessionTest, HundredSessionsThenTheFreedHandleIsReused) {
  TSessionList& list = TSessionList::Instance();
  std::vector<int16_t> handles;
  for (int16_t h; (h = list.CreateLocalSession()) > 0;) handles.push_back(h);
  EXPECT_EQ(list.CreateLocalSession(), -53);
  EXPECT_EQ(handles.size(), 100u);
  EXPECT_TRUE(list.ExistsSessionHdl(7));
  EXPECT_FALSE(list.ValidSessionHdl(7));  // exists, but no database is open
  list.DeleteSession(7);
  EXPECT_FALSE(list.ExistsSessionHdl(7));
  EXPECT_EQ(list.GetSession(7), nullptr);
  EXPECT_EQ(list.CreateLocalSession(), 7);
  for (int16_t h = 1; h <= 100; ++h) list.DeleteSession(h);
  EXPECT_FALSE(list.ExistsSessionHdl(0));
  EXPECT_FALSE(list.ExistsSessionHdl(101));
}

TEST_F(SessionTest, ManagedDatabaseCarriesItsSystemTables) {
  for (TTdbDatabaseType type : {dbtSingleFile, dbtDbDirectory}) {
    SCOPED_TRACE(int(type));
    const std::u16string name = Dir.File16(type == dbtSingleFile ? "managed" : "manageddir");
    ASSERT_EQ(Session.CreateDatabase(type, name, tmlManaged, emRijndael, u"Titok-1"), 0) << Error(Session);
    EXPECT_EQ(Session.CreateDatabase(type, name, tmlManaged, emNone, u""), -72);  // never over an existing one
    Session.GetCatalog().SetKey(u"Titok-1");
    ASSERT_EQ(Open(Session, type == dbtSingleFile ? name + u".tdbd" : name), 0) << Error(Session);
    TTdbCatalog& catalog = Session.GetCatalog();
    EXPECT_EQ(catalog.GetManagementLevel(), tmlManaged);
    ASSERT_NE(catalog.GetRelation(1), nullptr);
    ASSERT_NE(catalog.GetRelation(2), nullptr);
    EXPECT_EQ(catalog.GetRelation(1)->GetName(), u"sys_UserTables");
    EXPECT_EQ(catalog.GetRelation(2)->GetName(), u"sys_UserColumns");
    EXPECT_EQ(catalog.GetRelation(1)->GetLevel(), 6);
    EXPECT_EQ(catalog.GetKey(), u"Titok-1");
    struct Column {
      TTdbRltnIdx Table;
      int16_t No;
      const char16_t* Name;
      int16_t Type;
    };
    for (Column c : {Column{1, 1, u"Name", ctWideString}, Column{1, 2, u"FileName", ctWideString},
                     Column{1, 3, u"Key", ctWideString}, Column{2, 1, u"Table", ctWideString},
                     Column{2, 2, u"Name", ctWideString}, Column{2, 3, u"DataType", ctInt16},
                     Column{2, 4, u"Param", ctLongInt}, Column{2, 5, u"SelectOfLink", ctWideString},
                     Column{2, 6, u"RangeOrFormula", ctWideString}, Column{2, 7, u"Default", ctWideString}}) {
      TTdbRelation* r = catalog.GetRelation(c.Table);
      EXPECT_EQ(r->GetFieldName(c.No), c.Name);
      EXPECT_EQ(r->GetDataType(c.No), c.Type) << U8(c.Name);
    }
    EXPECT_EQ(catalog.GetRelation(1)->GetColumnCount(), 3);
    EXPECT_EQ(catalog.GetRelation(2)->GetColumnCount(), 7);
    EXPECT_TRUE(catalog.GetTableNames().empty());
    Session.CloseDb();
    // A wrong database key: the system table does not open, and nothing stays open.
    Session.GetCatalog().SetKey(u"rossz");
    EXPECT_LT(Open(Session, type == dbtSingleFile ? name + u".tdbd" : name), 0);
    EXPECT_FALSE(Session.GetIsOpen());
    Session.GetCatalog().SetKey(u"");
  }
}

TEST_F(SessionTest, DeleteDatabaseRemovesOnlyDatabases) {
  fs::create_directories(Dir.File("plain"));
  WriteText(Dir.File("plain/keep.txt"), "precious");
  // An ordinary file, and a directory without a control file, are no databases.
  EXPECT_EQ(Session.DeleteDatabase(Dir.File16("plain/keep.txt"), u""), -37);
  EXPECT_EQ(Session.DeleteDatabase(Dir.File16("plain"), u""), -37);
  EXPECT_TRUE(fs::exists(Dir.File("plain/keep.txt")));

  ASSERT_EQ(Session.CreateDatabase(dbtSingleFile, Dir.File16("one"), tmlManaged, emNone, u""), 0);
  ASSERT_EQ(Session.CreateDatabase(dbtDbDirectory, Dir.File16("many"), tmlUnmanaged, emNone, u""), 0);
  Session.GetCatalog().SetLocation(Dir.File16("many"));
  ASSERT_EQ(Session.OpenDb(), 0);
  ASSERT_EQ(Session.GetCatalog().CreateTable(u"Herbs", HerbColumns(), 100, 6, emNone, u""), 0);
  Session.CloseDb();
  EXPECT_EQ(Session.DeleteDatabase(Dir.File16("one.tdbd"), u""), 0) << Error(Session);
  EXPECT_FALSE(fs::exists(Dir.File("one.tdbd")));
  EXPECT_EQ(Session.DeleteDatabase(Dir.File16("many"), u""), 0) << Error(Session);
  EXPECT_FALSE(fs::exists(Dir.File("many")));
  EXPECT_FALSE(Session.GetIsOpen());
}

// A database another session is using is not deleted from under it: the delete
// fails, and the other session's table and rows are still there.
TEST_F(SessionTest, DeleteDatabaseRefusesADatabaseInUse) {
  for (TTdbDatabaseType type : {dbtDbDirectory, dbtSingleFile}) {
    SCOPED_TRACE(int(type));
    const std::u16string location = type == dbtSingleFile ? Dir.File16("used.tdbd") : Dir.File16("used");
    ASSERT_EQ(Session.CreateDatabase(type, type == dbtSingleFile ? Dir.File16("used") : location, tmlUnmanaged,
                                     emNone, u""),
              0);
    ASSERT_EQ(Open(Other, location), 0) << Error(Other);
    ASSERT_EQ(Other.GetCatalog().CreateTable(u"Herbs", HerbColumns(), 100, 6, emNone, u""), 0) << Error(Other);
    const int16_t idx = Other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
    ASSERT_GT(idx, 0) << Error(Other);
    TTdbAccessor& herbs = *Other.GetCatalog().GetAccessor(TTdbRltnIdx(idx));
    ASSERT_EQ(herbs.Append(), 0);
    ASSERT_EQ(herbs.SetAsStringW(1, u"kamilla"), 0);
    ASSERT_EQ(herbs.Post(), 0) << Error(Other);

    EXPECT_LT(Session.DeleteDatabase(location, u""), 0);
    EXPECT_FALSE(Session.GetIsOpen());
    EXPECT_TRUE(fs::exists(TdbUtf16ToUtf8(location)));
    ASSERT_EQ(herbs.First(), 0);
    EXPECT_EQ(herbs.GetAsString(1), u"kamilla");
    Other.CloseDb();
    ASSERT_EQ(Open(Other, location), 0) << Error(Other);
    EXPECT_EQ(Other.GetCatalog().GetTableNames(), std::vector<std::u16string>{u"Herbs"});
    Other.CloseDb();
    // Once nobody uses it, it goes.
    EXPECT_EQ(Session.DeleteDatabase(location, u""), 0) << Error(Session);
    EXPECT_FALSE(fs::exists(TdbUtf16ToUtf8(location)));
  }
}

}  // namespace
}  // namespace tdb
