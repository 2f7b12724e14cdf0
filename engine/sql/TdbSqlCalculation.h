// Stored expressions in SQL syntax: the default value or computed value of a
// column and the CHECK condition of a table, kept as text in the table file and
// made evaluable again for the table's record.
//
// The text is parsed when first bound; it is bound to the columns of the relation
// the table layer names by relation index (found in the process-wide relation list
// under the session's handle), and evaluated on the record buffer the table layer
// hands over: a record being appended or replaced, not yet stored. So a stored
// expression reads only the values held in the record itself: memo and blob
// columns, whose values live apart and are written after validation, are refused
// (error 187) when the expression is bound.
//
// InstallSqlExpressions makes these the services' factories for SQL syntax; the
// procedural language is not part of this build and gets nothing.
//
// Ownership: a calculation or condition owns its parsed tree; the services object
// is borrowed and outlives it (it belongs to the session whose tables own the
// expressions). One thread at a time, the session's.
#pragma once

#include <memory>
#include <string>

#include "TdbDefinitions.h"
#include "TdbServices.h"

namespace tdb {

// The calculation of `source` (an SQL expression) for the tables of `services`.
std::unique_ptr<TTdbCalculation> CreateSqlCalculation(TTdbServices& services, std::u16string source);
// The condition of `source` (an SQL search condition) for the tables of `services`.
std::unique_ptr<TTdbCondition> CreateSqlCondition(TTdbServices& services, std::u16string source);

// Sets the services' calculation and condition factories: SQL syntax gives the
// objects above, any other syntax nothing.
void InstallSqlExpressions(TTdbServices& services);

// Whether `source` is well formed as an SQL expression (condition when
// `isCondition`); raises the parser's error otherwise.
void CheckSqlExpressionText(const std::u16string& source, bool isCondition);

// `source` with every reference to column `oldName` (case-insensitive, quoted or
// not) renamed to `newName`; the text is otherwise left as it was written.
std::u16string RenameColumnInSql(const std::u16string& source, const std::u16string& oldName,
                                 const std::u16string& newName);

}  // namespace tdb
