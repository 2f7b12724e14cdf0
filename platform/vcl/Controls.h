// Standard controls of the forms over Qt widgets: labels, edit boxes, group boxes,
// panels, buttons with glyphs, picture boxes, page controls with tabs, the status
// bar with panels, and timers.
//
// Controls are created by Create<T>(parent, name): the parent widget owns them (Qt
// ownership), the designer name becomes the object name so tests can find them,
// and the caller keeps the returned pointer as a borrowed reference. Places are in
// the parent's client coordinates (left, top, width, height). Click and timer
// handlers run through Application->Guarded, so an exception shows the default
// error display instead of unwinding through Qt. GUI thread only.
#pragma once

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

class QTimer;

namespace vcl {

template <class T, class... Args>
T* Create(QWidget* parent, const QString& name, Args&&... args) {
  auto* control = new T(parent, std::forward<Args>(args)...);
  control->setObjectName(name);
  return control;
}

void SetBounds(QWidget* control, int left, int top, int width, int height);
void SetFontColor(QWidget* control, const QColor& color);
void SetColor(QWidget* control, const QColor& color);  // background
void SetControlCursor(QWidget* control, int cursor);
// Runs an event handler through Application->Guarded when there is an application
// (an exception then goes to the default error display); does nothing when empty.
void RunHandler(const std::function<void()>& handler);

// Raised when a picture's bytes are not a picture of the expected kind.
class EInvalidGraphic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TLabel : public QLabel {
 public:
  explicit TLabel(QWidget* parent);
  void SetCaption(const QString& caption) { setText(caption); }
  QString GetCaption() const { return text(); }
  void Click();
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TEdit : public QLineEdit {
 public:
  explicit TEdit(QWidget* parent) : QLineEdit(parent) {}
  void SetText(const QString& value) { setText(value); }
  QString GetText() const { return text(); }
};

class TGroupBox : public QGroupBox {
 public:
  explicit TGroupBox(QWidget* parent) : QGroupBox(parent) {}
  void Click();
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

enum TBevelCut : int {
  bvNone = 0,
  bvLowered = 1,
  bvRaised = 2,
};

// A panel with a bevel drawn in the palette's light and dark colours, so that a
// thin panel shows as a rule whatever the widget style draws for frames.
class TPanel : public QFrame {
 public:
  explicit TPanel(QWidget* parent);
  void SetBevel(TBevelCut inner, TBevelCut outer, int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TBevelCut FCut = bvNone;
};

class TBitBtn : public QPushButton {
 public:
  explicit TBitBtn(QWidget* parent);
  void SetCaption(const QString& caption) { setText(caption); }
  QString GetCaption() const { return text(); }
  void Click();
  std::function<void()> OnClick;
};

// A picture box. Pictures are decoded from the bytes of a picture file.
class TImage : public QLabel {
 public:
  explicit TImage(QWidget* parent);
  void SetStretch(bool value);
  void SetCenter(bool value);
  // Decodes `bytes` as a JPEG picture and shows it; EInvalidGraphic when they
  // are empty or not a JPEG picture (the box then keeps its previous picture).
  void LoadJpeg(std::span<const std::byte> bytes);
  // Decodes a bitmap, JPEG or PNG picture; EInvalidGraphic otherwise.
  void LoadPicture(std::span<const std::byte> bytes);
  void ClearPicture();
  const QPixmap& GetPicture() const { return FPicture; }
  void Click();
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetPictureFrom(const QImage& image);
  void Redraw();
  QPixmap FPicture;
  bool FStretch = false;
  bool FCenter = false;
};

class TTabSheet : public QWidget {
 public:
  explicit TTabSheet(QWidget* parent) : QWidget(parent) {}
};

class TPageControl : public QTabWidget {
 public:
  explicit TPageControl(QWidget* parent) : QTabWidget(parent) {}
  TTabSheet* AddSheet(const QString& name, const QString& caption);
  void SetTabIndex(int index) { setCurrentIndex(index); }
  int GetTabIndex() const { return currentIndex(); }
};

class TStatusBar : public QFrame {
 public:
  explicit TStatusBar(QWidget* parent);
  ~TStatusBar() override;
  // Docks the bar to the bottom of its parent with the given height.
  void AlignBottom(int height);
  void AddPanel(int width, Qt::Alignment alignment = Qt::AlignLeft);
  int GetPanelCount() const { return static_cast<int>(FPanels.size()); }
  void SetPanelText(int index, const QString& text);
  QString GetPanelText(int index) const;
  // With AutoHint the application's hint (the long part of the hint under the
  // mouse) goes to panel 0.
  void SetAutoHint(bool value);

 private:
  std::vector<QLabel*> FPanels;
  bool FAutoHint = false;
};

class TTimer : public QObject {
 public:
  explicit TTimer(QObject* parent);
  void SetInterval(int ms);
  int GetInterval() const;
  void SetEnabled(bool value);
  bool GetEnabled() const;
  std::function<void()> OnTimer;

 private:
  QTimer* FTimer;
};

}  // namespace vcl
