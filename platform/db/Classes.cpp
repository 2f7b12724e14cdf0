// Streams and string lists: the byte and line containers the dataset framework
// hands to fields, blob streams and query components.
#include "Classes.h"

#include <algorithm>
#include <cstring>

namespace db {

// Relies on Seek answering the new position: it remembers the position, seeks to the end to learn
// the size, then seeks back. A 10-byte stream at position 4 answers 10 and stays at 4.
std::int64_t TStream::GetSize() {
  const std::int64_t position = Seek(0, soCurrent);
  const std::int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

// A count of zero succeeds without calling Read. A short read, such as 3 bytes left when 5 are
// asked, raises EStreamError, and the bytes Read already took stay taken.
void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EStreamError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError(u"Stream write error");
}

// Reads 8192-byte chunks until Read answers zero or less, so it leaves the position at the end. At
// the end already, it answers an empty string.
std::string TStream::ReadAll() {
  std::string result;
  char chunk[8192];
  for (std::int64_t n; (n = Read(chunk, sizeof chunk)) > 0;) result.append(chunk, static_cast<std::size_t>(n));
  return result;
}

// A count of 0 copies the whole source, which is first rewound so earlier reads don't shorten the
// copy. Any other count copies from the source's current position. Both sides go through
// ReadBuffer/WriteBuffer, so a source with too few bytes raises EStreamError before anything is
// written here.
std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  std::string bytes(static_cast<std::size_t>(count), '\0');
  source.ReadBuffer(bytes.data(), count);
  WriteBuffer(bytes.data(), count);
  return count;
}

// Copies at most the bytes between the position and the end. With 10 bytes, position 7 and count
// 5, it copies 3 and moves to 10.
std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(FData.size());
  if (count <= 0 || FPosition >= size) return 0;
  count = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(count));
  FPosition += count;
  return count;
}

// Writing past the end grows the data, and resize zero-fills any gap. With 4 bytes, writing 2 at
// position 6 gives 8 bytes, with bytes 4 and 5 zero.
std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const auto end = static_cast<std::size_t>(FPosition + count);
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition += count;
  return count;
}

// The position is not clamped here, so seeking past the end is allowed and shapes the next Write.
std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = static_cast<std::int64_t>(FData.size()) + offset; break;
  }
  return FPosition;
}

// A negative size becomes 0. Shrinking pulls the position back to the new end; growing zero-fills
// and leaves the position where it was.
void TMemoryStream::SetSize(std::int64_t size) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  FPosition = std::min(FPosition, static_cast<std::int64_t>(FData.size()));
}

// OnChanging is sent before at() checks the index, so a bad index raises std::out_of_range after
// OnChanging and without OnChange.
void TStrings::Put(int index, std::u16string_view line) {
  Changing();
  FLines.at(static_cast<std::size_t>(index)) = line;
  Changed();
}

// Goes through Insert so the notifications are the same, then answers the new last index.
int TStrings::Add(std::u16string_view line) {
  Insert(GetCount(), line);
  return GetCount() - 1;
}

void TStrings::Insert(int index, std::u16string_view line) {
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > GetCount()) throw EStreamError(u"List index out of bounds");
  Changing();
  FLines.emplace(FLines.begin() + index, line);
  Changed();
}

void TStrings::Delete(int index) {
  if (index < 0 || index >= GetCount()) throw EStreamError(u"List index out of bounds");
  Changing();
  FLines.erase(FLines.begin() + index);
  Changed();
}

// Clearing an empty list sends no notification.
void TStrings::Clear() {
  if (FLines.empty()) return;
  Changing();
  FLines.clear();
  Changed();
}

// The bracket makes OnChange arrive once, from EndUpdate, and then only when this is the outermost
// bracket.
void TStrings::Assign(const TStrings& source) {
  BeginUpdate();
  Changing();
  FLines = source.FLines;
  Changed();
  EndUpdate();
}

std::u16string TStrings::GetText() const {
  std::u16string text;
  for (const auto& line : FLines) {
    text += line;
    text += u'\n';
  }
  return text;
}

// Splits at CR, LF or CRLF. "a\r\nb\n" gives "a" and "b", because a final terminator adds no empty
// line, while "a\n\nb" keeps the empty middle line.
void TStrings::SetText(std::u16string_view text) {
  BeginUpdate();
  Changing();
  FLines.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string_view::npos) end = text.size();
    FLines.emplace_back(text.substr(start, end - start));
    // Treats CRLF as one break, so it doesn't produce an extra empty line.
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  Changed();
  EndUpdate();
}

void TStrings::BeginUpdate() {
  // Nested brackets only count up; the outermost one clears the pending-change flag.
  if (FUpdateCount++ == 0) FChangedInUpdate = false;
}

void TStrings::EndUpdate() {
  // A surplus EndUpdate is ignored. Only the outermost EndUpdate sends OnChange, and only if a
  // change happened inside the bracket.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    FChangedInUpdate = false;
    if (OnChange) OnChange();
  }
}

void TStrings::Changing() {
  // Within an update bracket only the first change is announced.
  if (OnChanging && (FUpdateCount == 0 || !FChangedInUpdate)) OnChanging();
}

void TStrings::Changed() {
  // Inside a bracket, this only marks the change for EndUpdate to announce.
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange();
}

}  // namespace db
