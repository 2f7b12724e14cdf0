// The application object, forms and message boxes over QApplication, QWidget,
// QEventLoop and QMessageBox.
#include "Forms.h"

#include "DB.h"
#include "Graphics.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace vcl {

// Set by the TApplication constructor. The destructor clears it only while it still points at the
// object being destroyed.
TApplication* Application = nullptr;

namespace {

// Dynamic property holding a widget's whole hint, both parts. SetControlHint writes it and
// GetControlHint reads it up the parent chain.
constexpr const char* kHintProperty = "vclHint";

}  // namespace

// Follows the mouse: every widget it enters makes the long part of the nearest
// hint (its own or an enclosing control's) the application's hint.
class TApplication::THintFilter : public QObject {
 public:
  explicit THintFilter(TApplication& app) : FApp(app) {}

 protected:
  // Installed on the QApplication, so it sees events for every object. Returning false lets each
  // event reach its target. Entering a widget with no hint in its chain sets the application hint
  // to empty text.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Enter && watched->isWidgetType()) {
      FApp.SetHint(GetLongHint(GetControlHint(static_cast<QWidget*>(watched))));
    }
    return false;
  }

 private:
  TApplication& FApp;
};

TApplication::TApplication(int& argc, char** argv)
    : FQtApp(std::make_unique<QApplication>(argc, argv)),
      FHintFilter(std::make_unique<THintFilter>(*this)) {
  Application = this;
  // Closing the last window does not end the loop by itself. The loop ends only through Terminate,
  // which closeEvent calls when the main form closes.
  FQtApp->setQuitOnLastWindowClosed(false);
  FQtApp->installEventFilter(FHintFilter.get());
  // Registers the font files before the application font is built, so MakeFont can resolve Tahoma
  // to the registered face instead of the fallback.
  LoadWindowsFonts();
  // Message boxes and anything without a font of its own use the system's dialog face.
  QApplication::setFont(MakeFont(QStringLiteral("Tahoma"), -11));
}

TApplication::~TApplication() {
  FQtApp->removeEventFilter(FHintFilter.get());
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {}

// Only the first form registered becomes the main form; later calls change nothing.
void TApplication::RegisterForm(TForm* form) {
  if (FMainForm == nullptr) FMainForm = form;
}

// After the main form unregisters, the next form to register becomes the main form.
void TApplication::UnregisterForm(TForm* form) {
  if (FMainForm == form) FMainForm = nullptr;
}

int TApplication::Run() {
  if (FMainForm != nullptr && !FTerminated) FMainForm->Show();
  // QCoreApplication::exit does nothing while no loop runs, so a Terminate from the main form's
  // OnShow would be lost without this check.
  if (FTerminated) return 0;
  return QApplication::exec();
}

void TApplication::Terminate() {
  // The flag is set before exit so that Run and Show see it even when no loop is running.
  FTerminated = true;
  QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

TModalResult TApplication::MessageBox(const QString& text, const QString& caption,
                                      TMessageBoxButtons buttons, TMessageBoxIcon icon) {
  // A hook answers without any widget being created. Only mbiError maps to an icon.
  if (FMessageBoxHook) return FMessageBoxHook(TMessageBoxRequest{text, caption, buttons, icon});
  QMessageBox box(icon == mbiError ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                  QMessageBox::NoButton, QApplication::activeWindow());
  if (buttons == mbbYesNo) {
    box.addButton(QStringLiteral("Igen"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Nem"), QMessageBox::NoRole);
    box.exec();
    // Clicking Nem, or closing the box without a button (clickedButton null), gives mrNo; only
    // Igen gives mrYes.
    return box.clickedButton() == no || box.clickedButton() == nullptr ? mrNo : mrYes;
  }
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
  return mrOk;
}

void TApplication::HandleException(const std::exception& e) {
  // EAbort is silent; any other exception shows its text in an error box captioned with the
  // application title.
  if (dynamic_cast<const db::EAbort*>(&e)) return;
  MessageBox(QString::fromUtf8(e.what()), FTitle, mbbOK, mbiError);
}

// Catches only std::exception; anything else propagates to the caller.
void TApplication::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TApplication::SetHint(const QString& hint) {
  // OnHint fires only on a change, so moving between widgets that share a hint notifies once.
  if (hint == FHint) return;
  FHint = hint;
  if (OnHint) OnHint(hint);
}

TForm::TForm(const QString& name) : QWidget(nullptr), FClient(new QWidget(this)) {
  setObjectName(name);
  FClient->setObjectName(name + QStringLiteral("_Client"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // With no margins and a fixed-size constraint, the window's size follows the client size plus
  // any menu bar.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(FClient);
  SetBorderIcons(biSystemMenu | biMinimize | biMaximize);
  // Registering here makes the first form constructed the main form.
  if (Application != nullptr) Application->RegisterForm(this);
}

TForm::~TForm() {
  if (Application != nullptr) Application->UnregisterForm(this);
}

void TForm::SetClientSize(int width, int height) { FClient->setFixedSize(width, height); }
int TForm::GetClientWidth() const { return FClient->width(); }
int TForm::GetClientHeight() const { return FClient->height(); }

void TForm::SetBorderIcons(unsigned icons) {
  // CustomizeWindowHint shows only the buttons added below; the close button comes with the system
  // menu.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (icons & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (icons & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
  if (icons & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
  setWindowFlags(flags);
}

void TForm::SetFormFont(const QFont& font) { setFont(font); }

void TForm::SetMenuBar(QMenuBar* menu) {
  FMenuBar = menu;
  menu->setParent(this);
  // The layout's menu bar sits above the client area, so client coordinates start just below the
  // menu.
  layout()->setMenuBar(menu);
}

void TForm::CentreOnScreen() {
  // Runs first so the size being centred includes the menu bar and client. Without a primary
  // screen the position is left unchanged.
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TForm::Show() {
  if (OnShow) {
    if (Application != nullptr) {
      // An exception from OnShow is displayed and the form is still shown, unless OnShow
      // terminated the application.
      Application->Guarded(OnShow);
    } else {
      OnShow();
    }
  }
  // A main form whose OnShow ended the application is not shown any more.
  if (Application != nullptr && Application->GetTerminated() && Application->GetMainForm() == this) return;
  CentreOnScreen();
  show();
}

TModalResult TForm::ShowModal() {
  if (OnShow) OnShow();
  // Reset after OnShow, so a result set inside OnShow is discarded.
  FModalResult = mrNone;
  setWindowModality(Qt::ApplicationModal);
  CentreOnScreen();
  QEventLoop loop;
  FModalLoop = &loop;
  show();
  // The loop runs only while the window is visible; hideEvent quits it.
  if (isVisible()) loop.exec();
  FModalLoop = nullptr;
  setWindowModality(Qt::NonModal);
  // Closing without SetModalResult yields mrCancel.
  if (FModalResult == mrNone) FModalResult = mrCancel;
  return FModalResult;
}

void TForm::closeEvent(QCloseEvent* event) {
  // Every action other than caNone accepts the close.
  TCloseAction action = caHide;
  if (OnClose) {
    try {
      OnClose(action);
    } catch (const std::exception& e) {
      // A failing close handler leaves the window open.
      action = caNone;
      if (Application != nullptr) Application->HandleException(e);
    }
  }
  if (action == caNone) {
    event->ignore();
    return;
  }
  event->accept();
  if (Application != nullptr && Application->GetMainForm() == this) Application->Terminate();
}

void TForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Any hide, whether by close or not, ends a running ShowModal.
  if (FModalLoop != nullptr) FModalLoop->quit();
}

void TScreen::SetCursor(int cursor) {
  if (cursor == FCursor) return;
  // Pops the previous override before pushing a new one. For example, going from crHourGlass to
  // crHandPoint restores the wait cursor, then pushes the pointing hand.
  if (FCursor != crDefault) QGuiApplication::restoreOverrideCursor();
  FCursor = cursor;
  if (cursor == crHourGlass || cursor == crSQLWait) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  if (cursor == crHandPoint) QGuiApplication::setOverrideCursor(Qt::PointingHandCursor);
}

TScreen& Screen() {
  // Created on first call.
  static TScreen screen;
  return screen;
}

QString GetShortHint(const QString& hint) {
  // Splits at the first bar: "Save|Saves the file" gives "Save" here and "Saves the file" from
  // GetLongHint.
  const qsizetype bar = hint.indexOf(QLatin1Char('|'));
  return bar < 0 ? hint : hint.left(bar);
}

QString GetLongHint(const QString& hint) {
  const qsizetype bar = hint.indexOf(QLatin1Char('|'));
  return bar < 0 ? hint : hint.mid(bar + 1);
}

void SetControlHint(QWidget* widget, const QString& hint) {
  widget->setProperty(kHintProperty, hint);
  widget->setToolTip(GetShortHint(hint));
}

QString GetControlHint(const QWidget* widget) {
  // Returns the nearest non-empty hint, stopping at the top-level window so a dialog never picks
  // up its owner's hint.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QString hint = w->property(kHintProperty).toString();
    if (!hint.isEmpty()) return hint;
    if (w->isWindow()) break;
  }
  return {};
}

}  // namespace vcl
