// catalog-image: writes the program's catalogue image from the herb sources and
// their drawn pictures. Exit status 0 when the image was written, 1 when the
// sources or the engine reported problems (each printed on its own line), 2 for
// a wrong command line.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "CatalogImage.h"
#include "HerbSource.h"

int main(int argc, char** argv) {
  std::filesystem::path Herbs, Pictures, Out;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Option = argv[I];
    if (Option == "--herbs") Herbs = argv[I + 1];
    else if (Option == "--pictures") Pictures = argv[I + 1];
    else if (Option == "--out") Out = argv[I + 1];
  }
  if (argc != 7 || Herbs.empty() || Pictures.empty() || Out.empty()) {
    std::cerr << "usage: catalog-image --herbs DIR --pictures DIR --out FILE.tdbd\n";
    return 2;
  }
  catalog::THerbCatalogue Catalogue = catalog::LoadHerbDirectory(Herbs);
  for (auto const& Issue : Catalogue.Issues) std::cerr << Issue.Format() << "\n";
  if (!Catalogue.Issues.empty()) return 1;
  std::vector<std::string> Problems = catalog::BuildCatalogImage(Catalogue.Herbs, Pictures, Out);
  for (auto const& Problem : Problems) std::cerr << Problem << "\n";
  if (!Problems.empty()) return 1;
  std::cout << Out.string() << ": " << Catalogue.Herbs.size() << " herbs\n";
  return 0;
}
