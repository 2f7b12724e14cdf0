// Storage for computed result rows: the cell vectors of the rows and the
// characters of their string cells. A query result appends thousands of rows of
// equal width and frees them all together, so a row's cells and its strings are
// carved from large blocks instead of one heap allocation per row and per string
// (the heap locks on every call once a second thread exists). String cells only
// borrow their characters from here (TTdbDataValue::Borrowed): the type layer
// never frees or writes them, and a cell written again takes a buffer of its own.
//
// Ownership: the arena owns its blocks; every row vector keeps the arena alive
// through its allocator (a TTdbArenaRef), so rows, and the strings their cells
// borrow, may be moved between result objects freely. Memory of a single row is given back only when
// it was the last one carved (a repeated DISTINCT row, a row dropped at once); the
// rest goes with the arena. One thread at a time (the statement's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "TdbData.h"

namespace tdb {

class TTdbRowArena final : public TTdbByteStore {
 public:
  TTdbRowArena() = default;
  TTdbRowArena(const TTdbRowArena&) = delete;
  TTdbRowArena& operator=(const TTdbRowArena&) = delete;

  void* Allocate(size_t bytes) {
    // Strings leave the next free byte anywhere: cells start aligned.
    const size_t pad = (KAlign - reinterpret_cast<uintptr_t>(FNext) % KAlign) % KAlign;
    bytes = RoundUp(bytes);
    if (bytes + pad > FLeft) return Take(bytes);
    FNext += pad;
    FLeft -= pad;
    return Take(bytes);
  }
  // Takes back only the block's last allocation; others wait for the arena's end.
  void Release(void* p, size_t bytes) {
    bytes = RoundUp(bytes);
    if (static_cast<std::byte*>(p) + bytes != FNext) return;
    FNext -= bytes;
    FLeft += bytes;
  }
  uint8_t* Carve(size_t bytes) override { return reinterpret_cast<uint8_t*>(Take(bytes)); }

  // A place to come back to: Rewind gives back everything carved after Mark, as
  // long as it all lies in the same block (else it waits for the arena's end).
  struct TMark {
    size_t Blocks;
    std::byte* Next;
  };
  TMark Mark() const { return {FBlocks.size(), FNext}; }
  void Rewind(TMark mark) {
    if (mark.Blocks != FBlocks.size() || mark.Next > FNext) return;
    FLeft += size_t(FNext - mark.Next);
    FNext = mark.Next;
  }

 private:
  static constexpr size_t KAlign = alignof(std::max_align_t);
  static constexpr size_t KBlockSize = 32 * 1024;
  static size_t RoundUp(size_t bytes) { return (bytes + KAlign - 1) & ~(KAlign - 1); }
  void* Take(size_t bytes) {
    if (bytes > FLeft) {
      // A long text (a memo) gets a block of its own, and the block being
      // filled stays the one carved from next: nothing of it is left unused.
      if (bytes > KBlockSize / 4) return FBlocks.emplace_back(new std::byte[bytes]).get();
      NewBlock();
    }
    void* p = FNext;
    FNext += bytes;
    FLeft -= bytes;
    return p;
  }
  void NewBlock() {
    FBlocks.emplace_back(new std::byte[KBlockSize]);
    FNext = FBlocks.back().get();
    FLeft = KBlockSize;
  }

  friend class TTdbArenaRef;
  std::vector<std::unique_ptr<std::byte[]>> FBlocks;
  std::byte* FNext = nullptr;
  size_t FLeft = 0;
  size_t FHolders = 0;  // the TTdbArenaRef standing for it
};

// A counted reference to an arena, which goes with the last one. Every row holds
// one in its allocator, and a result makes and frees thousands of rows: the count
// is a plain number, not an atomic one, since the rows of an arena are used by one
// thread at a time (the statement's), as the arena is.
class TTdbArenaRef {
 public:
  TTdbArenaRef() = default;
  static TTdbArenaRef Make() { return TTdbArenaRef(new TTdbRowArena); }
  TTdbArenaRef(const TTdbArenaRef& other) : FArena(other.FArena) {
    if (FArena) ++FArena->FHolders;
  }
  TTdbArenaRef(TTdbArenaRef&& other) noexcept : FArena(std::exchange(other.FArena, nullptr)) {}
  TTdbArenaRef& operator=(TTdbArenaRef other) noexcept {
    std::swap(FArena, other.FArena);
    return *this;
  }
  ~TTdbArenaRef() {
    if (FArena && --FArena->FHolders == 0) delete FArena;
  }
  TTdbRowArena* get() const { return FArena; }
  TTdbRowArena* operator->() const { return FArena; }
  explicit operator bool() const { return FArena != nullptr; }
  bool operator==(const TTdbArenaRef& other) const { return FArena == other.FArena; }

 private:
  explicit TTdbArenaRef(TTdbRowArena* arena) : FArena(arena) { ++FArena->FHolders; }
  TTdbRowArena* FArena = nullptr;
};

// Allocator of row vectors. Without an arena (a default-made row) it is the
// ordinary heap. Rows move with their buffer and arena, never copying cells.
template <class T>
class TTdbRowAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;

  TTdbRowAllocator() = default;
  explicit TTdbRowAllocator(TTdbArenaRef arena) : FArena(std::move(arena)) {}
  template <class U>
  TTdbRowAllocator(const TTdbRowAllocator<U>& other) : FArena(other.GetArena()) {}

  T* allocate(size_t n) {
    if (!FArena) return static_cast<T*>(::operator new(n * sizeof(T)));
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T*>(FArena->Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (!FArena) return ::operator delete(p);
    FArena->Release(p, n * sizeof(T));
  }
  const TTdbArenaRef& GetArena() const { return FArena; }

  template <class U>
  bool operator==(const TTdbRowAllocator<U>& other) const { return FArena == other.GetArena(); }
  template <class U>
  bool operator!=(const TTdbRowAllocator<U>& other) const { return FArena != other.GetArena(); }

 private:
  TTdbArenaRef FArena;
};

}  // namespace tdb
