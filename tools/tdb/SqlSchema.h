// The definitions of a database's tables as SQL text: CREATE TABLE and CREATE
// INDEX statements that the engine's own parser reads back into the same
// definitions. What SQL cannot spell is said in a comment line ("-- ...") in place
// of a wrong statement. Owns nothing; the caller keeps the relations open while
// the text is built. Any thread that may use the relations.
#ifndef TDBTOOL_SQLSCHEMA_H
#define TDBTOOL_SQLSCHEMA_H

#include <string>
#include <vector>

namespace tdb {
class TTdbRelation;
}

namespace tdbtool {

// The statements of `tables` (UTF-8, each ending ";\n"), a table after the tables
// its foreign keys name among them, so that the text runs in order.
std::string SchemaText(const std::vector<tdb::TTdbRelation*>& tables);

}  // namespace tdbtool

#endif
