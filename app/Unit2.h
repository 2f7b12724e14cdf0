// The detail window: every field of the current herb, shown modally from the
// catalogue tab. For now the window's frame only; its data-aware controls are
// bound to the main window's data source once the dataset framework exists.
// Owns its scroll box. GUI thread only.
#pragma once

#include "Forms.h"

#include <QScrollArea>

class TForm2 : public vcl::TForm {
 public:
  TForm2();

  QScrollArea* ScrollBox1;
};
