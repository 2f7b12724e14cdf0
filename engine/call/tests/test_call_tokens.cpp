// Session procedures around statements, across the C boundary: an SQL text
// split into the scanner's tokens (whole, or the tokens of a selection), and a
// running statement stopped by a break request, from this thread beforehand or
// from another thread while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "CallTestSupport.h"

namespace tdb {
namespace {

using namespace calltest;
using ::testing::HasSubstr;

TEST(CallTokens, TextsSplitIntoTheScannersTokens) {
  Db db;
  struct Case {
    const char* Text;
    int32_t Start, Length;  // -1: the whole text
    int16_t Count;
    const char* Tokens;
  };
  const Case cases[] = {
      {"nev LIKE 'Zs%' AND db >= 3", -1, 0, 7, "nev\nLIKE\n'Zs%'\nAND\ndb\n>=\n3\n"},
      {"a /* megjegyzés */ + \"b c\"", -1, 0, 3, "a\n+\n\"b c\"\n"},
      {"SELECT * FROM t; DROP TABLE t", -1, 0, 8, "SELECT\n*\nFROM\nt\n;\nDROP\nTABLE\nt\n"},
      {"", -1, 0, 0, ""},
      {"nev LIKE 'Zs%' AND db >= 3", 4, 10, 2, "LIKE\n'Zs%'\n"},  // bytes 4 to 13
      {"nev LIKE 'Zs%' AND db >= 3", 5, 0, 1, "LIKE\n"},         // the token at a place
      {"'árvíztűrő' + 1", 16, 1, 1, "+\n"},                      // byte places past wide letters
  };
  for (const Case& c : cases) {
    char tokens[256] = "x";
    const int16_t count = c.Start < 0 ? TdbSessTokenize(db.Sess, c.Text, tokens, sizeof tokens)
                                      : TdbSessTokenizeSelection(db.Sess, c.Text, c.Start, c.Length, tokens,
                                                                 sizeof tokens);
    EXPECT_EQ(count, c.Count) << c.Text << " " << LastError(db.Sess);
    EXPECT_STREQ(tokens, c.Tokens) << c.Text;
  }
  char tokens[64];
  EXPECT_EQ(TdbSessTokenizeSelection(db.Sess, "a + b", 6, 1, tokens, sizeof tokens), -5);
  EXPECT_EQ(TdbSessTokenizeSelection(db.Sess, "a + b", 0, -1, tokens, sizeof tokens), -5);
  // A text the scanner refuses: its error and where it stands.
  EXPECT_EQ(TdbSessTokenize(db.Sess, "a + 'never closed", tokens, sizeof tokens), -7);
  int16_t code = 0;
  EXPECT_NE(LastError(db.Sess, &code), "");
  EXPECT_LT(code, 0);
  // Cut to the buffer, whole characters only.
  char small[6];
  EXPECT_EQ(TdbSessTokenize(db.Sess, "alpha beta", small, sizeof small), 2);
  EXPECT_STREQ(small, "alpha");
}

// A query that reads many rows: a join of a table with itself.
constexpr const char* kLongQuery = "SELECT COUNT(*) FROM szamok a, szamok b WHERE a.n < b.n";

// Runs the query: its execution's result and, when it failed, the engine's
// message (read before the statement goes, as deleting it clears the message).
std::pair<int32_t, std::string> RunQuery(Db& db, int16_t* code = nullptr) {
  int16_t stmt = 0;
  const int32_t result = db.Exec(kLongQuery, 0, &stmt);
  std::string message = LastError(db.Sess, code);
  if (result >= 0) {
    char count[32] = "";
    TdbStmtGetResultText(stmt, 1, 1, count, sizeof count);
    message = count;
  }
  TdbStmtDelete(stmt);
  return {result, message};
}

void MakeNumbers(Db& db, int rows) {
  ASSERT_EQ(db.Exec("CREATE TABLE szamok (n INTEGER)"), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbSessBeginTransaction(db.Sess), 0);
  for (int i = 1; i <= rows; ++i)
    ASSERT_EQ(db.Exec(("INSERT INTO szamok VALUES (" + std::to_string(i) + ")").c_str()), 1);
  ASSERT_EQ(TdbSessEndTransaction(db.Sess), 0);
}

TEST(CallBreak, ARequestedBreakStopsTheNextStatementOnce) {
  Db db;
  MakeNumbers(db, 50);
  ASSERT_EQ(TdbEnableBreak(db.Sess, 1), 0);
  int16_t code = 0;
  EXPECT_EQ(RunQuery(db, &code), std::make_pair(-60, std::string("Operation canceled")));
  EXPECT_EQ(code, -114);
  EXPECT_EQ(RunQuery(db), std::make_pair(0, std::string("1225"))) << "the request is taken by the statement it stopped";
  // A request withdrawn before any statement took it stops nothing.
  ASSERT_EQ(TdbEnableBreak(db.Sess, 1), 0);
  ASSERT_EQ(TdbEnableBreak(db.Sess, 0), 0);
  EXPECT_EQ(RunQuery(db), std::make_pair(0, std::string("1225")));
  for (int16_t invalid : {int16_t(0), int16_t(-3), int16_t(101)}) EXPECT_EQ(TdbEnableBreak(invalid, 1), -105);
}

TEST(CallBreak, AnotherThreadStopsARunningStatement) {
  Db db;
  MakeNumbers(db, 3000);  // four and a half million pairs: seconds without a break
  std::atomic<bool> done{false};
  std::thread breaker([&] {
    // Asks once the statement is under way, and again until it has stopped (on
    // a slow machine the first request may come before it began: the statement
    // takes it just the same).
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      TdbEnableBreak(db.Sess, 1);
    }
  });
  const auto [result, message] = RunQuery(db);
  done = true;
  breaker.join();
  TdbEnableBreak(db.Sess, 0);
  EXPECT_EQ(result, -60);
  EXPECT_EQ(message, "Operation canceled");
  // The table is neither locked nor changed.
  EXPECT_EQ(db.Exec("INSERT INTO szamok VALUES (0)"), 1) << LastError(db.Sess);
}

}  // namespace
}  // namespace tdb
