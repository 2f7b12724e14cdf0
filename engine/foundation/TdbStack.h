// The engine's stack of saved values: byte copies pushed and popped in LIFO order,
// with marks to unwind to. The sorter saves a sort in progress on it.
//
// The stack owns copies of everything pushed. Misuse (popping an empty stack, asking
// for more bytes than the top entry holds, reading a non-string entry as a string)
// raises ETdbEngine instead of touching memory it does not own. One thread at a time
// (the owning session's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdb {

// A mark taken by GetStackPosition: the number of entries below it. The default mark
// is the bottom of the stack.
struct TTdbStackPosition {
  size_t Depth = 0;
  friend bool operator==(TTdbStackPosition, TTdbStackPosition) = default;
};

class TTdbStack {
 public:
  TTdbStack() = default;
  TTdbStack(const TTdbStack&) = delete;
  TTdbStack& operator=(const TTdbStack&) = delete;

  // Pushes a copy of `size` bytes at `v`.
  void Push(const void* v, uint32_t size);
  void Push(std::span<const std::byte> bytes);
  // Strings are stored as a 32-bit character count followed by the characters (one
  // byte each for 8-bit text, two for UTF-16).
  void PushAnsiStr(std::string_view s);
  void PushStringW(std::u16string_view s);

  // Discards the top entry.
  void Pop();
  // Copies the first `size` bytes of the top entry into `v` and discards it; `size`
  // must not exceed the entry's size.
  void Pop(void* v, uint32_t size);
  // Rebuilds a string pushed by PushAnsiStr / PushStringW and discards the entry.
  void PopString(std::string& s);
  void PopString(std::u16string& s);

  // Byte count of the top entry.
  uint32_t StackGetTopSize() const;
  bool IsEmpty() const { return FEntries.empty(); }
  size_t GetCount() const { return FEntries.size(); }

  TTdbStackPosition GetStackPosition() const { return {FEntries.size()}; }
  // Discards every entry pushed after `position` was taken (all entries for the
  // bottom mark). A mark above the current top leaves the stack as it is.
  void UnwindStack(TTdbStackPosition position);

 private:
  const std::vector<std::byte>& Top() const;
  template <class TChar>
  void PopStringOf(std::basic_string<TChar>& s);

  std::vector<std::vector<std::byte>> FEntries;  // back() is the top
};

}  // namespace tdb
