// Main menu entries as QActions; a triggered action runs the entry's OnClick
// through the application's exception display.
#include "Menus.h"

#include "Forms.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace vcl {

TMenuItem::TMenuItem(QAction* action, QMenu* subMenu, const QString& name, const QString& hint)
    : FAction(action), FSubMenu(subMenu), FName(name), FHint(hint) {
  FAction->setObjectName(name);
  FAction->setToolTip(GetShortHint(hint));
  FAction->setStatusTip(GetLongHint(hint));
  // Both connections use the action as context, so they end when the action is destroyed.
  QObject::connect(FAction, &QAction::triggered, FAction, [this] { Click(); });
  QObject::connect(FAction, &QAction::hovered, FAction, [this] {
    // Hovering an entry reports its long hint, as THintFilter does for widgets.
    if (Application != nullptr) Application->SetHint(GetLongHint(FHint));
  });
}

QString TMenuItem::GetCaption() const { return FAction->text(); }

void TMenuItem::Click() {
  // With no OnClick set, nothing happens. Exceptions go to the application's display when one
  // exists.
  if (!OnClick) return;
  if (Application != nullptr) {
    Application->Guarded(OnClick);
  } else {
    OnClick();
  }
}

// The bar is created without a parent, and the form takes ownership of it through SetMenuBar.
TMainMenu::TMainMenu(TForm& form, const QString& name) : FBar(new QMenuBar()) {
  FBar->setObjectName(name);
  form.SetMenuBar(FBar);
}

TMainMenu::~TMainMenu() = default;

// The item's address stays valid as FItems grows, because only the unique_ptr moves.
TMenuItem* TMainMenu::Keep(std::unique_ptr<TMenuItem> item) {
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

TMenuItem* TMainMenu::AddTopItem(const QString& name, const QString& caption, const QString& hint) {
  QMenu* menu = FBar->addMenu(caption);
  menu->setObjectName(name + QStringLiteral("_Menu"));
  // A top item's action is the submenu's menuAction.
  return Keep(std::make_unique<TMenuItem>(menu->menuAction(), menu, name, hint));
}

TMenuItem* TMainMenu::AddItem(TMenuItem* parent, const QString& name, const QString& caption,
                              const QString& hint) {
  // The parent must be an item with a submenu, that is, a top item; items from AddItem have a null
  // FSubMenu.
  QAction* action = parent->FSubMenu->addAction(caption);
  return Keep(std::make_unique<TMenuItem>(action, nullptr, name, hint));
}

TMenuItem* TMainMenu::AddSeparator(TMenuItem* parent, const QString& name) {
  QAction* action = parent->FSubMenu->addSeparator();
  return Keep(std::make_unique<TMenuItem>(action, nullptr, name, QString()));
}

// Linear search; with duplicate names the first item added wins.
TMenuItem* TMainMenu::FindItem(const QString& name) const {
  for (const auto& item : FItems) {
    if (item->GetName() == name) return item.get();
  }
  return nullptr;
}

}  // namespace vcl
