// Views over an in-memory relation: every delegated operation reaches the base
// with the same arguments and hands back its result, the view's own operations
// stay its own, the base's reports fan out to the views' listeners (vetoes and
// edit queries included), and bookmark lists are sorted and extended in index
// order through a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "TdbAliasRelation.h"

#include "RelationTestUtil.h"
#include "../../types/tests/TypesTestUtil.h"

using namespace tdb;
using namespace tdb::test;

namespace {

// Fixture shared by most tests: a services object and an in-memory relation with the columns ID,
// NEV and NUM, opened and given creator rights before any view is built over it.
struct TBase {
  TTdbServices Services{1};
  TMemoryRelation Relation{Services, 6};
  TBase() {
    Relation.AddColumn(u"ID", T(ctRecordId, false, 6));
    Relation.AddColumn(u"NEV", Str(20));
    Relation.AddColumn(u"NUM", T(ctLongInt, true, 6));
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot abort a constructor.
    EXPECT_EQ(Relation.Open(false), 0);
    Relation.SetRights(RightsOfCreator);
  }
  // Fields are numbered from 1 in the order AddColumn was called, so 2 is NEV and 3 is NUM; field
  // 1 is not set here, and the result of AppendRecord is not checked.
  void Append(std::u16string_view nev, int num) {
    std::vector<uint8_t> record = Relation.NewRecord();
    EXPECT_EQ(Relation.SetAsStringW(record.data(), 2, nev), 0);
    EXPECT_EQ(Relation.SetAsStringW(record.data(), 3, TTdbRelation::Number(num)), 0);
    Relation.AppendRecord(record.data(), nullptr);
  }
};

// Turns any operation's result into text, so that results of different types can share one table
// and be compared: u16 strings become UTF-8 through U8, pointers go through ArgText, and
// everything else is cast to int64_t, so true gives "1" and -82 gives "-82".
template <class T>
std::string ResultText(const T& v) {
  if constexpr (std::is_same_v<T, std::u16string>) {
    return U8(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return ArgText(v);
  } else {
    return std::to_string(int64_t(v));
  }
}

// Each entry runs once through the view and once directly on the base, and both the result text
// and the list of calls the base recorded must match.
TEST(VirtualRelation, EveryDelegatedOperationReachesTheBase) {
  TBase base;
  base.Append(u"a", 1);
  base.Relation.AddIndex(u"byNev", u"NEV");
  base.Relation.AddIndex(u"n28", u"NEV");  // so that both calls of NewIndex meet it
  // The view only holds a pointer to the base; nothing is copied from it until Open.
  TTdbVirtualRelation view(base.Services, u"AliasForDatas", &base.Relation);
  ASSERT_EQ(view.Open(false), 0);

  // Two separate buffers, so that ReplaceRecord gets distinct old and new records.
  std::vector<uint8_t> buffer = base.Relation.NewRecord(), other = base.Relation.NewRecord();
  std::u16string text;
  std::string bytes;
  TTdbLongIndexInfo info;
  TTdbFulltextResult fulltext;
  TTdbSortDef def(u"d");
  TTdbBlobDataList blobs;
  bool flag = false;
  // Handed to CheckEdit as the listener to leave out; it is never registered anywhere.
  TRecordingListener excluded("x");
  TTdbProgressFunction progress = [](int32_t) { return true; };
  using TOp = std::function<std::string(TTdbRelation&)>;
  // Wraps a lambda of any return type into a TOp. The lambda is captured by value and its result
  // goes through ResultText.
  auto op = [](auto f) -> TOp { return [f](TTdbRelation& r) { return ResultText(f(r)); }; };
  // The slot number only labels the entry in failure traces and in the unrecorded list; it does
  // not affect the call.
  struct {
    int slot;
    TOp call;
  } ops[] = {
      {4, op([](TTdbRelation& r) { return r.GetReadOnly(); })},
      {5, op([](TTdbRelation& r) { return r.GetExclusive(); })},
      {8, op([](TTdbRelation& r) { return r.GetLevel(); })},
      {9, op([](TTdbRelation& r) { return r.GetRecordSize(); })},
      {10, op([](TTdbRelation& r) { return r.GetRecordCount(); })},
      {11, op([](TTdbRelation& r) { return r.GetConstraintCount(); })},
      {12, op([](TTdbRelation& r) { return r.GetConstraint(3); })},
      {13, op([](TTdbRelation& r) { return r.GetIntegrityRuleCount(); })},
      {14, op([](TTdbRelation& r) { return r.GetIntegrityRule(2); })},
      {20, op([](TTdbRelation& r) { return r.GetFirstIndexNo(); })},
      {21, op([](TTdbRelation& r) { return r.GetLastIndexNo(); })},
      {22, op([](TTdbRelation& r) { return r.GetIndexCount(); })},
      {23, op([](TTdbRelation& r) { return r.GetIndexFile(0); })},
      {24, op([](TTdbRelation& r) { return r.BeginRead(true); })},
      {25, op([](TTdbRelation& r) { return r.BeginUpgrade(false); })},
      {26, op([](TTdbRelation& r) { return r.BeginWrite(true); })},
      {27, op([](TTdbRelation& r) { return r.BeginExclusive(); })},
      {28, op([&](TTdbRelation& r) { return r.NewIndex(u"n28", def, 77, progress); })},
      {29, op([](TTdbRelation& r) { return r.RemoveInd(4); })},
      {30, op([](TTdbRelation& r) { return r.CalcIndexFileName(u"NEV"); })},
      {31, op([](TTdbRelation& r) { return r.IndexAdded(), 0; })},
      {32, op([](TTdbRelation& r) { return r.GetIndexFileSystem(tikTemporary); })},
      {33, op([](TTdbRelation& r) { return r.GetBlobLength(2, 9); })},
      {34, op([](TTdbRelation& r) { return r.GetMemoLength(3, 8); })},
      {35, op([&](TTdbRelation& r) { return r.ReadMemoString(2, 7, 100, true, text); })},
      {36, op([](TTdbRelation& r) { return r.GetBlobType(1, 6); })},
      {37, op([&](TTdbRelation& r) { return r.ReadBlobData(2, 5, bytes); })},
      {38, op([&](TTdbRelation& r) { return r.ReadBlobDataWide(3, 4, text); })},
      {39, op([](TTdbRelation& r) { return r.GetNativeSortDef(); })},
      {41, op([&](TTdbRelation& r) { return r.Check(&base.Relation, progress); })},
      {42, op([](TTdbRelation& r) { return r.CanRealDelete(); })},
      {47, op([](TTdbRelation& r) { return r.ClearDat(); })},
      {48, op([](TTdbRelation& r) { return r.Flush(4096); })},
      {49, op([](TTdbRelation& r) { return r.Undo(); })},
      {50, op([](TTdbRelation& r) { return r.GetBlobBaseDir(3); })},
      {51, op([&](TTdbRelation& r) { return r.GetBaseField(2, text, text); })},
      {52, op([](TTdbRelation& r) { return r.GetCapacity(); })},
      {57, op([](TTdbRelation& r) { return r.MoveIndex(1, 2); })},
      {58, op([&](TTdbRelation& r) { return r.FindFirstIndexInfo(1, info); })},
      {60, op([&](TTdbRelation& r) { return r.FindNextIndexInfo(2, info); })},
      {61, op([&](TTdbRelation& r) { return r.FindLastIndexInfo(3, info); })},
      {62, op([&](TTdbRelation& r) { return r.FindPrevIndexInfo(4, info); })},
      {64, op([](TTdbRelation& r) { return r.GetFirstRecordNo(); })},
      {65, op([](TTdbRelation& r) { return r.GetNextRecordNo(11); })},
      {66, op([](TTdbRelation& r) { return r.GetPrevRecordNo(12); })},
      {67, op([](TTdbRelation& r) { return r.GetLastRecordNo(); })},
      {68, op([&](TTdbRelation& r) { return r.SetAutoNum(buffer.data()); })},
      {69, op([&](TTdbRelation& r) { return r.AdjustRecordId(buffer.data()); })},
      {70, op([](TTdbRelation& r) { return r.CancelAutoNum(44); })},
      {71, op([&](TTdbRelation& r) { return r.ReadRecord(1, buffer.data()); })},
      {72, op([&](TTdbRelation& r) { return r.InitRecord(buffer.data(), true); })},
      // Writes leave the table as they found it, so that the second call sees
      // what the first one saw.
      {73, op([&](TTdbRelation& r) { return r.AppendRecord(buffer.data(), &blobs) - r.GetRecordCount(); })},
      {74, op([&](TTdbRelation& r) { return r.ReplaceRecord(buffer.data(), other.data(), &blobs, 1); })},
      {75, op([&](TTdbRelation& r) {
         // Deletes the current last record and appends the buffer back, so the count is the same
         // before the direct run; only the delete's result is compared.
         int16_t result = r.DeleteRecord(buffer.data(), r.GetRecordCount());
         r.AppendRecord(buffer.data(), nullptr);
         return result;
       })},
      {76, op([&](TTdbRelation& r) { return r.BerechneFormeln(buffer.data(), clpUpdating); })},
      {77, op([](TTdbRelation& r) { return r.ReadNextRecordId(); })},
      {78, op([&](TTdbRelation& r) { return r.WriteMemoString(buffer.data(), 2, u"m"); })},
      {79, op([&](TTdbRelation& r) { return r.WriteBlobData(buffer.data(), 3, "b"); })},
      {80, op([&](TTdbRelation& r) { return r.WriteBlobDataWide(buffer.data(), 4, u"w"); })},
      {81, op([&](TTdbRelation& r) { return r.DoGetLinkString(17, text); })},
      {82, op([&](TTdbRelation& r) { return r.FindIndex(def, tifoExact | tifoNoOpen, flag) * 10 + flag; })},
      {83, op([](TTdbRelation& r) { return r.FindFtIndexNo({1, 3}); })},
      {84, op([](TTdbRelation& r) { return r.GetRealIndexName(u"ft"); })},
      {85, op([](TTdbRelation& r) { return r.GetFullTextIndexNo(u"ft"); })},
      {86, op([&](TTdbRelation& r) { return r.SearchFullText({2}, u"menta", fulltext, 3, progress); })},
      {87, op([](TTdbRelation& r) { return r.NetUsers(); })},
      {88, op([](TTdbRelation& r) { return r.CountReadLocks(); })},
      {89, op([](TTdbRelation& r) { return r.CountWriteLocks(); })},
      {90, op([](TTdbRelation& r) { return r.CheckUpdate(); })},
      {91, op([](TTdbRelation& r) { return r.EndRead(); })},
      {92, op([](TTdbRelation& r) { return r.EndUpgrade(); })},
      {93, op([](TTdbRelation& r) { return r.EndWrite(); })},
      {94, op([](TTdbRelation& r) { return r.EndExclusive(); })},
      {95, op([&](TTdbRelation& r) { return r.CheckEdit(1, &excluded); })},
      {96, op([](TTdbRelation& r) { return r.SwitchEdit(1, 2); })},
      {97, op([](TTdbRelation& r) { return r.EndEdit(3); })},
      {98, op([](TTdbRelation& r) { return r.UpdateTable(5, 6, 7); })},
  };
  // Operations the in-memory relation answers without writing them down are
  // checked by their results, which only the base can give.
  const int unrecorded[] = {8, 9, 20, 21, 22, 23};
  for (const auto& o : ops) {
    // Every failure inside this iteration is tagged with the entry's slot.
    SCOPED_TRACE("slot " + std::to_string(o.slot));
    // Cleared before each run, so reached holds only the calls made on behalf of the view.
    base.Relation.Calls.clear();
    std::string viaView = o.call(view);
    // Copied before the second clear; otherwise the direct run would overwrite it.
    std::vector<std::string> reached = base.Relation.Calls;
    base.Relation.Calls.clear();
    std::string direct = o.call(base.Relation);
    // Equal results and equal call lists show that the view passes the same arguments on and
    // neither adds nor drops a call to the base.
    EXPECT_EQ(viaView, direct);
    EXPECT_EQ(reached, base.Relation.Calls);
    // An entry counts as recorded unless its slot is in the unrecorded list. For recorded entries,
    // a non-empty reached list proves the base was actually called. The unrecorded ones rely only
    // on the result comparison.
    bool recorded = std::find(std::begin(unrecorded), std::end(unrecorded), o.slot) == std::end(unrecorded);
    if (recorded) {
      EXPECT_FALSE(reached.empty());
    }
  }
  // The view hands back the base's own index object, not a copy of it.
  EXPECT_EQ(view.GetIndexFile(0), base.Relation.Indexes[0].get());
}

// Checks what the view does itself rather than passing on: its names, column copies, buffer,
// InitIndex, Setup, Close and Open, key search, and accessor registration.
TEST(VirtualRelation, OwnOperationsStayWithTheView) {
  TBase base;
  // The id index is the first index added, and the view later reports it as number 0.
  base.Relation.SetIdIndexNo(base.Relation.AddIndex(u"sys_Id", u"ID", true));
  TTdbVirtualRelation view(base.Services, u"C:\\tmp\\AliasForDatas.tdbt", &base.Relation);
  EXPECT_FALSE(view.GetActive());
  // Constructing the view already registers it as an accessor of the base, before Open is called.
  EXPECT_EQ(base.Relation.GetCountAccessors(), 1);  // registered while still closed
  ASSERT_EQ(view.Open(false), 0);
  EXPECT_TRUE(view.GetActive());
  EXPECT_EQ(view.GetName(), u"C:\\tmp\\AliasForDatas.tdbt");
  EXPECT_EQ(view.GetFullName(), view.GetName());
  // GetStdName drops the directory and the extension, turning "C:\tmp\AliasForDatas.tdbt" into
  // "AliasForDatas". The base listener's name is "VirtualRelation_" followed by that name.
  EXPECT_EQ(view.GetStdName(), u"AliasForDatas");
  EXPECT_EQ(view.GetBaseListener().GetListenerName(), u"VirtualRelation_AliasForDatas");

  // Column copies: the base's layout, in objects of the view's own.
  ASSERT_EQ(view.GetColumnCount(), base.Relation.GetColumnCount());
  // GetColumnDef must point to different objects, while the name, position and size of each field
  // match the base's.
  for (int16_t f = 1; f <= view.GetColumnCount(); ++f) {
    EXPECT_NE(view.GetColumnDef(f), base.Relation.GetColumnDef(f));
    EXPECT_EQ(view.GetFieldName(f), base.Relation.GetFieldName(f));
    EXPECT_EQ(view.GetFieldPos(f), base.Relation.GetFieldPos(f));
    EXPECT_EQ(view.GetFieldSize(f), base.Relation.GetFieldSize(f));
  }
  EXPECT_EQ(view.GetRights(), RightsOfCreator);
  EXPECT_EQ(view.GetRecordIdFieldNo(), 1);
  // The ID column is field 1 and its index is the id index set above.
  EXPECT_EQ(view.GetIdIndexNo(), 0);
  EXPECT_NE(view.GetRecBuffer(), nullptr);
  // The view has a record buffer of its own, separate from the base's.
  EXPECT_NE(view.GetRecBuffer(), base.Relation.GetRecBuffer());

  // InitIndex refuses without a word; Setup does nothing.
  base.Services.SetLastError(19, {});
  // Error 19 is set beforehand. Finding it unchanged afterwards shows that InitIndex returned -82
  // without recording an error, and the empty call list shows that neither call reached the base.
  base.Relation.Calls.clear();
  EXPECT_EQ(view.InitIndex(u"NEV", nullptr), -82);
  EXPECT_EQ(view.Setup(true), 0);
  EXPECT_TRUE(base.Relation.Calls.empty());
  EXPECT_EQ(base.Services.GetLastErrorCode(), 19);

  // Close frees the copies; Open makes them again. The base stays open.
  ASSERT_EQ(view.Close(), 0);
  EXPECT_FALSE(view.GetActive());
  // After Close the column count is 0 and there is no record buffer. Reopening rebuilds all three
  // column copies from the base.
  EXPECT_EQ(view.GetColumnCount(), 0);
  EXPECT_EQ(view.GetRecBuffer(), nullptr);
  EXPECT_TRUE(base.Relation.GetActive());
  ASSERT_EQ(view.Open(false), 0);
  EXPECT_EQ(view.GetColumnCount(), 3);

  // Key searches run in the view over the base's index files.
  base.Append(u"a", 1);
  // A copy of the first stored record; locating it through index 0, the id index, finds record
  // number 1.
  std::vector<uint8_t> record = base.Relation.Records[0];
  EXPECT_EQ(view.LocateRecord(record.data(), 0), 1);

  {
    // A second view raises the base's accessor count to 2, and its destructor at the end of the
    // block lowers it back to 1.
    TTdbVirtualRelation second(base.Services, u"Alias", &base.Relation);
    EXPECT_EQ(base.Relation.GetCountAccessors(), 2);
  }
  EXPECT_EQ(base.Relation.GetCountAccessors(), 1);
}

// Each case builds a base whose column M has one column type and checks the view's memo and blob
// flags. A memo column sets only HasMemo; blob and wide memo columns set only HasBlob; a long-int
// column sets neither.
TEST(VirtualRelation, AViewAnswersForTheMemosAndBlobsOfItsColumns) {
  struct {
    int16_t code;
    bool memo, blob;
  } cases[] = {{ctMemo, true, false}, {ctBlob, false, true}, {ctWideMemo, false, true}, {ctLongInt, false, false}};
  for (const auto& c : cases) {
    // A fresh services object and base for each case, so no flag carries over from an earlier
    // column type.
    TTdbServices services(1);
    TMemoryRelation base(services, 6);
    base.AddColumn(u"ID", T(ctLongInt, false, 6));
    base.AddColumn(u"M", T(c.code, true, 6));
    ASSERT_EQ(base.Open(false), 0);
    TTdbVirtualRelation view(services, u"AliasForDatas", &base);
    ASSERT_EQ(view.Open(false), 0);
    EXPECT_EQ(view.GetHasMemo(), c.memo) << c.code;
    EXPECT_EQ(view.GetHasBlob(), c.blob) << c.code;
    EXPECT_EQ(view.GetHasMemo(), base.GetHasMemo()) << c.code;
  }
}

// The base is destroyed while the view is still open.
TEST(VirtualRelation, ABaseDestroyedFirstLeavesItsViewsFailingCleanly) {
  auto base = std::make_unique<TBase>();
  TTdbVirtualRelation view(base->Services, u"AliasForDatas", &base->Relation);
  // A separate services object that only collects the guarded result below.
  TTdbServices services(2);
  ASSERT_EQ(view.Open(false), 0);
  // Destroying the base leaves the view inactive and with a null base pointer.
  base.reset();
  EXPECT_FALSE(view.GetActive());
  EXPECT_EQ(view.GetBaseRelation(), nullptr);
  // Calls that need the base throw ETdbEngine, and so does reopening. TdbGuardResult turns such a
  // throw into -TdbErrNonCritical.
  EXPECT_THROW(view.GetRecordCount(), ETdbEngine);
  EXPECT_THROW(view.Open(false), ETdbEngine);
  EXPECT_EQ(TdbGuardResult(services, [&] { return view.BeginRead(true); }), -TdbErrNonCritical);
}  // the view's destructor must not reach the base

// Listeners are declared first: a listener must outlive its registration.
TEST(VirtualRelation, ReportsFanOutToEveryViewsListeners) {
  TRecordingListener onA("onA"), onB("onB"), onB2("onB2");
  TBase base;
  for (int i = 1; i <= 5; ++i) base.Append(u"r", i);
  TTdbVirtualRelation a(base.Services, u"AliasForDatas", &base.Relation);
  TTdbVirtualRelation b(base.Services, u"AliasForDatas2", &base.Relation);
  ASSERT_EQ(a.Open(false), 0);
  ASSERT_EQ(b.Open(false), 0);
  // Each view gets its own relation index.
  a.SetRltnIdx(1);
  b.SetRltnIdx(2);
  a.AddAccessor(&onA);
  b.AddAccessor(&onB);
  b.AddAccessor(&onB2);
  // Both views report the base's count of 5.
  EXPECT_EQ(a.GetRecordCount(), b.GetRecordCount());

  // An append through one view is the table's: every view hears of it.
  std::vector<uint8_t> record = base.Relation.NewRecord();
  // The append returns the new record number 6, and each view's listener gets exactly one
  // RelationChanged.
  EXPECT_EQ(a.AppendRecord(record.data(), nullptr), 6);
  EXPECT_EQ(b.GetRecordCount(), 6);
  EXPECT_EQ(onB.Calls, std::vector<std::string>{"RelationChanged()"});
  EXPECT_EQ(onA.Calls, std::vector<std::string>{"RelationChanged()"});

  // A delete through A moves the last record; B's accessor that marked both
  // the deleted and the moved record keeps the moved one under its new number.
  for (int32_t r : {3, 6}) onB.Marks.Append(r);
  EXPECT_EQ(a.DeleteRecord(record.data(), 3), 75);
  // The base moved record 6 into the freed number 3. Mark 3 is dropped with the deleted record and
  // mark 6 is renumbered to 3, so only {3} is left.
  EXPECT_EQ(onB.Calls.back(), "RecordDeleted(3,6)");
  std::vector<int32_t> marks(size_t(onB.Marks.GetCount()));
  onB.Marks.WriteTo(marks);
  EXPECT_EQ(marks, std::vector<int32_t>{3});

  // The view's own counter does not hold back what the base sends; the base's does.
  b.EnableNotifications(false);
  b.ReplaceRecord(record.data(), record.data(), nullptr, 2);
  EXPECT_EQ(onB.Calls.back(), "RecordChanged(2)");
  // With the base's notifications off, a's replace produces nothing at onB. Turning them back on
  // delivers RelationChanged().
  base.Relation.EnableNotifications(false);
  size_t before = onB.Calls.size();
  a.ReplaceRecord(record.data(), record.data(), nullptr, 2);
  EXPECT_EQ(onB.Calls.size(), before);
  base.Relation.EnableNotifications(true);
  EXPECT_EQ(onB.Calls.back(), "RelationChanged()");
  // A ClearDat through a also reaches b's second listener.
  a.ClearDat();
  EXPECT_EQ(onB2.Calls.back(), "RelationEmptied()");
}

// A view's listener that closes another of the view's listeners while the
// view hands on a report: the closed one is not reached again.
TEST(VirtualRelation, AListenerClosedWhileAViewHandsOnIsNotReached) {
  // Listeners outlive their registration: made before the view.
  auto victim = std::make_unique<TRecordingListener>("victim");
  TRecordingListener last("last");
  TBase base;
  TTdbVirtualRelation view(base.Services, u"AliasForDatas", &base.Relation);
  ASSERT_EQ(view.Open(false), 0);
  // On RecordChanged it records the call, then unregisters the victim from the view and destroys
  // it, all in the middle of the view's dispatch.
  struct TCloser : TRecordingListener {
    TCloser(TTdbRelation& v, std::unique_ptr<TRecordingListener>& c) : TRecordingListener("closer"), View(v), Victim(c) {}
    void RecordChanged(int32_t r) override {
      TRecordingListener::RecordChanged(r);
      View.RemoveAccessor(Victim.get());
      Victim.reset();
    }
    TTdbRelation& View;
    std::unique_ptr<TRecordingListener>& Victim;
  } closer(view, victim);
  // The victim is registered between closer and last, so the dispatch has to skip an entry removed
  // under it and still reach last.
  view.AddAccessor(&closer);
  view.AddAccessor(victim.get());
  view.AddAccessor(&last);
  base.Append(u"a", 1);
  std::vector<uint8_t> record = base.Relation.NewRecord();
  ASSERT_EQ(base.Relation.ReadRecord(1, record.data()), 0);
  // The replace goes straight to the base; the view passes it on as RecordChanged(1).
  base.Relation.ReplaceRecord(record.data(), record.data(), nullptr, 1);
  // A null victim shows that closer ran; last's entry shows that the dispatch went on past the
  // removed listener.
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(last.Calls.back(), "RecordChanged(1)");
  // closer is declared after the view and so is destroyed before it; unregistering it here keeps
  // the view from holding a pointer to it.
  view.RemoveAccessor(&closer);
}

// A statement view whose cursor closes the statement, and so frees the view,
// while the view hands on a report: the view is not touched again, its other
// listeners are not told by a view that is gone, the base's other listeners are.
// The sanitizer build reports any touch of the freed view.
TEST(VirtualRelation, AViewFreedByItsListenerDuringAReportIsLeftAtOnce) {
  // Declared first, and held through a reference inside freer, so that the listener can destroy
  // the view.
  std::unique_ptr<TTdbVirtualRelation> view;
  struct TFreer : TRecordingListener {
    explicit TFreer(std::unique_ptr<TTdbVirtualRelation>& v) : TRecordingListener("freer"), View(v) {}
    // Destroys the view from inside its own report of RelationEmptied.
    void RelationEmptied() override {
      TRecordingListener::RelationEmptied();
      View.reset();
    }
    std::unique_ptr<TTdbVirtualRelation>& View;
  } freer(view);
  TRecordingListener after("after"), onBase("onBase");
  TBase base;
  base.Append(u"a", 1);
  view = std::make_unique<TTdbVirtualRelation>(base.Services, u"TableResultSet", &base.Relation);
  ASSERT_EQ(view->Open(false), 0);
  view->AddAccessor(&freer);
  view->AddAccessor(&after);
  // Registered on the base directly, so it stands for the base's other listeners.
  base.Relation.AddAccessor(&onBase);
  // The base reports the emptying; freer destroys the view, after is never called, and onBase
  // still hears the report.
  base.Relation.ClearDat();
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(freer.Calls, std::vector<std::string>{"RelationEmptied()"});
  EXPECT_TRUE(after.Calls.empty());
  EXPECT_EQ(onBase.Calls, std::vector<std::string>{"RelationEmptied()"});
  base.Relation.RemoveAccessor(&onBase);
}

TEST(VirtualRelation, VetoesAndEditQueriesPassThroughViews) {
  // Only walker is built with true. The index-drop check below is refused and the listener after
  // walker is asked with false, so the refusal comes from walker.
  TRecordingListener free("free"), walker("walker", true, 7), last("last", false, 7);
  TBase base;
  TTdbIndexNo no = base.Relation.AddIndex(u"byNev", u"NEV");
  TTdbVirtualRelation a(base.Services, u"A", &base.Relation);
  TTdbVirtualRelation b(base.Services, u"B", &base.Relation);
  ASSERT_EQ(a.Open(false), 0);
  ASSERT_EQ(b.Open(false), 0);
  a.AddAccessor(&free);
  b.AddAccessor(&walker);
  b.AddAccessor(&last);

  // The index is dropped in the base, which asks the views, which ask theirs.
  EXPECT_EQ(base.Relation.CheckDeleteIndex(no), -116);
  EXPECT_EQ(free.Calls, std::vector<std::string>{"CanDeleteIndex(0,true)"});
  EXPECT_EQ(last.Calls, std::vector<std::string>{"CanDeleteIndex(0,false)"});  // asked after the veto
  // The deletion itself is still passed on to the views' listeners.
  base.Relation.NotifyIndexDeleted(no);
  EXPECT_EQ(last.Calls.back(), "IndexDeleted(0)");

  // The first listener of a view that edits the record answers for the view.
  walker.Calls.clear();
  last.Calls.clear();
  // a's query reaches the base, which asks b's listeners. walker answers first for record 7, so
  // last is not asked, and the result is -105.
  EXPECT_EQ(a.CheckEdit(7, nullptr), -105);
  EXPECT_EQ(walker.Calls, std::vector<std::string>{"IsEditingRecord(7)"});
  EXPECT_TRUE(last.Calls.empty());
  // No listener reports editing record 8, and leaving out b's base listener skips all of b's
  // accessors; both calls return 95.
  EXPECT_EQ(a.CheckEdit(8, nullptr), 95);
  EXPECT_EQ(a.CheckEdit(7, &b.GetBaseListener()), 95);  // b's accessors are excluded
}

TEST(VirtualRelation, BookmarksSortAndInsertInIndexOrder) {
  TBase base;
  // A fixed seed, so the 300 records and the shuffle below are the same on every run.
  std::mt19937 rng(77);
  // One name appears twice and there are 300 records, so many records share a NEV value and NUM
  // decides their order.
  const std::u16string names[] = {u"menta", u"kamilla", u"Zsálya", u"áfonya", u"csalán", u"menta"};
  for (int i = 0; i < 300; ++i) base.Append(names[rng() % std::size(names)], int(rng() % 5));
  // Sorted by NEV ascending, then by NUM descending through the leading minus.
  TTdbIndexNo no = base.Relation.AddIndex(u"byNevNum", u"NEV, -NUM");
  TTdbVirtualRelation view(base.Services, u"TableResultSet", &base.Relation);
  ASSERT_EQ(view.Open(false), 0);
  std::vector<int32_t> indexOrder;
  // The index entries, read in order, give the expected record order.
  for (const auto& entry : base.Relation.Indexes[no]->Entries) indexOrder.push_back(entry.DateiVerweis);

  // Sorting a list with holes gives the index order of its entries.
  TTdbBookmarkList list;
  std::vector<int32_t> chosen;
  // The list is filled from 300 down to 1, and each multiple of 3 is deleted right after it is
  // appended. That leaves 200 entries in reverse order.
  for (int32_t r = 300; r >= 1; --r) {
    list.Append(r);
    if (r % 3 == 0) list.Delete(r);
  }
  // Sorting by the index's own expression must give the index order restricted to the kept
  // records. A ReadLocks count of 0 shows that every read lock taken for the sort was released.
  ASSERT_EQ(view.SortBookmarks(u"NEV, -NUM", list), 0);
  for (int32_t r : indexOrder)
    if (r % 3 != 0) chosen.push_back(r);
  std::vector<int32_t> sorted(size_t(list.GetCount()));
  list.WriteTo(sorted);
  EXPECT_EQ(sorted, chosen);
  EXPECT_EQ(base.Relation.ReadLocks, 0);

  // Inserting one by one in random order builds the same list.
  TTdbBookmarkList built;
  // The first insert into an empty list simply adds the record.
  ASSERT_EQ(view.InsertRecordIntoBookmarks(5, built, no), 0);
  EXPECT_EQ(built.GetCount(), 1);
  std::vector<int32_t> shuffled;
  for (int32_t r = 1; r <= 300; ++r)
    if (r != 5) shuffled.push_back(r);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Each of the remaining 299 records is put at its place in the index, so after all of them the
  // list matches the index order exactly.
  for (int32_t r : shuffled) ASSERT_EQ(view.InsertRecordIntoBookmarks(r, built, no), 0);
  std::vector<int32_t> all(size_t(built.GetCount()));
  built.WriteTo(all);
  EXPECT_EQ(all, indexOrder);

  // Equal keys come out by record number; a bad expression changes nothing.
  TTdbBookmarkList same;
  for (int32_t r : {9, 4, 7, 1}) same.Append(r);
  // The expression is rejected with -98 and the list keeps its original order.
  ASSERT_EQ(view.SortBookmarks(u"(UPPER(ID))", same), -98);
  std::vector<int32_t> unchanged(4);
  same.WriteTo(unchanged);
  EXPECT_EQ(unchanged, (std::vector<int32_t>{9, 4, 7, 1}));
  // All four records are given the NEV value "same", so their sort keys are equal.
  for (int32_t r : {9, 4, 7, 1}) {
    std::vector<uint8_t> record = base.Relation.Records[size_t(r - 1)];
    ASSERT_EQ(base.Relation.SetAsStringW(record.data(), 2, u"same"), 0);
    base.Relation.ReplaceRecord(record.data(), record.data(), nullptr, r);
  }
  ASSERT_EQ(view.SortBookmarks(u"NEV", same), 0);
  same.WriteTo(unchanged);
  // Equal keys leave the records in ascending record-number order.
  EXPECT_EQ(unchanged, (std::vector<int32_t>{1, 4, 7, 9}));

  // A record that cannot be read is reported and kept, after the ordered ones.
  base.Relation.SetUnreadable(4);
  TTdbBookmarkList withBad;
  for (int32_t r : {9, 4, 7, 1}) withBad.Append(r);
  EXPECT_EQ(view.SortBookmarks(u"NEV", withBad), -TdbErrRecordNotFound);
  withBad.WriteTo(unchanged);
  EXPECT_EQ(unchanged, (std::vector<int32_t>{1, 7, 9, 4}));
  EXPECT_EQ(base.Relation.ReadLocks, 0);
}

}  // namespace

namespace {

// The catalogue's side of opening views: 256 slots.
class TTestCatalogue : public IVirtualRelationHost {
 public:
  // An index is free only if no relation is stored in its slot and it is not marked Taken.
  bool IsRltnIdxFree(TTdbRltnIdx rltnIdx) override { return !Slots[rltnIdx] && !Taken[rltnIdx]; }
  // Installs a handler that returns the running count of its calls, so the first call returns 1
  // and shows the handler was connected.
  void ConnectIntegrityEvents(TTdbRelation& relation) override {
    relation.OnCheckReferentialIntegrity = [this](TTdbRelation*, const uint8_t*) { return int16_t(++Checks); };
  }
  // The catalogue takes ownership of each opened view, keeping it in its slot.
  void TakeRelation(TTdbRltnIdx rltnIdx, std::unique_ptr<TTdbRelation> relation) override {
    Slots[rltnIdx] = std::move(relation);
  }
  // Keeps the indexes in the order they were registered.
  void RelationRegistered(TTdbRltnIdx rltnIdx) override { Registered.push_back(rltnIdx); }
  TTdbRelation* At(TTdbRltnIdx rltnIdx) { return Slots[rltnIdx].get(); }

  std::unique_ptr<TTdbRelation> Slots[256];
  // Marks indexes as in use without a relation stored for them.
  bool Taken[256] = {};
  std::vector<int> Registered;
  int Checks = 0;
};

TEST(VirtualRelation, OpenedInTheLowestFreeIndexAndRegistered) {
  TBase base;
  // The base sits at index 1, and indexes 1, 2 and 4 are taken, so the lowest free index is 3.
  // Once 3 is filled, the next free one is 5.
  base.Relation.SetRltnIdx(1);
  TTestCatalogue catalogue;
  catalogue.Taken[1] = catalogue.Taken[2] = catalogue.Taken[4] = true;
  EXPECT_EQ(OpenVirtualRelation(base.Services, catalogue, u"AliasForDatas", &base.Relation), 3);
  EXPECT_EQ(OpenVirtualRelation(base.Services, catalogue, u"TableResultSet", &base.Relation), 5);
  EXPECT_EQ(catalogue.Registered, (std::vector<int>{3, 5}));
  TTdbRelation* view = catalogue.At(3);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->GetActive());
  EXPECT_EQ(view->GetRltnIdx(), 3);
  // TRelationList finds the view under session 1 and index 3, where 1 is the value the services
  // were built with.
  EXPECT_EQ(TRelationList::GetSessionRelation(1, 3), view);
  EXPECT_TRUE(TRelationList::IsValidRelation(1, 5));
  // The view carries the handler from ConnectIntegrityEvents; this is its first call, so it
  // returns 1.
  EXPECT_EQ(view->OnCheckReferentialIntegrity(view, nullptr), 1);
  auto at = [&](TTdbRltnIdx idx) { return catalogue.At(idx); };
  // Two views are open over the base at index 1 and none over the view at index 3. After the view
  // at 3 is closed, only the one at 5 is counted.
  EXPECT_EQ(CountVirtualRelations(at, 1), 2);
  EXPECT_EQ(CountVirtualRelations(at, 3), 0);
  ASSERT_EQ(view->Close(), 0);
  EXPECT_EQ(CountVirtualRelations(at, 1), 1);

  // The temporary relation's index is never handed out.
  for (int idx = 1; idx <= LastOpenRltnIdx; ++idx) catalogue.Taken[idx] = true;
  EXPECT_EQ(OpenVirtualRelation(base.Services, catalogue, u"Alias", &base.Relation), -94);
  EXPECT_EQ(U8(base.Services.GetLastErrorMsg()), "Cannot open more than 255 tables per session");
  EXPECT_EQ(catalogue.Slots[TemporaryRltnIdx], nullptr);
  // TRelationList is reached through static calls, so both views are removed from it here.
  for (int idx : {3, 5}) TRelationList::RemoveRelation(TRelationList::CalcRltnHdl(1, idx));
  // Destroying the views in their slots brings the base's accessor count down to 0, so each view's
  // destructor unregisters it from the base.
  for (auto& slot : catalogue.Slots) slot.reset();
  EXPECT_EQ(base.Relation.GetCountAccessors(), 0);
}

}  // namespace
