// Accessors: values written in their other forms (8-bit text, 32-bit integers,
// record ids, wide memos, typed blobs) and read back by a fresh session; the
// set operations on the marks and a walk along them; finding records by key or
// by marks; clones, a caller's record image switched in, forward-only accessors
// and the owner's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AccessTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;

std::vector<TTdbNewColumn> ValueColumns() {
  return {{u"ID", ctRecordId, 0},
          {u"NEV", ctString, 30},
          {u"N", ctLongInt, 0},
          {u"MEGJ", ctWideMemo, 0},
          {u"KEP", ctBlob, 0}};
}

struct ValueCase {
  std::string Ansi; // the name in the column's code page (1250)
  std::u16string Name;
  int32_t Number;
  bool NullNumber;
  int32_t
      OwnIdAbove; // > 0: the record gets an id this far above the reserved one
  std::u16string Wide;
  int16_t BlobType;
  std::string Blob;
};

TEST(AccessorValues, OtherFormsWrittenAreReadBackByAFreshSession) {
  const std::vector<ValueCase> cases = {
      {"Zs\xE1lya", u"Zsálya", 42, false, 0, u"széles ő ű", 7,
       std::string("\x00\x01kép", 5)},
      {"k\xF6z\xF6ns\xE9ges orb\xE1ncf\xFB", u"közönséges orbáncfű",
       -2147483647 - 1, false, 5, u"", 0, ""},
      {"menta", u"menta", 0, true, 0, u"\u0151\u0171", 258, "x"},
      {"", u"", 2147483647, false, 1, u"hosszú", 1, std::string(3000, 'b')},
  };
  SessionFixture db;
  ASSERT_EQ(db.Catalog().CreateTable(u"Ertekek", ValueColumns(), 100, 6, emNone,
                                     u"", u"Hungarian"),
            0)
      << db.Error();
  std::vector<int32_t> ids;
  {
    const int16_t idx =
        db.Catalog().OpenTable(u"Ertekek", u"", 15, true, false, false);
    ASSERT_GT(idx, 0) << db.Error();
    TTdbAccessor a(*db.Catalog().GetRelation(TTdbRltnIdx(idx)), u"w");
    for (const ValueCase &c : cases) {
      SCOPED_TRACE(U8(c.Name));
      EXPECT_EQ(a.WriteInt32(3, c.Number), -34); // browsing
      EXPECT_EQ(a.SetRecordId(c.Number), -34);
      ASSERT_EQ(a.Append(), 0) << db.Error();
      ASSERT_EQ(a.SetAsStringA(2, c.Ansi), 0) << db.Error();
      if (!c.NullNumber) {
        ASSERT_EQ(a.WriteInt32(3, c.Number), 0) << db.Error();
      }
      if (c.OwnIdAbove > 0) {
        ASSERT_EQ(a.SetRecordId(a.GetWorkRecordId() + c.OwnIdAbove), 0);
      }
      ASSERT_EQ(a.SetWideMemo(4, c.Wide), 0);
      EXPECT_EQ(a.SetWideMemo(5, c.Wide), -168); // a blob column
      ASSERT_EQ(a.SetBlob(5, c.BlobType, c.Blob), 0);
      ids.push_back(a.GetRecordId());
      ASSERT_EQ(a.Post(), 0) << db.Error();
      EXPECT_EQ(a.GetRecordId(), ids.back());
    }
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_GT(ids[2], ids[1]); // the counter moved past an id the caller gave

  TTdbLocalSession fresh;
  fresh.Initialize(2);
  fresh.GetCatalog().SetLocation(db.Location);
  ASSERT_EQ(fresh.OpenDb(), 0);
  const int16_t idx =
      fresh.GetCatalog().OpenTable(u"Ertekek", u"", 15, true, false, false);
  ASSERT_GT(idx, 0);
  TTdbAccessor r(*fresh.GetCatalog().GetRelation(TTdbRltnIdx(idx)), u"r");
  int16_t step = r.First();
  for (size_t i = 0; i < cases.size(); ++i, step = r.Next()) {
    const ValueCase &c = cases[i];
    SCOPED_TRACE(U8(c.Name));
    ASSERT_EQ(step, 0);
    EXPECT_EQ(r.GetAsString(2), c.Name);
    int32_t number = 12345;
    EXPECT_EQ(r.ReadInt32(3, number), c.NullNumber ? 0 : 1);
    EXPECT_EQ(number, c.NullNumber ? 12345 : c.Number);
    EXPECT_EQ(r.GetRecordId(), ids[i]);
    int32_t id = 0;
    EXPECT_EQ(r.ReadInt32(1, id), 1);
    EXPECT_EQ(id, ids[i]);
    std::u16string wide;
    EXPECT_EQ(r.GetWideMemo(4, wide), 0);
    EXPECT_EQ(wide, c.Wide);
    EXPECT_EQ(r.GetWideMemo(5, wide), -168);
    EXPECT_EQ(r.GetBlobType(5), c.BlobType);
    EXPECT_EQ(r.GetBlobType(4), 0); // a wide memo carries no type
    EXPECT_EQ(r.GetBlobType(2), -168);
    std::string blob;
    int16_t type = -1;
    EXPECT_EQ(r.GetBlob(5, blob, type), 0);
    EXPECT_EQ(blob, c.Blob);
  }
  EXPECT_EQ(step, -19);
}

// A table of names with an index on them, for the marks and the searches.
class AccessorMarks : public ::testing::Test {
protected:
  AccessorMarks() {
    Table = Db.Catalog().GetRelation(TTdbRltnIdx(Db.CreateHerbs(u"Herbs")));
    TTdbAccessor w(*Table, u"w");
    for (const char16_t *name : {u"menta", u"cickafark", u"zsálya", u"árnika",
                                 u"kamilla", u"csalán"}) {
      EXPECT_EQ(w.Append(), 0);
      EXPECT_EQ(w.SetAsStringW(1, name), 0);
      EXPECT_EQ(w.Post(), 0) << Db.Error();
    }
  }
  static TTdbBookmarkList List(std::initializer_list<int32_t> records) {
    TTdbBookmarkList list;
    for (int32_t r : records)
      list.Append(r);
    return list;
  }
  static std::vector<int32_t> Entries(const TTdbBookmarkList &list) {
    std::vector<int32_t> out;
    for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i))
      out.push_back(list.GetItem(i));
    return out;
  }
  std::vector<uint8_t> NameImage(const std::u16string &name) {
    std::vector<uint8_t> image(size_t(Table->GetRecordSize()));
    EXPECT_EQ(Table->SetAsStringW(image.data(), 1, name), 0);
    return image;
  }

  SessionFixture Db;
  TTdbRelation *Table = nullptr;
};

TEST_F(AccessorMarks, SetOperationsKeepTheWalkAlongTheMarksInStep) {
  struct Case {
    const char *Name;
    bool Intersect;
    std::vector<int32_t> Own, Other, Result;
    int32_t StandOn;       // the walk along the marks stands here before
    int32_t SequenceAfter; // its place after (-1: before the beginning)
  };
  const std::vector<Case> cases = {
      {"union adds what is new, in its order",
       false,
       {4, 2},
       {2, 6, 1, 6},
       {4, 2, 6, 1},
       2,
       2},
      {"union with nothing", false, {3}, {}, {3}, 3, 1},
      {"intersection keeps the own order",
       true,
       {5, 1, 3, 2},
       {2, 3, 9},
       {3, 2},
       2,
       2},
      {"intersection drops the current record",
       true,
       {5, 1, 3},
       {1, 3},
       {1, 3},
       5,
       -1},
      {"intersection with nothing", true, {1, 2}, {}, {}, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    TTdbAccessor a(*Table, u"a");
    for (int32_t r : c.Own)
      a.GetBookmarks().Append(r);
    ASSERT_EQ(a.SetAccess(AccessIdBookmarks, false), 0);
    ASSERT_EQ(a.First(), 0);
    while (a.GetRecordNo() != c.StandOn)
      ASSERT_EQ(a.Next(), 0);
    const TTdbBookmarkList other = [&] {
      TTdbBookmarkList list;
      for (int32_t r : c.Other)
        list.Append(r);
      return list;
    }();
    c.Intersect ? a.IntersectBookmarks(other) : a.AppendBookmarks(other);
    EXPECT_EQ(Entries(a.GetBookmarks()), c.Result);
    EXPECT_EQ(a.GetSequenceNo(), c.SequenceAfter);
    EXPECT_EQ(a.GetRecordNo(), c.SequenceAfter < 0 ? -1 : c.StandOn);
    // The walk goes on along the new list.
    std::vector<int32_t> rest;
    for (int16_t r = a.Next(); r == 0; r = a.Next())
      rest.push_back(a.GetRecordNo());
    const auto from = c.SequenceAfter < 0 ? c.Result.begin()
                                          : c.Result.begin() + c.SequenceAfter;
    EXPECT_EQ(rest, std::vector<int32_t>(from, c.Result.end()));
  }
}

TEST_F(AccessorMarks, SortedByAnExpressionAndTheFirstCommonRecordAlongThePath) {
  TTdbAccessor a(*Table, u"a");
  for (int32_t r : {1, 2, 3, 4, 5})
    a.GetBookmarks().Append(r);
  ASSERT_EQ(a.SetAccess(AccessIdBookmarks, false), 0);
  ASSERT_EQ(a.GotoRecord(5), 0);
  ASSERT_EQ(a.SortBookmarks(u"NEV"), 0) << Db.Error();
  // Hungarian order: árnika, cickafark, kamilla, menta, zsálya.
  EXPECT_EQ(Entries(a.GetBookmarks()), (std::vector<int32_t>{4, 2, 5, 1, 3}));
  EXPECT_EQ(a.GetSequenceNo(), 3);

  struct Case {
    std::vector<int32_t> Wanted;
    bool OnIndex;
    int32_t Found; // -1: none
  };
  for (const Case &c :
       {Case{{3, 6, 1}, true, 6}, Case{{3, 6, 1}, false, 1}, Case{{3}, true, 3},
        Case{{}, true, -1}, Case{{9}, false, -1}}) {
    TTdbAccessor b(*Table, u"b");
    ASSERT_EQ(b.SetAccess(c.OnIndex ? 0 : AccessIdRecordNo, false), 0);
    TTdbBookmarkList wanted;
    for (int32_t r : c.Wanted)
      wanted.Append(r);
    EXPECT_EQ(b.FindFirstCommonRecord(wanted), c.Found < 0 ? -19 : 0);
    EXPECT_EQ(b.GetRecordNo(), c.Found);
  }
}

TEST_F(AccessorMarks, RecordsLocatedByTheirKeyExactlyOrNearest) {
  struct Case {
    std::u16string Key;
    bool Nearest;
    int32_t Found; // 0: -19, the position kept
  };
  const std::vector<Case> cases = {
      {u"kamilla", false, 5},
      {u"KAMILLA", false, 5}, // the collation ignores case
      {u"kam", false, 0},
      {u"kam", true, 5},
      {u"cz", true, 6}, // "cs" is a letter after "c"
      {u"zsálya", true, 3},
      {u"zzz", true, 3},
      /* "zs" comes after "z" */ {u"zsz", true, 0},
      {u"a", true, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(U8(c.Key));
    TTdbAccessor a(*Table, u"a");
    ASSERT_EQ(a.SetAccess(0, false), 0);
    ASSERT_EQ(a.GotoRecord(1), 0);
    const std::vector<uint8_t> image = NameImage(c.Key);
    const int16_t result = c.Nearest ? a.LocateRecord2(image.data(), 0, 1)
                                     : a.LocateRecord(image.data(), 0);
    EXPECT_EQ(result, c.Found ? 0 : -19);
    EXPECT_EQ(a.GetRecordNo(), c.Found ? c.Found : 1);
    if (c.Found) {
      // The walk goes on from there along the index: árnika, cickafark, csalán,
      // kamilla, menta, zsálya.
      const std::vector<int32_t> order = {4, 2, 6, 5, 1, 3};
      const auto place =
          std::find(order.begin(), order.end(), c.Found) - order.begin();
      EXPECT_EQ(a.GetSequenceNo(), place + 1);
      EXPECT_EQ(a.Next(), size_t(place) + 1 < order.size() ? 0 : -19);
      if (size_t(place) + 1 < order.size()) {
        EXPECT_EQ(a.GetRecordNo(), order[size_t(place) + 1]);
      }
    }
  }
  TTdbAccessor a(*Table, u"a");
  EXPECT_EQ(a.LocateRecord(NameImage(u"menta").data(), 7),
            -28); // no such index
}

TEST_F(AccessorMarks, ClonesSwitchedImagesForwardOnlyWalksAndEvents) {
  TTdbAccessor a(*Table, u"a");
  a.SetName(u"first");
  ASSERT_EQ(a.SetRange(0, u"c", u"m", u';'), 0);
  ASSERT_EQ(a.First(), 0); // cickafark
  ASSERT_EQ(a.Next(), 0);  // csalán
  a.GetBookmarks().Append(4);
  std::unique_ptr<TTdbAccessor> clone = TTdbAccessor::CreateClone(a);
  EXPECT_EQ(clone->GetName(), u"first");
  EXPECT_EQ(clone->GetRecordNo(), a.GetRecordNo());
  EXPECT_EQ(clone->GetBookmarks().GetCount(), 1);
  std::vector<std::u16string> rest;
  for (int16_t r = clone->Next(); r == 0; r = clone->Next())
    rest.push_back(clone->GetAsString(1));
  EXPECT_EQ(rest,
            (std::vector<std::u16string>{
                u"kamilla"})); // its own walk, within the range ("menta" > "m")
  EXPECT_EQ(a.GetAsString(1), u"csalán");

  // An image of the caller's answers the values until it is switched out.
  std::vector<uint8_t> image(size_t(Table->GetRecordSize()));
  ASSERT_EQ(Table->SetAsStringW(image.data(), 1, u"bazsalikom"), 0);
  ASSERT_EQ(a.SwitchRecBuffer(image), 0);
  EXPECT_EQ(a.SwitchRecBuffer(image), -34);
  EXPECT_EQ(a.GetAsString(1), u"bazsalikom");
  a.UnswitchRecBuffer();
  EXPECT_EQ(a.GetAsString(1), u"csalán");
  std::vector<uint8_t> small(4);
  EXPECT_EQ(a.SwitchRecBuffer(small), -34);

  TTdbAccessor f(*Table, u"f");
  f.SetIsUnidirectional(true);
  EXPECT_EQ(f.Last(), -34);
  ASSERT_EQ(f.First(), 0);
  ASSERT_EQ(f.Next(), 0);
  EXPECT_EQ(f.Prior(), -34);
  EXPECT_EQ(f.MoveBy(-1), -34);
  EXPECT_EQ(f.GetRecordNo(), 2);

  // The owner hears of a deletion after the accessor stands where it should.
  std::vector<std::string> heard;
  a.OnRecordDeleted = [&](TTdbAccessor &who, int32_t deleted, int32_t moved) {
    heard.push_back(std::to_string(deleted) + ">" + std::to_string(moved) +
                    " at " + U8(who.GetAsString(1)));
  };
  a.OnRelationEmptied = [&](TTdbAccessor &) { heard.push_back("emptied"); };
  TTdbAccessor d(*Table, u"d");
  ASSERT_EQ(d.GotoRecord(a.GetRecordNo()), 0);
  ASSERT_EQ(d.DeleteRecord(), 0) << Db.Error();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0],
            "6>0 at kamilla"); // csalán was the last record: nothing moved
  EXPECT_EQ(Table->ClearDat(), 0) << Db.Error();
  EXPECT_EQ(heard.back(), "emptied");
}

} // namespace
} // namespace tdb
