// Font resolution: the designer's families mapped onto Qt's font database, with the
// Windows faces of Debian's fonts-wine package registered on first use.
#include "Graphics.h"

#include <QFile>
#include <QFontDatabase>

#include <algorithm>

namespace vcl {

namespace {

constexpr const char* kWineFontDir = "/usr/share/wine/fonts/";
constexpr const char* kWineFontFiles[] = {"tahoma.ttf", "ms_sans_serif.ttf"};
// Bold text: the bold Tahoma of fonts-wine draws thinner than its regular face,
// emboldening the regular face misplaces the Hungarian double acute (ő, ű), and
// MS Sans Serif is a bitmap face without a bold cut. The closest installed bold
// face is DejaVu Sans Condensed Bold, after whose design that Tahoma is drawn.
constexpr const char* kBoldFamily = "DejaVu Sans";
constexpr const char* kFallbackFamily = "DejaVu Sans";

}  // namespace

QStringList LoadWindowsFonts() {
  static QStringList loaded = [] {
    QStringList families;
    for (const char* file : kWineFontFiles) {
      const QString path = QString::fromLatin1(kWineFontDir) + QString::fromLatin1(file);
      if (!QFile::exists(path)) continue;
      const int id = QFontDatabase::addApplicationFont(path);
      if (id >= 0) families += QFontDatabase::applicationFontFamilies(id);
    }
    families.removeDuplicates();
    return families;
  }();
  return loaded;
}

QString ResolveFontFamily(const QString& family) {
  LoadWindowsFonts();
  const QStringList families = QFontDatabase::families();
  if (families.contains(family, Qt::CaseInsensitive)) return family;
  return QString::fromLatin1(kFallbackFamily);
}

QFont MakeFont(const QString& family, int height, unsigned styles) {
  const bool bold = (styles & fsBold) != 0;
  QFont font(ResolveFontFamily(bold ? QString::fromLatin1(kBoldFamily) : family));
  if (bold) font.setStretch(QFont::Condensed);
  // A negative height is the character height without internal leading, which is
  // what Qt's pixel size means; a positive one includes the leading (about 20%).
  font.setPixelSize(height < 0 ? -height : std::max(1, height * 4 / 5));
  font.setBold(bold);
  font.setItalic((styles & fsItalic) != 0);
  font.setUnderline((styles & fsUnderline) != 0);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

}  // namespace vcl
