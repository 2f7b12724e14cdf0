// Storage for the cell vectors of computed result rows. A query result appends
// thousands of rows of equal width and frees them all together, so a row's cells
// are carved from large blocks instead of one heap allocation per row (the heap
// locks on every call once a second thread exists).
//
// Ownership: the arena owns its blocks; every row vector keeps the arena alive
// through its allocator, so rows may be moved between result objects freely.
// Memory of a single row is given back only when it was the last one carved (a
// repeated DISTINCT row, a row dropped at once); the rest goes with the arena.
// One thread at a time (the statement's).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tdb {

class TTdbRowArena {
 public:
  TTdbRowArena() = default;
  TTdbRowArena(const TTdbRowArena&) = delete;
  TTdbRowArena& operator=(const TTdbRowArena&) = delete;

  void* Allocate(size_t bytes) {
    bytes = RoundUp(bytes);
    if (bytes > FLeft) NewBlock(bytes);
    void* p = FNext;
    FNext += bytes;
    FLeft -= bytes;
    return p;
  }
  // Takes back only the block's last allocation; others wait for the arena's end.
  void Release(void* p, size_t bytes) {
    bytes = RoundUp(bytes);
    if (static_cast<std::byte*>(p) + bytes != FNext) return;
    FNext -= bytes;
    FLeft += bytes;
  }

 private:
  static constexpr size_t KAlign = alignof(std::max_align_t);
  static constexpr size_t KBlockSize = 32 * 1024;
  static size_t RoundUp(size_t bytes) { return (bytes + KAlign - 1) & ~(KAlign - 1); }
  void NewBlock(size_t bytes) {
    const size_t size = bytes > KBlockSize / 4 ? bytes : KBlockSize;
    FBlocks.emplace_back(new std::byte[size]);
    FNext = FBlocks.back().get();
    FLeft = size;
  }

  std::vector<std::unique_ptr<std::byte[]>> FBlocks;
  std::byte* FNext = nullptr;
  size_t FLeft = 0;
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
  explicit TTdbRowAllocator(std::shared_ptr<TTdbRowArena> arena) : FArena(std::move(arena)) {}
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
  const std::shared_ptr<TTdbRowArena>& GetArena() const { return FArena; }

  template <class U>
  bool operator==(const TTdbRowAllocator<U>& other) const { return FArena == other.GetArena(); }
  template <class U>
  bool operator!=(const TTdbRowAllocator<U>& other) const { return FArena != other.GetArena(); }

 private:
  std::shared_ptr<TTdbRowArena> FArena;
};

}  // namespace tdb
