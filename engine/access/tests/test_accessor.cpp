// Accessors over a stored table: index walks with ranges against a brute-force
// Hungarian sort, filters and counts, sequence numbers, repositioning after another
// accessor deletes, edit locks between two accessors, appends with record ids given
// back, and blob values read in clamped chunks.
#include <gtest/gtest.h>
#include <unicode/coll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "AccessorTestFixture.h"

namespace tdb {
namespace {

using namespace accesstest;

// A filter from a predicate on the record.
class PredicateFilter : public TTdbCondition {
 public:
  using TTest = std::function<bool(const uint8_t*)>;
  explicit PredicateFilter(TTest test) : TTdbCondition(u"test"), FTest(std::move(test)) {}
  TTdbExpressionSyntax GetSyntax() const override { return tesViruzIZA; }
  std::unique_ptr<TTdbCondition> Clone() const override { return std::make_unique<PredicateFilter>(FTest); }
  void Prepare(const TTdbRltnIdxSet&, uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate() override { return false; }
  bool Evaluate(const TTdbRltnIdxSet&) override { return false; }
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override { return 255; }
  bool Evaluate(uint8_t, const uint8_t* record) override { return FTest(record); }

 private:
  TTest FTest;
};


// Gives record `recordNo` the name `name` through accessor `by`.
void Rename(TTdbAccessor& by, int32_t recordNo, const std::u16string& name) {
  ASSERT_EQ(by.GotoRecord(recordNo), 0);
  ASSERT_EQ(by.Edit(), 0) << U8(by.GetRelation().GetServices().GetLastErrorMsg());
  ASSERT_EQ(by.SetAsStringW(1, name), 0);
  ASSERT_EQ(by.Post(), 0) << U8(by.GetRelation().GetServices().GetLastErrorMsg());
}


TEST_F(AccessorTest, HungarianIndexRangeVisitsTheBruteForceSlice) {
  TTdbAccessor a(*Table, u"test");
  std::mt19937 random(15);
  std::vector<std::u16string> names;
  for (int i = 0; i < 400; ++i) names.push_back(RandomHungarianName(random));
  for (auto& n : names) Add(a, n);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> hu(icu::Collator::createInstance(icu::Locale("hu"), status));
  ASSERT_TRUE(U_SUCCESS(status));
  hu->setStrength(icu::Collator::SECONDARY);  // the table's names compare without regard to case
  auto compare = [&](const std::u16string& x, const std::u16string& y) {
    return hu->compare(icu::UnicodeString(x.data(), int32_t(x.size())), icu::UnicodeString(y.data(), int32_t(y.size())),
                       status);
  };
  struct Case {
    const char16_t* Lower;
    const char16_t* Upper;
  };
  for (Case c : {Case{u"b", u"d"}, Case{u"cs", u"gy"}, Case{u"", u"e"}, Case{u"sz", u""}, Case{u"zz", u"a"}}) {
    std::vector<std::u16string> expected;
    for (auto& n : names)
      if ((!*c.Lower || compare(n, c.Lower) >= 0) && (!*c.Upper || compare(n, c.Upper) <= 0)) expected.push_back(n);
    std::stable_sort(expected.begin(), expected.end(), [&](auto& x, auto& y) { return compare(x, y) < 0; });
    ASSERT_EQ(a.SetRange(0, c.Lower, c.Upper, u';'), 0) << Db.Error();
    SCOPED_TRACE(U8(c.Lower) + ".." + U8(c.Upper));
    std::vector<std::u16string> forward, sequence;
    std::vector<int32_t> numbers;
    for (int16_t r = a.First(); r == 0; r = a.Next()) {
      forward.push_back(a.GetAsString(1));
      numbers.push_back(a.GetSequenceNo());
    }
    // Names that compare equal come in record-number order, as appended.
    EXPECT_EQ(forward, expected);
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], int32_t(i + 1));
    EXPECT_EQ(a.GetRecordCount(), int32_t(expected.size()));
    ASSERT_EQ(a.SetAccess(0, true), 0);
    ASSERT_EQ(a.SetRange(0, c.Lower, c.Upper, u';'), 0);
    std::vector<std::u16string> reverse = Walk(a);
    std::reverse(reverse.begin(), reverse.end());
    EXPECT_EQ(reverse, expected);
    ASSERT_EQ(a.SetAccess(0, false), 0);
  }
}

// Every combination of access path, direction, filter and range, after some rows
// were deleted through another accessor, walks exactly the brute-force order, both
// ways, with sequence numbers counting the unfiltered path, and GotoSequenceNo lands
// where the walk says.
TEST_F(AccessorTest, NavigationMatchesABruteForceModel) {
  TTdbAccessor a(*Table, u"a"), killer(*Table, u"k");
  std::mt19937 random(2026);
  for (int i = 0; i < 240; ++i) Add(a, RandomHungarianName(random));
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(killer.GotoRecord(int32_t(1 + random() % uint32_t(Table->GetRecordCount()))), 0);
    ASSERT_EQ(killer.DeleteRecord(), 0) << Db.Error();
  }
  const int32_t count = Table->GetRecordCount();
  std::vector<std::u16string> names(size_t(count) + 1);
  for (int32_t r = 1; r <= count; ++r) {
    ASSERT_EQ(a.GotoRecord(r), 0);
    names[size_t(r)] = a.GetAsString(1);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> hu(icu::Collator::createInstance(icu::Locale("hu"), status));
  hu->setStrength(icu::Collator::SECONDARY);
  auto compare = [&](const std::u16string& x, const std::u16string& y) {
    return hu->compare(icu::UnicodeString(x.data(), int32_t(x.size())), icu::UnicodeString(y.data(), int32_t(y.size())),
                       status);
  };
  std::vector<int32_t> marks;
  for (int32_t r = count; r >= 1; r -= 3) marks.push_back(r);  // list order is not record order
  auto keep = [](const std::u16string& name) { return name.size() % 3 != 0; };
  struct Case {
    TTdbAccessType Path;
    bool Reverse, Filter, Range;
  };
  std::vector<Case> cases;
  for (TTdbAccessType path : {tatRecordNo, tatBookmarks, tatIndex})
    for (bool reverse : {false, true})
      for (bool filter : {false, true})
        for (bool range : {false, true})
          if (!range || path == tatIndex) cases.push_back({path, reverse, filter, range});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "path " << int(c.Path) << " reverse " << c.Reverse << " filter " << c.Filter
                                    << " range " << c.Range);
    // The unfiltered path, then what the filter keeps of it.
    std::vector<int32_t> path;
    if (c.Path == tatBookmarks) path = marks;
    else for (int32_t r = 1; r <= count; ++r) path.push_back(r);
    if (c.Path == tatIndex) {
      std::stable_sort(path.begin(), path.end(), [&](int32_t x, int32_t y) {
        return compare(names[size_t(x)], names[size_t(y)]) < 0;
      });
      if (c.Range)
        std::erase_if(path, [&](int32_t r) {
          return compare(names[size_t(r)], u"cs") < 0 || compare(names[size_t(r)], u"ny") > 0;
        });
    }
    if (c.Reverse) std::reverse(path.begin(), path.end());
    std::vector<std::pair<int32_t, int32_t>> expected;  // record, sequence number
    for (size_t i = 0; i < path.size(); ++i)
      if (!c.Filter || keep(names[size_t(path[i])])) expected.emplace_back(path[i], int32_t(i + 1));
    ASSERT_GT(expected.size(), 10u);

    TTdbAccessor w(*Table, u"w");
    for (int32_t m : marks) w.GetBookmarks().Append(m);
    const int16_t access = c.Path == tatRecordNo ? AccessIdRecordNo : c.Path == tatBookmarks ? AccessIdBookmarks : 0;
    ASSERT_EQ(w.SetAccess(access, c.Reverse), 0);
    if (c.Range) { ASSERT_EQ(w.SetRange(0, u"cs", u"ny", u';'), 0); }
    if (c.Filter)
      w.SetFilter(std::make_unique<PredicateFilter>([&](const uint8_t* r) { return keep(Table->GetAsStringW(r, 1)); }));
    std::vector<std::pair<int32_t, int32_t>> forward, backward;
    for (int16_t r = w.First(); r == 0; r = w.Next()) forward.emplace_back(w.GetRecordNo(), w.GetSequenceNo());
    EXPECT_EQ(forward, expected);
    for (int16_t r = w.Last(); r == 0; r = w.Prior()) backward.emplace_back(w.GetRecordNo(), w.GetSequenceNo());
    std::reverse(backward.begin(), backward.end());
    if (!c.Range) EXPECT_EQ(backward, expected);  // a ranged Last does not know its count
    else for (size_t i = 0; i < std::min(backward.size(), expected.size()); ++i) EXPECT_EQ(backward[i].first, expected[i].first);
    EXPECT_EQ(w.GetRecordCount(), c.Filter || c.Range ? int32_t(expected.size()) : int32_t(path.size()));
    if (!c.Filter && !expected.empty())
      for (int32_t n : {1, int32_t(expected.size() / 3), int32_t(expected.size() / 2), int32_t(expected.size())})
        if (n >= 1) { EXPECT_EQ(w.GotoSequenceNo(n), expected[size_t(n - 1)].first) << n; }
    // A jump to a record by its number (a bookmark) still knows its place along the path.
    for (size_t i : {expected.size() - 1, size_t(0), expected.size() / 2}) {
      ASSERT_EQ(w.GotoRecord(expected[i].first), 0);
      EXPECT_EQ(w.GetSequenceNo(), expected[i].second) << expected[i].first;
      EXPECT_EQ(w.GetRecordNo(), expected[i].first);
    }
  }
}

// Steps that turn back and forth on an index, in runs of random length: each
// step lands on the neighbour in the index order a plain walk gives, whether it
// continues the last step's direction or turns.
TEST_F(AccessorTest, StepsTurningBackAndForthFollowTheIndexOrder) {
  TTdbAccessor a(*Table, u"a");
  std::mt19937 random(1813);
  for (int i = 0; i < 400; ++i) Add(a, RandomHungarianName(random));
  std::vector<int32_t> order;
  ASSERT_EQ(a.SetAccess(0, false), 0);
  for (int16_t r = a.First(); r == 0; r = a.Next()) order.push_back(a.GetRecordNo());
  ASSERT_EQ(order.size(), 400u);
  TTdbAccessor z(*Table, u"z");
  ASSERT_EQ(z.SetAccess(0, false), 0);
  ASSERT_EQ(z.First(), 0);
  size_t pos = 0;
  for (int run = 0; run < 120; ++run) {
    const bool forward = random() % 2 == 0;
    for (int n = 1 + int(random() % 9); n > 0; --n) {
      if (forward ? pos + 1 >= order.size() : pos == 0) break;
      ASSERT_EQ(forward ? z.Next() : z.Prior(), 0) << "run " << run;
      pos = forward ? pos + 1 : pos - 1;
      ASSERT_EQ(z.GetRecordNo(), order[pos]) << "run " << run << " position " << pos;
    }
  }
}

// Index steps continue from where the index last stood; accessors taking turns on
// one index, and rows changed by another between the steps, move that place away.
// Each walk still sees exactly the order of a walk alone, and one whose rows
// are renamed behind it sees every record once.
TEST_F(AccessorTest, WalksTakingTurnsOnOneIndexEachSeeTheWholeOrder) {
  TTdbAccessor a(*Table, u"a"), b(*Table, u"b"), c(*Table, u"c"), writer(*Table, u"w");
  std::mt19937 random(77);
  for (int i = 0; i < 700; ++i) Add(writer, RandomHungarianName(random));  // several leaf pages
  ASSERT_EQ(writer.SetAccess(0, false), 0);
  std::vector<int32_t> order;
  for (int16_t r = writer.First(); r == 0; r = writer.Next()) order.push_back(writer.GetRecordNo());
  ASSERT_EQ(order.size(), 700u);
  ASSERT_EQ(a.SetAccess(0, false), 0);
  ASSERT_EQ(b.SetAccess(0, true), 0);
  ASSERT_EQ(c.SetRange(0, u"c", u"p", u';'), 0);
  std::vector<int32_t> forward, backward, ranged;
  int16_t ra = a.First(), rb = b.First(), rc = c.First();
  while (ra == 0 || rb == 0 || rc == 0) {
    if (ra == 0) forward.push_back(a.GetRecordNo()), ra = a.Next();
    if (rb == 0) backward.push_back(b.GetRecordNo()), rb = b.Next();
    if (rc == 0) ranged.push_back(c.GetRecordNo()), rc = c.Next();
  }
  EXPECT_EQ(ra, -19);
  EXPECT_EQ(forward, order);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, order);
  std::vector<int32_t> alone;
  for (int16_t r = c.First(); r == 0; r = c.Next()) alone.push_back(c.GetRecordNo());
  EXPECT_EQ(ranged, alone);
  EXPECT_GT(alone.size(), 50u);
  // Renaming rows already passed (to the front of the order) while walking: nothing
  // is skipped or seen twice.
  std::set<int32_t> seen;
  int32_t step = 0;
  for (int16_t r = a.First(); r == 0; r = a.Next(), ++step) {
    EXPECT_TRUE(seen.insert(a.GetRecordNo()).second) << a.GetRecordNo();
    if (step % 5 != 4) continue;
    // Not the current record: renamed, it would move to the front and be walked again.
    const int32_t passed = *seen.begin() != a.GetRecordNo() ? *seen.begin() : *std::next(seen.begin());
    ASSERT_EQ(writer.GotoRecord(passed), 0);
    ASSERT_EQ(writer.Edit(), 0) << Db.Error();
    ASSERT_EQ(writer.SetAsStringW(1, u"0" + TTdbRelation::Number(step)), 0);  // digits sort first
    ASSERT_EQ(writer.Post(), 0) << Db.Error();
  }
  EXPECT_EQ(seen.size(), 700u);
}

// The catalogue's unlock thread gives up the write level (flushing the table) soon
// after the last write ends, while this thread keeps walking the index: each round
// adds rows, then two walks take turns (so that every step searches the tree
// afresh) for longer than that delay. A flush in the middle of a step freed the
// tree pages the step was loading (seen under ASan).
TEST_F(AccessorTest, WalksStayWholeWhileTheUnlockThreadGivesUpTheWriteLevel) {
  TTdbAccessor writer(*Table, u"w"), up(*Table, u"u"), down(*Table, u"d");
  std::mt19937 random(31);
  int rows = 300;
  for (int i = 0; i < rows; ++i) Add(writer, RandomHungarianName(random));
  ASSERT_EQ(up.SetAccess(0, false), 0);
  ASSERT_EQ(down.SetAccess(0, true), 0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 100; ++i) Add(writer, RandomHungarianName(random));  // a flush that takes a while
    rows += 100;
    // Walks go on past the moment the unlock thread acts (the clock only sets how
    // long this round walks; nothing is asserted about time).
    const auto written = std::chrono::steady_clock::now();
    do {
      std::vector<int32_t> forward, backward;
      int16_t ru = up.First(), rd = down.First();
      while (ru == 0 || rd == 0) {
        if (ru == 0) forward.push_back(up.GetRecordNo()), ru = up.Next();
        if (rd == 0) backward.push_back(down.GetRecordNo()), rd = down.Next();
      }
      ASSERT_EQ(ru, -19);
      ASSERT_EQ(rd, -19);
      ASSERT_EQ(forward.size(), size_t(rows));
      std::reverse(backward.begin(), backward.end());
      ASSERT_EQ(backward, forward);
    } while (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(40));
  }
}

// A ranged walk knows beforehand where it leaves the range; rows added ahead of it
// and just beyond the bound move that place, and the walk still ends exactly at
// the bound, both ways.
TEST_F(AccessorTest, RangedWalkEndsAtTheBoundWhileRowsAreAddedAhead) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    TTdbAccessor writer(*Table, u"w"), walker(*Table, u"r"), fresh(*Table, u"f");
    while (writer.First() == 0) ASSERT_EQ(writer.DeleteRecord(), 0);
    std::mt19937 random(reverse ? 5 : 6);
    for (int i = 0; i < 400; ++i) Add(writer, RandomHungarianName(random));
    ASSERT_EQ(walker.SetAccess(0, reverse), 0);
    ASSERT_EQ(walker.SetRange(0, u"f", u"m", u';'), 0);
    ASSERT_EQ(fresh.SetAccess(0, reverse), 0);
    ASSERT_EQ(fresh.SetRange(0, u"f", u"m", u';'), 0);
    std::multiset<std::u16string> seen;
    int16_t r = walker.First();
    for (int step = 0; r == 0 && step < 5; ++step, r = walker.Next()) seen.insert(walker.GetAsString(1));
    ASSERT_EQ(r, 0);
    // Within the range but ahead of the walk, and just beyond the bound.
    const std::vector<std::u16string> ahead = reverse ? std::vector<std::u16string>{u"f", u"g"}
                                                      : std::vector<std::u16string>{u"l", u"m"};
    const std::vector<std::u16string> beyond = reverse ? std::vector<std::u16string>{u"ez", u"e"}
                                                       : std::vector<std::u16string>{u"ma", u"mb", u"n"};
    for (auto* names : {&ahead, &beyond})
      for (const std::u16string& name : *names) Add(writer, name);
    for (; r == 0; r = walker.Next()) seen.insert(walker.GetAsString(1));
    EXPECT_EQ(r, -19);
    std::multiset<std::u16string> expected;
    for (int16_t f = fresh.First(); f == 0; f = fresh.Next()) expected.insert(fresh.GetAsString(1));
    EXPECT_EQ(seen, expected);
    for (const std::u16string& name : ahead) EXPECT_GE(seen.count(name), 1u) << U8(name);
    for (const std::u16string& name : beyond) EXPECT_EQ(seen.count(name), 0u) << U8(name);
  }
}

TEST_F(AccessorTest, EmptyTableAndFiltersThatRejectEverything) {
  TTdbAccessor a(*Table, u"test");
  EXPECT_EQ(a.First(), -19);
  EXPECT_EQ(a.GetRecordNo(), -1);
  EXPECT_EQ(a.Next(), -19);
  for (int i = 0; i < 30; ++i) Add(a, u"név" + TTdbRelation::Number(i));
  int32_t calls = 0;
  a.SetFilter(std::make_unique<PredicateFilter>([&](const uint8_t*) { ++calls; return false; }));
  for (int16_t access : {int16_t(AccessIdRecordNo), int16_t(0)}) {
    ASSERT_EQ(a.SetAccess(access, false), 0);
    EXPECT_EQ(a.First(), -19);
    EXPECT_EQ(a.GetRecordNo(), -1);
    EXPECT_EQ(a.Next(), -19);
    EXPECT_EQ(a.Last(), -19);
    EXPECT_EQ(a.GetRecordCount(), 0);
  }
  EXPECT_GT(calls, 0);
  // Every third record passes: counts and walks agree, sequence numbers count raw places.
  a.SetFilter(std::make_unique<PredicateFilter>(
      [&](const uint8_t* r) { return Table->GetAsStringW(r, 1).back() % 3 == 0; }));
  ASSERT_EQ(a.SetAccess(AccessIdRecordNo, false), 0);
  EXPECT_EQ(a.GetRecordCount(), int32_t(Walk(a).size()));
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.GetAsString(1), u"név0");
  EXPECT_EQ(a.GetSequenceNo(), 1);
  ASSERT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"név3");
  EXPECT_EQ(a.GetSequenceNo(), 4);
}

TEST_F(AccessorTest, FilteredCountOfTenThousandRecordsIsNotDetermined) {
  TTdbAccessor a(*Table, u"test");
  for (int i = 0; i < TTdbAccessor::KCountWalkLimit; ++i) Add(a, u"x");
  a.SetFilter(std::make_unique<PredicateFilter>([](const uint8_t*) { return true; }));
  EXPECT_EQ(a.GetRecordCount(), -1);
  a.SetFilter(nullptr);
  EXPECT_EQ(a.GetRecordCount(), TTdbAccessor::KCountWalkLimit);
}

TEST_F(AccessorTest, GotoSequenceNoOnAnIndexFromEveryStart) {
  TTdbAccessor a(*Table, u"test");
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i) Add(a, RandomHungarianName(random));
  ASSERT_EQ(a.SetAccess(0, false), 0);
  std::vector<int32_t> order;
  for (int16_t r = a.First(); r == 0; r = a.Next()) order.push_back(a.GetRecordNo());
  ASSERT_EQ(order.size(), 1000u);
  struct Case {
    int32_t From;  // sequence number to stand on first (0: before the beginning)
    int32_t To;
  };
  for (Case c : {Case{0, 500}, Case{990, 500}, Case{480, 500}, Case{520, 500}, Case{0, 1}, Case{3, 1000}}) {
    if (c.From > 0) ASSERT_EQ(a.GotoSequenceNo(c.From), order[size_t(c.From - 1)]);
    else a.ToBoT();
    EXPECT_EQ(a.GotoSequenceNo(c.To), order[size_t(c.To - 1)]) << c.From << " -> " << c.To;
    EXPECT_EQ(a.GetSequenceNo(), c.To);
  }
}

TEST_F(AccessorTest, DeletingThroughAnotherAccessorMovesToTheFollowingRecord) {
  TTdbAccessor a(*Table, u"a"), b(*Table, u"b");
  for (auto n : {u"r1", u"r2", u"r3", u"r4", u"r5"}) Add(a, n);
  a.GetBookmarks().Append(3);
  a.GetBookmarks().Append(5);
  ASSERT_EQ(a.GotoRecord(3), 0);
  ASSERT_EQ(b.GotoRecord(3), 0);
  ASSERT_EQ(b.DeleteRecord(), 0) << Db.Error();
  // The last record moved into number 3: it is what follows, and a walk goes on from it.
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(a.GetAsString(1), u"r5");
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"r5");
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"r4");
  EXPECT_EQ(a.Next(), -19);
  std::vector<int32_t> marks(4);
  marks.resize(size_t(a.GetBookmarks().WriteTo(marks)));
  EXPECT_EQ(marks, std::vector<int32_t>{3});
  EXPECT_EQ(b.DeleteRecord(), -19);  // already gone
}

// A walk that reads each record copies the next one as it steps onto it; a change
// made through another accessor after the step must still be what the walk reads.
TEST_F(AccessorTest, AWalkReadsAChangeMadeAfterItSteppedOntoTheRecord) {
  TTdbAccessor a(*Table, u"a"), b(*Table, u"b");
  for (auto n : {u"r1", u"r2", u"r3"}) Add(a, n);
  auto rename = [&](int32_t recordNo, const std::u16string& name) { Rename(b, recordNo, name); };
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.GetAsString(1), u"r1");
  ASSERT_EQ(a.Next(), 0);
  rename(2, u"changed after the step");
  EXPECT_EQ(a.GetAsString(1), u"changed after the step");
  rename(3, u"changed before the step");
  ASSERT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"changed before the step");
  EXPECT_EQ(a.Next(), -19);
}

// The other process of the walk test below: renames record "no" of table "Herbs" to
// "name" (waiting, if need be, until the walking process gives up its level).
void RenameHerbElsewhere() {
  TTdbLocalSession other;
  other.Initialize(1);
  other.GetServices().SetLockingTimeout(5000);
  other.GetCatalog().SetLocation(TdbUtf8ToUtf16(proctest::Arg("db")));
  ASSERT_EQ(other.OpenDb(), 0) << U8(other.GetServices().GetLastErrorMsg());
  const int16_t mine = other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(mine, 0) << U8(other.GetServices().GetLastErrorMsg());
  Rename(*other.GetCatalog().GetAccessor(TTdbRltnIdx(mine)), proctest::ArgInt("no"), TdbUtf8ToUtf16(proctest::Arg("name")));
}

// A physical walk reads the records ahead of it in growing batches. Whatever changes
// between two steps, inside the stretch already read ahead, is what the walk reads:
// a rename and a deletion (the last record moves into the hole) through another
// accessor, and a rename by another process.
TEST_F(AccessorTest, AWalkReadsChangesMadeInsideTheStretchItReadAhead) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  TTdbAccessor a(*Table, u"a"), b(*Table, u"b");
  constexpr int32_t KRecords = 60;
  for (int32_t i = 1; i <= KRecords; ++i) Add(a, u"r" + TdbUtf8ToUtf16(std::to_string(i)));
  auto rename = [&](int32_t recordNo, const std::u16string& name) { Rename(b, recordNo, name); };
  // Each change is made while the walk stands on the record its key numbers, a few
  // records before the one it changes (within the stretch read ahead).
  const std::map<int32_t, std::function<void()>> changes = {
      {10, [&] { rename(12, u"renamed here"); }},
      {20, [&] {
         ASSERT_EQ(b.GotoRecord(22), 0);
         ASSERT_EQ(b.DeleteRecord(), 0) << Db.Error();
       }},
      {35, [&] {
         ASSERT_EQ(compoundtest::RunInChild(RenameHerbElsewhere, {{"db", U8(Db.Location)}, {"no", "38"}, {"name", "elsewhere"}}), 0);
       }},
  };
  std::vector<std::u16string> walked;
  for (int16_t r = a.First(); r == 0; r = a.Next()) {
    walked.push_back(a.GetAsString(1));
    if (auto change = changes.find(a.GetRecordNo()); change != changes.end() && walked.size() == size_t(change->first))
      change->second();
  }
  std::vector<std::u16string> expected;
  for (int32_t i = 1; i < KRecords; ++i) expected.push_back(u"r" + TdbUtf8ToUtf16(std::to_string(i)));
  expected[12 - 1] = u"renamed here";
  expected[22 - 1] = u"r60";  // moved into the deleted record's place
  expected[38 - 1] = u"elsewhere";
  EXPECT_EQ(walked, expected);
}

// Records read ahead in one run, across page ends, are deciphered each as it is alone.
TEST_F(AccessorTest, AForwardWalkOfAnEncipheredTableReadsEveryRecordAsWritten) {
  for (TdwEncryptionMethod method : {emFast, emBlowfish, emRijndael}) {
    const int16_t idx = Db.CreateHerbs(u"Titkos" + TdbUtf8ToUtf16(std::to_string(int(method))), method, u"jelszó");
    ASSERT_GT(idx, 0);
    TTdbAccessor a(*Db.Catalog().GetRelation(TTdbRltnIdx(idx)), u"a");
    std::vector<std::u16string> expected;
    for (int32_t i = 1; i <= 150; ++i) {
      expected.push_back(u"növény " + TdbUtf8ToUtf16(std::to_string(i)));
      Add(a, expected.back());
    }
    EXPECT_EQ(Walk(a), expected) << int(method);
  }
}

// The walk's read-ahead against a change made by another session of the same
// process, which reads and writes the table through its own relation and cache,
// in a directory database and in a single-file one: a rename and a deletion inside
// the stretch read ahead are what the walk reads, also after it turns back a step.
class WalkAgainstAnotherSession : public ::testing::TestWithParam<bool> {
 protected:
  WalkAgainstAnotherSession() : Db(GetParam()) { Db.Services().SetLockingTimeout(2000); }
  SessionFixture Db;
};

TEST_P(WalkAgainstAnotherSession, ChangesInsideTheStretchReadAheadAreWhatTheWalkReads) {
  const int16_t idx = Db.CreateHerbs(u"Herbs");
  ASSERT_GT(idx, 0);
  TTdbAccessor a(*Db.Catalog().GetRelation(TTdbRltnIdx(idx)), u"a");
  auto name = [](int i) { return u"r" + TdbUtf8ToUtf16(std::to_string(i)); };
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(a.Append(), 0) << Db.Error();
    ASSERT_EQ(a.SetAsStringW(1, name(i)), 0);
    ASSERT_EQ(a.Post(), 0) << Db.Error();
  }
  TTdbLocalSession other;
  other.Initialize(2);
  other.GetServices().SetLockingTimeout(2000);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0) << U8(other.GetServices().GetLastErrorMsg());
  const int16_t theirs = other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(theirs, 0) << U8(other.GetServices().GetLastErrorMsg());
  TTdbAccessor b(*other.GetCatalog().GetRelation(TTdbRltnIdx(theirs)), u"b");
  std::vector<std::u16string> walked;
  for (int16_t r = a.First(); r == 0; r = a.Next()) {
    walked.push_back(a.GetAsString(1));
    if (walked.size() == 10 || walked.size() == 33) {
      ASSERT_NO_FATAL_FAILURE(Rename(b, int32_t(walked.size()) + 3, u"other"));
      ASSERT_NO_FATAL_FAILURE(Rename(b, int32_t(walked.size()) - 1, u"behind"));
      ASSERT_EQ(a.Prior(), 0);
      EXPECT_EQ(a.GetAsString(1), u"behind");
      ASSERT_EQ(a.Next(), 0);
    }
    if (walked.size() == 20) {
      ASSERT_EQ(b.GotoRecord(23), 0);
      ASSERT_EQ(b.DeleteRecord(), 0) << U8(other.GetServices().GetLastErrorMsg());
    }
  }
  std::vector<std::u16string> expected;
  for (int i = 1; i < 60; ++i) expected.push_back(name(i));
  expected[13 - 1] = expected[36 - 1] = u"other";
  expected[23 - 1] = name(60);  // moved into the deleted record's place
  EXPECT_EQ(walked, expected);
}

INSTANTIATE_TEST_SUITE_P(DirectoryAndSingleFile, WalkAgainstAnotherSession, ::testing::Bool());

// An accessor that stepped onto a record knows it is there without asking the table
// again; whatever removes or renumbers records must undo that knowledge. After each
// change the accessor's answers must agree with the table's own.
TEST_F(AccessorTest, ARecordSteppedOntoStopsCountingAsPresentOnceItIsGone) {
  struct Case {
    const char* Name;
    int16_t Access;  // physical order or the name index
    bool ToLast;     // Last instead of First
    bool Survives;   // the record stood on is still there, perhaps under another number
    std::function<void(TTdbAccessor& other)> Change;
  };
  auto deleteRecord = [](int32_t recordNo) {
    return [recordNo](TTdbAccessor& other) {
      ASSERT_EQ(other.GotoRecord(recordNo), 0);
      ASSERT_EQ(other.DeleteRecord(), 0);
    };
  };
  const Case cases[] = {
      {"its own deletion", AccessIdRecordNo, true, false, deleteRecord(5)},
      {"its own deletion, on the index", 0, false, false, deleteRecord(1)},
      {"the last record moved into a deleted number", AccessIdRecordNo, true, true, deleteRecord(2)},
      {"the last record moved, on the index", 0, true, true, deleteRecord(1)},
      {"emptied", AccessIdRecordNo, false, false,
       [this](TTdbAccessor&) { ASSERT_EQ(Table->ClearDat(), 0) << Db.Error(); }},
      {"an append rolled back", AccessIdRecordNo, true, false, nullptr},
  };
  // Another session's deletion is heard when the table looks for changes.
  TTdbLocalSession session;
  session.Initialize(5);
  session.GetServices().SetLockingTimeout(1000);
  session.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(session.OpenDb(), 0);
  const int16_t idx = session.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << U8(session.GetServices().GetLastErrorMsg());
  TTdbAccessor& elsewhere = *session.GetCatalog().GetAccessor(TTdbRltnIdx(idx));
  auto deleteElsewhere = [&](TTdbAccessor&) {
    ASSERT_EQ(elsewhere.Last(), 0);
    ASSERT_EQ(elsewhere.DeleteRecord(), 0) << U8(session.GetServices().GetLastErrorMsg());
    elsewhere.ToBoT();
    ASSERT_GE(Table->CheckUpdate(), 0) << Db.Error();
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"deleted by another session", AccessIdRecordNo, true, false, deleteElsewhere});
  for (const Case& c : all) {
    SCOPED_TRACE(c.Name);
    TTdbAccessor a(*Table, u"a"), other(*Table, u"other");
    while (other.First() == 0) ASSERT_EQ(other.DeleteRecord(), 0);
    for (auto n : {u"r1", u"r2", u"r3", u"r4", u"r5"}) Add(other, n);
    if (!c.Change) {
      ASSERT_EQ(Db.Catalog().BeginTransaction(), 0);
      Add(other, u"r6");
    }
    ASSERT_EQ(a.SetAccess(c.Access, false), 0);
    ASSERT_EQ(c.ToLast ? a.Last() : a.First(), 0);
    const int32_t stoodOn = a.GetRecordNo();
    const std::u16string name = a.GetAsString(1);
    ASSERT_TRUE(a.IsRecordNo(stoodOn));
    if (c.Change) {
      a.ToBoT();  // stood on again without the read count a walk keeps between steps
      ASSERT_EQ(a.GotoRecord(stoodOn), 0);
      c.Change(other);
    } else {
      a.ToBoT();  // a walk keeps a read count, which a rollback waits for
      ASSERT_EQ(a.GotoRecord(stoodOn), 0);
      ASSERT_EQ(Db.Catalog().EndTransaction(false), 0) << Db.Error();
    }
    // The table's own answer, asked through a fresh accessor that stood on nothing.
    TTdbAccessor fresh(*Table, u"fresh");
    EXPECT_EQ(a.IsRecordNo(stoodOn), fresh.IsRecordNo(stoodOn));
    EXPECT_EQ(a.IsValidRecord(), a.GetRecordNo() > 0 && fresh.IsRecordNo(a.GetRecordNo()));
    if (a.IsValidRecord()) {
      ASSERT_EQ(fresh.GotoRecord(a.GetRecordNo()), 0);
      EXPECT_EQ(a.GetAsString(1), fresh.GetAsString(1));
      if (c.Survives) { EXPECT_EQ(a.GetAsString(1), name); }
    }
  }
}

// A walk that deletes some of the records it visits sees every record exactly once,
// in physical order, on the index, forwards and backwards.
TEST_F(AccessorTest, WalkDeletingAsItGoesVisitsEveryRecordOnce) {
  struct Case {
    int16_t Access;
    bool Reverse;
  };
  for (Case c : {Case{AccessIdRecordNo, false}, Case{AccessIdRecordNo, true}, Case{0, false}, Case{0, true}}) {
    TTdbAccessor a(*Table, u"a");
    while (a.First() == 0) ASSERT_EQ(a.DeleteRecord(), 0);
    std::multiset<std::u16string> all;
    std::mt19937 random(c.Access + c.Reverse);
    for (int i = 0; i < 60; ++i) all.insert(u"n" + TTdbRelation::Number(Add(a, RandomHungarianName(random) + u"-" + TTdbRelation::Number(i))));
    ASSERT_EQ(a.SetAccess(c.Access, c.Reverse), 0);
    std::multiset<std::u16string> seen, kept;
    for (int16_t r = a.First(); r == 0; r = a.Next()) {
      std::u16string name = a.GetAsString(1);
      seen.insert(name);
      if (name.size() % 2) ASSERT_EQ(a.DeleteRecord(), 0) << Db.Error();
      else kept.insert(name);
    }
    EXPECT_EQ(seen.size(), 60u) << c.Access << c.Reverse;
    EXPECT_EQ(Table->GetRecordCount(), int32_t(kept.size()));
  }
}

TEST_F(AccessorTest, SecondEditOfARecordTimesOutAndStaysBrowsing) {
  TTdbAccessor a(*Table, u"a"), b(*Table, u"b");
  Add(a, u"kamilla");
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(b.First(), 0);
  ASSERT_EQ(a.Edit(), 0);
  EXPECT_EQ(b.Edit(), -105);
  EXPECT_EQ(b.GetEditState(), esBrowse);
  EXPECT_EQ(a.SetAsStringW(1, u"zsálya"), 0);
  EXPECT_EQ(a.Post(), 0) << Db.Error();
  EXPECT_EQ(b.Edit(), 0);  // the lock went with the post
  EXPECT_EQ(b.GetAsString(1), u"zsálya");
  EXPECT_EQ(b.Cancel(), 0);
  // A record being edited cannot be deleted by another accessor.
  Add(a, u"menta");
  ASSERT_EQ(a.GotoRecord(1), 0);
  ASSERT_EQ(a.Edit(), 0);
  ASSERT_EQ(b.GotoRecord(1), 0);
  EXPECT_EQ(b.DeleteRecord(), -105);
  ASSERT_EQ(a.SetAsStringW(1, u"citromfű"), 0);
  EXPECT_EQ(a.Post(), 0) << Db.Error();
  EXPECT_EQ(b.GetAsString(1), u"citromfű");
  EXPECT_EQ(b.Edit(), 0);  // the posted edit left no lock behind
  EXPECT_EQ(b.Cancel(), 0);
  EXPECT_EQ(b.DeleteRecord(), 0);
  // Browsing: posting is an error, writing into the record too.
  TTdbAccessor c(*Table, u"c");
  EXPECT_EQ(c.Post(), -19);
  EXPECT_EQ(c.SetAsStringW(1, u"x"), -34);
}

// Two sessions of one process open the table each on its own: the record's edit
// lock lives in the table's lock file, and the second session times out.
TEST_F(AccessorTest, TwoSessionsEditingOneRecord) {
  TTdbAccessor a(*Table, u"a");
  Add(a, u"kamilla");
  TTdbLocalSession other;
  other.Initialize(5);
  other.GetServices().SetLockingTimeout(250);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  int16_t idx = other.GetCatalog().OpenTable(u"Herbs", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << U8(other.GetServices().GetLastErrorMsg());
  TTdbAccessor& b = *other.GetCatalog().GetAccessor(TTdbRltnIdx(idx));
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(b.First(), 0);
  ASSERT_EQ(a.Edit(), 0) << Db.Error();
  EXPECT_EQ(b.Edit(), -105);
  EXPECT_EQ(b.GetEditState(), esBrowse);
  ASSERT_EQ(a.SetAsStringW(1, u"zsálya"), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  ASSERT_EQ(b.First(), 0);
  ASSERT_EQ(b.Edit(), 0) << U8(other.GetServices().GetLastErrorMsg());
  EXPECT_EQ(b.GetAsString(1), u"zsálya");
  EXPECT_EQ(a.Edit(), -105);
  EXPECT_EQ(b.Cancel(), 0);
  EXPECT_EQ(a.Edit(), 0);
  EXPECT_EQ(a.Cancel(), 0);
}

TEST_F(AccessorTest, RecordIdsReservedAndGivenBack) {
  ASSERT_EQ(Db.Catalog().CreateTable(u"Ids", {{u"ID", ctRecordId, 0}, {u"NEV", ctString, 20}}, 100, 6, emNone, u""), 0)
      << Db.Error();
  int16_t idx = Db.Catalog().OpenTable(u"Ids", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << Db.Error();
  TTdbAccessor a(*Db.Catalog().GetRelation(TTdbRltnIdx(idx)), u"a");
  ASSERT_EQ(a.Append(), 0) << Db.Error();
  const int32_t reserved = a.GetWorkRecordId();
  EXPECT_GT(reserved, 0);
  EXPECT_EQ(a.Cancel(), 0);
  ASSERT_EQ(a.Append(), 0);
  EXPECT_EQ(a.GetWorkRecordId(), reserved);  // given back, reserved again
  ASSERT_EQ(a.SetAsStringW(1, TTdbRelation::Number(reserved + 10)), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  EXPECT_EQ(a.GetAsString(1), TTdbRelation::Number(reserved + 10));  // the record keeps its own id
  EXPECT_EQ(a.GetRecordCount(), 1);
}

TEST_F(AccessorTest, TakeOverCopiesOrMovesPositionMarksAndEdit) {
  TTdbAccessor a(*Table, u"a");
  for (auto n : {u"b", u"c", u"a"}) Add(a, n);
  ASSERT_EQ(a.SetAccess(0, true), 0);
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(a.Next(), 0);  // "b" in reverse name order
  a.GetBookmarks().Append(2);
  struct Case {
    TTdbTakeOverMode Mode;
    TTdbAccessType Path;
    int32_t Marks;
  };
  for (Case c : {Case{tomIgnore, tatRecordNo, 0}, Case{tomCopy, tatIndex, 1}}) {
    TTdbAccessor b(*Table, u"b");
    ASSERT_EQ(b.TakeOver(a, c.Mode), 0);
    EXPECT_EQ(b.GetRecordNo(), a.GetRecordNo());
    EXPECT_EQ(b.GetAsString(1), u"b");
    EXPECT_EQ(b.GetAccessType(), c.Path);
    EXPECT_EQ(b.GetBookmarks().GetCount(), c.Marks);
    ASSERT_EQ(b.Next(), 0);
    EXPECT_EQ(b.GetAsString(1), c.Mode == tomIgnore ? u"c" : u"a");  // physical order, or the reverse index
  }
  ASSERT_EQ(a.Edit(), 0);
  ASSERT_EQ(a.SetAsStringW(1, u"bb"), 0);
  TTdbAccessor b(*Table, u"b");
  ASSERT_EQ(b.TakeOver(a, tomMove), 0);
  EXPECT_EQ(a.GetEditState(), esBrowse);
  EXPECT_EQ(a.GetBookmarks().GetCount(), 0);
  EXPECT_EQ(b.GetEditState(), esEdit);
  ASSERT_EQ(b.Post(), 0) << Db.Error();
  EXPECT_EQ(b.GetAsString(1), u"bb");
  EXPECT_EQ(a.Edit(), 0);  // the moved edit's lock went with its post
  EXPECT_EQ(a.Cancel(), 0);
  TTdbAccessor other(*Db.Catalog().GetRelation(TTdbRltnIdx(Db.CreateHerbs(u"Other"))), u"o");
  EXPECT_EQ(other.TakeOver(a, tomCopy), -34);
}

TEST_F(AccessorTest, PushAndPopRestoreThePositionAndRange) {
  TTdbAccessor a(*Table, u"a");
  for (auto n : {u"d", u"b", u"a", u"c", u"e"}) Add(a, n);
  ASSERT_EQ(a.SetRange(0, u"b", u"d", u';'), 0);
  ASSERT_EQ(a.First(), 0);
  ASSERT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"c");
  const size_t depth = Db.Services().GetStack().GetCount();
  a.Push();
  ASSERT_EQ(a.SetAccess(AccessIdRecordNo, false), 0);  // clears the range
  ASSERT_EQ(a.Last(), 0);
  EXPECT_EQ(a.GetAsString(1), u"e");
  a.Pop();
  EXPECT_EQ(Db.Services().GetStack().GetCount(), depth);
  EXPECT_EQ(a.GetAsString(1), u"c");
  EXPECT_EQ(a.GetSequenceNo(), 2);
  EXPECT_EQ(a.Next(), 0);
  EXPECT_EQ(a.GetAsString(1), u"d");
  EXPECT_EQ(a.Next(), -19);  // the range came back with the position
}

TEST_F(AccessorTest, RightsRefuseEditAndAppend) {
  TTdbAccessor a(*Table, u"a");
  Add(a, u"kakukkfű");
  Table->SetRights(0);
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(a.Edit(), -160);
  EXPECT_EQ(a.Append(), -34);
  EXPECT_EQ(a.GetEditState(), esBrowse);
}

TEST_F(AccessorTest, BlobValuesReadInClampedChunks) {
  TTdbAccessor a(*Table, u"a");
  ASSERT_EQ(a.Append(), 0);
  ASSERT_EQ(a.SetAsStringW(1, u"orbáncfű"), 0);
  ASSERT_EQ(a.SetBlob(3, 2, "0123456789"), 0);
  ASSERT_EQ(a.SetMemo(4, u"abc"), 0);
  ASSERT_EQ(a.SetMemo(2, u"Leírás: őszi ünnep"), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  TTdbAccessor b(*Table, u"b");  // a fresh accessor reads what was stored
  ASSERT_EQ(b.First(), 0);
  int16_t type = -1;
  EXPECT_EQ(b.InitGetBlob(3, 0, type), 10);
  EXPECT_EQ(type, 2);
  uint8_t chunk[16] = {};
  EXPECT_EQ(b.GetBlobChunk(8, 10, chunk), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk), 2), "89");
  EXPECT_EQ(b.GetBlobChunk(10, 4, chunk), 0);
  EXPECT_EQ(b.GetBlobChunk(-5, 4, chunk), 0);
  b.DoneGetBlob();
  EXPECT_EQ(b.GetBlobSize(3), 10);
  EXPECT_EQ(b.InitGetBlob(4, 0, type), 6);
  EXPECT_EQ(b.GetBlobChunk(3, 10, chunk), 4);  // rounded down to the second character
  EXPECT_EQ(chunk[0], 'b');
  b.DoneGetBlob();
  std::u16string memo;
  EXPECT_EQ(b.GetMemo(2, memo), 0);
  EXPECT_EQ(memo, u"Leírás: őszi ünnep");
  EXPECT_EQ(b.InitGetBlob(1, 0, type), -168);
  EXPECT_EQ(b.GetBlobSize(1), -144);
  // Written in chunks, the last one past the end clamped: the blob keeps its type.
  ASSERT_EQ(b.Edit(), 0);
  ASSERT_EQ(b.InitGetBlob(3, 0, type), 10);
  b.DoneGetBlob();
  ASSERT_EQ(b.InitSetBlob(3, 6), 0);
  EXPECT_EQ(b.SetBlobChunk(0, 4, reinterpret_cast<const uint8_t*>("abcd")), 4);
  EXPECT_EQ(b.SetBlobChunk(4, 4, reinterpret_cast<const uint8_t*>("efgh")), 2);
  ASSERT_EQ(b.DoneSetBlob(), 0);
  EXPECT_EQ(b.GetBlobSize(3), 6);
  ASSERT_EQ(b.InitSetBlob(4, 4), 0);
  EXPECT_EQ(b.SetBlobChunk(0, 4, reinterpret_cast<const uint8_t*>("x\0y\0")), 4);
  ASSERT_EQ(b.DoneSetBlob(), 0);
  ASSERT_EQ(b.Post(), 0) << Db.Error();
  std::string data;
  EXPECT_EQ(b.GetBlob(3, data, type), 0);
  EXPECT_EQ(data, "abcdef");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(b.GetMemo(4, memo), 0);
  EXPECT_EQ(memo, u"xy");
  // A stored value shorter than its two type bytes reads as empty.
  ASSERT_EQ(b.Edit(), 0);
  ASSERT_EQ(b.SetBlob(3, 0, ""), 0);
  b.GetRecordPtr();
  ASSERT_EQ(b.Post(), 0);
  EXPECT_EQ(b.InitGetBlob(3, 0, type), 0);
  EXPECT_EQ(type, 0);
}

// A condition that names an index and bounds, as a planner's would.
class IndexCondition : public PredicateFilter {
 public:
  IndexCondition(uint8_t indexNo, std::vector<uint8_t> lower, std::vector<uint8_t> upper)
      : PredicateFilter([](const uint8_t*) { return true; }), FIndexNo(indexNo), FLower(std::move(lower)),
        FUpper(std::move(upper)) {}
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>& lower, std::vector<uint8_t>& upper) override {
    lower = FLower;
    upper = FUpper;
    return FIndexNo;
  }

 private:
  uint8_t FIndexNo;
  std::vector<uint8_t> FLower, FUpper;
};

TEST_F(AccessorTest, BestAccessForAConditionWalksItsIndexRange) {
  TTdbAccessor a(*Table, u"a");
  std::mt19937 random(8);
  for (int i = 0; i < 300; ++i) Add(a, RandomHungarianName(random));
  TTdbLongIndexInfo lower, upper;
  ASSERT_EQ(Table->StringToIndex(0, u"d", 0, u';', lower), 0);
  ASSERT_EQ(Table->StringToIndex(0, u"m", INT32_MAX, u';', upper), 0);
  TTdbAccessor ranged(*Table, u"r");
  ASSERT_EQ(ranged.SetRange(0, &lower, &upper), 0);
  std::vector<int32_t> expected;
  for (int16_t r = ranged.First(); r == 0; r = ranged.Next()) expected.push_back(ranged.GetRecordNo());
  ASSERT_GT(expected.size(), 20u);
  IndexCondition onIndex(0, lower.Key, upper.Key);
  ASSERT_EQ(a.SetBestAccess(onIndex), 0);
  EXPECT_EQ(a.GetAccessType(), tatIndex);
  TTdbLongIndexInfo gotLower, gotUpper;
  EXPECT_TRUE(a.GetRange(&gotLower, &gotUpper));
  EXPECT_EQ(gotLower.Key, lower.Key);
  std::vector<int32_t> walked;
  for (int16_t r = a.First(); r == 0; r = a.Next()) walked.push_back(a.GetRecordNo());
  EXPECT_EQ(walked, expected);
  // No index named, or one that is not there: physical order, no range.
  for (uint8_t none : {uint8_t(NoIndexNo), uint8_t(7)}) {
    IndexCondition noIndex(none, {}, {});
    ASSERT_EQ(a.SetBestAccess(noIndex), 0);
    EXPECT_EQ(a.GetAccessType(), tatRecordNo);
    EXPECT_FALSE(a.GetRange(nullptr, nullptr));
    EXPECT_EQ(a.GetRecordCount(), 300);
  }
}

// Records copied whole or value by value, within one table and into a table with
// other columns: the copies carry their memo and blob values in blocks of their
// own (they outlive the original), and every new record has an id of its own.
TEST_F(AccessorTest, RecordsCopiedWithTheirMemoAndBlobValues) {
  TTdbAccessor a(*Table, u"a");
  ASSERT_EQ(a.Append(), 0);
  ASSERT_EQ(a.SetAsStringW(1, u"kamilla"), 0);
  ASSERT_EQ(a.SetMemo(2, u"Virágzat: fészkes"), 0);
  ASSERT_EQ(a.SetBlob(3, 5, std::string("\x00kép\xff", 6)), 0);
  ASSERT_EQ(a.Post(), 0) << Db.Error();
  ASSERT_EQ(a.AppendDuplicate(), 0) << Db.Error();
  EXPECT_EQ(Table->GetRecordCount(), 2);
  EXPECT_EQ(a.GetRecordNo(), 2);
  // A whole image: read, changed, appended and written back over the first record.
  std::vector<uint8_t> image(size_t(Table->GetRecordSize()));
  ASSERT_EQ(a.GetRecord(image), 0);
  EXPECT_EQ(a.SetRecord(image), -34);  // browsing
  ASSERT_EQ(Table->SetAsStringW(image.data(), 1, u"menta"), 0);
  ASSERT_EQ(a.GotoRecord(1), 0);
  ASSERT_EQ(a.ReplaceRecord(image), 0) << Db.Error();
  EXPECT_EQ(a.GetAsString(1), u"menta");
  // The original's values go with it; the duplicate keeps its own.
  ASSERT_EQ(a.DeleteRecord(), 0) << Db.Error();
  TTdbAccessor fresh(*Table, u"f");
  ASSERT_EQ(fresh.First(), 0);
  EXPECT_EQ(fresh.GetAsString(1), u"kamilla");
  std::u16string memo;
  std::string blob;
  int16_t type = 0;
  EXPECT_EQ(fresh.GetMemo(2, memo), 0);
  EXPECT_EQ(memo, u"Virágzat: fészkes");
  EXPECT_EQ(fresh.GetBlob(3, blob, type), 0);
  EXPECT_EQ(blob, std::string("\x00kép\xff", 6));
  EXPECT_EQ(type, 5);

  // Into another table by column name: NEV and KEP match, MEGJ is a wide memo
  // there, DB a number the source does not have.
  ASSERT_EQ(Db.Catalog().CreateTable(u"Copies", {{u"DB", ctLongInt, 0}, {u"MEGJ", ctWideMemo, 0}, {u"NEV", ctString, 10},
                                                 {u"KEP", ctBlob, 0}},
                                     100, 6, emNone, u"", u"Hungarian"),
            0)
      << Db.Error();
  const int16_t copiesIdx = Db.Catalog().OpenTable(u"Copies", u"", 15, true, false, false);
  ASSERT_GT(copiesIdx, 0) << Db.Error();
  TTdbRelation& copies = *Db.Catalog().GetRelation(TTdbRltnIdx(copiesIdx));
  TTdbAccessor target(copies, u"t");
  ASSERT_EQ(fresh.Edit(), 0);
  ASSERT_EQ(fresh.SetMemo(4, u"széles"), 0);  // a written value, not yet posted, goes along
  ASSERT_EQ(target.TransferRecordFrom(fresh), 0) << Db.Error();
  ASSERT_EQ(fresh.Cancel(), 0);
  ASSERT_EQ(copies.GetRecordCount(), 1);
  TTdbAccessor check(copies, u"c");
  ASSERT_EQ(check.First(), 0);
  EXPECT_EQ(check.GetAsString(3), u"kamilla");
  EXPECT_EQ(check.GetAsString(1), u"");
  EXPECT_EQ(check.GetMemo(2, memo), 0);
  EXPECT_EQ(memo, u"széles");
  EXPECT_EQ(check.GetBlob(4, blob, type), 0);
  EXPECT_EQ(blob, std::string("\x00kép\xff", 6));
  // A blob cannot become a memo: the transfer fails and appends nothing.
  ASSERT_EQ(Db.Catalog().CreateTable(u"Wrong", {{u"NEV", ctString, 30}, {u"KEP", ctMemo, 0}}, 100, 6, emNone, u"",
                                     u"Hungarian"),
            0);
  const int16_t wrongIdx = Db.Catalog().OpenTable(u"Wrong", u"", 15, true, false, false);
  ASSERT_GT(wrongIdx, 0) << Db.Error();
  TTdbAccessor wrong(*Db.Catalog().GetRelation(TTdbRltnIdx(wrongIdx)), u"w");
  EXPECT_EQ(wrong.TransferRecordFrom(fresh), -168);
  EXPECT_EQ(wrong.GetEditState(), esBrowse);
  EXPECT_EQ(wrong.GetRelation().GetRecordCount(), 0);
}

}  // namespace
}  // namespace tdb

namespace tdb {
namespace {

using namespace accesstest;

// An accessor on an index answers the key columns from the entry it stands on. At
// both key layouts (levels 5 and 6), through a two-level key, a wide string level cut
// short (names longer than it holds must come from the record) and NULL names, every
// value read along the walk, both ways, equals the value of the record itself; a row
// changed through another accessor reads its new value.
TEST(AccessorKeyValues, KeyColumnsReadAlongAnIndexEqualTheRecords) {
  SessionFixture db;
  for (int16_t level : {5, 6}) {
    SCOPED_TRACE(level);
    const std::u16string name = u"Keys" + TTdbRelation::Number(level);
    ASSERT_EQ(db.Catalog().CreateTable(name, {{u"NEV", ctString, 30}, {u"R", ctLongInt, 0}, {u"W", ctWideString, 12}},
                                       1000, level, emNone, u"", u"Hungarian"),
              0)
        << db.Error();
    const int16_t idx = db.Catalog().OpenTable(name, u"", 15, true, false, false);
    ASSERT_GT(idx, 0) << db.Error();
    TTdbRelation& table = *db.Catalog().GetRelation(TTdbRltnIdx(idx));
    ASSERT_GE(table.CreateIndex(u"NEVR", u"NEV,R", false, 0, {}), 0) << db.Error();
    std::unique_ptr<TTdbSortDef> cut;
    ASSERT_EQ(table.CalcIndexDefinition(u"W", false, cut), 0) << db.Error();
    cut->SetName(u"WCUT");
    cut->Items[0].Size -= 8;  // four wide characters fewer than the column holds
    ASSERT_GE(table.CreateIndex(*cut, 0, {}), 0) << db.Error();

    TTdbAccessor a(table, u"a"), other(table, u"o");
    std::mt19937 random{uint32_t(level)};
    for (int i = 0; i < 150; ++i) {
      ASSERT_EQ(a.Append(), 0) << db.Error();
      const std::u16string herb = RandomHungarianName(random);
      if (i % 10 == 3) a.SetNull(1);
      else ASSERT_EQ(a.SetAsStringW(1, herb), 0);
      ASSERT_EQ(a.SetAsStringW(2, TTdbRelation::Number(i * 7 - 300)), 0);
      ASSERT_EQ(a.SetAsStringW(3, herb.substr(0, 12)), 0);
      ASSERT_EQ(a.Post(), 0) << db.Error();
    }
    auto recordValues = [&](int32_t recordNo) {
      EXPECT_EQ(other.GotoRecord(recordNo), 0);
      return std::vector<std::u16string>{other.GetAsString(1), other.GetAsString(2), other.GetAsString(3)};
    };
    for (int16_t indexNo : {0, 1}) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(indexNo * 2 + reverse);
        ASSERT_EQ(a.SetAccess(indexNo, reverse), 0) << db.Error();
        int32_t seen = 0;
        for (int16_t r = a.First(); r == 0; r = a.Next(), ++seen) {
          // Each column with no record read before it, so that a key column comes from the entry.
          std::vector<std::u16string> values;
          for (int16_t fieldNo = 1; fieldNo <= 3; ++fieldNo) {
            a.InvalidateRecBuf();
            values.push_back(a.GetAsString(fieldNo));
          }
          ASSERT_EQ(values, recordValues(a.GetRecordNo())) << a.GetRecordNo();
        }
        EXPECT_EQ(seen, 150);
      }
    }
    ASSERT_EQ(a.SetAccess(0, false), 0);
    ASSERT_EQ(a.First(), 0);
    ASSERT_EQ(other.GotoRecord(a.GetRecordNo()), 0);
    ASSERT_EQ(other.Edit(), 0) << db.Error();
    ASSERT_EQ(other.SetAsStringW(1, u"Zsálya"), 0);
    ASSERT_EQ(other.SetAsStringW(2, u"4242"), 0);
    ASSERT_EQ(other.Post(), 0) << db.Error();
    EXPECT_EQ(a.GetAsString(1), u"Zsálya");
    EXPECT_EQ(a.GetAsString(2), u"4242");
  }
}

}  // namespace
}  // namespace tdb
