// The start-up timing hook: an event filter on the grid's viewport that notices
// the first paint with rows in the model and ends the program right after it.
#include "FirstRowsExit.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

TFirstRowsExit::TFirstRowsExit(QAbstractItemView& view, std::function<void()> exit)
    : FView(view), FExit(std::move(exit)) {
  FView.viewport()->installEventFilter(this);
}

bool TFirstRowsExit::Requested() {
  const char* value = std::getenv("QUILLORY_EXIT_AFTER_FIRST_ROWS");
  return value != nullptr && *value != '\0';
}

bool TFirstRowsExit::eventFilter(QObject* watched, QEvent* event) {
  if (!FFired && watched == FView.viewport() && event->type() == QEvent::Paint && FView.model() != nullptr &&
      FView.model()->rowCount() > 0) {
    FFired = true;
    // Queued, so that the paint this event starts is finished first.
    QTimer::singleShot(0, this, [this] {
      std::fputs("first rows painted\n", stdout);
      std::fflush(stdout);
      FExit();
    });
  }
  return false;
}
