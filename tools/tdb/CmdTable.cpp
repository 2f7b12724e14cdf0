// `tdb table`: list the tables of a database, describe one, dump its records and
// check it. A database is a single-file database (a container) or a directory;
// in a directory, table names are found without regard to case. Tables are opened
// read-only; expressions (defaults, computed columns, checks) are shown by their
// source and never evaluated.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <vector>

#include "TdbBaseTable.h"
#include "TdbCommon.h"
#include "TdbTool.h"
#include "dwCompoundFile.h"

namespace tdbtool {

namespace {

using namespace tdb;

// Keeps an expression's source for display; evaluating it is an error.
class TShownCalculation : public TTdbCalculation {
 public:
  // Hands the source text to the base class and keeps the syntax kind, so the column's expression
  // can be listed as written while nothing is ever compiled.
  TShownCalculation(TTdbExpressionSyntax Kind, std::u16string_view Source)
      : TTdbCalculation(std::u16string(Source)), FKind(Kind) {}
  TTdbExpressionSyntax GetKind() const override { return FKind; }
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TShownCalculation>(*this); }
  void Prepare(uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  // Two calculations count as the same when their source text matches; the syntax kind is not
  // compared.
  bool IsSame(const TTdbCalculation& Other) const override { return Other.GetSource() == FSource; }
  // Both Calculate overloads throw, so any attempt to compute a default or computed column
  // surfaces as an engine error instead of a made-up value.
  void Calculate(TTdbDataValue&) override { throw ETdbEngine(9999, {}); }
  void Calculate(uint8_t, const uint8_t*, TTdbDataValue&) override { throw ETdbEngine(9999, {}); }

 private:
  TTdbExpressionSyntax FKind;
};

// Counterpart of TShownCalculation for check conditions: it keeps the source and kind, and every
// Evaluate overload throws.
class TShownCondition : public TTdbCondition {
 public:
  TShownCondition(TTdbExpressionSyntax Kind, std::u16string_view Source)
      : TTdbCondition(std::u16string(Source)), FKind(Kind) {}
  TTdbExpressionSyntax GetSyntax() const override { return FKind; }
  std::unique_ptr<TTdbCondition> Clone() const override { return std::make_unique<TShownCondition>(*this); }
  void Prepare(const TTdbRltnIdxSet&, uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate() override { throw ETdbEngine(9999, {}); }
  bool Evaluate(const TTdbRltnIdxSet&) override { throw ETdbEngine(9999, {}); }
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override { return 255; }
  bool Evaluate(uint8_t, const uint8_t*) override { throw ETdbEngine(9999, {}); }

 private:
  TTdbExpressionSyntax FKind;
};

std::string U8(const std::u16string& S) { return TdbUtf16ToUtf8(S); }

// Compares on a lower-cased copy, so "DATAS.TDBT", "Datas.tdbt" and "x.Dat" all qualify; the name
// must be longer than five characters, so a bare ".tdbt" is not taken.
bool HasTableExtension(const std::string& Name) {
  std::string Lower = Name;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  return Lower.size() > 5 && (Lower.ends_with(".tdbt") || Lower.ends_with(".dat"));
}

// Takes both strings by value, so lower-casing them never changes the caller's strings.
bool SameName(std::string A, std::string B) {
  auto Lower = [](std::string& S) {
    std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  };
  Lower(A);
  Lower(B);
  return A == B;
}

// An open database: its file system and the names of its table files.
class TDatabase {
 public:
  // A directory is scanned for regular files with a table extension; anything else must be a
  // single-file database, which is opened and whose non-directory entries are filtered the same
  // way. Any other path throws EInOutError before a container is created.
  explicit TDatabase(const std::string& Path) : FPath(Path) {
    std::u16string Name = TdbUtf8ToUtf16(Path);
    if (std::filesystem::is_directory(Path)) {
      for (const auto& Entry : std::filesystem::directory_iterator(Path))
        if (Entry.is_regular_file() && HasTableExtension(Entry.path().filename().string()))
          FTables.push_back(Entry.path().filename().string());
    } else {
      if (!TdwCompoundFileIntf::IsCompoundFile(Name))
        throw EInOutError(TdbUtf8ToUtf16(Path + " is neither a directory nor a single-file database"), 0);
      FContainer = std::make_unique<TdwCompoundFileIntf>(Name);
      FContainer->Open();
      TdwFindFileRec Rec;
      for (bool Found = FContainer->FindFirstFile(u"*", faAnyFile, Rec); Found; Found = FContainer->FindNextFile(Rec))
        if (!(Rec.Attr & faDirectory) && HasTableExtension(U8(Rec.Name))) FTables.push_back(U8(Rec.Name));
      // The search handle is released once the loop has run past the last entry.
      FContainer->FindFileClose(Rec);
    }
    // Sorting makes ls output stable, and TableFile takes the first case-insensitive match in this
    // order.
    std::sort(FTables.begin(), FTables.end());
  }
  // Close errors are swallowed because an exception leaving a destructor, for example during
  // unwinding from a failed command, would end the program.
  ~TDatabase() {
    try {
      if (FContainer) FContainer->Close();
    } catch (...) {
    }
  }
  const std::vector<std::string>& Tables() const { return FTables; }
  // Where a session that uses the table keeps its redo log: beside the table file,
  // or beside the container under the container's name, "!" and the table's.
  std::string RedoLogOf(const std::u16string& TableFile, int16_t Level) const {
    // Example: container /db/shop.tdbd and table DATAS.TDBT give the base /db/shop!DATAS; in a
    // directory, /db/DATAS.TDBT gives /db/DATAS.
    const std::filesystem::path Table(U8(TableFile));
    const std::filesystem::path Base =
        FContainer ? std::filesystem::path(FPath).parent_path() /
                         (std::filesystem::path(FPath).stem().string() + "!" + Table.stem().string())
                   : Table.parent_path() / Table.stem();
    // A table counts as a relation table when its name contains "!rel_" or its extension is .rel
    // in any case; this flag and the level are passed to TdbTableFileName.
    const bool Rel = Table.string().find("!rel_") != std::string::npos || SameName(Table.extension().string(), ".rel");
    return U8(TdbTableFileName(TdbUtf8ToUtf16(Base.string()), Level, Rel, tfkRedo));
  }
  // All table I/O goes through this: the container when one is open, otherwise the operating
  // system's file system held in FOs.
  TdwFileSystem& FileSystem() { return FContainer ? static_cast<TdwFileSystem&>(*FContainer) : FOs; }
  // The table's file name as the file system takes it: "Datas", "datas.tdbt" and
  // "DATAS.TDBT" all name the file DATAS.TDBT.
  std::u16string TableFile(const std::string& Table) const {
    // A container entry is returned as its bare name; a directory entry is joined to the directory
    // path. When no file matches, ETdbEngine is thrown with the requested table name.
    for (const std::string& File : FTables)
      if (SameName(File, Table) || SameName(File, Table + ".tdbt") || SameName(File, Table + ".dat"))
        return TdbUtf8ToUtf16(FContainer ? File : (std::filesystem::path(FPath) / File).string());
    throw ETdbEngine(37, {TdbUtf8ToUtf16(Table)});
  }

 private:
  std::string FPath;
  std::vector<std::string> FTables;
  std::unique_ptr<TdwCompoundFileIntf> FContainer;
  TdwOSFileSystem FOs;
};

// A table opened read-only with the given password.
class TOpenTable {
 public:
  // FServices and FManager are declared before FTable, so they are already constructed when
  // FTable's initializer receives them; reordering the members would hand it unconstructed
  // objects.
  TOpenTable(TDatabase& Db, const std::string& Table, const std::string& Password)
      : FTable(FServices, FManager, Db.FileSystem()) {
    // The factories are installed before the file is opened, so every expression the table builds
    // while opening becomes a shown, never-evaluated object.
    FServices.SetOnCreateCalculation([](TTdbExpressionSyntax Kind, std::u16string_view Source) {
      return std::unique_ptr<TTdbCalculation>(new TShownCalculation(Kind, Source));
    });
    FServices.SetOnCreateCondition([](TTdbExpressionSyntax Kind, std::u16string_view Source) {
      return std::unique_ptr<TTdbCondition>(new TShownCondition(Kind, Source));
    });
    FTable.SetFileName(Db.TableFile(Table));
    // The password becomes the cipher key; an empty password is passed on unchanged.
    FTable.GetCryptor().SetKey(TdbUtf8ToUtf16(Password));
    FTable.SetRights(TTdbBaseTable::RightExclusive | 1024);  // read-only, nobody else's locks
    // Open reports failure with a negative result; Raise turns it into an exception, so the
    // destructor never runs for a table that failed to open.
    if (FTable.Open(false) < 0) Raise();
  }
  // Runs when the command returns or throws after a successful open.
  ~TOpenTable() { FTable.Close(); }
  TTdbBaseTable* operator->() { return &FTable; }
  TTdbBaseTable& operator*() { return FTable; }
  // The engine's error, led by the table's name where its text does not name it
  // (a damaged index or header says nothing of the table it belongs to).
  [[noreturn]] void Raise() {
    std::u16string Message = FServices.GetLastErrorMsg();
    const std::u16string Name = FTable.GetName();
    if (Message.find(Name) == std::u16string::npos) Message = Name + u": " + Message;
    throw ETdbEngine::CreateMsg(FServices.GetLastErrorCode(), Message);
  }

 private:
  TTdbServices FServices{1};
  TTdbPageManager FManager;
  TTdbBaseTable FTable;
};

// Any method not listed, including values added later, is reported as Rijndael.
std::string EncryptionName(TdwEncryptionMethod Method) {
  switch (Method) {
    case emNone: return "none";
    case emProtection: return "protection";
    case emClassic1: return "classic (1)";
    case emClassic5: return "classic (5)";
    case emFast: return "fast";
    case emBlowfish: return "Blowfish";
    default: return "Rijndael";
  }
}

// Writes one tab-separated line per property, column, index, check and foreign key, each led by
// its kind.
int Info(TOpenTable& T, std::ostream& Out) {
  Out << "table\t" << U8(T->GetName()) << "\n";
  Out << "level\t" << T->GetLevel() << "\n";
  Out << "encryption\t" << EncryptionName(T->GetCryptor().GetEncryptionMethod()) << "\n";
  Out << "records\t" << T->GetRecordCount() << "\n";
  for (int32_t I = 0; I < T->ColumnDefs().Count(); ++I) {
    const TTdbColumnDef* C = T->ColumnDefs().GetColumnDef(I);
    Out << "column\t" << U8(C->GetName()) << "\t" << C->GetDataType()->GetSqlName() << "\t" << C->GetSize() << "\t"
        << (C->GetNullable() ? "null" : "not null");
    // A column with an expression shows it as "computed" when tcoCalculation is set and as
    // "default" otherwise; columns without one end after the null flag.
    if (C->GetCalculation())
      Out << "\t" << ((C->GetOptions() & tcoCalculation) ? "computed " : "default ")
          << U8(C->GetCalculation()->GetSource());
    Out << "\n";
  }
  // Index numbers run from 0 up to and including the last; numbers with no index file are skipped.
  for (int16_t No = 0; No <= T->GetLastIndexNo(); ++No) {
    IRelationIndexFile* Index = T->GetIndexFile(TTdbIndexNo(No));
    if (!Index) continue;
    std::u16string Key;
    T->GetIndexSpecification(TTdbIndexNo(No), true, false, 0, false, Key);
    // Non-unique indexes leave the last field empty, so every index line still has four fields.
    Out << "index\t" << U8(Index->GetName()) << "\t" << U8(Key) << "\t"
        << (Index->GetIndexDef().IsUnique ? "unique" : "") << "\n";
  }
  for (int32_t I = 0; I < T->GetConstraintCount(); ++I) {
    TTdbCheckDef* Check = T->GetConstraint(I);
    Out << "check\t" << U8(Check->GetName()) << "\t"
        << (Check->GetCondition() ? U8(Check->GetCondition()->GetSource()) : "") << "\n";
  }
  for (int32_t I = 0; I < T->GetIntegrityRuleCount(); ++I) {
    TTdbForeignKeyDef* Fk = T->GetIntegrityRule(I);
    Out << "foreign key\t" << U8(Fk->GetName()) << "\t";
    // Columns are joined with commas and no spaces, for example "Id,Date".
    for (int32_t C = 0; C < Fk->ColumnCount(); ++C) Out << (C ? "," : "") << U8(Fk->GetColumnName(C));
    Out << "\t" << U8(Fk->GetParentTableName()) << "\n";
  }
  return kExitOk;
}

// Fields without a comma, quote, CR or LF are returned as they are; otherwise quotes are doubled
// and the field is wrapped, so a"b becomes "a""b".
std::string CsvField(const std::string& Text) {
  if (Text.find_first_of(",\"\r\n") == std::string::npos) return Text;
  std::string Quoted = "\"";
  for (char C : Text) Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
  return Quoted + "\"";
}

// Collects every record number first, then writes a header row of column names and one row per
// record; with --csv the separator is a comma and each field is quoted as needed.
int Dump(TOpenTable& T, const TArgs& Args, std::ostream& Out) {
  const bool Csv = Args.Has("csv");
  const std::optional<std::string> BlobDir = Args.Value("blobs");
  const std::string Separator = Csv ? "," : "\t";
  std::vector<int32_t> Order;
  if (auto IndexName = Args.Value("index")) {
    int16_t No = T->GetIndexNo(TdbUtf8ToUtf16(*IndexName));
    if (No < 0) T.Raise();
    TTdbLongIndexInfo Info;
    // Index order takes each entry's record reference, so a record with several entries would
    // appear more than once.
    for (bool Ok = T->FindFirstIndexInfo(TTdbIndexNo(No), Info); Ok; Ok = T->FindNextIndexInfo(TTdbIndexNo(No), Info))
      Order.push_back(Info.DateiVerweis);
  } else {
    // Physical order: 1 to the count in a heap table, the ids in a B+ organised one.
    const int32_t Count = T->GetRecordCount();
    // Stops at the first non-positive record number or once as many numbers as the table's record
    // count have been gathered.
    for (int32_t RecNo = T->GetFirstRecordNo(); RecNo > 0 && int32_t(Order.size()) < Count;
         RecNo = T->GetNextRecordNo(RecNo))
      Order.push_back(RecNo);
  }
  const int32_t Columns = T->ColumnDefs().Count();
  for (int32_t I = 0; I < Columns; ++I)
    Out << (I ? Separator : "") << CsvField(U8(T->ColumnDefs().GetColumnDef(I)->GetName()));
  Out << "\n";
  // One buffer of the table's record size is reused for every record.
  std::vector<uint8_t> Record(static_cast<size_t>(T->GetRecordSize()));
  for (int32_t RecNo : Order) {
    if (T->ReadRecord(RecNo, Record.data()) < 0) T.Raise();
    // Field numbers start at 1 for the read calls, while column definitions are indexed from 0.
    for (int16_t FieldNo = 1; FieldNo <= Columns; ++FieldNo) {
      const TTdbColumnDef* C = T->ColumnDefs().GetColumnDef(FieldNo - 1);
      std::string Text;
      const int16_t Code = C->GetColumnType();
      if (Code == ctMemo) {
        std::u16string Memo;
        if (T->ReadRecordMemoString(Record.data(), FieldNo, -1, false, Memo) < 0) T.Raise();
        Text = U8(Memo);
      } else if (Code == ctBlob || Code == ctWideMemo) {
        std::string Bytes;
        if (T->ReadRecordBlobData(Record.data(), FieldNo, Bytes) < 0) T.Raise();
        if (BlobDir && !Bytes.empty()) {
          // Example: record 12 with column Photo goes to DIR/12_Photo.bin, and that path replaces
          // the value in the output.
          std::string File = (std::filesystem::path(*BlobDir) / (std::to_string(RecNo) + "_" + U8(C->GetName()) + ".bin")).string();
          std::ofstream Blob(File, std::ios::binary | std::ios::trunc);
          // The stream is closed before it is tested, so an error raised while flushing on close
          // is also reported.
          if (!Blob.write(Bytes.data(), std::streamsize(Bytes.size())) || !(Blob.close(), Blob))
            throw EInOutError(TdbUtf8ToUtf16("cannot write " + File), 0);
          Text = File;
        } else {
          // Without --blobs, or for an empty value, the column shows the byte count, 0 when empty.
          Text = std::to_string(Bytes.size());
        }
      } else {
        Text = U8(T->GetAsStringW(Record.data(), FieldNo));
      }
      Out << (FieldNo > 1 ? Separator : "") << (Csv ? CsvField(Text) : Text);
    }
    Out << "\n";
  }
  return kExitOk;
}

// MinPositionals guarantees P[0] exists; the database is opened before the subcommand is checked,
// so a bad DB path fails first.
int Run(const TArgs& Args, std::ostream& Out, std::ostream& Err) {
  const auto& P = Args.Positionals();
  const std::string& Sub = P[0];
  if (P.size() < 2) throw TUsageError("missing DB");
  TDatabase Db(P[1]);
  if (Sub == "ls") {
    if (P.size() != 2) throw TUsageError("ls takes DB only");
    for (const std::string& Table : Db.Tables()) Out << Table << "\n";
    return kExitOk;
  }
  if (Sub != "info" && Sub != "dump" && Sub != "check") throw TUsageError("unknown subcommand '" + Sub + "'");
  if (P.size() != 3) throw TUsageError(Sub + " takes DB and TABLE");
  TOpenTable T(Db, P[2], Args.ValueOr("password", ""));
  if (Sub == "info") return Info(T, Out);
  if (Sub == "dump") return Dump(T, Args, Out);
  // check collects the engine's defects and then adds one for a leftover redo log; each goes to
  // Err, led by the table name.
  std::vector<std::u16string> Defects = T->CheckTable();
  // The table is read as it is; a transaction a session left unfinished is taken
  // back only by the next open that may write.
  const std::string RedoLog = Db.RedoLogOf(T->GetFullName(), T->GetLevel());
  if (std::filesystem::exists(RedoLog))
    Defects.push_back(u"a transaction left unfinished by a session that ended (" + TdbUtf8ToUtf16(RedoLog) +
                      u"): the next open for writing takes it back");
  for (const std::u16string& Defect : Defects) Err << U8(T->GetName()) << ": " << U8(Defect) << "\n";
  // Exit code kExitOk only when no defect was found, kExitFailure otherwise.
  return Defects.empty() ? kExitOk : kExitFailure;
}

// Options marked "dump:" are read only by Dump; password is used by every subcommand that opens a
// table.
const TOption kOptions[] = {
    {.Name = "password", .ValueName = "PASSWORD", .Help = "the tables' password"},
    {.Name = "index", .ValueName = "NAME", .Help = "dump: records in the order of this index"},
    {.Name = "csv", .Help = "dump: comma-separated values with quoted fields"},
    {.Name = "blobs", .ValueName = "DIR", .Help = "dump: write each blob value into DIR, one file per record and column"},
};

}  // namespace

// The extern declaration gives the const object external linkage, which a namespace-scope const
// would otherwise lack.
extern const TCommand CmdTable;
// MaxPositionals 3 matches SUBCOMMAND DB TABLE; Run checks the exact count for each subcommand
// itself.
const TCommand CmdTable = {
    .Name = "table",
    .Summary = "list, describe, dump and check the tables of a database",
    .Synopsis = "SUBCOMMAND DB [TABLE] [--password P]",
    .Description =
        "DB is a single-file database (.tdbd) or a directory.\n"
        "Subcommands:\n"
        "  ls DB                    the table files, one a line\n"
        "  info DB TABLE            level, encryption, record count, columns, indexes,\n"
        "                           checks and foreign keys\n"
        "  dump DB TABLE            every record in physical order (--index NAME: in index\n"
        "                           order); memo text as text, blobs as their size\n"
        "  check DB TABLE           every record, memo and blob chain and index, and a\n"
        "                           transaction left unfinished; each defect on a line\n"
        "                           of its own, exit 0 only when none. It finds record\n"
        "                           bytes no write leaves, chains that leave the file,\n"
        "                           cross, loop, end before or after their value or reach\n"
        "                           the free list, and index entries that disagree with\n"
        "                           the records. The format keeps no checksum, so it cannot\n"
        "                           find a value changed in place into another that could\n"
        "                           have been written (a flipped bit of a text or number,\n"
        "                           also under a cipher when it lands in a text), nor two\n"
        "                           whole values or blocks of values exchanged; such a\n"
        "                           table reads other rows' values without an error",
    .Options = kOptions,
    .MinPositionals = 1,
    .MaxPositionals = 3,
    .Run = Run,
};

}  // namespace tdbtool
