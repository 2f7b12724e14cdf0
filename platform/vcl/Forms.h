// The application object, forms, the screen cursor and message boxes, over Qt 6
// Widgets.
//
// TApplication owns the QApplication and is the one process-wide application of
// the program (vcl::Application points to it while it lives). It runs the message
// loop, ends it on Terminate, shows message boxes (with a hook that tests use to
// answer them), routes the long part of the hint under the mouse to OnHint, and is
// the default display for exceptions that escape event handlers.
//
// TForm is a top-level window with an optional main menu above a client area of a
// fixed size; controls are children of Client() placed in client coordinates.
// OnShow runs before the window becomes visible, OnClose may cancel a close.
// ShowModal runs a nested message loop until the window closes; timers keep firing
// inside it.
//
// Everything here belongs to the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>

class QApplication;
class QEventLoop;
class QMenuBar;

namespace vcl {

enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrYes = 6,
  mrNo = 7,
};

enum TMessageBoxButtons : int {
  mbbOK = 0,
  mbbYesNo = 4,
};

enum TMessageBoxIcon : int {
  mbiNone = 0,
  mbiError = 0x10,
};

// One message box as the program asked for it.
struct TMessageBoxRequest {
  QString Text;
  QString Caption;
  TMessageBoxButtons Buttons = mbbOK;
  TMessageBoxIcon Icon = mbiNone;
};

// Answers a message box instead of showing it (tests).
using TMessageBoxHook = std::function<TModalResult(const TMessageBoxRequest&)>;

enum TCloseAction : int {
  caNone = 0,
  caHide = 1,
  caFree = 2,
  caMinimize = 3,
};

enum TBorderIcon : unsigned {
  biSystemMenu = 1,
  biMinimize = 2,
  biMaximize = 4,
};

class TForm;

class TApplication {
 public:
  // Creates the QApplication; the arguments must outlive this object.
  TApplication(int& argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void Initialize();
  void SetMainFormOnTaskBar(bool value) { FMainFormOnTaskBar = value; }
  bool GetMainFormOnTaskBar() const { return FMainFormOnTaskBar; }
  QString GetTitle() const { return FTitle; }
  void SetTitle(const QString& title) { FTitle = title; }

  // The first form registered is the main form; closing it ends the application.
  void RegisterForm(TForm* form);
  void UnregisterForm(TForm* form);
  TForm* GetMainForm() const { return FMainForm; }

  // Shows the main form and runs the message loop until Terminate.
  int Run();
  // Asks the message loop to end; takes effect when control returns to it (also
  // when called before Run, e.g. from the main form's OnShow).
  void Terminate();
  bool GetTerminated() const { return FTerminated; }
  // Lets a host run the message loop again after Terminate (tests).
  void ResetTerminated() { FTerminated = false; }
  void ProcessMessages();

  TModalResult MessageBox(const QString& text, const QString& caption,
                          TMessageBoxButtons buttons = mbbOK, TMessageBoxIcon icon = mbiNone);
  void SetMessageBoxHook(TMessageBoxHook hook) { FMessageBoxHook = std::move(hook); }

  // The default display for exceptions that escape event handlers: an error box
  // with the exception's text.
  void HandleException(const std::exception& e);
  // Runs `handler`, sending any exception to HandleException.
  void Guarded(const std::function<void()>& handler);

  // Receives the long part of the hint of the control or menu entry under the mouse.
  std::function<void(const QString&)> OnHint;
  QString GetHint() const { return FHint; }
  void SetHint(const QString& hint);

 private:
  class THintFilter;
  std::unique_ptr<QApplication> FQtApp;
  std::unique_ptr<THintFilter> FHintFilter;
  TForm* FMainForm = nullptr;
  TMessageBoxHook FMessageBoxHook;
  QString FTitle;
  QString FHint;
  bool FMainFormOnTaskBar = false;
  bool FTerminated = false;
};

// The process-wide application while a TApplication lives; otherwise null.
extern TApplication* Application;

class TForm : public QWidget {
 public:
  explicit TForm(const QString& name);
  ~TForm() override;

  // The area below the menu in which controls live.
  QWidget* Client() const { return FClient; }
  void SetClientSize(int width, int height);
  int GetClientWidth() const;
  int GetClientHeight() const;
  void SetCaption(const QString& caption) { setWindowTitle(caption); }
  QString GetCaption() const { return windowTitle(); }
  void SetBorderIcons(unsigned icons);
  void SetFormFont(const QFont& font);
  void SetMenuBar(QMenuBar* menu);  // the form takes ownership
  QMenuBar* GetMenuBar() const { return FMenuBar; }

  // Runs OnShow (exceptions go to the application's display), centres and shows.
  void Show();
  // Runs OnShow (exceptions propagate and the window stays hidden), then shows the
  // window modally and returns when it is closed.
  TModalResult ShowModal();
  bool Showing() const { return isVisible(); }
  void SetModalResult(TModalResult result) { FModalResult = result; }
  // Closes as the close button would: OnClose decides.
  void Close() { close(); }

  std::function<void()> OnShow;
  std::function<void(TCloseAction&)> OnClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CentreOnScreen();
  QWidget* FClient;
  QMenuBar* FMenuBar = nullptr;
  QEventLoop* FModalLoop = nullptr;
  TModalResult FModalResult = mrNone;
};

// The screen cursor (the application-wide override cursor).
class TScreen {
 public:
  void SetCursor(int cursor);
  int GetCursor() const { return FCursor; }

 private:
  int FCursor = 0;
};

TScreen& Screen();

// The short (before '|') and long (after '|') parts of a hint; without a bar
// both are the whole text.
QString GetShortHint(const QString& hint);
QString GetLongHint(const QString& hint);
// Gives a widget its hint: the short part becomes its tool tip, the long part is
// what the application reports through OnHint while the mouse is over it.
void SetControlHint(QWidget* widget, const QString& hint);
QString GetControlHint(const QWidget* widget);

}  // namespace vcl
