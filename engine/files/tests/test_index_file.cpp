// Index files: the key order from types and collations, opening and its errors,
// counts that follow real changes only, damaged files of both trees, enciphered
// files, and several indexes as member files of one container.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "TdbCommon.h"
#include "dwCompoundFile.h"
#include "dwCrypt.h"
#include "test_index_support.h"

using namespace tdb;
using namespace tdb::indextest;

namespace {

std::vector<uint8_t> TextItem(const TTdbIndexKeyOrder& Order, uint32_t RecordNo, const std::u16string* Text,
                              int32_t Number = 0) {
  std::vector<uint8_t> Item = LE(RecordNo, 4);
  for (int32_t L = 0; L < Order.GetLevelCount(); ++L) {
    TTdbValue V;
    const TTdbDataType* Type = L == 0 ? HungarianType(6) : TTdbDataType::GetDataType(ctLongInt, true, 6);
    if (L == 0 && !Text) Type->SetNull(*V);
    else if (L == 0) Type->SetWideString(*V, *Text);
    else Type->SetInteger(*V, Number);
    Order.AppendLevel(Item, L, *V);
  }
  return Item;
}

bool OrderLess(const TTdbIndexKeyOrder& Order, const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y,
               bool& Unique) {
  return TTdbIndexKeyOrder::Less(X.data(), int32_t(X.size()), Y.data(), int32_t(Y.size()), Unique,
                                 const_cast<TTdbIndexKeyOrder*>(&Order));
}

}  // namespace

// NULL before any text, Hungarian letters in their order, descending levels
// inverted, equal keys by record number with the tie reported, and a malformed
// item refused rather than read past its end.
TEST(IndexKeyOrder, TypesCollationsDirectionsAndRecordNumbers) {
  for (bool VarSize : {false, true}) {
    SCOPED_TRACE(VarSize);
    const TTdbIndexKeyOrder Asc({{HungarianType(6), false}}, VarSize);
    const TTdbIndexKeyOrder Desc({{HungarianType(6), true}, {TTdbDataType::GetDataType(ctLongInt, true, 6), false}},
                                 VarSize);
    // Hungarian: c < cs < d, o < ö < p, and case only breaks ties.
    const std::u16string Sorted[] = {u"cukor", u"csiga", u"dió", u"orr", u"ökör", u"őz", u"pipa", u"zab", u"zsák"};
    for (size_t I = 0; I + 1 < std::size(Sorted); ++I) {
      bool Unique = true;
      EXPECT_TRUE(OrderLess(Asc, TextItem(Asc, 9, &Sorted[I]), TextItem(Asc, 1, &Sorted[I + 1]), Unique))
          << U8(Sorted[I]);
      EXPECT_TRUE(Unique);
      EXPECT_TRUE(OrderLess(Desc, TextItem(Desc, 1, &Sorted[I + 1]), TextItem(Desc, 9, &Sorted[I]), Unique));
    }
    const std::u16string Zab = u"zab";
    bool Unique = true;
    EXPECT_TRUE(OrderLess(Asc, TextItem(Asc, 5, nullptr), TextItem(Asc, 1, &Zab), Unique));   // NULL first
    EXPECT_FALSE(OrderLess(Desc, TextItem(Desc, 5, nullptr), TextItem(Desc, 1, &Zab), Unique));  // inverted
    EXPECT_TRUE(OrderLess(Asc, TextItem(Asc, 1, &Zab), TextItem(Asc, 2, &Zab), Unique));
    EXPECT_FALSE(Unique);
    Unique = true;
    EXPECT_TRUE(OrderLess(Desc, TextItem(Desc, 7, &Zab, -5), TextItem(Desc, 1, &Zab, 3), Unique));
    EXPECT_TRUE(Unique);
    // A variable-size level takes its actual length.
    if (VarSize) EXPECT_EQ(TextItem(Asc, 1, &Zab).size(), 4u + 1 + 1 + 3);
    else EXPECT_EQ(TextItem(Asc, 1, &Zab).size(), 4u + HungarianType(6)->GetDataSize());
    // A length prefix promising more than the item holds.
    std::vector<uint8_t> Broken = TextItem(Asc, 1, &Zab);
    Broken[5] = 6;
    if (VarSize) {
      EXPECT_THROW(OrderLess(Asc, Broken, TextItem(Asc, 1, &Zab), Unique), ETdbEngine);
    }
    Broken.resize(5);
    EXPECT_THROW(OrderLess(Asc, Broken, TextItem(Asc, 1, &Zab), Unique), ETdbEngine);
  }
}

// Every kind a key level can hold, fixed-size and (for texts) in its actual length:
// the key order agrees with the type's own comparison, NULL first.
TEST(IndexKeyOrder, EveryKindAgreesWithItsType) {
  const TTdbDataType* Types[] = {
      TTdbDataType::GetDataType(ctInt16, true, 6),    TTdbDataType::GetDataType(ctByte, true, 6),
      TTdbDataType::GetDataType(ctBoolean, true, 6),  TTdbDataType::GetDataType(ctLongInt, true, 6),
      TTdbDataType::GetDataType(ctInt64, true, 6),    TTdbDataType::GetDataType(ctFloat, true, 6),
      TTdbDataType::GetDataType(ctDate, true, 6),     TTdbDataType::GetDataType(ctTime, true, 6),
      TTdbDataType::GetDataType(ctDateTime, true, 6), TTdbDataType::GetDataType(ctGuid, true, 6),
      TTdbDataType::GetDataType(ctChar, true, 6),     TTdbDataType::GetStringType(ctString, true, 30, u"", 6),
      TTdbDataType::GetStringType(ctString, true, 300, u"German", 6),
      TTdbDataType::GetStringType(ctString, false, 10, u"Hungarian_CS_AS", 6),
      TTdbDataType::GetStringType(ctWideString, true, 12, u"Hungarian", 6),
  };
  for (const TTdbDataType* Type : Types) {
    for (bool VarSize : {false, true}) {
      SCOPED_TRACE(Type->GetSqlName() + (VarSize ? " variable" : " fixed"));
      const TTdbIndexKeyOrder Order({{Type, false}}, VarSize);
      std::vector<std::unique_ptr<TTdbValue>> Values;
      auto Add = [&](auto&& Set) {
        Values.push_back(std::make_unique<TTdbValue>());
        Set(Values.back()->Get());
      };
      if (Type->GetNullable()) Add([&](TTdbDataValue& V) { Type->SetNull(V); });
      Add([&](TTdbDataValue& V) { Type->GetDefault(V); });
      Add([&](TTdbDataValue& V) { Type->ConvertFromString(V, Type->ConvertToString(*Values.back()->operator->())); });
      Add([&](TTdbDataValue& V) { Type->GetMaximum(V); });
      if (IsStringKind(Type->GetColumnType())) {
        Add([&](TTdbDataValue& V) { Type->SetWideString(V, u"\u0151sz"); });
        Add([&](TTdbDataValue& V) { Type->SetWideString(V, u"Osz"); });
      }
      for (size_t I = 0; I < Values.size(); ++I)
        for (size_t J = 0; J < Values.size(); ++J) {
          std::vector<uint8_t> X = LE(1, 4), Y = LE(1, 4);
          Order.AppendLevel(X, 0, Values[I]->Get());
          Order.AppendLevel(Y, 0, Values[J]->Get());
          const bool NullX = Type->IsNull(Values[I]->Get()), NullY = Type->IsNull(Values[J]->Get());
          const int Expected = NullX || NullY ? (NullX == NullY ? 0 : NullX ? -1 : 1)
                                              : TTdbDataType::Compare(Values[I]->Get(), Values[J]->Get(), Type, Type) - 2;
          EXPECT_EQ(Order.CompareKeys({X.data() + 4, X.size() - 4}, {Y.data() + 4, Y.size() - 4}), Expected)
              << I << " against " << J;
          if (!VarSize) {
            EXPECT_EQ(X.size(), 4u + size_t(Type->GetDataSize()));
          }
        }
    }
  }
}

// Integer keys compare their stored images in place; the answer must be the one
// the type gives for a value held in a cell (the general path), for every integer
// kind, level and nullability, NULL and the extremes included.
TEST(IndexKeyOrder, IntegerImagesCompareAsTheirValues) {
  const int16_t Codes[] = {ctByte, ctBoolean, ctInt16, ctLongInt, ctInt64, ctRecordId};
  std::mt19937_64 Rng(11);
  for (const int16_t Code : Codes)
    for (const int16_t Level : {int16_t(3), int16_t(5), int16_t(6)})
      for (const bool Nullable : {false, true}) {
        const TTdbDataType* Type = TTdbDataType::GetDataType(Code, Nullable, Level);
        if (!Type) continue;
        SCOPED_TRACE(Type->GetSqlName() + " level " + std::to_string(Level) + (Nullable ? " null" : ""));
        TTdbValue Min, Max;
        Type->GetMinimum(*Min);
        Type->GetMaximum(*Max);
        const int64_t Lo = Type->GetInteger(*Min), Hi = Type->GetInteger(*Max);
        std::vector<std::vector<uint8_t>> Images;
        std::vector<std::unique_ptr<TTdbValue>> Cells;
        auto Add = [&](bool Null, int64_t X) {
          Images.emplace_back(size_t(Type->GetDataSize()), 0xA5);
          TTdbDataValue Ref;
          InitValue(Ref);
          Type->SetReference(Ref, Images.back().data());
          Cells.push_back(std::make_unique<TTdbValue>());
          if (Null) {
            Type->SetNull(Ref);
            Type->SetNull(Cells.back()->Get());
          } else {
            Type->SetInteger(Ref, X);
            Type->SetInteger(Cells.back()->Get(), X);
          }
        };
        if (Type->GetNullable()) Add(true, 0);
        for (const int64_t X : {Lo, Hi, int64_t(0), int64_t(1), std::max<int64_t>(Lo, -1)}) Add(false, X);
        for (int I = 0; I < 12; ++I)
          Add(false, int64_t(uint64_t(Lo) + Rng() % (uint64_t(Hi) - uint64_t(Lo))));
        for (size_t I = 0; I < Images.size(); ++I)
          for (size_t J = 0; J < Images.size(); ++J) {
            TTdbDataValue A, B;
            InitValue(A);
            InitValue(B);
            Type->SetReference(A, Images[I].data());
            Type->SetReference(B, Images[J].data());
            EXPECT_EQ(Type->CompareTo(A, B, Type, 0), Type->CompareTo(A, Cells[J]->Get(), Type, 0)) << I << " " << J;
          }
      }
}

namespace {

class IndexFileTest : public IndexFixture {
 protected:
  // An index of the kind with Count items (record i, key drawn from Seed) at "File".
  std::unique_ptr<TTdbIndexFile> Build(const std::string& File, const TKeyKind& Kind, bool BPlus, int Count,
                                       const TTdbIndexKeyOrder& Order, int32_t PageSize = 0,
                                       TdwCryptor* Cryptor = nullptr) {
    auto Ix = Index(File, 6, Cryptor);
    Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
    EXPECT_EQ(Ix->SetIndexDefinition(SortDefOf(Kind, BPlus)), 0);
    EXPECT_EQ(Ix->NewStorage(PageSize), 0) << U8(Ix->GetLastErrorMsg());
    std::mt19937 Rng(42);
    for (int I = 1; I <= Count; ++I) EXPECT_EQ(Ix->Add_Index(RandomItem(Kind, Order, Rng, uint32_t(I))), 0);
    return Ix;
  }
};

}  // namespace

TEST_F(IndexFileTest, OpeningMissingGarbageAndInconsistentFiles) {
  auto Missing = Index("Datas!NEV.tdbi");
  EXPECT_EQ(Missing->GetName(), u"NEV");
  EXPECT_EQ(Missing->Open(), -37);
  EXPECT_TRUE(Missing->IsLost());
  EXPECT_NE(Missing->GetLastErrorMsg().find(u"Datas!NEV.tdbi"), std::u16string::npos);

  std::vector<uint8_t> Garbage(8192);
  for (size_t I = 0; I < Garbage.size(); ++I) Garbage[I] = uint8_t(I * 131 + 7);
  {
    std::ofstream(Dir.File("Datas!GARBAGE.tdbi"), std::ios::binary)
        .write(reinterpret_cast<const char*>(Garbage.data()), std::streamsize(Garbage.size()));
  }
  auto Bad = Index("Datas!GARBAGE.tdbi");
  EXPECT_EQ(Bad->Open(), -28);
  EXPECT_TRUE(Bad->IsLost());
  EXPECT_EQ(Bad->GetLastErrorMsg(), u"Inconsistent definition for index \"GARBAGE\"");

  // Too many levels for the version, and a definition page 0 cannot hold.
  TTdbSortDef Wide(u"w");
  Wide.LevelCount = 11;
  for (int I = 0; I < 11; ++I) Wide.Items[I] = {ctLongInt, int16_t(I + 1), 4, false};
  EXPECT_EQ(Index("old.ind", 3)->SetIndexDefinition(Wide), -61);
  TTdbSortDef Long(u"l");
  Long.LevelCount = 100;
  for (int I = 0; I < 100; ++I) Long.Items[I] = {ctByte, int16_t(I + 1), 1, false};
  auto Small = Index("small.tdbi");
  ASSERT_EQ(Small->SetIndexDefinition(Long), 0);
  EXPECT_EQ(Small->NewStorage(256), -4);
}

// A refused NewStorage changes nothing: an index already under that name keeps its
// items, whether the page size or the definition was what could not be.
TEST_F(IndexFileTest, RefusedNewStorageLeavesTheFileAsItWas) {
  const TKeyKind Kind = IntegerKind();
  const TTdbIndexKeyOrder Order(Kind.Levels, false);
  TTdbSortDef Long(u"l");
  Long.LevelCount = 100;
  for (int I = 0; I < 100; ++I) Long.Items[I] = {ctByte, int16_t(I + 1), 1, false};
  struct TCase {
    const char* Name;
    TTdbSortDef Def;
    int32_t PageSize;
  };
  const TCase Cases[] = {
      {"page below the smallest", SortDefOf(Kind, false), 128},
      {"node count beyond 16 bits", SortDefOf(Kind, false), 16777216},
      {"definition larger than page 0", Long, 256},
  };
  {
    auto Ix = Build("Datas!KEEP.tdbi", Kind, false, 50, Order);
    ASSERT_EQ(Ix->Close(), 0);
  }
  const auto Before = ReadFileBytes(Dir.File("Datas!KEEP.tdbi"));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Again = Index("Datas!KEEP.tdbi");
    ASSERT_EQ(Again->SetIndexDefinition(C.Def), 0);
    EXPECT_EQ(Again->NewStorage(C.PageSize), -4);
    Again->Close(false);
    EXPECT_EQ(ReadFileBytes(Dir.File("Datas!KEEP.tdbi")), Before);
  }
  auto Ix = Index("Datas!KEEP.tdbi");
  Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
  ASSERT_EQ(Ix->Open(), 0) << U8(Ix->GetLastErrorMsg());
  TTdbTreeCheck Check;
  ASSERT_EQ(Ix->Check(Check), 0);
  EXPECT_EQ(Check.ItemCount, 50);
}

// The stored count follows real changes only; IsSameName ignores case and path.
TEST_F(IndexFileTest, CountsFollowRealChangesOnly) {
  const TKeyKind Kind = IntegerKind();
  const TTdbIndexKeyOrder Order(Kind.Levels, false);
  auto Ix = Build("Datas!SORSZAM.tdbi", Kind, false, 0, Order);
  EXPECT_TRUE(Ix->IsSameName(u"/elsewhere/datas!sorszam.TDBI"));
  EXPECT_FALSE(Ix->IsSameName(u"SORSZAM2"));
  std::vector<uint8_t> A = LE(1, 4), B = LE(2, 4);
  A.resize(12, 0x11);
  B.resize(12, 0x22);
  EXPECT_EQ(Ix->Add_Index(A), 0);
  EXPECT_EQ(Ix->Add_Index(A), 1);  // already there: the B-tree keeps one
  EXPECT_EQ(Ix->Loesche_Index(B), 1);
  EXPECT_EQ(Ix->GetItemCount(), 1);
  EXPECT_EQ(Ix->Add_Index(B), 0);
  EXPECT_EQ(Ix->Loesche_Index(A), 0);
  EXPECT_EQ(Ix->GetItemCount(), 1);
  EXPECT_EQ(Ix->Add_Index(std::vector<uint8_t>(7, 0)), -90);  // not an item of this index
  EXPECT_EQ(Ix->Clear_Index(), 0);
  EXPECT_EQ(Ix->GetItemCount(), 0);
  // A bulk insert counts what it inserts and reports its progress every 1000 items.
  std::vector<int64_t> Progress;
  int64_t Next = 0;
  EXPECT_EQ(Ix->BulkInsert(
                2500,
                [&](std::vector<uint8_t>& Item) {
                  if (Next == 2500) return false;
                  Item = LE(++Next, 4);
                  const auto Key = LE(Next * 7919 % 2503, 8);
                  Item.insert(Item.end(), Key.begin(), Key.end());
                  return true;
                },
                [&](int64_t Position, int64_t Count) {
                  EXPECT_EQ(Count, 2500);
                  Progress.push_back(Position);
                }),
            0);
  EXPECT_EQ(Progress, (std::vector<int64_t>{0, 1000, 2000, 2500}));
  EXPECT_EQ(Ix->GetItemCount(), 2500);
  EXPECT_EQ(Ix->Clear_Index(), 0);
  std::vector<uint8_t> Out;
  EXPECT_EQ(Ix->Erster_Index(Out), 1);
  TTdbTreeCheck Check;
  EXPECT_EQ(Ix->Check(Check), 0);
  EXPECT_EQ(Ix->Close(), 0);
}

namespace {

struct TDamage {
  const char* Name;
  bool BPlus;
  // Patches the closed file (page size P); true when opening must fail with -28.
  std::function<bool(const std::string& Path, int32_t P)> Apply;
  // The damage lies in the root, so every search through the tree must report it.
  bool RootDamaged = false;
};

int32_t ReadLE(const std::vector<uint8_t>& B, size_t At, int Width) {
  int64_t V = 0;
  for (int I = Width - 1; I >= 0; --I) V = (V << 8) | B[At + size_t(I)];
  return int32_t(V);
}

}  // namespace

// Damaged files of both trees: bad links, cycles, counts above capacity, slots
// outside the page, a wrong item size, a truncated file. Each ends in the corrupt
// index error with the index's name (or -28 when it cannot even be opened), never
// a crash, a hang or a read outside a page.
TEST_F(IndexFileTest, DamagedFilesGiveTheCorruptIndexError) {
  const TDamage Cases[] = {
      {"node count above capacity", false, [](const std::string& F, int32_t P) {
         PatchFile(F, P + 4, {0xFF, 0x7F});
         return false;
       },
       true},
      {"child beyond the page count", false, [](const std::string& F, int32_t P) {
         PatchFile(F, P, LE(0x00FFFFFF, 4));
         return false;
       }},
      {"a node that is its own child", false, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t A = ReadLE(B, size_t(P), 4);
         PatchFile(F, int64_t(A) * P, LE(A, 4));
         return false;
       }},
      {"two parents share a node", false, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         PatchFile(F, P + 6, std::vector<uint8_t>(B.begin() + P, B.begin() + P + 4));
         return false;
       }},
      {"free-page list in a cycle", false, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t Head = ReadLE(B, 6 + 18, 4);
         EXPECT_GT(Head, 1);
         const int32_t Second = -ReadLE(B, size_t(Head) * size_t(P), 4);
         EXPECT_GT(Second, 1) << "too few free pages for a cycle";
         PatchFile(F, int64_t(Second) * P, LE(-Head, 4));
         return false;
       }},
      {"height above the limit", false, [](const std::string& F, int32_t) {
         PatchFile(F, 6 + 8, {31, 0});
         return true;
       }},
      {"wrong item size in the definition", false, [](const std::string& F, int32_t) {
         PatchFile(F, 30 + 9 + 5, {12, 0});
         return true;
       }},
      {"file cut short", false, [](const std::string& F, int32_t) {
         EXPECT_EQ(truncate(F.c_str(), 8192), 0);
         return true;
       }},
      {"leaf count above capacity", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t Leaf = ReadLE(B, size_t(ReadLE(B, 6 + 6, 4)) * size_t(P), 4);
         PatchFile(F, int64_t(Leaf) * P + P - 2, {0xFF, 0x7F});
         return false;
       }},
      {"slot beyond the page", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t Leaf = ReadLE(B, size_t(ReadLE(B, 6 + 6, 4)) * size_t(P), 4);
         PatchFile(F, int64_t(Leaf) * P + P - 4, {0xF0, 0xFF});
         return false;
       }},
      {"slots out of order", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t Leaf = ReadLE(B, size_t(ReadLE(B, 6 + 6, 4)) * size_t(P), 4);
         const size_t At = size_t(Leaf) * size_t(P);
         const int32_t Count = ReadLE(B, At + size_t(P) - 2, 2), End = ReadLE(B, At + size_t(P) - 2 - 2 * size_t(Count), 2);
         PatchFile(F, int64_t(At) + P - 4, LE(End + 40, 2));  // item 1 starts past the last item's end
         return false;
       }},
      {"leaf linked to itself", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const int32_t Leaf = ReadLE(B, size_t(ReadLE(B, 6 + 6, 4)) * size_t(P), 4);
         PatchFile(F, int64_t(Leaf) * P + 4, LE(Leaf, 4));
         return false;
       }},
      {"leaf chain skipping a leaf", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         const size_t Root = size_t(ReadLE(B, 6 + 6, 4)) * size_t(P);
         const int32_t Leaf = ReadLE(B, Root, 4);
         const int32_t Second = ReadLE(B, size_t(Leaf) * size_t(P) + 4, 4);
         const int32_t Third = ReadLE(B, size_t(Second) * size_t(P) + 4, 4);
         PatchFile(F, int64_t(Leaf) * P + 4, LE(Third, 4));
         return false;
       }},
      {"inner child out of range", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         PatchFile(F, int64_t(ReadLE(B, 6 + 6, 4)) * P, LE(0x7FFFFFFF, 4));
         return false;
       }},
      {"inner item shorter than its child number", true, [](const std::string& F, int32_t P) {
         auto B = ReadFileBytes(F);
         PatchFile(F, int64_t(ReadLE(B, 6 + 6, 4)) * P + P - 4, {5, 0});
         return false;
       }},
      {"root beyond the file", true, [](const std::string& F, int32_t) {
         PatchFile(F, 6 + 6, LE(0x7FFFFFFF, 4));
         return true;
       }},
  };
  const TKeyKind Kind = HungarianKind();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TTdbIndexKeyOrder Order(Kind.Levels, C.BPlus);
    const std::string File = "Datas!NEV.tdbi";
    int32_t PageSize = 0;
    {
      auto Ix = Build(File, Kind, C.BPlus, 3000, Order, C.BPlus ? 0 : 512);
      std::mt19937 Rng(42);
      for (int I = 1; I <= 1500; ++I) Ix->Loesche_Index(RandomItem(Kind, Order, Rng, uint32_t(I)));
      PageSize = Ix->GetTree()->GetPageSize();
      ASSERT_GE(Ix->GetTree()->GetHeight(), 2);
      ASSERT_EQ(Ix->Close(), 0);
    }
    const bool OpenFails = C.Apply(Dir.File(File), PageSize);
    auto Ix = Index(File);
    Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
    const int16_t Opened = Ix->Open();
    if (OpenFails) {
      EXPECT_EQ(Opened, -28);
      EXPECT_TRUE(Ix->IsLost());
      EXPECT_EQ(Ix->GetLastErrorMsg(), u"Inconsistent definition for index \"NEV\"");
      continue;
    }
    ASSERT_EQ(Opened, 0) << U8(Ix->GetLastErrorMsg());
    if (C.RootDamaged) {
      std::mt19937 KeyRng(9);
      std::vector<uint8_t> First, Last, Key = RandomItem(Kind, Order, KeyRng, 77);
      EXPECT_EQ(Ix->Erster_Index(First), -95);
      EXPECT_EQ(Ix->Letzter_Index(Last), -95);
      EXPECT_EQ(Ix->Suche_Index(Key), -95);
    }
    // Every operation answers: a result, or the corrupt index error.
    std::set<int16_t> Results;
    auto Note = [&](int16_t R) {
      Results.insert(R);
      if (R == -95) EXPECT_EQ(Ix->GetLastErrorMsg(), u"Index \"NEV\" is corrupt and must be deleted");
      else EXPECT_GE(R, -1) << U8(Ix->GetLastErrorMsg());
    };
    for (bool Backwards : {false, true}) {
      std::vector<uint8_t> Item;
      int16_t R = Backwards ? Ix->Letzter_Index(Item) : Ix->Erster_Index(Item);
      for (int Steps = 0; R == 0; ++Steps) {
        ASSERT_LT(Steps, 10000) << "a walk that does not end";
        R = Backwards ? Ix->Vorheriger_Index(Item) : Ix->Naechster_Index(Item);
      }
      Note(R);
    }
    std::mt19937 Rng(5);
    for (int I = 0; I < 200; ++I) {
      std::vector<uint8_t> Key = RandomItem(Kind, Order, Rng, uint32_t(1 + I * 7));
      Note(Ix->Suche_Index(Key));
      Note(Ix->Add_Index(RandomItem(Kind, Order, Rng, uint32_t(5000 + I))));
      Note(Ix->Loesche_Index(RandomItem(Kind, Order, Rng, uint32_t(1 + I * 13))));
    }
    TTdbTreeCheck Check;
    Note(Ix->Check(Check));
    EXPECT_TRUE(Results.count(-95)) << "the damage went unnoticed";
    Ix->Close(false);
  }
}

// An enciphered index reads back with its key; its pages hold no plain item, and
// without the key the file cannot be opened.
TEST_F(IndexFileTest, EncipheredIndexFiles) {
  TdwCryptor Key;
  Key.SetEncryptionMethod(emRijndael);
  Key.SetKey(u"gyógynövény");
  ASSERT_TRUE(Key.Initialize());
  const TKeyKind Kind = HungarianKind();
  const TTdbIndexKeyOrder Order(Kind.Levels, true);
  std::vector<std::vector<uint8_t>> Items;
  {
    auto Ix = Build("Datas!NEV.tdbi", Kind, true, 0, Order, 0, &Key);
    for (uint32_t I = 1; I <= 500; ++I) {
      const std::u16string Name = u"kamilla" + std::u16string(1, char16_t(u'a' + I % 26)) + u"virág";
      std::vector<uint8_t> Item = LE(I, 4);
      TTdbValue V;
      HungarianType(20)->SetWideString(*V, Name);
      Order.AppendLevel(Item, 0, *V);
      ASSERT_EQ(Ix->Add_Index(Item), 0);
      Items.push_back(Item);
    }
    ASSERT_EQ(Ix->Close(), 0);
  }
  const auto Bytes = ReadFileBytes(Dir.File("Datas!NEV.tdbi"));
  const std::string Plain = "kamilla";
  EXPECT_EQ(std::search(Bytes.begin(), Bytes.end(), Plain.begin(), Plain.end()), Bytes.end());
  auto Ix = Index("Datas!NEV.tdbi", 6, &Key);
  Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&Order));
  ASSERT_EQ(Ix->Open(), 0) << U8(Ix->GetLastErrorMsg());
  EXPECT_EQ(Ix->GetItemCount(), 500);
  TTdbTreeCheck Check;
  EXPECT_EQ(Ix->Check(Check), 0);
  EXPECT_EQ(Check.ItemCount, 500);
  Ix->Close();
  auto NoKey = Index("Datas!NEV.tdbi");
  EXPECT_LT(NoKey->Open(), 0);
}

// Several indexes of a table as member files of one container, written by one
// client and read back by a fresh one.
TEST_F(IndexFileTest, SeveralIndexesInOneContainer) {
  const std::u16string Container = Dir.File16("catalog.tdbd");
  const TKeyKind Kinds[] = {IntegerKind(), HungarianKind(), TwoLevelKind()};
  const bool BPlus[] = {false, true, false};
  std::vector<std::unique_ptr<TTdbIndexKeyOrder>> Orders;
  for (int K = 0; K < 3; ++K) Orders.push_back(std::make_unique<TTdbIndexKeyOrder>(Kinds[K].Levels, BPlus[K]));
  std::vector<std::vector<std::vector<uint8_t>>> Expected(3);
  {
    TdwCompoundFileIntf Cf(Container);
    Cf.NewFile();
    Cf.Open();
    for (int K = 0; K < 3; ++K) {
      auto S = std::make_unique<TTdbClientStorage>(Manager, Cf, 1, nullptr);
      S->SetName(u"Datas!IX" + std::u16string(1, char16_t(u'0' + K)) + u".tdbi");
      TTdbIndexFile Ix(nullptr, 6, std::move(S));
      Ix.SetCompareFunction(&TTdbIndexKeyOrder::Less, Orders[size_t(K)].get());
      ASSERT_EQ(Ix.SetIndexDefinition(SortDefOf(Kinds[K], BPlus[K])), 0);
      ASSERT_EQ(Ix.NewStorage(), 0) << U8(Ix.GetLastErrorMsg());
      std::mt19937 Rng(K);
      std::multiset<std::vector<uint8_t>, std::function<bool(const std::vector<uint8_t>&, const std::vector<uint8_t>&)>>
          Model([&](const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y) {
            bool U = true;
            return OrderLess(*Orders[size_t(K)], X, Y, U);
          });
      for (uint32_t I = 1; I <= 2000; ++I) {
        auto Item = RandomItem(Kinds[K], *Orders[size_t(K)], Rng, I);
        ASSERT_EQ(Ix.Add_Index(Item), 0);
        Model.insert(Item);
      }
      Expected[size_t(K)].assign(Model.begin(), Model.end());
      ASSERT_EQ(Ix.Close(), 0);
    }
    Cf.Close();
  }
  TTdbPageManager Fresh;
  TdwCompoundFileIntf Cf(Container);
  Cf.Open();
  for (int K = 0; K < 3; ++K) {
    SCOPED_TRACE(K);
    auto S = std::make_unique<TTdbClientStorage>(Fresh, Cf, 2, nullptr);
    S->SetName(u"Datas!IX" + std::u16string(1, char16_t(u'0' + K)) + u".tdbi");
    TTdbIndexFile Ix(nullptr, 6, std::move(S));
    Ix.SetCompareFunction(&TTdbIndexKeyOrder::Less, Orders[size_t(K)].get());
    ASSERT_EQ(Ix.Open(true), 0) << U8(Ix.GetLastErrorMsg());
    EXPECT_EQ(Ix.IsBPlusTree(), BPlus[K]);
    std::vector<std::vector<uint8_t>> Walked;
    std::vector<uint8_t> Item;
    for (int16_t R = Ix.Erster_Index(Item); R == 0; R = Ix.Naechster_Index(Item)) Walked.push_back(Item);
    EXPECT_EQ(Walked, Expected[size_t(K)]);
    Ix.Close(false);
  }
  Cf.Close();
}

namespace {
class TSourceOnly : public TTdbCalculation {
 public:
  TSourceOnly(TTdbExpressionSyntax Kind, std::u16string Source) : TTdbCalculation(std::move(Source)), FKind(Kind) {}
  TTdbExpressionSyntax GetKind() const override { return FKind; }
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TSourceOnly>(FKind, FSource); }
  void Prepare(uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TTdbCalculation& Other) const override { return Other.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(uint8_t, const uint8_t*, TTdbDataValue&) override {}

 private:
  TTdbExpressionSyntax FKind;
};
}  // namespace

// An expression index keeps its source in page 0 so that a fresh open tells the two
// languages apart: from level 5 on procedural source carries "@" in front, SQL source
// is kept as it is (a leading "@" of SQL text is shielded by a blank); below level 5
// every text is procedural and is kept bare.
TEST_F(IndexFileTest, ExpressionSourcesKeepTheirLanguage) {
  struct Case {
    int16_t Version;
    TTdbExpressionSyntax Kind;
    std::u16string Source, Stored;
  } Cases[] = {
      {6, tesVevavOZ, u"NEV+LATINNEV", u"@NEV+LATINNEV"},
      {5, tesVevavOZ, u"NEV", u"@NEV"},
      {6, tesViruzIZA, u"UPPER(NEV)", u"UPPER(NEV)"},
      {6, tesViruzIZA, u"@x", u" @x"},
      {4, tesVevavOZ, u"NEV", u"NEV"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(U8(C.Stored) + " at level " + std::to_string(C.Version));
    const std::string File = "expr" + std::to_string(&C - Cases) + ".tdbi";
    {
      auto Ix = Index(File, C.Version);
      TTdbSortDef Def(u"ix", std::make_unique<TSourceOnly>(C.Kind, C.Source), false);
      Def.Items[0] = {ctInt64, 0, 8, false};
      ASSERT_EQ(Ix->SetIndexDefinition(Def), 0);
      ASSERT_EQ(Ix->NewStorage(4096), 0) << U8(Ix->GetLastErrorMsg());
      ASSERT_EQ(Ix->Close(), 0);
    }
    // Page 0: count, reserved, calculated, unique, levels, type, size, n, the text.
    const auto Bytes = ReadFileBytes(Dir.File(File));
    const size_t D = 30;
    ASSERT_EQ(Bytes[D + 5], 1);
    ASSERT_EQ(ReadLE(Bytes, D + 12, 2), int32_t(C.Stored.size()));
    std::u16string Text;
    for (size_t I = 0; I < C.Stored.size(); ++I) Text += char16_t(ReadLE(Bytes, D + 14 + 2 * I, 2));
    EXPECT_EQ(Text, C.Stored);
    auto Again = Index(File, C.Version);
    ASSERT_EQ(Again->Open(), 0) << U8(Again->GetLastErrorMsg());
    const TTdbExpressionDef Read = TTdbServices::ReadExpressionDef(Again->GetIndexDef()->GetSource(), C.Version);
    EXPECT_EQ(Read.Kind, C.Kind);
    EXPECT_EQ(Read.Source, C.Kind == tesViruzIZA && C.Source[0] == u'@' ? u" " + C.Source : C.Source);
    Again->Close();
  }
}

// A copy over a second client's handle on the same file shares the definition,
// order, names and flags and reads the same items through a clone of the tree; what
// either client commits the other sees after Update. A copy of a closed index opens
// on its own, and one over a missing file is lost with -37.
TEST_F(IndexFileTest, CopiesOverAnotherClientSeeTheSameFile) {
  for (const bool BPlus : {false, true}) {
    SCOPED_TRACE(BPlus ? "B+ tree" : "B-tree");
    const TKeyKind Kind = BPlus ? HungarianKind() : IntegerKind();
    const TTdbIndexKeyOrder Order(Kind.Levels, BPlus);
    const std::string File = BPlus ? "Datas!NEV.tdbi" : "Datas!SORSZAM.tdbi";
    auto Source = Build(File, Kind, BPlus, 600, Order);
    Source->SetKind(tikConstraint);
    Source->SetPrimary(true);
    ASSERT_EQ(Source->Flush(), 0);
    ASSERT_EQ(Source->IsBPlusTree(), BPlus);

    auto Other = std::make_unique<TTdbClientStorage>(Manager, Fs, 2, nullptr);
    Other->SetName(Dir.File16(File));
    auto Copy = TTdbIndexFile::CreateCopy(*Source, std::move(Other));
    ASSERT_TRUE(Copy->IsOpen());
    EXPECT_EQ(Copy->GetName(), Source->GetName());
    EXPECT_EQ(Copy->GetKind(), tikConstraint);
    EXPECT_TRUE(Copy->GetPrimary());
    EXPECT_TRUE(Copy->MustBeUnique());
    EXPECT_EQ(Copy->IsBPlusTree(), BPlus);
    EXPECT_EQ(Copy->GetKeySize(), Source->GetKeySize());
    EXPECT_EQ(Copy->GetIndexDef()->LevelCount, Source->GetIndexDef()->LevelCount);
    EXPECT_EQ(Copy->GetItemCount(), 600);
    TTdbTreeCheck Check;
    ASSERT_EQ(Copy->Check(Check), 0) << U8(Copy->GetLastErrorMsg());
    EXPECT_EQ(Check.ItemCount, 600);
    EXPECT_EQ(Check.WrongSortCount, 0);

    // Both walk the same items in the same order.
    std::vector<uint8_t> A, B;
    int RA = Source->Erster_Index(A), RB = Copy->Erster_Index(B);
    int Steps = 0;
    while (RA == 0 && RB == 0) {
      ASSERT_EQ(A, B) << "item " << Steps;
      RA = Source->Naechster_Index(A);
      RB = Copy->Naechster_Index(B);
      ++Steps;
    }
    EXPECT_EQ(RA, 1);
    EXPECT_EQ(RB, 1);
    EXPECT_EQ(Steps, 600);

    // The copy's committed change reaches the source after Update, and back.
    std::mt19937 Rng(7);
    const std::vector<uint8_t> New = RandomItem(Kind, Order, Rng, 10001);
    ASSERT_EQ(Copy->Add_Index(New), 0);
    ASSERT_EQ(Copy->Flush(), 0);
    ASSERT_EQ(Source->Update(), 0);
    EXPECT_EQ(Source->GetItemCount(), 601);
    std::vector<uint8_t> Probe = New;
    ASSERT_EQ(Source->Suche_Index(Probe), 0);
    EXPECT_EQ(Probe, New);
    ASSERT_EQ(Source->Loesche_Index(New), 0);
    ASSERT_EQ(Source->Flush(), 0);
    ASSERT_EQ(Copy->Update(), 0);
    EXPECT_EQ(Copy->GetItemCount(), 600);
    ASSERT_EQ(Copy->Check(Check), 0);
    EXPECT_EQ(Check.ItemCount, 600);
    EXPECT_EQ(Copy->Close(), 0);

    // A copy of a closed index carries the settings and opens by itself.
    ASSERT_EQ(Source->Close(), 0);
    auto Closed = TTdbIndexFile::CreateCopy(*Source, Storage(File));
    EXPECT_FALSE(Closed->IsOpen());
    EXPECT_EQ(Closed->GetKind(), tikConstraint);
    ASSERT_EQ(Closed->Open(), 0);
    EXPECT_EQ(Closed->GetItemCount(), 600);
    ASSERT_EQ(Closed->Check(Check), 0);
    EXPECT_EQ(Check.ItemCount, 600);

    // A copy over a file that is not there is lost, as opening it would be.
    auto Missing = TTdbIndexFile::CreateCopy(*Closed, Storage("Datas!NINCS.tdbi"));
    EXPECT_FALSE(Missing->IsOpen());
    EXPECT_TRUE(Missing->IsLost());
    EXPECT_EQ(Missing->GetLastErrorCode(), 37);
  }
}
