// Batch transfer: the one export loop and the one import loop that move rows
// between an open cursor and an external table of any format.
//
// Export: the cursor's rows, in its order and filtered by a condition, are
// appended to the external table (created for writing): each row's columns go to
// the external columns the column list names, as their exchange texts
// (TdbExchangeValues.h), or as values into an engine table. Progress: (0, total),
// then every total / 100 rows (at least every row) (rows considered, total), then
// (rows considered, total) at the end; the answer 1 stops the export (error 114
// recorded, the rows written stay and are counted). The external table is flushed
// after every 100th row. The result is the count of rows written, or -204 (error 52
// recorded: the cause and "Erfolgreich exportiert: " with the count), or -100 for a
// condition that does not compile.
//
// Import: the external rows are stored into the cursor's table by mode:
//   append (and copy, which first empties the table): every row is added;
//   update / append-update / delete: the row with the same key in the index the
//     cursor walks is changed (its unmapped columns kept) / changed or else added /
//     deleted; update and delete refuse a cursor walking no index (append-update
//     then adds every row: none can match).
// Column list: entry i is the external column (from 1) stored into table column
// i + 1, 0 for none; a record id column is only stored with keepIds (its ids kept,
// the numbering moved past them). An import takes no condition (one given is
// refused: filter the source instead). The source must be open (its columns are
// known then). The table is write-locked throughout and flushed at the end (by the
// commit, inside a transaction). Progress: (0, total),
// (input consumed, total) per row, then (100, 100); any answer above 0 stops (error
// 114, result -205). The first failure (a text that does not convert, a refused
// row) counts a problem, ends the import and is recorded with the file, the row and
// the column, followed by "Erfolgreich importiert: " with the rows imported and ",
// Feld: " with the text last read; the result is then -205. Rows imported before a
// failure stay, unless a transaction of the session is rolled back; copy runs in a
// transaction of its own when none is running, so that a failure leaves the table
// as it was. A cursor on a read-only table gives -30 (error 34), a table imported
// into itself -205.
//
// The cursor's own position is left alone: both loops walk or write through
// accessors of their own. The external table is borrowed and closed at the end.
// The session's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCursor.h"
#include "TdbExternalTable.h"

namespace tdb {

enum TTdbBatchMode : uint8_t { tbmAppend, tbmUpdate, tbmAppendUpdate, tbmCopy, tbmDelete };

constexpr int32_t KExportFailed = -204;
constexpr int32_t KImportFailed = -205;
constexpr int32_t KTableReadOnly = -30;

// Entry i for table column i + 1 (see the top of this file).
using TColumnList = std::vector<int16_t>;

// Declares the cursor's columns on a file table for an export (the column's name,
// type and size parameter; Guid columns as String(38) texts), and gives the
// column list that maps column i to external column i.
TColumnList DeclareExportColumns(TTdbCursor& cursor, TExternalTable& target);
// For an import: every table column takes the external column of the same name
// (without regard to case), or none; `unmatched` receives the external columns
// no table column takes.
TColumnList MapColumnsByName(TTdbRelation& relation, TExternalTable& source, std::vector<std::u16string>* unmatched);
// For an import: table column i takes external column i where the source has one.
TColumnList MapColumnsByNumber(TTdbRelation& relation, TExternalTable& source);

int32_t ExportRows(TTdbCursor& cursor, TExternalTable& target, const TColumnList& columns,
                   std::u16string_view condition, const TTdbProgressFunc& progress);
int32_t ImportRows(TTdbCursor& cursor, TExternalTable& source, TTdbBatchMode mode, const TColumnList& columns,
                   std::u16string_view condition, bool keepIds, const TTdbProgressFunc& progress,
                   int32_t& problemCount);

}  // namespace tdb
