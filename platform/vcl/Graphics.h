// Colours, fonts and cursors of the forms, over QColor, QFont and Qt::CursorShape.
//
// Colours are given as the toolkit's named colours; fonts by family, height and
// style the way the window designer gave them: a negative height is the character
// height in pixels. Families that the system lacks (Tahoma, MS Sans Serif) are
// loaded from the Windows font files that Debian ships (fonts-wine) once the
// application starts; where even those are missing the closest installed face is
// used. Free functions without state of their own; call them on the GUI thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace vcl {

// The named colours the windows use (RGB).
inline const QColor clBlack{0x00, 0x00, 0x00};
inline const QColor clWhite{0xFF, 0xFF, 0xFF};
inline const QColor clGreen{0x00, 0x80, 0x00};
inline const QColor clTeal{0x00, 0x80, 0x80};
inline const QColor clNavy{0x00, 0x00, 0x80};
inline const QColor clPurple{0x80, 0x00, 0x80};
inline const QColor clBlue{0x00, 0x00, 0xFF};
inline const QColor clGray{0x80, 0x80, 0x80};
inline const QColor clCream{0xFF, 0xFB, 0xF0};
inline const QColor clMenuHighlight{0x33, 0x99, 0xFF};
inline const QColor clBtnFace{0xF0, 0xF0, 0xF0};

enum TFontStyle : unsigned {
  fsBold = 1,
  fsItalic = 2,
  fsUnderline = 4,
};

// A font of `family` (or the closest installed face) with the designer's height:
// negative = character height in pixels, positive = cell height in pixels.
QFont MakeFont(const QString& family, int height, unsigned styles = 0);

// Registers the Windows font files shipped by Debian with Qt's font database.
// Idempotent; called by TApplication. Returns the families that were added.
QStringList LoadWindowsFonts();

// The family that MakeFont will really use for `family`.
QString ResolveFontFamily(const QString& family);

enum TCursor : int {
  crDefault = 0,
  crHandPoint = -21,
  crHourGlass = -11,
  crSQLWait = -17,
};

}  // namespace vcl
