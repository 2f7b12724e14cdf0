// Index files (see TdbIndexFile.h): page 0 with the magic, the tree header and the
// definition block, the choice of tree, and the key order built from the types.
//
// Relies on the trees (TdbBTree.h, TdbBPlusTree.h), the page manager, the types of
// engine/tables and the services' last-error record.
#include "TdbIndexFile.h"

#include <algorithm>
#include <cstring>

#include "TdbCommon.h"
#include "TdbServices.h"

namespace tdb {

namespace {
// Reads four bytes in the machine's own byte order through memcpy, so P needs no alignment. Get16
// and Put16 below instead fix little-endian order byte by byte.
uint32_t Get32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
void Put32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }
// Always yields 0..65535. For example, bytes 0x34 0x12 give 0x1234, and a stored -1 reads back as
// 65535.
int32_t Get16(const uint8_t* P) { return int32_t(uint16_t(P[0] | (P[1] << 8))); }
// Keeps only the low 16 bits of V, low byte first.
void Put16(uint8_t* P, int32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
// Carries an empty argument; Guarded reports code 95 again with the index's name in its place.
[[noreturn]] void Malformed() { throw ETdbEngine(95, {u""}); }

// Strips everything up to the last slash or backslash, then up to the first '!', then from the
// last dot on. For example, u"data/db!Orders.idx" becomes "db!Orders.idx", then "Orders.idx", then
// "Orders". An empty name stays empty.
std::u16string IndexNameOf(std::u16string_view Name) {
  size_t Slash = Name.find_last_of(u"/\\");
  std::u16string_view Base = Slash == std::u16string_view::npos ? Name : Name.substr(Slash + 1);
  size_t Bang = Base.find(u'!');
  if (Bang != std::u16string_view::npos) Base = Base.substr(Bang + 1);
  size_t Dot = Base.rfind(u'.');
  if (Dot != std::u16string_view::npos) Base = Base.substr(0, Dot);
  return std::u16string(Base);
}

// Upper-cases only the ASCII letters a-z, so any other character must match exactly.
char16_t Fold(char16_t C) { return C >= u'a' && C <= u'z' ? char16_t(C - 32) : C; }
}  // namespace

// ---------------------------------------------------------------------------
// Key order.

TTdbIndexKeyOrder::TTdbIndexKeyOrder(std::vector<TTdbIndexKeyLevel> Levels, bool VarSize)
    : FLevels(std::move(Levels)), FVarSize(VarSize) {
  // Works out each level's shape once, so that comparisons need not ask the types again.
  for (const auto& Level : FLevels) {
    const TTdbDataType* Type = Level.Type;
    const int16_t Code = Type->GetColumnType();
    TShape Shape;
    Shape.SelfComparable = Type->CanCompareTo(Type);
    // A level takes its full data size unless the key is variable-size and the level is a string.
    // Such a string is stored at its actual length, described by a flag byte, a length prefix, a
    // character size and a maximum length.
    if (!FVarSize || (Code != ctString && Code != ctWideString)) {
      Shape.FixedSize = Type->GetDataSize();
    } else {
      // The cast holds only because Code has just been checked to be ctString or ctWideString.
      auto String = static_cast<const TTdbStringType*>(Type);
      Shape.Flag = String->GetHasNullByte() ? 1 : 0;
      Shape.Prefix = String->GetSizeByteCount();
      Shape.CharSize = String->CharSize();
      Shape.MaxLength = String->GetMaxLength();
    }
    FShapes.push_back(Shape);
  }
}

// Returns how many bytes the level starting at P occupies, reading no further than Remaining
// allows.
int32_t TTdbIndexKeyOrder::LevelSize(const TShape& Shape, const uint8_t* P, int32_t Remaining) const {
  if (Shape.FixedSize > 0) return Shape.FixedSize;
  // A string level in its actual length: flag, length prefix, characters.
  if (Remaining < Shape.Flag + Shape.Prefix) Malformed();
  // A zero flag byte marks NULL: the level is then just flag and prefix, with no characters.
  if (Shape.Flag && P[0] == 0) return Shape.Flag + Shape.Prefix;
  int64_t Length = 0;
  // The prefix is little-endian, read from its top byte down. For example, with Flag 1, Prefix 2,
  // bytes 0x05 0x01 and CharSize 2, Length is 0x0105 = 261 and the size is 1+2+522 = 525.
  for (int32_t I = Shape.Prefix - 1; I >= 0; --I) Length = (Length << 8) | P[Shape.Flag + I];
  // A length over the declared maximum counts as damage, which also keeps the multiplication below
  // small.
  if (Length > Shape.MaxLength) Malformed();
  return int32_t(Shape.Flag + Shape.Prefix + Length * Shape.CharSize);
}

// Walks both keys level by level, each advancing by its own LevelSize, so variable-length levels
// line up. It returns -1, 0 or 1 from the first level that differs.
int TTdbIndexKeyOrder::CompareKeys(std::span<const uint8_t> X, std::span<const uint8_t> Y) const {
  int32_t PX = 0, PY = 0;
  const int32_t NX = int32_t(X.size()), NY = int32_t(Y.size());
  for (size_t Level = 0; Level < FLevels.size(); ++Level) {
    const TShape& Shape = FShapes[Level];
    const int32_t SX = LevelSize(Shape, X.data() + PX, NX - PX);
    const int32_t SY = LevelSize(Shape, Y.data() + PY, NY - PY);
    // LevelSize checked only the flag and prefix; here the whole level must fit in what is left of
    // each key.
    if (SX > NX - PX || SY > NY - PY) Malformed();
    const TTdbDataType* Type = FLevels[Level].Type;
    TTdbDataValue A, B;
    InitValue(A);
    InitValue(B);
    Type->SetReference(A, const_cast<uint8_t*>(X.data() + PX));
    Type->SetReference(B, const_cast<uint8_t*>(Y.data() + PY));
    // Every type answers "null" when either side is NULL; only then is it asked
    // which side, NULL sorting before any value.
    const int C = Shape.SelfComparable ? Type->CompareTo(A, B, Type, 0) : TTdbDataType::Compare(A, B, Type, Type);
    // Any result other than less or greater, cmpNull included, starts as equal.
    int R = C == cmpLess ? -1 : C == cmpGreater ? 1 : 0;
    if (C == cmpNull) {
      const bool NullA = Type->IsNull(A), NullB = Type->IsNull(B);
      R = NullA == NullB ? 0 : NullA ? -1 : 1;
    }
    // Descending reverses only this level; later levels keep their own direction.
    if (R != 0) return FLevels[Level].Descending ? -R : R;
    PX += SX;
    PY += SY;
  }
  // All levels are equal. Any bytes after the last level are never compared.
  return 0;
}

// Tree comparator: Param must point to the TTdbIndexKeyOrder. Each item starts with a 4-byte value
// that is not part of the key. Equal keys clear Unique and then order by that value, so duplicate
// keys still sort strictly.
bool TTdbIndexKeyOrder::Less(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique,
                             void* Param) {
  auto* Self = static_cast<const TTdbIndexKeyOrder*>(Param);
  if (XSize < 4 || YSize < 4) Malformed();
  const int R = Self->CompareKeys({X + 4, size_t(XSize - 4)}, {Y + 4, size_t(YSize - 4)});
  if (R != 0) return R < 0;
  Unique = false;
  return Get32(X) < Get32(Y);
}

// Writes the value at its full data size into zeroed space, then cuts the item back to the level's
// actual size. A variable-size string thus keeps only its flag, prefix and used characters; a
// fixed level keeps its size.
void TTdbIndexKeyOrder::AppendLevel(std::vector<uint8_t>& Item, int32_t Level, const TTdbDataValue& Value) const {
  const TTdbDataType* Type = FLevels.at(size_t(Level)).Type;
  const size_t At = Item.size();
  Item.resize(At + size_t(Type->GetDataSize()), 0);
  TTdbDataValue Ref;
  InitValue(Ref);
  Type->SetReference(Ref, Item.data() + At);
  Type->Assign(Ref, Value, Type);
  Item.resize(At + size_t(LevelSize(FShapes[size_t(Level)], Item.data() + At, int32_t(Item.size() - At))));
}

// Gives the 4-byte prefix plus every level's full data size. This is the largest item;
// variable-size strings can be shorter.
int32_t TTdbIndexKeyOrder::GetItemSize() const {
  int32_t Size = 4;
  for (const auto& Level : FLevels) Size += Level.Type->GetDataSize();
  return Size;
}

// ---------------------------------------------------------------------------
// Index files.

bool TTdbIndexFile::BytewiseLess(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique,
                                 void*) {
  if (XSize < 4 || YSize < 4) Malformed();
  const int32_t N = std::min(XSize, YSize) - 4;
  const int R = N > 0 ? std::memcmp(X + 4, Y + 4, size_t(N)) : 0;
  if (R != 0) return R < 0;
  if (XSize != YSize) return XSize < YSize;
  Unique = false;
  return Get32(X) < Get32(Y);
}

TTdbIndexFile::TTdbIndexFile(TTdbServices* Services, int16_t Version, std::unique_ptr<TTdbClientStorage> Storage)
    : FServices(Services), FVersion(Version), FStorage(std::move(Storage)) {
  // The file's name comes from the storage name with directory, '!' part and extension removed.
  FName = IndexNameOf(FStorage->GetName());
}

// Closes without flushing the tree first.
TTdbIndexFile::~TTdbIndexFile() { Close(false); }

// A null Less falls back to BytewiseLess. Both values reach a tree only when MakeTree next runs,
// so set them before NewStorage or Open.
void TTdbIndexFile::SetCompareFunction(TVglFun Less, void* Param) {
  FCompareFunction = Less ? Less : &BytewiseLess;
  FCompareParam = Param;
}

int16_t TTdbIndexFile::SetIndexDefinition(const TTdbSortDef& IndexDef) {
  // Up to 10 levels are allowed before version 4, 256 from then on. A refusal records error 61 and
  // leaves any earlier definition in place.
  if (IndexDef.LevelCount > (FVersion < 4 ? 10 : 256)) return Report(61, std::u16string(TdbErrorTemplate(61)));
  FIndexDef = std::make_unique<TTdbSortDef>(IndexDef);
  // The copied definition always takes this file's name, whatever name it came with.
  FIndexDef->SetName(FName);
  return 0;
}

// Keeps definition and tree named alike with the file.
void TTdbIndexFile::SetName(std::u16string Name) {
  FName = std::move(Name);
  if (FIndexDef) FIndexDef->SetName(FName);
  if (FTree) FTree->SetName(FName);
}

bool TTdbIndexFile::IsSameName(std::u16string_view Name) const {
  // Only the argument is stripped like a storage name; FName is compared as it stands, ignoring
  // case for a-z.
  const std::u16string Other = IndexNameOf(Name);
  if (Other.size() != FName.size()) return false;
  for (size_t I = 0; I < Other.size(); ++I)
    if (Fold(Other[I]) != Fold(FName[I])) return false;
  return true;
}

void TTdbIndexFile::SetPrimary(bool Value) {
  FIsPrimary = Value;
  // Being primary forces the definition unique; clearing it leaves uniqueness as it was.
  if (Value && FIndexDef) FIndexDef->IsUnique = true;
}

void TTdbIndexFile::SetUnique(bool Value) {
  if (FIndexDef) FIndexDef->IsUnique = Value;
}

// Records the error here and, if there are services, as their last error. It returns
// TdbErrorResult(Code), the negative result that callers pass on.
int16_t TTdbIndexFile::Report(int16_t Code, std::u16string Message) {
  FLastErrorCode = Code;
  FLastErrorMsg = Message;
  if (FServices) FServices->SetLastError(ETdbEngine::CreateMsg(Code, std::move(Message)));
  return TdbErrorResult(Code);
}

// Runs Body, turning what it raises into the recorded error and a negative result:
// a damaged file is 95 with the index's name; a refusal the tree names itself (a
// full tree, an item too large) keeps its code; anything else is Code.
template <class Fn>
int16_t TTdbIndexFile::Guarded(int16_t Code, Fn&& Body) {
  try {
    return Body();
  } catch (const ETdbEngine& E) {
    if (E.GetCode() == 95) return Report(95, ETdbEngine(95, {FName}).GetMessage());
    // An error that already has Code keeps its own message rather than being wrapped in a second
    // one.
    if (E.GetCode() == 171 || E.GetCode() == 11 || E.GetCode() == Code) return Report(E.GetCode(), E.GetMessage());
    // Any other engine error becomes Code with its message appended. For example, RequireOpen's 28
    // inside Flush is reported as 90, followed by ": " and the 28 text.
    return Report(Code, ETdbEngine(Code, {FName}).GetMessage() + u": " + E.GetMessage());
  } catch (const Exception& E) {
    return Report(Code, ETdbEngine(Code, {FName}).GetMessage() + u": " + E.GetMessage());
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as Code with no further text.
    return Report(Code, ETdbEngine(Code, {FName}).GetMessage());
  }
}

void TTdbIndexFile::RequireOpen() const {
  // Fails both before the first successful open and after Close or a failed Open, all of which
  // leave FIsOpen false or FTree empty.
  if (!FIsOpen || !FTree) throw ETdbEngine(28, {FName});
}

std::unique_ptr<TTdbTreeBase> TTdbIndexFile::MakeTree(bool BPlus, int16_t Version) {
  std::unique_ptr<TTdbTreeBase> Tree;
  // The B+ tree always gets 6, and the B-tree gets 6 from version 4 on, otherwise 0. This matches
  // the 4-byte magic and 2-byte version that NewStorage writes at the start of page 0 from version
  // 4.
  if (BPlus) Tree = std::make_unique<TTdbBPlusTree>(*FStorage, 6, FCompareFunction, FCompareParam);
  else Tree = std::make_unique<TTdbBTree>(*FStorage, Version, Version >= 4 ? 6 : 0, FCompareFunction, FCompareParam);
  Tree->SetName(FName);
  return Tree;
}

int32_t TTdbIndexFile::DefinitionOffset() const {
  // For example, a version-4 B-tree puts the definition after 6 bytes of magic and version plus
  // GetHeaderSizeFor(4).
  return (FVersion >= 4 ? 6 : 0) + (FBPlus ? TTdbBPlusTree::KHeaderSize : TTdbBTree::GetHeaderSizeFor(FVersion));
}

// The expression text as page 0 keeps it: from level 5 on, procedural source has
// "@" in front so that it is not read back as SQL. A definition read from a file
// has no calculation and keeps the stored text as it was.
std::u16string TTdbIndexFile::StoredSource() const {
  const TTdbCalculation* Calculation = FIndexDef->GetCalculation();
  if (!Calculation || FVersion < 5) return FIndexDef->GetSource();
  return TTdbServices::WriteExpressionDef(Calculation->GetKind(), Calculation->GetSource(), FVersion);
}

int32_t TTdbIndexFile::DefinitionSize() const {
  // Before version 4 the block is a fixed 59 bytes: the vector, a unique byte at 50, the count at
  // 51 and the item size at 55. From version 4 it has 9 header bytes, then 5 per level, or 5 plus
  // 2 per source character, then 2 for the item size. For example, 3 levels take 9+15+2 = 26
  // bytes, and a 10-character expression takes 9+5+20+2 = 36.
  if (FVersion < 4) return 59;
  if (FIndexDef->IsCalculated) return 9 + 5 + 2 * int32_t(StoredSource().size()) + 2;
  return 9 + 5 * FIndexDef->LevelCount + 2;
}

int32_t TTdbIndexFile::GetKeySize() const { return FItemSize; }

int32_t TTdbIndexFile::CalcPageSizeForCapacity(int64_t Capacity) const {
  // Means something only once FItemSize has been set by NewStorage or ReadDefinition.
  return TTdbBTree::CalcPageSize(FVersion, FItemSize, Capacity);
}

void TTdbIndexFile::WriteDefinition(TTdbStoragePageSite& Page) {
  Page.Modify();
  uint8_t* D = Page.GetMemory() + DefinitionOffset();
  // Zeroing the block also clears the stored item count, which lies inside it: at 0 from version
  // 4, at 51 before.
  std::memset(D, 0, size_t(DefinitionSize()));
  const TTdbSortDef& Def = *FIndexDef;
  if (FVersion < 4) {
    uint8_t Vector[TTdbSortDef::KVectorSize];
    Def.GetVectorData(Vector);
    std::memcpy(D, Vector, sizeof Vector);
    D[50] = Def.IsUnique ? 1 : 0;
    Put32(D + 51, 0);
    Put32(D + 55, uint32_t(FItemSize));
    return;
  }
  // From version 4, bytes 0-3 hold the count and byte 4 stays zero; the flags and the level count
  // follow.
  D[5] = Def.IsCalculated ? 1 : 0;
  D[6] = Def.IsUnique ? 1 : 0;
  Put16(D + 7, Def.LevelCount);
  uint8_t* P = D + 9;
  if (Def.IsCalculated) {
    const std::u16string Source = StoredSource();
    // A calculated index stores one item: type, size, character count, then each UTF-16 unit as
    // two little-endian bytes.
    P[0] = uint8_t(Def.Items[0].ColumnType);
    Put16(P + 1, Def.Items[0].Size);
    Put16(P + 3, int32_t(Source.size()));
    for (size_t I = 0; I < Source.size(); ++I) Put16(P + 5 + 2 * I, Source[I]);
    P += 5 + 2 * Source.size();
  } else {
    for (int I = 0; I < Def.LevelCount; ++I, P += 5) {
      // The low 15 bits hold the column number and the top bit means descending. For example,
      // column 3 descending is 0x8003.
      Put16(P, (Def.Items[I].ColumnNo & 0x7FFF) | (Def.Items[I].Descending ? 0x8000 : 0));
      Put16(P + 2, Def.Items[I].Size);
      P[4] = uint8_t(Def.Items[I].ColumnType);
    }
  }
  // The item size always ends the block, right after the levels or the source.
  Put16(P, FItemSize);
}

void TTdbIndexFile::ReadDefinition(TTdbStoragePageSite& Page) {
  const int32_t PageSize = FStorage->GetPageSize();
  const int32_t At = DefinitionOffset();
  // Every read is checked against the page end first, so damaged sizes raise 28 rather than
  // reading past page 0.
  auto Need = [&](int32_t Bytes) {
    if (At + Bytes > PageSize) throw ETdbEngine(28, {FName});
  };
  const uint8_t* D = Page.GetMemory() + At;
  auto Def = std::make_unique<TTdbSortDef>(FName);
  int32_t StoredSize = 0;
  if (FVersion < 4) {
    Need(59);
    uint8_t Vector[TTdbSortDef::KVectorSize];
    std::memcpy(Vector, D, sizeof Vector);
    Def->SetVectorData(Vector, {}, FVersion);
    // Before version 4, the index is unique if either the vector or byte 50 says so.
    Def->IsUnique = Def->IsUnique || D[50] == 1;
    StoredSize = Get16(D + 55);
  } else {
    Need(9);
    Def->IsCalculated = D[5] == 1;
    Def->IsUnique = D[6] == 1;
    const int32_t Levels = Get16(D + 7);
    // A level count outside 1..KMaxLevels, including 0, counts as a damaged file.
    if (Levels < 1 || Levels > TTdbSortDef::KMaxLevels) throw ETdbEngine(28, {FName});
    Def->LevelCount = int16_t(Levels);
    int32_t Pos = 9;
    if (Def->IsCalculated) {
      Need(Pos + 5);
      Def->Items[0].ColumnType = int8_t(D[Pos]);
      Def->Items[0].Size = int16_t(Get16(D + Pos + 1));
      const int32_t Length = Get16(D + Pos + 3);
      Need(Pos + 5 + 2 * Length + 2);
      std::u16string Source(size_t(Length), u'\0');
      for (int32_t I = 0; I < Length; ++I) Source[size_t(I)] = char16_t(Get16(D + Pos + 5 + 2 * I));
      // The definition is rebuilt from the source text so that it carries the expression. Level
      // count and item 0 are then set again, since this constructor does not take them.
      Def = std::make_unique<TTdbSortDef>(FName, Source, D[6] == 1, true);
      Def->LevelCount = int16_t(Levels);
      Def->Items[0].ColumnType = int8_t(D[Pos]);
      Def->Items[0].Size = int16_t(Get16(D + Pos + 1));
      Pos += 5 + 2 * Length;
    } else {
      Need(Pos + 5 * Levels + 2);
      for (int32_t I = 0; I < Levels; ++I, Pos += 5) {
        const int32_t No = Get16(D + Pos);
        Def->Items[I].ColumnNo = int16_t(No & 0x7FFF);
        Def->Items[I].Descending = (No & 0x8000) != 0;
        Def->Items[I].Size = int16_t(Get16(D + Pos + 2));
        Def->Items[I].ColumnType = int8_t(D[Pos + 4]);
        // Column numbers start at 1. A size with the top bit set turns negative in the int16_t
        // cast and is refused.
        if (Def->Items[I].ColumnNo < 1 || Def->Items[I].Size < 0) throw ETdbEngine(28, {FName});
      }
    }
    StoredSize = Get16(D + Pos);
  }
  // Whether items vary in size follows the tree found in the file, not what the stored flags say.
  Def->IsVarSize = FBPlus;
  // The stored item size must agree with the levels and, for a B-tree, with the
  // tree's own: a wrong size would make every item read the wrong bytes.
  if (!FBPlus) {
    if (StoredSize != FTree->GetSize() || (!Def->IsCalculated && StoredSize != Def->GetEntrySize(FVersion)))
      throw ETdbEngine(28, {FName});
  } else if (StoredSize < 5) {
    throw ETdbEngine(28, {FName});
  }
  // FItemSize and FIndexDef change only after every check has passed; a throw above leaves the
  // earlier ones.
  FItemSize = StoredSize;
  FIndexDef = std::move(Def);
}

int16_t TTdbIndexFile::NewStorage(int32_t PageSize) {
  return Guarded(4, [&]() -> int16_t {
    if (!FIndexDef) throw ETdbEngine(4, {FName});
    Close(false);
    // A B+ tree is chosen only from version 6 with a variable-size definition, and the
    // definition's flag is made to agree.
    FBPlus = FVersion >= 6 && FIndexDef->IsVarSize;
    FIndexDef->IsVarSize = FBPlus;
    FItemSize = FIndexDef->GetEntrySize(FVersion);
    // A B+ tree's page size is fixed by the tree. For a B-tree, a caller's positive size is kept;
    // otherwise it is computed for capacity 0.
    if (FBPlus) PageSize = TTdbBPlusTree::CalcPageSize();
    else if (PageSize <= 0) PageSize = TTdbBTree::CalcPageSize(FVersion, FItemSize, 0);
    // Refused before the file is made, so that a refusal leaves any file of that
    // name as it was: a page size no tree can have, a definition page 0 cannot hold.
    const int32_t Reserved = FVersion < 4 ? 2 : 0;  // NextPage at the end of page 0
    if ((!FBPlus && !TTdbBTree::IsValidPageSize(FVersion, FItemSize, PageSize)) ||
        DefinitionOffset() + DefinitionSize() + Reserved > PageSize)
      throw ETdbEngine(4, {FName});
    FStorage->SetPageSize(PageSize);
    // The file is created only here, after all checks; then the tree is built on it with its item
    // size.
    FStorage->NewStorage();
    FTree = MakeTree(FBPlus, FVersion);
    if (!FBPlus) static_cast<TTdbBTree*>(FTree.get())->SetItemSize(FItemSize);
    FTree->New(PageSize);
    // Page 0 stays held in FPageSite for the item count and the definition.
    FPageSite = FStorage->ReadPage(0);
    if (FVersion >= 4) {
      FPageSite->Modify();
      Put32(FPageSite->GetMemory(), FBPlus ? KBPlusTreeMagic : KBTreeMagic);
      Put16(FPageSite->GetMemory() + 4, FVersion);
    }
    WriteDefinition(*FPageSite);
    FIsOpen = true;
    FIsLost = false;
    // The tree is flushed at once after page 0 has been written.
    FTree->Flush();
    return 0;
  });
}

int16_t TTdbIndexFile::OpenStorage(bool ReadOnly, bool Exclusive) {
  FReadOnly = ReadOnly;
  FExclusive = Exclusive;
  try {
    // A page size of 4096 is set before opening.
    FStorage->SetPageSize(4096);
    FStorage->Open(ReadOnly, Exclusive);
    return 0;
  } catch (const ETdbPMStorageNotFound&) {
    FIsLost = true;
    // A missing file is reported as 37 with the full storage name; any other failure as 28 with
    // the cause appended. Both mark the index lost.
    return Report(37, ETdbEngine(37, {FStorage->GetName()}).GetMessage());
  } catch (const Exception& E) {
    FIsLost = true;
    return Report(28, ETdbEngine(28, {FName}).GetMessage() + u": " + E.GetMessage());
  }
}

std::unique_ptr<TTdbIndexFile> TTdbIndexFile::CreateCopy(const TTdbIndexFile& Source,
                                                         std::unique_ptr<TTdbClientStorage> Storage) {
  // Always returns a copy. If it could not be opened, FIsOpen stays false and the error is already
  // recorded by OpenStorage or below.
  auto Copy = std::make_unique<TTdbIndexFile>(Source.FServices, Source.FVersion, std::move(Storage));
  Copy->FKind = Source.FKind;
  Copy->FName = Source.FName;
  if (Source.FIndexDef) Copy->FIndexDef = std::make_unique<TTdbSortDef>(*Source.FIndexDef);
  Copy->FCompareFunction = Source.FCompareFunction;
  Copy->FCompareParam = Source.FCompareParam;
  Copy->FBPlus = Source.FBPlus;
  Copy->FIsPrimary = Source.FIsPrimary;
  Copy->FReadOnly = Source.FReadOnly;
  Copy->FExclusive = Source.FExclusive;
  Copy->FItemSize = Source.FItemSize;
  if (!Source.FIsOpen || !Source.FTree) return Copy;
  if (!Copy->FStorage->IsOpen() && Copy->OpenStorage(Source.FReadOnly, Source.FExclusive) != 0) return Copy;
  try {
    // The copy's tree is cloned from the source's onto the copy's storage, and the copy takes the
    // source tree's page size.
    Copy->FTree = Source.FTree->Clone(*Copy->FStorage);
    Copy->FStorage->SetPageSize(Source.FTree->GetPageSize());
    Copy->FPageSite = Copy->FStorage->ReadPage(0);
    Copy->FIsOpen = true;
  } catch (const Exception&) {
    Copy->FPageSite.reset();
    Copy->FTree.reset();
    Copy->FStorage->Close();
    Copy->FIsLost = true;
    Copy->Report(28, ETdbEngine(28, {Copy->FName}).GetMessage());
  }
  return Copy;
}

int16_t TTdbIndexFile::Open(bool ReadOnly, bool Exclusive) {
  Close(false);
  if (const int16_t R = OpenStorage(ReadOnly, Exclusive); R != 0) return R;
  try {
    if (FStorage->GetPageCount() < 1) throw ETdbEngine(28, {FName});
    FPageSite = FStorage->ReadPage(0);
    // With a magic, bytes 4-5 give the version, which must be 4..6, and a B+ tree requires 6.
    // Without one, the file is an old B-tree: a version of 4 or more is reset to 1, while a lower
    // one from the constructor is kept.
    const uint32_t Magic = Get32(FPageSite->GetMemory());
    if (Magic == KBTreeMagic || Magic == KBPlusTreeMagic) {
      FBPlus = Magic == KBPlusTreeMagic;
      FVersion = int16_t(Get16(FPageSite->GetMemory() + 4));
      if (FVersion < 4 || FVersion > 6 || (FBPlus && FVersion < 6)) throw ETdbEngine(28, {FName});
    } else {
      FBPlus = false;
      if (FVersion >= 4) FVersion = 1;  // no magic: a level-1 B-tree without prefix
    }
    // Page 0 is let go while the tree opens and taken again afterwards, as AroundPageZero does for
    // the tree's cache operations.
    FPageSite.reset();
    FTree = MakeTree(FBPlus, FVersion);
    FTree->Open();
    FPageSite = FStorage->ReadPage(0);
    ReadDefinition(*FPageSite);
    FIsOpen = true;
    FIsLost = false;
    return 0;
  } catch (const Exception&) {
    FPageSite.reset();
    FTree.reset();
    FStorage->Close();
    FIsLost = true;
    return Report(28, ETdbEngine(28, {FName}).GetMessage());
  }
}

int16_t TTdbIndexFile::Close(bool Update) {
  // Nothing to do when neither the index nor its storage is open, for example in the destructor
  // after an earlier Close.
  if (!FIsOpen && !FStorage->IsOpen()) return 0;
  return Guarded(10, [&]() -> int16_t {
    // FIsOpen is cleared first, so the index counts as closed even if the steps below throw.
    FIsOpen = false;
    FPageSite.reset();
    if (FTree) {
      // The tree is flushed only when Update is set and the file is writable.
      if (Update && !FReadOnly) FTree->Flush();
      FTree->Close();
      FTree.reset();
    }
    if (FStorage->IsOpen()) FStorage->Close();
    return 0;
  });
}

int16_t TTdbIndexFile::Flush() {
  return Guarded(90, [&]() -> int16_t {
    RequireOpen();
    // On a read-only file this succeeds without doing anything.
    if (!FReadOnly) FTree->Flush();
    return 0;
  });
}

int16_t TTdbIndexFile::Trim() {
  return Guarded(90, [&]() -> int16_t {
    RequireOpen();
    if (!FReadOnly) FTree->Trim();
    return 0;
  });
}

void TTdbIndexFile::SetStoredCount(int64_t Count) {
  FPageSite->Modify();
  // The count is written as 32 bits, at the definition's start from version 4 and at byte 51
  // before. FPageSite must hold page 0.
  Put32(FPageSite->GetMemory() + DefinitionOffset() + (FVersion < 4 ? 51 : 0), uint32_t(Count));
}

int64_t TTdbIndexFile::GetItemCount() {
  // A closed index, or any failure while reading, gives 0.
  if (!FIsOpen) return 0;
  try {
    return Get32(FPageSite->GetMemory() + DefinitionOffset() + (FVersion < 4 ? 51 : 0));
  } catch (const Exception&) {
    return 0;
  }
}

int16_t TTdbIndexFile::Add_Index(std::span<const uint8_t> Item) {
  return Guarded(90, [&]() -> int16_t {
    RequireOpen();
    if (FReadOnly) throw ETdbEngine(90, {FName});
    // B-tree items must be exactly FItemSize bytes; B+ tree items may vary.
    if (!FBPlus && int32_t(Item.size()) != FItemSize) throw ETdbEngine(90, {FName});
    // A refused insert returns 1 and leaves the stored count alone.
    if (!FTree->Insert(Item)) return 1;
    SetStoredCount(GetItemCount() + 1);
    return 0;
  });
}

int16_t TTdbIndexFile::Loesche_Index(std::span<const uint8_t> Item) {
  return Guarded(5, [&]() -> int16_t {
    RequireOpen();
    if (FReadOnly) throw ETdbEngine(5, {FName});
    // As with inserting, a refused delete returns 1 without changing the count.
    if (!FTree->Delete(Item)) return 1;
    SetStoredCount(GetItemCount() - 1);
    return 0;
  });
}

int16_t TTdbIndexFile::Suche_Index(std::vector<uint8_t>& Key) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    // The answer goes through a member whose buffer the caller's key takes in
    // exchange: a search per join row allocates nothing.
    std::vector<uint8_t>& Found = FFoundItem;
    const int R = FTree->Find(Key, Found);
    if (R == 0) Key.swap(Found);
    // Found gives 0 and the item in Key. A negative tree result maps to 1, and other results pass
    // through. After the swap, FFoundItem holds the caller's old buffer for the next search.
    return int16_t(R < 0 ? 1 : R);
  });
}

int16_t TTdbIndexFile::Erster_Index(std::vector<uint8_t>& Key) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    // The tree writes the first item straight into Key.
    return int16_t(FTree->FindFirst(Key));
  });
}

int16_t TTdbIndexFile::Letzter_Index(std::vector<uint8_t>& Key) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    return int16_t(FTree->FindLast(Key));
  });
}

int16_t TTdbIndexFile::Naechster_Index(std::vector<uint8_t>& Key) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    std::vector<uint8_t> Next;
    // The step goes to a separate vector, so Key is left unchanged when there is no next item.
    const int R = FTree->FindNext(Key, Next);
    if (R == 0) Key.swap(Next);
    return int16_t(R);
  });
}

int16_t TTdbIndexFile::Vorheriger_Index(std::vector<uint8_t>& Key) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    std::vector<uint8_t> Prev;
    // As in Naechster_Index, Key changes only when a previous item is found.
    const int R = FTree->FindPrev(Key, Prev);
    if (R == 0) Key.swap(Prev);
    return int16_t(R);
  });
}

int16_t TTdbIndexFile::StepFromLastFind(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                                        std::span<const uint8_t>& Out) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    // Continues from the tree's position of its last find; the tree's result passes through as is.
    return int16_t(FTree->StepOn(Head, Tail, Forward, Out));
  });
}

int16_t TTdbIndexFile::VisitFromLastFind(std::span<const uint8_t> Head, std::span<const uint8_t> Tail, bool Forward,
                                         const TTdbTreeBase::TItemVisit& Visit) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    return int16_t(FTree->VisitOnward(Head, Tail, Forward, Visit));
  });
}

int16_t TTdbIndexFile::Clear_Index() {
  return Guarded(90, [&]() -> int16_t {
    RequireOpen();
    FTree->Clear();
    // Emptying the tree also resets the stored count to 0.
    SetStoredCount(0);
    return 0;
  });
}

int16_t TTdbIndexFile::BulkInsert(int64_t Count, const std::function<bool(std::vector<uint8_t>& Item)>& GetItem,
                                  const std::function<void(int64_t Position, int64_t Count)>& Progress) {
  // Inserts through Add_Index, so each item gets the same checks, count update and error
  // recording.
  return Guarded(52, [&]() -> int16_t {
    RequireOpen();
    std::vector<uint8_t> Item;
    int64_t Position = 0;
    if (Progress) Progress(0, Count);
    while (GetItem(Item)) {
      const int16_t R = Add_Index(Item);
      // A negative result stops the load. A refused item (1) is skipped but still counted for
      // progress.
      if (R < 0) return R;
      // Count serves only the progress calls. For example, 2500 items report 0, 1000, 2000 and
      // 2500.
      if (++Position % 1000 == 0 && Progress) Progress(Position, Count);
    }
    if (Progress) Progress(Position, Count);
    return 0;
  });
}

int16_t TTdbIndexFile::Check(TTdbTreeCheck& Result) {
  return Guarded(91, [&]() -> int16_t {
    RequireOpen();
    Result = FTree->Check();
    // A tree count that disagrees with the stored count is reported as a damaged file, code 95
    // with the index's name.
    if (Result.ItemCount != GetItemCount()) throw ETdbEngine(95, {FName});
    return 0;
  });
}

int64_t TTdbIndexFile::CalcItemSequenceNo(std::span<const uint8_t> Item) {
  int64_t Rank = 0;
  Guarded(91, [&]() -> int16_t {
    RequireOpen();
    Rank = FTree->CalcItemSequenceNo(Item);
    return 0;
  });
  // On failure the error is recorded and 0 is returned.
  return Rank;
}

// Runs one of the tree's cache operations with page 0 let go of meanwhile.
int16_t TTdbIndexFile::AroundPageZero(int16_t Code, void (TTdbTreeBase::*Operation)()) {
  return Guarded(Code, [&]() -> int16_t {
    RequireOpen();
    // Page 0 is released before the operation and read again after it, so FPageSite holds the page
    // as it stands afterwards.
    FPageSite.reset();
    (FTree.get()->*Operation)();
    FPageSite = FStorage->ReadPage(0);
    return 0;
  });
}

// Undo failures are reported as 90; those of Update and UpdateDir below as 91.
int16_t TTdbIndexFile::Undo() { return AroundPageZero(90, &TTdbTreeBase::Undo); }
int16_t TTdbIndexFile::Update() { return AroundPageZero(91, &TTdbTreeBase::Update); }
int16_t TTdbIndexFile::UpdateDir() { return AroundPageZero(91, &TTdbTreeBase::UpdateDir); }

}  // namespace tdb
