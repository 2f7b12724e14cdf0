// The accessor tests' table: a session with a table of Hungarian herb names and an
// index on the name, and the small steps the tests take over it.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "AccessTestUtil.h"

namespace tdb::accesstest {

inline std::u16string RandomHungarianName(std::mt19937& random) {
  static const char16_t* const parts[] = {u"a", u"á", u"b", u"c", u"cs", u"d", u"dz", u"e", u"é", u"gy", u"h",
                                          u"i", u"k", u"l", u"ly", u"m", u"ny", u"o", u"ö", u"ő", u"p", u"r",
                                          u"s", u"sz", u"t", u"ty", u"u", u"ü", u"ű", u"v", u"z", u"zs"};
  std::u16string name;
  const int length = 1 + int(random() % 5);
  for (int i = 0; i < length; ++i) name += parts[random() % std::size(parts)];
  if (random() % 3 == 0) name[0] = char16_t(u'A' + random() % 26);
  return name;
}

class AccessorTest : public ::testing::Test {
 protected:
  AccessorTest() {
    Db.Services().SetLockingTimeout(300);
    Idx = Db.CreateHerbs(u"Herbs");
    Table = Db.Catalog().GetRelation(TTdbRltnIdx(Idx));
  }
  int32_t Add(TTdbAccessor& a, const std::u16string& name) {
    EXPECT_EQ(a.Append(), 0) << Db.Error();
    EXPECT_EQ(a.SetAsStringW(1, name), 0);
    EXPECT_EQ(a.Post(), 0) << Db.Error();
    return a.GetRecordNo();
  }
  // Whether two names make the same key of the name index (the collation ignores
  // case and reads "zzs" as "zszs").
  bool SameKey(const std::u16string& x, const std::u16string& y) {
    std::vector<uint8_t> record(size_t(Table->GetRecordSize()));
    TTdbLongIndexInfo keys[2];
    const TTdbSortDef& def = Table->GetIndexFile(0)->GetIndexDef();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Table->SetAsStringW(record.data(), 1, i == 0 ? x : y), 0);
      Table->CalcIndexInfo(record.data(), def, 1, keys[i]);
    }
    return Table->CompareKeys(def, keys[0], keys[1], 0) == cmpEqual;
  }
  std::vector<std::u16string> Walk(TTdbAccessor& a, bool forward = true) {
    std::vector<std::u16string> out;
    for (int16_t r = forward ? a.First() : a.Last(); r == 0; r = forward ? a.Next() : a.Prior())
      out.push_back(a.GetAsString(1));
    return out;
  }

  SessionFixture Db;
  int16_t Idx = 0;
  TTdbRelation* Table = nullptr;
};

}  // namespace tdb::accesstest
