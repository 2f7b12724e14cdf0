// Botanical illustrations drawn from a herb's traits. The picture is built from a
// few primitives (leaf, flower, inflorescence, fruit, part used) placed by a habit
// builder (herb, shrub, tree, climber, grass, rosette, fern, lichen, bulb); every
// trait changes the geometry, not only the colour, so that two herbs differ in form.
// All randomness comes from TRandom, seeded with the herb's names, so a herb is
// always drawn the same way.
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
};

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

void Midrib(TCanvas& C, double Length, QColor Fill, bool Veins) {
  C.P.setPen(QPen(Shade(Fill, 70), Length > 60 ? 1.4 : 0.7));
  C.P.drawLine(QPointF(0, 0), QPointF(Length * 0.95, 0));
  if (!Veins) return;
  C.P.setPen(QPen(Shade(Fill, 78), 0.7));
  for (double T = 0.18; T < 0.85; T += 0.12)
    for (int Side : {-1, 1})
      C.P.drawLine(QPointF(T * Length, 0), QPointF((T + 0.12) * Length, Side * Length * 0.14 * std::sin(KPi * T)));
}

// Draws one leaf (simple or compound) with its base at the origin along +x.
void DrawLeafLocal(TCanvas& C, double L, bool Detail) {
  QColor Fill = C.Leaf;
  switch (C.D.LeafShape) {
    case lsLinear:
      FillShape(C, Blade(L, 0.09, 0.3), Fill);
      Midrib(C, L, Fill, false);
      break;
    case lsLanceolate:
      FillShape(C, Blade(L, 0.24, 0.38), Fill);
      Midrib(C, L, Fill, Detail);
      break;
    case lsOvate:
      FillShape(C, Blade(L, 0.58, 0.3), Fill);
      Midrib(C, L, Fill, Detail || L > 25);
      break;
    case lsElliptic:
      FillShape(C, Blade(L, 0.46, 0.5), Fill);
      Midrib(C, L, Fill, Detail || L > 25);
      break;
    case lsCordate:
      FillShape(C, Blade(L, 0.72, 0.28, true), Fill);
      Midrib(C, L, Fill, Detail || L > 25);
      break;
    case lsRound: {
      QPainterPath Path;
      Path.addEllipse(QPointF(L * 0.5, 0), L * 0.5, L * 0.46);
      FillShape(C, Path, Fill);
      Midrib(C, L, Fill, Detail || L > 25);
      break;
    }
    case lsPalmate: {
      int Lobes = C.D.LeafArrangement == laBasal ? 3 : 5;
      for (int I = 0; I < Lobes; ++I) {
        double A = (I - (Lobes - 1) / 2.0) * (Lobes == 3 ? 0.6 : 0.42);
        C.P.save();
        C.P.rotate(A * 180 / KPi);
        double Len = L * (1.0 - 0.18 * std::abs(I - (Lobes - 1) / 2.0));
        FillShape(C, Blade(Len, Lobes == 3 ? 0.55 : 0.36, 0.55), Fill);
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
          FillShape(C, Blade(L * 0.3, 0.5, 0.45), Fill);
          C.P.restore();
        }
      }
      C.P.save();
      C.P.translate(L * 0.92, 0);
      FillShape(C, Blade(L * 0.3, 0.5, 0.45), Fill);
      C.P.restore();
      break;
    }
    case lsBipinnate: {
      C.P.setPen(QPen(Fill, std::max(0.7, L / 90)));
      C.P.drawLine(QPointF(0, 0), QPointF(L, 0));
      int Pinnae = Detail ? 7 : 5;
      for (int I = 0; I < Pinnae; ++I) {
        double X = L * (0.12 + 0.82 * I / Pinnae);
        double Len = L * 0.34 * (1.0 - 0.6 * I / Pinnae);
        for (int Side : {-1, 1}) {
          QPointF Base(X, 0), Tip = Polar(Base, Side * 1.0, Len);
          C.P.drawLine(Base, Tip);
          for (int J = 1; J <= 3; ++J) {
            QPointF At = Base + (Tip - Base) * (J / 3.5);
            C.P.drawLine(At, Polar(At, Side * 0.35, Len * 0.32));
            C.P.drawLine(At, Polar(At, Side * 1.7, Len * 0.28));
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
        int Rays = R < 6 ? 6 : 13 + static_cast<int>(R / 6);
        DrawRadial(C, At, Rays, R, R < 6 ? 0.55 : 0.3, Turn, F);
        Disc(C, At, R * (R < 6 ? 0.45 : 0.36), Ctr, true);
      }
      break;
    }
    case fsStar:
      DrawRadial(C, At, 5, R, 0.42, Turn, F);
      Disc(C, At, std::max(1.2, R * 0.22), C.D.CenterColor ? Ctr : Shade(F, 80), false);
      break;
    case fsRose:
      DrawRadial(C, At, 5, R, 0.95, Turn, F);
      Disc(C, At, R * 0.3, Ctr, true);
      if (R > 8) {
        C.P.setPen(QPen(Shade(Ctr, 75), 0.7));
        for (int I = 0; I < 16; ++I) C.P.drawLine(Polar(At, I * 0.39, R * 0.3), Polar(At, I * 0.39, R * 0.46));
      }
      break;
    case fsCross:
      DrawRadial(C, At, 4, R, 0.8, Turn, F);
      Disc(C, At, std::max(1.0, R * 0.16), C.D.CenterColor ? Ctr : QColor(230, 200, 60), false);
      break;
    case fsCup: {
      DrawRadial(C, At, 5, R, 1.05, Turn, F);
      C.P.setPen(QPen(Shade(C.D.CenterColor ? Ctr : F, 70), 0.7));
      for (int I = 0; I < 15; ++I) C.P.drawLine(Polar(At, Turn + I * 0.419, R * 0.15), Polar(At, Turn + I * 0.419, R * 0.75));
      Disc(C, At, R * 0.2, C.D.CenterColor ? Ctr : Shade(F, 130), false);
      break;
    }
    case fsBell: {
      TFrame Frame(C.P, At, Angle - KPi / 2);  // the bell hangs along Angle
      // pedicel, then a bell with a scalloped, slightly flared rim
      C.P.setPen(QPen(C.Stem, std::max(0.8, R * 0.06)));
      C.P.setBrush(Qt::NoBrush);
      C.P.drawArc(QRectF(-R * 0.05, -R * 1.6, R * 0.7, R * 1.4), 180 * 16, -60 * 16);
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
    case fsCatkin:
    case fsSpike:
    case fsRaceme:
    case fsUmbel:
    case fsNone: {
      // Single florets of these inflorescences: a small five-lobed flower.
      DrawRadial(C, At, 5, R, 0.7, Turn, F);
      Disc(C, At, std::max(0.8, R * 0.25), C.D.CenterColor ? Ctr : Shade(F, 80), false);
      break;
    }
  }
}

void DrawFlower(TCanvas& C, QPointF At, double R, double Angle) {
  DrawFlowerAs(C, C.D.FlowerShape, At, R, Angle);
}

// ---- fruit ---------------------------------------------------------------------

void DrawFruit(TCanvas& C, QPointF At, double R, double Angle) {
  QColor F = C.Fruit;
  auto Ball = [&](QPointF Pt, double Rr, QColor Col) {
    QRadialGradient G(Pt - QPointF(Rr * 0.35, Rr * 0.35), Rr * 1.4);
    G.setColorAt(0, Shade(Col, 150));
    G.setColorAt(0.35, Col);
    G.setColorAt(1, Shade(Col, 65));
    C.P.setBrush(G);
    C.P.setPen(QPen(Shade(Col, 55), 0.6));
    C.P.drawEllipse(Pt, Rr, Rr);
  };
  TFrame Frame(C.P, At, Angle);
  switch (C.D.Fruit) {
    case frBerry:
      for (int I = 0; I < 3; ++I) Ball(QPointF(R * 0.9 * I - R * 0.9, (I % 2) * R * 0.8), R * 0.55, F);
      break;
    case frDrupe:
      Ball(QPointF(0, 0), R * 0.7, F);
      Ball(QPointF(R * 0.95, R * 0.5), R * 0.6, F);
      break;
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
      QPainterPath Caps = Blade(R * 2.0, 0.6, 0.45);
      C.P.translate(-R, 0);
      FillShape(C, Caps, F);
      C.P.setPen(QPen(Shade(F, 60), 0.7));
      C.P.drawLine(QPointF(R * 0.3, 0), QPointF(R * 1.9, 0));
      if (C.D.FlowerShape == fsTubular && C.D.FlowerSizeMm >= 60)  // spiny capsule
        for (int I = 0; I < 12; ++I) {
          QPointF Pt(R * (0.3 + 1.4 * (I / 2) / 6.0), (I % 2 ? 1 : -1) * R * 0.4);
          C.P.drawLine(Pt, Pt + QPointF(0, (I % 2 ? 1 : -1) * R * 0.3));
        }
      break;
    }
    case frNut: {
      Ball(QPointF(0, 0), R * 0.6, F);
      QPainterPath Cap;
      Cap.addEllipse(QPointF(-R * 0.45, 0), R * 0.3, R * 0.62);
      FillShape(C, Cap, Shade(F, 75));
      break;
    }
    case frPod: {
      QPainterPath Pod = Blade(R * 2.6, 0.3, 0.5);
      C.P.translate(-R * 1.3, 0);
      FillShape(C, Pod, F);
      C.P.setPen(Qt::NoPen);
      C.P.setBrush(Shade(F, 75));
      for (int I = 0; I < 4; ++I) C.P.drawEllipse(QPointF(R * (0.6 + 0.45 * I), 0), R * 0.16, R * 0.13);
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
    case frAchene: {
      // two ribbed seed-like fruits, as they fall apart when ripe
      for (int I = 0; I < 2; ++I) {
        C.P.save();
        C.P.translate(-R * 0.35, (I ? 1 : -1) * R * 0.2);
        C.P.rotate(I ? 14 : -14);
        FillShape(C, Blade(R * 1.5, 0.38, 0.45), I ? Shade(F, 92) : F);
        C.P.setPen(QPen(Shade(F, 62), std::max(0.5, R / 25)));
        for (double Y : {-0.07, 0.0, 0.07}) C.P.drawLine(QPointF(R * 0.15, Y * R * 1.5), QPointF(R * 1.35, Y * R * 0.8));
        C.P.restore();
      }
      break;
    }
    case frSamara: {
      FillShape(C, Blade(R * 2.2, 0.45, 0.65), Shade(F, 120));
      Ball(QPointF(R * 0.25, 0), R * 0.3, F);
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

void DrawUmbel(TCanvas& C, QPointF Tip, double Spread) {
  int Rays = C.R.Int(7, 11);
  double Rise = Spread * 0.55;
  C.P.setPen(QPen(C.Stem, 0.9));
  for (int I = 0; I < Rays; ++I) {
    double T = (I + 0.5) / Rays;
    QPointF End = Tip + QPointF((T - 0.5) * 2 * Spread, -Rise * (1 - 0.6 * std::pow(2 * T - 1, 2)));
    C.P.setPen(QPen(C.Stem, 0.9));
    C.P.drawLine(Tip, End);
    double Small = std::max(2.5, Spread * 0.2);
    for (int J = 0; J < 6; ++J) {
      QPointF Dot = End + QPointF((J - 2.5) * Small * 0.42, -Small * (0.55 - 0.25 * std::abs(J - 2.5) / 2.5));
      C.P.setPen(QPen(C.Stem, 0.5));
      C.P.drawLine(End, Dot);
      C.P.setPen(QPen(Shade(C.Flower, 70), 0.4));
      C.P.setBrush(C.Flower);
      C.P.drawEllipse(Dot, 1.6 + Spread * 0.02, 1.6 + Spread * 0.02);
    }
  }
  if (C.D.CenterColor) {  // a few bulbils or a tinted centre
    C.P.setBrush(C.Center);
    C.P.setPen(QPen(Shade(C.Center, 60), 0.5));
    for (int I = 0; I < 4; ++I) C.P.drawEllipse(Tip + QPointF(-4.5 + 3 * I, -Rise * 0.35), 1.8, 1.8);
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
    if (Unit == fsSpike || Unit == fsLipped) {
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

// Whatever a flowering stem carries at its tip; Up is the stem's direction there.
void DrawInflorescence(TCanvas& C, QPointF Tip, double Up, double Length) {
  THerbDrawing const& D = C.D;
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
  }
  return 0;
}

void DrawScaleBar(QPainter& P, THerbDrawing const& D, QPointF Right) {
  double PxPerCm = D.HeightCm > 0 ? PlantHeightPx(D) / D.HeightCm : 0;
  if (PxPerCm <= 0) return;
  static constexpr int Steps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  int Cm = Steps[0];
  for (int Step : Steps)
    if (Step * PxPerCm <= 70) Cm = Step;
  double Len = Cm * PxPerCm;
  QColor Ink(245, 238, 220);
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

bool ShowsFruit(TCanvas const& C) { return C.D.Fruit != frNone; }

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
  if (D.LeafArrangement == laBasal) BasalRosette(C, Ground, 22 + H * 0.12, 7);
  int Branches = std::clamp(static_cast<int>(H / 55), 1, 3) + C.R.Int(0, 1);
  std::vector<TStem> Stems;
  double Lean = C.R.Uniform(-18, 18);
  Stems.push_back({Ground, Ground + QPointF(Lean * 0.3, -H * 0.5), Ground + QPointF(Lean, -H)});
  // Some herbs grow as a clump of stems from the root stock instead of branching.
  if (H > 110 && C.R.Chance(0.4)) {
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
  for (TStem const& S : Stems) DrawStemLine(C, S, &S == &Stems[0] ? StemWidth : StemWidth * 0.7, C.Stem);
  if (D.LeafArrangement != laBasal) {
    double LeafLen = std::clamp(14 + H * 0.13, 14.0, 42.0);
    if (D.LeafShape == lsPinnate || D.LeafShape == lsBipinnate || D.LeafShape == lsPalmate) LeafLen *= 1.15;
    for (TStem const& S : Stems) LeavesAlong(C, S, &S == &Stems[0] ? 5 + static_cast<int>(H / 60) : 3, &S == &Stems[0] ? LeafLen : LeafLen * 0.7);
  }
  for (std::size_t I = 0; I < Stems.size(); ++I) {
    TStem const& S = Stems[I];
    if (ShowsFruit(C) && I == Stems.size() - 1 && Stems.size() > 1) {
      DrawFruit(C, S.Tip, std::clamp(5 + D.FlowerSizeMm * 0.08, 5.0, 10.0), S.Direction(1) + KPi / 2);
      continue;
    }
    DrawInflorescence(C, S.Tip, S.Direction(1), S.Length());
  }
}

void DrawRosette(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  C.Scale = 1.05;
  double LeafLen = (34 + H * 0.25) * (D.LeafShape == lsPalmate ? 0.7 : 1.0);
  BasalRosette(C, Ground, LeafLen, 9 + C.R.Int(0, 3));
  int Scapes = C.R.Int(2, 3);
  for (int I = 0; I < Scapes; ++I) {
    double X = (I - (Scapes - 1) / 2.0) * 22 + C.R.Uniform(-6, 6);
    TStem S{Ground, Ground + QPointF(X * 0.4, -H * 0.5), Ground + QPointF(X, -H * C.R.Uniform(0.8, 1.0))};
    DrawStemLine(C, S, 1.8, C.Stem);
    if (ShowsFruit(C) && I == Scapes - 1)
      DrawFruit(C, S.Tip, 7, S.Direction(1) + KPi / 2);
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
  if (Tree) {
    double TrunkH = H * C.R.Uniform(0.32, 0.42);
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
    // the crown's mass, then single leaves over it so that their shape shows
    C.P.setPen(Qt::NoPen);
    bool Conifer = D.LeafShape == lsNeedle || D.LeafShape == lsScale;
    for (int I = 0; I < 16; ++I) {
      double A = C.R.Uniform(0, 2 * KPi), Rr = C.R.Uniform(0.1, 0.62);
      QPointF At = CrownCenter + QPointF(std::cos(A) * Rr * CrownW, std::sin(A) * Rr * CrownH);
      if (Conifer) {  // a narrowing stack of masses: a conical crown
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
  // flowers and fruit at twig ends and, on trees, scattered over the crown
  std::vector<QPointF> Spots;
  for (TStem const& S : Twigs) Spots.push_back(S.Tip);
  if (Tree)
    for (int I = 0; I < 12; ++I) {
      double A = C.R.Uniform(0, 2 * KPi), Rr = std::sqrt(C.R.Uniform(0.1, 0.85));
      Spots.push_back(CrownCenter + QPointF(std::cos(A) * Rr * CrownW * 0.85, std::sin(A) * Rr * CrownH * 0.85));
    }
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

void DrawGrass(TCanvas& C, QPointF Ground) {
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
    if (C.D.FlowerShape == fsRaceme || C.D.FlowerShape == fsSpike) {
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

void DrawFern(TCanvas& C, QPointF Ground) {
  int Fronds = 6;
  for (int I = 0; I < Fronds; ++I) {
    double A = -KPi / 2 + (I - (Fronds - 1) / 2.0) * 0.38;
    double Len = PlantHeightPx(C.D) * C.R.Uniform(0.9, 1.05);
    TStem S{Ground, Polar(Ground, A, Len * 0.5), Polar(Ground, A + (A < -KPi / 2 ? -0.35 : 0.35), Len)};
    DrawStemLine(C, S, 1.6, C.Stem);
    for (int J = 1; J < 14; ++J) {
      double T = J / 14.0;
      double PinnaLen = 34 * std::sin(KPi * (0.15 + 0.85 * T)) * (1 - 0.3 * T);
      for (int Side : {-1, 1}) {
        C.P.save();
        C.P.translate(S.At(T));
        C.P.rotate((S.Direction(T) + Side * 1.2) * 180 / KPi);
        FillShape(C, LobedBlade(PinnaLen, 0.35, 4, false), C.Leaf);
        C.P.restore();
      }
    }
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
// Bulbs whose fruit is drawn separately may take the centre colour as their skin.
void DrawBulbShape(TCanvas& C, QPointF Tip, double Size) {
  QColor Skin = C.D.CenterColor && C.D.Fruit != frNone ? C.Center : QColor(232, 222, 205);
  auto At = [&](double X, double Y) { return Tip + QPointF(X, Y) * Size; };
  QPainterPath Bulb;
  Bulb.moveTo(At(0, 0));
  Bulb.cubicTo(At(48, 28), At(40, 70), At(0, 70));
  Bulb.cubicTo(At(-40, 70), At(-48, 28), At(0, 0));
  FillShape(C, Bulb, Skin);
  C.P.setPen(QPen(Shade(Skin, 75), 0.8));
  for (int I = -3; I <= 3; ++I) C.P.drawLine(At(0, 2), At(I * 9, 69));
}

void DrawBulbHabit(TCanvas& C, QPointF Ground) {
  THerbDrawing const& D = C.D;
  double H = PlantHeightPx(D);
  // the bulb, half in the soil, with roots
  C.P.setPen(QPen(QColor(120, 100, 80), 0.8));
  for (int I = 0; I < 9; ++I) C.P.drawLine(Ground + QPointF(-10 + 2.5 * I, 14), Ground + QPointF(-22 + 5.5 * I, 30));
  DrawBulbShape(C, Ground + QPointF(0, -22), 0.63);
  for (int I = 0; I < 6; ++I) {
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

void DrawRoot(TCanvas& C, QPointF Top, bool Rhizome) {
  QColor Root = Rhizome ? QColor(176, 138, 92) : QColor(150, 112, 72);
  if (Rhizome) {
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
    return;
  }
  // a tap root, or a root that forks into two or three tapering arms
  int Arms = C.R.Chance(0.5) ? 1 : C.R.Int(2, 3);
  for (int I = 0; I < Arms; ++I) {
    double Off = Arms == 1 ? 0 : (I - (Arms - 1) / 2.0) * 22;
    double Len = Arms == 1 ? 80 : C.R.Uniform(55, 75);
    QPainterPath Tap;
    Tap.moveTo(Top + QPointF(-12 + (Arms > 1 ? 6 : 0), 0));
    Tap.cubicTo(Top + QPointF(-10 + Off * 0.3, Len * 0.35), Top + QPointF(Off - 4, Len * 0.7), Top + QPointF(Off + 2, Len));
    Tap.cubicTo(Top + QPointF(Off + 4, Len * 0.7), Top + QPointF(10 + Off * 0.3, Len * 0.35), Top + QPointF(12 - (Arms > 1 ? 6 : 0), 0));
    Tap.closeSubpath();
    FillShape(C, Tap, Arms > 1 && I % 2 ? Shade(Root, 92) : Root);
  }
  QPainterPath Crown;
  Crown.addRoundedRect(QRectF(Top.x() - 13, Top.y() - 6, 26, 12), 5, 5);
  FillShape(C, Crown, Shade(Root, 85));
  C.P.setPen(QPen(Shade(Root, 70), 0.8));
  for (int I = 0; I < 9; ++I) {
    QPointF A = Top + QPointF(I % 2 ? 8 : -8, 10 + I * 7);
    C.P.drawLine(A, A + QPointF((I % 2 ? 1 : -1) * C.R.Uniform(10, 24), C.R.Uniform(4, 14)));
  }
  C.P.setPen(QPen(Shade(Root, 80), 0.6));
  for (int I = 1; I < 6; ++I) C.P.drawLine(Top + QPointF(-9 + I * 0.8, I * 12), Top + QPointF(9 - I * 0.8, I * 12 + 2));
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
  P.drawPath(Earth);
  TCanvas C = MakeCanvas(P, D, R);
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
  }
  DrawScaleBar(P, D, QPointF(Ground.x() < 150 ? 282 : 88, 280));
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
  if (Sporing) {
    DrawSporeDetail(C, FlowerAt);
  } else if (D.FlowerShape == fsNone) {
    DrawFruit(C, FlowerAt, 30, -0.4);
  } else if (D.FlowerShape == fsUmbel) {
    C.Scale = 1.0;
    for (int I = 0; I < 9; ++I) {
      double A = I * 2 * KPi / 9, Rr = I == 0 ? 0 : 32;
      QPointF At = Polar(FlowerAt, A, Rr);
      C.P.setPen(QPen(C.Stem, 0.8));
      C.P.drawLine(FlowerAt, At);
      for (int J = 0; J < 7; ++J) DrawFlower(C, Polar(At, J * 0.9, J == 0 ? 0 : 8), 5, 0);
    }
  } else if (D.FlowerShape == fsSpike || D.FlowerShape == fsRaceme || D.FlowerShape == fsCatkin) {
    C.Scale = 1.6;
    if (D.FlowerShape == fsCatkin)
      DrawCatkins(C, FlowerAt + QPointF(0, -50), 90);
    else
      DrawSpikeAlong(C, FlowerAt + QPointF(-10, 55), -KPi / 2 + 0.2, 110, D.FlowerShape == fsRaceme ? 11 : 8, D.FlowerShape == fsRaceme);
  } else {
    double Big = D.FlowerShape == fsComposite || D.FlowerShape == fsRose || D.FlowerShape == fsCup ? 52 : 46;
    bool SideView = D.FlowerShape == fsLipped || D.FlowerShape == fsPea || D.FlowerShape == fsTubular;
    DrawFlower(C, FlowerAt, Big, D.FlowerShape == fsBell ? KPi / 2 : SideView ? -0.35 : 0);
  }
  DrawFigureNumber(P, QPointF(10, 20), 1);

  // 2: one leaf in detail
  if (D.LeafShape != lsNone) {
    double Len = D.LeafShape == lsNeedle ? 70 : D.LeafShape == lsScale ? 110 : 118;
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
  if (D.Fruit != frNone) DrawFruit(C, QPointF(75, 218), D.Fruit == frAchene || D.Fruit == frNut ? 30 : 24, -0.3);
  else if (!Sporing) DrawFlower(C, QPointF(75, 215), 22, 0);
  else DrawLeaf(C, QPointF(30, 250), -0.7, 80, true);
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
