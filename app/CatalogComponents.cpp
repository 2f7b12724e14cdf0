// Stand-ins for the engine's database and query components: they keep their
// properties and refuse to open, the way a database that cannot be opened does.
#include "CatalogComponents.h"

#include <stdexcept>

namespace {

class TUnavailableDatabase final : public ICatalogDatabase {
 public:
  void SetLocation(const QString& path) override { FLocation = path; }
  void SetLoginPrompt(bool) override {}
  void SetPassword(const QString&) override {}
  void SetConnected(bool value) override {
    if (value) {
      throw std::runtime_error("Opening database \"" + FLocation.toStdString() +
                               "\": the database engine is not part of this build");
    }
  }
  bool GetConnected() const override { return false; }

 private:
  QString FLocation;
};

class TUnavailableQuery final : public ICatalogQuery {
 public:
  void SetSQL(const QString& sql) override { FSQL = sql; }
  QString GetSQL() const override { return FSQL; }
  void SetActive(bool value) override {
    if (value) throw std::runtime_error("Executing SQL statement: no database engine");
  }
  bool GetActive() const override { return false; }
  int GetRecordCount() const override { return 0; }

 private:
  QString FSQL;
};

}  // namespace

TCatalogComponents MakeUnavailableCatalog() {
  return {std::make_unique<TUnavailableDatabase>(), std::make_unique<TUnavailableQuery>()};
}
