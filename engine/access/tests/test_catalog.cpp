// The catalogue: managed or not by the files present, the relation slots and their
// limit, duplicate names, keys asked of the application, read-only fallbacks, lock
// sets taken all or nothing, transactions, and a database filled by one process and
// read through a session by another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "AccessTestUtil.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using namespace accesstest;
namespace fs = std::filesystem;
using compoundtest::RunInChild;

TEST(CatalogManaged, ManagedOnlyWithBothSystemTablesOfOneExtension) {
  struct Case {
    std::vector<const char*> Files;
    TTdbManagementLevel Level;
  };
  const Case cases[] = {{{"sys_UserTables.tdbt"}, tmlUnmanaged},
                        {{"sys_UserTables.tdbt", "sys_UserColumns.dat"}, tmlUnmanaged},
                        {{"sys_UserTables.tdbt", "sys_UserColumns.tdbt"}, tmlManaged}};
  for (const Case& c : cases) {
    ScratchDir dir;
    TTdbLocalSession maker;
    maker.Initialize(4);
    // Real system tables, made in a managed database and copied over.
    ASSERT_EQ(maker.CreateDatabase(dbtDbDirectory, dir.File16("src"), tmlManaged, emNone, u""), 0);
    ASSERT_EQ(maker.CreateDatabase(dbtDbDirectory, dir.File16("db"), tmlUnmanaged, emNone, u""), 0);
    for (const char* file : c.Files) {
      std::string table = std::string(file).substr(0, std::string(file).find('.'));
      fs::copy_file(dir.File("src/" + table + ".tdbt"), dir.File(std::string("db/") + file));
    }
    maker.GetCatalog().SetLocation(dir.File16("db"));
    ASSERT_EQ(maker.OpenDb(), 0) << U8(maker.GetServices().GetLastErrorMsg());
    EXPECT_EQ(maker.GetCatalog().GetManagementLevel(), c.Level) << c.Files.size();
    EXPECT_EQ(maker.GetCatalog().GetRelationCount(), c.Level == tmlManaged ? 2 : 0);
  }
}

class CatalogTest : public ::testing::Test {
 protected:
  SessionFixture Db;
  TTdbCatalog& Catalog() { return Db.Catalog(); }
};

TEST_F(CatalogTest, DuplicateNamesMissingTablesAndTryOpen) {
  int16_t idx = Db.CreateHerbs(u"Datas");
  ASSERT_EQ(idx, 1);
  EXPECT_EQ(Catalog().OpenTable(u"Datas", u"", 15, true, false, false), -35);
  EXPECT_EQ(Catalog().TryOpenTable(u"datas", u"", 15, true, false), idx);
  EXPECT_EQ(Catalog().FindRltnIdx(u"DATAS"), idx);
  EXPECT_EQ(Catalog().OpenTable(u"Nincs", u"", 15, true, false, false), -37);
  EXPECT_EQ(Catalog().OpenTable(u"sys_UserIndexes", u"", 15, true, false, false), -37);
  EXPECT_EQ(Catalog().GetRelationCount(), 1);
  ASSERT_NE(Catalog().GetAccessor(TTdbRltnIdx(idx)), nullptr);
  EXPECT_EQ(Catalog().GetAccessor(TTdbRltnIdx(idx))->GetTag(), u"Session_Default");
  EXPECT_EQ(TRelationList::GetRelation(Catalog().CalcRltnHdl(TTdbRltnIdx(idx))), Catalog().GetRelation(TTdbRltnIdx(idx)));
  EXPECT_EQ(Catalog().GetTableNames(), std::vector<std::u16string>{u"Datas"});
  Catalog().Close();
  EXPECT_EQ(TRelationList::GetRelation(Catalog().CalcRltnHdl(TTdbRltnIdx(idx))), nullptr);
}

// Every slot taken by a table kept in use: the next open is refused; once one of
// them is no longer in use, it is closed to make room.
TEST_F(CatalogTest, SlotLimitClosesAnUnneededTableOrRefuses) {
  std::vector<std::unique_ptr<TTdbAccessor>> users;
  for (int i = 0; i <= LastOpenRltnIdx; ++i) {
    std::u16string name = u"T" + TTdbRelation::Number(i);
    ASSERT_EQ(Catalog().CreateTable(name, {{u"A", ctInt16, 0}}, 10, 6, emNone, u""), 0) << Db.Error();
    if (i == LastOpenRltnIdx) break;
    int16_t idx = Catalog().OpenTable(name, u"", 15, true, false, false);
    ASSERT_EQ(idx, i + 1) << Db.Error();
    users.push_back(std::make_unique<TTdbAccessor>(*Catalog().GetRelation(TTdbRltnIdx(idx)), u"user"));
  }
  const std::u16string last = u"T" + TTdbRelation::Number(LastOpenRltnIdx);
  EXPECT_EQ(Catalog().OpenTable(last, u"", 15, true, false, false), -94);
  EXPECT_EQ(Db.Error(), "Cannot open more than 255 tables per session");
  EXPECT_EQ(Catalog().TryCloseRelation(7, true, true), -175);
  users[6].reset();  // relation 7 is no longer in use
  EXPECT_EQ(Catalog().OpenTable(last, u"", 15, true, false, false), 7);
  EXPECT_EQ(Catalog().FindRltnIdx(u"T6"), 0);
  users.clear();
  Catalog().Close();
}

TEST_F(CatalogTest, PasswordCallbackIsAskedUntilItGivesUp) {
  ASSERT_EQ(Catalog().CreateTable(u"Titkos", HerbColumns(), 10, 6, emRijndael, u"Helyes-Kulcs", u"Hungarian"), 0)
      << Db.Error();
  struct Case {
    std::vector<std::u16string> Answers;  // then the callback refuses
    int32_t ExpectedAsks;
    bool Opens;
  };
  const Case cases[] = {{{}, 1, false},
                        {{u"rossz", u"rosszabb"}, 3, false},
                        {{u"rossz", u"Helyes-Kulcs"}, 2, true},
                        {std::vector<std::u16string>(100, u"rossz"), TTdbCatalog::KMaxPasswordAsks, false}};
  EXPECT_EQ(Catalog().TryOpenTable(u"Titkos", u"", 15, true, false), -38);  // no callback
  for (const Case& c : cases) {
    int32_t asks = 0;
    Db.Services().SetPasswordCallback([&](uint16_t session, std::u16string_view table, std::u16string& key) {
      EXPECT_EQ(session, Db.Services().GetSessionHdl());
      EXPECT_EQ(table, u"Titkos");
      if (size_t(asks) >= c.Answers.size()) {
        ++asks;
        return false;
      }
      key = c.Answers[size_t(asks++)];
      return true;
    });
    int16_t result = Catalog().TryOpenTable(u"Titkos", u"", 15, true, false);
    EXPECT_EQ(asks, c.ExpectedAsks);
    if (c.Opens) {
      EXPECT_GT(result, 0) << Db.Error();
      Catalog().CloseRelation(TTdbRltnIdx(result), true, true);
    } else {
      EXPECT_EQ(result, -38);
      EXPECT_EQ(Catalog().GetRelationCount(), 0);  // nothing half-registered
    }
  }
  Db.Services().SetPasswordCallback({});
}

TEST_F(CatalogTest, TemporaryTablesLiveInThePrivateDirectoryUntilClosed) {
  ScratchDir privateDir;
  Db.Services().SetPrivateDir(TdbUtf8ToUtf16(privateDir.File("")));
  int16_t idx = Catalog().CreateAndOpenTempTable(u"tmp", HerbColumns());
  ASSERT_GT(idx, 0) << Db.Error();
  TTdbRelation& temp = *Catalog().GetRelation(TTdbRltnIdx(idx));
  EXPECT_TRUE(temp.GetTemporary());
  EXPECT_EQ(temp.GetRights(), TTdbCatalog::RightsOfTemporary);
  const std::string file = U8(temp.GetFullName());
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(privateDir.File("")).parent_path());
  const std::string name = fs::path(file).stem().string();
  ASSERT_EQ(name.size(), 12u) << name;
  EXPECT_EQ(name.substr(0, 4), "tmp_");
  EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << name;
  TTdbAccessor& a = *Catalog().GetAccessor(TTdbRltnIdx(idx));
  ASSERT_EQ(a.Append(), 0) << Db.Error();
  ASSERT_EQ(a.SetAsStringW(1, u"ideiglenes"), 0);
  ASSERT_EQ(a.SetMemo(2, u"memo"), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  EXPECT_FALSE(fs::is_empty(privateDir.File("")));
  EXPECT_EQ(Catalog().CloseRelation(TTdbRltnIdx(idx), true, true), 0);
  EXPECT_TRUE(fs::is_empty(privateDir.File(""))) << "the temporary table's files are deleted when it closes";
  // Closing the catalogue deletes those still open.
  ASSERT_GT(Catalog().CreateAndOpenTempTable(u"tmp", HerbColumns()), 0);
  Catalog().Close();
  EXPECT_TRUE(fs::is_empty(privateDir.File("")));
}

TEST(CatalogManaged, AddedTablesAreListedAndOpenWithTheDatabase) {
  SessionFixture db(true, tmlManaged);
  TTdbCatalog& c = db.Catalog();
  ASSERT_EQ(c.GetManagementLevel(), tmlManaged);
  ASSERT_EQ(c.CreateTable(u"Herbs", HerbColumns(), 100, 6, emNone, u"", u"Hungarian"), 0) << db.Error();
  int16_t idx = c.AddTable(u"Herbs", u"", 15, false);
  ASSERT_EQ(idx, 3) << db.Error();
  EXPECT_EQ(c.GetTableNames(), std::vector<std::u16string>{u"Herbs"});
  TTdbAccessor columns(*c.GetRelation(2), u"check");
  std::vector<std::u16string> rows;
  for (int16_t r = columns.First(); r == 0; r = columns.Next())
    rows.push_back(columns.GetAsString(1) + u"." + columns.GetAsString(2) + u":" + columns.GetAsString(3));
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"Herbs.NEV:1", u"Herbs.LEIRAS:7", u"Herbs.KEP:11", u"Herbs.MEGJ:19"}));
  db.Session.CloseDb();
  ASSERT_EQ(db.Session.OpenDb(), 0) << db.Error();
  EXPECT_EQ(c.FindRltnIdx(u"Herbs"), 3);  // opened with the database
  EXPECT_EQ(c.GetRelationCount(), 3);
}

// A system table that cannot be read: the database does not open, and nothing of it
// stays open or registered.
TEST(CatalogManaged, DamagedSystemTableFailsTheOpen) {
  ScratchDir dir;
  TTdbLocalSession s;
  s.Initialize(1);
  ASSERT_EQ(s.CreateDatabase(dbtDbDirectory, dir.File16("db"), tmlManaged, emNone, u""), 0);
  auto bytes = compoundtest::ReadAll(dir.File("db/sys_UserColumns.tdbt"));
  ASSERT_GT(bytes.size(), 64u);
  for (size_t i = 0; i < 64; ++i) bytes[i] ^= 0x5A;
  compoundtest::WriteAll(dir.File("db/sys_UserColumns.tdbt"), bytes);
  s.GetCatalog().SetLocation(dir.File16("db"));
  EXPECT_LT(s.OpenDb(), 0);
  EXPECT_FALSE(s.GetIsOpen());
  EXPECT_EQ(s.GetCatalog().GetRelationCount(), 0);
  TdwFileSystem* registered = TTdbPageManager::Instance().GetFileSystem(dir.File16("db"));
  EXPECT_EQ(registered, nullptr);
  if (registered) TTdbPageManager::Instance().ReleaseFileSystem(registered);
}

TEST(CatalogCompress, CompressKeepsTheRowsAndWaitsForOpenTables) {
  SessionFixture db(true);
  int16_t idx = db.CreateHerbs(u"Herbs");
  TTdbAccessor& a = *db.Catalog().GetAccessor(TTdbRltnIdx(idx));
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(a.Append(), 0);
    ASSERT_EQ(a.SetAsStringW(1, u"név" + TTdbRelation::Number(i)), 0);
    ASSERT_EQ(a.SetMemo(2, std::u16string(300, u'ő')), 0);
    ASSERT_EQ(a.Post(), 0) << db.Error();
  }
  while (a.GetRecordCount() > 10 && a.Last() == 0) ASSERT_EQ(a.DeleteRecord(), 0);
  // Another session of the process has a table of the container open: it cannot
  // be compressed under it.
  TTdbLocalSession other;
  other.Initialize(6);
  other.GetCatalog().SetLocation(db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  ASSERT_GT(other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false), 0);
  EXPECT_EQ(db.Catalog().CompressDatabase(), -3);
  EXPECT_NE(db.Error().find("Gyogy.tdbd"), std::string::npos) << db.Error();
  other.CloseDb();
  ASSERT_EQ(db.Catalog().CompressDatabase(), 0) << db.Error();
  idx = db.Catalog().TryOpenTable(u"Herbs", u"", 15, true, false);
  ASSERT_GT(idx, 0) << db.Error();
  TTdbAccessor& b = *db.Catalog().GetAccessor(TTdbRltnIdx(idx));
  EXPECT_EQ(b.GetRecordCount(), 10);
  ASSERT_EQ(b.First(), 0);
  std::u16string memo;
  EXPECT_EQ(b.GetMemo(2, memo), 0);
  EXPECT_EQ(memo, std::u16string(300, u'ő'));
  EXPECT_EQ(db.Catalog().GetDbEncryptionMethod(), emNone);
}

// Reads failing at every point of a table's open, through a fault-injecting file
// system under the database: each open fails with an error or succeeds whole, and a
// failed one leaves no relation, accessor or handle behind.
// A directory database at location holding the table Herbs with Rows rows (a name
// and a memo each).
void CreateHerbsDatabase(const std::u16string& location, int rows) {
  SessionFixture maker;
  maker.Session.CloseDb();
  ASSERT_EQ(maker.Session.CreateDatabase(dbtDbDirectory, location, tmlUnmanaged, emNone, u""), 0);
  maker.Catalog().SetLocation(location);
  ASSERT_EQ(maker.Session.OpenDb(), 0);
  TTdbAccessor& a = *maker.Catalog().GetAccessor(TTdbRltnIdx(maker.CreateHerbs(u"Herbs")));
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(a.Append(), 0);
    ASSERT_EQ(a.SetAsStringW(1, u"név" + TTdbRelation::Number(i)), 0);
    ASSERT_EQ(a.SetMemo(2, u"leírás"), 0);
    ASSERT_EQ(a.Post(), 0);
  }
}

TEST(CatalogFaults, FailedReadsDuringATableOpenLeaveNothingBehind) {
  ScratchDir dir;
  const std::u16string location = dir.File16("db");
  ASSERT_NO_FATAL_FAILURE(CreateHerbsDatabase(location, 50));
  // The session finds the faulty file system registered under the directory's name.
  TTdbPageManager& pm = TTdbPageManager::Instance();
  ASSERT_TRUE(pm.AddFileSystem(location, std::make_unique<TdwFaultFileSystem>(location)));
  auto* faults = static_cast<TdwFaultFileSystem*>(pm.GetFileSystem(location));
  {
    TTdbLocalSession s;
    s.Initialize(1);
    s.GetCatalog().SetLocation(location);
    ASSERT_EQ(s.OpenDb(), 0);
    ASSERT_EQ(s.GetServices().GetDataFileSystem(), faults);
    TTdbCatalog& c = s.GetCatalog();
    int32_t failed = 0, opened = 0;
    for (int64_t n = 1; n <= 200 && opened < 3; ++n) {
      faults->FailRead(n);
      int16_t idx = c.TryOpenTable(u"Herbs", u"", 15, true, false);
      faults->Heal();
      if (idx > 0) {
        ++opened;
        TTdbAccessor& a = *c.GetAccessor(TTdbRltnIdx(idx));
        EXPECT_EQ(a.GetRecordCount(), 50) << n;
        EXPECT_EQ(c.CloseRelation(TTdbRltnIdx(idx), true, true), 0);
      } else {
        ++failed;
        EXPECT_EQ(c.GetRelationCount(), 0) << n;
        EXPECT_EQ(c.GetAccessor(1), nullptr) << n;
        EXPECT_EQ(TRelationList::GetRelation(c.CalcRltnHdl(1)), nullptr) << n;
      }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(opened, 0);
  }
  pm.ReleaseFileSystem(faults);
}

// A write that fails while a posted row is flushed reaches the caller: from the
// post, or from closing the relation. A row a fresh session does not find was
// never reported stored by both.
TEST(CatalogFaults, AFailedWriteOfAPostedRowIsReportedByThePostOrTheClose) {
  ScratchDir dir;
  const std::u16string location = dir.File16("db");
  ASSERT_NO_FATAL_FAILURE(CreateHerbsDatabase(location, 0));
  TTdbPageManager& pm = TTdbPageManager::Instance();
  ASSERT_TRUE(pm.AddFileSystem(location, std::make_unique<TdwFaultFileSystem>(location)));
  auto* faults = static_cast<TdwFaultFileSystem*>(pm.GetFileSystem(location));
  int32_t stored = 0, expected = 0;
  bool reached = true;
  for (int64_t n = 1; reached && !::testing::Test::HasFailure(); ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    TTdbLocalSession s;
    s.Initialize(1);
    s.GetCatalog().SetLocation(location);
    ASSERT_EQ(s.OpenDb(), 0);
    TTdbCatalog& c = s.GetCatalog();
    const int16_t idx = c.TryOpenTable(u"Herbs", u"", 15, true, false);
    ASSERT_GT(idx, 0) << TdbUtf16ToUtf8(s.GetServices().GetLastErrorMsg());
    TTdbAccessor& a = *c.GetAccessor(TTdbRltnIdx(idx));
    const int32_t before = a.GetRecordCount();
    ASSERT_EQ(before, stored);
    const int64_t start = faults->GetWriteCount();
    faults->FailWrite(n, fkIOError);
    int16_t posted = a.Append();
    if (posted == 0) posted = a.SetAsStringW(1, u"név" + TTdbRelation::Number(int32_t(n)));
    if (posted == 0) posted = a.SetMemo(2, u"leírás");
    if (posted == 0) posted = a.Post();
    else a.Cancel();
    // The session gives its write level up lazily: the row's writes may come with the close.
    const int16_t closed = c.CloseRelation(TTdbRltnIdx(idx), true, true);
    reached = faults->GetWriteCount() - start >= n;
    faults->Heal();
    s.CloseDb();
    // What a fresh session finds.
    TTdbLocalSession fresh;
    fresh.Initialize(2);
    fresh.GetCatalog().SetLocation(location);
    ASSERT_EQ(fresh.OpenDb(), 0);
    const int16_t again = fresh.GetCatalog().TryOpenTable(u"Herbs", u"", 15, true, false);
    ASSERT_GT(again, 0) << TdbUtf16ToUtf8(fresh.GetServices().GetLastErrorMsg());
    stored = fresh.GetCatalog().GetAccessor(TTdbRltnIdx(again))->GetRecordCount();
    if (posted == 0 && closed == 0) {
      EXPECT_EQ(stored, before + 1) << "a row lost without an error";
      ++expected;
    }
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, before + 1);
  }
  EXPECT_GT(expected, 0);
  pm.ReleaseFileSystem(faults);
}

TEST_F(CatalogTest, ReadOnlyModesGiveReadOnlyTables) {
  Db.CreateHerbs(u"Herbs");
  Catalog().Close();
  Catalog().SetReadOnly(true);
  Catalog().Open();
  int16_t idx = Catalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << Db.Error();
  EXPECT_EQ(Catalog().GetRelation(TTdbRltnIdx(idx))->GetRights() & 15, 0);
  EXPECT_EQ(Catalog().GetAccessor(TTdbRltnIdx(idx))->Append(), -34);
  Catalog().Close();
  Catalog().SetReadOnly(false);
  // A table file the process may not write: opened for reading.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  for (auto& entry : fs::directory_iterator(TdbUtf16ToUtf8(Db.Location)))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read);
  Catalog().Open();
  idx = Catalog().TryOpenTable(u"Herbs", u"", 15, true, false);
  ASSERT_GT(idx, 0) << Db.Error();
  EXPECT_EQ(Catalog().GetRelation(TTdbRltnIdx(idx))->GetRights() & 15, 0);
  Catalog().Close();
  for (auto& entry : fs::directory_iterator(TdbUtf16ToUtf8(Db.Location)))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CatalogTest, LockSetIsAllOrNothing) {
  int16_t a = Db.CreateHerbs(u"A"), b = Db.CreateHerbs(u"B"), c = Db.CreateHerbs(u"C");
  auto table = [&](int16_t idx) { return static_cast<TTdbBaseTable*>(Catalog().GetRelation(TTdbRltnIdx(idx))); };
  TTdbBaseTable* relations[] = {table(a), table(b), table(c)};
  // C is being read: its write lock cannot be had, so A and B are given back.
  ASSERT_EQ(relations[2]->WaitRead(), 0);
  EXPECT_EQ(Catalog().AcquireWriteLocks({a, b, c}), -104);
  for (TTdbBaseTable* r : relations) EXPECT_EQ(r->GetWriteLocks(), 0);
  relations[2]->EndRead();
  EXPECT_EQ(Catalog().AcquireWriteLocks({a, 0, b, c, -1, 99}), 0);  // 0 skipped, the negative entry ends it
  for (TTdbBaseTable* r : relations) EXPECT_EQ(r->GetWriteLocks(), 1);
  Catalog().ReleaseWriteLocks({a, b, c});
  TTdbRltnIdxSet set;
  set.set(size_t(a)).set(size_t(c));
  EXPECT_EQ(Catalog().WaitReadFiles(set), 0);
  EXPECT_EQ(relations[0]->GetReadLocks() + relations[2]->GetReadLocks(), 2);
  EXPECT_EQ(relations[1]->GetReadLocks(), 0);
  EXPECT_EQ(Catalog().EndReadFiles(set), 0);
  EXPECT_EQ(relations[0]->GetReadLocks(), 0);
}

TEST_F(CatalogTest, OneTransactionAtATimeUndoneInEveryTable) {
  int16_t a = Db.CreateHerbs(u"A"), b = Db.CreateHerbs(u"B");
  TTdbAccessor& first = *Catalog().GetAccessor(TTdbRltnIdx(a));
  TTdbAccessor& second = *Catalog().GetAccessor(TTdbRltnIdx(b));
  auto add = [&](TTdbAccessor& accessor, const std::u16string& name) {
    ASSERT_EQ(accessor.Append(), 0) << Db.Error();
    ASSERT_EQ(accessor.SetAsStringW(1, name), 0);
    ASSERT_EQ(accessor.SetMemo(2, u"Leírás: " + name), 0);
    ASSERT_EQ(accessor.Post(), 0) << Db.Error();
  };
  add(first, u"kamilla");
  add(second, u"menta");
  EXPECT_EQ(Catalog().BeginTransaction(), 0);
  EXPECT_EQ(Catalog().BeginTransaction(), -183);
  add(first, u"zsálya");
  add(second, u"üröm");
  ASSERT_EQ(first.First(), 0);
  ASSERT_EQ(first.Edit(), 0);
  ASSERT_EQ(first.SetAsStringW(1, u"orbáncfű"), 0);
  ASSERT_EQ(first.Post(), 0) << Db.Error();
  ASSERT_EQ(Catalog().GetRelation(TTdbRltnIdx(a))->WaitRead(), 0);
  EXPECT_EQ(Catalog().EndTransaction(false), -170);  // a read lock is still held
  Catalog().GetRelation(TTdbRltnIdx(a))->EndRead();
  EXPECT_EQ(Catalog().EndTransaction(false), 0) << Db.Error();
  EXPECT_EQ(Db.Services().GetIsolationLevel(), tilNone);
  EXPECT_EQ(Catalog().EndTransaction(true), 0);  // none running: nothing to do
  // Both tables are as before the transaction, and stay so for a fresh open.
  for (int pass = 0; pass < 2; ++pass) {
    TTdbRelation& ta = *Catalog().GetRelation(TTdbRltnIdx(Catalog().FindRltnIdx(u"A")));
    TTdbRelation& tb = *Catalog().GetRelation(TTdbRltnIdx(Catalog().FindRltnIdx(u"B")));
    TTdbAccessor ra(ta, u"check"), rb(tb, u"check");
    EXPECT_EQ(ra.GetRecordCount(), 1);
    EXPECT_EQ(rb.GetRecordCount(), 1);
    ASSERT_EQ(ra.First(), 0);
    EXPECT_EQ(ra.GetAsString(1), u"kamilla");
    std::u16string memo;
    EXPECT_EQ(ra.GetMemo(2, memo), 0);
    EXPECT_EQ(memo, u"Leírás: kamilla");
    ASSERT_EQ(rb.First(), 0);
    EXPECT_EQ(rb.GetAsString(1), u"menta");
    if (pass == 0) {
      Catalog().Close();
      Catalog().Open();
      ASSERT_GT(Catalog().OpenTable(u"A", u"", 15, true, false, false), 0);
      ASSERT_GT(Catalog().OpenTable(u"B", u"", 15, true, false, false), 0);
    }
  }
}

// The database the test below fills in one process and reads in another.
const std::u16string KFilledKey = u"Kamilla-Zsálya-7";
const std::vector<std::u16string> KFilledNames = {u"Zsálya",    u"Cickafark", u"Csalán", u"Édesgyökér", u"Orbáncfű",
                                                  u"Őszirózsa", u"Üröm",      u"Kamilla", u"Gyömbér",    u"Levendula"};
std::string pictureOf(const std::u16string& name) {
  std::string p(200 + name.size() * 41, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = char(i * 7 + name[0]);
  return p;
}

// One process creates an enciphered single-file database and fills it; another opens
// it through a session, is asked for the key, and walks the table in index order.
TEST(CatalogProcesses, DatabaseFilledByOneProcessIsReadByAnother) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  ScratchDir dir;
  const std::u16string location = dir.File16("Gyogy");
  const std::u16string& key = KFilledKey;
  const std::vector<std::u16string>& names = KFilledNames;
  ASSERT_EQ(RunInChild(
                [] {
              const std::u16string location = TdbUtf8ToUtf16(proctest::Arg("location"));
              TTdbLocalSession s;
              s.Initialize(1);
              if (s.CreateDatabase(dbtSingleFile, location, tmlUnmanaged, emNone, u"") != 0) throw std::runtime_error("create");
              s.GetCatalog().SetLocation(location);
              if (s.OpenDb() != 0) throw std::runtime_error("open");
              TTdbCatalog& c = s.GetCatalog();
              const std::u16string& key = KFilledKey;
              if (c.CreateTable(u"Herbs", HerbColumns(), 1000, 6, emRijndael, key, u"Hungarian") != 0)
                throw std::runtime_error("table");
              int16_t idx = c.OpenTable(u"Herbs", key, 15, true, false, false);
              if (idx <= 0 || c.GetRelation(TTdbRltnIdx(idx))->CreateIndex(u"NEVIDX", u"NEV", false, 0, {}) < 0)
                throw std::runtime_error("index");
              TTdbAccessor& a = *c.GetAccessor(TTdbRltnIdx(idx));
              for (const auto& n : KFilledNames) {
                if (a.Append() || a.SetAsStringW(1, n) || a.SetMemo(2, u"Leírás: " + n) ||
                    a.SetBlob(3, 7, pictureOf(n)) || a.SetMemo(4, u"Megjegyzés: " + n) || a.Post())
                  throw std::runtime_error(U8(s.GetServices().GetLastErrorMsg()));
              }
              s.CloseDb();
                },
                {{"location", U8(location)}}),
            0);
  TTdbLocalSession s;
  s.Initialize(1);
  s.GetCatalog().SetLocation(location);
  ASSERT_EQ(s.OpenDb(), 0) << U8(s.GetServices().GetLastErrorMsg());
  EXPECT_EQ(s.GetServices().GetDatabaseType(), dbtSingleFile);
  TTdbCatalog& c = s.GetCatalog();
  EXPECT_EQ(c.TryOpenTable(u"Herbs", u"", 15, true, false), -38);
  s.GetServices().SetPasswordCallback([&](uint16_t, std::u16string_view, std::u16string& k) {
    k = key;
    return true;
  });
  int16_t idx = c.TryOpenTable(u"Herbs", u"", 15, true, false);
  ASSERT_GT(idx, 0) << U8(s.GetServices().GetLastErrorMsg());
  TTdbAccessor& a = *c.GetAccessor(TTdbRltnIdx(idx));
  ASSERT_EQ(a.SetAccess(0, false), 0) << U8(s.GetServices().GetLastErrorMsg());
  std::vector<std::u16string> walked;
  for (int16_t r = a.First(); r == 0; r = a.Next()) {
    std::u16string name = a.GetAsString(1);
    walked.push_back(name);
    std::u16string memo, remark;
    std::string picture;
    int16_t type = 0;
    EXPECT_EQ(a.GetMemo(2, memo), 0);
    EXPECT_EQ(memo, u"Leírás: " + name);
    EXPECT_EQ(a.GetMemo(4, remark), 0);
    EXPECT_EQ(remark, u"Megjegyzés: " + name);
    EXPECT_EQ(a.GetBlob(3, picture, type), 0);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(picture, pictureOf(name));
  }
  // Hungarian order: cs after c, gy after g, ő after o, ü after u, zs after z.
  const std::vector<std::u16string> expected = {u"Cickafark", u"Csalán", u"Édesgyökér", u"Gyömbér", u"Kamilla",
                                                u"Levendula", u"Orbáncfű", u"Őszirózsa", u"Üröm", u"Zsálya"};
  EXPECT_EQ(walked, expected);
}

// The other process of the process-crossing tests: opens table "Herbs" of the
// database in a session of its own and appends a row ("append") or deletes record 3
// ("delete3").
void ChangeHerbsElsewhere() {
  const std::string action = proctest::Arg("do");
  TTdbLocalSession other;
  other.Initialize(1);
  other.GetServices().SetLockingTimeout(5000);
  other.GetCatalog().SetLocation(TdbUtf8ToUtf16(proctest::Arg("db")));
  ASSERT_EQ(other.OpenDb(), 0) << U8(other.GetServices().GetLastErrorMsg());
  int16_t mine = other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(mine, 0) << U8(other.GetServices().GetLastErrorMsg());
  TTdbAccessor& b = *other.GetCatalog().GetAccessor(TTdbRltnIdx(mine));
  if (action == "append") {
    ASSERT_EQ(b.Append(), 0);
    ASSERT_EQ(b.SetAsStringW(1, u"zsálya"), 0);
    ASSERT_EQ(b.Post(), 0) << U8(other.GetServices().GetLastErrorMsg());
  } else {
    ASSERT_EQ(b.GotoRecord(3), 0);
    ASSERT_EQ(b.DeleteRecord(), 0) << U8(other.GetServices().GetLastErrorMsg());
  }
}

int InOtherProcess(const std::u16string& location, const std::string& action) {
  return RunInChild(ChangeHerbsElsewhere, {{"db", U8(location)}, {"do", action}});
}

// The tables keep their file locks a little after their last use; the catalogue's
// unlock thread gives them back, so another process can write while this session
// keeps the table open and idle.
TEST(CatalogProcesses, UnlockThreadLetsAnotherProcessWrite) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db;
  int16_t idx = db.CreateHerbs(u"Herbs");
  TTdbAccessor& a = *db.Catalog().GetAccessor(TTdbRltnIdx(idx));
  for (const char16_t* name : {u"kamilla", u"menta"}) {
    ASSERT_EQ(a.Append(), 0);
    ASSERT_EQ(a.SetAsStringW(1, name), 0);
    ASSERT_EQ(a.Post(), 0) << db.Error();
  }
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.GetAsString(1), u"kamilla");
  // The accessor stands mid-walk: only the read count a walk keeps between its
  // steps is left, and the unlock thread takes that back too.
  auto* table = static_cast<TTdbBaseTable*>(db.Catalog().GetRelation(TTdbRltnIdx(idx)));
  EXPECT_EQ(table->GetReadLocks() - table->GetWalkReads()->GetKeptCount() + table->GetWriteLocks(), 0);
  ASSERT_EQ(InOtherProcess(db.Location, "append"), 0);
  // This session sees the other's row at its next lock.
  EXPECT_EQ(a.GetRecordCount(), 3);
  std::vector<std::u16string> names;
  for (int16_t r = a.First(); r == 0; r = a.Next()) names.push_back(a.GetAsString(1));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kamilla", u"menta", u"zsálya"}));
}

// Another process deletes the record an accessor stands on: at this session's next
// look at the table, the accessor stands on the record that followed it.
TEST(CatalogProcesses, DeletionByAnotherProcessMovesTheAccessor) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db;
  int16_t idx = db.CreateHerbs(u"Herbs");
  TTdbAccessor& a = *db.Catalog().GetAccessor(TTdbRltnIdx(idx));
  for (const char16_t* name : {u"r1", u"r2", u"r3", u"r4", u"r5"}) {
    ASSERT_EQ(a.Append(), 0);
    ASSERT_EQ(a.SetAsStringW(1, name), 0);
    ASSERT_EQ(a.Post(), 0) << db.Error();
  }
  ASSERT_EQ(a.GotoRecord(3), 0);
  EXPECT_EQ(a.GetAsString(1), u"r3");
  ASSERT_EQ(InOtherProcess(db.Location, "delete3"), 0);
  EXPECT_EQ(a.GetRecordCount(), 4);
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(a.GetAsString(1), u"r5");  // the last record moved into the deleted one's place
  ASSERT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"r5");
  ASSERT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"r4");
  EXPECT_EQ(a.Next(), -19);
}

// A walk along an index steps on within the leaf it checked last. Another process
// appending a row between two steps puts its entry into that very leaf, ahead of
// the walk: the steps after it walk the changed leaf, the new row included.
TEST(CatalogProcesses, IndexWalkSeesARowAnotherProcessAddedBetweenTwoSteps) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db;
  int16_t idx = db.CreateHerbs(u"Herbs");
  TTdbAccessor& a = *db.Catalog().GetAccessor(TTdbRltnIdx(idx));
  for (const char16_t* name : {u"kamilla", u"menta", u"rozmaring", u"zsurló"}) {
    ASSERT_EQ(a.Append(), 0);
    ASSERT_EQ(a.SetAsStringW(1, name), 0);
    ASSERT_EQ(a.Post(), 0) << db.Error();
  }
  ASSERT_EQ(a.SetAccess(0, false), 0) << db.Error();
  std::vector<std::u16string> names;
  ASSERT_EQ(a.First(), 0);
  names.push_back(a.GetAsString(1));
  ASSERT_EQ(a.Next(), 0);
  names.push_back(a.GetAsString(1));
  ASSERT_EQ(InOtherProcess(db.Location, "append"), 0);  // "zsálya": after "rozmaring", before "zsurló"
  for (int16_t r = a.Next(); r == 0; r = a.Next()) names.push_back(a.GetAsString(1));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kamilla", u"menta", u"rozmaring", u"zsálya", u"zsurló"}));
}

// A lock set whose last table another session of this process holds: refused, and
// the tables locked before it are given back at the file, so that another process
// can write one of them (it would wait out its time-out if a lock were kept).
TEST(CatalogProcesses, RefusedLockSetLeavesNoFileLockBehind) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db;
  db.Services().SetLockingTimeout(200);
  const int16_t herbs = db.CreateHerbs(u"Herbs"), b = db.CreateHerbs(u"B"), c = db.CreateHerbs(u"C");
  TTdbLocalSession holder;
  holder.Initialize(6);
  holder.GetCatalog().SetLocation(db.Location);
  ASSERT_EQ(holder.OpenDb(), 0);
  const int16_t held = holder.GetCatalog().OpenTable(u"C", u"", 15, true, false, false);
  ASSERT_GT(held, 0) << U8(holder.GetServices().GetLastErrorMsg());
  TTdbRelation& heldTable = *holder.GetCatalog().GetRelation(TTdbRltnIdx(held));
  ASSERT_EQ(heldTable.WaitWrite(), 0);
  EXPECT_EQ(db.Catalog().AcquireWriteLocks({herbs, b, c}), -104);
  ASSERT_EQ(InOtherProcess(db.Location, "append"), 0);
  heldTable.EndWrite();
  ASSERT_EQ(db.Catalog().AcquireWriteLocks({herbs, b, c}), 0) << db.Error();
  db.Catalog().ReleaseWriteLocks({herbs, b, c});
  TTdbAccessor& a = *db.Catalog().GetAccessor(TTdbRltnIdx(herbs));
  EXPECT_EQ(a.GetRecordCount(), 1);
}

// A container held exclusively by another process: -130 here once the locking
// time-out has passed, and nothing registered.
TEST(CatalogProcesses, ContainerHeldExclusivelyByAnotherProcess) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  ScratchDir dir;
  const std::u16string db = dir.File16("db.tdbd");
  {
    TTdbLocalSession maker;
    maker.Initialize(1);
    ASSERT_EQ(maker.CreateDatabase(dbtSingleFile, db, tmlUnmanaged, emNone, u""), 0);
  }
  compoundtest::Signal opened, done;
  compoundtest::Child holder(
      [] {
        compoundtest::Signal opened("opened"), done("done");
        TTdbLocalSession s;
        s.Initialize(1);
        s.GetCatalog().SetLocation(TdbUtf8ToUtf16(proctest::Arg("db")));
        s.GetCatalog().SetExclusive(true);
        if (s.OpenDb() != 0) throw std::runtime_error("exclusive open");
        opened.Post();
        done.Wait();
      },
      {{"db", U8(db)}, opened.Pass("opened"), done.Pass("done")});
  ASSERT_TRUE(opened.Wait());
  TTdbLocalSession s;
  s.Initialize(1);
  s.GetCatalog().SetLocation(db);
  // Waited for up to the locking time-out, which is short here.
  s.GetServices().SetLockingTimeout(100);
  EXPECT_EQ(s.OpenDb(), -130);
  EXPECT_EQ(U8(s.GetServices().GetLastErrorMsg()), "The file is in use by another user");
  EXPECT_FALSE(s.GetIsOpen());
  TdwFileSystem* registered = TTdbPageManager::Instance().GetFileSystem(db);
  EXPECT_EQ(registered, nullptr);
  if (registered) TTdbPageManager::Instance().ReleaseFileSystem(registered);
  done.Post();
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_EQ(s.OpenDb(), 0) << U8(s.GetServices().GetLastErrorMsg());
}

// Another process that holds a container's write lock until told to let go.
class TContainerWriter {
 public:
  explicit TContainerWriter(const std::u16string& db)
      : FChild(
            [] {
              compoundtest::Signal writing("writing"), release("release");
              TdwCompoundFileIntf container(TdbUtf8ToUtf16(proctest::Arg("db")));
              container.Open();
              if (!container.BeginWrite()) throw std::runtime_error("write lock");
              writing.Post();
              release.Wait();
              container.EndWrite();
              container.Close();
            },
            {{"db", U8(db)}, FWriting.Pass("writing"), FRelease.Pass("release")}) {}
  bool Writing() { return FWriting.Wait(); }
  // Lets go after `ms` milliseconds, from another thread; the time it was told.
  void LetGoAfter(int ms) {
    FLetGo = std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      FRelease.Post();
    });
  }
  int Join() {
    if (FLetGo.joinable()) FLetGo.join();
    return FChild.Join();
  }

 private:
  compoundtest::Signal FWriting, FRelease;
  compoundtest::Child FChild;
  std::thread FLetGo;
};

// A container another process is writing is waited for, up to the locking
// time-out: the open fails with -130 when the time-out passes first, and
// succeeds once the writer lets go, later than one round of lock tries lasts.
TEST(CatalogProcesses, OpenWaitsForAWriterWithinTheLockingTimeout) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  ScratchDir dir;
  const std::u16string db = dir.File16("db.tdbd");
  {
    TTdbLocalSession maker;
    maker.Initialize(1);
    ASSERT_EQ(maker.CreateDatabase(dbtSingleFile, db, tmlUnmanaged, emNone, u""), 0);
  }
  TContainerWriter writer(db);
  ASSERT_TRUE(writer.Writing());
  TTdbLocalSession s;
  s.Initialize(1);
  s.GetCatalog().SetLocation(db);
  s.GetServices().SetLockingTimeout(200);
  EXPECT_EQ(s.OpenDb(), -130);
  EXPECT_FALSE(s.GetIsOpen());

  s.GetServices().SetLockingTimeout(0);  // the default, 20 s
  const auto started = std::chrono::steady_clock::now();
  writer.LetGoAfter(2500);
  EXPECT_EQ(s.OpenDb(), 0) << U8(s.GetServices().GetLastErrorMsg());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(writer.Join(), 0);
}

// A table opened while another process writes the container is waited for and
// opened for writing, as asked: the container being busy is no missing file,
// and a table opened for reading only in its place would refuse every write.
TEST(CatalogProcesses, ATableIsWaitedForWhileAnotherProcessWrites) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db(true);
  ASSERT_EQ(db.Catalog().CreateTable(u"herbs", HerbColumns(), 1000, 6, emNone, u"", u""), 0) << db.Error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the idle container is let go
  TContainerWriter writer(db.Location);
  ASSERT_TRUE(writer.Writing());
  writer.LetGoAfter(2500);
  const int16_t herbs = db.Catalog().TryOpenTable(u"herbs", u"", TTdbCatalog::RightsAllAccess, true, false);
  ASSERT_GT(herbs, 0) << db.Error();
  EXPECT_FALSE(db.Catalog().GetRelation(TTdbRltnIdx(herbs))->GetReadOnly());
  EXPECT_EQ(writer.Join(), 0);
  // A table that is not there is said so at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(db.Catalog().TryOpenTable(u"nincs", u"", TTdbCatalog::RightsAllAccess, true, false), -37);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tdb
