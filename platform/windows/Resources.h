// Resources linked into the executable, found by name and type.
//
// The executable that embeds resources defines the C function
// QuilloryModuleResources (see below); a program without it has none. A TModule
// is a list of resources: HInstance() is the executable's own, tests build their
// own lists. TResourceStream is a read-only view of one resource; the bytes belong
// to the module and live as long as the program. Any thread.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>

namespace win {

inline constexpr std::string_view RT_RCDATA = "RCDATA";

struct TResourceEntry {
  const char* Name;
  const char* Type;
  const std::byte* Data;
  std::size_t Size;
};

using TModule = std::span<const TResourceEntry>;

// The resources embedded in the running executable (empty when it has none).
TModule HInstance();

class EResNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TResourceStream {
 public:
  // Finds the resource; EResNotFound when the module has no such resource.
  TResourceStream(TModule module, std::string_view name, std::string_view type);

  std::span<const std::byte> GetBytes() const { return FBytes; }
  std::size_t GetSize() const { return FBytes.size(); }

 private:
  std::span<const std::byte> FBytes;
};

}  // namespace win

// Defined by an executable that embeds resources: returns its table and count.
extern "C" const win::TResourceEntry* QuilloryModuleResources(std::size_t* count);
