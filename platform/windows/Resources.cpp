// Embedded resources: lookup in the executable's resource table, a weak symbol so
// that programs and tests without resources link too.
#include "Resources.h"

#include <string>

extern "C" __attribute__((weak)) const win::TResourceEntry* QuilloryModuleResources(std::size_t* count);

namespace win {

TModule HInstance() {
  if (QuilloryModuleResources == nullptr) return {};
  std::size_t count = 0;
  const TResourceEntry* entries = QuilloryModuleResources(&count);
  return TModule(entries, count);
}

TResourceStream::TResourceStream(TModule module, std::string_view name, std::string_view type) {
  for (const TResourceEntry& entry : module) {
    if (name == entry.Name && type == entry.Type) {
      FBytes = std::span<const std::byte>(entry.Data, entry.Size);
      return;
    }
  }
  throw EResNotFound("Resource " + std::string(name) + " not found");
}

}  // namespace win
