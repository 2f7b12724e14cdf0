// The crash tests' workload: a deterministic sequence of units of work over two
// tables, a model of what the database holds after each unit, and the code that
// runs a unit through the engine's call interface and reads the database back.
//
// A unit is either one autocommit step (an SQL statement, or a row edited through
// a cursor and posted) or a transaction of several steps ended by
// TdbSessEndTransaction. Unit U depends only on the seed and on the model state
// after unit U - 1, so any process that knows the seed can compute the state after
// any number of units: the driver that runs them, and the verifier that compares a
// database left behind by a crash with the states it may lawfully hold.
//
// Tables: "h", a heap table with a unique key, a text, a number, a memo, a wide
// memo (kept in the blob file) and a blob, with indexes on the key, the text and
// the number; "p", a B+ organised table (a record id column first) with a key, a
// text and a memo. Every text the workload writes contains kMarker, so that a
// search of the files finds any plaintext.
//
// Relies on: the call interface (TdbCall.h) only.
// Threads: one; the engine's handles are the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashtest {

// What stands in every value the workload writes, in its 8-bit form; in the wide
// memo it is stored as UTF-16.
inline constexpr const char* kMarker = "QXPLAIN";

// How the tables are enciphered: not at all; under a key of their own
// (ENCRYPTION ... PASSWORD ...); or made in a database created with a password,
// with no cipher named (they take the database's).
enum class TCipher { None, Rijndael, Blowfish, Database };

bool ParseCipher(const std::string& Text, TCipher& Cipher);
const char* CipherName(TCipher Cipher);
// The password the database is opened with (empty for TCipher::None).
std::string PasswordOf(TCipher Cipher);

struct TRow {
  std::string Text;    // never empty
  int32_t Number = 0;
  std::string Memo;    // empty: none
  std::string Wide;    // empty: none (UTF-8, ASCII only)
  std::string Blob;    // empty: none; else the type word and at least one byte
  bool operator==(const TRow&) const = default;
};

// What the two tables hold, by key.
struct TState {
  std::map<int32_t, TRow> Heap;
  std::map<int32_t, TRow> Tree;
  bool operator==(const TState&) const = default;
};

enum class TTable { Heap, Tree };

enum class TStepKind {
  Insert,   // INSERT of one row
  Update,   // UPDATE of the rows Keys: Number + 1, new Text and Memo (and Wide)
  Delete,   // DELETE of the rows Keys
  SetBlob,  // the blob of row Keys[0] replaced through a cursor (empty: removed)
};

struct TStep {
  TTable Table = TTable::Heap;
  TStepKind Kind = TStepKind::Insert;
  std::vector<int32_t> Keys;  // Insert: the new key
  TRow Values;                // Insert: the row; Update: Text, Memo, Wide; SetBlob: Blob
};

struct TUnit {
  int64_t No = 0;
  bool Transaction = false;
  std::vector<TStep> Steps;
};

// Unit `No` (from 1) of the workload of `Seed`, given the state after unit No - 1.
TUnit MakeUnit(uint64_t Seed, int64_t No, const TState& Before);
void Apply(const TUnit& Unit, TState& State);
// The states after units 0 (the empty tables) to `Units`, in order.
std::vector<TState> StatesUpTo(uint64_t Seed, int64_t Units);

// The step as the engine gets it: its SQL, or the cursor edit in words.
std::string StepText(const TStep& Step);

// The first difference between two states, for a report ("" when equal).
std::string Difference(const TState& Expected, const TState& Found);

// A session of the call interface on one database.
class TDatabase {
 public:
  TDatabase() = default;
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // Creates the database (a single file when `SingleFile`, else a directory) and
  // the two tables; false with Error() set on failure.
  bool Create(const std::string& Location, bool SingleFile, TCipher Cipher);
  bool Open(const std::string& Location, TCipher Cipher);
  // Runs the unit: true when every step (and the commit) reported success; false
  // when one failed, the transaction then cancelled, with Error() set.
  bool Run(const TUnit& Unit);
  // Reads what both tables hold; false with Error() set when a read fails. A key
  // that appears twice is a failure as well.
  bool Read(TState& State);
  // Deletes the session (closing the database).
  void Close();
  const std::string& Error() const { return FError; }

 private:
  bool Exec(const std::string& Sql);
  bool Step(const TStep& Step);
  bool SetBlob(int32_t Key, const std::string& Blob);
  bool ReadTable(TTable Table, std::map<int32_t, TRow>& Rows);
  bool Failed(const std::string& What, int32_t Result);
  int16_t Cursor(TTable Table);

  int16_t FSess = 0;
  int16_t FHeapCursor = 0;
  std::string FError;
};

}  // namespace crashtest
