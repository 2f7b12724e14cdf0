// What the main window needs of the engine's database and query components: the
// properties its start-up, search and exit set. The engine's TTdbDatabase and
// TTdbQuery are reached through these seams, so that the window's code stays the
// same whichever implementation stands behind them (the engine's components, or
// test doubles).
//
// MakeEngineCatalog() gives the engine's components (the database named
// "TdbDatabase1" and a query on it), MakeUnavailableCatalog() a database that
// refuses to connect (and a query that refuses to open). The window owns both
// objects; GUI thread only.
#pragma once

#include <QString>

#include <memory>

namespace db {
class TDataSet;
}

class ICatalogDatabase {
 public:
  virtual ~ICatalogDatabase() = default;
  virtual void SetLocation(const QString& path) = 0;
  virtual void SetLoginPrompt(bool value) = 0;
  virtual void SetPassword(const QString& password) = 0;
  // Setting True opens the database or raises; False closes it and releases the
  // file so that it can be deleted.
  virtual void SetConnected(bool value) = 0;
  virtual bool GetConnected() const = 0;
};

class ICatalogQuery {
 public:
  virtual ~ICatalogQuery() = default;
  virtual void SetSQL(const QString& sql) = 0;
  virtual QString GetSQL() const = 0;
  // Setting True runs the SQL against the connected database or raises.
  virtual void SetActive(bool value) = 0;
  virtual bool GetActive() const = 0;
  virtual int GetRecordCount() const = 0;
  // The dataset the window's data source shows; none for a stand-in.
  virtual db::TDataSet* GetDataSet() { return nullptr; }
};

struct TCatalogComponents {
  std::unique_ptr<ICatalogDatabase> Database;
  std::unique_ptr<ICatalogQuery> Query;
};

// The engine's database and query components.
TCatalogComponents MakeEngineCatalog();
// Stand-ins that cannot open anything.
TCatalogComponents MakeUnavailableCatalog();
