// The ciphers of the tables a session makes for itself: a temporary table (a
// query's result kept for a cursor) is enciphered while an enciphered table is
// open in the session, under a key of the session's own, so that rows of an
// enciphered table never reach the private directory's files in plaintext; with
// no enciphered table open it stays plain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "AccessTestUtil.h"
#include "TdbAccessor.h"
#include "TdbBaseTable.h"

namespace tdb {
namespace {

using namespace accesstest;
namespace fs = std::filesystem;

// Whether a file of Dir holds Text (8-bit).
bool AnyFileHolds(const std::string& Dir, const std::string& Text) {
  for (const auto& Entry : fs::directory_iterator(Dir)) {
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::string Bytes((std::istreambuf_iterator<char>(In)), {});
    if (Bytes.find(Text) != std::string::npos) return true;
  }
  return false;
}

TEST(CatalogCiphers, TemporaryTablesAreEncipheredWhileAnEncipheredTableIsOpen) {
  for (const bool Enciphered : {true, false}) {
    SCOPED_TRACE(Enciphered ? "with an enciphered table open" : "with plain tables only");
    SessionFixture Db;
    ScratchDir Private;
    Db.Services().SetPrivateDir(TdbUtf8ToUtf16(Private.File("")));
    ASSERT_GT(Db.CreateHerbs(u"herbs", Enciphered ? emRijndael : emNone, Enciphered ? u"titok" : u""), 0);
    const int16_t Idx = Db.Catalog().CreateAndOpenTempTable(u"Result", HerbColumns());
    ASSERT_GT(Idx, 0) << Db.Error();
    auto& Temp = dynamic_cast<TTdbBaseTable&>(*Db.Catalog().GetRelation(TTdbRltnIdx(Idx)));
    EXPECT_EQ(Temp.GetCryptor().GetEncryptionMethod(), Enciphered ? emRijndael : emNone);
    // Its key is the session's own: not the table's, never empty.
    if (Enciphered) EXPECT_TRUE(Temp.GetCryptor().GetKey().size() >= 16 && Temp.GetCryptor().GetKey() != u"titok");
    TTdbAccessor& Rows = *Db.Catalog().GetAccessor(TTdbRltnIdx(Idx));
    ASSERT_EQ(Rows.Append(), 0) << Db.Error();
    ASSERT_EQ(Rows.SetAsStringW(1, u"MARKTEMPnev"), 0);
    ASSERT_EQ(Rows.SetMemo(2, u"MARKTEMPleiras"), 0);
    ASSERT_EQ(Rows.Post(), 0) << Db.Error();
    ASSERT_EQ(Temp.Flush(0), 0) << Db.Error();
    EXPECT_EQ(AnyFileHolds(Private.File(""), "MARKTEMP"), !Enciphered);
    EXPECT_EQ(Rows.First(), 0) << Db.Error();
    EXPECT_EQ(Rows.GetAsString(1), u"MARKTEMPnev");
  }
}

}  // namespace
}  // namespace tdb
