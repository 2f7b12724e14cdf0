// A transaction over several tables ends as one change: a commit that fails, or a
// process that dies, at any write of the commit leaves every table before the
// transaction or every table after it, in both kinds of database; a commit reported
// done is there, one reported failed is absent. Also the commit record's own rules:
// a record that does not parse to its end, or that names another log, commits nothing.
// A transaction of one table whose commit fails is absent as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AccessTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCommitRecord.h"
#include "dwCompoundFile.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using namespace accesstest;
namespace fs = std::filesystem;

// How the child's commit meets its fault.
enum TEnd : int {
  endError,    // the write fails; the process goes on, closes and exits
  endKill,     // the write and every later one fail, and the process dies unclosed
  endRemoval,  // the process dies as it is about to remove a file (the Nth)
  endAlone,    // as endError, with only table A changed: one log, committed on its own
};

// Removals of redo logs and commit records count too: a process may die between
// removing two logs.
class TRemovalFaults : public TdwFaultFileSystem {
 public:
  using TdwFaultFileSystem::TdwFaultFileSystem;
  bool DeleteFile(const std::u16string& FileName) override {
    const std::u16string Ext = FileName.size() > 5 ? FileName.substr(FileName.size() - 5) : u"";
    if ((Ext == u".tdbr" || Ext == u".tdbc") && ++FRemovals == FDieAt) _exit(3);
    return TdwFaultFileSystem::DeleteFile(FileName);
  }
  int64_t FRemovals = 0, FDieAt = 0;
};

void Add(TTdbAccessor& a, const std::u16string& name) {
  ASSERT_EQ(a.Append(), 0);
  ASSERT_EQ(a.SetAsStringW(1, name), 0);
  ASSERT_EQ(a.SetMemo(2, u"Leírás: " + name), 0);
  ASSERT_EQ(a.Post(), 0);
}

// The child: one transaction over tables A and B of the database "location" (a row
// into each, B's first row's memo changed), its file system failing at write "write"
// (or removal) of the commit. 0 when the commit answered done before that write came,
// 2 when it answered done all the same, 1 when it answered a failure, 3 when it died
// at the removal.
int CommitUnderFaultBody() {
  const std::u16string location = TdbUtf8ToUtf16(proctest::Arg("location"));
  const std::u16string tag = TdbUtf8ToUtf16(proctest::Arg("tag"));
  const auto end = TEnd(proctest::ArgInt("end"));
  const bool singleFile = proctest::ArgInt("single") != 0;
  // One faulty file system under the data files and the redo logs (the container's
  // own file system, or the directory's), so that the Nth write counts them all.
  // The page manager owns it under a directory database; a container leaves it to
  // the process, which ends by _exit.
  TRemovalFaults& faults =
      *new TRemovalFaults(singleFile ? TdbUtf8ToUtf16(fs::path(U8(location)).parent_path().string()) : location);
  TTdbPageManager& pm = TTdbPageManager::Instance();
  if (singleFile) {
    auto container = std::make_unique<TdwCompoundFileIntf>(location);
    container->SetOSFileSystem(&faults);
    container->Open();
    if (!pm.AddFileSystem(location, std::move(container))) return 100;
  } else if (!pm.AddFileSystem(location, std::unique_ptr<TdwFileSystem>(&faults))) {
    return 100;
  }
  TTdbLocalSession s;
  s.Initialize(2);
  s.GetCatalog().SetLocation(location);
  if (s.OpenDb() != 0) return 101;
  s.GetServices().SetLockFileSystem(std::shared_ptr<TdwFileSystem>(&faults, [](TdwFileSystem*) {}));
  TTdbCatalog& c = s.GetCatalog();
  const int16_t a = c.TryOpenTable(u"A", u"", 15, true, false), b = c.TryOpenTable(u"B", u"", 15, true, false);
  if (a <= 0 || b <= 0) return 102;
  TTdbAccessor& ta = *c.GetAccessor(TTdbRltnIdx(a));
  TTdbAccessor& tb = *c.GetAccessor(TTdbRltnIdx(b));
  if (c.BeginTransaction() != 0) return 103;
  Add(ta, u"a" + tag);
  if (end != endAlone) {
    Add(tb, u"b" + tag);
    if (tb.First() != 0 || tb.Edit() != 0 || tb.SetMemo(2, tag) != 0 || tb.Post() != 0) return 104;
  }
  const int64_t n = proctest::ArgInt("write"), before = faults.GetWriteCount();
  if (end == endRemoval) faults.FDieAt = n;
  else faults.FailWrite(n, fkIOError, end == endKill);
  faults.FRemovals = 0;
  const int16_t ended = c.EndTransaction(true);
  const int64_t steps = end == endRemoval ? faults.FRemovals : faults.GetWriteCount() - before;
  const int status = ended != 0 ? 1 : steps < n ? 0 : 2;
  if (const std::string count = proctest::Arg("count"); !count.empty())
    std::ofstream(count) << faults.GetWriteCount() - before << " " << faults.FRemovals;
  if (end == endKill) _exit(status);  // unclosed
  faults.Heal();
  s.CloseDb();
  _exit(status);
}

// Whether the changes of transaction `tag` are in A and B, as 0 (none), 3 (all, or 1
// when only A was changed) or
// anything between (a mixed state); the tables are checked on the way.
int PartsOfTransaction(const std::u16string& location, const std::u16string& tag, std::string& defects) {
  TTdbLocalSession s;
  s.Initialize(3);
  s.GetCatalog().SetLocation(location);
  EXPECT_EQ(s.OpenDb(), 0);
  TTdbCatalog& c = s.GetCatalog();
  int parts = 0;
  for (const char16_t* name : {u"A", u"B"}) {
    const int16_t idx = c.TryOpenTable(name, u"", 15, true, false);
    EXPECT_GT(idx, 0) << U8(s.GetServices().GetLastErrorMsg());
    if (idx <= 0) return -1;
    for (const std::u16string& defect : static_cast<TTdbBaseTable*>(c.GetRelation(TTdbRltnIdx(idx)))->CheckTable())
      defects += U8(name) + ": " + U8(defect) + "\n";
    TTdbAccessor& t = *c.GetAccessor(TTdbRltnIdx(idx));
    const std::u16string row = (name[0] == u'A' ? u"a" : u"b") + tag;
    for (int16_t r = t.First(); r == 0; r = t.Next()) {
      if (t.GetAsString(1) == row) ++parts;
      std::u16string memo;
      if (name[0] == u'B' && t.GetRecordNo() == 1 && t.GetMemo(2, memo) == 0 && memo == tag) ++parts;
    }
  }
  s.CloseDb();
  return parts;
}

// Redo logs and commit records left beside the database.
std::string LeftFiles(const ScratchDir& dir) {
  std::string left;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(dir.File("")).parent_path()))
    if (const std::string ext = entry.path().extension().string(); ext == ".tdbr" || ext == ".tdbc")
      left += entry.path().filename().string() + " ";
  return left;
}

TEST(CatalogCommit, ATransactionOverTwoTablesFailingAtAnyWriteIsWholeOrAbsent) {
  for (bool singleFile : {false, true}) {
    SessionFixture db(singleFile);
    ASSERT_GT(db.CreateHerbs(u"A"), 0);
    ASSERT_GT(db.CreateHerbs(u"B"), 0);
    ASSERT_NO_FATAL_FAILURE(Add(*db.Catalog().GetAccessor(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"A"))), u"kamilla"));
    ASSERT_NO_FATAL_FAILURE(Add(*db.Catalog().GetAccessor(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"B"))), u"menta"));
    ASSERT_EQ(db.Session.CloseDb(), 0);
    // The writes of one commit: every one of the last (the marks, the record, the
    // logs' removal) is failed in turn, a sample of those before (all of them with
    // QUILLORY_LONG_SWEEPS set).
    int64_t writes = 0, removals = 0;
    auto run = [&](const std::u16string& tag, int64_t n, TEnd end, const std::string& count) {
      return proctest::RunInChild(CommitUnderFaultBody, {{"location", U8(db.Location)},
                                                        {"tag", U8(tag)},
                                                        {"write", std::to_string(n)},
                                                        {"single", singleFile ? "1" : "0"},
                                                        {"end", std::to_string(int(end))},
                                                        {"count", count}});
    };
    ASSERT_EQ(run(u"count", 1 << 30, endError, db.Dir.File("count")), 0);
    std::ifstream(db.Dir.File("count")) >> writes >> removals;
    ASSERT_GT(writes, 8);
    ASSERT_GE(removals, 2);
    const int64_t stride = std::getenv("QUILLORY_LONG_SWEEPS") ? 1 : 8;
    static const char* const KEnds[] = {"error", "killed", "killed at removal", "error, one table"};
    for (TEnd end : {endError, endKill, endRemoval, endAlone}) {
      const int whole = end == endAlone ? 1 : 3;
      int committed = 0, failed = 0;
      bool completed = false;
      const int64_t steps = end == endRemoval ? removals : writes;
      for (int64_t n = 1; !completed && n <= 2 * steps + 16; n += n >= steps - 12 ? 1 : stride) {
        const std::u16string tag = u"t" + TTdbRelation::Number(int32_t(n)) + TdbUtf8ToUtf16(std::to_string(int(end)));
        SCOPED_TRACE(std::string(singleFile ? "single-file, " : "directory, ") + KEnds[end] + " at step " +
                     std::to_string(n) + " of " + std::to_string(steps));
        const int status = run(tag, n, end, "");
        ASSERT_TRUE(status >= 0 && status <= 3) << status;
        std::string defects;
        const int parts = PartsOfTransaction(db.Location, tag, defects);
        EXPECT_EQ(defects, "");
        EXPECT_TRUE(parts == 0 || parts == whole) << "a mixed state: " << parts << " of " << whole << " changes";
        if (status == 0 || status == 2) EXPECT_EQ(parts, whole) << "a commit reported done is missing";
        if (status == 1 && end != endKill) EXPECT_EQ(parts, 0) << "a commit reported failed is there";
        EXPECT_EQ(LeftFiles(db.Dir), "");
        (parts == whole ? committed : failed)++;
        // No write of the commit met the fault (a commit may take a few more writes
        // than the counted one: the unlock thread gives levels up when it sees fit).
        completed = status == 0;
        if (HasFailure()) return;
      }
      EXPECT_TRUE(completed) << (singleFile ? "single-file, " : "directory, ") << KEnds[end] << ", steps " << steps;
      if (end != endRemoval) EXPECT_GT(failed, 0);  // removals come after the commit point
      EXPECT_GT(committed, 0);
    }
  }
}

// The record decides alone: the log it names, whole, with its id.
TEST(CatalogCommit, OnlyAWholeRecordNamingTheLogCommitsIt) {
  ScratchDir dir;
  TdwOSFileSystem fileSystem;
  const std::u16string log = dir.File16("db.tdbd!h.tdbr"), other = dir.File16("db.tdbd!p.tdbr");
  const uint32_t id = 0x1234abcd;
  const std::u16string name = TdbCommitRecordName(log, id);
  EXPECT_EQ(name, dir.File16("db.tdbd!1234abcd.tdbc"));
  EXPECT_EQ(TdbCommitRecordName(dir.File16("db/h.tdbr"), id), dir.File16("db/1234abcd.tdbc"));
  EXPECT_FALSE(TdbGroupCommitted(fileSystem, log, id));  // none
  ASSERT_TRUE(TdbWriteCommitRecord(fileSystem, name, id, {log, other}));
  EXPECT_TRUE(TdbGroupCommitted(fileSystem, log, id));
  EXPECT_TRUE(TdbGroupCommitted(fileSystem, other, id));
  EXPECT_FALSE(TdbGroupCommitted(fileSystem, dir.File16("db.tdbd!x.tdbr"), id));  // not named
  EXPECT_FALSE(TdbGroupCommitted(fileSystem, log, id + 1));                      // another id's
  // Cut anywhere short of its end (a crash while it was written), it commits nothing.
  const std::string path = U8(name);
  const uintmax_t size = fs::file_size(path);
  for (uintmax_t cut : {uintmax_t(0), uintmax_t(3), uintmax_t(12), size / 2, size - 1}) {
    fs::resize_file(path, cut);
    EXPECT_FALSE(TdbGroupCommitted(fileSystem, log, id)) << cut;
  }
  // It goes once none of its logs is left.
  ASSERT_TRUE(TdbWriteCommitRecord(fileSystem, name, id, {log, other}));
  std::ofstream(U8(other)) << "x";
  TdbForgetCommittedLog(fileSystem, log, id);
  EXPECT_TRUE(fs::exists(path));
  fs::remove(U8(other));
  TdbForgetCommittedLog(fileSystem, log, id);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tdb
