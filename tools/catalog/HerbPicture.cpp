// Botanical illustrations drawn from a herb's traits. The picture is built from a
// few primitives (leaf, flower, inflorescence, fruit, part used) placed by a habit
// builder (herb, shrub, tree, climber, grass, rosette, fern, lichen, bulb, spike,
// epiphyte, horsetail, clubmoss); every trait changes the geometry, not only the
// colour, so that two herbs differ in form, and the traits that tell poisonous
// look-alikes apart (stem marks, bracteoles, leaflets, veins, calyx, seeds, roots)
// are drawn where a reader looks for them. All randomness comes from TRandom, seeded
// with the herb's names, so a herb is always drawn the same way.
#include "HerbPicture.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace catalog {
namespace {

constexpr double KPi = std::numbers::pi;

// splitmix64: small, portable and the same on every platform.
class TRandom {
 public:
  explicit TRandom(std::uint64_t Seed) : FState(Seed) {}
  std::uint64_t Next() {
    std::uint64_t Z = (FState += 0x9e3779b97f4a7c15ULL);
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
    return Z ^ (Z >> 31);
  }
  double Uniform(double Lo, double Hi) { return Lo + (Hi - Lo) * (Next() >> 11) * (1.0 / 9007199254740992.0); }
  int Int(int Lo, int Hi) { return Lo + static_cast<int>(Next() % static_cast<std::uint64_t>(Hi - Lo + 1)); }
  bool Chance(double P) { return Uniform(0, 1) < P; }

 private:
  std::uint64_t FState;
};

std::uint64_t SeedOf(THerbSource const& Herb) {
  std::uint64_t H = 1469598103934665603ULL;  // FNV-1a
  for (std::string const* S : {&Herb.Nev.Text, &Herb.LatinNev.Text})
    for (unsigned char C : *S) H = (H ^ C) * 1099511628211ULL;
  return H;
}

QColor ToQColor(TRgb C) { return QColor(C.R, C.G, C.B); }
QColor Shade(QColor C, int Percent) { return Percent >= 100 ? C.lighter(Percent) : C.darker(200 - Percent); }
QPointF Polar(QPointF Origin, double Angle, double Length) {
  return Origin + QPointF(std::cos(Angle) * Length, std::sin(Angle) * Length);
}

// Everything a drawing step needs: painter, traits, colours and the generator.
struct TCanvas {
  QPainter& P;
  THerbDrawing const& D;
  TRandom& R;
  QColor Leaf, Stem, Flower, Center, Fruit;
  double Scale = 1.0;  // size of leaves and flowers relative to a medium herb
  bool Leafless = false;  // a habit drawn at flowering time of a plant that flowers before its leaves
};

int PetalsOr(TCanvas const& C, int Usual) { return C.D.Petals > 0 ? C.D.Petals : Usual; }

// Saves the painter's state and moves its origin to a point, turned by an angle in
// radians, for as long as the object lives.
class TFrame {
 public:
  TFrame(QPainter& P, QPointF Origin, double Angle) : FP(P) {
    FP.save();
    FP.translate(Origin);
    FP.rotate(Angle * 180 / KPi);
  }
  ~TFrame() { FP.restore(); }
  TFrame(TFrame const&) = delete;
  TFrame& operator=(TFrame const&) = delete;

 private:
  QPainter& FP;
};

// ---- leaves -------------------------------------------------------------------

// A simple blade along +x from the origin: width as a fraction of the length and
// the position of its widest point.
QPainterPath Blade(double Length, double Width, double Widest, bool Heart = false) {
  QPainterPath Path;
  double W = Width * Length / 2;
  if (Heart) {
    Path.moveTo(0.12 * Length, 0);
    Path.cubicTo(-0.08 * Length, -W * 1.1, Widest * Length, -W * 1.25, Length, 0);
    Path.cubicTo(Widest * Length, W * 1.25, -0.08 * Length, W * 1.1, 0.12 * Length, 0);
    return Path;
  }
  Path.moveTo(0, 0);
  Path.cubicTo(Widest * Length * 0.5, -W, Widest * Length * 1.3, -W, Length, 0);
  Path.cubicTo(Widest * Length * 1.3, W, Widest * Length * 0.5, W, 0, 0);
  return Path;
}

QPainterPath LobedBlade(double Length, double Width, int Lobes, bool Backward) {
  QPainterPath Path;
  Path.moveTo(0, 0);
  for (int Side : {-1, 1}) {
    QPainterPath Half;
    for (int I = 0; I < Lobes; ++I) {
      double X0 = Length * (0.08 + 0.86 * I / Lobes), X1 = Length * (0.08 + 0.86 * (I + 1) / Lobes);
      double Reach = Width * Length / 2 * (0.55 + 0.45 * std::sin(KPi * (I + 0.5) / Lobes));
      double Tip = Backward ? X0 + 0.05 * Length : (X0 + X1) / 2 + 0.08 * Length;
      Path.lineTo(Tip, Side * Reach);
      Path.lineTo(X1, Side * Reach * 0.35);
    }
    Path.lineTo(Length, 0);
    if (Side == -1) Path.moveTo(0, 0);
  }
  return Path;
}

void FillShape(TCanvas& C, QPainterPath const& Shape, QColor Fill) {
  C.P.setBrush(Fill);
  C.P.setPen(QPen(Shade(Fill, 55), 0.8));
  C.P.drawPath(Shape);
}

// The outline of a simple blade (base at the origin, tip at x = Length) with the
// teeth of its margin; the base and the tip stay smooth, as on a real leaf.
QPainterPath WithMargin(QPainterPath const& Outline, TLeafMargin Margin, double Length) {
  if (Margin == lmEntire || Length < 12) return Outline;
  double Tooth = Length * (Margin == lmDentate ? 0.05 : Margin == lmSpiny ? 0.06 : 0.035);
  int Samples = 2 * std::clamp(static_cast<int>(Length / 4.5), 8, 36);
  auto Point = [&](int I) { return Outline.pointAtPercent(std::clamp(static_cast<double>(I) / Samples, 0.0, 1.0)); };
  QPainterPath Out(Point(0));
  for (int I = 1; I <= Samples; ++I) {
    QPointF P = Point(I), Tangent = Point(I + 1) - Point(I - 1);
    double Norm = std::hypot(Tangent.x(), Tangent.y());
    bool Toothed = I % 2 == 1 && P.x() > Length * 0.14 && P.x() < Length * 0.92 && Norm > 0;
    if (!Toothed) {
      Out.lineTo(P);
      continue;
    }
    QPointF Normal(-Tangent.y() / Norm, Tangent.x() / Norm);
    if ((Normal.y() < 0) != (P.y() < 0)) Normal = -Normal;  // away from the midrib
    switch (Margin) {
      case lmSerrate:  // saw teeth leaning toward the tip
        Out.lineTo(P + Normal * Tooth + QPointF(Tooth * 0.8, 0));
        break;
      case lmCrenate:  // rounded scallops
        Out.quadTo(P + Normal * Tooth * 2.2, Point(I + 1));
        ++I;
        break;
      case lmSpiny:
        Out.lineTo(P + Normal * Tooth * 1.8);
        Out.lineTo(P - Normal * Tooth * 0.4);
        break;
      default:
        Out.lineTo(P + Normal * Tooth);
        break;
    }
  }
  Out.closeSubpath();
  return Out;
}

QColor MarkColorOf(TCanvas const& C) {
  return C.D.MarkColor ? ToQColor(*C.D.MarkColor) : QColor(0x6a, 0x1f, 0x3a);
}

// Dark blotches scattered over a blade, inside its outline (lords-and-ladies).
void SpotBlade(TCanvas& C, QPainterPath const& Outline, double Length) {
  C.P.save();
  C.P.setClipPath(Outline, Qt::IntersectClip);
  C.P.setPen(Qt::NoPen);
  C.P.setBrush(MarkColorOf(C));
  QRectF Box = Outline.boundingRect();
  for (int I = 0; I < 9; ++I) {
    QPointF At(Box.left() + Box.width() * (0.15 + 0.75 * C.R.Uniform(0, 1)), Box.top() + Box.height() * C.R.Uniform(0.15, 0.85));
    C.P.drawEllipse(At, Length * C.R.Uniform(0.025, 0.05), Length * C.R.Uniform(0.02, 0.04));
  }
  C.P.restore();
}

void FillBlade(TCanvas& C, QPainterPath const& Outline, double Length, QColor Fill) {
  QPainterPath Shape = WithMargin(Outline, C.D.LeafMargin, Length);
  FillShape(C, Shape, Fill);
  if (C.D.LeafMarks == mkSpotted) SpotBlade(C, Shape, Length);
}

// Fills a rounded body (a bell, a trunk) lit from the left, between two x positions.
void FillRound(TCanvas& C, QPainterPath const& Shape, QColor Fill, double Left, double Right) {
  QLinearGradient Light(Left, 0, Right, 0);
  Light.setColorAt(0, Shade(Fill, 78));
  Light.setColorAt(0.38, Shade(Fill, 117));
  Light.setColorAt(1, Shade(Fill, 68));
  C.P.setBrush(Light);
  C.P.setPen(QPen(Shade(Fill, 52), 0.8));
  C.P.drawPath(Shape);
}

// The midrib and, with Veins, side veins that stay inside a blade of half-width
// HalfWidth (a narrow blade's veins reach its margin, not beyond).
void Midrib(TCanvas& C, double Length, QColor Fill, bool Veins, double HalfWidth = 0) {
  C.P.setPen(QPen(Shade(Fill, 70), Length > 60 ? 1.4 : 0.7));
  C.P.drawLine(QPointF(0, 0), QPointF(Length * 0.95, 0));
  if (!Veins) return;
  double Reach = HalfWidth > 0 ? std::min(Length * 0.14, HalfWidth * 0.75) : Length * 0.14;
  C.P.setPen(QPen(Shade(Fill, 78), 0.7));
  for (double T = 0.18; T < 0.85; T += 0.12)
    for (int Side : {-1, 1})
      C.P.drawLine(QPointF(T * Length, 0), QPointF((T + 0.12) * Length, Side * Reach * std::sin(KPi * T)));
}

// The veins of a simple blade of half-width HalfWidth: a midrib with side veins
// (the default), veins running side by side from base to tip as monocots have them,
// the same in deep folds (white hellebore), or side veins joined by a fine net.
void Veins(TCanvas& C, double Length, double HalfWidth, QColor Fill, bool Detail) {
  if (C.D.Venation == vnPinnate) {
    Midrib(C, Length, Fill, Detail, HalfWidth);
    return;
  }
  if (C.D.Venation == vnNet) {  // side veins joined by cross veins into a net of small fields
    Midrib(C, Length, Fill, true);
    if (!Detail) return;
    C.P.setPen(QPen(Shade(Fill, 72), std::max(0.5, Length / 160)));
    auto OnVein = [&](double T, double F, int Side) {  // a point at fraction F along the side vein from T
      return QPointF((T + 0.12 * F) * Length, Side * F * Length * 0.14 * std::sin(KPi * T));
    };
    for (double T = 0.18; T + 0.12 < 0.85; T += 0.12)
      for (int Side : {-1, 1})
        for (double F : {0.25, 0.5, 0.75, 1.0}) {
          QPointF A = OnVein(T, F, Side), B = OnVein(T + 0.12, F * 0.9, Side);
          QPointF Mid = (A + B) / 2 + QPointF(Length * 0.015, Side * Length * 0.012);
          C.P.drawLine(A, Mid);
          C.P.drawLine(Mid, B);
        }
    return;
  }
  bool Pleated = C.D.Venation == vnPleated;
  int Count = std::max(3, static_cast<int>(HalfWidth / (Pleated ? 2.2 : 3.0)) | 1);
  if (Detail) Count = std::max(Count, Pleated ? 11 : 9);
  C.P.setBrush(Qt::NoBrush);
  for (int I = 0; I < Count; ++I) {
    double Off = HalfWidth * 0.82 * (2.0 * I / (Count - 1) - 1);
    QPainterPath Vein(QPointF(Length * 0.02, 0));
    Vein.cubicTo(QPointF(Length * 0.25, Off * 1.15), QPointF(Length * 0.7, Off * 1.1), QPointF(Length * 0.97, 0));
    bool Fold = Pleated && I % 2 == 1;
    C.P.setPen(QPen(Shade(Fill, Fold ? 62 : 78), Fold ? std::max(0.7, Length / 90) : std::max(0.45, Length / 200)));
    C.P.drawPath(Vein);
    if (Pleated && !Fold && Detail) {  // the lit ridge beside each fold
      C.P.setPen(QPen(Shade(Fill, 122), std::max(0.5, Length / 160)));
      C.P.drawPath(Vein.translated(0, HalfWidth * 0.05));
    }
  }
}

// An arrow-shaped blade: two pointed basal lobes turned back beside the stalk
// (lords-and-ladies, sorrel).
QPainterPath SagittateBlade(double L) {
  QPainterPath Path;
  Path.moveTo(0.06 * L, 0);
  for (int Side : {-1, 1}) {
    Path.quadTo(-0.02 * L, Side * 0.12 * L, -0.26 * L, Side * 0.36 * L);
    Path.cubicTo(0.12 * L, Side * 0.56 * L, 0.62 * L, Side * 0.36 * L, L, 0);
    if (Side == -1) Path.moveTo(0.06 * L, 0);
  }
  return Path;
}

// One leaflet of a compound leaf, its base at the origin along +x, Len long: the
// outlines that tell the carrot family's leaves apart.
void DrawLeaflet(TCanvas& C, double Len, QColor Fill) {
  switch (C.D.Leaflets) {
    case ltToothed:
      FillShape(C, LobedBlade(Len, 0.8, 2, false), Fill);
      return;
    case ltWedge: {  // narrow at the base, widening to a toothed end (parsley)
      QPainterPath W;
      W.moveTo(0, 0);
      W.lineTo(Len * 0.62, -Len * 0.42);
      for (int I = 0; I <= 4; ++I) {
        double Y = Len * (-0.42 + 0.84 * I / 4.0);
        W.lineTo(I % 2 ? Len * 0.82 : Len * (I == 2 ? 1.02 : 0.94), Y * (I % 2 ? 0.8 : 1.0));
      }
      W.lineTo(Len * 0.62, Len * 0.42);
      W.closeSubpath();
      FillShape(C, W, Fill);
      return;
    }
    case ltLanceolate:  // long, narrow and sharply saw-toothed (cowbane)
      FillShape(C, WithMargin(Blade(Len * 1.35, 0.24, 0.45), lmSerrate, Len * 1.35), Fill);
      return;
    case ltFine:  // cut again into small blunt lobes (hemlock, chervil)
      C.P.setPen(QPen(Shade(Fill, 80), std::max(0.4, Len / 40)));
      C.P.drawLine(QPointF(0, 0), QPointF(Len, 0));
      for (int I = 0; I < 3; ++I)
        for (int Side : {-1, 1}) {
          TFrame Lobe(C.P, QPointF(Len * (0.2 + 0.28 * I), 0), Side * 0.8);
          FillShape(C, Blade(Len * (0.42 - 0.08 * I), 0.55, 0.5), Fill);
        }
      FillShape(C, Blade(Len * 1.05, 0.3, 0.6), Fill);
      return;
    case ltLinear:  // split into narrow pointed segments (fool's parsley, carrot)
      for (int I = -2; I <= 2; ++I) {
        TFrame Segment(C.P, QPointF(Len * 0.15, 0), I * 0.32);
        FillShape(C, Blade(Len * (0.95 - 0.12 * std::abs(I)), 0.13, 0.4), Fill);
      }
      return;
  }
}

// Draws one leaf (simple or compound) with its base at the origin along +x.
void DrawLeafLocal(TCanvas& C, double L, bool Detail) {
  QColor Fill = C.Leaf;
  switch (C.D.LeafShape) {
    case lsLinear:
      FillBlade(C, Blade(L, 0.09, 0.3), L, Fill);
      if (C.D.Venation == vnPinnate) Midrib(C, L, Fill, false);
      else Veins(C, L, L * 0.045, Fill, Detail);
      break;
    case lsLanceolate:
      FillBlade(C, Blade(L, 0.24, 0.38), L, Fill);
      Veins(C, L, L * 0.12, Fill, Detail);
      break;
    case lsOvate:
      FillBlade(C, Blade(L, 0.58, 0.3), L, Fill);
      Veins(C, L, L * 0.29, Fill, Detail || L > 25);
      break;
    case lsElliptic:
      FillBlade(C, Blade(L, 0.46, 0.5), L, Fill);
      Veins(C, L, L * 0.23, Fill, Detail || L > 25);
      break;
    case lsCordate:
      FillBlade(C, Blade(L, 0.72, 0.28, true), L, Fill);
      Veins(C, L, L * 0.36, Fill, Detail || L > 25);
      break;
    case lsSagittate:
      FillBlade(C, SagittateBlade(L), L, Fill);
      Veins(C, L, L * 0.3, Fill, Detail || L > 25);
      break;
    case lsRound: {
      QPainterPath Path;
      Path.moveTo(0, 0);
      Path.cubicTo(QPointF(L * 0.05, -L * 0.62), QPointF(L * 1.02, -L * 0.62), QPointF(L, 0));
      Path.cubicTo(QPointF(L * 1.02, L * 0.62), QPointF(L * 0.05, L * 0.62), QPointF(0, 0));
      FillBlade(C, Path, L, Fill);
      Veins(C, L, L * 0.45, Fill, Detail || L > 25);
      break;
    }
    case lsPalmate: {
      int Lobes = C.D.LeafArrangement == laBasal ? 3 : 5;
      for (int I = 0; I < Lobes; ++I) {
        double A = (I - (Lobes - 1) / 2.0) * (Lobes == 3 ? 0.6 : 0.42);
        C.P.save();
        C.P.rotate(A * 180 / KPi);
        double Len = L * (1.0 - 0.18 * std::abs(I - (Lobes - 1) / 2.0));
        FillBlade(C, Blade(Len, Lobes == 3 ? 0.55 : 0.36, 0.55), Len, Fill);
        Midrib(C, Len, Fill, false);
        C.P.restore();
      }
      break;
    }
    case lsLobed:
      FillShape(C, LobedBlade(L, 0.62, Detail ? 5 : 4, C.D.LeafArrangement == laBasal), Fill);
      Midrib(C, L, Fill, false);
      break;
    case lsPinnate: {
      C.P.setPen(QPen(Shade(C.Stem, 90), std::max(0.8, L / 60)));
      C.P.drawLine(QPointF(0, 0), QPointF(L, 0));
      int Pairs = Detail ? 5 : std::clamp(static_cast<int>(L / 9), 2, 5);
      for (int I = 0; I < Pairs; ++I) {
        double X = L * (0.2 + 0.72 * I / Pairs);
        for (int Side : {-1, 1}) {
          C.P.save();
          C.P.translate(X, 0);
          C.P.rotate(Side * 62);
          if (C.D.Leaflets == ltToothed) FillBlade(C, Blade(L * 0.3, 0.5, 0.45), L * 0.3, Fill);
          else DrawLeaflet(C, L * 0.26, Fill);
          C.P.restore();
        }
      }
      C.P.save();
      C.P.translate(L * 0.92, 0);
      if (C.D.Leaflets == ltToothed) FillBlade(C, Blade(L * 0.3, 0.5, 0.45), L * 0.3, Fill);
      else DrawLeaflet(C, L * 0.26, Fill);
      C.P.restore();
      break;
    }
    case lsBipinnate: {
      // pinnae of small flat, toothed leaflets (parsley, coriander, yarrow's feather)
      C.P.setPen(QPen(Shade(Fill, 80), std::max(0.7, L / 90)));
      C.P.drawLine(QPointF(0, 0), QPointF(L, 0));
      // finely cut leaves carry more, smaller leaflets on each pinna
      bool Fine = C.D.Leaflets == ltFine || C.D.Leaflets == ltLinear;
      int Pinnae = Detail ? 6 : 4, PerPinna = Fine ? 4 : 3;
      double Size = C.D.Leaflets == ltLanceolate ? 0.34 : Fine ? 0.3 : 0.42;
      for (int I = 0; I < Pinnae; ++I) {
        double X = L * (0.14 + 0.8 * I / Pinnae);
        double Len = L * 0.36 * (1.0 - 0.55 * I / Pinnae);
        for (int Side : {-1, 1}) {
          QPointF Base(X, 0), Tip = Polar(Base, Side * 0.95, Len);
          C.P.setPen(QPen(Shade(Fill, 80), std::max(0.5, L / 140)));
          C.P.drawLine(Base, Tip);
          for (int J = 1; J <= PerPinna; ++J) {
            QPointF At = Base + (Tip - Base) * (J / (PerPinna + 0.2));
            bool Last = J == PerPinna;
            for (int Turn : {1, -1}) {
              if (Last && Turn < 0) break;
              TFrame Leaflet(C.P, At, Side * (0.95 + (Last ? 0 : Turn * 0.75)));
              DrawLeaflet(C, Len * Size, Fill);
              if (C.D.Leaflets == ltToothed) break;  // one leaflet a side, as before
            }
          }
        }
      }
      TFrame End(C.P, QPointF(L * 0.96, 0), 0);
      DrawLeaflet(C, L * (Fine ? 0.12 : 0.16), Fill);
      break;
    }
    case lsTrifoliate: {
      // three leaflets on a common stalk (clover, bogbean, lucerne)
      C.P.setPen(QPen(Shade(Fill, 80), std::max(0.6, L / 90)));
      C.P.drawLine(QPointF(0, 0), QPointF(L * 0.4, 0));
      for (int I = -1; I <= 1; ++I) {
        TFrame Leaflet(C.P, QPointF(L * 0.4, 0), I * 0.85);
        FillBlade(C, Blade(L * 0.6, 0.62, 0.55), L * 0.6, Fill);
        Midrib(C, L * 0.6, Fill, Detail);
      }
      break;
    }
    case lsFiliform: {
      // thread-like segments forking twice or three times (dill, fennel, chamomile)
      double Width = Detail ? 0.9 : std::max(0.5, L / 110);
      C.P.setPen(QPen(Fill, Width * 1.4, Qt::SolidLine, Qt::RoundCap));
      C.P.drawLine(QPointF(0, 0), QPointF(L, 0));
      C.P.setPen(QPen(Fill, Width, Qt::SolidLine, Qt::RoundCap));
      int Pinnae = Detail ? 7 : 4;
      for (int I = 0; I < Pinnae; ++I) {
        QPointF Base(L * (0.12 + 0.84 * I / Pinnae), 0);
        double Len = L * 0.4 * (1.0 - 0.5 * I / Pinnae);
        for (int Side : {-1, 1}) {
          QPointF Tip = Polar(Base, Side * 0.7, Len);
          C.P.drawLine(Base, Tip);
          for (int J = 1; J <= 2; ++J) {
            QPointF At = Base + (Tip - Base) * (J / 2.6);
            C.P.drawLine(At, Polar(At, Side * 0.2, Len * 0.5));
            C.P.drawLine(At, Polar(At, Side * 1.25, Len * 0.42));
          }
        }
      }
      break;
    }
    case lsNeedle: {
      C.P.setPen(QPen(Fill, Detail ? 2.2 : 1.3, Qt::SolidLine, Qt::RoundCap));
      C.P.drawLine(QPointF(0, 0), QPointF(L, 0));
      if (Detail) {
        C.P.setPen(QPen(QColor(235, 240, 235), 0.8));
        C.P.drawLine(QPointF(L * 0.1, 0), QPointF(L * 0.85, 0));
      }
      break;
    }
    case lsScale: {
      for (int I = 0; I < 6; ++I) {
        QPainterPath Path;
        Path.addEllipse(QPointF(L * (0.1 + 0.15 * I), (I % 2 ? 1 : -1) * L * 0.04), L * 0.11, L * 0.07);
        FillShape(C, Path, Fill);
      }
      break;
    }
    case lsNone:
      break;
  }
}

void DrawLeaf(TCanvas& C, QPointF Base, double Angle, double Length, bool Detail = false) {
  if (C.Leafless) return;
  TFrame Frame(C.P, Base, Angle);
  DrawLeafLocal(C, Length, Detail);
}

// ---- flowers -----------------------------------------------------------------

QPainterPath Petal(double Length, double Width) { return Blade(Length, Width, 0.6); }

void DrawRadial(TCanvas& C, QPointF At, int Count, double Length, double Width, double Turn, QColor Fill) {
  for (int I = 0; I < Count; ++I) {
    C.P.save();
    C.P.translate(At);
    C.P.rotate((Turn + 2 * KPi * I / Count) * 180 / KPi);
    FillShape(C, Petal(Length, Width), Fill);
    C.P.restore();
  }
}

void Disc(TCanvas& C, QPointF At, double Radius, QColor Fill, bool Dotted) {
  QRadialGradient G(At - QPointF(Radius * 0.3, Radius * 0.3), Radius * 1.3);
  G.setColorAt(0, Shade(Fill, 125));
  G.setColorAt(1, Shade(Fill, 80));
  C.P.setBrush(G);
  C.P.setPen(QPen(Shade(Fill, 60), 0.6));
  C.P.drawEllipse(At, Radius, Radius);
  if (!Dotted || Radius < 4) return;
  C.P.setPen(Qt::NoPen);
  C.P.setBrush(Shade(Fill, 65));
  for (int I = 0; I < static_cast<int>(Radius * 2.2); ++I) {
    double A = I * 2.39996, Rr = Radius * 0.85 * std::sqrt((I + 0.5) / (Radius * 2.2));
    C.P.drawEllipse(Polar(At, A, Rr), Radius * 0.07 + 0.4, Radius * 0.07 + 0.4);
  }
}

// A nodding bell of separate tepals, their number given by `petals`, each tip
// marked with the centre colour (spring snowflake's green spots), seen from the
// side in a frame whose +y points down the bell.
void TepalBell(TCanvas& C, double R) {
  int Visible = std::max(3, C.D.Petals / 2 + 1);
  for (int I = 0; I < Visible; ++I) {
    double T = Visible == 1 ? 0 : 2.0 * I / (Visible - 1) - 1;  // -1 left .. 1 right
    QPainterPath Tepal;
    Tepal.moveTo(-R * 0.22 + T * R * 0.1, -R * 0.85);
    Tepal.cubicTo(T * R * 0.5 - R * 0.32, -R * 0.3, T * R * 0.85 - R * 0.25, R * 0.55, T * R * 0.62, R * 0.88);
    Tepal.cubicTo(T * R * 0.85 + R * 0.25, R * 0.55, T * R * 0.5 + R * 0.32, -R * 0.3, R * 0.22 + T * R * 0.1, -R * 0.85);
    Tepal.closeSubpath();
    FillRound(C, Tepal, std::abs(T) > 0.5 ? Shade(C.Flower, 92) : C.Flower, T * R * 0.6 - R * 0.4, T * R * 0.6 + R * 0.4);
    if (C.D.CenterColor) {
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(C.Center);
      C.P.drawEllipse(QPointF(T * R * 0.6, R * 0.7), R * 0.11, R * 0.09);
    }
  }
}

// A snowdrop: three long outer tepals spread around a short cup of inner ones,
// whose rim carries the centre colour's mark.
void SnowdropBell(TCanvas& C, double R) {
  for (int Side : {-1, 1}) {  // the two outer tepals seen at the sides
    TFrame Tepal(C.P, QPointF(0, -R * 0.8), KPi / 2 + Side * 0.42);
    FillRound(C, Blade(R * 1.75, 0.42, 0.62), C.Flower, 0, R * 1.75);
  }
  QPainterPath Cup;  // the inner tepals
  Cup.moveTo(-R * 0.22, -R * 0.78);
  Cup.cubicTo(-R * 0.42, -R * 0.4, -R * 0.4, R * 0.1, -R * 0.38, R * 0.35);
  Cup.quadTo(-R * 0.19, R * 0.48, 0, R * 0.36);
  Cup.quadTo(R * 0.19, R * 0.48, R * 0.38, R * 0.35);
  Cup.cubicTo(R * 0.4, R * 0.1, R * 0.42, -R * 0.4, R * 0.22, -R * 0.78);
  Cup.closeSubpath();
  FillRound(C, Cup, Shade(C.Flower, 96), -R * 0.4, R * 0.4);
  if (C.D.CenterColor) {  // the green, inverted-V mark above each notch of the rim
    C.P.setPen(QPen(C.Center, std::max(1.0, R * 0.09), Qt::SolidLine, Qt::RoundCap));
    C.P.setBrush(Qt::NoBrush);
    for (double X : {-0.19, 0.19}) {
      QPainterPath Mark(QPointF((X - 0.1) * R, R * 0.36));
      Mark.lineTo(X * R, R * 0.2);
      Mark.lineTo((X + 0.1) * R, R * 0.36);
      C.P.drawPath(Mark);
    }
  }
  {  // the third outer tepal, in front, lifted aside so that the cup shows
    TFrame Front(C.P, QPointF(0, -R * 0.8), KPi / 2 + 0.95);
    FillRound(C, Blade(R * 1.5, 0.38, 0.62), Shade(C.Flower, 104), 0, R * 1.5);
  }
}

// One flower seen from the front (radial forms) or from the side (zygomorphic
// forms); Angle is the direction the flower faces, used by the side views.
void DrawFlowerAs(TCanvas& C, TFlowerShape Shape, QPointF At, double R, double Angle) {
  QColor F = C.Flower, Ctr = C.Center;
  double Turn = C.R.Uniform(0, KPi);
  switch (Shape) {
    case fsComposite: {
      // without a distinct disc colour the head is all ligulate florets (dandelion)
      bool Ligulate = !C.D.CenterColor || *C.D.CenterColor == C.D.FlowerColor;
      if (Ligulate) {
        for (double Ring : {1.0, 0.75, 0.5})
          DrawRadial(C, At, static_cast<int>(18 * Ring) + 4, R * Ring, 0.28, Turn + Ring, Shade(F, static_cast<int>(90 + 20 * (1 - Ring))));
        Disc(C, At, R * 0.18, Ctr, false);
      } else {
        int Rays = PetalsOr(C, R < 6 ? 6 : 13 + static_cast<int>(R / 6));
        DrawRadial(C, At, Rays, R, R < 6 ? 0.55 : 0.3, Turn, F);
        Disc(C, At, R * (R < 6 ? 0.45 : 0.36), Ctr, true);
      }
      break;
    }
    case fsStar:
      DrawRadial(C, At, PetalsOr(C, 5), R, 0.42, Turn, F);
      Disc(C, At, std::max(1.2, R * 0.22), C.D.CenterColor ? Ctr : Shade(F, 80), false);
      break;
    case fsRose:
      DrawRadial(C, At, PetalsOr(C, 5), R, 0.95, Turn, F);
      Disc(C, At, R * 0.3, Ctr, true);
      if (R > 8) {
        C.P.setPen(QPen(Shade(Ctr, 75), 0.7));
        for (int I = 0; I < 16; ++I) C.P.drawLine(Polar(At, I * 0.39, R * 0.3), Polar(At, I * 0.39, R * 0.46));
      }
      break;
    case fsCross:
      DrawRadial(C, At, PetalsOr(C, 4), R, 0.8, Turn, F);
      Disc(C, At, std::max(1.0, R * 0.16), C.D.CenterColor ? Ctr : QColor(230, 200, 60), false);
      break;
    case fsCup: {
      DrawRadial(C, At, PetalsOr(C, 5), R, PetalsOr(C, 5) <= 4 ? 1.45 : 1.05, Turn, F);
      C.P.setPen(QPen(Shade(C.D.CenterColor ? Ctr : F, 70), 0.7));
      for (int I = 0; I < 15; ++I) C.P.drawLine(Polar(At, Turn + I * 0.419, R * 0.15), Polar(At, Turn + I * 0.419, R * 0.75));
      Disc(C, At, R * 0.2, C.D.CenterColor ? Ctr : Shade(F, 130), false);
      break;
    }
    case fsBell: {
      TFrame Frame(C.P, At, Angle - KPi / 2);  // the bell hangs along Angle
      C.P.setPen(QPen(C.Stem, std::max(0.8, R * 0.06)));
      C.P.setBrush(Qt::NoBrush);
      C.P.drawArc(QRectF(-R * 0.05, -R * 1.6, R * 0.7, R * 1.4), 180 * 16, -60 * 16);  // the pedicel
      if (C.D.Petals == 3) {
        SnowdropBell(C, R);
        break;
      }
      if (C.D.Petals > 0) {
        TepalBell(C, R);
        break;
      }
      // a bell with a scalloped, slightly flared rim; a centre colour is the throat's
      QPainterPath Bell;
      Bell.moveTo(-R * 0.3, -R * 0.85);
      Bell.cubicTo(-R * 0.58, -R * 0.6, -R * 0.48, R * 0.3, -R * 0.78, R * 0.7);
      Bell.quadTo(-R * 0.52, R * 0.92, -R * 0.26, R * 0.72);
      Bell.quadTo(0, R * 0.94, R * 0.26, R * 0.72);
      Bell.quadTo(R * 0.52, R * 0.92, R * 0.78, R * 0.7);
      Bell.cubicTo(R * 0.48, R * 0.3, R * 0.58, -R * 0.6, R * 0.3, -R * 0.85);
      Bell.quadTo(0, -R * 1.05, -R * 0.3, -R * 0.85);
      FillRound(C, Bell, F, -R * 0.6, R * 0.6);
      C.P.setPen(QPen(Shade(F, 70), 0.6));
      for (double X : {-0.26, 0.26}) C.P.drawLine(QPointF(X * 0.6 * R, -R * 0.75), QPointF(X * R, R * 0.68));
      if (C.D.CenterColor) {
        QPainterPath Throat;
        Throat.addEllipse(QPointF(0, R * 0.8), R * 0.6, R * 0.13);
        FillShape(C, Throat, Shade(Ctr, 85));
      }
      break;
    }
    case fsLipped: {
      TFrame Frame(C.P, At, Angle);
      QPainterPath Tube;
      Tube.addRoundedRect(QRectF(-R * 0.9, -R * 0.14, R * 0.9, R * 0.28), R * 0.1, R * 0.1);
      FillShape(C, Tube, Shade(F, 95));
      QPainterPath Upper;  // hood
      Upper.moveTo(-R * 0.05, -R * 0.1);
      Upper.cubicTo(R * 0.1, -R * 0.85, R * 0.75, -R * 0.75, R * 0.55, -R * 0.15);
      Upper.closeSubpath();
      FillShape(C, Upper, F);
      QPainterPath Lower;  // three-lobed lip
      Lower.moveTo(-R * 0.05, R * 0.08);
      Lower.cubicTo(R * 0.3, R * 0.25, R * 0.45, R * 0.75, R * 0.8, R * 0.55);
      Lower.cubicTo(R * 0.95, R * 0.35, R * 0.65, R * 0.1, R * 0.45, R * 0.05);
      Lower.closeSubpath();
      FillShape(C, Lower, Shade(F, 108));
      break;
    }
    case fsPea: {
      TFrame Frame(C.P, At, Angle);
      QPainterPath Banner;
      Banner.addEllipse(QPointF(-R * 0.1, -R * 0.3), R * 0.55, R * 0.7);
      FillShape(C, Banner, F);
      QPainterPath Keel;
      Keel.moveTo(-R * 0.4, R * 0.05);
      Keel.cubicTo(R * 0.1, R * 0.25, R * 0.6, R * 0.35, R * 0.85, R * 0.05);
      Keel.cubicTo(R * 0.5, R * 0.55, -R * 0.1, R * 0.55, -R * 0.4, R * 0.05);
      FillShape(C, Keel, Shade(F, 88));
      QPainterPath Calyx;
      Calyx.addEllipse(QPointF(-R * 0.55, R * 0.05), R * 0.22, R * 0.15);
      FillShape(C, Calyx, C.Stem);
      break;
    }
    case fsTubular: {
      TFrame Frame(C.P, At, Angle);
      if (C.D.FlowerSizeMm >= 60 && !C.D.CenterColor) {  // one large trumpet
        QPainterPath Trumpet;
        Trumpet.moveTo(-R, -R * 0.1);
        Trumpet.cubicTo(-R * 0.2, -R * 0.12, R * 0.3, -R * 0.2, R, -R * 0.6);
        Trumpet.quadTo(R * 1.1, 0, R, R * 0.6);
        Trumpet.cubicTo(R * 0.3, R * 0.2, -R * 0.2, R * 0.12, -R, R * 0.1);
        Trumpet.closeSubpath();
        FillShape(C, Trumpet, F);
        C.P.setPen(QPen(Shade(F, 80), 0.7));
        for (double Y : {-0.3, 0.0, 0.3}) C.P.drawLine(QPointF(-R * 0.6, Y * 0.15 * R), QPointF(R * 0.95, Y * R * 1.2));
        QPainterPath Calyx;
        Calyx.addRoundedRect(QRectF(-R * 1.05, -R * 0.18, R * 0.75, R * 0.36), 2, 2);
        FillShape(C, Calyx, C.Stem);
      } else {  // a brush of narrow tubes over a cup of bracts
        QColor Cup = C.D.CenterColor ? Ctr : C.Stem;
        for (int I = 0; I < 11; ++I) {
          double A = -0.9 + 1.8 * I / 10.0;
          C.P.setPen(QPen(Shade(F, 90 + (I % 3) * 10), std::max(1.0, R * 0.13), Qt::SolidLine, Qt::RoundCap));
          C.P.drawLine(QPointF(R * 0.1, 0), Polar(QPointF(R * 0.1, 0), A, R * 0.9));
        }
        QPainterPath Bracts;
        Bracts.addEllipse(QPointF(-R * 0.15, 0), R * 0.45, R * 0.4);
        FillShape(C, Bracts, Cup);
        C.P.setPen(QPen(Shade(Cup, 65), 0.7));
        for (int I = 0; I < 4; ++I) C.P.drawArc(QRectF(-R * 0.5 + I * R * 0.12, -R * 0.35, R * 0.3, R * 0.7), 90 * 16, 180 * 16);
      }
      break;
    }
    case fsSpathe: {  // a hooded sheath that stands upright whatever bears it, the club of flowers inside
      TFrame Frame(C.P, At, -KPi / 2 + 0.12);
      QPainterPath Hood;
      Hood.moveTo(-R, 0);
      Hood.cubicTo(-R * 0.5, -R * 0.62, R * 0.45, -R * 0.5, R, -R * 0.08);
      Hood.cubicTo(R * 0.45, R * 0.05, R * 0.05, R * 0.42, -R * 0.45, R * 0.32);
      Hood.quadTo(-R * 0.8, R * 0.22, -R, 0);
      FillRound(C, Hood, F, -R * 0.5, R * 0.4);
      QPainterPath Mouth;  // the open side, darker, where the club shows
      Mouth.moveTo(-R * 0.62, R * 0.05);
      Mouth.quadTo(-R * 0.1, -R * 0.2, R * 0.45, -R * 0.02);
      Mouth.quadTo(0, R * 0.22, -R * 0.62, R * 0.05);
      FillShape(C, Mouth, Shade(F, 72));
      QPainterPath Club;
      Club.addRoundedRect(QRectF(-R * 0.55, -R * 0.07, R * 0.62, R * 0.14), R * 0.07, R * 0.07);
      FillShape(C, Club, C.D.CenterColor ? Ctr : Shade(F, 45));
      break;
    }
    case fsCatkin:
    case fsSpike:
    case fsRaceme:
    case fsUmbel:
    case fsNone: {
      // Single florets of these inflorescences: a small five-lobed flower.
      DrawRadial(C, At, PetalsOr(C, 5), R, 0.7, Turn, F);
      Disc(C, At, std::max(0.8, R * 0.25), C.D.CenterColor ? Ctr : Shade(F, 80), false);
      break;
    }
  }
}

void DrawFlower(TCanvas& C, QPointF At, double R, double Angle) {
  DrawFlowerAs(C, C.D.FlowerShape, At, R, Angle);
}

// ---- fruit ---------------------------------------------------------------------

// A glossy round body (a berry, a seed) lit from the upper left.
void Glossy(TCanvas& C, QPointF Pt, double Rx, double Ry, QColor Col) {
  QRadialGradient G(Pt - QPointF(Rx * 0.35, Ry * 0.35), std::max(Rx, Ry) * 1.4);
  G.setColorAt(0, Shade(Col, 160));
  G.setColorAt(0.3, Col);
  G.setColorAt(1, Shade(Col, 62));
  C.P.setBrush(G);
  C.P.setPen(QPen(Shade(Col, 52), 0.6));
  C.P.drawEllipse(Pt, Rx, Ry);
}

void Ball(TCanvas& C, QPointF Pt, double Rr, QColor Col) { Glossy(C, Pt, Rr, Rr, Col); }

// A seed, with its pale scar (hilum) where it was attached when Hilum is set.
void Seed(TCanvas& C, QPointF Pt, double Rx, double Ry, QColor Col, bool Hilum) {
  Glossy(C, Pt, Rx, Ry, Col);
  if (!Hilum) return;
  C.P.setBrush(QColor(214, 196, 160));
  C.P.setPen(Qt::NoPen);
  C.P.drawEllipse(Pt + QPointF(Rx * 0.15, Ry * 0.35), Rx * 0.5, Ry * 0.4);
}

QColor SeedColorOf(TCanvas const& C) {
  return C.D.SeedColor ? ToQColor(*C.D.SeedColor) : Shade(C.Fruit, 70);
}

// A seed mottled with dark streaks, with the pale, spongy knob (caruncle) at one end
// (castor).
void MottledSeed(TCanvas& C, QPointF Pt, double Rx, double Ry, QColor Col) {
  QPainterPath Body;
  Body.addEllipse(Pt, Rx, Ry);
  Glossy(C, Pt, Rx, Ry, Shade(Col, 125));
  C.P.save();
  C.P.setClipPath(Body, Qt::IntersectClip);
  C.P.setPen(Qt::NoPen);
  C.P.setBrush(Shade(Col, 55));
  for (int I = 0; I < 16; ++I) {
    QPointF At = Pt + QPointF(Rx * C.R.Uniform(-0.9, 0.9), Ry * C.R.Uniform(-0.9, 0.9));
    C.P.drawEllipse(At, Rx * C.R.Uniform(0.08, 0.2), Ry * C.R.Uniform(0.05, 0.12));
  }
  C.P.restore();
  C.P.setBrush(QColor(238, 228, 200));
  C.P.setPen(QPen(QColor(170, 150, 110), 0.6));
  C.P.drawEllipse(Pt - QPointF(Rx * 0.95, 0), Rx * 0.2, Ry * 0.32);
}

// Many small, dark, kidney-shaped seeds scattered over a disc of Radius.
void SmallSeeds(TCanvas& C, QPointF Center, double Radius, int Count, QColor Col) {
  for (int I = 0; I < Count; ++I) {
    double A = I * 2.39996, Rr = Radius * std::sqrt((I + 0.5) / Count);
    Seed(C, Polar(Center, A, Rr), std::max(1.8, Radius * 0.1), std::max(1.4, Radius * 0.075), I % 3 ? Col : Shade(Col, 120), false);
  }
}

// The calyx that stays with a fruit: spread in a star behind it (deadly
// nightshade), or a small crown of dry sepals at its top (bilberry, apple, pear).
void CalyxAround(TCanvas& C, QPointF At, double Radius, TCalyx Kind) {
  TCalyx Wanted = C.D.Calyx != cxNone ? C.D.Calyx : C.D.Fruit == frPome ? cxCrown : cxNone;
  if (Kind != Wanted) return;
  if (Kind == cxStar) {
    for (int I = 0; I < 5; ++I) {
      TFrame Sepal(C.P, At, KPi + (I - 2) * 0.62);
      FillShape(C, Blade(Radius * 1.75, 0.42, 0.35), Shade(C.Leaf, 105));
    }
    return;
  }
  QPainterPath Ring;
  Ring.addEllipse(At + QPointF(Radius * 0.9, 0), Radius * 0.16, Radius * 0.38);
  FillShape(C, Ring, Shade(C.Fruit, 60));
  C.P.setPen(QPen(Shade(C.Fruit, 45), std::max(0.6, Radius / 14)));
  for (int I = -2; I <= 2; ++I)
    C.P.drawLine(At + QPointF(Radius * 0.9, I * Radius * 0.14), At + QPointF(Radius * 1.12, I * Radius * 0.2));
}

// Dry fruits that split along one side, in the frame of DrawFruit: a star of flat,
// beaked ones (marsh marigold), two or three plump downy ones (peony), a pair of
// long slender ones (oleander) or of short spreading ones (periwinkle), or one
// inflated, soft-spined pod split on seeds with silky hairs (milkweed).
void Follicles(TCanvas& C, double R, QColor F, TFruitShape Shape) {
  auto One = [&](double Angle, double Length, double Width, bool Beak) {
    TFrame Frame(C.P, QPointF(0, 0), Angle);
    QPainterPath Pod = Blade(Length, Width, 0.45);
    FillRound(C, Pod, F, 0, Length);
    C.P.setPen(QPen(Shade(F, 55), std::max(0.6, R / 28)));
    C.P.setBrush(Qt::NoBrush);
    QPainterPath Seam(QPointF(Length * 0.08, -Length * Width * 0.18));
    Seam.quadTo(QPointF(Length * 0.5, -Length * Width * 0.5), QPointF(Length * 0.95, 0));
    C.P.drawPath(Seam);  // the seam it opens along
    if (Beak) C.P.drawLine(QPointF(Length, 0), QPointF(Length * 1.12, -Length * 0.05));
  };
  switch (Shape) {
    case fhFlat:
      for (int I = 0; I < 6; ++I) One(-1.0 + 0.4 * I, R * 0.95, 0.42, true);
      return;
    case fhOblong:
      for (int Side : {-1, 1}) One(Side * 0.08, R * 2.2, 0.09, false);
      return;
    case fhCrescent:
      for (int Side : {-1, 1}) One(Side * 0.75, R * 1.05, 0.22, false);
      return;
    case fhSpiny: {
      TFrame Frame(C.P, QPointF(-R * 0.8, 0), 0);
      QPainterPath Pod = Blade(R * 1.9, 0.5, 0.42);
      FillRound(C, Pod, F, 0, R * 1.9);
      C.P.setPen(QPen(Shade(F, 60), std::max(0.7, R / 20), Qt::SolidLine, Qt::RoundCap));
      for (int I = 0; I < 16; ++I) {  // the soft spines
        QPointF At = Pod.pointAtPercent((I + 0.5) / 16.0);
        if (At.x() < R * 0.2 || At.x() > R * 1.7) continue;
        C.P.drawLine(At, At + QPointF(0, At.y() > 0 ? R * 0.1 : -R * 0.1));
      }
      C.P.setPen(QPen(QColor(248, 246, 240), std::max(0.5, R / 40)));
      for (int I = 0; I < 9; ++I) {  // seed hairs spilling from the slit
        QPointF Base(R * (0.7 + 0.08 * I), -R * 0.05);
        C.P.drawLine(Base, Base + QPointF(R * 0.3, -R * (0.35 + 0.04 * (I % 3))));
      }
      return;
    }
    default:
      for (int I = 0; I < 3; ++I) One(-0.7 + 0.7 * I, R * 1.05, 0.55, true);
      return;
  }
}

// A spiny capsule that opens at its top into four valves on many small black seeds
// (thornapple), in the frame of DrawFruit.
void FourValvedCapsule(TCanvas& C, double R, QColor F) {
  QPainterPath Body;
  Body.moveTo(-R * 0.7, 0);
  Body.cubicTo(-R * 0.72, -R * 0.62, R * 0.35, -R * 0.66, R * 0.5, -R * 0.48);
  Body.lineTo(R * 0.5, R * 0.48);
  Body.cubicTo(R * 0.35, R * 0.66, -R * 0.72, R * 0.62, -R * 0.7, 0);
  FillRound(C, Body, F, -R * 0.7, R * 0.5);
  for (int Side : {-1, 1}) {  // the four valves bent back, two seen edge-on
    TFrame Valve(C.P, QPointF(R * 0.45, Side * R * 0.42), Side * 0.9);
    FillShape(C, Blade(R * 0.75, 0.55, 0.5), Shade(F, 110));
  }
  for (int Side : {-1, 1}) {
    TFrame Valve(C.P, QPointF(R * 0.5, Side * R * 0.12), Side * 0.25);
    FillShape(C, Blade(R * 0.62, 0.45, 0.5), Shade(F, 122));
  }
  C.P.setPen(QPen(Shade(F, 55), std::max(0.7, R / 18), Qt::SolidLine, Qt::RoundCap));
  for (int I = 0; I < 22; ++I) {  // the spines
    QPointF At = Body.pointAtPercent((I + 0.5) / 22.0);
    if (At.x() > R * 0.4) continue;
    QPointF Out = At - QPointF(-R * 0.1, 0);  // away from the capsule's middle
    C.P.drawLine(At, At + Out * (R * 0.16 / std::max(1.0, std::hypot(Out.x(), Out.y()))));
  }
  SmallSeeds(C, QPointF(R * 0.62, 0), R * 0.4, 11, SeedColorOf(C));
}

// Longitudinal ribs over a body between x0 and x1 whose half-width is W.
void Ribs(TCanvas& C, double X0, double X1, double W, int Count, QColor Col) {
  C.P.setPen(QPen(Shade(Col, 62), std::max(0.5, W / 12)));
  C.P.setBrush(Qt::NoBrush);
  for (int I = 0; I < Count; ++I) {
    double Y = W * (-0.7 + 1.4 * (I + 0.5) / Count);
    QPainterPath Rib(QPointF(X0 + (X1 - X0) * 0.08, Y * 0.4));
    Rib.quadTo(QPointF((X0 + X1) / 2, Y * 1.15), QPointF(X1 - (X1 - X0) * 0.08, Y * 0.4));
    C.P.drawPath(Rib);
  }
}

// A mericarp or the whole fruit of an umbellifer, along +x from its base.
void Schizocarp(TCanvas& C, double R, QColor F) {
  TFruitShape Shape = C.D.FruitShape.value_or(fhOval);
  auto Stylopodium = [&](double X) {
    C.P.setPen(QPen(Shade(F, 60), std::max(0.6, R / 22)));
    C.P.drawLine(QPointF(X, 0), QPointF(X + R * 0.2, -R * 0.1));
    C.P.drawLine(QPointF(X, 0), QPointF(X + R * 0.2, R * 0.1));
  };
  switch (Shape) {
    case fhPear: {  // one broad, downy fruit, widest near its base (anise)
      QPainterPath Body;
      Body.moveTo(-R, 0);
      Body.cubicTo(-R * 1.05, -R * 0.95, R * 0.2, -R * 0.7, R * 0.85, 0);
      Body.cubicTo(R * 0.2, R * 0.7, -R * 1.05, R * 0.95, -R, 0);
      FillRound(C, Body, F, -R, R);
      Ribs(C, -R, R * 0.85, R * 0.6, 5, F);
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(Shade(F, 135));
      for (int I = 0; I < 24; ++I)  // short hairs
        C.P.drawEllipse(QPointF(-R * 0.8 + (I % 8) * R * 0.2, (I / 8 - 1) * R * 0.3), R * 0.03 + 0.3, R * 0.03 + 0.3);
      Stylopodium(R * 0.85);
      return;
    }
    case fhCrescent: {  // two slender curved mericarps, apart at the base (caraway)
      for (int Side : {-1, 1}) {
        QPainterPath Arc;
        Arc.moveTo(-R, Side * R * 0.42);
        Arc.quadTo(0, Side * R * 0.02, R, Side * R * 0.22);
        Arc.quadTo(0, -Side * R * 0.5, -R, Side * R * 0.42);
        FillShape(C, Arc, Side < 0 ? F : Shade(F, 88));
        C.P.setPen(QPen(QColor(230, 215, 170), std::max(0.6, R / 18)));
        C.P.setBrush(Qt::NoBrush);
        QPainterPath Rib(QPointF(-R * 0.85, Side * R * 0.32));
        Rib.quadTo(0, -Side * R * 0.08, R * 0.9, Side * R * 0.2);
        C.P.drawPath(Rib);
      }
      C.P.setPen(QPen(C.Stem, std::max(0.7, R / 16)));
      C.P.drawLine(QPointF(-R * 1.4, 0), QPointF(-R * 0.95, 0));
      return;
    }
    case fhFlat: {  // flat, lens-shaped with a pale winged rim (dill)
      QPainterPath Wing;
      Wing.addEllipse(QPointF(0, 0), R * 0.95, R * 0.68);
      FillShape(C, Wing, Shade(F, 145));
      QPainterPath Body;
      Body.addEllipse(QPointF(0, 0), R * 0.78, R * 0.45);
      FillRound(C, Body, F, -R * 0.8, R * 0.8);
      Ribs(C, -R * 0.78, R * 0.78, R * 0.4, 3, F);
      Stylopodium(R * 0.95);
      return;
    }
    case fhWavy: {  // a globe with prominent wavy, crenate ribs (hemlock)
      Ball(C, QPointF(0, 0), R * 0.66, F);
      C.P.setPen(QPen(Shade(F, 135), std::max(0.8, R / 11)));
      C.P.setBrush(Qt::NoBrush);
      for (int I = 0; I < 5; ++I) {
        double Y = R * 0.6 * (-0.8 + 0.4 * I);
        double Half = std::sqrt(std::max(0.0, R * R * 0.43 - Y * Y));
        QPainterPath Rib(QPointF(-Half, Y));
        for (int K = 1; K <= 8; ++K)
          Rib.lineTo(-Half + 2 * Half * K / 8.0, Y + (K % 2 ? 1 : -1) * R * 0.06 * std::min(1.0, Half / (R * 0.3)));
        C.P.drawPath(Rib);
      }
      Stylopodium(R * 0.66);
      return;
    }
    case fhRibbed: {  // broad and egg-shaped with thick, keeled pale ribs (fool's parsley)
      QPainterPath Body;
      Body.addEllipse(QPointF(0, 0), R * 0.85, R * 0.6);
      FillRound(C, Body, F, -R * 0.85, R * 0.85);
      C.P.setBrush(Qt::NoBrush);
      for (int I = 0; I < 5; ++I) {
        double Y = R * 0.46 * (-1 + 0.5 * I);
        QPainterPath Rib(QPointF(-R * 0.78 * std::sqrt(1 - Y * Y / (R * R * 0.36)), Y * 0.6));
        Rib.quadTo(QPointF(0, Y * 1.15), QPointF(R * 0.78 * std::sqrt(1 - Y * Y / (R * R * 0.36)), Y * 0.6));
        C.P.setPen(QPen(Shade(F, 55), std::max(1.4, R / 5.5)));
        C.P.drawPath(Rib);
        C.P.setPen(QPen(Shade(F, 150), std::max(0.8, R / 10)));
        C.P.drawPath(Rib);
      }
      Stylopodium(R * 0.85);
      return;
    }
    case fhBeaked: {  // long and slender, narrowed into a beak a third of its length (chervil)
      QPainterPath Body;
      Body.moveTo(-R, 0);
      Body.cubicTo(-R * 0.9, -R * 0.2, R * 0.1, -R * 0.2, R * 0.3, -R * 0.05);
      Body.lineTo(R * 1.05, -R * 0.03);
      Body.lineTo(R * 1.05, R * 0.03);
      Body.lineTo(R * 0.3, R * 0.05);
      Body.cubicTo(R * 0.1, R * 0.2, -R * 0.9, R * 0.2, -R, 0);
      FillRound(C, Body, F, -R, R);
      C.P.setPen(QPen(Shade(F, 50), std::max(0.5, R / 30)));
      C.P.drawLine(QPointF(-R, 0), QPointF(R * 0.3, 0));
      Stylopodium(R * 1.05);
      return;
    }
    case fhRound: {  // a ribbed globe (coriander)
      Ball(C, QPointF(0, 0), R * 0.7, F);
      Ribs(C, -R * 0.7, R * 0.7, R * 0.6, 6, F);
      Stylopodium(R * 0.7);
      return;
    }
    case fhSpiny:  // spindle-shaped with rows of bristles (cumin)
    case fhOblong:
    case fhOval:
    default: {
      bool Long = Shape != fhOval;
      double Half = Long ? 0.28 : 0.42;
      QPainterPath Body;
      Body.moveTo(-R, 0);
      Body.cubicTo(-R * 0.7, -R * Half * 1.4, R * 0.6, -R * Half * 1.4, R, 0);
      Body.cubicTo(R * 0.6, R * Half * 1.4, -R * 0.7, R * Half * 1.4, -R, 0);
      FillRound(C, Body, F, -R, R);
      Ribs(C, -R, R, R * Half, 5, F);
      if (Shape == fhSpiny) {
        C.P.setPen(QPen(Shade(F, 135), std::max(0.5, R / 30)));
        for (int I = 0; I < 14; ++I) {
          QPointF Pt(-R * 0.75 + (I / 2) * R * 0.25, (I % 2 ? 1 : -1) * R * Half * 0.85);
          C.P.drawLine(Pt, Pt + QPointF(R * 0.1, (I % 2 ? 1 : -1) * R * 0.12));
        }
      }
      C.P.setPen(QPen(Shade(F, 50), std::max(0.6, R / 25)));
      C.P.drawLine(QPointF(-R, 0), QPointF(R, 0));  // the seam between the two halves
      Stylopodium(R);
      return;
    }
  }
}

// A dandelion clock: a globe of fruits on their beaks, each with a pappus.
void DrawSeedHead(TCanvas& C, QPointF At, double R) {
  C.P.setBrush(Qt::NoBrush);
  for (int I = 0; I < 44; ++I) {
    double A = I * 2.39996, Lift = std::cos(I * 0.7) * 0.35;
    QPointF Tip = Polar(At, A, R * (0.8 + 0.2 * Lift));
    C.P.setPen(QPen(QColor(170, 165, 150), 0.5));
    C.P.drawLine(Polar(At, A, R * 0.15), Tip);
    C.P.setPen(QPen(QColor(250, 250, 246), 0.6));
    for (int J = -2; J <= 2; ++J) C.P.drawLine(Tip, Polar(Tip, A + J * 0.35, R * 0.22));
  }
  C.P.setPen(QPen(QColor(120, 110, 90), 0.6));
  C.P.setBrush(QColor(150, 140, 110));
  C.P.drawEllipse(At, R * 0.14, R * 0.14);
}

// The fruit with its base at the origin of a frame turned by Angle; R is half its
// length. Each kind has its own form: a fruit never looks like a leaf.
void DrawFruit(TCanvas& C, QPointF At, double R, double Angle) {
  QColor F = C.Fruit;
  TFrame Frame(C.P, At, Angle);
  TFruitShape Shape = C.D.FruitShape.value_or(fhOval);
  switch (C.D.Fruit) {
    case frBerry: {
      C.P.setPen(QPen(C.Stem, std::max(0.6, R / 20)));
      TInflorescence Kind = C.D.Inflorescence.value_or(ifPanicle);
      if (Kind == ifPaired) {  // two berries grown together at their base on one stalk (fly honeysuckle)
        C.P.drawLine(QPointF(-R * 1.3, 0), QPointF(-R * 0.55, 0));
        for (int Side : {-1, 1}) Ball(C, QPointF(0, Side * R * 0.36), R * 0.46, F);
        break;
      }
      if (Kind == ifSolitary || Kind == ifAxillary) {  // one flower, one berry
        C.P.drawLine(QPointF(-R * 1.3, 0), QPointF(-R * 0.5, 0));
        CalyxAround(C, QPointF(0, 0), R * 0.6, cxStar);
        Ball(C, QPointF(0, 0), R * 0.6, F);
        CalyxAround(C, QPointF(0, 0), R * 0.6, cxCrown);
        break;
      }
      if (C.D.FlowerShape == fsSpathe) {  // a dense club of berries where the spadix stood (lords-and-ladies)
        C.P.drawLine(QPointF(-R * 1.5, 0), QPointF(-R * 0.9, 0));
        for (int I = 0; I < 13; ++I) {
          double X = -R * 0.75 + (I / 2) * R * 0.27, Y = (I % 2 ? 1 : -1) * R * 0.16;
          Ball(C, QPointF(X, Y), R * 0.24, I % 3 ? F : Shade(F, 90));
        }
        break;
      }
      if (Kind == ifCorymb) {  // a dome of many small berries on forking stalks (elder, rowan)
        QPointF Fork(-R * 0.7, 0);
        C.P.drawLine(QPointF(-R * 1.5, 0), Fork);
        std::vector<QPointF> Berries;
        for (int I = 0; I < 19; ++I) {
          double A = I * 2.39996, Rr = std::sqrt((I + 0.5) / 19);
          Berries.push_back(QPointF(R * (0.2 + 0.38 * Rr * std::cos(A)), R * 0.85 * Rr * std::sin(A)));
        }
        C.P.setPen(QPen(C.Stem, std::max(0.4, R / 34)));
        for (QPointF B : Berries) C.P.drawLine(Fork, B);
        for (QPointF B : Berries) Ball(C, B, R * 0.16, F);
        break;
      }
      if (Kind == ifRaceme || Kind == ifOneSidedSpike || Kind == ifSpike) {  // berries along a stalk
        QPainterPath Axis(QPointF(-R * 1.4, 0));
        Axis.quadTo(QPointF(0, -R * 0.5), QPointF(R * 1.3, R * 0.2));
        C.P.setBrush(Qt::NoBrush);
        C.P.drawPath(Axis);
        for (int I = 0; I < 4; ++I) {
          QPointF On = Axis.pointAtPercent(0.2 + 0.24 * I), Hang = On + QPointF(R * 0.1, R * 0.55);
          C.P.setPen(QPen(C.Stem, std::max(0.5, R / 26)));
          C.P.drawLine(On, Hang);
          Ball(C, Hang + QPointF(0, R * 0.3), R * 0.36, F);
        }
        break;
      }
      QPointF Join(-R * 1.5, 0);
      QPointF Balls[] = {{-R * 0.4, -R * 0.5}, {R * 0.45, R * 0.05}, {-R * 0.35, R * 0.6}};
      for (QPointF B : Balls) C.P.drawLine(Join, B);
      for (QPointF B : Balls) Ball(C, B, R * 0.5, F);
      C.P.setPen(QPen(Shade(F, 45), std::max(0.5, R / 25)));
      for (QPointF B : Balls) C.P.drawPoint(B + QPointF(R * 0.42, 0));  // the remains of the flower
      break;
    }
    case frPome: {  // an apple or a pear: a stalk at its base, the dry calyx on top
      C.P.setPen(QPen(Shade(C.Stem, 80), std::max(0.8, R / 14)));
      C.P.drawLine(QPointF(-R * 1.25, 0), QPointF(-R * 0.72, 0));
      QPainterPath Body;
      if (Shape == fhPear) {
        Body.moveTo(-R * 0.75, 0);
        Body.cubicTo(-R * 0.7, -R * 0.3, -R * 0.1, -R * 0.2, R * 0.25, -R * 0.55);
        Body.cubicTo(R * 0.75, -R * 0.75, R * 0.95, -R * 0.2, R * 0.9, 0);
        Body.cubicTo(R * 0.95, R * 0.2, R * 0.75, R * 0.75, R * 0.25, R * 0.55);
        Body.cubicTo(-R * 0.1, R * 0.2, -R * 0.7, R * 0.3, -R * 0.75, 0);
      } else {
        double Half = Shape == fhRound ? 0.72 : 0.6;
        Body.moveTo(-R * 0.62, 0);
        Body.cubicTo(-R * 0.85, -R * Half * 1.1, R * 0.9, -R * Half * 1.25, R * 0.82, 0);
        Body.cubicTo(R * 0.9, R * Half * 1.25, -R * 0.85, R * Half * 1.1, -R * 0.62, 0);
      }
      FillRound(C, Body, F, -R * 0.75, R * 0.9);
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(Shade(F, 82));
      for (int I = 0; I < 14; ++I)  // lenticels
        C.P.drawEllipse(QPointF(-R * 0.3 + (I % 5) * R * 0.22, (I / 5 - 1) * R * 0.24), R * 0.025 + 0.3, R * 0.025 + 0.3);
      CalyxAround(C, QPointF(R * 0.86, 0), R * 0.3, cxCrown);
      break;
    }
    case frFollicle:
      Follicles(C, R, F, Shape);
      break;
    case frSclerotium: {  // a dark, horn-shaped body in place of the grain, standing out of the ear
      QPainterPath Horn;
      Horn.moveTo(-R, -R * 0.16);
      Horn.quadTo(0, -R * 0.32, R, -R * 0.05);
      Horn.lineTo(R * 1.02, R * 0.04);
      Horn.quadTo(0, R * 0.02, -R, R * 0.16);
      Horn.closeSubpath();
      FillRound(C, Horn, F, -R, R);
      C.P.setPen(QPen(Shade(F, 60), std::max(0.5, R / 30)));
      C.P.drawLine(QPointF(-R * 0.5, -R * 0.08), QPointF(R * 0.7, -R * 0.1));  // the furrow
      break;
    }
    case frDrupe:
      C.P.setPen(QPen(C.Stem, std::max(0.6, R / 18)));
      C.P.drawLine(QPointF(-R * 1.4, 0), QPointF(-R * 0.6, 0));
      Ball(C, QPointF(0, 0), R * 0.7, F);
      C.P.setBrush(Qt::NoBrush);
      C.P.setPen(QPen(Shade(F, 62), std::max(0.5, R / 25)));
      C.P.drawArc(QRectF(-R * 0.55, -R * 0.7, R * 0.9, R * 1.4), 60 * 16, 120 * 16);  // the suture
      break;
    case frAril: {  // a seed in a fleshy cup open at its end, the seed's tip showing
      C.P.setPen(QPen(C.Stem, std::max(0.6, R / 18)));
      C.P.drawLine(QPointF(-R * 1.3, 0), QPointF(-R * 0.6, 0));
      Glossy(C, QPointF(0, 0), R * 0.72, R * 0.62, F);
      C.P.setBrush(Shade(F, 48));
      C.P.setPen(Qt::NoPen);
      C.P.drawEllipse(QPointF(R * 0.5, 0), R * 0.2, R * 0.36);  // the mouth of the cup
      Glossy(C, QPointF(R * 0.62, 0), R * 0.2, R * 0.26, SeedColorOf(C));
      break;
    }
    case frHip: {
      QPainterPath Hip;
      Hip.addEllipse(QPointF(0, 0), R * 1.0, R * 0.65);
      QLinearGradient G(0, -R, 0, R);
      G.setColorAt(0, Shade(F, 140));
      G.setColorAt(1, Shade(F, 70));
      C.P.setBrush(G);
      C.P.setPen(QPen(Shade(F, 55), 0.7));
      C.P.drawPath(Hip);
      C.P.setPen(QPen(QColor(60, 50, 30), 1));
      for (int I = -2; I <= 2; ++I) C.P.drawLine(QPointF(R, 0), QPointF(R * 1.35, I * R * 0.15));
      break;
    }
    case frCapsule: {
      C.P.setPen(QPen(C.Stem, std::max(0.7, R / 16)));
      C.P.drawLine(QPointF(-R * 1.5, 0), QPointF(-R * 0.7, 0));
      if (Shape == fhSpiny && C.D.Seeds == sdMany) {
        FourValvedCapsule(C, R, F);
        break;
      }
      if (Shape == fhSpiny) {  // a spiny husk split open on a glossy seed (horse-chestnut, castor)
        Ball(C, QPointF(0, 0), R * 0.78, F);
        C.P.setPen(QPen(Shade(F, 55), std::max(0.7, R / 18)));
        for (int I = 0; I < 18; ++I) {
          double A = I * 2 * KPi / 18;
          C.P.drawLine(Polar(QPointF(0, 0), A, R * 0.74), Polar(QPointF(0, 0), A, R * 0.98));
        }
        C.P.setBrush(QColor(238, 232, 205));
        C.P.setPen(QPen(Shade(F, 55), 0.6));
        C.P.drawChord(QRectF(-R * 0.55, -R * 0.55, R * 1.1, R * 1.1), -50 * 16, 180 * 16);
        if (C.D.SeedPattern == spMottled)
          MottledSeed(C, QPointF(R * 0.12, -R * 0.08), R * 0.44, R * 0.3, SeedColorOf(C));
        else
          Seed(C, QPointF(R * 0.12, -R * 0.08), R * 0.42, R * 0.38, SeedColorOf(C), true);
        break;
      }
      bool Round = Shape == fhRound || Shape == fhCrowned;
      double Len = Shape == fhOblong ? R * 1.1 : R * 0.85, Half = Round ? R * 0.62 : Shape == fhOblong ? R * 0.3 : R * 0.45;
      QPainterPath Body;
      Body.moveTo(-R * 0.75, 0);
      Body.cubicTo(-R * 0.75, -Half * 1.3, Len, -Half * 1.35, Len, 0);
      Body.cubicTo(Len, Half * 1.35, -R * 0.75, Half * 1.3, -R * 0.75, 0);
      FillRound(C, Body, F, -R * 0.75, Len);
      C.P.setPen(QPen(Shade(F, 55), std::max(0.6, R / 26)));
      C.P.setBrush(Qt::NoBrush);
      for (double Y : {-0.55, 0.0, 0.55}) {  // the seams of the valves
        QPainterPath Seam(QPointF(-R * 0.6, Y * Half * 0.4));
        Seam.quadTo(QPointF(R * 0.1, Y * Half * 1.4), QPointF(Len, 0));
        C.P.drawPath(Seam);
      }
      QPainterPath Calyx;  // the dry calyx at the base
      for (int Side : {-1, 1}) {
        Calyx.moveTo(-R * 0.8, 0);
        Calyx.lineTo(-R * 0.35, Side * Half * 0.9);
        Calyx.lineTo(-R * 0.55, 0);
      }
      FillShape(C, Calyx, Shade(C.Stem, 90));
      if (Shape == fhCrowned) {  // a flat disc with radiating stigma rays (poppy)
        QPainterPath Disc;
        Disc.addEllipse(QPointF(Len, 0), R * 0.12, Half * 0.85);
        FillShape(C, Disc, Shade(F, 80));
        C.P.setPen(QPen(Shade(F, 45), std::max(0.6, R / 22)));
        for (int I = -3; I <= 3; ++I) C.P.drawLine(QPointF(Len, 0), QPointF(Len + R * 0.08, I * Half * 0.25));
      } else {
        C.P.setPen(QPen(Shade(F, 55), std::max(0.6, R / 22)));
        C.P.drawLine(QPointF(Len, 0), QPointF(Len + R * 0.15, 0));  // the remains of the style
      }
      break;
    }
    case frNut: {
      if (Shape == fhSpiny) {  // a burr of dense, long spines split open on two or three nuts (sweet chestnut)
        C.P.setPen(QPen(Shade(F, 70), std::max(0.6, R / 24), Qt::SolidLine, Qt::RoundCap));
        for (int I = 0; I < 64; ++I) {
          double A = I * 2.39996, Rr = R * (0.5 + 0.25 * ((I * 7) % 10) / 10.0);
          QPointF Base = Polar(QPointF(-R * 0.15, 0), A, Rr * 0.8);
          C.P.drawLine(Base, Polar(Base, A + 0.3, R * 0.32));
        }
        QPainterPath Burr;
        Burr.addEllipse(QPointF(-R * 0.15, 0), R * 0.72, R * 0.68);
        FillShape(C, Burr, Shade(C.Stem, 120));
        C.P.setBrush(QColor(236, 226, 196));  // the felted inside of the open burr
        C.P.setPen(QPen(Shade(F, 55), 0.6));
        C.P.drawChord(QRectF(-R * 0.75, -R * 0.62, R * 1.2, R * 1.24), -70 * 16, 140 * 16);
        for (int I = -1; I <= 1; ++I) {  // the nuts, flat-sided, with a pale base and a pointed tip
          TFrame Nut(C.P, QPointF(R * 0.12, I * R * 0.34), I * 0.25);
          QPainterPath Shell;
          Shell.moveTo(-R * 0.3, -R * 0.2);
          Shell.quadTo(R * 0.25, -R * 0.28, R * 0.42, 0);
          Shell.quadTo(R * 0.25, R * 0.28, -R * 0.3, R * 0.2);
          Shell.closeSubpath();
          FillRound(C, Shell, F, -R * 0.3, R * 0.42);
          C.P.setPen(QPen(QColor(220, 204, 170), std::max(0.8, R / 14)));
          C.P.drawLine(QPointF(-R * 0.28, -R * 0.14), QPointF(-R * 0.28, R * 0.14));
        }
        break;
      }
      if (C.D.FlowerShape != fsCatkin && C.D.Habit != hbTree) {
        // four nutlets in the open calyx, as the mint and borage families bear them
        QPainterPath Calyx;
        Calyx.moveTo(-R * 0.9, 0);
        for (int I = 0; I <= 4; ++I) {
          double Y = R * (-0.75 + 1.5 * I / 4.0);
          Calyx.lineTo(R * 0.55, Y);
          if (I < 4) Calyx.lineTo(R * 0.15, Y + R * 0.19);
        }
        Calyx.closeSubpath();
        FillShape(C, Calyx, Shade(C.Stem, 115));
        for (int I = 0; I < 4; ++I)
          Seed(C, QPointF(R * (I % 2 ? 0.35 : 0.05), R * (I / 2 ? 0.2 : -0.2)), R * 0.2, R * 0.16, F, false);
        break;
      }
      // a hard shell, pointed at the tip, in a frilled husk
      QPainterPath Shell;
      Shell.moveTo(-R * 0.55, 0);
      Shell.cubicTo(-R * 0.6, -R * 0.75, R * 0.55, -R * 0.7, R * 0.85, 0);
      Shell.cubicTo(R * 0.55, R * 0.7, -R * 0.6, R * 0.75, -R * 0.55, 0);
      FillRound(C, Shell, F, -R * 0.6, R * 0.85);
      C.P.setPen(QPen(Shade(F, 68), std::max(0.5, R / 30)));
      C.P.setBrush(Qt::NoBrush);
      for (double Y : {-0.35, -0.12, 0.12, 0.35}) {
        QPainterPath Line(QPointF(-R * 0.2, Y * R * 1.2));
        Line.quadTo(QPointF(R * 0.3, Y * R * 1.1), QPointF(R * 0.8, 0));
        C.P.drawPath(Line);
      }
      QPainterPath Husk;
      Husk.moveTo(-R * 0.9, 0);
      for (int I = 0; I <= 6; ++I) {
        double Y = R * (-0.7 + 1.4 * I / 6.0);
        Husk.lineTo(-R * (I % 2 ? 0.35 : 0.1), Y * (I % 2 ? 0.8 : 1.0));
      }
      Husk.closeSubpath();
      FillShape(C, Husk, Shade(C.Stem, 110));
      break;
    }
    case frPod: {
      if (Shape == fhBeaked || Shape == fhOblong) {
        // a silique: short and four-angled, pressed to the stem (oblong), or bristly
        // with a long flat beak (beaked)
        bool Beaked = Shape == fhBeaked;
        double Body = Beaked ? R * 1.0 : R * 1.3, Half = Beaked ? R * 0.2 : R * 0.13;
        QPainterPath Pod;
        Pod.moveTo(-R, 0);
        for (int I = 0; I <= 4; ++I) Pod.lineTo(-R + Body * I / 4.0, -Half * (I % 2 ? 1.15 : 0.9));
        if (Beaked) {
          Pod.lineTo(-R + Body + R * 0.9, -Half * 0.25);
          Pod.lineTo(-R + Body + R * 1.0, 0);
          Pod.lineTo(-R + Body + R * 0.9, Half * 0.25);
        } else {
          Pod.lineTo(-R + Body + R * 0.12, 0);
        }
        for (int I = 4; I >= 0; --I) Pod.lineTo(-R + Body * I / 4.0, Half * (I % 2 ? 1.15 : 0.9));
        Pod.closeSubpath();
        FillShape(C, Pod, F);
        C.P.setPen(QPen(Shade(F, 60), std::max(0.5, R / 30)));
        C.P.drawLine(QPointF(-R, 0), QPointF(-R + Body, 0));
        if (Beaked) {
          C.P.setPen(QPen(Shade(F, 135), std::max(0.5, R / 35)));
          for (int I = 0; I < 10; ++I) {
            QPointF Pt(-R + Body * (I / 2 + 0.5) / 5.0, (I % 2 ? 1 : -1) * Half);
            C.P.drawLine(Pt, Pt + QPointF(R * 0.06, (I % 2 ? 1 : -1) * R * 0.12));
          }
        }
        break;
      }
      // a legume: flat, with the seeds bulging through and a short beak
      QPainterPath Pod = Blade(R * 2.6, 0.3, 0.5);
      C.P.translate(-R * 1.3, 0);
      FillShape(C, Pod, F);
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(Shade(F, 75));
      for (int I = 0; I < 4; ++I) C.P.drawEllipse(QPointF(R * (0.6 + 0.45 * I), 0), R * 0.16, R * 0.13);
      C.P.setPen(QPen(Shade(F, 55), std::max(0.5, R / 30)));
      C.P.drawLine(QPointF(R * 0.2, -R * 0.18), QPointF(R * 2.4, -R * 0.05));
      break;
    }
    case frCone: {
      for (int Row = 0; Row < 5; ++Row)
        for (int Side : {-1, 1}) {
          QPainterPath Scale;
          double X = R * (-0.8 + 0.38 * Row), W = R * (0.55 - 0.07 * std::abs(Row - 2));
          Scale.addEllipse(QPointF(X, Side * W * 0.45), W * 0.6, W * 0.55);
          FillShape(C, Scale, Row % 2 ? F : Shade(F, 90));
        }
      break;
    }
    case frAchene: {  // one dry, ribbed fruit with a small crown
      QPainterPath Body;
      double Half = Shape == fhOblong ? R * 0.22 : Shape == fhRound ? R * 0.5 : R * 0.34;
      Body.moveTo(-R * 0.8, 0);
      Body.cubicTo(-R * 0.5, -Half * 1.3, R * 0.6, -Half * 1.4, R * 0.8, -Half * 0.5);
      Body.lineTo(R * 0.8, Half * 0.5);
      Body.cubicTo(R * 0.6, Half * 1.4, -R * 0.5, Half * 1.3, -R * 0.8, 0);
      FillRound(C, Body, F, -R * 0.8, R * 0.8);
      Ribs(C, -R * 0.8, R * 0.8, Half, 3, F);
      C.P.setPen(QPen(Shade(F, 55), std::max(0.6, R / 25)));
      C.P.drawLine(QPointF(R * 0.8, -Half * 0.5), QPointF(R * 0.8, Half * 0.5));
      break;
    }
    case frPappus: {  // an achene on a slender beak under a parachute of hairs
      QPainterPath Body;
      Body.moveTo(-R, 0);
      Body.cubicTo(-R * 0.9, -R * 0.14, -R * 0.4, -R * 0.14, -R * 0.3, 0);
      Body.cubicTo(-R * 0.4, R * 0.14, -R * 0.9, R * 0.14, -R, 0);
      FillShape(C, Body, F == Shade(C.Stem, 80) ? QColor(150, 120, 80) : Shade(F, 70));
      C.P.setPen(QPen(QColor(170, 160, 140), std::max(0.5, R / 40)));
      C.P.drawLine(QPointF(-R * 0.3, 0), QPointF(R * 0.45, 0));
      C.P.setPen(QPen(QColor(200, 196, 186), std::max(0.4, R / 60)));
      for (int I = 0; I < 15; ++I) {
        double A = -1.25 + 2.5 * I / 14.0;
        C.P.drawLine(QPointF(R * 0.45, 0), Polar(QPointF(R * 0.45, 0), A, R * 0.6));
      }
      break;
    }
    case frSchizocarp:
      Schizocarp(C, R, F);
      break;
    case frCob: {  // kernels in rows on a cob, the husk folded back
      for (int Side : {-1, 1}) {
        QPainterPath Husk;
        Husk.moveTo(-R * 1.2, 0);
        Husk.quadTo(-R * 0.4, Side * R * 0.75, R * 0.1, Side * R * 0.55);
        Husk.quadTo(-R * 0.5, Side * R * 0.3, -R * 1.2, 0);
        FillShape(C, Husk, Shade(C.Leaf, 115));
      }
      for (int Row = 0; Row < 5; ++Row)
        for (int I = 0; I < 9; ++I) {
          double X = -R * 0.8 + I * R * 0.22, Taper = 1.0 - 0.35 * std::max(0.0, (I - 5) / 3.0);
          double Y = (Row - 2) * R * 0.13 * Taper;
          C.P.setBrush(Row % 2 ? F : Shade(F, 112));
          C.P.setPen(QPen(Shade(F, 60), 0.5));
          C.P.drawRoundedRect(QRectF(X - R * 0.1, Y - R * 0.065 * Taper, R * 0.2, R * 0.13 * Taper), 1.5, 1.5);
        }
      C.P.setPen(QPen(C.Center, std::max(0.5, R / 40)));
      for (int I = -3; I <= 3; ++I) C.P.drawLine(QPointF(R * 1.0, 0), QPointF(R * 1.45, I * R * 0.09));
      break;
    }
    case frSamara: {
      FillShape(C, Blade(R * 2.2, 0.45, 0.65), Shade(F, 120));
      Ball(C, QPointF(R * 0.25, 0), R * 0.3, F);
      break;
    }
    case frNone:
      break;
  }
}

// ---- inflorescences at a stem tip -------------------------------------------

double FlowerRadius(THerbDrawing const& D, double Scale) {
  return std::clamp(3.0 + std::sqrt(static_cast<double>(D.FlowerSizeMm)) * 1.7 * Scale, 3.0, 26.0);
}

// Bracts at the foot of an umbel or umbellet (At), the flowers above it: a few
// short ones all round, long narrow ones hanging from its outer side (Outward: -1
// left, 1 right; fool's parsley), or long ones cut into thread-like lobes, spread
// and curving down (wild carrot).
void DrawBracts(TCanvas& C, QPointF At, double Length, TBracts Kind, int Outward) {
  QColor Green = Shade(C.Leaf, 95);
  C.P.setBrush(Qt::NoBrush);
  switch (Kind) {
    case brNone:
      return;
    case brShort:
      C.P.setPen(QPen(Green, std::max(0.6, Length / 12), Qt::SolidLine, Qt::RoundCap));
      for (int I = 0; I < 5; ++I) C.P.drawLine(At, Polar(At, KPi * (0.15 + 0.175 * I), Length * 0.55));
      return;
    case brHanging:
      C.P.setPen(QPen(Shade(Green, 80), std::max(0.8, Length / 8), Qt::SolidLine, Qt::RoundCap));
      for (int I = 0; I < 3; ++I) {
        double A = KPi / 2 - Outward * (0.25 + 0.22 * I);
        QPainterPath Hang(At);
        Hang.quadTo(Polar(At, A - Outward * 0.5, Length * 0.6), Polar(At, A, Length * (1.9 - 0.2 * I)));
        C.P.drawPath(Hang);
      }
      return;
    case brPinnatifid:
      for (int I = 0; I < 7; ++I) {
        double A = KPi * (0.02 + 0.16 * I);
        QPointF End = Polar(At, A, Length);
        QPainterPath Bract(At);
        Bract.quadTo(Polar(At, A - 0.25, Length * 0.6), End);
        C.P.setPen(QPen(Green, std::max(0.6, Length / 30)));
        C.P.drawPath(Bract);
        for (double T : {0.45, 0.7}) {  // the thread-like lobes
          QPointF Fork = At + (End - At) * T;
          for (int Side : {-1, 1}) C.P.drawLine(Fork, Polar(Fork, A + Side * 0.6, Length * 0.22));
        }
      }
      return;
  }
}

// A compound umbel seen from the side: rays from the stem tip to the umbellets,
// each a small umbel of flowers; the bracts under it and the bracteoles under each
// umbellet as the herb names them. A centre colour is the dark floret at the heart
// of the umbel (wild carrot). Floret is a flower's radius.
void DrawUmbel(TCanvas& C, QPointF Tip, double Spread, double Floret = 0) {
  if (Floret <= 0) Floret = 1.6 + Spread * 0.02;
  int Rays = C.R.Int(7, 11);
  double Rise = Spread * 0.55, Small = std::max(2.5, Spread * 0.2);
  DrawBracts(C, Tip, Spread * 0.55, C.D.Bracts, 0);
  QPointF Heart;
  for (int I = 0; I < Rays; ++I) {
    double T = (I + 0.5) / Rays;
    QPointF End = Tip + QPointF((T - 0.5) * 2 * Spread, -Rise * (1 - 0.6 * std::pow(2 * T - 1, 2)));
    C.P.setPen(QPen(C.Stem, std::max(0.9, Spread / 60)));
    C.P.drawLine(Tip, End);
    DrawBracts(C, End, Small * 1.1, C.D.Bracteoles, T < 0.5 ? -1 : 1);
    if (I == Rays / 2) Heart = End;
    for (int J = 0; J < 6; ++J) {
      QPointF Dot = End + QPointF((J - 2.5) * Small * 0.42, -Small * (0.55 - 0.25 * std::abs(J - 2.5) / 2.5));
      C.P.setPen(QPen(C.Stem, 0.5));
      C.P.drawLine(End, Dot);
      C.P.setPen(QPen(Shade(C.Flower, 70), 0.4));
      C.P.setBrush(C.Flower);
      C.P.drawEllipse(Dot, Floret, Floret);
    }
  }
  if (C.D.CenterColor) {
    C.P.setBrush(C.Center);
    C.P.setPen(QPen(Shade(C.Center, 60), 0.5));
    C.P.drawEllipse(Heart + QPointF(0, -Small * 0.35), Floret * 1.5, Floret * 1.5);
  }
}


void DrawSpikeAlong(TCanvas& C, QPointF Base, double Angle, double Length, double Floret, bool Loose) {
  int Count = std::max(5, static_cast<int>(Length / (Loose ? Floret * 1.6 : Floret * 0.7)));
  C.P.setPen(QPen(C.Stem, 1.0));
  C.P.drawLine(Base, Polar(Base, Angle, Length));
  for (int I = Count - 1; I >= 0; --I) {
    double T = (I + 0.5) / Count;
    QPointF Axis = Polar(Base, Angle, Length * T);
    double Side = (I % 2 ? 1 : -1);
    double W = Floret * (Loose ? 1.0 : 0.6) * (1.1 - 0.5 * T);
    QPointF At = Polar(Axis, Angle + Side * KPi / 2, Loose ? W * 1.6 : W * 0.55);
    if (Loose) {
      C.P.setPen(QPen(C.Stem, 0.6));
      C.P.drawLine(Axis, At);
    }
    TFlowerShape Unit = C.D.FlowerShape;
    // a spike named in `inflorescence` carries small florets (plantain); without
    // it a spike is one of lipped flowers (mint, lavender)
    if ((Unit == fsSpike && !C.D.Inflorescence) || Unit == fsLipped) {
      DrawFlowerAs(C, fsLipped, At, W * 1.15, Angle + Side * 1.2);
    } else if (Unit == fsPea) {
      DrawFlower(C, At, W * 1.1, Angle + Side * 1.3 + KPi / 2 * Side);
    } else {
      DrawFlower(C, At, W, 0);
    }
  }
}

void DrawCatkins(TCanvas& C, QPointF Tip, double Length) {
  int Count = C.R.Int(2, 4);
  for (int I = 0; I < Count; ++I) {
    QPointF Base = Tip + QPointF((I - Count / 2.0) * 5, I * 3);
    double A = KPi / 2 + C.R.Uniform(-0.35, 0.35);
    QPointF End = Polar(Base, A, Length * C.R.Uniform(0.7, 1.0));
    C.P.setPen(QPen(Shade(C.Flower, 75), 0.8));
    C.P.drawLine(Base, End);
    int Dots = static_cast<int>(Length / 2.2);
    C.P.setPen(Qt::NoPen);
    for (int J = 0; J < Dots; ++J) {
      QPointF At = Base + (End - Base) * ((J + 0.5) / Dots);
      C.P.setBrush(Shade(C.Flower, J % 2 ? 90 : 110));
      C.P.drawEllipse(At + QPointF(J % 2 ? 1.2 : -1.2, 0), 1.8, 1.5);
    }
  }
}

// A simple umbel: rays of equal length from one point, each ending in a flower.
void DrawSimpleUmbel(TCanvas& C, QPointF Tip, double Up, double Spread, double R) {
  int Rays = C.R.Int(6, 9);
  for (int I = 0; I < Rays; ++I) {
    double A = Up + (I - (Rays - 1) / 2.0) * (2.4 / Rays);
    QPointF End = Polar(Tip, A, Spread);
    C.P.setPen(QPen(C.Stem, 0.7));
    C.P.drawLine(Tip, End);
    DrawFlower(C, End, R, A);
  }
}

// Male flowers in round, tasselled heads, each hanging on a long stalk (beech).
void DrawCatkinHeads(TCanvas& C, QPointF At, double R) {
  for (int I = 0; I < 3; ++I) {
    QPointF End = At + QPointF((I - 1) * R * 1.1, R * (2.4 + 0.5 * (I % 2)));
    C.P.setPen(QPen(C.Stem, std::max(0.5, R / 10)));
    C.P.drawLine(At, End);
    C.P.setPen(QPen(Shade(C.Flower, 80), std::max(0.4, R / 18)));
    for (int K = 0; K < 18; ++K) {  // the stamens hanging out of the head
      double A = KPi / 2 + (K - 8.5) * 0.2;
      C.P.drawLine(End, Polar(End, A, R * 0.75));
    }
    C.P.setPen(Qt::NoPen);
    for (int K = 0; K < 18; ++K) {
      C.P.setBrush(Shade(C.Flower, K % 2 ? 95 : 112));
      C.P.drawEllipse(Polar(End, KPi / 2 + (K - 8.5) * 0.2, R * 0.75), R * 0.09 + 0.4, R * 0.09 + 0.4);
    }
    Disc(C, End, R * 0.32, C.Flower, false);
  }
}

// A dense globe of small florets (clover, scabious); a composite is its own head.
void DrawHead(TCanvas& C, QPointF At, double R, double Up) {
  if (C.D.FlowerShape == fsComposite) {
    DrawFlower(C, At, R, Up);
    return;
  }
  if (C.D.FlowerShape == fsCatkin) {
    DrawCatkinHeads(C, At, R);
    return;
  }
  Disc(C, At, R * 0.8, Shade(C.Flower, 85), false);
  int Florets = 26;
  for (int I = Florets - 1; I >= 0; --I) {
    double A = I * 2.39996, Rr = R * 0.75 * std::sqrt((I + 0.5) / Florets);
    DrawFlower(C, Polar(At, A, Rr), std::max(1.6, R * 0.28), A);
  }
}

// A flat-topped cluster: stalks of unequal length bring many small flowers (or
// small heads, as in yarrow) to one level.
void DrawCorymb(TCanvas& C, QPointF Tip, double Width, double R) {
  int Count = C.R.Int(14, 18);
  double Top = Tip.y() - Width * 0.45;
  std::vector<QPointF> Flowers;
  for (int I = 0; I < Count; ++I) {
    double T = (I + 0.5) / Count;
    QPointF At(Tip.x() + (T - 0.5) * 2 * Width + C.R.Uniform(-2, 2), Top + Width * 0.12 * std::pow(2 * T - 1, 2) + C.R.Uniform(-2, 2));
    QPointF Fork = Tip + (At - Tip) * 0.45;
    C.P.setPen(QPen(C.Stem, 0.6));
    C.P.drawLine(Tip, Fork);
    C.P.drawLine(Fork, At);
    Flowers.push_back(At);
  }
  for (QPointF At : Flowers) DrawFlower(C, At, R, -KPi / 2);
}

// A one-sided spike: every flower turns to the same side and hangs from it, the
// lowest open first, buds at the top (foxglove).
void DrawOneSided(TCanvas& C, QPointF Base, double Up, double Length, double R) {
  QPointF Top = Polar(Base, Up, Length);
  C.P.setPen(QPen(C.Stem, 1.4, Qt::SolidLine, Qt::RoundCap));
  C.P.drawLine(Base, Top);
  int Count = std::max(6, static_cast<int>(Length / (R * 1.05)));
  for (int I = Count - 1; I >= 0; --I) {
    double T = (I + 0.3) / Count;
    QPointF Axis = Polar(Base, Up, Length * T);
    double Size = R * (1.0 - 0.55 * T);
    double Hang = Up + KPi * 0.72 + (I % 2 ? 0.12 : -0.05);
    QPointF At = Polar(Axis, Up + KPi / 2, Size * 0.55);
    if (T > 0.8) {  // buds
      QPainterPath Bud;
      Bud.addEllipse(At, Size * 0.3, Size * 0.45);
      FillShape(C, Bud, Shade(C.Flower, 85));
      continue;
    }
    DrawFlower(C, At + QPointF(0, Size * 0.6), Size, Hang);
  }
}

// Whorls of flowers in tiers at the top of the stem, the tiers further apart
// below (basil, motherwort); each tier sits over a pair of small bracts.
void DrawWhorls(TCanvas& C, QPointF Base, double Up, double Length, double R) {
  C.P.setPen(QPen(C.Stem, 1.1));
  C.P.drawLine(Base, Polar(Base, Up, Length));
  int Tiers = std::clamp(static_cast<int>(Length / (R * 1.8)), 3, 7);
  for (int I = 0; I < Tiers; ++I) {
    double T = std::pow(static_cast<double>(I) / Tiers, 0.8);
    QPointF At = Polar(Base, Up, Length * (0.05 + 0.95 * T));
    double Size = R * (1.0 - 0.35 * T);
    for (int Side : {-1, 1}) {
      TFrame Bract(C.P, At, Up + Side * 1.35);
      FillShape(C, Blade(Size * 0.8, 0.5, 0.4), Shade(C.Leaf, 110));
    }
    for (int Side : {-1, 1}) DrawFlowerAs(C, fsLipped, Polar(At, Up + Side * KPi / 2, Size * 0.5), Size, Up + Side * 1.1);
    DrawFlowerAs(C, fsLipped, At, Size * 0.7, Up);
  }
}

// A panicle: a branched raceme, the lower branches longer.
void DrawPanicle(TCanvas& C, QPointF Base, double Up, double Length, double R) {
  QPointF Top = Polar(Base, Up, Length);
  C.P.setPen(QPen(C.Stem, 1.0));
  C.P.drawLine(Base, Top);
  for (int I = 0; I < 6; ++I) {
    double T = 0.1 + 0.8 * I / 6.0;
    double Side = I % 2 ? 1 : -1;
    QPointF From = Polar(Base, Up, Length * T);
    double Reach = Length * 0.32 * (1.0 - 0.7 * T);
    QPointF To = Polar(From, Up + Side * 0.85, Reach);
    C.P.setPen(QPen(C.Stem, 0.7));
    C.P.drawLine(From, To);
    for (int J = 1; J <= 3; ++J) DrawFlower(C, From + (To - From) * (J / 3.0), R * 0.7, Up + Side);
  }
  DrawFlower(C, Top, R * 0.7, Up);
}

// The arrangement a herb file names with `inflorescence`, at a stem tip.
void DrawNamedInflorescence(TCanvas& C, TInflorescence Kind, QPointF Tip, double Up, double Length) {
  THerbDrawing const& D = C.D;
  double R = FlowerRadius(D, C.Scale);
  bool SideView = D.FlowerShape == fsTubular || D.FlowerShape == fsLipped || D.FlowerShape == fsPea || D.FlowerShape == fsBell;
  switch (Kind) {
    case ifSolitary:
      if (D.FlowerShape == fsBell) {  // a single bell nods from the arched end of its stalk
        QPointF Bend = Polar(Tip, Up + 0.9, R * 0.7);
        QPainterPath Arch(Tip);
        Arch.quadTo(Polar(Tip, Up + 0.25, R * 0.75), Bend);
        C.P.setBrush(Qt::NoBrush);
        C.P.setPen(QPen(C.Stem, std::max(0.8, R * 0.08)));
        C.P.drawPath(Arch);
        DrawFlower(C, Polar(Bend, Up + KPi - 0.3, R * 0.85), R, Up + KPi - 0.3);
        return;
      }
      DrawFlower(C, Tip, R, SideView ? Up : 0);
      return;
    case ifUmbel:
      DrawSimpleUmbel(C, Tip, Up, std::clamp(D.FlowerSizeMm * 0.25 * C.Scale, 10.0, 30.0), std::max(2.5, R * 0.45));
      return;
    case ifCompoundUmbel:
      DrawUmbel(C, Tip, std::clamp(D.FlowerSizeMm * 0.3 * C.Scale, 13.0, 36.0));
      return;
    case ifHead:
      DrawHead(C, Tip, std::max(5.0, R), Up);
      return;
    case ifCorymb:
      DrawCorymb(C, Tip, std::clamp(Length * 0.22, 14.0, 30.0), std::max(2.2, R * 0.55));
      return;
    case ifRaceme:
    case ifSpike:
      DrawSpikeAlong(C, Tip, Up, std::max(22.0, Length * 0.4), std::max(3.0, R * 0.9), Kind == ifRaceme);
      return;
    case ifOneSidedSpike:
      DrawOneSided(C, Tip, Up, std::max(24.0, Length * 0.45), std::max(4.0, R));
      return;
    case ifWhorls:
      DrawWhorls(C, Tip, Up, std::max(24.0, Length * 0.4), std::max(3.5, R));
      return;
    case ifAxillary:  // the flowers sit in the leaf axils; the tip ends in young leaves
    case ifPaired:
      for (int Side : {-1, 1}) DrawLeaf(C, Tip, Up + Side * 0.5, 9 * C.Scale);
      return;
    case ifPanicle:
      DrawPanicle(C, Tip, Up, std::max(24.0, Length * 0.4), std::max(3.0, R));
      return;
  }
}

// Whatever a flowering stem carries at its tip; Up is the stem's direction there.
void DrawInflorescence(TCanvas& C, QPointF Tip, double Up, double Length) {
  THerbDrawing const& D = C.D;
  if (D.Inflorescence) {
    DrawNamedInflorescence(C, *D.Inflorescence, Tip, Up, Length);
    return;
  }
  double R = FlowerRadius(D, C.Scale);
  switch (D.FlowerShape) {
    case fsUmbel:
      DrawUmbel(C, Tip, std::clamp(D.FlowerSizeMm * 0.3 * C.Scale, 13.0, 36.0));
      return;
    case fsSpike:
    case fsLipped:
      DrawSpikeAlong(C, Tip, Up, std::max(18.0, Length * 0.35), std::max(3.0, R * 0.9), D.FlowerShape == fsLipped);
      return;
    case fsRaceme:
      DrawSpikeAlong(C, Tip, Up, std::max(22.0, Length * 0.45), std::max(3.0, R), true);
      return;
    case fsCatkin:
      DrawCatkins(C, Tip, std::clamp(Length * 0.3, 14.0, 34.0));
      return;
    case fsNone:
      return;
    case fsPea:
      if (D.FlowerSizeMm <= 20) {
        DrawSpikeAlong(C, Tip, Up + (D.Habit == hbTree || D.Habit == hbShrub ? KPi : 0), std::max(18.0, Length * 0.35), std::max(3.5, R * 0.8), true);
        return;
      }
      break;
    default:
      break;
  }
  if (D.FlowerSizeMm <= 12) {  // a cyme or corymb of small flowers
    int Count = D.FlowerShape == fsComposite ? C.R.Int(9, 14) : C.R.Int(5, 8);
    double Spread = R * (D.FlowerShape == fsComposite ? 2.6 : 2.0);
    for (int I = 0; I < Count; ++I) {
      QPointF At = Tip + QPointF(C.R.Uniform(-Spread, Spread), -C.R.Uniform(0, Spread * 0.8));
      C.P.setPen(QPen(C.Stem, 0.6));
      C.P.drawLine(Tip, At);
      DrawFlower(C, At, R, Up + C.R.Uniform(-0.6, 0.6));
    }
    return;
  }
  if (D.FlowerShape == fsBell) {
    for (int I = 0; I < 3; ++I) {
      QPointF Hook = Polar(Tip, Up + (I - 1) * 0.8, R * 1.4);
      C.P.setPen(QPen(C.Stem, 0.9));
      C.P.drawLine(Tip, Hook);
      DrawFlower(C, Hook + QPointF(0, R * 0.9), R, KPi / 2);
    }
    return;
  }
  bool Side = D.FlowerShape == fsTubular || D.FlowerShape == fsLipped || D.FlowerShape == fsPea;
  DrawFlower(C, Tip, R, Side ? Up + C.R.Uniform(-0.3, 0.3) : 0);
}

// ---- stems and habits --------------------------------------------------------

struct TStem {
  QPointF Base, Control, Tip;
  QPointF At(double T) const {
    double U = 1 - T;
    return Base * (U * U) + Control * (2 * U * T) + Tip * (T * T);
  }
  double Direction(double T) const {
    QPointF D = (Control - Base) * (2 * (1 - T)) + (Tip - Control) * (2 * T);
    return std::atan2(D.y(), D.x());
  }
  double Length() const { return std::hypot(Tip.x() - Base.x(), Tip.y() - Base.y()); }
};

void DrawStemLine(TCanvas& C, TStem const& S, double Width, QColor Color) {
  QPainterPath Path(S.Base);
  Path.quadTo(S.Control, S.Tip);
  C.P.setBrush(Qt::NoBrush);
  C.P.setPen(QPen(Color, Width, Qt::SolidLine, Qt::RoundCap));
  C.P.drawPath(Path);
}

// The marks that tell a stem from its look-alikes: purple spots (hemlock), spreading
// hairs (wild carrot), or a flush of colour over its lower part (fool's parsley).
void MarkStem(TCanvas& C, TStem const& S, double Width) {
  QColor Mark = MarkColorOf(C);
  switch (C.D.StemMarks) {
    case mkNone:
      return;
    case mkSpotted:
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(Mark);
      for (double T = 0.03; T < 0.8; T += std::max(0.03, Width * 3.2 / std::max(1.0, S.Length()))) {
        TFrame Spot(C.P, S.At(T), S.Direction(T));
        C.P.drawEllipse(QPointF(0, Width * C.R.Uniform(-0.2, 0.2)), Width * C.R.Uniform(0.45, 0.9), Width * 0.42);
      }
      return;
    case mkHairy:
      C.P.setPen(QPen(Shade(C.Stem, 125), std::max(0.4, Width * 0.22)));
      for (double T = 0.02; T < 0.96; T += 0.022) {
        QPointF At = S.At(T);
        double Dir = S.Direction(T);
        for (int Side : {-1, 1}) C.P.drawLine(Polar(At, Dir + Side * KPi / 2, Width * 0.45), Polar(At, Dir + Side * 1.15, Width * 1.7));
      }
      return;
    case mkFlushed:
      for (int I = 0; I < 14; ++I) {
        QColor Col = Mark;
        Col.setAlphaF(1.0 - I / 14.0);
        C.P.setPen(QPen(Col, Width * 1.05, Qt::SolidLine, Qt::FlatCap));
        C.P.drawLine(S.At(I * 0.025), S.At(I * 0.025 + 0.03));
      }
      return;
  }
}

bool ShowsFruit(TCanvas const& C) { return C.D.Fruit != frNone; }

// Flowers (and fruit) that sit in the leaf axils, singly or two by two.
bool InAxils(THerbDrawing const& D) { return D.Inflorescence == ifAxillary || D.Inflorescence == ifPaired; }

// What a leaf axil of node Node carries when the flowers sit in the axils: single
// nodding bells (deadly nightshade, bilberry), with every other node already in
// fleshy fruit, one fruit to an axil; other flowers stand in small clusters
// (lemon balm).
void AxillaryFlowers(TCanvas& C, QPointF At, double Dir, int Node) {
  THerbDrawing const& D = C.D;
  double R = std::max(2.0, FlowerRadius(D, C.Scale) * 0.6);
  double Side = Node % 2 ? 1 : -1;
  bool Fleshy = D.Fruit == frBerry || D.Fruit == frDrupe;
  if (Fleshy && Node % 2 == 1) {
    DrawFruit(C, Polar(At, Dir + Side * 0.7, R * 2.2), std::max(3.5, R * 1.2), KPi / 2);
    return;
  }
  if (D.FlowerShape == fsNone) return;
  if (D.Inflorescence == ifPaired) {  // two flowers side by side on one stalk
    QPointF Stalk = Polar(At, Dir + Side * 0.7, R * 1.6);
    C.P.setPen(QPen(C.Stem, 0.7));
    C.P.drawLine(At, Stalk);
    for (int K : {-1, 1}) DrawFlower(C, Polar(Stalk, Dir + Side * 0.7 + K * 0.5, R * 0.9), R, Dir + Side * 0.7 + K * 0.5);
    return;
  }
  if (D.FlowerShape == fsBell) {
    QPointF Hang = Polar(At, Dir + Side * 0.8, R * 1.6);
    C.P.setPen(QPen(C.Stem, 0.7));
    C.P.drawLine(At, Hang);
    DrawFlower(C, Hang + QPointF(0, R * 1.1), R * 1.25, KPi / 2);
    return;
  }
  for (int S : {-1, 1})
    for (int K = 0; K < 2; ++K) DrawFlower(C, Polar(At, Dir + S * (0.45 + 0.35 * K), R * (1.0 + 0.4 * K)), R, Dir + S * 0.9);
}

// Leaves along a stem according to the arrangement; sizes shrink toward the tip.
void LeavesAlong(TCanvas& C, TStem const& S, int Nodes, double LeafLength, double From = 0.15, double To = 0.85) {
  THerbDrawing const& D = C.D;
  if (D.LeafShape == lsNone) return;
  for (int I = 0; I < Nodes; ++I) {
    double T = From + (To - From) * I / std::max(1, Nodes - 1);
    QPointF At = S.At(T);
    double Dir = S.Direction(T);
    double Len = LeafLength * (1.0 - 0.45 * T) * C.R.Uniform(0.85, 1.1);
    double Spread = D.LeafShape == lsNeedle ? 0.9 : C.R.Uniform(0.7, 1.05);
    switch (D.LeafArrangement) {
      case laAlternate:
      case laBasal:
        DrawLeaf(C, At, Dir + (I % 2 ? Spread : -Spread), Len);
        break;
      case laOpposite:
        DrawLeaf(C, At, Dir + Spread, Len);
        DrawLeaf(C, At, Dir - Spread, Len);
        break;
      case laWhorled:
        DrawLeaf(C, At, Dir + Spread * 1.1, Len);
        DrawLeaf(C, At, Dir - Spread * 1.1, Len);
        DrawLeaf(C, At, Dir + (I % 2 ? 0.35 : -0.35), Len * 0.7);
        break;
    }
    if (InAxils(D) && T > 0.35) AxillaryFlowers(C, At, Dir, I);
  }
}

void BasalRosette(TCanvas& C, QPointF Ground, double Length, int Count) {
  for (int I = 0; I < Count; ++I) {
    double T = (I + 0.5) / Count;
    // seen from the side: the outer leaves lie almost flat, the inner ones rise
    double A = KPi * (1.04 + 0.92 * T) + C.R.Uniform(-0.1, 0.1);
    double Len = Length * (0.5 + 0.55 * std::abs(2 * T - 1)) * C.R.Uniform(0.9, 1.1);
    DrawLeaf(C, Ground + QPointF(0, -2), A, Len);
  }
}

double Heightpx(THerbDrawing const& D, double Floor, double Span, double Lo, double Hi) {
  double T = (std::log(std::max(1, D.HeightCm)) - std::log(Lo)) / (std::log(Hi) - std::log(Lo));
  return Floor + Span * std::clamp(T, 0.0, 1.0);
}

// The drawn height of the plant in pixels for its habit and real height; the
// scale bar of the habit picture is derived from it.
double PlantHeightPx(THerbDrawing const& D) {
  switch (D.Habit) {
    case hbHerb: return Heightpx(D, 120, 130, 8, 200);
    case hbRosette: return Heightpx(D, 60, 120, 5, 80);
    case hbShrub: return Heightpx(D, 110, 125, 40, 600);
    case hbTree: return 235;
    case hbClimber: return 235;
    case hbGrass: return Heightpx(D, 110, 120, 20, 200);
    case hbFern: return 160;
    case hbLichen: return 0;
    case hbBulb: return Heightpx(D, 110, 110, 15, 120);
    case hbSpike: return Heightpx(D, 140, 110, 20, 200);
    case hbEpiphyte: return Heightpx(D, 110, 60, 20, 100);  // the ball's diameter
    case hbHorsetail: return Heightpx(D, 130, 100, 10, 150);
    case hbClubmoss: return Heightpx(D, 120, 80, 5, 60);
  }
  return 0;
}

void DrawScaleBar(QPainter& P, THerbDrawing const& D, QPointF Right, QColor Ink) {
  double PxPerCm = D.HeightCm > 0 ? PlantHeightPx(D) / D.HeightCm : 0;
  if (PxPerCm <= 0) return;
  static constexpr int Steps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  int Cm = Steps[0];
  for (int Step : Steps)
    if (Step * PxPerCm <= 70) Cm = Step;
  double Len = Cm * PxPerCm;
  P.setPen(QPen(Ink, 1.5));
  P.drawLine(Right - QPointF(Len, 0), Right);
  P.drawLine(Right - QPointF(Len, 3), Right - QPointF(Len, -3));
  P.drawLine(Right - QPointF(0, 3), Right + QPointF(0, 3));
  QFont F("DejaVu Sans");
  F.setPixelSize(10);
  P.setFont(F);
  QString Label = Cm >= 100 ? QString("%1 m").arg(Cm / 100) : QString("%1 cm").arg(Cm);
  P.drawText(QRectF(Right.x() - Len - 20, Right.y() + 3, Len + 40, 14), Qt::AlignCenter, Label);
}

// A low, creeping herb: stems lying on the ground, rooting at the nodes, with
// short upright flowering shoots.
void DrawCreeping(TCanvas& C, QPointF Ground) {
  C.Scale = 0.9;
  std::vector<TStem> Shoots;
  for (int Side : {-1, 1})
    for (int Run = 0; Run < 2; ++Run) {
      double Len = C.R.Uniform(90, 125) - Run * 25;
      TStem Runner{Ground, Ground + QPointF(Side * Len * 0.5, -10 - Run * 6), Ground + QPointF(Side * Len, -3 - Run * 4)};
      DrawStemLine(C, Runner, 1.6, C.Stem);
      LeavesAlong(C, Runner, 7, 11, 0.1, 0.95);
      for (double T : {0.35, 0.7}) {
        QPointF Base = Runner.At(T);
        C.P.setPen(QPen(QColor(140, 115, 85), 0.6));
        for (int R = -1; R <= 1; ++R) C.P.drawLine(Base, Base + QPointF(R * 3, 7));
        double Height = C.R.Uniform(38, 60);
        Shoots.push_back({Base, Base + QPointF(Side * 4, -Height * 0.5), Base + QPointF(Side * C.R.Uniform(2, 10), -Height)});
      }
    }
  for (TStem const& S : Shoots) {
    DrawStemLine(C, S, 1.2, C.Stem);
    LeavesAlong(C, S, 3, 10, 0.2, 0.7);
    DrawInflorescence(C, S.Tip, S.Direction(1), S.Length());
  }
}

bool UmbelLike(THerbDrawing const& D) {
  return D.Inflorescence ? *D.Inflorescence == ifUmbel || *D.Inflorescence == ifCompoundUmbel : D.FlowerShape == fsUmbel;
}

// The fruiting end of a stem: an umbel of fruits, pods along the stem (spreading,
// or pressed to it when short and oblong), a seed head, or a single fruit.
void DrawFruiting(TCanvas& C, TStem const& S, double R) {
  THerbDrawing const& D = C.D;
  double Up = S.Direction(1);
  if (D.Fruit == frPappus) {
    DrawSeedHead(C, S.Tip, R * 2.2);
    return;
  }
  if (InAxils(D)) {  // the fruit hangs in the leaf axils, drawn with the leaves
    DrawInflorescence(C, S.Tip, Up, S.Length());
    return;
  }
  if (UmbelLike(D)) {
    int Rays = C.R.Int(6, 9);
    for (int I = 0; I < Rays; ++I) {
      double A = Up + (I - (Rays - 1) / 2.0) * (2.2 / Rays);
      QPointF End = Polar(S.Tip, A, R * 2.6);
      C.P.setPen(QPen(C.Stem, 0.7));
      C.P.drawLine(S.Tip, End);
      DrawFruit(C, End, std::max(2.5, R * 0.45), A);
    }
    return;
  }
  bool Along = D.Fruit == frPod || (D.Fruit == frCapsule && (D.FlowerShape == fsRaceme || D.FlowerShape == fsSpike ||
                                                             D.Inflorescence == ifRaceme || D.Inflorescence == ifOneSidedSpike));
  if (Along) {
    bool Appressed = D.FruitShape == fhOblong;
    if (D.Fruit == frPod) R *= 1.5;
    for (int I = 0; I < (Appressed ? 8 : 6); ++I) {
      double T = Appressed ? 0.35 + 0.08 * I : 0.45 + 0.1 * I;
      double Side = I % 2 ? 1 : -1;
      QPointF At = S.At(T);
      double Dir = S.Direction(T) + Side * (Appressed ? 0.18 : 0.85);
      if (!Appressed) {  // on a spreading stalk
        QPointF Foot = Polar(At, Dir, R * 0.5);
        C.P.setPen(QPen(C.Stem, 0.7));
        C.P.drawLine(At, Foot);
        At = Foot;
      }
      DrawFruit(C, Polar(At, Dir, R * 0.9), R * 0.9, Dir);
    }
    return;
  }
  DrawFruit(C, S.Tip + QPointF(0, -R * 0.4), R, Up);
}

// One unbranched stem bearing a single whorl of leaves near its top, a stalk from
// the whorl's centre carrying the flower or umbel (herb Paris, ginseng); beside it a
// smaller shoot of the same colony in fruit.
void DrawTopWhorl(TCanvas& C, QPointF Ground, double H) {
  THerbDrawing const& D = C.D;
  double LeafLen = std::clamp(18 + H * 0.16, 22.0, 48.0);
  for (int Shoot = 0; Shoot < (ShowsFruit(C) ? 2 : 1); ++Shoot) {
    double Size = Shoot ? 0.72 : 1.0, Side = Shoot ? 1 : -1;
    QPointF Foot = Ground + QPointF(Side * (Shoot ? 48 : 14), 0);
    QPointF Node = Foot + QPointF(Side * 4, -H * 0.68 * Size);
    TStem S{Foot, Foot + QPointF(Side * 2, -H * 0.34 * Size), Node};
    DrawStemLine(C, S, std::clamp(H / 80, 1.3, 2.4), C.Stem);
    MarkStem(C, S, std::clamp(H / 80, 1.3, 2.4));
    double Up = S.Direction(1);
    // seen from the side: two leaves spread level, the ones in front and behind foreshortened
    for (double A : {1.35, -1.35, 0.75, -0.75})
      DrawLeaf(C, Node, Up + A, LeafLen * Size * (std::abs(A) > 1 ? 1.0 : 0.6));
    TStem Stalk{Node, Polar(Node, Up, H * 0.12 * Size), Polar(Node, Up, H * 0.3 * Size)};
    DrawStemLine(C, Stalk, 1.1, C.Stem);
    if (Shoot) DrawFruiting(C, Stalk, std::clamp(5 + D.FlowerSizeMm * 0.08, 5.0, 10.0));
    else DrawInflorescence(C, Stalk.Tip, Up, Stalk.Length());
  }
}

// A habit with one unbranched stem from a basal rosette, ending in a long
// inflorescence (foxglove, mullein).
void DrawSpikeHabit(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  C.Scale = std::clamp(H / 170, 0.8, 1.2);
  BasalRosette(C, Ground, 26 + H * 0.12, 8);
  double Lean = C.R.Uniform(-10, 10);
  TStem S{Ground, Ground + QPointF(Lean * 0.2, -H * 0.3), Ground + QPointF(Lean * 0.5, -H * 0.5)};
  DrawStemLine(C, S, std::clamp(H / 70, 1.6, 3.2), C.Stem);
  MarkStem(C, S, std::clamp(H / 70, 1.6, 3.2));
  LeavesAlong(C, S, 5, std::clamp(12 + H * 0.1, 14.0, 34.0), 0.1, 0.9);
  double Up = S.Direction(1), Length = H * 0.5;
  double R = std::max(4.0, FlowerRadius(D, C.Scale));
  TInflorescence Kind = D.Inflorescence.value_or(D.FlowerShape == fsRaceme ? ifRaceme : ifSpike);
  if (Kind == ifOneSidedSpike) DrawOneSided(C, S.Tip, Up, Length, R);
  else if (Kind == ifWhorls) DrawWhorls(C, S.Tip, Up, Length, R * 0.8);
  else if (Kind == ifRaceme || Kind == ifSpike) DrawSpikeAlong(C, S.Tip, Up, Length, R * 0.8, Kind == ifRaceme);
  else {
    TStem Top{S.Tip, Polar(S.Tip, Up, Length * 0.5), Polar(S.Tip, Up, Length)};
    DrawStemLine(C, Top, 1.5, C.Stem);
    DrawNamedInflorescence(C, Kind, Top.Tip, Up, Length);
  }
}

// A few broad leaves rising from the ground, their stalks sheathing one another,
// beside them a leafless scape whose flowers hang to one side (lily of the valley);
// a second shoot of the colony in fruit.
void DrawSheathedLeaves(TCanvas& C, QPointF Ground, double H) {
  THerbDrawing const& D = C.D;
  double R = FlowerRadius(D, 1.0) * 1.25;
  for (int Shoot = 0; Shoot < (ShowsFruit(C) ? 2 : 1); ++Shoot) {
    double Size = Shoot ? 0.8 : 1.0, Side = Shoot ? 1 : -1;
    QPointF Foot = Ground + QPointF(Side * (Shoot ? 50 : 16), 0);
    QPointF Top = Foot + QPointF(0, -H * 0.24 * Size);
    for (int K = 0; K < D.LeafCount; ++K) {
      double Lean = (K - (D.LeafCount - 1) / 2.0) * 0.34 + Side * 0.06;
      QPointF Base = Top + QPointF(Lean * 10, 0);
      DrawStemLine(C, {Foot, Foot + (Base - Foot) * 0.5, Base}, 2.0, Shade(C.Leaf, 110));
      DrawLeaf(C, Base, -KPi / 2 + Lean, H * 0.66 * Size, true);
    }
    QPainterPath Sheath;  // the sheath round the leaf stalks
    Sheath.moveTo(Foot + QPointF(-4, 0));
    Sheath.quadTo(Foot + QPointF(-5, -H * 0.1 * Size), Foot + QPointF(-1.5, -H * 0.17 * Size));
    Sheath.lineTo(Foot + QPointF(1.5, -H * 0.17 * Size));
    Sheath.quadTo(Foot + QPointF(5, -H * 0.1 * Size), Foot + QPointF(4, 0));
    FillShape(C, Sheath, Shade(C.Stem, 80));
    // the scape arches out to one side, its flowers hanging from short stalks along it
    TStem Scape{Foot + QPointF(0, -H * 0.1), Foot + QPointF(Side * 6, -H * 0.8 * Size), Foot + QPointF(Side * 52, -H * 0.66 * Size)};
    DrawStemLine(C, Scape, 1.3, C.Stem);
    int Count = 6;
    for (int I = 0; I < Count; ++I) {
      double T = 0.38 + 0.62 * I / Count, Size2 = R * (1.0 - 0.3 * I / Count);
      QPointF On = Scape.At(T), Hang = On + QPointF(Side * Size2 * 0.3, Size2 * 0.9);
      C.P.setPen(QPen(C.Stem, 0.7));
      C.P.drawLine(On, Hang);
      if (Shoot) Ball(C, Hang + QPointF(0, Size2 * 0.5), Size2 * 0.55, C.Fruit);
      else DrawFlower(C, Hang + QPointF(0, Size2 * 0.85), Size2, KPi / 2);
    }
  }
}

// A herb: a main stem with branches, leaves along them, flowers at the tips and
// fruit on one branch.
void DrawHerb(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  C.Scale = std::clamp(H / 170, 0.75, 1.2);
  if (D.HeightCm < 15) {
    DrawCreeping(C, Ground);
    return;
  }
  if (D.LeafArrangement == laWhorled && (D.Inflorescence == ifSolitary || D.Inflorescence == ifUmbel)) {
    DrawTopWhorl(C, Ground, H);
    return;
  }
  bool FewLeaved = D.LeafCount > 0;
  if (FewLeaved && D.LeafArrangement == laBasal) {
    DrawSheathedLeaves(C, Ground, H);
    return;
  }
  // a few-leaved stem rises from a rosette of stalked leaves (betony)
  if (D.LeafArrangement == laBasal || FewLeaved) BasalRosette(C, Ground, 22 + H * 0.12, 7);
  int Branches = FewLeaved ? 0 : std::clamp(static_cast<int>(H / 55), 1, 3) + C.R.Int(0, 1);
  std::vector<TStem> Stems;
  double Lean = C.R.Uniform(-18, 18);
  Stems.push_back({Ground, Ground + QPointF(Lean * 0.3, -H * 0.5), Ground + QPointF(Lean, -H)});
  if (FewLeaved) {  // unbranched: a second stem of the clump carries the fruit
    double Len = H * 0.8, Side = Lean > 0 ? -1 : 1;
    Stems.push_back({Ground + QPointF(Side * 4, 0), Ground + QPointF(Side * 12, -Len * 0.5), Ground + QPointF(Side * 40, -Len)});
  } else if (H > 110 && C.R.Chance(0.4)) {  // a clump of stems from the root stock instead of branching
    for (int Side : {-1, 1}) {
      double Len = H * C.R.Uniform(0.7, 0.9);
      QPointF Tip = Ground + QPointF(Side * Len * C.R.Uniform(0.3, 0.45), -Len * 0.92);
      Stems.push_back({Ground + QPointF(Side * 3, 0), Ground + QPointF(Side * Len * 0.08, -Len * 0.5), Tip});
    }
    Branches = 0;
  }
  for (int I = 0; I < Branches; ++I) {
    double T = C.R.Uniform(0.35, 0.7);
    double Side = I % 2 ? 1 : -1;
    QPointF Base = Stems[0].At(T);
    double Len = H * (1 - T) * C.R.Uniform(0.7, 0.95);
    QPointF Tip = Base + QPointF(Side * Len * C.R.Uniform(0.45, 0.7), -Len * 0.8);
    Stems.push_back({Base, Base + QPointF(Side * Len * 0.2, -Len * 0.5), Tip});
  }
  double StemWidth = std::clamp(H / 70, 1.3, 3.0);
  for (TStem const& S : Stems) {
    DrawStemLine(C, S, &S == &Stems[0] ? StemWidth : StemWidth * 0.7, C.Stem);
    MarkStem(C, S, &S == &Stems[0] ? StemWidth : StemWidth * 0.7);
  }
  if (D.LeafArrangement != laBasal) {
    double LeafLen = std::clamp(14 + H * 0.13, 14.0, 42.0);
    if (D.LeafShape == lsPinnate || D.LeafShape == lsBipinnate || D.LeafShape == lsPalmate) LeafLen *= 1.15;
    for (TStem const& S : Stems) {
      bool Main = &S == &Stems[0];
      if (FewLeaved)  // the pairs (or leaves) stand far apart on the lower two thirds
        LeavesAlong(C, S, Main ? D.LeafCount : std::max(1, D.LeafCount - 1), Main ? LeafLen : LeafLen * 0.8, 0.22, 0.62);
      else
        LeavesAlong(C, S, Main ? 5 + static_cast<int>(H / 60) : 3, Main ? LeafLen : LeafLen * 0.7);
    }
  }
  for (std::size_t I = 0; I < Stems.size(); ++I) {
    TStem const& S = Stems[I];
    if (ShowsFruit(C) && I == Stems.size() - 1 && Stems.size() > 1) {
      DrawFruiting(C, S, std::clamp(5 + D.FlowerSizeMm * 0.08, 5.0, 10.0));
      continue;
    }
    DrawInflorescence(C, S.Tip, S.Direction(1), S.Length());
  }
}

// A rosette seen from above at a slant: the leaves spread flat on the ground all
// round, the far ones drawn first, so that each leaf keeps its outline.
void FlatRosette(TCanvas& C, QPointF Centre, double Length, int Count) {
  std::vector<double> Angles;
  for (int I = 0; I < Count; ++I) Angles.push_back(2 * KPi * I / Count + C.R.Uniform(-0.15, 0.15));
  std::sort(Angles.begin(), Angles.end(), [](double A, double B) { return std::sin(A) < std::sin(B); });
  for (double A : Angles) {
    C.P.save();
    C.P.translate(Centre);
    C.P.scale(1.0, 0.42);
    C.P.rotate(A * 180 / KPi);
    DrawLeafLocal(C, Length * C.R.Uniform(0.8, 1.05), false);
    C.P.restore();
  }
}

void DrawRosette(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  C.Scale = 1.05;
  double LeafLen = (34 + H * 0.25) * (D.LeafShape == lsPalmate ? 0.7 : 1.0);
  if (!C.Leafless) FlatRosette(C, Ground + QPointF(0, -4), LeafLen * 1.15, 9 + C.R.Int(0, 3));
  int Scapes = C.R.Int(2, 3) + (C.Leafless ? 2 : 0);
  for (int I = 0; I < Scapes; ++I) {
    double X = (I - (Scapes - 1) / 2.0) * 22 + C.R.Uniform(-6, 6);
    TStem S{Ground + QPointF(X * 0.2, -4), Ground + QPointF(X * 0.4, -H * 0.5), Ground + QPointF(X, -H * C.R.Uniform(0.8, 1.0))};
    DrawStemLine(C, S, 1.8, C.Stem);
    if (C.Leafless)  // scale leaves clasping the bare flowering stem
      for (double T : {0.25, 0.45, 0.65}) {
        TFrame Scale(C.P, S.At(T), S.Direction(T) + (T == 0.45 ? 0.35 : -0.35));
        FillShape(C, Blade(7, 0.5, 0.4), Shade(C.Stem, 110));
      }
    if (ShowsFruit(C) && I == Scapes - 1)
      DrawFruiting(C, S, 7);
    else
      DrawInflorescence(C, S.Tip, S.Direction(1), S.Length());
  }
}

void DrawWoody(TCanvas& C, QPointF Ground, bool Tree) {
  THerbDrawing const& D = C.D;
  QColor Bark = C.Stem;
  double H = PlantHeightPx(D);
  C.Scale = Tree ? 0.6 : 0.85;
  std::vector<TStem> Twigs;
  QPointF CrownCenter;
  double CrownW = 0, CrownH = 0;
  bool Conifer = D.LeafShape == lsNeedle || D.LeafShape == lsScale;
  TCrown Crown = D.Crown.value_or(Conifer ? crConical : crRound);
  if (Tree) {
    double TrunkH = H * C.R.Uniform(0.32, 0.42) * (Crown == crColumnar || Crown == crConical ? 0.55 : 1.0);
    double Width = 9 + C.R.Uniform(0, 6);
    QPainterPath Trunk;
    Trunk.moveTo(Ground + QPointF(-Width, 0));
    Trunk.quadTo(Ground + QPointF(-Width * 0.5, -TrunkH * 0.5), Ground + QPointF(-Width * 0.4, -TrunkH));
    Trunk.lineTo(Ground + QPointF(Width * 0.4, -TrunkH));
    Trunk.quadTo(Ground + QPointF(Width * 0.5, -TrunkH * 0.5), Ground + QPointF(Width, 0));
    Trunk.closeSubpath();
    FillRound(C, Trunk, Bark, Ground.x() - Width, Ground.x() + Width);
    CrownW = 95 + C.R.Uniform(-12, 20);
    CrownH = (H - TrunkH) * 0.62;
    if (Crown == crColumnar) CrownW *= 0.4, CrownH *= 1.15;
    if (Crown == crSpreading) CrownW *= 1.3, CrownH *= 0.72;
    if (Crown == crConical) CrownW *= 0.8, CrownH *= 1.1;
    CrownCenter = Ground + QPointF(0, -TrunkH - CrownH * 0.75);
    QPointF Fork = Ground + QPointF(0, -TrunkH);
    int Boughs = C.R.Int(4, 6);
    for (int I = 0; I < Boughs; ++I) {
      double A = -KPi / 2 + (I - (Boughs - 1) / 2.0) * 0.42;
      QPointF Tip = CrownCenter + QPointF(std::cos(A) * CrownW * 0.8, std::sin(A) * CrownH * 0.75 + CrownH * 0.25);
      TStem S{Fork, Fork + (Tip - Fork) * 0.4 + QPointF(0, -10), Tip};
      DrawStemLine(C, S, 4.5 - 0.4 * std::abs(I - (Boughs - 1) / 2.0), Bark);
      Twigs.push_back(S);
    }
    if (C.Leafless) {  // bare twigs forking from the boughs
      for (TStem const& Bough : std::vector<TStem>(Twigs)) {
        for (int I = 0; I < 3; ++I) {
          double Dir = Bough.Direction(1) + (I - 1) * 0.55;
          TStem Twig{Bough.Tip, Polar(Bough.Tip, Dir, 12), Polar(Bough.Tip, Dir + 0.2, CrownW * 0.32)};
          DrawStemLine(C, Twig, 1.2, Bark);
          Twigs.push_back(Twig);
        }
      }
    }
    // the crown's mass, then single leaves over it so that their shape shows
    C.P.setPen(Qt::NoPen);
    for (int I = 0; I < (C.Leafless ? 0 : 16); ++I) {
      double A = C.R.Uniform(0, 2 * KPi), Rr = C.R.Uniform(0.1, 0.62);
      QPointF At = CrownCenter + QPointF(std::cos(A) * Rr * CrownW, std::sin(A) * Rr * CrownH);
      if (Crown == crConical) {  // a narrowing stack of masses: a conical crown
        double T = I / 15.0;
        At = CrownCenter + QPointF(C.R.Uniform(-1, 1) * CrownW * 0.55 * (1 - T), CrownH * (0.7 - 1.6 * T));
      }
      double Rad = std::min(CrownW, CrownH) * C.R.Uniform(0.35, 0.5);
      QRadialGradient G(At - QPointF(Rad * 0.4, Rad * 0.5), Rad * 1.4);
      G.setColorAt(0, Shade(C.Leaf, 118));
      G.setColorAt(1, Shade(C.Leaf, 72));
      C.P.setBrush(G);
      C.P.drawEllipse(At, Rad, Rad * 0.85);
    }
  } else {
    int Canes = C.R.Int(4, 6);
    for (int I = 0; I < Canes; ++I) {
      double A = -KPi / 2 + (I - (Canes - 1) / 2.0) * C.R.Uniform(0.22, 0.32);
      QPointF Tip = Ground + QPointF(std::cos(A) * H * 0.75, std::sin(A) * H * C.R.Uniform(0.85, 1.0));
      TStem S{Ground + QPointF((I - Canes / 2.0) * 3, 0), Ground + QPointF(std::cos(A) * H * 0.2, -H * 0.5), Tip};
      DrawStemLine(C, S, 2.8, Bark);
      Twigs.push_back(S);
      double T = C.R.Uniform(0.45, 0.7);
      QPointF B = S.At(T);
      double Side = I < Canes / 2 ? -1 : 1;
      TStem Side2{B, B + QPointF(Side * 12, -12), B + QPointF(Side * H * 0.28, -H * 0.22)};
      DrawStemLine(C, Side2, 1.5, Bark);
      Twigs.push_back(Side2);
    }
  }
  double LeafLen = Tree ? 14 : std::clamp(12 + H * 0.06, 14.0, 24.0);
  if (D.LeafShape == lsPinnate || D.LeafShape == lsBipinnate) LeafLen *= 1.6;
  if (D.LeafShape == lsNeedle) LeafLen *= 0.7;
  if (Tree) {
    int Count = 90;
    for (int I = 0; I < Count; ++I) {
      double A = C.R.Uniform(0, 2 * KPi), Rr = std::sqrt(C.R.Uniform(0.3, 1.05));
      QPointF At = CrownCenter + QPointF(std::cos(A) * Rr * CrownW * 0.92, std::sin(A) * Rr * CrownH * 0.9);
      DrawLeaf(C, At, A + C.R.Uniform(-0.6, 0.6), LeafLen * C.R.Uniform(0.8, 1.15));
    }
  } else {
    for (TStem const& S : Twigs) LeavesAlong(C, S, D.LeafShape == lsNeedle ? 9 : 5, LeafLen, 0.3, 0.95);
  }
  if (Tree && Crown == crWeeping && !C.Leafless) {  // long twigs hanging over the crown's edge
    for (int I = 0; I < 14; ++I) {
      QPointF From = CrownCenter + QPointF((I - 6.5) / 6.5 * CrownW * 0.85, -CrownH * C.R.Uniform(0.2, 0.6));
      double Drop = std::min(CrownH * C.R.Uniform(0.9, 1.3), Ground.y() - From.y() - 40);
      TStem Hanging{From, From + QPointF((I - 6.5) * 2, -8), From + QPointF((I - 6.5) * 3, Drop)};
      DrawStemLine(C, Hanging, 0.9, QColor(96, 70, 52));
      LeavesAlong(C, Hanging, 6, 10, 0.2, 0.95);
    }
  }
  // flowers and fruit at twig ends and, on trees, scattered over the crown
  std::vector<QPointF> Spots;
  for (TStem const& S : Twigs) Spots.push_back(S.Tip);
  if (Tree)
    for (int I = 0; I < 12; ++I) {
      double A = C.R.Uniform(0, 2 * KPi), Rr = std::sqrt(C.R.Uniform(0.1, 0.85));
      Spots.push_back(CrownCenter + QPointF(std::cos(A) * Rr * CrownW * 0.85, std::sin(A) * Rr * CrownH * 0.85));
    }
  if (!Tree && InAxils(D)) return;  // flowers and fruit came with the leaves
  for (std::size_t I = 0; I < Spots.size(); ++I) {
    bool Fruit = ShowsFruit(C) && (D.FlowerShape == fsNone || I % 3 == 2);
    if (Fruit)
      DrawFruit(C, Spots[I], Tree ? 5 : 6, KPi / 2 + C.R.Uniform(-0.5, 0.5));
    else if (D.FlowerShape != fsNone)
      DrawInflorescence(C, Spots[I], -KPi / 2 + C.R.Uniform(-0.4, 0.4), Tree ? 40 : 60);
  }
}

// A climber either twines up a pole or climbs a post and runs along a wire, with
// its flowers and fruit hanging from the nodes.
void DrawClimber(TCanvas& C, QPointF Ground) {
  QColor Wood(150, 120, 85);
  double H = PlantHeightPx(C.D);
  C.Scale = 0.9;
  bool Trellis = C.R.Chance(0.5);
  std::vector<QPointF> Nodes;
  QPainterPath Vine(Ground);
  C.P.setPen(QPen(Shade(Wood, 70), 0.8));
  C.P.setBrush(Wood);
  if (Trellis) {
    double Wire = Ground.y() - H * 0.72;
    for (double X : {34.0, 266.0}) C.P.drawRect(QRectF(X - 3, Wire - 4, 6, Ground.y() - Wire + 4));
    C.P.setPen(QPen(QColor(110, 110, 110), 1));
    C.P.drawLine(QPointF(31, Wire), QPointF(269, Wire));
    // up from the ground to the wire, then along it both ways in shallow arches
    for (int I = 1; I <= 20; ++I) {
      QPointF Pt = Ground + QPointF(std::sin(I * 0.7) * 5, (Wire - Ground.y()) * I / 20.0);
      Vine.lineTo(Pt);
      if (I % 5 == 0) Nodes.push_back(Pt);
    }
    for (int Side : {-1, 1}) {
      QPointF Start(Ground.x(), Wire);
      Vine.moveTo(Start);
      double Reach = Side < 0 ? Start.x() - 40 : 260 - Start.x();
      for (int I = 1; I <= 24; ++I) {
        double X = Start.x() + Side * Reach * I / 24.0;
        QPointF Pt(X, Wire - 6 * std::sin(I * KPi / 6));
        Vine.lineTo(Pt);
        if (I % 4 == 2) Nodes.push_back(Pt);
      }
    }
  } else {
    C.P.drawRect(QRectF(Ground.x() - 4, Ground.y() - H - 10, 8, H + 10));
    int Turns = C.R.Int(4, 6);
    double Swing = C.R.Uniform(11, 16);
    for (int I = 1; I <= 60; ++I) {
      double T = I / 60.0;
      QPointF Pt = Ground + QPointF(std::sin(T * Turns * 2 * KPi) * Swing, -H * T);
      Vine.lineTo(Pt);
      if (I % 6 == 3) Nodes.push_back(Pt);
    }
  }
  C.P.setBrush(Qt::NoBrush);
  C.P.setPen(QPen(C.Stem, C.D.HeightCm > 800 ? 3.0 : 2.0));
  C.P.drawPath(Vine);
  double LeafLen = C.D.LeafShape == lsCordate || C.D.LeafShape == lsPalmate || C.D.LeafShape == lsLobed ? 32 : 26;
  for (std::size_t I = 0; I < Nodes.size(); ++I) {
    double Side = I % 2 ? 1 : -1;
    double Up = -KPi / 2 + (Trellis && I > 3 ? C.R.Uniform(-0.4, 0.4) : 0);
    DrawLeaf(C, Nodes[I], Up + Side * 1.25, LeafLen * C.R.Uniform(0.8, 1.05));
    if (C.D.LeafArrangement == laOpposite) DrawLeaf(C, Nodes[I], Up - Side * 1.25, LeafLen * 0.8);
    if (I >= 3 && I % 2 == 1) {
      QPointF Hang = Nodes[I] + QPointF(Trellis ? Side * 6 : Side * 26, Trellis ? 16 : 6);
      C.P.setPen(QPen(C.Stem, 0.9));
      C.P.drawLine(Nodes[I], Hang);
      if (ShowsFruit(C) && (I % 4 == 1 || C.D.FlowerShape == fsNone))
        DrawFruit(C, Hang + QPointF(0, 8), 8, KPi / 2);
      else
        DrawInflorescence(C, Hang, Trellis ? KPi / 2 : -KPi / 2 + Side * 0.5, 50);
    }
  }
}

// Maize: one stout culm with broad leaves, a tassel of male spikes at the top
// and the cob in a leaf axil, wrapped in its husk with the silk showing.
void DrawCobGrass(TCanvas& C, QPointF Ground) {
  double H = PlantHeightPx(C.D);
  TStem Culm{Ground, Ground + QPointF(4, -H * 0.5), Ground + QPointF(6, -H * 0.9)};
  DrawStemLine(C, Culm, 4.0, C.Stem);
  for (int I = 0; I < 8; ++I) {
    double T = 0.08 + 0.11 * I, Side = I % 2 ? 1 : -1;
    QPointF At = Culm.At(T);
    double Len = H * (0.5 - 0.2 * T);
    QPainterPath Leaf(At);
    QPointF Bend = At + QPointF(Side * Len * 0.45, -Len * 0.35), Tip = At + QPointF(Side * Len * 0.85, -Len * 0.05);
    Leaf.quadTo(Bend, Tip);
    Leaf.quadTo(Bend + QPointF(0, 7), At + QPointF(0, -4));
    FillShape(C, Leaf, I % 2 ? C.Leaf : Shade(C.Leaf, 90));
  }
  C.P.setPen(QPen(C.Flower, 1.4, Qt::SolidLine, Qt::RoundCap));  // the tassel
  for (int I = 0; I < 7; ++I) {
    double A = -KPi / 2 + (I - 3) * 0.28;
    QPointF From = Culm.Tip + QPointF(0, -I * 2.0);
    QPainterPath Branch(From);
    Branch.quadTo(Polar(From, A, 14), Polar(From, A + (I < 3 ? -0.5 : I > 3 ? 0.5 : 0), 30));
    C.P.setBrush(Qt::NoBrush);
    C.P.drawPath(Branch);
  }
  QPointF Axil = Culm.At(0.45);
  C.Fruit = ToQColor(C.D.FruitColor.value_or(TRgb{0xf2, 0xc2, 0x30}));
  DrawFruit(C, Axil + QPointF(6, 6), 22, -1.05);
}

// A cereal's ear: spikelets pressed to the axis in two rows, each with a long awn;
// where the grass carries sclerotia, dark horns stand out of some spikelets (ergot).
void DrawEar(TCanvas& C, QPointF Base, double Up, double Length, double Spikelet) {
  C.P.setPen(QPen(C.Stem, std::max(0.8, Spikelet / 3)));
  C.P.drawLine(Base, Polar(Base, Up, Length));
  int Count = std::max(6, static_cast<int>(Length / (Spikelet * 0.9)));
  for (int I = 0; I < Count; ++I) {
    double Side = I % 2 ? 1 : -1;
    QPointF On = Polar(Base, Up, Length * (I + 0.5) / Count);
    double A = Up + Side * 0.4;
    {
      TFrame Grain(C.P, On, A);
      FillShape(C, Blade(Spikelet * 2.2, 0.5, 0.5), Shade(C.Flower, I % 3 ? 100 : 90));
    }
    C.P.setPen(QPen(Shade(C.Flower, 80), std::max(0.4, Spikelet / 9)));
    C.P.drawLine(Polar(On, A, Spikelet * 2.1), Polar(On, Up + Side * 0.15, Spikelet * 6.5));  // the awn
    if (C.D.Fruit == frSclerotium && I % 3 == 1) DrawFruit(C, Polar(On, A + Side * 0.25, Spikelet * 2.2), Spikelet * 1.6, A + Side * 0.25);
  }
}

void DrawGrass(TCanvas& C, QPointF Ground) {
  if (C.D.Fruit == frCob) {
    DrawCobGrass(C, Ground);
    return;
  }
  double H = PlantHeightPx(C.D);
  int Blades = 14;
  for (int I = 0; I < Blades; ++I) {
    double Lean = C.R.Uniform(-1, 1);
    QPointF Tip = Ground + QPointF(Lean * H * 0.45, -H * C.R.Uniform(0.45, 0.75));
    QPainterPath Blade(Ground + QPointF(-2, 0));
    Blade.quadTo(Ground + QPointF(Lean * 8, -H * 0.4), Tip);
    Blade.quadTo(Ground + QPointF(Lean * 8 + 3, -H * 0.4), Ground + QPointF(2, 0));
    FillShape(C, Blade, I % 2 ? C.Leaf : Shade(C.Leaf, 90));
  }
  int Culms = C.R.Int(3, 4);
  for (int I = 0; I < Culms; ++I) {
    double X = (I - (Culms - 1) / 2.0) * 18;
    TStem S{Ground, Ground + QPointF(X * 0.3, -H * 0.5), Ground + QPointF(X, -H)};
    DrawStemLine(C, S, 1.4, C.Stem);
    C.Scale = 0.8;
    if (C.D.Inflorescence == ifSpike || C.D.Fruit == frSclerotium) {
      DrawEar(C, S.At(0.8), S.Direction(0.9), H * 0.2, 3.2);
    } else if (C.D.FlowerShape == fsRaceme || C.D.FlowerShape == fsSpike) {
      // panicle of spikelets
      for (int J = 0; J < 7; ++J) {
        QPointF At = S.At(0.75 + 0.035 * J);
        double Side = J % 2 ? 1 : -1;
        QPointF End = At + QPointF(Side * 14, 10);
        C.P.setPen(QPen(C.Stem, 0.7));
        C.P.drawLine(At, End);
        QPainterPath Spikelet = Blade(9, 0.4, 0.5);
        C.P.save();
        C.P.translate(End);
        C.P.rotate(90 - Side * 15);
        FillShape(C, Spikelet, C.Flower);
        C.P.restore();
      }
    } else {
      DrawInflorescence(C, S.Tip, S.Direction(1), S.Length());
    }
  }
}

// A horsetail's spore cone: rings of six-sided shields around an axis.
void DrawStrobilus(TCanvas& C, QPointF Base, double Up, double Length) {
  TFrame Frame(C.P, Base, Up);
  double W = Length * 0.22;
  QPainterPath Body;
  Body.addRoundedRect(QRectF(0, -W, Length, 2 * W), W, W);
  FillRound(C, Body, Shade(C.Flower, 90), 0, Length);
  C.P.setPen(QPen(Shade(C.Flower, 55), std::max(0.5, Length / 60)));
  C.P.setBrush(Qt::NoBrush);
  for (int Row = 0; Row < 7; ++Row)
    for (int Col = -1; Col <= 1; ++Col) {
      QPointF At(Length * (0.1 + 0.12 * Row), Col * W * 0.62 + (Row % 2) * W * 0.3);
      if (std::abs(At.y()) > W * 0.9) continue;
      QPolygonF Hex;
      for (int K = 0; K < 6; ++K) Hex << Polar(At, K * KPi / 3, W * 0.3);
      C.P.drawPolygon(Hex);
    }
}

// A fern: fronds in a funnel-shaped crown from a stout stock, their pinnae cut again
// (male fern; leaves basal), or fronds rising one by one along a rhizome creeping
// at the surface, their pinnae simple (polypody; leaves alternate).
void DrawFern(TCanvas& C, QPointF Ground) {
  bool Creeping = C.D.LeafArrangement != laBasal;
  double H = PlantHeightPx(C.D) * (Creeping ? 0.75 : 1.0);
  if (Creeping) {
    TStem Rhizome{Ground + QPointF(-120, -3), Ground + QPointF(0, -9), Ground + QPointF(120, -2)};
    DrawStemLine(C, Rhizome, 4.5, QColor(150, 105, 65));
  }
  int Fronds = Creeping ? 7 : 6;
  for (int I = 0; I < Fronds; ++I) {
    double A = Creeping ? -KPi / 2 + C.R.Uniform(-0.25, 0.25) : -KPi / 2 + (I - (Fronds - 1) / 2.0) * 0.38;
    QPointF Foot = Creeping ? Ground + QPointF(-105 + 35 * I, -5) : Ground;
    double Len = H * C.R.Uniform(0.8, 1.05);
    TStem S{Foot, Polar(Foot, A, Len * 0.5), Polar(Foot, A + (Creeping ? C.R.Uniform(-0.2, 0.2) : A < -KPi / 2 ? -0.35 : 0.35), Len)};
    DrawStemLine(C, S, 1.6, C.Stem);
    for (int J = Creeping ? 3 : 1; J < 14; ++J) {
      double T = J / 14.0;
      double PinnaLen = (Creeping ? 22 : 34) * std::sin(KPi * (0.15 + 0.85 * T)) * (1 - 0.3 * T);
      for (int Side : {-1, 1}) {
        TFrame Pinna(C.P, S.At(T), S.Direction(T) + Side * (Creeping ? 1.4 : 1.2));
        if (C.D.LeafShape == lsBipinnate)
          FillShape(C, LobedBlade(PinnaLen, 0.35, 4, false), C.Leaf);
        else
          FillShape(C, Blade(PinnaLen, 0.3, 0.45), C.Leaf);
      }
    }
  }
}

// A woody plant that grows on a host's branch (mistletoe): a ball of twigs that
// fork again and again, a pair of leaves at each tip and berries in the forks.
void ForkTwig(TCanvas& C, QPointF From, double Angle, double Length, int Depth) {
  QPointF To = Polar(From, Angle, Length);
  DrawStemLine(C, {From, Polar(From, Angle + 0.1, Length * 0.5), To}, 1.0 + Depth * 0.5, C.Stem);
  if (Depth == 0) {
    for (int Side : {-1, 1}) DrawLeaf(C, To, Angle + Side * 0.35, Length * 1.3);
    return;
  }
  for (int Side : {-1, 1}) ForkTwig(C, To, Angle + Side * 0.42, Length * 0.85, Depth - 1);
  if (ShowsFruit(C) && Depth == 1) {
    C.P.save();
    C.P.translate(To);
    C.P.rotate(Angle * 180 / KPi);
    Ball(C, QPointF(0, 0), 3.2, C.Fruit);
    C.P.restore();
  }
}

void DrawEpiphyte(TCanvas& C) {
  QColor HostBark(118, 100, 82);
  double Size = PlantHeightPx(C.D);
  QPainterPath Host(QPointF(-10, 70));
  Host.cubicTo(QPointF(90, 60), QPointF(180, 100), QPointF(310, 92));
  C.P.setBrush(Qt::NoBrush);
  C.P.setPen(QPen(HostBark, 16, Qt::SolidLine, Qt::RoundCap));
  C.P.drawPath(Host);
  C.P.setPen(QPen(Shade(HostBark, 70), 1));
  for (int I = 0; I < 12; ++I) {  // the host's bark
    QPointF At = Host.pointAtPercent(0.05 + I * 0.08);
    C.P.drawLine(At + QPointF(-4, -5), At + QPointF(3, 5));
  }
  C.P.setPen(QPen(HostBark, 5, Qt::SolidLine, Qt::RoundCap));
  C.P.drawLine(Host.pointAtPercent(0.3), QPointF(60, 18));
  C.P.drawLine(Host.pointAtPercent(0.75), QPointF(292, 30));
  QPointF Foot = Host.pointAtPercent(0.5) + QPointF(0, 6);
  for (int I = 0; I < 9; ++I) {
    double A = KPi / 2 + (I - 4) * 0.38;
    ForkTwig(C, Foot, A, Size * 0.16, 3);
  }
}

// A horsetail: jointed green stems with a toothed sheath at each node and whorls of
// thin jointed branches, beside a bare fertile stem ending in a spore cone.
void HorsetailSheath(TCanvas& C, QPointF At, double Dir, double Width) {
  TFrame Frame(C.P, At, Dir);
  QPainterPath Sheath;
  Sheath.moveTo(-Width * 1.6, -Width * 0.75);
  for (int I = 0; I <= 4; ++I) Sheath.lineTo(I % 2 ? Width * 0.6 : 0, -Width * 0.75 + Width * 1.5 * I / 4.0);
  Sheath.lineTo(-Width * 1.6, Width * 0.75);
  Sheath.closeSubpath();
  FillShape(C, Sheath, Shade(C.Stem, 60));
}

void DrawHorsetail(TCanvas& C, QPointF Ground) {
  double H = PlantHeightPx(C.D);
  int Stems = 3;
  for (int S = 0; S < Stems; ++S) {
    double X = (S - 1) * 46 + C.R.Uniform(-6, 6), Tall = H * (S == 1 ? 1.0 : C.R.Uniform(0.7, 0.85));
    TStem Stem{Ground + QPointF(X * 0.3, 0), Ground + QPointF(X * 0.6, -Tall * 0.5), Ground + QPointF(X, -Tall)};
    DrawStemLine(C, Stem, 2.4, C.Stem);
    int Nodes = 9;
    for (int N = 1; N < Nodes; ++N) {
      double T = static_cast<double>(N) / Nodes;
      QPointF At = Stem.At(T);
      double Dir = Stem.Direction(T);
      if (N >= 2) {
        double Len = (Tall * 0.32) * (1.05 - T);
        for (int Side : {-1, 1})
          for (int K = 0; K < 3; ++K) {  // the whorl: three branches each side, seen from the side
            double A = Dir + Side * (0.75 + 0.22 * K);
            QPainterPath Branch(At);
            QPointF End = Polar(At, A, Len * (1 - 0.15 * K));
            Branch.quadTo(Polar(At, A - Side * 0.1, Len * 0.6), End + QPointF(0, Len * 0.15));
            C.P.setBrush(Qt::NoBrush);
            C.P.setPen(QPen(K == 1 ? Shade(C.Leaf, 85) : C.Leaf, 0.9));
            C.P.drawPath(Branch);
          }
      }
      HorsetailSheath(C, At, Dir, 2.2);
    }
  }
  // the fertile stem of spring: pale brown, unbranched, with loose sheaths and a cone
  QColor Fertile = C.Flower;
  TStem Spore{Ground + QPointF(84, 0), Ground + QPointF(86, -H * 0.25), Ground + QPointF(90, -H * 0.5)};
  DrawStemLine(C, Spore, 3.0, Fertile);
  for (double T : {0.3, 0.55, 0.8}) {
    TFrame Frame(C.P, Spore.At(T), Spore.Direction(T));
    QPainterPath Sheath;
    Sheath.addRect(QRectF(-4, -3.5, 8, 7));
    FillShape(C, Sheath, Shade(Fertile, 80));
  }
  DrawStrobilus(C, Spore.Tip, Spore.Direction(1), 24);
}

// A clubmoss shoot: a stem clothed all round in small, crowded leaves, drawn as
// short strokes on both sides (a bottle brush seen from the side).
void LeafyShoot(TCanvas& C, TStem const& S, double Width) {
  DrawStemLine(C, S, Width * 0.6, C.Stem);
  double Step = std::max(0.01, Width * 0.55 / std::max(1.0, S.Length()));
  C.P.setBrush(Qt::NoBrush);
  for (double T = 0.02; T < 1.0; T += Step) {
    QPointF At = S.At(T);
    double Dir = S.Direction(T);
    for (int Side : {-1, 1}) {  // a narrow leaf curving up, its tip drawn out into a pale hair
      QPointF Tip = Polar(At, Dir + Side * 0.6, Width * 2.4);
      QPainterPath Leaf(At);
      Leaf.quadTo(Polar(At, Dir + Side * 0.95, Width * 1.3), Tip);
      C.P.setPen(QPen(Side < 0 ? C.Leaf : Shade(C.Leaf, 86), std::max(0.5, Width * 0.2), Qt::SolidLine, Qt::RoundCap));
      C.P.drawPath(Leaf);
      if (Width >= 3) {
        C.P.setPen(QPen(QColor(236, 236, 222), std::max(0.4, Width * 0.08)));
        C.P.drawLine(Tip, Polar(Tip, Dir + Side * 0.3, Width * 0.7));
      }
    }
  }
}

// A spore spike of a clubmoss: a slender cylinder of small overlapping scales.
void DrawSporeSpike(TCanvas& C, QPointF Base, double Up, double Length) {
  TFrame Frame(C.P, Base, Up);
  double W = Length * 0.13;
  QPainterPath Body;
  Body.addRoundedRect(QRectF(0, -W, Length, 2 * W), W, W);
  FillRound(C, Body, C.Flower, 0, Length);
  C.P.setPen(QPen(Shade(C.Flower, 62), std::max(0.5, Length / 70)));
  C.P.setBrush(Qt::NoBrush);
  for (double X = Length * 0.08; X < Length * 0.92; X += W * 0.9) {
    QPainterPath Scale(QPointF(X, -W * 0.8));
    Scale.quadTo(QPointF(X + W * 0.7, 0), QPointF(X, W * 0.8));
    C.P.drawPath(Scale);
  }
}

// A long stalk, bare but for a few scales, forking at its top into two spore spikes.
void DrawSporeStalk(TCanvas& C, QPointF Base, QPointF Tip, double Spike) {
  DrawStemLine(C, {Base, Base + (Tip - Base) * 0.5 + QPointF(2, 0), Tip}, std::max(1.0, Spike / 14), Shade(C.Stem, 110));
  for (int Side : {-1, 1}) DrawSporeSpike(C, Tip, -KPi / 2 + Side * 0.22, Spike);
}

// A clubmoss: a stem creeping along the ground and rooting here and there, forked
// upright branches, and long stalks each ending in a pair of spore spikes
// (stag's-horn clubmoss). No flower and no fruit.
void DrawClubmoss(TCanvas& C, QPointF Ground) {
  double H = PlantHeightPx(C.D);
  TStem Runner{Ground + QPointF(-135, -3), Ground + QPointF(0, -12), Ground + QPointF(135, -2)};
  LeafyShoot(C, Runner, 2.6);
  C.P.setPen(QPen(QColor(140, 115, 85), 0.7));
  for (double T : {0.12, 0.4, 0.68, 0.9})
    for (int K = -1; K <= 1; ++K) C.P.drawLine(Runner.At(T), Runner.At(T) + QPointF(K * 3, 9));
  for (int I = 0; I < 5; ++I) {
    double T = 0.1 + 0.2 * I;
    QPointF Base = Runner.At(T);
    double Tall = H * C.R.Uniform(0.32, 0.5), Lean = C.R.Uniform(-8, 8);
    TStem Branch{Base, Base + QPointF(Lean * 0.3, -Tall * 0.5), Base + QPointF(Lean, -Tall * 0.62)};
    LeafyShoot(C, Branch, 2.2);
    for (int Side : {-1, 1}) {  // it forks
      QPointF Fork = Branch.Tip;
      LeafyShoot(C, {Fork, Fork + QPointF(Side * 6, -Tall * 0.2), Fork + QPointF(Side * 12, -Tall * 0.38)}, 1.9);
    }
    if (I % 2 == 1) DrawSporeStalk(C, Branch.At(0.7), Branch.At(0.7) + QPointF(Lean * 0.6 + 4, -H * 0.55), 24);
  }
}

// A lichen: low tufts of erect, forking lobes on a mossy patch of ground.
void DrawLichen(TCanvas& C, QPointF Ground) {
  C.P.setPen(Qt::NoPen);
  for (int I = 0; I < 40; ++I) {  // moss
    C.P.setBrush(QColor(96 + C.R.Int(0, 30), 120 + C.R.Int(0, 30), 60));
    C.P.drawEllipse(Ground + QPointF(C.R.Uniform(-120, 120), C.R.Uniform(-6, 2)), C.R.Uniform(4, 9), C.R.Uniform(2, 4));
  }
  for (int Tuft = 0; Tuft < 3; ++Tuft) {
    QPointF Base = Ground + QPointF(-80 + 80 * Tuft + C.R.Uniform(-12, 12), -2);
    int Lobes = C.R.Int(8, 11);
    for (int I = 0; I < Lobes; ++I) {
      double A = -KPi / 2 + (I - (Lobes - 1) / 2.0) * 0.18 + C.R.Uniform(-0.1, 0.1);
      double Len = C.R.Uniform(60, 110);
      TFrame Frame(C.P, Base, A);
      FillShape(C, LobedBlade(Len, 0.32, 3, false), I % 2 ? C.Leaf : Shade(C.Leaf, 112));
      // the lobe forks near its tip
      TFrame Fork(C.P, QPointF(Len * 0.8, 0), C.R.Chance(0.5) ? 0.45 : -0.45);
      FillShape(C, Blade(Len * 0.35, 0.3, 0.5), Shade(C.Leaf, 95));
    }
  }
}

// A bulb with its papery skin lines, hanging from its tip; Size 1 is 96 x 70 pixels.
// Its skin takes the root colour (a red onion's, a snowdrop's pale one); a corm is
// broader than high, its brown tunic drawn in fibres (meadow saffron, crocus).
void DrawBulbShape(TCanvas& C, QPointF Tip, double Size) {
  QColor Skin = C.D.RootColor ? ToQColor(*C.D.RootColor) : QColor(232, 222, 205);
  auto At = [&](double X, double Y) { return Tip + QPointF(X, Y) * Size; };
  bool Corm = C.D.RootShape == rsCorm;
  QPainterPath Bulb;
  Bulb.moveTo(At(0, Corm ? 14 : 0));
  if (Corm) {
    Bulb.cubicTo(At(62, 4), At(56, 70), At(0, 66));
    Bulb.cubicTo(At(-56, 70), At(-62, 4), At(0, 14));
  } else {
    Bulb.cubicTo(At(48, 28), At(40, 70), At(0, 70));
    Bulb.cubicTo(At(-40, 70), At(-48, 28), At(0, 0));
  }
  FillShape(C, Bulb, Skin);
  C.P.setPen(QPen(Shade(Skin, 75), 0.8));
  if (Corm) {
    for (int I = 0; I < 12; ++I) {  // the fibrous tunic
      double X = -46 + I * 8.4;
      C.P.drawLine(At(X * 0.4, 16), At(X, 40 + 18 * std::cos(X / 60)));
    }
    return;
  }
  for (int I = -3; I <= 3; ++I) C.P.drawLine(At(0, 2), At(I * 9, 69));
}

// A cup of tepals seen from the side, open upward (crocus, meadow saffron).
void DrawGoblet(TCanvas& C, QPointF Base, double R, double Up) {
  TFrame Frame(C.P, Base, Up);
  for (int I : {-1, 1, 0}) {
    QPainterPath Tepal;
    Tepal.moveTo(0, I * R * 0.08);
    Tepal.cubicTo(R * 0.5, I * R * 0.5 - R * 0.12, R * 1.4, I * R * 0.45 - R * 0.08, R * 1.5, I * R * 0.3);
    Tepal.cubicTo(R * 1.3, I * R * 0.1 + R * 0.12, R * 0.5, I * R * 0.1 + R * 0.12, 0, I * R * 0.08);
    FillRound(C, Tepal, I == 0 ? Shade(C.Flower, 110) : C.Flower, 0, R * 1.5);
  }
  C.P.setPen(QPen(C.Center, std::max(1.0, R * 0.06), Qt::SolidLine, Qt::RoundCap));
  for (int I = -1; I <= 1; ++I) C.P.drawLine(QPointF(R * 0.9, I * R * 0.08), QPointF(R * 1.3, I * R * 0.12));
}

void DrawBulbHabit(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  // the bulb, half in the soil, with roots
  C.P.setPen(QPen(QColor(120, 100, 80), 0.8));
  for (int I = 0; I < 9; ++I) C.P.drawLine(Ground + QPointF(-10 + 2.5 * I, 14), Ground + QPointF(-22 + 5.5 * I, 30));
  DrawBulbShape(C, Ground + QPointF(0, -22), 0.63);
  if (C.Leafless && D.FlowerShape == fsCup) {  // flowers straight from the ground on long tubes, no leaf yet
    for (int I = 0; I < 3; ++I) {
      double Lean = (I - 1) * 0.22;
      TStem Tube{Ground + QPointF(0, -20), Ground + QPointF(Lean * 40, -H * 0.35), Ground + QPointF(Lean * 110, -H * (0.62 + 0.12 * (I % 2)))};
      DrawStemLine(C, Tube, 3.0, C.Stem);
      DrawGoblet(C, Tube.Tip, std::max(14.0, FlowerRadius(D, 1.0) * 1.1), Tube.Direction(1));
    }
    return;
  }
  bool Broad = D.LeafShape != lsLinear && D.LeafShape != lsNeedle && D.LeafShape != lsNone;
  int Broads = D.LeafCount > 0 ? D.LeafCount : 3;
  for (int I = 0; Broad && !C.Leafless && I < Broads; ++I) {  // stalked broad leaves (ramsons) rising from the bulb
    double Lean = (I - (Broads - 1) / 2.0) * (Broads > 2 ? 0.5 : 0.8) + C.R.Uniform(-0.1, 0.1);
    QPointF Top = Ground + QPointF(Lean * 40, -H * 0.3);
    DrawStemLine(C, {Ground + QPointF(0, -20), Ground + QPointF(Lean * 10, -H * 0.15), Top}, 1.6, C.Stem);
    DrawLeaf(C, Top, -KPi / 2 + Lean * 0.9, H * 0.5);
  }
  for (int I = 0; !Broad && !C.Leafless && I < 6; ++I) {
    double Lean = (I - 2.5) * 0.13;
    TStem S{Ground + QPointF(0, -20), Ground + QPointF(Lean * 80, -H * 0.5), Ground + QPointF(Lean * 190, -H * C.R.Uniform(0.6, 0.85))};
    QPainterPath Blade(S.Base);
    Blade.quadTo(S.Control, S.Tip);
    Blade.quadTo(S.Control + QPointF(4, 0), S.Base + QPointF(3, 0));
    FillShape(C, Blade, I % 2 ? C.Leaf : Shade(C.Leaf, 88));
  }
  TStem Scape{Ground + QPointF(0, -20), Ground + QPointF(6, -H * 0.6), Ground + QPointF(4, -H)};
  DrawStemLine(C, Scape, 2.0, C.Stem);
  C.Scale = 1.0;
  DrawInflorescence(C, Scape.Tip, -KPi / 2, H);
}

void PaperBackground(QPainter& P, QColor Top, QColor Bottom) {
  QLinearGradient G(0, 0, 0, KPictureSide);
  G.setColorAt(0, Top);
  G.setColorAt(1, Bottom);
  P.fillRect(QRectF(0, 0, KPictureSide, KPictureSide), G);
}

TCanvas MakeCanvas(QPainter& P, THerbDrawing const& D, TRandom& R) {
  return TCanvas{P, D, R, ToQColor(D.LeafColor), ToQColor(D.StemColor), ToQColor(D.FlowerColor),
                 D.CenterColor ? ToQColor(*D.CenterColor) : Shade(ToQColor(D.FlowerColor), 80),
                 D.FruitColor ? ToQColor(*D.FruitColor) : Shade(ToQColor(D.StemColor), 80), 1.0};
}

// ---- the plate's part-used vignette -------------------------------------------

// The underground part as the herb names it: colour (a carrot's is orange) and
// form, so that a poisonous root stock never looks like the one it is taken for.
TRootShape RootShapeOf(TCanvas& C, bool Rhizome) {
  if (C.D.RootShape != rsUsual) return C.D.RootShape;
  if (Rhizome) return rsRhizome;
  return C.R.Chance(0.5) ? rsTaproot : rsForked;
}

QColor RootColorOf(TCanvas const& C, TRootShape Shape) {
  if (C.D.RootColor) return ToQColor(*C.D.RootColor);
  return Shape == rsRhizome ? QColor(176, 138, 92) : QColor(150, 112, 72);
}

// Fine rootlets along a line, alternately left and right.
void Rootlets(TCanvas& C, QPointF From, QPointF To, int Count, QColor Root) {
  C.P.setPen(QPen(Shade(Root, 70), 0.8));
  for (int I = 0; I < Count; ++I) {
    QPointF A = From + (To - From) * ((I + 0.5) / Count);
    C.P.drawLine(A, A + QPointF((I % 2 ? 1 : -1) * C.R.Uniform(10, 24), C.R.Uniform(4, 14)));
  }
}

void DrawRhizome(TCanvas& C, QPointF Top, QColor Root) {
  QPainterPath Body;
  Body.addRoundedRect(QRectF(Top.x() - 48, Top.y() + 6, 96, 20), 10, 10);
  FillShape(C, Body, Root);
  for (int I = 0; I < 3; ++I) {  // buds of next year's shoots
    QPainterPath Bud;
    QPointF B(Top.x() - 30 + 30 * I, Top.y() + 8);
    Bud.moveTo(B + QPointF(-5, 0));
    Bud.quadTo(B + QPointF(-3, -12), B + QPointF(1, -16));
    Bud.quadTo(B + QPointF(4, -8), B + QPointF(5, 0));
    FillShape(C, Bud, I == 1 ? C.Stem : Shade(Root, 110));
  }
  C.P.setPen(QPen(Shade(Root, 65), 0.7));
  for (int I = 0; I < 14; ++I) {
    QPointF A(Top.x() - 44 + I * 6.6, Top.y() + 24);
    C.P.drawLine(A, A + QPointF(C.R.Uniform(-6, 6), C.R.Uniform(10, 22)));
    if (I % 3 == 0) C.P.drawLine(QPointF(A.x(), Top.y() + 7), QPointF(A.x() + 2, Top.y() + 25));
  }
}

// A tap root, or a root that forks into two or three tapering arms.
void DrawTapRoot(TCanvas& C, QPointF Top, QColor Root, int Arms) {
  for (int I = 0; I < Arms; ++I) {
    double Off = Arms == 1 ? 0 : (I - (Arms - 1) / 2.0) * 22;
    double Len = Arms == 1 ? 80 : C.R.Uniform(55, 75);
    QPainterPath Tap;
    Tap.moveTo(Top + QPointF(-12 + (Arms > 1 ? 6 : 0), 0));
    Tap.cubicTo(Top + QPointF(-10 + Off * 0.3, Len * 0.35), Top + QPointF(Off - 4, Len * 0.7), Top + QPointF(Off + 2, Len));
    Tap.cubicTo(Top + QPointF(Off + 4, Len * 0.7), Top + QPointF(10 + Off * 0.3, Len * 0.35), Top + QPointF(12 - (Arms > 1 ? 6 : 0), 0));
    Tap.closeSubpath();
    FillRound(C, Tap, Arms > 1 && I % 2 ? Shade(Root, 92) : Root, Top.x() - 12, Top.x() + 12);
  }
  QPainterPath Crown;
  Crown.addRoundedRect(QRectF(Top.x() - 13, Top.y() - 6, 26, 12), 5, 5);
  FillShape(C, Crown, Shade(Root, 85));
  Rootlets(C, Top + QPointF(0, 10), Top + QPointF(0, 72), 9, Root);
  C.P.setPen(QPen(Shade(Root, 80), 0.6));
  for (int I = 1; I < 6; ++I) C.P.drawLine(Top + QPointF(-9 + I * 0.8, I * 12), Top + QPointF(9 - I * 0.8, I * 12 + 2));
}

// A thick upright root stock cut lengthwise: hollow chambers one above another
// behind thin cross walls, rootlets from its nodes (cowbane).
void DrawChambered(TCanvas& C, QPointF Top, QColor Root) {
  QRectF Box(Top.x() - 26, Top.y() - 6, 52, 74);
  QPainterPath Body;
  Body.addRoundedRect(Box, 22, 18);
  FillShape(C, Body, Root);
  for (int I = 0; I < 5; ++I) {
    QPainterPath Chamber;
    double Y = Box.top() + 8 + I * 12.5, W = 18 - std::abs(I - 2) * 2.5;
    Chamber.addRoundedRect(QRectF(Top.x() - W, Y, 2 * W, 9), 4, 4);
    FillShape(C, Chamber, Shade(Root, 52));
  }
  Rootlets(C, QPointF(Box.left() + 2, Box.top() + 12), QPointF(Box.left() + 2, Box.bottom()), 5, Root);
  Rootlets(C, QPointF(Box.right() - 2, Box.top() + 12), QPointF(Box.right() - 2, Box.bottom()), 5, Root);
  FillShape(C, Blade(10, 0.5, 0.4).translated(Top + QPointF(-5, -8)), C.Stem);
}

// Two or three swollen, tapering tubers side by side (monkshood, lesser celandine).
void DrawTubers(TCanvas& C, QPointF Top, QColor Root) {
  for (int I = 0; I < 3; ++I) {
    TFrame Tuber(C.P, Top + QPointF(-16 + 16 * I, 4), KPi / 2 + (I - 1) * 0.35);
    QPainterPath Body;
    Body.moveTo(0, -9);
    Body.cubicTo(26, -14, 44, -5, 58 - 10 * (I % 2), 0);
    Body.cubicTo(44, 5, 26, 14, 0, 9);
    Body.closeSubpath();
    FillRound(C, Body, I == 1 ? Root : Shade(Root, 88), 0, 58);
  }
  Rootlets(C, Top + QPointF(-14, 30), Top + QPointF(14, 62), 6, Root);
}

// A short upright stock with a tuft of many thick, cord-like roots (white
// hellebore, the hellebores).
void DrawRootTuft(TCanvas& C, QPointF Top, QColor Root) {
  for (int I = 0; I < 11; ++I) {
    double A = KPi / 2 + (I - 5) * 0.16;
    QPointF From = Top + QPointF((I - 5) * 2.2, 26);
    QPainterPath Cord(From);
    Cord.quadTo(Polar(From, A + 0.15, 30), Polar(From, A - 0.05, C.R.Uniform(45, 62)));
    C.P.setBrush(Qt::NoBrush);
    C.P.setPen(QPen(Shade(Root, 130), 3.2, Qt::SolidLine, Qt::RoundCap));
    C.P.drawPath(Cord);
  }
  QPainterPath Stock;
  Stock.addRoundedRect(QRectF(Top.x() - 14, Top.y() - 8, 28, 40), 10, 10);
  FillRound(C, Stock, Root, Top.x() - 14, Top.x() + 14);
  C.P.setPen(QPen(Shade(Root, 60), 0.8));
  for (int I = 0; I < 4; ++I) C.P.drawLine(Top + QPointF(-12, I * 8), Top + QPointF(12, I * 8 + 2));
}

void DrawRoot(TCanvas& C, QPointF Top, bool Rhizome) {
  TRootShape Shape = RootShapeOf(C, Rhizome);
  QColor Root = RootColorOf(C, Shape);
  switch (Shape) {
    case rsRhizome: DrawRhizome(C, Top, Root); return;
    case rsChambered: DrawChambered(C, Top, Root); return;
    case rsTuberous: DrawTubers(C, Top, Root); return;
    case rsFibrous: DrawRootTuft(C, Top, Root); return;
    case rsCorm: DrawBulbShape(C, Top, 0.9); return;
    case rsForked: DrawTapRoot(C, Top, Root, C.R.Int(2, 3)); return;
    case rsTaproot:
    case rsUsual: DrawTapRoot(C, Top, Root, 1); return;
  }
}

// Seeds taken out of their fruit: large glossy ones with a pale scar from a spiny
// capsule, small round ones from a pod, small oval ones otherwise. Dry fruits that
// are sold as "seeds" (achenes, mericarps) are drawn as the fruit; false then.
bool DrawSeeds(TCanvas& C, QPointF Center) {
  THerbDrawing const& D = C.D;
  if (D.Fruit == frNone || D.Fruit == frAchene || D.Fruit == frSchizocarp || D.Fruit == frPappus ||
      D.Fruit == frSamara)
    return false;
  QColor Col = SeedColorOf(C);
  if (D.Seeds == sdMany) {  // many small seeds (thornapple, henbane)
    SmallSeeds(C, Center, 40, 34, Col);
    return true;
  }
  if (D.SeedPattern == spMottled) {  // the mottled beans children pick up (castor)
    for (int I = 0; I < 3; ++I) MottledSeed(C, Center + QPointF(-30 + 30 * I, (I % 2) * 18 - 8), 14, 10, Col);
    return true;
  }
  if (D.Fruit == frCapsule && D.FruitShape == fhSpiny) {
    Seed(C, Center + QPointF(-22, -4), 22, 19, Col, true);
    Seed(C, Center + QPointF(26, 8), 19, 17, Shade(Col, 92), true);
    return true;
  }
  bool Round = D.Fruit == frPod || D.Fruit == frBerry || D.Fruit == frCob;
  for (int I = 0; I < 14; ++I) {
    QPointF At = Center + QPointF(-36 + (I % 5) * 18 + (I / 5 % 2) * 9, -16 + (I / 5) * 16);
    double Size = D.Fruit == frCob ? 7 : Round ? 5 : 4.5;
    Seed(C, At, Size, Round ? Size : Size * 0.6, I % 3 ? Col : Shade(Col, 88), false);
  }
  return true;
}

void DrawPartUsed(TCanvas& C, QPointF Center) {
  THerbDrawing const& D = C.D;
  TPartUsed Part = D.PartsUsed.empty() ? puHerb : D.PartsUsed.front();
  switch (Part) {
    case puRoot:
      DrawRoot(C, Center + QPointF(0, -42), false);
      break;
    case puRhizome:
      DrawRoot(C, Center + QPointF(0, -20), true);
      break;
    case puBulb:
      DrawBulbShape(C, Center + QPointF(0, -38), 1.0);
      break;
    case puBark: {
      for (int I = 0; I < 3; ++I) {
        QPainterPath Piece;
        Piece.addRoundedRect(QRectF(Center.x() - 45 + I * 8, Center.y() - 30 + I * 20, 80, 16), 6, 6);
        FillShape(C, Piece, Shade(C.Stem, 90 + I * 10));
        C.P.setPen(QPen(Shade(C.Stem, 55), 0.8));
        for (int J = 0; J < 6; ++J) C.P.drawLine(QPointF(Center.x() - 38 + I * 8 + J * 12, Center.y() - 26 + I * 20), QPointF(Center.x() - 34 + I * 8 + J * 12, Center.y() - 18 + I * 20));
      }
      break;
    }
    case puSeed:
      if (DrawSeeds(C, Center)) break;
      [[fallthrough]];
    case puFruit: {
      if (D.Fruit == frNone) {
        DrawFlower(C, Center, 26, 0);
        break;
      }
      for (int I = 0; I < 5; ++I) {
        QPointF At = Center + QPointF(-28 + 14 * I, (I % 2) * 14 - 6);
        DrawFruit(C, At, Part == puSeed ? 7 : 11, C.R.Uniform(-0.5, 0.5));
      }
      break;
    }
    case puFlower:
      if (D.Fruit == frCob) {  // the silk: the long styles of the female flowers
        C.P.setBrush(Qt::NoBrush);
        for (int I = 0; I < 24; ++I) {
          QPainterPath Thread(Center + QPointF(-40, 10 + (I % 5) - 2));
          Thread.cubicTo(Center + QPointF(-10, -20 + I * 1.6), Center + QPointF(10, 30 - I * 1.8), Center + QPointF(42, -24 + I * 2.2));
          C.P.setPen(QPen(I % 3 ? C.Center : Shade(C.Center, 80), 0.8));
          C.P.drawPath(Thread);
        }
        break;
      }
      [[fallthrough]];
    case puBud:
      for (int I = 0; I < 4; ++I) DrawFlower(C, Center + QPointF(-27 + 18 * I, (I % 2) * 16 - 8), FlowerRadius(D, 0.9) + 2, -0.5);
      break;
    case puLeaf:
      for (int I = 0; I < 3; ++I) DrawLeaf(C, Center + QPointF(-40 + 10 * I, 20 - 8 * I), -0.45 + 0.3 * I, 70);
      break;
    case puResin: {
      QColor Amber(214, 150, 40);
      for (int I = 0; I < 6; ++I) {
        QPainterPath Drop;
        Drop.addEllipse(Center + QPointF(C.R.Uniform(-35, 35), C.R.Uniform(-20, 20)), C.R.Uniform(6, 11), C.R.Uniform(5, 8));
        FillShape(C, Drop, Amber);
      }
      break;
    }
    case puHerb:
    case puWhole: {
      if (D.Fruit == frSclerotium) {  // the horns gathered from the ears
        for (int I = 0; I < 5; ++I) DrawFruit(C, Center + QPointF(-34 + 17 * I, (I % 2) * 14 - 6), 20, -1.2 + 0.15 * I);
        break;
      }
      if (D.Habit == hbClubmoss) {  // gathered shoots
        for (int I = 0; I < 4; ++I)
          LeafyShoot(C, {Center + QPointF(-30 + 18 * I, 40), Center + QPointF(-26 + 16 * I, 0), Center + QPointF(-36 + 24 * I, -42)}, 3.5);
        break;
      }
      if (D.Habit == hbLichen) {  // dried pieces of the thallus
        for (int I = 0; I < 4; ++I) {
          TFrame Frame(C.P, Center + QPointF(-40 + 22 * I, 25 - 10 * (I % 2)), -1.2 + 0.25 * I);
          FillShape(C, LobedBlade(60, 0.35, 3, false), I % 2 ? C.Leaf : Shade(C.Leaf, 110));
        }
        break;
      }
      // a tied bundle of flowering sprigs
      for (int I = 0; I < 5; ++I) {
        double A = -KPi / 2 + (I - 2) * 0.16;
        TStem S{Center + QPointF(0, 40), Center + QPointF((I - 2) * 4, 0), Polar(Center + QPointF(0, 40), A, 80)};
        DrawStemLine(C, S, 1.3, C.Stem);
        LeavesAlong(C, S, 3, 16, 0.3, 0.8);
        if (D.FlowerShape != fsNone) DrawFlower(C, S.Tip, FlowerRadius(D, 0.7), A);
      }
      C.P.setPen(QPen(QColor(170, 130, 70), 3));
      C.P.drawLine(Center + QPointF(-7, 28), Center + QPointF(7, 28));
      break;
    }
  }
}

// Plants without flowers and fruit show where their spores ripen: a leaf segment
// with spore clusters beneath, or the cups on a lichen's lobe.
void DrawSporeDetail(TCanvas& C, QPointF At) {
  C.P.save();
  C.P.translate(At + QPointF(-50, 30));
  C.P.rotate(-35);
  QPainterPath Segment = C.D.Habit == hbLichen ? LobedBlade(100, 0.6, 4, false) : Blade(100, 0.3, 0.45);
  FillShape(C, Segment, C.Leaf);
  QColor Spore = C.D.Habit == hbLichen ? Shade(C.Leaf, 60) : QColor(140, 90, 45);
  for (int I = 0; I < 6; ++I)
    for (int Side : {-1, 1}) {
      QPointF Dot(18 + I * 12, Side * (8 - I * 0.8));
      C.P.setBrush(Spore);
      C.P.setPen(QPen(Shade(Spore, 60), 0.6));
      C.P.drawEllipse(Dot, 3.2, 3.2);
    }
  C.P.restore();
}

void DrawFigureNumber(QPainter& P, QPointF At, int N) {
  QFont F("DejaVu Serif");
  F.setPixelSize(10);
  P.setFont(F);
  P.setPen(QColor(90, 75, 55));
  P.drawText(At, QString::number(N));
}

}  // namespace

std::string PictureFileName(std::string_view Slug, TPictureKind Kind) {
  return std::string(Slug) + (Kind == pkHabit ? "-a.jpg" : "-b.png");
}

QImage DrawHabit(THerbSource const& Herb) {
  QImage Image(KPictureSide, KPictureSide, QImage::Format_RGB32);
  QPainter P(&Image);
  P.setRenderHint(QPainter::Antialiasing);
  TRandom R(SeedOf(Herb));
  PaperBackground(P, QColor(247, 243, 230), QColor(236, 228, 205));
  THerbDrawing const& D = Herb.Drawing;
  QPointF Ground(150 + R.Uniform(-12, 12), 268);
  bool OnHost = D.Habit == hbEpiphyte;  // grows on a branch, not from the soil
  // soil
  QLinearGradient Soil(0, Ground.y() - 4, 0, KPictureSide);
  Soil.setColorAt(0, QColor(150, 122, 86));
  Soil.setColorAt(1, QColor(105, 82, 58));
  P.setPen(Qt::NoPen);
  P.setBrush(Soil);
  QPainterPath Earth;
  Earth.moveTo(0, Ground.y() + 2);
  for (int X = 0; X <= KPictureSide; X += 20) Earth.lineTo(X, Ground.y() + 2 + 3 * std::sin(X * 0.05 + R.Uniform(0, 1)));
  Earth.lineTo(KPictureSide, KPictureSide);
  Earth.lineTo(0, KPictureSide);
  if (!OnHost) P.drawPath(Earth);
  TCanvas C = MakeCanvas(P, D, R);
  C.Leafless = D.FlowersBeforeLeaves;
  switch (D.Habit) {
    case hbHerb: DrawHerb(C, Ground); break;
    case hbRosette: DrawRosette(C, Ground); break;
    case hbShrub: DrawWoody(C, Ground, false); break;
    case hbTree: DrawWoody(C, Ground, true); break;
    case hbClimber: DrawClimber(C, Ground); break;
    case hbGrass: DrawGrass(C, Ground); break;
    case hbFern: DrawFern(C, Ground); break;
    case hbLichen: DrawLichen(C, Ground); break;
    case hbBulb: DrawBulbHabit(C, Ground); break;
    case hbSpike: DrawSpikeHabit(C, Ground); break;
    case hbEpiphyte: DrawEpiphyte(C); break;
    case hbHorsetail: DrawHorsetail(C, Ground); break;
    case hbClubmoss: DrawClubmoss(C, Ground); break;
  }
  DrawScaleBar(P, D, QPointF(Ground.x() < 150 ? 282 : 88, 280), OnHost ? QColor(90, 75, 55) : QColor(245, 238, 220));
  P.setPen(QPen(QColor(120, 100, 75), 1));
  P.setBrush(Qt::NoBrush);
  P.drawRect(QRectF(0.5, 0.5, KPictureSide - 1, KPictureSide - 1));
  return Image;
}

QImage DrawPlate(THerbSource const& Herb) {
  QImage Image(KPictureSide, KPictureSide, QImage::Format_RGB32);
  QPainter P(&Image);
  P.setRenderHint(QPainter::Antialiasing);
  P.setRenderHint(QPainter::TextAntialiasing);
  TRandom R(SeedOf(Herb) ^ 0x5bd1e995);
  PaperBackground(P, QColor(251, 248, 238), QColor(245, 239, 222));
  THerbDrawing const& D = Herb.Drawing;
  TCanvas C = MakeCanvas(P, D, R);

  // 1: the flower (or, for flowerless herbs, the fruit) enlarged
  QPointF FlowerAt(78, 82);
  bool Sporing = D.FlowerShape == fsNone && D.Fruit == frNone;
  if (D.Habit == hbHorsetail) {
    DrawStrobilus(C, FlowerAt + QPointF(-8, 60), -KPi / 2 + 0.15, 110);
  } else if (D.Habit == hbClubmoss) {
    DrawSporeStalk(C, FlowerAt + QPointF(0, 72), FlowerAt + QPointF(0, 0), 62);
  } else if (Sporing) {
    DrawSporeDetail(C, FlowerAt);
  } else if (D.FlowerShape == fsNone) {
    DrawFruit(C, FlowerAt, 30, -0.4);
  } else if (D.FlowerShape == fsUmbel && D.Inflorescence == ifCompoundUmbel) {
    // from the side, so that the bracts and bracteoles show
    C.P.setPen(QPen(C.Stem, 2.2));
    C.P.drawLine(FlowerAt + QPointF(0, 70), FlowerAt + QPointF(0, 38));
    DrawUmbel(C, FlowerAt + QPointF(0, 38), 58, 3.2);
  } else if (D.FlowerShape == fsUmbel) {
    C.Scale = 1.0;
    for (int I = 0; I < 9; ++I) {
      double A = I * 2 * KPi / 9, Rr = I == 0 ? 0 : 32;
      QPointF At = Polar(FlowerAt, A, Rr);
      C.P.setPen(QPen(C.Stem, 0.8));
      C.P.drawLine(FlowerAt, At);
      for (int J = 0; J < 7; ++J) DrawFlower(C, Polar(At, J * 0.9, J == 0 ? 0 : 8), 5, 0);
    }
  } else if (D.Fruit == frSclerotium) {  // the ear with the dark horns standing out of it
    DrawEar(C, FlowerAt + QPointF(-6, 70), -KPi / 2 + 0.12, 120, 6);
  } else if (D.FlowerShape == fsSpike || D.FlowerShape == fsRaceme || D.FlowerShape == fsCatkin) {
    C.Scale = 1.6;
    if (D.FlowerShape == fsCatkin && D.Inflorescence == ifHead)
      DrawCatkinHeads(C, FlowerAt + QPointF(0, -55), 28);
    else if (D.FlowerShape == fsCatkin)
      DrawCatkins(C, FlowerAt + QPointF(0, -50), 90);
    else
      DrawSpikeAlong(C, FlowerAt + QPointF(-10, 55), -KPi / 2 + 0.2, 110, D.FlowerShape == fsRaceme ? 11 : 8, D.FlowerShape == fsRaceme);
  } else {
    double Big = D.FlowerShape == fsComposite || D.FlowerShape == fsRose || D.FlowerShape == fsCup ? 52 : 46;
    bool SideView = D.FlowerShape == fsLipped || D.FlowerShape == fsPea || D.FlowerShape == fsTubular;
    DrawFlower(C, FlowerAt, Big, D.FlowerShape == fsBell ? KPi / 2 : SideView ? -0.35 : 0);
  }
  DrawFigureNumber(P, QPointF(10, 20), 1);

  // 2: one leaf in detail (for a horsetail, a node with its sheath and whorl)
  if (D.Habit == hbHorsetail) {
    TStem Stem{QPointF(220, 160), QPointF(221, 100), QPointF(222, 30)};
    DrawStemLine(C, Stem, 5, C.Stem);
    for (double T : {0.25, 0.75}) {
      for (int K = 0; K < 8; ++K) {
        double A = -KPi / 2 + (K < 4 ? -1 : 1) * (0.6 + 0.2 * (K % 4));
        C.P.setPen(QPen(K % 4 == 1 ? Shade(C.Leaf, 85) : C.Leaf, 1.5));
        C.P.drawLine(Stem.At(T), Polar(Stem.At(T), A, 58 - 8 * (K % 4)));
      }
      HorsetailSheath(C, Stem.At(T), Stem.Direction(T), 5.5);
    }
  } else if (D.Habit == hbClubmoss) {  // a shoot, its leaves crowded all round
    LeafyShoot(C, {QPointF(175, 150), QPointF(205, 95), QPointF(262, 40)}, 6);
  } else if (D.LeafShape != lsNone) {
    if (D.StemMarks != mkNone) {  // a piece of the stem beside the leaf, where its marks show
      TStem Piece{QPointF(276, 160), QPointF(275, 100), QPointF(273, 28)};
      DrawStemLine(C, Piece, 9, C.Stem);
      MarkStem(C, Piece, 9);
    }
    double Len = D.LeafShape == lsNeedle ? 70 : D.LeafShape == lsScale ? 110 : D.LeafShape == lsSagittate ? 96 : 118;
    DrawLeaf(C, QPointF(170, 140), -0.85, Len, true);
    if (D.LeafShape == lsNeedle && D.LeafArrangement == laWhorled) {
      DrawLeaf(C, QPointF(170, 140), -0.35, Len * 0.9, true);
      DrawLeaf(C, QPointF(170, 140), -1.35, Len * 0.9, true);
    }
  } else {
    DrawFruit(C, QPointF(225, 85), 20, 0.3);
  }
  DrawFigureNumber(P, QPointF(160, 20), 2);

  // 3: fruit, 4: the part used
  P.setPen(QPen(QColor(200, 188, 160), 0.8));
  P.drawLine(QPointF(14, 166), QPointF(286, 166));
  if (D.Fruit == frPod) {  // two pods, the second one turned
    DrawFruit(C, QPointF(58, 205), 30, -0.3);
    DrawFruit(C, QPointF(66, 240), 26, -0.05);
  } else if (D.Fruit != frNone) {
    DrawFruit(C, QPointF(75, 218), D.Fruit == frCone || D.Fruit == frBerry ? 26 : 32, -0.3);
  } else if (D.Habit == hbHorsetail) {  // the fertile stem of spring
    TStem Spore{QPointF(40, 262), QPointF(60, 230), QPointF(90, 196)};
    DrawStemLine(C, Spore, 4, C.Flower);
    for (double T : {0.3, 0.65}) HorsetailSheath(C, Spore.At(T), Spore.Direction(T), 4);
    DrawStrobilus(C, Spore.Tip, Spore.Direction(1), 40);
  } else if (D.Habit == hbClubmoss) {  // the spores: a fine yellow powder shaken from the spikes
    C.P.setPen(Qt::NoPen);
    for (int I = 0; I < 260; ++I) {
      double A = I * 2.39996, Rr = 34 * std::sqrt((I + 0.5) / 260.0);
      C.P.setBrush(Shade(C.Flower, I % 3 ? 100 : 85));
      C.P.drawEllipse(QPointF(75, 228) + QPointF(std::cos(A) * Rr * 1.4, std::sin(A) * Rr * 0.55), 1.1, 1.1);
    }
  } else if (!Sporing) {
    DrawFlower(C, QPointF(75, 215), 22, 0);
  } else {
    DrawLeaf(C, QPointF(30, 250), -0.7, 80, true);
  }
  DrawFigureNumber(P, QPointF(10, 184), 3);
  DrawPartUsed(C, QPointF(210, 218));
  DrawFigureNumber(P, QPointF(160, 184), 4);

  // caption: the Latin name in italics, when it fits
  QFont F("DejaVu Serif");
  F.setItalic(true);
  for (int Px : {13, 11, 10}) {
    F.setPixelSize(Px);
    QFontMetricsF M(F);
    QString Name = QString::fromStdString(Herb.LatinNev.Text);
    if (M.horizontalAdvance(Name) <= KPictureSide - 24) {
      P.setFont(F);
      P.setPen(QColor(70, 55, 40));
      P.drawText(QRectF(0, 274, KPictureSide, 20), Qt::AlignCenter, Name);
      break;
    }
  }
  P.setPen(QPen(QColor(140, 120, 90), 1));
  P.setBrush(Qt::NoBrush);
  P.drawRect(QRectF(3.5, 3.5, KPictureSide - 7, KPictureSide - 7));
  P.drawRect(QRectF(0.5, 0.5, KPictureSide - 1, KPictureSide - 1));
  return Image;
}

QImage DrawPicture(THerbSource const& Herb, TPictureKind Kind) {
  return Kind == pkHabit ? DrawHabit(Herb) : DrawPlate(Herb);
}

QByteArray EncodePicture(QImage const& Image, TPictureKind Kind) {
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  bool Ok = Kind == pkHabit ? Image.save(&Buffer, "JPEG", 88) : Image.save(&Buffer, "PNG");
  return Ok ? Bytes : QByteArray();
}

std::string CheckPictureFile(std::filesystem::path const& File, TPictureKind Kind) {
  QFile In(QString::fromStdString(File.string()));
  if (!In.open(QIODevice::ReadOnly)) return "picture is missing";
  QImageReader Reader(&In);
  Reader.setDecideFormatFromContent(true);
  QByteArray Want = Kind == pkHabit ? "jpeg" : "png";
  if (Reader.format() != Want)
    return "picture is not " + Want.toStdString() + " (found \"" + Reader.format().toStdString() + "\")";
  QImage Image = Reader.read();
  if (Image.isNull()) return "picture does not decode: " + Reader.errorString().toStdString();
  if (Image.width() > KPictureSide || Image.height() > KPictureSide || Image.width() < 1)
    return "picture is " + std::to_string(Image.width()) + " x " + std::to_string(Image.height()) +
           ", at most " + std::to_string(KPictureSide) + " x " + std::to_string(KPictureSide) + " allowed";
  return {};
}

QImage DrawContactSheet(std::vector<THerbSource> const& Herbs, int Columns) {
  constexpr int Cell = KPictureSide * 2 + 12, RowHeight = KPictureSide + 26;
  int Rows = (static_cast<int>(Herbs.size()) + Columns - 1) / Columns;
  QImage Sheet(Columns * Cell, std::max(1, Rows) * RowHeight, QImage::Format_RGB32);
  Sheet.fill(QColor(255, 255, 255));
  QPainter P(&Sheet);
  QFont F("DejaVu Sans");
  F.setPixelSize(14);
  P.setFont(F);
  for (std::size_t I = 0; I < Herbs.size(); ++I) {
    int X = static_cast<int>(I % Columns) * Cell, Y = static_cast<int>(I / Columns) * RowHeight;
    P.drawImage(X, Y, DrawHabit(Herbs[I]));
    P.drawImage(X + KPictureSide + 4, Y, DrawPlate(Herbs[I]));
    P.setPen(Qt::black);
    P.drawText(QRectF(X, Y + KPictureSide, Cell, 24), Qt::AlignCenter,
               QString::fromStdString(Herbs[I].Nev.Text + " – " + Herbs[I].Slug));
  }
  return Sheet;
}

}  // namespace catalog
