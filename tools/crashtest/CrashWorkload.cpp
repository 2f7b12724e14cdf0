// The crash tests' workload: units, their model and their run through the call
// interface. See CrashWorkload.h.
#include "CrashWorkload.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "CrashRandom.h"
#include "TdbCall.h"

namespace crashtest {

namespace {

// Passed as the cache size on every open of the database, in Create and Open alike, so the run
// that writes and the run that reads use the same setting.
constexpr int32_t kCacheSizeKB = 4096;
constexpr int16_t kHeapBlobField = 6;  // h: k, v, n, m, w, b
// Inserts are chosen only while a table holds fewer rows than this. Each insert adds one row, so
// no table grows past 48.
constexpr size_t kMaxRows = 48;


// A text of `Length` characters that starts with the marker and names its unit:
// letters, digits and blanks only, so that it needs no quoting and no code page.
std::string Text(TRandom& Random, int64_t Unit, size_t Length) {
  // Every text begins with the marker, the unit number and an "x" that ends the number. For unit
  // 12 the prefix is the marker followed by "12x", and random characters fill the rest.
  std::string S = std::string(kMarker) + std::to_string(Unit) + "x";
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (S.size() < Length) S += kChars[Random.Below(sizeof kChars - 1)];
  // A Length shorter than the prefix cuts the prefix itself. A Length of 0 still gives one
  // character.
  S.resize(std::max(Length, size_t(1)));
  if (S.back() == ' ') S.back() = 'z';  // a trailing blank may be cut from a string column
  return S;
}

std::string Memo(TRandom& Random, int64_t Unit) {
  // A quarter of memos are empty. Literal sends an empty string as NULL, so in the model an empty
  // string stands for a NULL column.
  if (Random.OneIn(4)) return "";
  // Short ones in one block, long ones over several.
  return Text(Random, Unit, Random.OneIn(2) ? Random.Between(20, 200) : Random.Between(200, 1600));
}

// A third of wide texts are empty. Only h rows carry one, since p has no w column.
std::string Wide(TRandom& Random, int64_t Unit) {
  return Random.OneIn(3) ? "" : Text(Random, Unit, Random.Between(10, 500));
}

// A blob: its type word, the marker and random bytes (zeros among them).
std::string Blob(TRandom& Random, int64_t Unit) {
  // A fifth of blobs are empty. Setting one clears the blob in the model.
  if (Random.OneIn(5)) return "";
  // The first two bytes are the type word, low byte first: a value from 1 to 9, then a zero byte.
  // ReadTable puts the same two bytes in front of the blob it reads, so the two compare equal.
  std::string B = {char(Random.Between(1, 9)), 0};
  B += std::string(kMarker) + std::to_string(Unit);
  const uint32_t Length = Random.OneIn(2) ? Random.Between(1, 400) : Random.Between(400, 3000);
  for (uint32_t I = 0; I < Length; ++I) B += char(Random.Below(256));
  return B;
}

// Draws up to Count distinct keys without replacement, then sorts them. A table with fewer rows
// gives fewer keys, and an empty table gives none, which MakeUnit then drops. Without distinct
// keys an update would add 1 twice in the model but only once in SQL.
std::vector<int32_t> PickKeys(TRandom& Random, const std::map<int32_t, TRow>& Rows, uint32_t Count) {
  std::vector<int32_t> Keys;
  for (const auto& [Key, Row] : Rows) Keys.push_back(Key);
  std::vector<int32_t> Picked;
  for (uint32_t I = 0; I < Count && !Keys.empty(); ++I) {
    const size_t At = Random.Below(Keys.size());
    Picked.push_back(Keys[At]);
    Keys.erase(Keys.begin() + long(At));
  }
  std::sort(Picked.begin(), Picked.end());
  return Picked;
}

// Changes the model as the engine is expected to change the tables. An insert replaces the whole
// row, leaving it with no blob. An update adds 1 to n and keeps the blob. Rows.at requires each
// key to exist, which holds because the keys were picked from this same state.
void ApplyStep(const TStep& Step, TState& State) {
  std::map<int32_t, TRow>& Rows = Step.Table == TTable::Heap ? State.Heap : State.Tree;
  switch (Step.Kind) {
    case TStepKind::Insert: Rows[Step.Keys[0]] = Step.Values; break;
    case TStepKind::Update:
      for (int32_t Key : Step.Keys) {
        TRow& Row = Rows.at(Key);
        Row.Number += 1;
        Row.Text = Step.Values.Text;
        Row.Memo = Step.Values.Memo;
        Row.Wide = Step.Values.Wide;
      }
      break;
    case TStepKind::Delete:
      for (int32_t Key : Step.Keys) Rows.erase(Key);
      break;
    case TStepKind::SetBlob: Rows.at(Step.Keys[0]).Blob = Step.Values.Blob; break;
  }
}

// Three steps in four go to h. Roll decides the kind. From 0 to 34 it inserts, unless the table is
// full, in which case the update branch takes it. From 35 to 64 it updates, and from 65 to 81 it
// deletes. From 82 to 99 it sets a blob on h, but deletes on p, which has no blob column. A table
// under six rows always gets an insert.
TStep MakeStep(TRandom& Random, int64_t No, int32_t Index, const TState& State) {
  TStep Step;
  Step.Table = Random.OneIn(4) ? TTable::Tree : TTable::Heap;
  const bool Heap = Step.Table == TTable::Heap;
  const std::map<int32_t, TRow>& Rows = Heap ? State.Heap : State.Tree;
  const uint32_t Roll = Random.Below(100);
  if (Rows.size() < 6 || (Roll < 35 && Rows.size() < kMaxRows)) {
    Step.Kind = TStepKind::Insert;
    // The step index stays below 5, so unit numbers times 16 keep every unit's keys apart, and a
    // deleted key is never reused. Unit 7, step 2 gives key 114.
    Step.Keys = {int32_t(No * 16 + Index)};
    // At most 58 characters, within v's VARCHAR(60).
    Step.Values.Text = Text(Random, No, Random.Between(10, 58));
    Step.Values.Number = int32_t(Random.Below(1000));
    Step.Values.Memo = Memo(Random, No);
    if (Heap) Step.Values.Wide = Wide(Random, No);
  } else if (Roll < 65) {
    Step.Kind = TStepKind::Update;
    // Updates 1 to 3 rows. Number is not set here, because ApplyStep and the SQL both add 1 to the
    // stored value.
    Step.Keys = PickKeys(Random, Rows, uint32_t(Random.Between(1, 3)));
    Step.Values.Text = Text(Random, No, Random.Between(10, 58));
    Step.Values.Memo = Memo(Random, No);
    if (Heap) Step.Values.Wide = Wide(Random, No);
  } else if (Roll < 82 || !Heap) {
    Step.Kind = TStepKind::Delete;
    // Deletes 1 or 2 rows.
    Step.Keys = PickKeys(Random, Rows, uint32_t(Random.Between(1, 2)));
  } else {
    Step.Kind = TStepKind::SetBlob;
    Step.Keys = PickKeys(Random, Rows, 1);
    Step.Values.Blob = Blob(Random, No);
  }
  return Step;
}

// Quotes with no escaping. This relies on Text producing only letters, digits and blanks.
std::string Literal(const std::string& Text) { return Text.empty() ? "NULL" : "'" + Text + "'"; }

// Keys 1, 5 and 9 give "1, 5, 9".
std::string KeyList(const std::vector<int32_t>& Keys) {
  std::string S;
  for (int32_t Key : Keys) S += (S.empty() ? "" : ", ") + std::to_string(Key);
  return S;
}

// Builds the statement for a step. Only h gets a w value. A blob step has no SQL and yields "",
// and Step never passes it to Exec.
std::string Sql(const TStep& Step) {
  const bool Heap = Step.Table == TTable::Heap;
  const std::string Name = Heap ? "h" : "p";
  const TRow& V = Step.Values;
  switch (Step.Kind) {
    case TStepKind::Insert:
      return "INSERT INTO " + Name + (Heap ? " (k, v, n, m, w) VALUES (" : " (k, v, n, m) VALUES (") +
             std::to_string(Step.Keys[0]) + ", " + Literal(V.Text) + ", " + std::to_string(V.Number) + ", " +
             Literal(V.Memo) + (Heap ? ", " + Literal(V.Wide) : "") + ")";
    case TStepKind::Update:
      return "UPDATE " + Name + " SET n = n + 1, v = " + Literal(V.Text) + ", m = " + Literal(V.Memo) +
             (Heap ? ", w = " + Literal(V.Wide) : "") + " WHERE k IN (" + KeyList(Step.Keys) + ")";
    case TStepKind::Delete: return "DELETE FROM " + Name + " WHERE k IN (" + KeyList(Step.Keys) + ")";
    case TStepKind::SetBlob: break;
  }
  return "";
}

}  // namespace

// The one-line description of a step for messages. SQL is cut to 160 characters, and a blob step
// is given by its key and size.
std::string StepText(const TStep& Step) {
  if (Step.Kind != TStepKind::SetBlob) return Sql(Step).substr(0, 160);
  return "the blob of h row " + std::to_string(Step.Keys[0]) + " set to " + std::to_string(Step.Values.Blob.size()) +
         " bytes through a cursor";
}

namespace {

// Gives lengths and only the first 24 characters of the text, which keeps a mismatch message
// short.
std::string Describe(const TRow& Row) {
  std::ostringstream S;
  S << "text " << Row.Text.size() << " '" << Row.Text.substr(0, 24) << "', number " << Row.Number << ", memo "
    << Row.Memo.size() << ", wide " << Row.Wide.size() << ", blob " << Row.Blob.size();
  return S.str();
}

// Returns only the first difference. Rows missing or changed come first, in key order, then rows
// that should not exist. An empty string means the tables match.
std::string TableDifference(const char* Name, const std::map<int32_t, TRow>& Expected,
                            const std::map<int32_t, TRow>& Found) {
  for (const auto& [Key, Row] : Expected) {
    auto It = Found.find(Key);
    if (It == Found.end()) return std::string(Name) + ": row " + std::to_string(Key) + " missing";
    if (!(It->second == Row))
      return std::string(Name) + ": row " + std::to_string(Key) + " holds " + Describe(It->second) + " instead of " +
             Describe(Row);
  }
  for (const auto& [Key, Row] : Found)
    if (!Expected.count(Key)) return std::string(Name) + ": row " + std::to_string(Key) + " should not be there";
  return "";
}

}  // namespace

// An unknown name returns false and leaves Cipher as it was.
bool ParseCipher(const std::string& Text, TCipher& Cipher) {
  static const std::pair<const char*, TCipher> kNames[] = {{"none", TCipher::None},
                                                           {"rijndael", TCipher::Rijndael},
                                                           {"blowfish", TCipher::Blowfish},
                                                           {"database", TCipher::Database}};
  for (const auto& [Name, Value] : kNames)
    if (Text == Name) {
      Cipher = Value;
      return true;
    }
  return false;
}

// "?" is returned only for a value outside the four named ones.
const char* CipherName(TCipher Cipher) {
  switch (Cipher) {
    case TCipher::None: return "none";
    case TCipher::Rijndael: return "rijndael";
    case TCipher::Blowfish: return "blowfish";
    case TCipher::Database: return "database";
  }
  return "?";
}

// Every cipher except none uses the same fixed password, so Open can find the password Create used
// from the cipher alone.
std::string PasswordOf(TCipher Cipher) { return Cipher == TCipher::None ? "" : "Crash-Proof-7"; }

// The generator is seeded from Seed and No only. Given the same prior state, a verifier can
// therefore rebuild any unit. A third of units are transactions of 2 to 5 steps, and the rest have
// one step. Steps with no keys are dropped, so a unit may end up with no steps. The local State
// advances after each step, so later steps see rows that earlier steps in the same unit inserted
// or deleted.
TUnit MakeUnit(uint64_t Seed, int64_t No, const TState& Before) {
  TRandom Random(Seed * 0x100000001B3ull ^ uint64_t(No) * 0xC2B2AE3D27D4EB4Full);
  TUnit Unit;
  Unit.No = No;
  Unit.Transaction = Random.OneIn(3);
  const int32_t Steps = Unit.Transaction ? int32_t(Random.Between(2, 5)) : 1;
  TState State = Before;
  for (int32_t I = 0; I < Steps; ++I) {
    TStep Step = MakeStep(Random, No, I, State);
    if (Step.Keys.empty()) continue;
    ApplyStep(Step, State);
    Unit.Steps.push_back(std::move(Step));
  }
  return Unit;
}

void Apply(const TUnit& Unit, TState& State) {
  for (const TStep& Step : Unit.Steps) ApplyStep(Step, State);
}

// Returns Units + 1 states. States[0] is empty and States[n] follows units 1 to n, so Units = 3
// gives four states.
std::vector<TState> StatesUpTo(uint64_t Seed, int64_t Units) {
  std::vector<TState> States(1);
  for (int64_t No = 1; No <= Units; ++No) {
    TState Next = States.back();
    Apply(MakeUnit(Seed, No, States.back()), Next);
    States.push_back(std::move(Next));
  }
  return States;
}

// p is compared only when h matches.
std::string Difference(const TState& Expected, const TState& Found) {
  std::string D = TableDifference("h", Expected.Heap, Found.Heap);
  return D.empty() ? TableDifference("p", Expected.Tree, Found.Tree) : D;
}

// ---------------------------------------------------------------------------
// The engine side.

TDatabase::~TDatabase() { Close(); }

// Always returns false, so callers can return its result directly. The engine's last error is read
// only when a session exists, and its code is shown negated.
bool TDatabase::Failed(const std::string& What, int32_t Result) {
  char Message[1024] = "";
  int16_t Code = 0;
  if (FSess > 0) TdbSessGetLastError(FSess, &Code, Message, sizeof Message);
  FError = What + ": result " + std::to_string(Result) + " (" + TdbErrorText(int16_t(Result)) + "), engine error " +
           std::to_string(-Code) + ": " + Message;
  return false;
}

// Creates a statement for each call and stops at the first negative result. The statement is
// deleted on every path after it is created.
bool TDatabase::Exec(const std::string& Sql) {
  const int16_t Stmt = TdbSessCreateStatement(FSess);
  if (Stmt <= 0) return Failed("statement", Stmt);
  int32_t Result = TdbStmtSetSqlText(Stmt, Sql.c_str());
  if (Result >= 0) Result = TdbStmtPrepare(Stmt, 0);
  if (Result >= 0) Result = TdbStmtExecute(Stmt);
  // Failed runs only on failure and reads the session's last error before the statement is
  // deleted.
  bool Ok = Result >= 0 || Failed(Sql.substr(0, 80), Result);
  TdbStmtDelete(Stmt);
  return Ok;
}

// The database cipher is given when the database is created. Rijndael and Blowfish instead encrypt
// each table through an ENCRYPTION clause. p gets an AUTOINC column first, which is why ReadTable
// starts p at field 2. The chain of Exec calls stops at the first failure.
bool TDatabase::Create(const std::string& Location, bool SingleFile, TCipher Cipher) {
  FSess = TdbSessCreate(Location.c_str());
  if (FSess <= 0) return Failed("session", FSess);
  const bool DatabaseCipher = Cipher == TCipher::Database;
  const std::string Password = PasswordOf(Cipher);
  int16_t Result = TdbSessCreateDatabase(FSess, Location.c_str(), SingleFile ? 1 : 0, DatabaseCipher ? 1 : 0,
                                         DatabaseCipher ? 6 : 0, DatabaseCipher ? Password.c_str() : "");
  if (Result < 0) return Failed("create database", Result);
  Result = TdbSessOpenDb(FSess, Location.c_str(), "", Password.c_str(), kCacheSizeKB, 0);
  if (Result < 0) return Failed("open database", Result);
  std::string Options;
  if (Cipher == TCipher::Rijndael || Cipher == TCipher::Blowfish)
    Options = std::string(" ENCRYPTION ") + (Cipher == TCipher::Rijndael ? "Rijndael" : "Blowfish") +
              " PASSWORD '" + Password + "'";
  return Exec("CREATE TABLE h" + Options +
              " (k INTEGER NOT NULL, v VARCHAR(60), n INTEGER, m LONGVARCHAR, w LONGVARWCHAR, b LONGVARBINARY, "
              "PRIMARY KEY (k))") &&
         Exec("CREATE INDEX hv ON h (v)") && Exec("CREATE INDEX hn ON h (n)") &&
         Exec("CREATE TABLE p" + Options +
              " (\"_XXX\" AUTOINC, k INTEGER NOT NULL, v VARCHAR(60), n INTEGER, m LONGVARCHAR, UNIQUE (k))") &&
         Exec("CREATE INDEX pv ON p (v)");
}

// Tables the open did not already open are opened here with the cipher's password, which is empty
// for none.
bool TDatabase::Open(const std::string& Location, TCipher Cipher) {
  FSess = TdbSessCreate(Location.c_str());
  if (FSess <= 0) return Failed("session", FSess);
  const std::string Password = PasswordOf(Cipher);
  const int16_t Result = TdbSessOpenDb(FSess, Location.c_str(), "", Password.c_str(), kCacheSizeKB, 0);
  if (Result < 0) return Failed("open database", Result);
  // A managed database opened its tables with its key; an unmanaged one's are
  // opened with the key of their own.
  for (const char* Table : {"h", "p"})
    if (TdbSessFindRltnHdl(FSess, Table) <= 0)
      if (const int16_t Rltn = TdbSessOpenTable(FSess, Table, Password.c_str(), 0); Rltn <= 0)
        return Failed(std::string("open table ") + Table, Rltn);
  return true;
}

// Uses the session's open handle for the table, or opens the table with an empty password. A zero
// handle becomes -1 so that callers get a nonzero failure code. On success it returns the handle
// of a new cursor, which the caller must delete.
int16_t TDatabase::Cursor(TTable Table) {
  const char* Name = Table == TTable::Heap ? "h" : "p";
  int16_t Rltn = TdbSessFindRltnHdl(FSess, Name);
  if (Rltn <= 0) Rltn = TdbSessOpenTable(FSess, Name, "", 0);
  if (Rltn <= 0) return Rltn ? Rltn : int16_t(-1);
  return TdbTableCreate(Rltn, "crashtest");
}

// The h cursor is created on first use and kept until Close. The locate must report exactly one
// row. Once the edit has begun, a failed set or confirm is recorded and the edit is then
// cancelled.
bool TDatabase::SetBlob(int32_t Key, const std::string& Blob) {
  if (FHeapCursor <= 0) FHeapCursor = Cursor(TTable::Heap);
  if (FHeapCursor <= 0) return Failed("cursor", FHeapCursor);
  const std::string Where = "k = " + std::to_string(Key);
  int32_t Result = TdbTableLocateRec3(FHeapCursor, Where.c_str(), 5);
  if (Result != 1) return Failed("locate " + Where, Result);
  if ((Result = TdbTableEdit(FHeapCursor)) < 0) return Failed("edit", Result);
  Result = TdbTableSetBlob(FHeapCursor, kHeapBlobField, Blob.data(), int32_t(Blob.size()));
  if (Result >= 0) Result = TdbTableEditConfirm(FHeapCursor);
  if (Result >= 0) return true;
  Failed("set blob of " + Where, Result);
  TdbTableEditCancel(FHeapCursor);
  return false;
}

bool TDatabase::Step(const TStep& Step) {
  return Step.Kind == TStepKind::SetBlob ? SetBlob(Step.Keys[0], Step.Values.Blob) : Exec(Sql(Step));
}

// Clears FError so that no message from an earlier unit remains. A single step runs outside a
// transaction, and a unit with no steps succeeds. In a transaction, the first failing step cancels
// the whole unit, and that step's error is kept.
bool TDatabase::Run(const TUnit& Unit) {
  FError.clear();
  if (!Unit.Transaction) return Unit.Steps.empty() || Step(Unit.Steps[0]);
  int16_t Result = TdbSessBeginTransaction(FSess);
  if (Result < 0) return Failed("begin transaction", Result);
  for (const TStep& S : Unit.Steps)
    if (!Step(S)) {
      TdbSessCancelTransaction(FSess);
      return false;
    }
  Result = TdbSessEndTransaction(FSess);
  return Result >= 0 || Failed("end transaction", Result);
}

// Reads the whole table into Rows by moving to the first row and then one row at a time, Count
// times. TDrop deletes the cursor on every return.
bool TDatabase::ReadTable(TTable Table, std::map<int32_t, TRow>& Rows) {
  const bool Heap = Table == TTable::Heap;
  const int16_t T = Cursor(Table);
  if (T <= 0) return Failed(Heap ? "cursor on h" : "cursor on p", T);
  struct TDrop {
    int16_t T;
    ~TDrop() { TdbTableDelete(T); }
  } Drop{T};
  const int32_t Count = TdbTableGetRowCount(T);
  if (Count < 0) return Failed("row count", Count);
  const int16_t First = Heap ? 1 : 2;  // p's record id column comes first
  std::vector<char> Buffer(1 << 16);
  // Any result other than 0 that is not negative gives an empty string but still counts as
  // success.
  auto FieldText = [&](int16_t FieldNo, std::string& Out) {
    const int16_t R = TdbTableGetFieldText(T, FieldNo, Buffer.data(), int32_t(Buffer.size()));
    Out = R == 0 ? Buffer.data() : "";
    return R >= 0 || Failed("field " + std::to_string(FieldNo), R);
  };
  // Reads a memo or blob whole, using its reported size. An empty value returns at once with Out
  // empty.
  auto Value = [&](int16_t FieldNo, std::string& Out) {
    int16_t Type = 0;
    const int32_t Size = TdbTableInitGetBlob(T, FieldNo, -1, &Type);
    if (Size < 0) return Failed("value of field " + std::to_string(FieldNo), Size);
    Out.assign(size_t(Size), '\0');
    if (Size == 0) return true;  // nothing to transfer
    const int32_t Got = TdbTablePerformGetBlob(T, Out.data(), Size);
    if (Got != Size) return Failed("value of field " + std::to_string(FieldNo), Got);
    // A blob handed over whole starts with its type word.
    if (FieldNo == kHeapBlobField && Heap) Out = std::string{char(Type & 0xFF), char(Type >> 8)} + Out;
    return true;
  };
  for (int32_t I = 0; I < Count; ++I) {
    const int16_t Moved = I == 0 ? TdbTableFirst(T) : TdbTableMoveBy(T, 1);
    if (Moved < 0) return Failed("row " + std::to_string(I + 1) + " of " + std::to_string(Count), Moved);
    std::string Key, Number;
    TRow Row;
    if (!FieldText(First, Key) || !FieldText(First + 1, Row.Text) || !FieldText(First + 2, Number) ||
        !Value(First + 3, Row.Memo))
      return false;
    if (Heap) {
      // Field 5 is w. Its length is clipped to one less than the buffer.
      const int32_t Length = TdbTableGetWideBlob(T, 5, Buffer.data(), int32_t(Buffer.size()));
      if (Length < 0) return Failed("wide memo", Length);
      Row.Wide.assign(Buffer.data(), size_t(std::min<int32_t>(Length, int32_t(Buffer.size()) - 1)));
      if (!Value(kHeapBlobField, Row.Blob)) return false;
    }
    // atoi turns empty text into 0, so a NULL n reads as 0.
    Row.Number = std::atoi(Number.c_str());
    const int32_t K = std::atoi(Key.c_str());
    // A key seen twice fails the read instead of overwriting the earlier row.
    if (!Rows.emplace(K, Row).second) {
      FError = std::string(Heap ? "h" : "p") + ": key " + Key + " appears twice";
      return false;
    }
  }
  return true;
}

// State is reset first. p is read only if h was read without failure.
bool TDatabase::Read(TState& State) {
  State = TState();
  return ReadTable(TTable::Heap, State.Heap) && ReadTable(TTable::Tree, State.Tree);
}

// The cursor is deleted before the session. Both handles are reset to 0, so when the destructor
// follows an explicit Close it does nothing.
void TDatabase::Close() {
  if (FHeapCursor > 0) TdbTableDelete(FHeapCursor);
  FHeapCursor = 0;
  if (FSess > 0) TdbSessDelete(FSess);
  FSess = 0;
}

}  // namespace crashtest
