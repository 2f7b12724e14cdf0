// Ends the program once its catalogue grid has painted rows, for timing the
// start-up from outside (the environment variable QUILLORY_EXIT_AFTER_FIRST_ROWS
// set to a non-empty value turns it on). When the paint that showed rows is done,
// it writes "first rows painted" to standard output and runs `exit`, which the
// program makes the clean-up of a signal (components closed, image deleted).
//
// Ownership: watches the view's viewport through an event filter; the caller
// keeps the view alive while this object lives. GUI thread only.
#pragma once

#include <QObject>

#include <functional>

class QAbstractItemView;

class TFirstRowsExit : public QObject {
 public:
  TFirstRowsExit(QAbstractItemView& view, std::function<void()> exit);
  // True when the environment asks the program to end after its first rows.
  static bool Requested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractItemView& FView;
  std::function<void()> FExit;
  bool FFired = false;
};
