// Builds the catalogue image (see CatalogImage.h) through a local session: the
// container is created, the table made through the catalogue, the herbs appended
// through the table's default accessor, the NEV index built last over the full
// table, and the container closed before it is moved into place.
#include "CatalogImage.h"

#include "HerbPicture.h"

#include <fstream>
#include <system_error>

#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbSession.h"
#include "dwCompoundFile.h"

namespace catalog {

namespace {

using namespace tdb;

constexpr int32_t KTableCapacity = 1000;
constexpr int16_t KTableLevel = 6;
constexpr int16_t KRightsAll = 15;

std::u16string U16(std::string_view Text) { return TdbUtf8ToUtf16(std::string(Text)); }


// Appends the herbs to the open table; problems are collected, not thrown.
class TImageWriter {
 public:
  TImageWriter(TTdbLocalSession& Session, std::vector<std::string>& Problems)
      : FSession(Session), FProblems(Problems) {}

  bool Fail(std::string const& Context) {
    FProblems.push_back(Context + ": " + TdbUtf16ToUtf8(FSession.GetServices().GetLastErrorMsg()));
    return false;
  }

  bool CreateTable() {
    std::vector<TTdbNewColumn> Columns = {{u"NEV", ctString, 20},      {u"LATINNEV", ctString, 20},
                                          {u"EGYEBNEVEK", ctMemo, 0},  {u"LEIRAS", ctMemo, 0},
                                          {u"HATOANYAG", ctMemo, 0},   {u"FELHASZNALAS", ctMemo, 0},
                                          {u"FOTOA", ctBlob, 0},       {u"FOTOB", ctBlob, 0}};
    TTdbCatalog& Catalog = FSession.GetCatalog();
    if (Catalog.CreateTable(KCatalogTable, Columns, KTableCapacity, KTableLevel, emRijndael, KCatalogPassword,
                            KCatalogCollation) < 0)
      return Fail("creating the table");
    FRltnIdx = Catalog.AddTable(KCatalogTable, KCatalogPassword, KRightsAll, false);
    if (FRltnIdx <= 0) return Fail("opening the table");
    return true;
  }

  bool Append(THerbSource const& Herb, std::filesystem::path const& Pictures) {
    TTdbAccessor& Rows = *FSession.GetCatalog().GetAccessor(TTdbRltnIdx(FRltnIdx));
    const std::string Where = Herb.File.filename().string();
    std::vector<std::u16string> Texts;
    for (std::string const& Text : HerbTexts(Herb)) Texts.push_back(U16(Text));
    if (!FitsCodePage(Texts, Where)) return false;
    std::string PictureA, PictureB;
    if (!ReadPicture(Pictures / PictureFileName(Herb.Slug, pkHabit), PictureA) ||
        !ReadPicture(Pictures / PictureFileName(Herb.Slug, pkPlate), PictureB))
      return false;
    if (Rows.Append() < 0) return Fail(Where);
    bool Ok = true;
    for (int16_t FieldNo = 1; FieldNo <= 2 && Ok; ++FieldNo)
      Ok = Rows.SetAsStringW(FieldNo, Texts[size_t(FieldNo - 1)]) >= 0;
    for (int16_t FieldNo = 3; FieldNo <= 6 && Ok; ++FieldNo)
      Ok = Rows.SetMemo(FieldNo, Texts[size_t(FieldNo - 1)]) >= 0;
    Ok = Ok && Rows.SetBlob(7, 0, PictureA) >= 0 && Rows.SetBlob(8, 0, PictureB) >= 0 && Rows.Post() >= 0;
    if (!Ok) {
      Fail(Where);
      Rows.Cancel();
    }
    return Ok;
  }

  // Closing writes the table's pages out (into the change still open).
  void CloseTable() {
    if (FRltnIdx > 0 && FSession.GetCatalog().CloseRelation(TTdbRltnIdx(FRltnIdx), true, true) < 0)
      Fail("closing the table");
    FRltnIdx = 0;
  }

  bool CreateIndex() {
    TTdbRelation* Table = FSession.GetCatalog().GetRelation(TTdbRltnIdx(FRltnIdx));
    if (Table->CreateIndex(KCatalogIndex, u"NEV", false, KTableCapacity, {}) < 0) return Fail("indexing NEV");
    return true;
  }

 private:
  // Texts are stored in the collation's 8-bit code page: a letter it lacks would
  // silently become "?", so it is refused here instead.
  bool FitsCodePage(std::vector<std::u16string> const& Texts, std::string const& Where) {
    const TTdbCodePage& CodePage = TTdbCollation::Get(KCatalogCollation).GetCodePage();
    bool Ok = true;
    for (size_t I = 0; I < Texts.size(); ++I) {
      if (CodePage.ToUnicode(CodePage.FromUnicode(Texts[I])) == Texts[I]) continue;
      FProblems.push_back(Where + ": " + KCatalogColumns[I] + " has a character code page 1250 cannot hold");
      Ok = false;
    }
    return Ok;
  }

  bool ReadPicture(std::filesystem::path const& File, std::string& Bytes) {
    std::optional<std::string> Read = ReadFileBytes(File);
    if (!Read || Read->empty()) {
      FProblems.push_back(File.string() + ": picture missing or empty");
      return false;
    }
    Bytes = std::move(*Read);
    return true;
  }

  TTdbLocalSession& FSession;
  std::vector<std::string>& FProblems;
  int16_t FRltnIdx = 0;
};

// The container counts each taking of its write lock in its header, so that other
// sessions see that it changed; how often that happens while a database is
// created depends on when the container's background thread gives an idle lock
// back. The finished image, which nobody has open, is given the count of one
// change, so that its bytes do not depend on the clock.
bool SetOneChange(std::filesystem::path const& Image) {
  std::fstream File(Image, std::ios::in | std::ios::out | std::ios::binary);
  const char One[4] = {1, 0, 0, 0};
  File.seekp(hfChangeCounter);
  return bool(File.write(One, sizeof One).flush());
}

}  // namespace

std::optional<std::string> ReadFileBytes(std::filesystem::path const& File) {
  std::error_code Error;
  const auto Size = std::filesystem::file_size(File, Error);
  std::ifstream In(File, std::ios::binary);
  if (Error || !In) return std::nullopt;
  std::string Bytes(size_t(Size), '\0');
  if (!In.read(Bytes.data(), std::streamsize(Size))) return std::nullopt;
  return Bytes;
}

std::vector<std::string> HerbTexts(THerbSource const& Herb) {
  std::vector<std::string> Texts{Herb.Nev.Text,  Herb.LatinNev.Text,  Herb.EgyebNevek.Text,
                                 Herb.Leiras.Text, Herb.Hatoanyag.Text, Herb.Felhasznalas.Text};
  for (std::string& Text : Texts)
    for (std::size_t At = Text.find('\n'); At != std::string::npos; At = Text.find('\n', At + 2)) Text.insert(At, "\r");
  return Texts;
}

std::vector<std::string> BuildCatalogImage(std::vector<THerbSource> const& Herbs,
                                           std::filesystem::path const& Pictures,
                                           std::filesystem::path const& Out) {
  std::vector<std::string> Problems;
  // Built beside the target and moved over it only when complete.
  const std::filesystem::path Partial = std::filesystem::path(Out).replace_extension(".partial.tdbd");
  std::error_code Ignored;
  std::filesystem::remove(Partial, Ignored);
  {
    // A page manager of its own: how often the cache is flushed (each flush is a
    // change the container counts in its header) must not depend on what else the
    // process has done.
    TTdbPageManager Pages;
    TTdbLocalSession Session(Pages);
    Session.Initialize(1);
    const std::u16string Location = U16(std::filesystem::absolute(Partial).string());
    if (Session.CreateDatabase(dbtSingleFile, Location, tmlManaged, emRijndael, KCatalogPassword) < 0) {
      Problems.push_back("creating " + Partial.string() + ": " +
                         TdbUtf16ToUtf8(Session.GetServices().GetLastErrorMsg()));
      return Problems;
    }
    Session.GetCatalog().SetLocation(Location);
    Session.GetCatalog().SetKey(KCatalogPassword);
    Session.GetCatalog().SetExclusive(true);  // alone in the file: no lock files
    TImageWriter Writer(Session, Problems);
    if (Session.OpenDb() < 0) {
      Writer.Fail("opening " + Partial.string());
    } else {
      // The whole image is one change of the container. Besides being all or
      // nothing, that keeps the container's write lock from going idle between
      // writes: the container counts every new taking of the lock in its header,
      // and how often an idle lock is given back depends on the clock.
      TdwFileSystem& Container = *Session.GetServices().GetDataFileSystem();
      bool InChange = false;
      try {
        Container.BeginUpdate();
        InChange = true;
        if (Writer.CreateTable()) {
          for (THerbSource const& Herb : Herbs) Writer.Append(Herb, Pictures);
          if (Problems.empty()) Writer.CreateIndex();
          Writer.CloseTable();
        }
        InChange = false;
        Container.EndUpdate(Problems.empty());
      } catch (const std::exception& Error) {
        Problems.push_back(std::string("writing the container: ") + Error.what());
        if (InChange) {
          try {
            Container.EndUpdate(false);
          } catch (...) {
          }
        }
      }
    }
    Session.CloseDb();
  }
  if (!Problems.empty()) {
    std::filesystem::remove(Partial, Ignored);
    return Problems;
  }
  if (!SetOneChange(Partial)) {
    std::filesystem::remove(Partial, Ignored);
    return {"writing the change count of " + Partial.string()};
  }
  std::filesystem::rename(Partial, Out, Ignored);
  if (Ignored) Problems.push_back("moving the image to " + Out.string() + ": " + Ignored.message());
  return Problems;
}

}  // namespace catalog
