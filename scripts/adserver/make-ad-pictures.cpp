// Draws the popup advertisement pictures of the demo campaigns as JPEG files.
// Reads lines "file|title|subtitle|#rrggbb" (see data/ads/pictures.txt) and writes
// each picture, 321 x 441 pixels, into the output directory.
//
//   g++ -std=c++20 -fPIC make-ad-pictures.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/make-ad-pictures
//   QT_QPA_PLATFORM=offscreen /tmp/make-ad-pictures data/ads/pictures.txt data/ads
#include <QColor>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>

namespace {

// The transform is saved and restored, so each call draws in its own frame: the leaf runs along
// the x axis from `base` to `length`, turned by `angle` degrees. Its two curves reach about 0.26 ×
// length on each side of the darker midrib.
void DrawLeaf(QPainter& painter, QPointF base, double length, double angle, QColor color) {
  painter.save();
  painter.translate(base);
  painter.rotate(angle);
  QPainterPath leaf;
  leaf.moveTo(0, 0);
  leaf.cubicTo(length * 0.3, -length * 0.35, length * 0.7, -length * 0.35, length, 0);
  leaf.cubicTo(length * 0.7, length * 0.35, length * 0.3, length * 0.35, 0, 0);
  painter.fillPath(leaf, color);
  painter.setPen(QPen(color.darker(150), 1.5));
  painter.drawLine(QPointF(0, 0), QPointF(length, 0));
  painter.restore();
}

QImage DrawPicture(const QString& title, const QString& subtitle, QColor accent) {
  QImage image(321, 441, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient background(0, 0, 0, 441);
  // The background runs from a strongly lightened accent at the top to a lightly lightened one at
  // the bottom.
  background.setColorAt(0, accent.lighter(180));
  background.setColorAt(1, accent.lighter(115));
  painter.fillRect(image.rect(), background);

  // A sprig: a stem with leaves on both sides.
  const QColor green(54, 120, 48);
  painter.setPen(QPen(green.darker(130), 4));
  painter.drawLine(QPointF(160, 300), QPointF(160, 120));
  // Five pairs of leaves climb the stem, with bases at y = 280, 244, 208, 172 and 136. Their
  // lengths shrink from 70 to 38 and their shades lighten upward. Right leaves point up-right at
  // −30° and steeper, left ones up-left at −150° and steeper, each left leaf 14 pixels higher.
  for (int i = 0; i < 5; ++i) {
    const double y = 280 - i * 36;
    DrawLeaf(painter, QPointF(160, y), 70 - i * 8, -30 - i * 4, green.lighter(100 + i * 12));
    DrawLeaf(painter, QPointF(160, y - 14), 70 - i * 8, -150 + i * 4, green.lighter(105 + i * 12));
  }
  painter.setBrush(accent);
  painter.setPen(Qt::NoPen);
  // A disc of radius 16 in the accent colour caps the stem, which ends at y = 120.
  painter.drawEllipse(QPointF(160, 108), 16, 16);

  painter.setPen(accent.darker(260));
  QFont heading("DejaVu Sans", 17, QFont::Bold);
  painter.setFont(heading);
  // The title fills the top band, y 18–98. The subtitle and the maker line use the bands below the
  // sprig, y 318–398 and 405–429.
  painter.drawText(QRectF(12, 18, 297, 80), Qt::AlignCenter | Qt::TextWordWrap, title);
  QFont body("DejaVu Sans", 11);
  painter.setFont(body);
  painter.drawText(QRectF(16, 318, 289, 80), Qt::AlignCenter | Qt::TextWordWrap, subtitle);
  QFont maker("DejaVu Sans", 9, QFont::Bold);
  painter.setFont(maker);
  painter.drawText(QRectF(0, 405, 321, 24), Qt::AlignCenter, "Zöldlomb Herbárium");
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // QFont and text drawing need a GUI application object, created before the arguments are
  // checked.
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-ad-pictures LIST OUTPUT-DIR\n");
    return 2;
  }
  QFile list(QString::fromLocal8Bit(argv[1]));
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  QTextStream in(&list);
  int written = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    // Blank lines and lines starting with '#' are skipped.
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QStringList parts = line.split('|');
    // A line that does not have exactly four fields stops the run with exit code 1; pictures
    // already written stay on disk.
    if (parts.size() != 4) {
      std::fprintf(stderr, "bad line: %s\n", qPrintable(line));
      return 1;
    }
    const QImage image = DrawPicture(parts[1], parts[2], QColor(parts[3]));
    const QString path = QString::fromLocal8Bit(argv[2]) + '/' + parts[0];
    // Each picture is saved as a JPEG at quality 85.
    if (!image.save(path, "JPEG", 85)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    ++written;
  }
  std::printf("%d pictures written\n", written);
  return 0;
}
