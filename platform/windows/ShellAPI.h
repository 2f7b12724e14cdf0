// The shell's "open" verb: hands a web address or a "mailto:" address to the
// desktop's default handler (Qt's URL opener). The result is not reported, as the
// program ignores it. A hook replaces the desktop for tests. GUI thread only.
#pragma once

#include <QString>

#include <functional>

namespace win {

// Opens `target` with normal window display.
void ShellExecuteOpen(const QString& target);

// While set, ShellExecuteOpen hands its target to the hook instead of the desktop.
using TShellOpenHook = std::function<void(const QString&)>;
void SetShellOpenHook(TShellOpenHook hook);

}  // namespace win
