// Bookmark lists: the listed cases of holes, growth, sequence numbers and the
// move repair, and a randomised run against a plain model with the invariants
// checked after every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "TdbBookmarks.h"

using namespace tdb;

namespace {

// Slot contents of the used part, holes included.
std::vector<int32_t> Slots(const TTdbBookmarkList& list) {
  // Reads every slot up to GetSize through GetItem, so each hole shows up as 0 and the vector can
  // be compared with a literal such as {5, 0, 7}.
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < list.GetSize(); ++i) slots.push_back(list.GetItem(i));
  return slots;
}

// Builds a list from a literal in which 0 marks a hole. Append ignores 0, so each 0 first becomes
// the placeholder 999999 and is then removed by position; for example {5, 0, 7} appends 5, 999999,
// 7 and then DeleteAt(1) leaves {5, 0, 7}.
TTdbBookmarkList Make(std::initializer_list<int32_t> slots) {
  TTdbBookmarkList list;
  for (int32_t v : slots) list.Append(v == 0 ? 999999 : v);
  // Holes are only made by removals: punch them where the literal has 0.
  int32_t i = 0;
  for (int32_t v : slots) {
    // DeleteAt leaves a hole instead of shifting the later slots, so i stays aligned with the
    // literal. A trailing 0 would be trimmed away, since the used part never ends in a hole.
    if (v == 0) list.DeleteAt(i);
    ++i;
  }
  return list;
}

// FindSequence counts only live entries: 7 sits in slot 2 but is entry 1 because the hole in slot
// 1 is skipped. FindNext and FindPrev also step over that hole.
TEST(BookmarkList, HolesTrimmingAndSequence) {
  TTdbBookmarkList list = Make({5, 0, 7});
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{5, 0, 7}));
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.FindSequence(7), 1);
  EXPECT_EQ(list.FindSequence(5), 0);
  EXPECT_EQ(list.FindSequence(6), -1);
  EXPECT_EQ(list.Find(0), -1);  // a hole is not an entry
  EXPECT_EQ(list.FindNext(0), 2);
  EXPECT_EQ(list.FindPrev(2), 0);
  list.Delete(7);  // the trailing hole goes with it
  EXPECT_EQ(list.GetSize(), 1);
  EXPECT_EQ(list.GetCount(), 1);
  list.Compress();
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{5}));
}

// Asking for 10000 still gives 1024 slots at first. The 1025th append doubles the storage to 2048,
// and Clear keeps whatever capacity the list had.
TEST(BookmarkList, FirstStorageIs1024AndGrowthDoubles) {
  TTdbBookmarkList list(10000);
  EXPECT_EQ(list.GetCapacity(), 1024);
  for (int32_t i = 1; i <= 1025; ++i) list.Append(i);
  EXPECT_EQ(list.GetCount(), 1025);
  EXPECT_EQ(list.GetCapacity(), 2048);
  for (int32_t i = 0; i < 1025; ++i) ASSERT_EQ(list.GetItem(i), i + 1);
  list.SetCapacity(100);  // never shrinks
  EXPECT_EQ(list.GetCapacity(), 2048);
  list.SetCapacity(3000);
  EXPECT_EQ(list.GetCapacity(), 3000);
  list.Clear();
  EXPECT_EQ(list.GetCapacity(), 3000);
}

// Flip appends a value that is absent and deletes one that is present. Deleting the last slot
// trims it, so the second Flip restores exactly {4, 0, 9}.
TEST(BookmarkList, FlipTwiceIsTheIdentity) {
  TTdbBookmarkList list = Make({4, 0, 9});
  std::vector<int32_t> before = Slots(list);
  list.Flip(3);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{4, 0, 9, 3}));
  list.Flip(3);
  EXPECT_EQ(Slots(list), before);
}

// WriteTo copies live entries in slot order and returns how many it wrote, stopping at the
// buffer's size. CopyFrom likewise takes only the live entries.
TEST(BookmarkList, WriteToAndCopyFromSkipHoles) {
  TTdbBookmarkList list = Make({8, 0, 0, 2, 0, 6});
  std::vector<int32_t> out(3, -1);
  EXPECT_EQ(list.WriteTo(out), 3);
  EXPECT_EQ(out, (std::vector<int32_t>{8, 2, 6}));
  std::vector<int32_t> small(2, -1);  // a short buffer is filled, not overrun
  EXPECT_EQ(list.WriteTo(small), 2);
  TTdbBookmarkList copy;
  copy.CopyFrom(list);
  EXPECT_EQ(Slots(copy), (std::vector<int32_t>{8, 2, 6}));
  copy.Sort();
  EXPECT_EQ(Slots(copy), (std::vector<int32_t>{2, 6, 8}));
}

// RecordDeleted drops every entry equal to deleted, then renumbers every entry equal to moved as
// deleted; moved 0 means no record moved. Trace of {1, 9, 4} with 4 deleted and 9 moved: removing
// 4 gives {1, 9}, then 9 becomes 4, giving {1, 4}.
TEST(BookmarkList, MoveRepairDropsTheDeletedAndRenumbersTheMoved) {
  struct Case {
    std::vector<int32_t> entries;
    int32_t deleted, moved;
    std::vector<int32_t> expected;  // live entries afterwards
  } cases[] = {
      {{3, 5}, 3, 5, {3}},           // both held: the moved one takes the number
      {{3, 5}, 5, 0, {3}},           // the last record was deleted: nothing moved
      {{1, 9, 4}, 4, 9, {1, 4}},     // only the moved one held
      {{2, 7, 2, 7}, 2, 7, {2, 2}},  // duplicates: every copy is repaired
  };
  for (const Case& c : cases) {
    TTdbBookmarkList list;
    for (int32_t v : c.entries) list.Append(v);
    list.RecordDeleted(c.deleted, c.moved);
    // Sized to GetCount so that WriteTo fills it exactly and the comparison sees no leftover
    // zeros.
    std::vector<int32_t> live(size_t(list.GetCount()));
    list.WriteTo(live);
    EXPECT_EQ(live, c.expected);
  }
}

// InsertAt accepts 0 through size, so 3 is out of range for two slots. Append refuses values that
// are not positive.
TEST(BookmarkList, PositionsOutsideTheListAreHarmless) {
  TTdbBookmarkList list = Make({1, 2});
  for (int32_t index : {-5, -1, 2, 3, 1 << 30}) {
    EXPECT_EQ(list.GetItem(index), 0);
    EXPECT_EQ(list.FindNext(index), -1);
    EXPECT_EQ(list.FindPrev(index), -1);
    list.SetItem(index, 7);
    list.DeleteAt(index);
  }
  list.InsertAt(-1, 5);
  list.InsertAt(3, 5);
  list.Append(0);
  list.Append(-4);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{1, 2}));
}

// The model: the slot vector itself, kept by the rules in the plainest way.
struct TModel {
  std::vector<int32_t> slots;
  // Keeps the rule that the used part never ends in a hole.
  void Trim() {
    while (!slots.empty() && slots.back() == 0) slots.pop_back();
  }
  // Returns the first occurrence. Values that are not positive are never entries, so a hole is
  // never found.
  int32_t Find(int32_t v) const {
    if (v <= 0) return -1;
    auto it = std::find(slots.begin(), slots.end(), v);
    return it == slots.end() ? -1 : int32_t(it - slots.begin());
  }
  // Deleting a hole or an index out of range changes nothing.
  void DeleteAt(int32_t i) {
    if (i < 0 || i >= int32_t(slots.size()) || slots[size_t(i)] == 0) return;
    slots[size_t(i)] = 0;
    Trim();
  }
  std::vector<int32_t> Live() const {
    std::vector<int32_t> live;
    for (int32_t v : slots)
      if (v) live.push_back(v);
    return live;
  }
};

// Checks 0 <= count <= size <= capacity, that the slots match the model, and that the last used
// slot is live.
void CheckInvariants(const TTdbBookmarkList& list, const TModel& model) {
  ASSERT_LE(0, list.GetCount());
  ASSERT_LE(list.GetCount(), list.GetSize());
  ASSERT_LE(list.GetSize(), list.GetCapacity());
  ASSERT_EQ(Slots(list), model.slots);
  ASSERT_EQ(list.GetCount(), int32_t(model.Live().size()));
  if (list.GetSize() > 0) {
    ASSERT_NE(list.GetItem(list.GetSize() - 1), 0);
  }
}

TEST(BookmarkList, RandomOperationsAgreeWithAModel) {
  std::mt19937 rng(20261213);
  TTdbBookmarkList list;
  TModel model;
  auto pick = [&](int32_t n) { return int32_t(rng() % uint32_t(n)); };
  for (int step = 0; step < 100000; ++step) {
    int32_t size = int32_t(model.slots.size());
    int32_t value = pick(60) + 1;  // small values: duplicates and hits are common
    // Gives an index in -1 through size + 1. size is valid only for InsertAt, and -1 and size + 1
    // are always out of range.
    int32_t index = pick(size + 3) - 1;  // sometimes out of range
    switch (pick(13)) {
      case 0:
      case 1:
        list.Append(value);
        model.slots.push_back(value);
        break;
      case 2:
        list.InsertAt(index, value);
        if (index >= 0 && index <= size) model.slots.insert(model.slots.begin() + index, value);
        break;
      case 3:
        list.Delete(value);
        // Delete by value removes only the first occurrence, so the model deletes the slot that
        // its Find returns.
        model.DeleteAt(model.Find(value));
        break;
      case 4:
        list.DeleteAt(index);
        model.DeleteAt(index);
        break;
      case 5: {
        list.Flip(value);
        int32_t at = model.Find(value);
        if (at >= 0)
          model.DeleteAt(at);
        else
          model.slots.push_back(value);
        break;
      }
      case 6:
        list.Compress();
        model.slots = model.Live();
        break;
      case 7:
        ASSERT_EQ(list.Find(value), model.Find(value));
        // The expected sequence number is the count of live slots up to and including the first
        // hit, minus one.
        ASSERT_EQ(list.FindSequence(value), [&] {
          int32_t at = model.Find(value);
          return at < 0 ? -1 : int32_t(std::count_if(model.slots.begin(), model.slots.begin() + at + 1,
                                                     [](int32_t v) { return v != 0; })) - 1;
        }());
        break;
      case 8: {
        auto live = [&](int32_t i) { return i >= 0 && i < size && model.slots[size_t(i)] != 0; };
        int32_t next = -1, prev = -1;
        // An index out of range must answer -1 in both directions.
        if (index >= 0 && index < size) {
          for (int32_t i = index + 1; i < size && next < 0; ++i)
            if (live(i)) next = i;
          for (int32_t i = index - 1; i >= 0 && prev < 0; --i)
            if (live(i)) prev = i;
        }
        ASSERT_EQ(list.FindNext(index), next);
        ASSERT_EQ(list.FindPrev(index), prev);
        break;
      }
      case 9: {
        list.SetItem(index, value);
        if (index >= 0 && index < size) model.slots[size_t(index)] = value;
        break;
      }
      case 10: {
        // About a third of the calls report that no record moved.
        int32_t moved = pick(3) == 0 ? 0 : pick(60) + 1;
        list.RecordDeleted(value, moved);
        // Copies of value are cleared and trimmed before the renumbering. The moved > 0 test stops
        // a moved value of 0 from matching holes and turning them into value.
        for (int32_t& v : model.slots)
          if (v == value) v = 0;
        model.Trim();
        if (moved != value)
          for (int32_t& v : model.slots)
            if (v == moved && moved > 0) v = value;
        break;
      }
      case 11:
        // Sort also drops holes, so it runs rarely and most steps still work on unsorted lists
        // that contain holes.
        if (pick(50) == 0) {
          list.Sort();
          model.slots = model.Live();
          std::sort(model.slots.begin(), model.slots.end());
        }
        break;
      case 12:
        if (pick(200) == 0) {
          list.Clear();
          model.slots.clear();
        }
        break;
    }
    CheckInvariants(list, model);
    // A failed ASSERT inside CheckInvariants only returns from that function, so this check ends
    // the run and reports the step.
    if (HasFatalFailure()) FAIL() << "after step " << step;
  }
}

}  // namespace
