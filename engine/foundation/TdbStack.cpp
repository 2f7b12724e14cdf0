// The engine's value stack. See TdbStack.h.
#include "TdbStack.h"

#include <cstring>

#include "TdbCommon.h"

namespace tdb {

namespace {

// Stack misuse is a fault of the calling engine code; it is reported with the
// generic engine error so that it reaches the session's last-error record.
constexpr int16_t kStackFaultCode = 52;  // "Unknown error: %s"

[[noreturn]] void RaiseStackFault(std::u16string_view what) {
  throw ETdbEngine(kStackFaultCode, what);
}

// Each string entry is a 4-byte character count in native byte order followed by the characters;
// for example u"ab" becomes 8 bytes holding count 2 and then two UTF-16 units, which is the layout
// PopStringOf checks.
template <class TChar>
void PushStringOf(std::vector<std::vector<std::byte>>& entries, std::basic_string_view<TChar> s) {
  // Computed in 64 bits so that the character count times the character size cannot wrap before it
  // is compared with UINT32_MAX.
  uint64_t bytes = uint64_t{4} + uint64_t{s.size()} * sizeof(TChar);
  if (s.size() > UINT32_MAX || bytes > UINT32_MAX) RaiseStackFault(u"string too long for the value stack");
  auto count = static_cast<uint32_t>(s.size());
  std::vector<std::byte> entry(static_cast<size_t>(bytes));
  std::memcpy(entry.data(), &count, 4);
  // An empty view may have a null data pointer, and memcpy must not be given one even for zero
  // bytes.
  if (count != 0) std::memcpy(entry.data() + 4, s.data(), s.size() * sizeof(TChar));
  entries.push_back(std::move(entry));
}

}  // namespace

void TTdbStack::Push(const void* v, uint32_t size) {
  // A zero-size push with a null pointer is allowed and pushes an empty entry.
  if (size != 0 && v == nullptr) RaiseStackFault(u"push of a null value onto the value stack");
  const auto* bytes = static_cast<const std::byte*>(v);
  FEntries.emplace_back(bytes, bytes + size);
}

void TTdbStack::Push(std::span<const std::byte> bytes) {
  if (bytes.size() > UINT32_MAX) RaiseStackFault(u"value too large for the value stack");
  FEntries.emplace_back(bytes.begin(), bytes.end());
}

void TTdbStack::PushAnsiStr(std::string_view s) { PushStringOf(FEntries, s); }

void TTdbStack::PushStringW(std::u16string_view s) { PushStringOf(FEntries, s); }

const std::vector<std::byte>& TTdbStack::Top() const {
  if (FEntries.empty()) RaiseStackFault(u"the value stack is empty");
  return FEntries.back();
}

void TTdbStack::Pop() {
  // Top() is called only for its empty check; pop_back on an empty vector would be undefined.
  Top();
  FEntries.pop_back();
}

void TTdbStack::Pop(void* v, uint32_t size) {
  const std::vector<std::byte>& top = Top();
  // A smaller `size` is accepted: only the first `size` bytes are copied, and the rest go with the
  // popped entry.
  if (size > top.size())
    throw ETdbEngine(kStackFaultCode, {TdbFormat(u"value stack entry holds %d bytes, %d requested",
                                                 {top.size(), size})});
  if (size != 0) std::memcpy(v, top.data(), size);
  FEntries.pop_back();
}

template <class TChar>
void TTdbStack::PopStringOf(std::basic_string<TChar>& s) {
  const std::vector<std::byte>& top = Top();
  uint32_t count = 0;
  if (top.size() >= 4) std::memcpy(&count, top.data(), 4);
  // The entry counts as a string of this kind only when the bytes after the count exactly match
  // the count times the character size; an 8-byte entry with count 2 reads as UTF-16 but not as
  // 8-bit text, which would need 6 bytes.
  if (top.size() < 4 || top.size() - 4 != uint64_t{count} * sizeof(TChar))
    RaiseStackFault(u"the top of the value stack is not a string of this kind");
  s.resize(count);
  if (count != 0) std::memcpy(s.data(), top.data() + 4, top.size() - 4);
  FEntries.pop_back();
}

void TTdbStack::PopString(std::string& s) { PopStringOf(s); }

void TTdbStack::PopString(std::u16string& s) { PopStringOf(s); }

// Every push limits an entry to UINT32_MAX bytes, so this cast cannot truncate.
uint32_t TTdbStack::StackGetTopSize() const { return static_cast<uint32_t>(Top().size()); }

// Pops one entry at a time down to the mark's depth; a mark at or above the current count pops
// nothing.
void TTdbStack::UnwindStack(TTdbStackPosition position) {
  while (FEntries.size() > position.Depth) FEntries.pop_back();
}

}  // namespace tdb
