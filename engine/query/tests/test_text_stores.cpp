// Texts stored into 8-bit columns through SQL: a character the column's code page
// lacks is refused with error 44 naming the column and the character, and the
// statement changes nothing; texts the page holds, and every text in a wide or
// Hungarian column, read back exactly as they were written.
#include <gtest/gtest.h>

#include "StatementTestUtil.h"

using namespace tdb;
using namespace tdb::querytest;

namespace {

class TextStores : public StatementFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(Run("CREATE TABLE T (K INTEGER, A VARCHAR(30), H VARCHAR(30) COLLATE Hungarian, "
                  "W VARWCHAR(30), M LONGVARCHAR, WM LONGVARWCHAR)"),
              0)
        << Db.Error();
    ASSERT_EQ(Run("INSERT INTO T VALUES (1, 'caf\xc3\xa9', '\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91', "
                  "'\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91 \xe4\xb8\xad', 'm\xc3\xa9mo', 't\xc5\xb1k\xc3\xb6r')"),
              1)
        << Db.Error();
  }
  // The table as it stands, to show a refused statement changed nothing.
  Rows All() { return Computed("SELECT * FROM T ORDER BY K"); }
  Rows Computed(std::string_view sql) {
    TTdbStatement query(Db.Catalog(), Db.Services());
    EXPECT_EQ(PrepareQuery(query, sql), 0) << sql << ": " << Db.Error();
    return ExecuteWith(query);
  }
};

TEST_F(TextStores, WhatThePageHoldsReadsBackExactly) {
  EXPECT_EQ(All(), (Rows{"1|caf\xc3\xa9|\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91|\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91 "
                         "\xe4\xb8\xad|m\xc3\xa9mo|t\xc5\xb1k\xc3\xb6r|"}));
  // A Hungarian text copied into another Hungarian-paged column, and a Western one
  // into the Hungarian column where its letters exist in both pages.
  ASSERT_EQ(Run("UPDATE T SET A = 'ok', H = A"), 1) << Db.Error();
  EXPECT_EQ(Computed("SELECT A, H FROM T"), (Rows{"ok|caf\xc3\xa9|"}));
}

TEST_F(TextStores, LossyStoresAreRefusedAndChangeNothing) {
  const Rows before = All();
  struct Case {
    const char* Sql;
    const char* Named;  // what the message must contain
  } cases[] = {
      {"INSERT INTO T (K, A) VALUES (2, '\xc3\x81rv\xc3\xadzt\xc5\xb1r\xc5\x91')", "column \"A\" cannot hold \"\xc5\xb1\" (U+0171)"},
      {"UPDATE T SET A = 't\xc5\x91'", "column \"A\" cannot hold \"\xc5\x91\" (U+0151)"},
      {"UPDATE T SET A = H", "column \"A\" cannot hold \"\xc5\xb1\" (U+0171)"},
      {"UPDATE T SET H = 'voil\xc3\xa0'", "column \"H\" cannot hold \"\xc3\xa0\" (U+00E0)"},
      {"INSERT INTO T (K, M) VALUES (3, 'n\xc5\x91')", "column \"M\" cannot hold \"\xc5\x91\" (U+0151)"},
      {"UPDATE T SET M = WM", "column \"M\" cannot hold \"\xc5\xb1\" (U+0171)"},
      {"INSERT INTO T (K, A) SELECT K + 10, W FROM T", "column \"A\" cannot hold \"\xc5\xb1\" (U+0171)"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(Run(c.Sql), 0) << c.Sql;
    EXPECT_EQ(Db.Services().GetLastErrorCode(), 44) << c.Sql << ": " << Db.Error();
    EXPECT_NE(Db.Error().find(c.Named), std::string::npos) << c.Sql << ": " << Db.Error();
    EXPECT_EQ(All(), before) << c.Sql;
  }
}

}  // namespace
