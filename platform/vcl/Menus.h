// The main menu of a form over QMenuBar, QMenu and QAction.
//
// TMainMenu owns its items; the QMenuBar it builds is handed to the form (which
// then owns it). Hovering an entry makes the long part of its hint the
// application's hint, as controls do. GUI thread only.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace vcl {

class TForm;

class TMenuItem {
 public:
  TMenuItem(QAction* action, QMenu* subMenu, const QString& name, const QString& hint);
  QString GetName() const { return FName; }
  QString GetCaption() const;
  QString GetHint() const { return FHint; }
  QAction* GetAction() const { return FAction; }
  // Selects the entry as a click on it would.
  void Click();
  std::function<void()> OnClick;

 private:
  friend class TMainMenu;
  QAction* FAction;
  QMenu* FSubMenu;
  QString FName;
  QString FHint;
};

class TMainMenu {
 public:
  // Builds the menu bar of `form`.
  TMainMenu(TForm& form, const QString& name);
  ~TMainMenu();
  TMainMenu(const TMainMenu&) = delete;
  TMainMenu& operator=(const TMainMenu&) = delete;

  TMenuItem* AddTopItem(const QString& name, const QString& caption, const QString& hint);
  TMenuItem* AddItem(TMenuItem* parent, const QString& name, const QString& caption,
                     const QString& hint);
  TMenuItem* AddSeparator(TMenuItem* parent, const QString& name);
  TMenuItem* FindItem(const QString& name) const;

 private:
  TMenuItem* Keep(std::unique_ptr<TMenuItem> item);
  QMenuBar* FBar;
  std::vector<std::unique_ptr<TMenuItem>> FItems;
};

}  // namespace vcl
