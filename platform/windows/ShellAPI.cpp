// The shell's "open" verb over QDesktopServices.
#include "ShellAPI.h"

#include <QDesktopServices>
#include <QUrl>

namespace win {

namespace {

TShellOpenHook& Hook() {
  static TShellOpenHook hook;
  return hook;
}

}  // namespace

void ShellExecuteOpen(const QString& target) {
  if (Hook()) {
    Hook()(target);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromUserInput(target));
}

void SetShellOpenHook(TShellOpenHook hook) { Hook() = std::move(hook); }

}  // namespace win
