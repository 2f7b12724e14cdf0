// Font resolution: the designer's families mapped onto Qt's font database, with the
// Windows faces of Debian's fonts-wine package registered on first use.
#include "Graphics.h"

#include <QFile>
#include <QFontDatabase>

#include <algorithm>

namespace vcl {

namespace {

constexpr const char* kWineFontDir = "/usr/share/wine/fonts/";
constexpr const char* kWineFontFiles[] = {"tahoma.ttf", "tahomabd.ttf", "ms_sans_serif.ttf"};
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
  QFont font(ResolveFontFamily(family));
  // A negative height is the character height without internal leading, which is
  // what Qt's pixel size means; a positive one includes the leading (about 20%).
  font.setPixelSize(height < 0 ? -height : std::max(1, height * 4 / 5));
  font.setBold((styles & fsBold) != 0);
  font.setItalic((styles & fsItalic) != 0);
  font.setUnderline((styles & fsUnderline) != 0);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

}  // namespace vcl
