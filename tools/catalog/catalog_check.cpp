// catalog-check: validates the catalogue's source directory (every herb file, the
// rules of HerbRules.h across all herbs, each herb's family against the family
// list) and, when given the directory of generated
// pictures, that each herb has a JPEG picture A and a PNG picture B that decode and
// fit the 300 x 300 picture boxes. Prints one "file:line: message" per fault and
// exits 1 when there is any.
#include "HerbRules.h"
#include "HerbPicture.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: catalog-check --herbs DIR --families FILE [--pictures DIR]\n");
  return 2;
}

}  // namespace

int main(int Argc, char** Argv) {
  QCoreApplication App(Argc, Argv);
  std::filesystem::path Herbs, Families, Pictures;
  for (int I = 1; I < Argc; ++I) {
    std::string Arg = Argv[I];
    if (Arg == "--herbs" && I + 1 < Argc) Herbs = Argv[++I];
    else if (Arg == "--families" && I + 1 < Argc) Families = Argv[++I];
    else if (Arg == "--pictures" && I + 1 < Argc) Pictures = Argv[++I];
    else return Usage();
  }
  if (Herbs.empty() || Families.empty()) return Usage();

  catalog::THerbCatalogue Catalogue = catalog::LoadHerbDirectory(Herbs);
  catalog::THerbFamilyList FamilyList = catalog::LoadFamilyList(Families);
  std::vector<catalog::THerbIssue> Issues = Catalogue.Issues;
  auto Add = [&](std::vector<catalog::THerbIssue> More) { Issues.insert(Issues.end(), More.begin(), More.end()); };
  Add(catalog::CheckFamilyList(FamilyList, Families));
  for (auto const& Herb : Catalogue.Herbs) {
    Add(catalog::CheckHerb(Herb));
    Add(catalog::CheckFamily(Herb, FamilyList.Families));
  }
  Add(catalog::CheckCatalogue(Catalogue.Herbs, Herbs));
  if (!Pictures.empty()) {
    for (auto const& Herb : Catalogue.Herbs) {
      for (catalog::TPictureKind Kind : {catalog::pkHabit, catalog::pkPlate}) {
        std::filesystem::path File = Pictures / catalog::PictureFileName(Herb.Slug, Kind);
        if (std::string Fault = catalog::CheckPictureFile(File, Kind); !Fault.empty())
          Issues.push_back({File, 0, Fault});
      }
    }
  }
  // all faults of a file together, in the order they were found
  std::stable_sort(Issues.begin(), Issues.end(),
                   [](auto const& A, auto const& B) { return A.File < B.File; });
  for (auto const& Issue : Issues) std::printf("%s\n", Issue.Format().c_str());
  std::printf("herbs read: %zu, faults: %zu\n", Catalogue.Herbs.size(), Issues.size());
  return Issues.empty() ? 0 : 1;
}
