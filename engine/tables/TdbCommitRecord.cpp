// The end of a transaction over several tables: the commit record and the order of
// writes that makes the commit one step (see TdbCommitRecord.h).
//
// Record layout (little-endian): tag, group id, count of logs, for each log the
// length of its name in UTF-16 units and the name, then the tag inverted. A record
// that does not parse to its end (a crash while it was written) commits nothing.
//
// Relies on TTdbBaseTable::Flush leaving the table's pages and log durable when it
// returns, and on the operating-system file system for syncing names (SyncDirectory).
#include "TdbCommitRecord.h"

#include <algorithm>
#include <map>
#include <random>

#include "TdbBaseTable.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

constexpr uint32_t RecordTag = 0x43424454;  // "TDBC"
constexpr uint32_t MaxLogs = 255;           // a session's table slots

void Put32(std::string& Out, uint32_t V) {
  for (int I = 0; I < 4; ++I) Out.push_back(char(V >> (8 * I)));
}

bool Get32(const std::string& In, size_t& At, uint32_t& V) {
  if (At > In.size() || In.size() - At < 4) return false;
  V = 0;
  for (int I = 0; I < 4; ++I) V |= uint32_t(uint8_t(In[At + size_t(I)])) << (8 * I);
  At += 4;
  return true;
}

// The directory part of a log's name that its group's record shares: up to the last
// '!' (a log beside a container is named "<container>!<table>.tdbr") or '/'.
std::u16string PrefixOf(const std::u16string& LogName) {
  const size_t Cut = LogName.find_last_of(u"!/");
  return Cut == std::u16string::npos ? std::u16string() : LogName.substr(0, Cut + 1);
}

std::u16string HexOf(uint32_t V) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Text(8, u'0');
  for (int I = 7; I >= 0; --I, V >>= 4) Text[size_t(I)] = Digits[V & 15];
  return Text;
}

// The whole file, or false.
bool ReadWhole(TdwFileSystem& FileSystem, const std::u16string& Name, std::string& Bytes) {
  if (!FileSystem.FileExists(Name)) return false;
  const int32_t Handle = FileSystem.OpenFile(Name, fmOpenRead | fmShareDenyNone);
  if (!TdwFileSystem::IsValidHandle(Handle)) return false;
  const int64_t Size = FileSystem.GetFileSize(Handle);
  bool Ok = Size >= 0 && Size <= (int64_t(1) << 20);
  if (Ok) {
    Bytes.assign(size_t(Size), '\0');
    Ok = Size == 0 || FileSystem.FileRead(Handle, 0, Bytes.data(), int32_t(Size)) == int32_t(Size);
  }
  FileSystem.CloseFile(Handle);
  return Ok;
}

// The logs a whole record of GroupId lists; false when it is not one.
bool ReadRecord(TdwFileSystem& FileSystem, const std::u16string& Name, uint32_t GroupId,
                std::vector<std::u16string>& Logs) {
  std::string Bytes;
  if (!ReadWhole(FileSystem, Name, Bytes)) return false;
  size_t At = 0;
  uint32_t Tag = 0, Id = 0, Count = 0;
  if (!Get32(Bytes, At, Tag) || Tag != RecordTag || !Get32(Bytes, At, Id) || Id != GroupId ||
      !Get32(Bytes, At, Count) || Count > MaxLogs)
    return false;
  Logs.clear();
  for (uint32_t I = 0; I < Count; ++I) {
    uint32_t Units = 0;
    if (!Get32(Bytes, At, Units) || (Bytes.size() - At) / 2 < Units) return false;
    std::u16string Log(Units, u'\0');
    for (uint32_t U = 0; U < Units; ++U, At += 2)
      Log[U] = char16_t(uint8_t(Bytes[At]) | uint8_t(Bytes[At + 1]) << 8);
    Logs.push_back(std::move(Log));
  }
  uint32_t End = 0;
  return Get32(Bytes, At, End) && End == ~RecordTag && At == Bytes.size();
}

// Makes the creation or removal of Name durable, where names have to be synced.
bool SyncNameOf(TdwFileSystem& FileSystem, const std::u16string& Name) {
  auto* OS = dynamic_cast<TdwOSFileSystem*>(&FileSystem);
  return !OS || OS->SyncDirectory(DirectoryOfPath(OS->ResolvePath(Name)));
}

// The logs of a group, with the file system and the name of the record each
// directory of them gets.
struct TGroupRecord {
  TdwFileSystem* FileSystem;
  std::u16string Name;
};

uint32_t NewGroupId() {
  std::random_device Source;
  uint32_t Id = 0;
  while (Id < TTdbRedoLog::FirstGroupMarkNo) Id = uint32_t(Source());
  return Id;
}

// Steps 2 to 4: 0 once the transaction is committed. A failure (the error) leaves no
// record on disk, and every log is then undone by the caller.
int16_t CommitPoint(TTdbServices& Services, std::span<TTdbBaseTable* const> Logged) {
  std::vector<std::u16string> Logs;
  for (TTdbBaseTable* Table : Logged) Logs.push_back(Table->GetRedoLogName());
  // An id whose record name is taken (a record a crash left) is drawn again.
  uint32_t GroupId = 0;
  std::vector<TGroupRecord> Records;
  for (int Draw = 0; Records.empty() && Draw < 16; ++Draw) {
    GroupId = NewGroupId();
    for (TTdbBaseTable* Table : Logged) {
      TdwFileSystem& FileSystem = Table->GetRedoLogFileSystem();
      const std::u16string Name = TdbCommitRecordName(Table->GetRedoLogName(), GroupId);
      if (FileSystem.FileExists(Name)) {
        Records.clear();
        break;
      }
      if (std::none_of(Records.begin(), Records.end(),
                       [&](const TGroupRecord& R) { return R.FileSystem == &FileSystem && R.Name == Name; }))
        Records.push_back({&FileSystem, Name});
    }
  }
  if (Records.empty()) return Services.SetLastError(3, {TdbCommitRecordName(Logs.front(), GroupId)});
  for (TTdbBaseTable* Table : Logged)
    if (const int16_t Result = Table->MarkCommitGroup(GroupId); Result < 0) return Result;
  for (const TGroupRecord& Record : Records) {
    if (TdbWriteCommitRecord(*Record.FileSystem, Record.Name, GroupId, Logs)) continue;
    const int16_t Failed = Services.SetLastError(3, {Record.Name});
    // The commit fails only if no record of it is left to say otherwise.
    bool Left = false;
    for (const TGroupRecord& Other : Records) {
      if (!Other.FileSystem->FileExists(Other.Name)) continue;
      if (!Other.FileSystem->DeleteFile(Other.Name) || !SyncNameOf(*Other.FileSystem, Other.Name)) Left = true;
    }
    if (!Left) return Failed;
    // A record that cannot be taken back stands: the transaction committed, and the
    // other directories get theirs.
  }
  // Step 4.
  for (TTdbBaseTable* Table : Logged) Table->EndCommittedGroup();
  for (const TGroupRecord& Record : Records) {
    bool LogsLeft = false;
    for (const std::u16string& Log : Logs) LogsLeft = LogsLeft || Record.FileSystem->FileExists(Log);
    if (!LogsLeft) Record.FileSystem->DeleteFile(Record.Name);
  }
  return 0;
}

}  // namespace

std::u16string TdbCommitRecordName(const std::u16string& LogName, uint32_t GroupId) {
  return PrefixOf(LogName) + HexOf(GroupId) + u".tdbc";
}

bool TdbWriteCommitRecord(TdwFileSystem& FileSystem, const std::u16string& Name, uint32_t GroupId,
                          const std::vector<std::u16string>& Logs) {
  std::string Bytes;
  Put32(Bytes, RecordTag);
  Put32(Bytes, GroupId);
  Put32(Bytes, uint32_t(Logs.size()));
  for (const std::u16string& Log : Logs) {
    Put32(Bytes, uint32_t(Log.size()));
    for (char16_t C : Log) {
      Bytes.push_back(char(C & 0xFF));
      Bytes.push_back(char(C >> 8));
    }
  }
  Put32(Bytes, ~RecordTag);
  bool Ok = false;
  try {
    FileSystem.BeginUpdate();  // a container keeps the record as one change
    const int32_t Handle = FileSystem.CreateFile(Name);
    if (TdwFileSystem::IsValidHandle(Handle)) {
      Ok = FileSystem.FileWrite(Handle, 0, Bytes.data(), int32_t(Bytes.size())) == int32_t(Bytes.size()) &&
           FileSystem.SyncFile(Handle);
      FileSystem.CloseFile(Handle);
    }
    FileSystem.EndUpdate(Ok);
  } catch (const std::exception&) {
    Ok = false;
  }
  return Ok && SyncNameOf(FileSystem, Name);
}

bool TdbGroupCommitted(TdwFileSystem& FileSystem, const std::u16string& LogName, uint32_t GroupId) {
  std::vector<std::u16string> Logs;
  return ReadRecord(FileSystem, TdbCommitRecordName(LogName, GroupId), GroupId, Logs) &&
         std::find(Logs.begin(), Logs.end(), LogName) != Logs.end();
}

namespace {

// Removes the record Name of GroupId when it is whole and none of its logs is left:
// no open needs it any more. One that does not parse is being written, or was when
// its writer died: its logs are undone either way, and it is kept.
void RemoveIfSpent(TdwFileSystem& FileSystem, const std::u16string& Name, uint32_t GroupId) {
  std::vector<std::u16string> Logs;
  if (!ReadRecord(FileSystem, Name, GroupId, Logs)) return;
  if (std::none_of(Logs.begin(), Logs.end(), [&](const std::u16string& Log) { return FileSystem.FileExists(Log); }))
    FileSystem.DeleteFile(Name);
}

}  // namespace

void TdbForgetCommittedLog(TdwFileSystem& FileSystem, const std::u16string& LogName, uint32_t GroupId) {
  RemoveIfSpent(FileSystem, TdbCommitRecordName(LogName, GroupId), GroupId);
}

void TdbRemoveSpentCommitRecords(TdwFileSystem& FileSystem, const std::u16string& Prefix) {
  const size_t Slash = Prefix.find_last_of(u'/');
  const std::u16string Directory = Slash == std::u16string::npos ? std::u16string() : Prefix.substr(0, Slash + 1);
  std::vector<std::pair<std::u16string, uint32_t>> Found;
  TdwFindFileRec Rec;
  for (bool Ok = FileSystem.FindFirstFile(Prefix + u"*.tdbc", faAnyFile & ~faDirectory, Rec); Ok;
       Ok = FileSystem.FindNextFile(Rec)) {
    const std::u16string Name = Directory + Rec.Name;
    // The id is the name's eight hexadecimal digits before ".tdbc".
    if (Name.size() < Prefix.size() + 13 || Name.compare(0, Prefix.size(), Prefix) != 0) continue;
    uint32_t Id = 0;
    bool Hex = Name.size() == Prefix.size() + 13;
    for (size_t I = Prefix.size(); Hex && I < Prefix.size() + 8; ++I) {
      const char16_t C = Name[I];
      const int Digit = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'a' && C <= u'f' ? C - u'a' + 10 : -1;
      Hex = Digit >= 0;
      Id = Id << 4 | uint32_t(Digit & 15);
    }
    if (Hex) Found.emplace_back(Name, Id);
  }
  FileSystem.FindFileClose(Rec);
  for (const auto& [Name, Id] : Found) RemoveIfSpent(FileSystem, Name, Id);
}

int16_t TdbEndTransactionOf(TTdbServices& Services, std::span<TTdbBaseTable* const> Tables, bool Commit) {
  int16_t First = 0;
  auto Note = [&](int16_t Result) {
    if (Result < 0 && First == 0) First = Result;
  };
  std::vector<TTdbBaseTable*> Logged;
  for (TTdbBaseTable* Table : Tables)
    if (Table->HasRedoLog()) Logged.push_back(Table);
  // One log: its table commits on its own (CommitModifications), as one change.
  // More: every table's entries and pages reach the files before any log goes.
  int16_t Result = 0;
  if (Commit && Logged.size() == 1) Result = Logged.front()->CommitModifications();
  for (size_t I = 0; Commit && Logged.size() > 1 && Result >= 0 && I < Logged.size(); ++I)
    Result = Logged[I]->Flush(0);
  if (Commit && Logged.size() > 1 && Result >= 0) Result = CommitPoint(Services, Logged);
  if (Result < 0) {
    // Nothing is committed: every table is taken back, and the failure told.
    const int16_t Code = Services.GetLastErrorCode();
    const std::u16string Message = Services.GetLastErrorMsg();
    for (TTdbBaseTable* Table : Tables) Table->UndoModifications();
    Services.SetLastError(ETdbEngine::CreateMsg(Code, Message));
    return Result;
  }
  // The logs are gone; the tables give up the locks the transaction kept.
  for (TTdbBaseTable* Table : Tables) Note(Commit ? Table->CommitModifications() : Table->UndoModifications());
  return First;
}

}  // namespace tdb
