// The relation family of the call interface: the open tables of a session's
// catalogue, named by relation handles ((session - 1) * 256 + relation index).
// Relies on the catalogue and the relation's index operations.
#include <algorithm>
#include <cstring>
#include <span>

#include "TdbAdlModel.h"
#include "TdbBaseTable.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbExpression.h"
#include "TdbStatement.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int16_t kNoSuchItem = -11;
constexpr int16_t kIndexMissing = -16;
constexpr int16_t kIndexNotAvailable = -32;
constexpr int16_t kInvalidIndexDefinition = -18;
constexpr int16_t kCannotDeleteIndex = -48;
constexpr int16_t kTableLocked = -47;
constexpr int16_t kCannotCloseRelation = -49;
constexpr int16_t kBufferTooSmall = -103;
constexpr int16_t kRestructureFailed = -21;

// Narrows the int32_t that WithRelation answers to the int16_t most procedures return.
int16_t Short(int32_t result) { return int16_t(result); }

// Caps a count so it survives the int16_t return; for example, 40000 becomes 32767.
int16_t CountOf(int32_t count) { return int16_t(std::min<int32_t>(count, INT16_MAX)); }

// The index files the relation has, with their numbers.
template <class TVisit>
void ForEachIndex(TTdbRelation& relation, TVisit visit) {
  // Index numbers run from first to last inclusive. A number without a file is skipped, so `visit`
  // sees only indexes that exist.
  for (int16_t no = relation.GetFirstIndexNo(); no <= relation.GetLastIndexNo(); ++no) {
    if (IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no))) visit(no, *file);
  }
}

// Any action other than the three named reads as NO ACTION.
const char16_t* ActionText(TTdbReferentialAction action) {
  switch (action) {
    case traSetNull: return u"SET NULL";
    case traSetDefault: return u"SET DEFAULT";
    case traCascade: return u"CASCADE";
    default: return u"NO ACTION";
  }
}

// Comma-separated column names of the rule, taken from the referencing side or, with `parent` set,
// the referenced side.
std::u16string JoinNames(const TTdbForeignKeyDef& rule, bool parent) {
  std::u16string names;
  for (int32_t i = 0; i < rule.ColumnCount(); ++i) {
    if (i > 0) names += u", ";
    names += parent ? rule.GetParentColumnName(i) : rule.GetColumnName(i);
  }
  return names;
}

// Rebuilds the rule as SQL, for example: FOREIGN KEY (a, b) REFERENCES T (x, y) ON UPDATE CASCADE
// ON DELETE NO ACTION.
std::u16string RuleText(const TTdbForeignKeyDef& rule) {
  return u"FOREIGN KEY (" + JoinNames(rule, false) + u") REFERENCES " + rule.GetParentTableName() + u" (" +
         JoinNames(rule, true) + u") ON UPDATE " + ActionText(rule.GetUpdateAction()) + u" ON DELETE " +
         ActionText(rule.GetDeleteAction());
}

// Copies the name and the text of one of the relation's named definitions
// (`find` answers nullptr when there is none: -11).
template <class TFind, class TText>
int16_t CopyNamedDef(int16_t rltn, char* name, int32_t nameSize, char* text, int32_t textSize, TFind find,
                     TText describe) {
  // Both outputs are emptied before the handle is checked, so every failure, including an invalid
  // handle, leaves empty texts.
  ToC(std::string_view(), name, nameSize);
  ToC(std::string_view(), text, textSize);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    const auto* def = find(relation);
    // An absent definition is answered -11, and both outputs stay empty.
    if (def == nullptr) return int32_t(kNoSuchItem);
    ToC(def->GetName(), name, nameSize);
    ToC(describe(*def), text, textSize);
    return 0;
  }));
}

// ---- Restructuring through ALTER TABLE.

// The SQL type of a column kind ALTER TABLE can make, or an empty text.
std::u16string SqlTypeOf(int16_t type, int32_t size) {
  // Only the kinds listed have an ALTER TABLE spelling, and the size is used only by the two
  // variable text types. For example, ctString with 40 gives VARCHAR(40).
  switch (type) {
    case ctString: return u"VARCHAR(" + TdbUtf8ToUtf16(std::to_string(size)) + u")";
    case ctWideString: return u"VARWCHAR(" + TdbUtf8ToUtf16(std::to_string(size)) + u")";
    case ctMemo: return u"LONGVARCHAR";
    case ctWideMemo: return u"LONGVARWCHAR";
    case ctBlob: return u"LONGVARBINARY";
    case ctInt16: return u"SMALLINT";
    case ctByte: return u"BYTE";
    case ctLongInt: return u"INTEGER";
    case ctInt64: return u"BIGINT";
    case ctFloat: return u"DOUBLE";
    case ctBoolean: return u"BOOLEAN";
    case ctDate: return u"DATE";
    case ctTime: return u"TIME";
    case ctDateTime: return u"TIMESTAMP";
    case ctGuid: return u"GUID";
    case ctRecordId: return u"AUTOINC";
    default: return {};
  }
}

// Classic1 and Classic5 share the name Classic. A value outside the cases yields nullptr, which
// RestructureText treats as unsupported.
const char16_t* SqlMethodOf(TdwEncryptionMethod method) {
  switch (method) {
    case emNone: return u"None";
    case emProtection: return u"Protection";
    case emClassic1:
    case emClassic5: return u"Classic";
    case emFast: return u"Fast";
    case emBlowfish: return u"Blowfish";
    case emRijndael: return u"AES";
  }
  return nullptr;
}

// Builds the name in the form AppendSqlName writes it, for use inside SQL text.
std::u16string SqlName(std::u16string_view name) {
  std::u16string out;
  AppendSqlName(out, name);
  return out;
}

// A column as ALTER TABLE writes it: its SQL type (a text column keeping the
// collation `collation`) and NOT NULL.
std::u16string ColumnText(int16_t type, int32_t size, bool nullable, const std::u16string& collation) {
  // This text is what two columns are compared by, so a change of type, size, text collation or
  // nullability counts as a change.
  std::u16string text = SqlTypeOf(type, size);
  // A collation is written only for the two text types; for any other type it is ignored.
  if (!collation.empty() && (type == ctString || type == ctWideString)) text += u" COLLATE " + collation;
  if (!nullable) text += u" NOT NULL";
  return text;
}

// The stored column in the same form.
std::u16string ColumnText(const TTdbColumnDef& column) {
  // A non-text column contributes size 0 and no collation, matching how RestructureText builds the
  // wanted text for it.
  const auto* text = dynamic_cast<const TTdbTextColumnDef*>(&column);
  return ColumnText(column.GetColumnType(), text ? text->GetMaxLen() : 0, (column.GetOptions() & tcoNullable) != 0,
                    text ? text->GetCollationName() : u"");
}

// Results at or below this value encode a type code; for example, type 12 gives -1012, and
// RecordUnsupported gets 12 back by subtraction.
constexpr int32_t kUnsupportedColumn = -1000;  // below: the kind of the column ALTER cannot make

// The ALTER TABLE that gives `table` the columns `fields` (matched to the stored
// ones by name; dropped, added or modified), the level and the cipher: empty
// when nothing changes, or kUnsupportedColumn minus the type code of a column
// (given or stored and changed) that ALTER cannot make. Columns keep their
// places; new ones come last.
int32_t RestructureText(TTdbBaseTable& table, std::span<const TdbFieldSpec> fields, int16_t level,
                        TdwEncryptionMethod method, const std::u16string& password, std::u16string& alter) {
  // Drops come first, followed by adds and modifies in the order of `fields`.
  std::vector<std::u16string> actions;
  auto nameOf = [](const TdbFieldSpec& field) {
    // Field names are fixed-size char arrays that may lack a NUL, so strnlen bounds the read to
    // the array.
    return TdbUtf8ToUtf16(std::string(field.Name, strnlen(field.Name, sizeof field.Name)));
  };
  for (int16_t f = 1; f <= table.GetColumnCount(); ++f) {
    const std::u16string& name = table.GetColumnDef(f)->GetName();
    // A stored column whose name matches no given field under SameDefName is dropped.
    if (std::none_of(fields.begin(), fields.end(), [&](const TdbFieldSpec& field) { return SameDefName(nameOf(field), name); }))
      actions.push_back(u"DROP COLUMN " + SqlName(name));
  }
  for (const TdbFieldSpec& field : fields) {
    const std::u16string name = nameOf(field);
    // A result of 0 or below means the field is new.
    const int16_t f = table.FindColumn(name, false);
    const TTdbColumnDef* stored = f > 0 ? table.GetColumnDef(f) : nullptr;
    const auto* storedText = dynamic_cast<const TTdbTextColumnDef*>(stored);
    const std::u16string wanted = ColumnText(field.Type, field.Size, (field.Flags & tcoNullable) != 0,
                                             storedText ? storedText->GetCollationName() : u"");
    // An identical text keeps the column out of the ALTER altogether.
    if (stored && wanted == ColumnText(*stored)) continue;
    // These two checks run only for columns that change, so an unchanged column of a kind ALTER
    // cannot make does not stop the restructure.
    if (SqlTypeOf(field.Type, field.Size).empty()) return kUnsupportedColumn - field.Type;
    // The stored type is tested with size 0, since only whether it has an SQL name matters here.
    if (stored && SqlTypeOf(stored->GetColumnType(), 0).empty()) return kUnsupportedColumn - stored->GetColumnType();
    // MODIFY repeats the column's name before the new definition; ADD names the column once.
    actions.push_back((stored ? u"MODIFY " + SqlName(name) + u" " : u"ADD ") + SqlName(name) + u" " + wanted);
  }
  std::u16string options;
  // A level of 0 or below, or the current level, leaves the level as it is.
  if (level > 0 && level != table.GetLevel()) options += u" LEVEL " + TdbUtf8ToUtf16(std::to_string(level));
  const TdwEncryptionMethod current = table.GetCryptor().GetEncryptionMethod();
  // Methods above emProtection take a password. The clause is written when the method or the
  // password differs, so the same method with a new password still produces ENCRYPTION ...
  // PASSWORD.
  if (method > emProtection && (method != current || password != table.GetCryptor().GetKey())) {
    // An unnamed method fails with the bare kUnsupportedColumn, which RecordUnsupported reports as
    // type 0.
    if (SqlMethodOf(method) == nullptr) return kUnsupportedColumn;
    options += u" ENCRYPTION " + std::u16string(SqlMethodOf(method)) + u" PASSWORD ";
    AppendSqlString(options, password);
  } else if (method <= emProtection && method != current) {
    options += u" ENCRYPTION " + std::u16string(SqlMethodOf(method));
  }
  alter.clear();
  // Nothing to change leaves `alter` empty, and the caller then runs no statement.
  if (actions.empty() && options.empty()) return 0;
  // Options follow the table name, then the actions separated by commas, for example: ALTER TABLE
  // T LEVEL 4 DROP COLUMN a, ADD b INTEGER.
  alter = u"ALTER TABLE " + SqlName(table.GetName()) + options;
  for (size_t i = 0; i < actions.size(); ++i) alter += (i == 0 ? u" " : u", ") + actions[i];
  return 0;
}

// A restructure ALTER cannot make: error 187 naming what is missing.
int32_t RecordUnsupported(TTdbLocalSession& session, int32_t result) {
  // Recovers the type code; for example, -1007 gives 7.
  const int32_t type = kUnsupportedColumn - result;
  session.GetServices().SetLastError(kErrFeatureNotSupported,
                                     {TdbFormatArg(u"restructuring a column of type " + TdbUtf8ToUtf16(std::to_string(type)))});
  // The procedure answers -21 rather than the encoded value; the type code goes only into the
  // recorded message.
  return kRestructureFailed;
}

// The relation procedures this build has no engine part for: the handle is
// checked, then kNotAvailable.
#define TDB_RLTN_NOT_AVAILABLE(procedure, ...)                                                             \
  int16_t procedure(int16_t rltn, __VA_ARGS__) {                                                           \
    return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession& session, TTdbRltnIdx, TTdbRelation&) { \
      return int32_t(RecordNotAvailable(session.GetServices(), #procedure));                               \
    }));                                                                                                   \
  }

}  // namespace

namespace tdb::call {

// Success answers the index number itself, so a null `desc` just tests whether the number is in
// use.
int16_t DescribeIndex(TTdbRelation& relation, int16_t indexNo, TdbIndexDesc* desc) {
  // Out of range and a number without a file both answer -16.
  if (indexNo < relation.GetFirstIndexNo() || indexNo > relation.GetLastIndexNo()) return kIndexMissing;
  IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
  if (file == nullptr) return kIndexMissing;
  if (desc == nullptr) return indexNo;
  const TTdbSortDef& definition = file->GetIndexDef();
  // Texts are cut at a character boundary to the struct's fixed-size fields.
  ToC(file->GetName(), desc->Name, int32_t(sizeof desc->Name));
  ToC(relation.CalcIndexSpecification(definition, true, false, 0, false), desc->Spec, int32_t(sizeof desc->Spec));
  desc->IndexNo = indexNo;
  desc->LevelCount = definition.LevelCount;
  desc->KeySize = file->GetKeySize();
  desc->Unique = definition.IsUnique ? 1 : 0;
  desc->Automatic = file->IsAutomatic() ? 1 : 0;
  return indexNo;
}

}  // namespace tdb::call

extern "C" {

// A close the catalogue refuses becomes -49, and so does any engine exception, through the code
// given to WithRelation.
int16_t TdbRltnClose(int16_t rltn) {
  return Short(WithRelation(rltn, kCannotCloseRelation, [](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    int16_t result = session.GetCatalog().TryCloseRelation(rltnIdx, true, true);
    return int32_t(result < 0 ? kCannotCloseRelation : 0);
  }));
}

// The name is emptied before the handle is checked, so an invalid handle leaves an empty text.
int16_t TdbRltnGetRelationTableName(int16_t rltn, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    ToC(relation.GetName(), name, size);
    return 0;
  }));
}

// The count is returned as int32_t without narrowing; a failure is a negative code.
int32_t TdbRltnGetRecordCount(int16_t rltn) {
  return WithRelation(rltn, kEngineError,
                      [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) { return relation.GetRecordCount(); });
}

int16_t TdbRltnGetNumFields(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(relation.GetColumnCount());
  }));
}

// Counts only the numbers that have a file, so gaps in the numbering are not counted.
int16_t TdbRltnGetIndexCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int32_t count = 0;
    for (int16_t no = relation.GetFirstIndexNo(); no <= relation.GetLastIndexNo(); ++no) {
      if (relation.GetIndexFile(TTdbIndexNo(no)) != nullptr) ++count;
    }
    return count;
  }));
}

// Answers the index number on success, or -16 when it is out of range or has no file.
int16_t TdbRltnGetIndexName(int16_t rltn, int16_t indexNo, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    if (indexNo < relation.GetFirstIndexNo() || indexNo > relation.GetLastIndexNo()) return int32_t(kIndexMissing);
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
    if (file == nullptr) return int32_t(kIndexMissing);
    ToC(file->GetName(), name, size);
    return int32_t(indexNo);
  }));
}

// Any negative result of CreateIndex, and any engine exception, becomes -18; otherwise
// CreateIndex's result is passed on.
int16_t TdbRltnCreateIndex(int16_t rltn, const char* indexName, const char* spec, int32_t unique) {
  return Short(WithRelation(rltn, kInvalidIndexDefinition, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t result = relation.CreateIndex(FromC(indexName), FromC(spec), unique != 0, 0, {});
    return int32_t(result < 0 ? kInvalidIndexDefinition : result);
  }));
}

// The checks run in order: the name (-16), whether this index may be deleted (-48), no other user
// of the table (-47), then removal (-48 on failure).
int16_t TdbRltnDeleteIndex(int16_t rltn, const char* indexName) {
  return Short(WithRelation(rltn, kCannotDeleteIndex, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t indexNo = relation.GetIndexNo(FromC(indexName));
    if (indexNo < 0) return int32_t(kIndexMissing);
    if (relation.CheckDeleteIndex(TTdbIndexNo(indexNo)) < 0) return int32_t(kCannotDeleteIndex);
    if (relation.CheckSoleUser() < 0) return int32_t(kTableLocked);
    return int32_t(relation.RemoveInd(TTdbIndexNo(indexNo)) < 0 ? kCannotDeleteIndex : 0);
  }));
}

int16_t TdbRltnGetName(int16_t rltn, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    ToC(relation.GetStdName(), name, size);
    return 0;
  }));
}

// The ADL model's parent is answered as a relation handle only while its index is still valid;
// otherwise the answer is 0.
int16_t TdbRltnGetParentRltn(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    TTdbCatalog& catalog = session.GetCatalog();
    TTdbRltnIdx parent = catalog.GetAdlModel().GetParent(rltnIdx);
    return parent > 0 && catalog.IsValidRltnIdx(parent) ? catalog.CalcRltnHdl(parent) : 0;
  }));
}

// The visitor accepts every column, so the answer depends only on what ForEachAdlColumn answers
// for this relation.
int16_t TdbRltnIsAdlRltn(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(ForEachAdlColumn(relation, [](int16_t, TTdbAdlColumnDef&) { return true; }) ? 1 : 0);
  }));
}

int32_t TdbRltnRecordCount(int16_t rltn) { return TdbRltnGetRecordCount(rltn); }

// Each name is followed by a newline, so two indexes give "a\nb\n". The text may be cut to `size`,
// but the answer is the full count, capped at INT16_MAX.
int16_t TdbRltnGetIndexNames(int16_t rltn, char* names, int32_t size) {
  ToC(std::string_view(), names, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    std::u16string joined;
    int32_t count = 0;
    ForEachIndex(relation, [&](int16_t, IRelationIndexFile& file) {
      joined.append(file.GetName()).append(u"\n");
      ++count;
    });
    ToC(joined, names, size);
    return int32_t(CountOf(count));
  }));
}

// The struct is zeroed before the handle is checked, so every failure leaves it empty.
int16_t TdbRltnGetIndexDesc(int16_t rltn, int16_t indexNo, TdbIndexDesc* desc) {
  if (desc != nullptr) *desc = {};
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(DescribeIndex(relation, indexNo, desc));
  }));
}

// Builds the index file anew at the relation's capacity. Failures and engine exceptions answer
// -32, apart from an unknown name (-16) and another user (-47).
int16_t TdbRltnRefreshIndex(int16_t rltn, const char* indexName) {
  return Short(WithRelation(rltn, kIndexNotAvailable, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t indexNo = relation.GetIndexNo(FromC(indexName));
    if (indexNo < 0) return int32_t(kIndexMissing);
    // The file is made anew under the other user's open handle of it.
    if (relation.CheckSoleUser() < 0) return int32_t(kTableLocked);
    int16_t result = relation.ErzeugeIndexFile(TTdbIndexNo(indexNo), relation.GetCapacity(), false, {});
    return int32_t(result < 0 ? kIndexNotAvailable : 0);
  }));
}

// A null `info` is detected only inside the body, so an invalid handle answers its own code before
// -103 could.
int16_t TdbRltnGetTableInfo(int16_t rltn, TdbTableInfo* info) {
  if (info != nullptr) *info = {};
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    if (info == nullptr) return int32_t(kBufferTooSmall);
    info->Level = relation.GetLevel();
    info->ColumnCount = relation.GetColumnCount();
    info->IndexCount = relation.GetIndexCount();
    info->Capacity = relation.GetCapacity();
    info->RecordSize = relation.GetRecordSize();
    info->RecordCount = relation.GetRecordCount();
    // Encryption method and collation are filled only for stored tables; other relations keep the
    // zeroed values.
    if (auto* stored = dynamic_cast<TTdbBaseTable*>(&relation)) {
      info->EncryptionMethod = int32_t(stored->GetCryptor().GetEncryptionMethod());
      ToC(stored->GetCollationName(), info->Collation, int32_t(sizeof info->Collation));
    }
    return 0;
  }));
}

// As in TdbRltnGetTableInfo, the struct is zeroed first and a null pointer answers -103 only after
// the handle has passed.
int16_t TdbRltnGetInfo(int16_t rltn, TdbRltnInfo* info) {
  if (info != nullptr) *info = {};
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    if (info == nullptr) return int32_t(kBufferTooSmall);
    info->ReadOnly = relation.GetReadOnly() ? 1 : 0;
    info->Exclusive = relation.GetExclusive() ? 1 : 0;
    info->Temporary = relation.GetTemporary() ? 1 : 0;
    info->Rights = relation.GetRights();
    info->Accessors = relation.GetCountAccessors();
    info->EditLocks = relation.GetUseEditLocks() ? 1 : 0;
    return 0;
  }));
}

// The count is capped at INT16_MAX.
int16_t TdbRltnGetCheckCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(CountOf(relation.GetConstraintCount()));
  }));
}

// Check numbers are 1-based for the caller and 0-based in the relation; out of range answers -11
// through CopyNamedDef.
int16_t TdbRltnGetCheckSpec(int16_t rltn, int16_t checkNo, char* name, int32_t nameSize, char* condition,
                            int32_t conditionSize) {
  return CopyNamedDef(
      rltn, name, nameSize, condition, conditionSize,
      [&](TTdbRelation& relation) {
        return checkNo >= 1 && checkNo <= relation.GetConstraintCount() ? relation.GetConstraint(checkNo - 1) : nullptr;
      },
      [](const TTdbCheckDef& check) {
        // A check without a condition object yields an empty text.
        return check.GetCondition() != nullptr ? check.GetCondition()->GetSource() : std::u16string();
      });
}

int16_t TdbRltnGetIntegrityRuleCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(CountOf(relation.GetIntegrityRuleCount()));
  }));
}

// Rule numbers are 1-based here and 0-based in the relation, as for checks.
int16_t TdbRltnGetIntegrityRuleSpec(int16_t rltn, int16_t ruleNo, char* name, int32_t nameSize, char* spec,
                                    int32_t specSize) {
  return CopyNamedDef(
      rltn, name, nameSize, spec, specSize,
      [&](TTdbRelation& relation) {
        return ruleNo >= 1 && ruleNo <= relation.GetIntegrityRuleCount() ? relation.GetIntegrityRule(ruleNo - 1)
                                                                         : nullptr;
      },
      RuleText);
}

// Any nonzero `active` switches edit locks on.
int16_t TdbRltnActivateEditLocks(int16_t rltn, int32_t active) {
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    relation.ActivateEditLocks(active != 0);
    return 0;
  }));
}

int16_t TdbRltnRestructure(int16_t rltn, const TdbFieldSpec* fields, int16_t fieldCount, int16_t level,
                           int32_t encryptionMethod, const char* password) {
  return Short(WithRelation(rltn, kRestructureFailed, [&](TTdbLocalSession& session, TTdbRltnIdx, TTdbRelation& relation) {
    auto* table = dynamic_cast<TTdbBaseTable*>(&relation);
    // Only stored tables can be restructured, and a null or empty field list is answered -21
    // before any ALTER is built.
    if (table == nullptr || fields == nullptr || fieldCount <= 0) return int32_t(kRestructureFailed);
    std::u16string alter;
    int32_t result = RestructureText(*table, std::span(fields, size_t(fieldCount)), level,
                                     TdwEncryptionMethod(encryptionMethod), FromC(password), alter);
    // An unsupported column records error 187 and answers -21.
    if (result < 0) return RecordUnsupported(session, result);
    // When nothing changes, the procedure succeeds without running a statement.
    if (alter.empty()) return int32_t(0);
    // The ALTER runs as an ordinary statement of the session. The first failing step among
    // SetText, Prepare and Execute ends the sequence and answers -21.
    TTdbStatement statement(session.GetCatalog(), session.GetServices());
    result = statement.SetText(alter);
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    return result < 0 ? int32_t(kRestructureFailed) : int32_t(0);
  }));
}

int16_t TdbRltnGetMasterLink(int16_t rltn, int16_t masterRltn, char* link, int32_t size) {
  ToC(std::string_view(), link, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    TTdbCatalog& catalog = session.GetCatalog();
    const auto masterIdx = TTdbRltnIdx(TRelationList::GetRltnIdx(masterRltn));
    // The master must be a valid handle of the same session; any other answers -17.
    if (masterRltn <= 0 || TRelationList::GetSessionHandle(masterRltn) != session.GetHandle() ||
        !catalog.IsValidRltnIdx(masterIdx))
      return int32_t(kRelationInvalid);
    // The model as it stands with the master as its root; put back afterwards.
    TTdbAdlModel& model = catalog.GetAdlModel();
    // GetNode is asked with the master set as primary, and the previous primary is put back before
    // the result is used.
    const TTdbRltnIdx primary = model.GetPrimaryRltnIdx();
    model.SetPrimaryRltnIdx(masterIdx);
    const TTdbAdlNode node = model.GetNode(rltnIdx);
    model.SetPrimaryRltnIdx(primary);
    // Answers 0 when the relation is not a direct child of the master or has no linking columns;
    // otherwise it answers 1 with the link text.
    if (node.Parent != masterIdx || node.OwnColumns.empty()) return int32_t(0);
    TTdbStaticLink found;
    // Left holds the child's own columns and Right the master's matching columns.
    found.Left = {rltnIdx, node.OwnColumns};
    found.Right = {masterIdx, node.ParentColumns};
    ToC(model.ListLink(found), link, size);
    return int32_t(1);
  }));
}

// Each generated procedure first checks the handle through WithRelation, then records error 187
// naming itself and answers -19. Its parameters beyond the handle are unnamed and unused.
TDB_RLTN_NOT_AVAILABLE(TdbRltnGetFulltextIndexSpec, int16_t, char*, int32_t)
TDB_RLTN_NOT_AVAILABLE(TdbRltnFullTextIndexGetIndexNames, char*, int32_t)
TDB_RLTN_NOT_AVAILABLE(TdbRltnFullTextIndexGetRelationNames, const char*, char*, int32_t)
TDB_RLTN_NOT_AVAILABLE(TdbRltnCreateFullTextIndex, const char*, const char*, int32_t, const char*)
TDB_RLTN_NOT_AVAILABLE(TdbRltnCreateFullTextIndex2, const char*, const char*, const char*, const char*)
TDB_RLTN_NOT_AVAILABLE(TdbRltnRefreshFullTextIndex, const char*)
TDB_RLTN_NOT_AVAILABLE(TdbRltnDeleteFulltextIndex, const char*)
#undef TDB_RLTN_NOT_AVAILABLE

// No parameters besides the handle: outside the macro.
int16_t TdbRltnGetFullTextIndexCount(int16_t rltn) {
  // Records error 187 and answers -19 once the handle has passed, like the generated procedures
  // above.
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession& session, TTdbRltnIdx, TTdbRelation&) {
    return int32_t(RecordNotAvailable(session.GetServices(), "TdbRltnGetFullTextIndexCount"));
  }));
}

}  // extern "C"
