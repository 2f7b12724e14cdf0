// herb-draw: draws the two illustrations of every herb of a source directory into an
// output directory (<slug>-a.jpg, <slug>-b.png), or a contact sheet of several herbs
// for looking them over. Runs without a window: the offscreen platform is chosen
// when none is set.
#include "HerbPicture.h"

#include <QFile>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Returns 2, the exit status for a wrong command line.
int Usage() {
  std::fprintf(stderr,
               "usage: herb-draw --herbs DIR --out DIR [--stamp FILE]\n"
               "       herb-draw --herbs DIR --contact-sheet OUT.png [--first N] [--count N] [--columns N]\n");
  return 2;
}

// Empty bytes count as a failure, so a picture that did not encode is reported instead of being
// left as an empty file; success also needs every byte written.
bool WriteFile(std::filesystem::path const& File, QByteArray const& Bytes) {
  QFile Out(QString::fromStdString(File.string()));
  return !Bytes.isEmpty() && Out.open(QIODevice::WriteOnly) && Out.write(Bytes) == Bytes.size();
}

}  // namespace

int main(int Argc, char** Argv) {
  // Must run before QGuiApplication is constructed, since the platform is chosen then; a platform
  // already set in the environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication App(Argc, Argv);
  std::filesystem::path Herbs, Out, Stamp, Sheet;
  // Count starts large enough to mean every herb; it is capped later by the herbs actually loaded.
  int First = 0, Count = 1 << 30, Columns = 3;
  for (int I = 1; I < Argc; ++I) {
    std::string Arg = Argv[I];
    bool HasValue = I + 1 < Argc;
    if (Arg == "--herbs" && HasValue) Herbs = Argv[++I];
    else if (Arg == "--out" && HasValue) Out = Argv[++I];
    else if (Arg == "--stamp" && HasValue) Stamp = Argv[++I];
    else if (Arg == "--contact-sheet" && HasValue) Sheet = Argv[++I];
    else if (Arg == "--first" && HasValue) First = std::atoi(Argv[++I]);
    else if (Arg == "--count" && HasValue) Count = std::atoi(Argv[++I]);
    else if (Arg == "--columns" && HasValue) Columns = std::max(1, std::atoi(Argv[++I]));
    else return Usage();
  }
  // Exactly one of --out and --contact-sheet must be given; both or neither is a usage error.
  if (Herbs.empty() || (Out.empty() == Sheet.empty())) return Usage();

  catalog::THerbCatalogue Catalogue = catalog::LoadHerbDirectory(Herbs);
  // Load problems are printed but do not stop the run; the herbs that did load are still drawn.
  for (auto const& Issue : Catalogue.Issues) std::fprintf(stderr, "%s\n", Issue.Format().c_str());

  if (!Sheet.empty()) {
    // Clamping keeps the range inside the list: with 10 herbs, --first 8 --count 5 takes herbs 8
    // and 9, and --first 15 gives an empty sheet.
    First = std::clamp(First, 0, static_cast<int>(Catalogue.Herbs.size()));
    auto Begin = Catalogue.Herbs.begin() + First;
    auto End = Begin + std::min<long>(Count, Catalogue.Herbs.end() - Begin);
    if (!catalog::DrawContactSheet({Begin, End}, Columns).save(QString::fromStdString(Sheet.string()))) {
      std::fprintf(stderr, "%s: cannot be written\n", Sheet.c_str());
      return 1;
    }
    return 0;
  }

  std::error_code Ec;
  // The error is ignored here; a directory that cannot be made shows up as failed writes below.
  std::filesystem::create_directories(Out, Ec);
  int Failed = 0;
  for (auto const& Herb : Catalogue.Herbs) {
    for (catalog::TPictureKind Kind : {catalog::pkHabit, catalog::pkPlate}) {
      std::filesystem::path File = Out / catalog::PictureFileName(Herb.Slug, Kind);
      if (!WriteFile(File, catalog::EncodePicture(catalog::DrawPicture(Herb, Kind), Kind))) {
        std::fprintf(stderr, "%s: cannot be written\n", File.c_str());
        ++Failed;
      }
    }
  }
  // The stamp is written only when every picture was written, so its presence marks a complete
  // run.
  if (Failed == 0 && !Stamp.empty()) std::ofstream(Stamp) << Catalogue.Herbs.size() << " herbs drawn\n";
  return Failed == 0 ? 0 : 1;
}
