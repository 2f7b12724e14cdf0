// The catalogue components behind the window's seams: the engine's database and
// query components, and stand-ins that refuse to open, the way a database that
// cannot be opened does.
#include "CatalogComponents.h"

#include "DBCtrls.h"
#include "TdbQuery.h"

#include <stdexcept>

namespace {

using vcl::ToQString;
using vcl::ToU16;

constexpr char16_t kDatabaseName[] = u"TdbDatabase1";

class TEngineDatabase final : public ICatalogDatabase {
 public:
  TEngineDatabase() {
    FDatabase.SetName(kDatabaseName);
    FDatabase.SetDatabaseName(kDatabaseName);
  }
  void SetLocation(const QString& path) override { FDatabase.SetLocation(ToU16(path)); }
  void SetLoginPrompt(bool value) override { FDatabase.SetLoginPrompt(value); }
  void SetPassword(const QString& password) override { FDatabase.SetPassword(ToU16(password)); }
  void SetConnected(bool value) override { FDatabase.SetConnected(value); }
  bool GetConnected() const override { return const_cast<tdbc::TTdbDatabase&>(FDatabase).GetConnected(); }

 private:
  tdbc::TTdbDatabase FDatabase;
};

// The query as the window uses it: one line of SQL, replaced as a whole.
class TEngineQuery final : public ICatalogQuery {
 public:
  TEngineQuery() {
    FQuery.SetName(u"TdbQuery1");
    FQuery.SetDatabaseName(kDatabaseName);
  }
  void SetSQL(const QString& sql) override {
    FQuery.GetSQL().Clear();
    FQuery.GetSQL().Add(ToU16(sql));
  }
  QString GetSQL() const override { return ToQString(FQuery.GetSQLW()); }
  void SetActive(bool value) override { FQuery.SetActive(value); }
  bool GetActive() const override { return FQuery.GetActive(); }
  int GetRecordCount() const override {
    auto& query = const_cast<tdbc::TTdbQuery&>(FQuery);
    return query.GetActive() ? query.GetRecordCount() : 0;
  }
  db::TDataSet* GetDataSet() override { return &FQuery; }

 private:
  tdbc::TTdbQuery FQuery;
};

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

TCatalogComponents MakeEngineCatalog() {
  // The query goes first when the window drops them: it is the database's client.
  return {std::make_unique<TEngineDatabase>(), std::make_unique<TEngineQuery>()};
}

TCatalogComponents MakeUnavailableCatalog() {
  return {std::make_unique<TUnavailableDatabase>(), std::make_unique<TUnavailableQuery>()};
}
