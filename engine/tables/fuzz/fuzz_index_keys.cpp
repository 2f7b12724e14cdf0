// libFuzzer target: index definitions and keys from untrusted bytes. The first
// byte picks a table level and a definition; the second how the rest is used:
// as the text of an index specification (parsed, checked, and when accepted
// used to build and order the keys of a few records), or as two stored keys
// as an index file might hand them over after damage (compared both ways,
// completed to bounds, range-tested and read back level by level). Engine
// errors are expected; a crash, a sanitizer report or a comparison that is not
// antisymmetric is a finding.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/RelationTestUtil.h"

namespace {

using namespace tdb;
using namespace tdb::test;

struct TFixture {
  std::unique_ptr<TTdbServices> Services = std::make_unique<TTdbServices>(1);
  std::unique_ptr<TMemoryRelation> Relation;
  explicit TFixture(int16_t level) {
    Relation = std::make_unique<TMemoryRelation>(*Services, level);
    bool nullable = level >= 4;
    Relation->AddColumn(u"NEV", TTdbDataType::GetStringType(ctString, nullable, 20, u"Hungarian", level));
    Relation->AddColumn(u"W", TTdbDataType::GetStringType(ctWideString, nullable, 300, u"", level));
    Relation->AddColumn(u"NUM", TTdbDataType::GetDataType(ctLongInt, true, level));
    Relation->AddColumn(u"VAL", TTdbDataType::GetDataType(ctFloat, true, level));
    Relation->AddColumn(u"D", TTdbDataType::GetDataType(ctDate, true, level));
    Relation->Open(false);
    const char16_t* names[] = {u"zsálya", u"Árnika", nullptr, u"kamilla"};
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> record = Relation->NewRecord();
      if (names[i]) Relation->SetAsStringW(record.data(), 1, names[i]);
      Relation->SetAsStringW(record.data(), 2, names[3 - i] ? names[3 - i] : u"");
      Relation->SetAsStringW(record.data(), 3, TTdbRelation::Number(i * 7 - 9));
      Relation->AppendRecord(record.data(), nullptr);
    }
    for (const char16_t* spec : {u"NEV, -NUM", u"-W:5, VAL", u"NEV:3, D, -VAL", u"NUM, W, NEV"})
      Relation->AddIndex(spec, spec);
  }
};

TFixture& Fixture(int16_t level) {
  static TFixture level6(6), level5(5), level3(3);
  return level == 6 ? level6 : level == 5 ? level5 : level3;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

int OneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  try {
    return OneInput(data, size);
  } catch (const ETdbEngine&) {
    return 0;  // refused: what damaged input should get
  }
}

int OneInput(const uint8_t* data, size_t size) {
  const int16_t levels[] = {6, 5, 3};
  TFixture& fixture = Fixture(levels[data[0] % 3]);
  TMemoryRelation& relation = *fixture.Relation;
  data += 2;
  size -= 2;
  if (data[-1] & 1) {
    std::u16string spec = TdbUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<TTdbSortDef> def;
    if (relation.CalcIndexDefinition(spec, false, def) < 0 || relation.CheckIndexDefinition(*def) < 0) return 0;
    std::vector<TTdbLongIndexInfo> keys(relation.Records.size());
    for (size_t i = 0; i < keys.size(); ++i) relation.CalcIndexInfo(relation.Records[i].data(), *def, int32_t(i + 1), keys[i]);
    for (const auto& x : keys)
      for (const auto& y : keys) {
        bool u = false;
        Check(!(relation.IndexLess(x, y, *def, 0, u) && relation.IndexLess(y, x, *def, 0, u)));
      }
    return 0;
  }
  TTdbIndexNo indexNo = TTdbIndexNo((data[-2] >> 2) % relation.Indexes.size());
  const TTdbSortDef& def = relation.Indexes[indexNo]->GetIndexDef();
  size_t half = size / 2;
  TTdbLongIndexInfo x, y;
  x.Key.assign(data, data + half);
  y.Key.assign(data + half, data + size);
  x.DateiVerweis = 1;
  y.DateiVerweis = 2;
  bool unique = false;
  Check(!(relation.IndexLess(x, y, def, 0, unique) && relation.IndexLess(y, x, def, 0, unique)));
  Check(relation.CompareKeys(def, x, x, 0) == cmpEqual);
  // The direct comparison of the key bytes answers as the types do.
  auto compared = [&](bool direct) {
    relation.SetDirectKeyCompare(direct);
    try {
      return relation.CompareKeys(def, x, y, 0);
    } catch (const ETdbEngine&) {
      return -1;
    }
  };
  int direct = compared(true), typed = compared(false);
  relation.SetDirectKeyCompare(true);
  Check(direct == typed);
  for (int16_t levels = 0; levels <= def.LevelCount; ++levels) {
    TTdbLongIndexInfo low = x, high = x;
    relation.CompleteIndexInfo(low, indexNo, levels, false);
    relation.CompleteIndexInfo(high, indexNo, levels, true);
    relation.TestFilterRange(indexNo, &low, &high, y, 0);
  }
  for (int16_t field = 1; field <= relation.GetColumnCount(); ++field) {
    TTdbValue value;
    relation.GetValueFromIndex(indexNo, y, field, *value);
  }
  return 0;
}
