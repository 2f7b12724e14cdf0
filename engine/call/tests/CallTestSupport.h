// What the call interface's tests share: a session with a database of its own,
// created and opened through the call interface, and the session's last error.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbCall.h"
#include "TdbSession.h"

namespace tdb::calltest {

using compoundtest::ScratchDir;

inline std::string U8(const std::u16string& s) { return TdbUtf16ToUtf8(s); }

inline std::string LastError(int16_t sess, int16_t* code = nullptr) {
  char message[512];
  int16_t ignored = 0;
  TdbSessGetLastError(sess, code ? code : &ignored, message, sizeof message);
  return message;
}

// Makes a new statement of `sess` (its handle in `stmt`) and prepares `sql` in it
// for `cursorType`, the untyped parameters `params` declared first: 0, or the
// result of the step that failed.
inline int32_t PrepareIn(int16_t sess, const char* sql, int16_t cursorType, int16_t& stmt,
                         std::initializer_list<const char*> params = {}) {
  stmt = TdbSessCreateStatement(sess);
  EXPECT_GT(stmt, 0);
  int32_t result = TdbStmtSetSqlText(stmt, sql);
  for (const char* name : params)
    if (result >= 0) result = TdbStmtAddParam(stmt, name, 0, 0);
  return result < 0 ? result : TdbStmtPrepare(stmt, cursorType);
}

// Runs `sql` through a new statement of `sess`: the result of its execution (or
// of the step that failed); the statement is deleted unless kept.
inline int32_t ExecIn(int16_t sess, const char* sql, int16_t cursorType = 0, int16_t* keep = nullptr) {
  int16_t stmt = 0;
  int32_t result = PrepareIn(sess, sql, cursorType, stmt);
  if (result >= 0) result = TdbStmtExecute(stmt);
  if (keep) *keep = stmt;
  else TdbStmtDelete(stmt);
  return result;
}

// A session with a new, open database of its own.
class Db {
 public:
  explicit Db(const char* name = "herbs.tdbd", bool singleFile = true, bool managed = false) {
    Location = Dir.File(name);
    Sess = TdbSessCreate(Location.c_str());
    EXPECT_GT(Sess, 0);
    EXPECT_EQ(TdbSessCreateDatabase(Sess, Location.c_str(), singleFile ? 1 : 0, managed ? 1 : 0, 0, ""), 0)
        << LastError(Sess);
    EXPECT_EQ(TdbSessOpenDb(Sess, Location.c_str(), "", "", 4096, 0), 0) << LastError(Sess);
  }
  ~Db() { TdbSessDelete(Sess); }
  int32_t Exec(const char* sql, int16_t cursorType = 0, int16_t* keep = nullptr) {
    return ExecIn(Sess, sql, cursorType, keep);
  }
  int16_t OpenHerbs() {
    EXPECT_EQ(Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER)"), 0) << LastError(Sess);
    // Creating it may have left it open, as a caller finds first.
    int16_t rltn = TdbSessFindRltnHdl(Sess, "herbs");
    if (rltn == 0) rltn = TdbSessOpenTable(Sess, "herbs", "", 0);
    EXPECT_GT(rltn, 0) << LastError(Sess);
    return rltn;
  }

  ScratchDir Dir;
  std::string Location;
  int16_t Sess = 0;
};

// A second session on a database that exists: what a fresh reader sees.
struct Reopened {
  explicit Reopened(const std::string& location) {
    Sess = TdbSessCreate(location.c_str());
    EXPECT_EQ(TdbSessOpenDb(Sess, location.c_str(), "", "", 4096, 0), 0) << LastError(Sess);
  }
  ~Reopened() { TdbSessDelete(Sess); }
  int16_t Sess = 0;
};

}  // namespace tdb::calltest
