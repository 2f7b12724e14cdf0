// Redo log (before-images written forwards, read backwards for undo) and the names
// of a table's lock, move and redo files.
#include <algorithm>
#include <cstring>

#include "TdbLocks.h"
#include "dwCrypt.h"

namespace tdb {

// The row is picked by level and relation flag and the column by Kind, whose values 0 to 3 index
// the columns directly; for example, a relation table of level 5 with tfkRedo takes row 1, column
// 2, giving BaseFileName plus ".rtr".
std::u16string TdbTableFileName(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable,
                                TTdbTableFileKind Kind) {
  static const char16_t* const Extensions[3][4] = {
      {u".tdbl", u".tdbv", u".tdbr", u".tdbj"},  // level 6 and above
      {u".rnt", u".rmv", u".rtr", u".rtj"},      // relation tables below level 6
      {u".net", u".mov", u".tra", u".trj"},      // other tables below level 6
  };
  // From level 6 on, IsRelTable makes no difference to the name.
  const int Row = TableLevel >= 6 ? 0 : IsRelTable ? 1 : 2;
  return BaseFileName + Extensions[Row][Kind];
}

namespace {

// Little-endian, byte 0 first, the order Get32 and Put32 also use for every number in the log.
void Append32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int I = 0; I < 4; ++I) Out.push_back(uint8_t(V >> (8 * I)));
}

uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

}  // namespace

// The last-action buffer holds exactly one record image, so ReadPriorAction can read into it
// without resizing; a negative RecordSize leaves it empty.
TTdbRedoLog::TTdbRedoLog(TdwFileSystem& FileSystem, const std::u16string& TableName, int16_t TableLevel, bool IsRel,
                         int32_t RecordSize)
    : FFileSystem(FileSystem),
      FLogFile(std::make_unique<TdwFileSystemTdbStream>(FileSystem)),
      FFileName(TdbTableFileName(TableName, TableLevel, IsRel, tfkRedo)),
      FRecordSize(RecordSize),
      FLastActionRecBuffer(size_t(RecordSize > 0 ? RecordSize : 0)) {}

TTdbRedoLog::~TTdbRedoLog() { Close(); }

// Writes only the header; FStoredImages stays as it is until the owner appends the first mark with
// LogFirstMark.
int16_t TTdbRedoLog::NewFile() {
  const int16_t Result = FLogFile->Rewrite(FFileName, fmOpenReadWrite | fmShareExclusive, 0);
  if (Result < 0) return Result;
  std::vector<uint8_t> Header;
  Append32(Header, TagValue);
  Append32(Header, 0);  // also the end marker when reading backwards
  const int16_t Written = FLogFile->WriteNBytes(0, HeaderSize, Header.data(), false);
  if (Written < 0) return Written;
  FPosition = HeaderSize;
  return Result;
}

// Any file shorter than the header or with a different tag is closed again and refused with -1.
int16_t TTdbRedoLog::Open() {
  if (FLogFile->Reset(FFileName, fmOpenReadWrite | fmShareExclusive) < 0) return -1;
  uint8_t Tag[4];
  if (FLogFile->Size() < HeaderSize || FLogFile->ReadNBytes(0, 4, Tag, false) < 0 || Get32(Tag) != TagValue) {
    FLogFile->Close();
    return -1;
  }
  // The position starts at the end, so ReadPriorAction walks back from the newest entry.
  FPosition = FLogFile->Size();
  // The first mark tells how images are kept.
  uint8_t First[9];
  // The first mark is 9 bytes: kind 5, number 2 and trailing length 5. A log that begins with a
  // plain flush mark (number 0) or with a data entry is read with its images in the clear.
  FStoredImages = FPosition >= HeaderSize + 9 && FLogFile->ReadNBytes(HeaderSize, 9, First, false) >= 0 &&
                  First[0] == takFlushed && Get32(First + 1) == StoredImagesMarkNo && Get32(First + 5) == 5;
  return 0;
}

void TTdbRedoLog::Close() { FLogFile->Close(); }

int16_t TTdbRedoLog::Erase() {
  const int16_t Result = FLogFile->Erase();
  // The reopen's result is ignored; the erase's result is returned either way.
  if (Result < 0) Open();
  return Result;
}

int64_t TTdbRedoLog::GetSize() { return FLogFile->Size(); }

bool TTdbRedoLog::CutTo(int64_t Size) {
  // A size inside the header is refused; the position only ever moves down, never up to Size.
  if (Size < HeaderSize || FLogFile->Cut(Size) < 0) return false;
  FPosition = std::min(FPosition, Size);
  return true;
}

// False as well when no file is open.
bool TTdbRedoLog::Sync() { return FLogFile->GetHandle() >= 0 && FFileSystem.SyncFile(FLogFile->GetHandle()); }

namespace {

// Whether the log File holds nothing to take back (see HoldsNothing).
bool HoldsNoEntry(TdwFileSystemTdbStream& File) {
  const int64_t Size = File.Size();
  if (Size < 0) return false;
  if (Size < TTdbRedoLog::HeaderSize) return true;
  uint8_t Tag[4];
  if (File.ReadNBytes(0, 4, Tag, false) < 0) return false;
  // A header that never reached the disk, and nothing after the first mark.
  if (Get32(Tag) != TTdbRedoLog::TagValue) return Size <= TTdbRedoLog::FreshSize;
  // Every entry from the end back is a mark.
  for (int64_t End = Size; End > TTdbRedoLog::HeaderSize;) {
    uint8_t Tail[9];
    if (End < TTdbRedoLog::HeaderSize + 9 || File.ReadNBytes(End - 9, 9, Tail, false) < 0 || Tail[0] != takFlushed ||
        Get32(Tail + 5) != 5)
      return false;
    End -= 9;
  }
  return true;
}

}  // namespace

bool TTdbRedoLog::HoldsNothing(TdwFileSystem& FileSystem, const std::u16string& FileName) {
  TdwFileSystemTdbStream File(FileSystem);
  // False when the file cannot be opened.
  return File.Reset(FileName, fmOpenRead | fmShareDenyNone) >= 0 && HoldsNoEntry(File);
}

bool TTdbRedoLog::EraseIfEmpty() {
  // The exclusive open fails while another session holds the log, and the log is then left alone.
  if (FLogFile->Reset(FFileName, fmOpenReadWrite | fmShareExclusive) < 0) return false;
  if (HoldsNoEntry(*FLogFile)) return FLogFile->Erase() >= 0;
  FLogFile->Close();
  return false;
}

void TTdbRedoLog::Encipher(uint8_t* Data, size_t Size) {
  // The size is passed as int32_t, so each unit is taken as a single block.
  if (FStoredImages && FEncryption && Size > 0) FEncryption->EncryptBlock(Data, int32_t(Size));
}

void TTdbRedoLog::Decipher(uint8_t* Data, size_t Size) {
  if (FStoredImages && FEncryption && Size > 0) FEncryption->DecryptBlock(Data, int32_t(Size));
}

// The gathered bytes are dropped even when the write fails, and the position advances only after a
// write succeeds.
void TTdbRedoLog::WriteGathered() {
  if (FGathered.empty()) return;
  const int32_t Size = int32_t(FGathered.size());
  const int16_t Result = FLogFile->WriteNBytes(FPosition, Size, FGathered.data(), false);
  FGathered.clear();
  if (Result < 0) TdbRaiseError(3, FFileName);
  FPosition += Size;
}

namespace {

void Put32(uint8_t* At, uint32_t V) {
  for (int I = 0; I < 4; ++I) At[I] = uint8_t(V >> (8 * I));
}

// Appends an entry of Kind and Number with Payload's bytes (left for the caller to
// fill when Payload is null) and the trailing length.
void AppendEntry(std::vector<uint8_t>& Out, uint8_t Kind, uint32_t Number, const uint8_t* Payload,
                 size_t PayloadSize) {
  // Entry layout: kind (1 byte), number (4), payload, then a trailing length of 5 plus the payload
  // size. A 100-byte payload gives length 105 and an entry of 109 bytes.
  const size_t Start = Out.size(), Length = 5 + PayloadSize;
  Out.resize(Start + Length + 4);
  uint8_t* At = Out.data() + Start;
  At[0] = Kind;
  Put32(At + 1, Number);
  if (Payload && PayloadSize) std::memcpy(At + 5, Payload, PayloadSize);
  Put32(At + Length, uint32_t(Length));
}

}  // namespace

// An insertion logs only its record number. Each blob value follows its record's entry, so reading
// backwards meets the values first and the record's entry last.
void TTdbRedoLog::LogRecord(TTdbTableActionKind Kind, uint32_t RecordNo, std::span<const uint8_t> RecBuffer,
                            const TTdbRedoBlobList& BlobDataList) {
  if (Kind == takInsert) {
    AppendEntry(FGathered, Kind, RecordNo, nullptr, 0);
  } else {
    // The image is exactly one record; a shorter buffer is padded with zeros.
    const size_t Start = FGathered.size();
    // Room for the image is reserved first and filled in place, so the cipher works on the log's
    // copy and leaves the caller's buffer untouched.
    AppendEntry(FGathered, Kind, RecordNo, nullptr, size_t(FRecordSize));
    const size_t Copied = std::min(RecBuffer.size(), size_t(FRecordSize));
    uint8_t* Image = FGathered.data() + Start + 5;
    if (Copied) std::memcpy(Image, RecBuffer.data(), Copied);
    std::memset(Image + Copied, 0, size_t(FRecordSize) - Copied);
    Encipher(Image, size_t(FRecordSize));
  }
  for (const TTdbRedoBlob& Blob : BlobDataList) {
    // Values without a valid column number are skipped.
    if (Blob.FieldNo <= 0) continue;
    const size_t Start = FGathered.size();
    // A wide value takes two bytes per character.
    const size_t Size = Blob.Wide ? 2 * Blob.WideData.size() : Blob.AnsiData.size();
    if (Blob.Wide)
      AppendEntry(FGathered, takWideMemo, uint32_t(Blob.FieldNo),
                  reinterpret_cast<const uint8_t*>(Blob.WideData.data()), Size);
    else
      AppendEntry(FGathered, takBlob, uint32_t(Blob.FieldNo), reinterpret_cast<const uint8_t*>(Blob.AnsiData.data()),
                  Size);
    Encipher(FGathered.data() + Start + 5, Size);
  }
  // A batch is written in pieces of about a megabyte, so a flush's worth of large
  // before-images is never held twice in memory at once.
  if (!FBatching || FGathered.size() >= (size_t(1) << 20)) WriteGathered();
}

void TTdbRedoLog::LogInsert(uint32_t RecordNo) { LogRecord(takInsert, RecordNo, {}, {}); }

// A flush mark carries number 0, distinct from the undone, first and group mark numbers.
void TTdbRedoLog::LogFlushed() {
  AppendEntry(FGathered, takFlushed, 0, nullptr, 0);
  if (!FBatching) WriteGathered();
}

void TTdbRedoLog::LogFirstMark() {
  FStoredImages = true;
  AppendEntry(FGathered, takFlushed, StoredImagesMarkNo, nullptr, 0);
  if (!FBatching) WriteGathered();
}

// Written at once even during a batch.
void TTdbRedoLog::LogUndone() {
  FPosition = FLogFile->Size();  // the undo has read the log back to its start
  AppendEntry(FGathered, takFlushed, UndoneMarkNo, nullptr, 0);
  WriteGathered();
}

// Reads the file's end rather than the current position.
bool TTdbRedoLog::EndsUndone() {
  // The newest entry's kind, number and length: an entry of 5 bytes has no payload,
  // so these are all of it.
  uint8_t Tail[9];
  const int64_t Size = FLogFile->Size();
  return Size >= HeaderSize + 9 && FLogFile->ReadNBytes(Size - 9, 9, Tail, false) >= 0 && Tail[0] == takFlushed &&
         Get32(Tail + 1) == UndoneMarkNo && Get32(Tail + 5) == 5;
}

void TTdbRedoLog::LogGroupMark(uint32_t GroupId) {
  // Appends at the file's end, whatever position an earlier read left.
  FPosition = FLogFile->Size();
  AppendEntry(FGathered, takFlushed, GroupId, nullptr, 0);
  WriteGathered();
}

uint32_t TTdbRedoLog::EndingGroupMark() {
  uint8_t Tail[9];
  const int64_t Size = FLogFile->Size();
  if (Size < HeaderSize + 9 || FLogFile->ReadNBytes(Size - 9, 9, Tail, false) < 0 || Tail[0] != takFlushed ||
      Get32(Tail + 5) != 5)
    return 0;
  const uint32_t Number = Get32(Tail + 1);
  // Numbers below FirstGroupMarkNo belong to flush, undone and first marks, so those give 0.
  return Number >= FirstGroupMarkNo ? Number : 0;
}

bool TTdbRedoLog::MarksFlushes() {
  // Checks only the kind of the first entry; any mark number passes.
  uint8_t Kind = 0;
  return FLogFile->Size() >= HeaderSize + 9 && FLogFile->ReadNBytes(HeaderSize, 1, &Kind, false) >= 0 &&
         Kind == takFlushed;
}

void TTdbRedoLog::LogUpdate(uint32_t RecordNo, std::span<const uint8_t> RecBuffer,
                            const TTdbRedoBlobList& BlobDataList) {
  LogRecord(takUpdate, RecordNo, RecBuffer, BlobDataList);
}

void TTdbRedoLog::LogDelete(uint32_t RecordNo, std::span<const uint8_t> RecBuffer,
                            const TTdbRedoBlobList& BlobDataList) {
  LogRecord(takDelete, RecordNo, RecBuffer, BlobDataList);
}

// Saves the position so the destructor can take the whole batch back.
TTdbRedoLog::TBatch::TBatch(TTdbRedoLog& Log) : FLog(Log), FStart(Log.FPosition) {
  FLog.FGathered.clear();
  FLog.FBatching = true;
}

TTdbRedoLog::TBatch::~TBatch() {
  FLog.FBatching = false;
  FLog.FGathered.clear();
  // When Write was never called or raised before FWritten was set, the position returns to the
  // batch's start, and the next entries are written over whatever pieces the batch had already
  // written.
  if (!FWritten) FLog.FPosition = FStart;
}

void TTdbRedoLog::TBatch::Write() {
  // Batching ends first, so entries logged after this are written at once.
  FLog.FBatching = false;
  FLog.WriteGathered();
  FWritten = true;
}

void TTdbRedoLog::ReadAt(int64_t Pos, void* Data, int32_t Count) {
  if (Count > 0 && FLogFile->ReadNBytes(Pos, Count, Data, false) < 0) TdbRaiseError(2, FFileName);
}

void TTdbRedoLog::Damaged() { TdbRaiseError(2, FFileName); }

bool TTdbRedoLog::ReadPriorAction() {
  FLastActionBlobs.clear();
  // Every entry is checked against the bounds of the log, so a damaged length ends
  // in an error rather than a read outside the entries.
  for (;;) {
    // Too little room left for a trailing length means the start of the log.
    if (FPosition < HeaderSize + 4) return false;
    uint8_t Word[4];
    ReadAt(FPosition - 4, Word, 4);
    const uint32_t Length = Get32(Word);
    // A zero length also ends the walk, as the start of the log.
    if (Length < 1) return false;
    // The entry plus its trailing length must fit between the header and the position. At position
    // 17 with a first mark, for example, length 5 plus 4 equals 9, which is 17 minus 8, so it
    // fits; Start becomes 8.
    if (Length < 5 || int64_t(Length) + 4 > FPosition - HeaderSize) Damaged();
    const int64_t Start = FPosition - 4 - Length;
    uint8_t Head[5];
    ReadAt(Start, Head, 5);
    const auto Kind = TTdbTableActionKind(Head[0]);
    const uint32_t Number = Get32(Head + 1);
    const int32_t DataSize = int32_t(Length - 5);
    if (Kind == takBlob || Kind == takWideMemo) {
      if (Kind == takWideMemo && DataSize % 2 != 0) Damaged();
      TTdbRedoBlob Blob;
      Blob.FieldNo = int32_t(Number);
      Blob.Wide = Kind == takWideMemo;
      if (Blob.Wide) {
        Blob.WideData.resize(size_t(DataSize / 2));
        ReadAt(Start + 5, Blob.WideData.data(), DataSize);
        Decipher(reinterpret_cast<uint8_t*>(Blob.WideData.data()), size_t(DataSize));
      } else {
        Blob.AnsiData.resize(size_t(DataSize));
        ReadAt(Start + 5, Blob.AnsiData.data(), DataSize);
        Decipher(reinterpret_cast<uint8_t*>(Blob.AnsiData.data()), size_t(DataSize));
      }
      // Values are met newest first, so putting each at the front restores the order in which they
      // were logged.
      FLastActionBlobs.insert(FLastActionBlobs.begin(), std::move(Blob));  // back in column order
      FPosition = Start;
      continue;
    }
    if (Kind == takFlushed) {
      // Marks stand between entry groups, never among a group's values.
      if (DataSize != 0 || !FLastActionBlobs.empty()) Damaged();
      FLastActionKind = Kind;
      FLastActionRecordNo = Number;
      FPosition = Start;
      return true;
    }
    // Kinds 3 to 5 were handled above, so any value of 6 or more is damage.
    if (Kind > takDelete) Damaged();
    if (Kind != takInsert && DataSize != FRecordSize) Damaged();
    if (Kind == takInsert && DataSize != 0) Damaged();
    FLastActionKind = Kind;
    FLastActionRecordNo = Number;
    // Zeroed first, so an insertion leaves the buffer all zeros.
    std::fill(FLastActionRecBuffer.begin(), FLastActionRecBuffer.end(), 0);
    if (Kind != takInsert) {
      ReadAt(Start + 5, FLastActionRecBuffer.data(), FRecordSize);
      Decipher(FLastActionRecBuffer.data(), size_t(FRecordSize));
    }
    FPosition = Start;
    return true;
  }
}

}  // namespace tdb
