// Shared pieces of the index tests: a scratch directory, a page manager with the
// operating-system file system, index files over key kinds built from real types,
// random keys (integers, Hungarian texts) and another process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbData.h"
#include "TdbDefinitions.h"
#include "TdbIndexFile.h"
#include "TdbPageMan.h"
#include "dwFileSystem.h"
#include "../../storage/tests/CompoundTestSupport.h"

namespace tdb::indextest {

inline std::string U8(const std::u16string& S) { return TdbUtf16ToUtf8(S); }

// The scratch directory and the parent-child pipe of the storage tests.
using compoundtest::ScratchDir;
using compoundtest::Signal;
using proctest::Child;

// The bytes of a file, and writing some of them back (to damage a file on purpose).
inline std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}
inline void PatchFile(const std::string& Path, int64_t Offset, std::vector<uint8_t> Bytes) {
  std::fstream F(Path, std::ios::binary | std::ios::in | std::ios::out);
  F.seekp(Offset);
  F.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}
inline std::vector<uint8_t> LE(int64_t Value, int Width) {
  std::vector<uint8_t> B(static_cast<size_t>(Width));
  for (int I = 0; I < Width; ++I) B[size_t(I)] = uint8_t(Value >> (8 * I));
  return B;
}

// A key kind: its levels (types and directions) and how a random key is drawn.
struct TKeyKind {
  std::string Name;
  std::vector<TTdbIndexKeyLevel> Levels;
  std::vector<int16_t> ColumnNos;
};

inline const TTdbDataType* Int64Type() { return TTdbDataType::GetDataType(ctInt64, false, 6); }
inline const TTdbDataType* HungarianType(int32_t Length, bool Nullable = true) {
  return TTdbDataType::GetStringType(ctString, Nullable, Length, u"Hungarian", 6);
}

inline TKeyKind IntegerKind() { return {"integer", {{Int64Type(), false}}, {1}}; }
inline TKeyKind HungarianKind() { return {"hungarian", {{HungarianType(20), false}}, {1}}; }
// Two levels, the first descending: a short Hungarian text, then an integer.
inline TKeyKind TwoLevelKind() {
  return {"two-level", {{HungarianType(6), true}, {TTdbDataType::GetDataType(ctLongInt, true, 6), false}}, {2, 1}};
}

// The sort definition of a key kind (sizes from the types; variable-size when asked
// and a level is a string).
inline TTdbSortDef SortDefOf(const TKeyKind& Kind, bool VarSize) {
  TTdbSortDef Def(u"ix");
  Def.LevelCount = int16_t(Kind.Levels.size());
  for (size_t I = 0; I < Kind.Levels.size(); ++I) {
    Def.Items[I].ColumnType = int8_t(Kind.Levels[I].Type->GetColumnType());
    Def.Items[I].ColumnNo = Kind.ColumnNos[I];
    Def.Items[I].Size = Kind.Levels[I].Type->GetDataSize();
    Def.Items[I].Descending = Kind.Levels[I].Descending;
    if (Kind.Levels[I].Type->GetColumnType() == ctString) Def.IsVarSize = VarSize;
  }
  return Def;
}

// Random Hungarian words over letters whose order needs the collation (accents,
// double letters, digraphs), often sharing prefixes.
inline std::u16string RandomHungarian(std::mt19937& Rng, int MaxLength) {
  static const std::u16string Pieces[] = {u"a", u"á", u"b", u"c", u"cs", u"d", u"dz", u"dzs", u"e", u"é", u"g",
                                          u"gy", u"i", u"í", u"l", u"ly", u"n", u"ny", u"o", u"ó", u"ö", u"ő",
                                          u"s", u"sz", u"t", u"ty", u"u", u"ú", u"ü", u"ű", u"z", u"zs", u"Zs", u"Á"};
  std::u16string S;
  const int Length = int(Rng() % unsigned(MaxLength + 1));
  while (int(S.size()) < Length) S += Pieces[Rng() % std::size(Pieces)];
  if (int(S.size()) > MaxLength) S.resize(size_t(MaxLength));
  return S;
}

// An item of the kind: record number, then a random key (NULL now and then).
inline std::vector<uint8_t> RandomItem(const TKeyKind& Kind, const TTdbIndexKeyOrder& Order, std::mt19937& Rng,
                                       uint32_t RecordNo) {
  std::vector<uint8_t> Item = LE(RecordNo, 4);
  for (size_t L = 0; L < Kind.Levels.size(); ++L) {
    const TTdbDataType* Type = Kind.Levels[L].Type;
    TTdbValue V;
    if (Type->GetNullable() && Rng() % 29 == 0) {
      Type->SetNull(*V);
    } else if (Type->GetColumnType() == ctString) {
      auto S = static_cast<const TTdbStringType*>(Type);
      Type->SetWideString(*V, RandomHungarian(Rng, S->GetMaxLength()));
    } else {
      Type->SetInteger(*V, int64_t(Rng() % 2000) - 1000);
    }
    Order.AppendLevel(Item, int32_t(L), *V);
  }
  return Item;
}

// A page manager and file system of the test's own.
class IndexFixture : public ::testing::Test {
 protected:
  std::unique_ptr<TTdbClientStorage> Storage(const std::string& File, TdwCryptor* Cryptor = nullptr) {
    auto S = std::make_unique<TTdbClientStorage>(Manager, Fs, 1, Cryptor);
    S->SetName(Dir.File16(File));
    return S;
  }
  std::unique_ptr<TTdbIndexFile> Index(const std::string& File, int16_t Version = 6, TdwCryptor* Cryptor = nullptr) {
    return std::make_unique<TTdbIndexFile>(nullptr, Version, Storage(File, Cryptor));
  }

  ScratchDir Dir;
  TTdbPageManager Manager;
  TdwOSFileSystem Fs;
};

// The four ways another client changes a tree between two looks of this one:
// through the same page cache or through a cache of its own, inserting or deleting.
struct TOtherClientCase {
  const char* Name;
  bool OtherCache;
  bool Insert;  // else an item is deleted
};
inline constexpr TOtherClientCase KOtherClientCases[] = {{"client of the same cache inserts", false, true},
                                                         {"client of the same cache deletes", false, false},
                                                         {"another cache inserts", true, true},
                                                         {"another cache deletes", true, false}};

// The other client's storage of index file `Name`: a second client of `Manager`,
// or the first client of `OwnManager` (which the caller keeps alive).
inline std::unique_ptr<TTdbClientStorage> OpenOtherClient(const TOtherClientCase& Case, TTdbPageManager& Manager,
                                                          TdwFileSystem& Fs, TTdbPageManager& OwnManager,
                                                          TdwFileSystem& OwnFs, const std::u16string& Name,
                                                          uint32_t PageSize) {
  auto Storage = Case.OtherCache ? std::make_unique<TTdbClientStorage>(OwnManager, OwnFs, 1, nullptr)
                                 : std::make_unique<TTdbClientStorage>(Manager, Fs, 2, nullptr);
  Storage->SetName(Name);
  Storage->SetPageSize(PageSize);
  Storage->Open(false, false);
  return Storage;
}

}  // namespace tdb::indextest
