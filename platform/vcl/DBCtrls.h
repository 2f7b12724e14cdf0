// Data-aware controls over Qt widgets: the navigator, and the text, memo and
// picture boxes that show one field of the active record. Each binds to a
// db::TDataSource through a data link of its own and follows the dataset's cursor:
// a change of record, of the field's value or of the dataset's state refreshes it.
//
// Ownership: the parent widget owns a control (Qt ownership); the data source is
// borrowed and may die first (the control then shows nothing). Navigator clicks
// run through Application->Guarded, so a failing move shows the default error
// display. GUI thread only.
#pragma once

#include "Controls.h"
#include "DB.h"

#include <QPlainTextEdit>
#include <QToolButton>
#include <QWidget>

#include <array>
#include <memory>

namespace vcl {

// The link a single-field control keeps; forwards changes to `onChange`.
class TControlFieldLink {
 public:
  explicit TControlFieldLink(std::function<void()> onChange);
  void SetDataSource(db::TDataSource* source) { FLink.SetDataSource(source); }
  db::TDataSource* GetDataSource() const { return FLink.GetDataSource(); }
  void SetDataField(const QString& name);
  QString GetDataField() const;
  // The field of the active record, or null (no source, closed, empty dataset).
  db::TField* GetField() const;

 private:
  db::TFieldDataLink FLink;
};

enum TNavigateBtn : int {
  nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh
};
constexpr int kNavigateButtonCount = 10;

// A row of buttons that move the cursor (first, prior, next, last) and edit
// (insert, delete, edit, post, cancel, refresh). First and Prior are disabled on
// the first record, Next and Last on the last one, all four on an empty or closed
// dataset; the editing buttons follow the state.
class TDBNavigator : public QWidget {
 public:
  explicit TDBNavigator(QWidget* parent);
  ~TDBNavigator() override;
  void SetDataSource(db::TDataSource* source);
  db::TDataSource* GetDataSource() const;
  // Buttons shown, as a bit mask of 1 << TNavigateBtn; laid out across the width.
  void SetVisibleButtons(unsigned mask);
  unsigned GetVisibleButtons() const { return FVisible; }
  // Hints in the order of the visible buttons ("tooltip|status text").
  void SetHints(const QStringList& hints);
  QToolButton* GetButton(TNavigateBtn button) const { return FButtons[button]; }
  void BtnClick(TNavigateBtn button);
  // Recomputes which buttons are enabled.
  void UpdateButtons();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class TNavDataLink;
  void LayoutButtons();
  std::unique_ptr<TNavDataLink> FLink;
  std::array<QToolButton*, kNavigateButtonCount> FButtons{};
  unsigned FVisible = 0;
};

// A label showing a field's text; with AutoSize it takes the size of its text.
class TDBText : public QLabel {
 public:
  explicit TDBText(QWidget* parent);
  void SetDataSource(db::TDataSource* source) { FLink.SetDataSource(source); }
  void SetDataField(const QString& name) { FLink.SetDataField(name); }
  QString GetDataField() const { return FLink.GetDataField(); }
  void SetAutoSize(bool value);

 private:
  void DataChange();
  TControlFieldLink FLink;
  bool FAutoSize = true;
};

enum TScrollStyle : int { ssNone, ssHorizontal, ssVertical, ssBoth };

// A multi-line box showing a memo field's whole text.
class TDBMemo : public QPlainTextEdit {
 public:
  explicit TDBMemo(QWidget* parent);
  void SetDataSource(db::TDataSource* source) { FLink.SetDataSource(source); }
  void SetDataField(const QString& name) { FLink.SetDataField(name); }
  QString GetDataField() const { return FLink.GetDataField(); }
  void SetReadOnly(bool value) { setReadOnly(value); }
  void SetScrollBars(TScrollStyle style);
  void SetBorder(bool value);

 private:
  void DataChange();
  TControlFieldLink FLink;
};

// A picture box showing the picture (bitmap, JPEG or PNG) held by a blob field;
// an empty value or bytes that are no picture show an empty box.
class TDBImage : public TImage {
 public:
  explicit TDBImage(QWidget* parent);
  void SetDataSource(db::TDataSource* source) { FLink.SetDataSource(source); }
  void SetDataField(const QString& name) { FLink.SetDataField(name); }
  QString GetDataField() const { return FLink.GetDataField(); }

 private:
  void DataChange();
  TControlFieldLink FLink;
};

// Text between the framework's UTF-16 strings and Qt's.
inline QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::u16string ToU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

}  // namespace vcl
