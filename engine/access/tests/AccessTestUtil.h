// Helpers of the access tests: a scratch database opened through a session, and a
// herb table with a Hungarian name, memos and pictures.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbSession.h"

namespace tdb::accesstest {

using compoundtest::ScratchDir;

inline std::string U8(const std::u16string& s) { return TdbUtf16ToUtf8(s); }

// Columns: 1 NEV (Hungarian string), 2 LEIRAS (memo), 3 KEP (blob), 4 MEGJ (wide memo).
inline std::vector<TTdbNewColumn> HerbColumns() {
  return {{u"NEV", ctString, 30},
          {u"LEIRAS", ctMemo, 0},
          {u"KEP", ctBlob, 0},
          {u"MEGJ", ctWideMemo, 0}};
}

// A session on a database in a scratch directory (single-file or directory).
class SessionFixture {
 public:
  explicit SessionFixture(bool singleFile = false, TTdbManagementLevel level = tmlUnmanaged) {
    Session.Initialize(1);
    Location = singleFile ? Dir.File16("Gyogy.tdbd") : Dir.File16("gyogy");
    EXPECT_EQ(Session.CreateDatabase(singleFile ? dbtSingleFile : dbtDbDirectory, Location, level, emNone, u""), 0)
        << Error();
    Catalog().SetLocation(Location);
    EXPECT_EQ(Session.OpenDb(), 0) << Error();
  }
  TTdbCatalog& Catalog() { return Session.GetCatalog(); }
  TTdbServices& Services() { return Session.GetServices(); }
  std::string Error() { return U8(Session.GetServices().GetLastErrorMsg()); }
  // Creates and opens a herb table with an index on NEV; the relation index.
  int16_t CreateHerbs(const std::u16string& name, TdwEncryptionMethod method = emNone, const std::u16string& key = u"") {
    int16_t result = Catalog().CreateTable(name, HerbColumns(), 10000, 6, method, key, u"Hungarian");
    EXPECT_EQ(result, 0) << Error();
    int16_t idx = Catalog().OpenTable(name, key, 15, true, false, false);
    EXPECT_GT(idx, 0) << Error();
    if (idx > 0) {
      EXPECT_GE(Catalog().GetRelation(TTdbRltnIdx(idx))->CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Error();
    }
    return idx;
  }

  ScratchDir Dir;
  TTdbLocalSession Session;
  std::u16string Location;
};

}  // namespace tdb::accesstest
