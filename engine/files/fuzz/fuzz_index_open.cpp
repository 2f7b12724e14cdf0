// libFuzzer target: a damaged index file is opened and walked. The input chooses a
// well-formed index (tree kind, key kind, item count), built once per choice, and
// carries byte patches applied to a copy of it; with the top bit of its first byte
// set, the rest of the input is the whole file instead. The file is opened, checked,
// walked both ways, searched, and changed by inserts and deletes. Engine errors are
// the expected outcome for damaged input; a crash, a hang, a leak or a sanitizer
// report is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbIndexFile.h"

namespace {

using namespace tdb;

struct TKind {
  bool BPlus;
  int16_t Version;
  bool Text;
};
const TKind Kinds[] = {{false, 6, false}, {false, 6, true}, {true, 6, true}, {true, 6, false}, {false, 3, false}};
const int Counts[] = {0, 20, 200, 800};

const std::string& ScratchFile() {
  static const std::string Name = "/tmp/quillory-fuzz-index-" + std::to_string(getpid()) + ".tdbi";
  return Name;
}

struct TWorld {
  TTdbPageManager Manager;
  TdwOSFileSystem Fs;
  std::map<int, std::vector<uint8_t>> Bases;
};
TWorld& World() {
  static TWorld* W = new TWorld;  // kept for the process: storages come and go
  return *W;
}

const TTdbIndexKeyOrder& OrderOf(const TKind& Kind) {
  static const TTdbIndexKeyOrder Number({{TTdbDataType::GetDataType(ctLongInt, true, 6), false}}, false);
  static const TTdbIndexKeyOrder TextFixed(
      {{TTdbDataType::GetStringType(ctString, true, 12, u"Hungarian", 6), false}}, false);
  static const TTdbIndexKeyOrder TextVar(
      {{TTdbDataType::GetStringType(ctString, true, 12, u"Hungarian", 6), false}}, true);
  return !Kind.Text ? Number : Kind.BPlus ? TextVar : TextFixed;
}

std::unique_ptr<TTdbIndexFile> NewIndex(const TKind& Kind) {
  auto S = std::make_unique<TTdbClientStorage>(World().Manager, World().Fs, 1, nullptr);
  S->SetName(TdbUtf8ToUtf16(ScratchFile()));
  auto Ix = std::make_unique<TTdbIndexFile>(nullptr, Kind.Version, std::move(S));
  Ix->SetCompareFunction(&TTdbIndexKeyOrder::Less, const_cast<TTdbIndexKeyOrder*>(&OrderOf(Kind)));
  return Ix;
}

std::vector<uint8_t> ItemFor(const TKind& Kind, uint32_t N) {
  std::vector<uint8_t> Item{uint8_t(N), uint8_t(N >> 8), uint8_t(N >> 16), uint8_t(N >> 24)};
  const TTdbIndexKeyOrder& Order = OrderOf(Kind);
  TTdbValue V;
  if (Kind.Text) {
    auto Type = TTdbDataType::GetStringType(ctString, true, 12, u"Hungarian", 6);
    static const char16_t* Words[] = {u"zsálya", u"csalán", u"menta", u"őszirózsa", u"üröm", u"gyömbér"};
    Type->SetWideString(*V, std::u16string(Words[N % 6]) + char16_t(u'a' + N % 23));
  } else {
    TTdbDataType::GetDataType(ctLongInt, true, 6)->SetInteger(*V, int64_t(N * 7919 % 100003));
  }
  Order.AppendLevel(Item, 0, *V);
  return Item;
}

std::vector<uint8_t> ReadScratch() {
  std::ifstream In(ScratchFile(), std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

const std::vector<uint8_t>& Base(int KindNo, int CountNo) {
  auto& Slot = World().Bases[KindNo * 16 + CountNo];
  if (!Slot.empty()) return Slot;
  const TKind& Kind = Kinds[KindNo];
  auto Ix = NewIndex(Kind);
  TTdbSortDef Def(u"ix");
  Def.LevelCount = 1;
  Def.Items[0] = {int8_t(Kind.Text ? ctString : ctLongInt), 1, int16_t(Kind.Text ? 14 : 5), false};
  Def.IsVarSize = Kind.BPlus;
  Ix->SetIndexDefinition(Def);
  Ix->NewStorage(Kind.BPlus ? 0 : 512);
  for (int I = 1; I <= Counts[CountNo]; ++I) Ix->Add_Index(ItemFor(Kind, uint32_t(I)));
  for (int I = 1; I <= Counts[CountNo] / 3; ++I) Ix->Loesche_Index(ItemFor(Kind, uint32_t(I * 3)));
  Ix->Close();
  Slot = ReadScratch();
  return Slot;
}

void Exercise(const TKind& Kind) {
  auto Ix = NewIndex(Kind);
  if (Ix->Open() != 0) return;
  TTdbTreeCheck Check;
  Ix->Check(Check);
  for (bool Backwards : {false, true}) {
    std::vector<uint8_t> Item;
    int16_t R = Backwards ? Ix->Letzter_Index(Item) : Ix->Erster_Index(Item);
    for (int Steps = 0; R == 0 && Steps < 2000; ++Steps)
      R = Backwards ? Ix->Vorheriger_Index(Item) : Ix->Naechster_Index(Item);
  }
  for (uint32_t N = 1; N < 40; N += 8) {
    std::vector<uint8_t> Key = ItemFor(Kind, N);
    Ix->Suche_Index(Key);
    Ix->CalcItemSequenceNo(Key);
    Ix->Add_Index(ItemFor(Kind, N + 100000));
    Ix->Loesche_Index(ItemFor(Kind, N));
  }
  Ix->Check(Check);
  Ix->Close(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const int KindNo = (Data[0] & 0x7F) % int(std::size(Kinds));
  std::vector<uint8_t> File;
  if (Data[0] & 0x80) {
    File.assign(Data + 2, Data + Size);
  } else {
    File = Base(KindNo, Data[1] % int(std::size(Counts)));
    // Patches: a 3-byte offset into the file and a byte to put there.
    for (size_t I = 2; I + 4 <= Size && !File.empty(); I += 4) {
      const size_t Offset = (size_t(Data[I]) | size_t(Data[I + 1]) << 8 | size_t(Data[I + 2]) << 16) % File.size();
      File[Offset] = Data[I + 3];
    }
  }
  {
    std::ofstream Out(ScratchFile(), std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(File.data()), std::streamsize(File.size()));
  }
  Exercise(Kinds[KindNo]);
  std::remove(ScratchFile().c_str());
  return 0;
}
