// The relation family of the call interface: the open tables of a session's
// catalogue, named by relation handles ((session - 1) * 256 + relation index).
// Relies on the catalogue and the relation's index operations.
#include <algorithm>

#include "TdbAdlModel.h"
#include "TdbBaseTable.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"

using namespace tdb;
using namespace tdb::call;

namespace {

// The negative result codes of the relation family, each one that TdbErrorText has a text for; the
// engine's own error behind a failure stays in the session's last-error record.
constexpr int16_t kNoSuchItem = -11;
constexpr int16_t kIndexMissing = -16;
constexpr int16_t kIndexNotAvailable = -32;
constexpr int16_t kInvalidIndexDefinition = -18;
constexpr int16_t kCannotDeleteIndex = -48;
constexpr int16_t kCannotCloseRelation = -49;
constexpr int16_t kBufferTooSmall = -103;

// Plain narrowing with no clamping, so a value above 32767 would wrap to a negative code; CountOf
// is the clamping form used for counts.
int16_t Short(int32_t result) { return int16_t(result); }

// Caps a count at INT16_MAX so that it can never read as a failure code: 40000 gives 32767, 12
// stays 12; a negative count passes through unchanged.
int16_t CountOf(int32_t count) { return int16_t(std::min<int32_t>(count, INT16_MAX)); }

// The index files the relation has, with their numbers.
template <class TVisit>
void ForEachIndex(TTdbRelation& relation, TVisit visit) {
  // Every number from GetFirstIndexNo to GetLastIndexNo inclusive is tried, and numbers without an
  // index file are skipped, so the numbers handed to `visit` can have gaps; when first exceeds
  // last nothing is visited.
  for (int16_t no = relation.GetFirstIndexNo(); no <= relation.GetLastIndexNo(); ++no) {
    if (IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no))) visit(no, *file);
  }
}

// Three actions get their own SQL words; every other action value falls to "NO ACTION".
const char16_t* ActionText(TTdbReferentialAction action) {
  switch (action) {
    case traSetNull: return u"SET NULL";
    case traSetDefault: return u"SET DEFAULT";
    case traCascade: return u"CASCADE";
    default: return u"NO ACTION";
  }
}

// Joins one side of the rule with ", ": `parent` true takes the referenced table's columns, false
// the rule's own; columns a and b give "a, b", and zero columns give an empty string.
std::u16string JoinNames(const TTdbForeignKeyDef& rule, bool parent) {
  std::u16string names;
  for (int32_t i = 0; i < rule.ColumnCount(); ++i) {
    if (i > 0) names += u", ";
    names += parent ? rule.GetParentColumnName(i) : rule.GetColumnName(i);
  }
  return names;
}

// Builds e.g. "FOREIGN KEY (a, b) REFERENCES T (x, y) ON UPDATE CASCADE ON DELETE NO ACTION" from
// the rule's columns, parent table and two actions.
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
  // Both buffers are emptied before the handle is checked, so an invalid handle or a missing
  // definition leaves empty texts rather than whatever the caller's buffers held.
  ToC(std::string_view(), name, nameSize);
  ToC(std::string_view(), text, textSize);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    const auto* def = find(relation);
    // The number was outside the list or named nothing; the name and text buffers stay empty.
    if (def == nullptr) return int32_t(kNoSuchItem);
    ToC(def->GetName(), name, nameSize);
    ToC(describe(*def), text, textSize);
    return 0;
  }));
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

// Applies the same range and null-file checks as TdbRltnGetIndexName, so a number inside the range
// with no index file also gives -16. A null `desc` turns this into an existence test that answers
// the number alone.
int16_t DescribeIndex(TTdbRelation& relation, int16_t indexNo, TdbIndexDesc* desc) {
  if (indexNo < relation.GetFirstIndexNo() || indexNo > relation.GetLastIndexNo()) return kIndexMissing;
  IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
  if (file == nullptr) return kIndexMissing;
  if (desc == nullptr) return indexNo;
  const TTdbSortDef& definition = file->GetIndexDef();
  ToC(file->GetName(), desc->Name, int32_t(sizeof desc->Name));
  // The column list is rendered by the relation from the index's sort definition and is cut to the
  // size of Spec, like the name above it.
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

// kCannotCloseRelation is both the code handed to WithRelation and the answer for any negative
// TryCloseRelation result, so the engine's own result is not passed back to the caller.
int16_t TdbRltnClose(int16_t rltn) {
  return Short(WithRelation(rltn, kCannotCloseRelation, [](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    int16_t result = session.GetCatalog().TryCloseRelation(rltnIdx, true, true);
    return int32_t(result < 0 ? kCannotCloseRelation : 0);
  }));
}

// The buffer is emptied first, so an invalid handle yields an empty name.
int16_t TdbRltnGetRelationTableName(int16_t rltn, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    ToC(relation.GetName(), name, size);
    return 0;
  }));
}

// The 32-bit count goes back without Short, so a relation with more than 32767 records is not
// taken for a failure.
int32_t TdbRltnGetRecordCount(int16_t rltn) {
  return WithRelation(rltn, kEngineError,
                      [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) { return relation.GetRecordCount(); });
}

int16_t TdbRltnGetNumFields(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(relation.GetColumnCount());
  }));
}

// Only numbers that have an index file are counted, so the count can be smaller than last minus
// first plus one.
int16_t TdbRltnGetIndexCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int32_t count = 0;
    for (int16_t no = relation.GetFirstIndexNo(); no <= relation.GetLastIndexNo(); ++no) {
      if (relation.GetIndexFile(TTdbIndexNo(no)) != nullptr) ++count;
    }
    return count;
  }));
}

int16_t TdbRltnGetIndexName(int16_t rltn, int16_t indexNo, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    // The range is checked before GetIndexFile is asked, so an out-of-range number never reaches
    // the relation; on success the answer is the number itself.
    if (indexNo < relation.GetFirstIndexNo() || indexNo > relation.GetLastIndexNo()) return int32_t(kIndexMissing);
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
    if (file == nullptr) return int32_t(kIndexMissing);
    ToC(file->GetName(), name, size);
    return int32_t(indexNo);
  }));
}

// `unique` is treated as a flag, any nonzero value asking for a unique index; every negative
// engine result becomes -18, and a success answers the new index's number.
int16_t TdbRltnCreateIndex(int16_t rltn, const char* indexName, const char* spec, int32_t unique) {
  return Short(WithRelation(rltn, kInvalidIndexDefinition, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t result = relation.CreateIndex(FromC(indexName), FromC(spec), unique != 0, 0, {});
    return int32_t(result < 0 ? kInvalidIndexDefinition : result);
  }));
}

int16_t TdbRltnDeleteIndex(int16_t rltn, const char* indexName) {
  return Short(WithRelation(rltn, kCannotDeleteIndex, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    // An unknown name gives -16 before anything else; CheckDeleteIndex then runs first, so an
    // index the relation refuses to drop is never passed to RemoveInd. A refusal and a failed
    // removal both give -48.
    int16_t indexNo = relation.GetIndexNo(FromC(indexName));
    if (indexNo < 0) return int32_t(kIndexMissing);
    if (relation.CheckDeleteIndex(TTdbIndexNo(indexNo)) < 0) return int32_t(kCannotDeleteIndex);
    return int32_t(relation.RemoveInd(TTdbIndexNo(indexNo)) < 0 ? kCannotDeleteIndex : 0);
  }));
}

// Reads GetStdName, where TdbRltnGetRelationTableName reads GetName; the buffer is emptied first
// as in that procedure.
int16_t TdbRltnGetName(int16_t rltn, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    ToC(relation.GetStdName(), name, size);
    return 0;
  }));
}

int16_t TdbRltnGetParentRltn(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    TTdbCatalog& catalog = session.GetCatalog();
    TTdbRltnIdx parent = catalog.GetAdlModel().GetParent(rltnIdx);
    // 0 means no parent: the parent index must be positive and still valid in the catalogue before
    // it is turned into a handle, so a parent that has been closed also gives 0.
    return parent > 0 && catalog.IsValidRltnIdx(parent) ? catalog.CalcRltnHdl(parent) : 0;
  }));
}

int16_t TdbRltnIsAdlRltn(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    // The visitor accepts any ADL column, so the answer is 1 when ForEachAdlColumn reports true
    // for it and 0 otherwise.
    return int32_t(ForEachAdlColumn(relation, [](int16_t, TTdbAdlColumnDef&) { return true; }) ? 1 : 0);
  }));
}

// Another name for TdbRltnGetRecordCount, with the same 32-bit result.
int32_t TdbRltnRecordCount(int16_t rltn) { return TdbRltnGetRecordCount(rltn); }

int16_t TdbRltnGetIndexNames(int16_t rltn, char* names, int32_t size) {
  ToC(std::string_view(), names, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    std::u16string joined;
    int32_t count = 0;
    ForEachIndex(relation, [&](int16_t, IRelationIndexFile& file) {
      // Each name is followed by "\n", the last included, so the text for indexes A and B is
      // "A\nB\n".
      joined.append(file.GetName()).append(u"\n");
      ++count;
    });
    ToC(joined, names, size);
    // The count covers every index found, even when the joined text was cut to fit `size`.
    return int32_t(CountOf(count));
  }));
}

int16_t TdbRltnGetIndexDesc(int16_t rltn, int16_t indexNo, TdbIndexDesc* desc) {
  // The description is zeroed before the handle check, so every failure leaves an all-zero
  // structure behind.
  if (desc != nullptr) *desc = {};
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(DescribeIndex(relation, indexNo, desc));
  }));
}

int16_t TdbRltnRefreshIndex(int16_t rltn, const char* indexName) {
  return Short(WithRelation(rltn, kIndexNotAvailable, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t indexNo = relation.GetIndexNo(FromC(indexName));
    if (indexNo < 0) return int32_t(kIndexMissing);
    // Rebuilds the named index's file with the relation's current capacity; an unknown name gives
    // -16 and an engine failure gives -32.
    int16_t result = relation.ErzeugeIndexFile(TTdbIndexNo(indexNo), relation.GetCapacity(), false, {});
    return int32_t(result < 0 ? kIndexNotAvailable : 0);
  }));
}

int16_t TdbRltnGetTableInfo(int16_t rltn, TdbTableInfo* info) {
  // Zeroed first as with the index description; a null `info` still has its handle checked and
  // then answers -103.
  if (info != nullptr) *info = {};
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    if (info == nullptr) return int32_t(kBufferTooSmall);
    info->Level = relation.GetLevel();
    info->ColumnCount = relation.GetColumnCount();
    info->IndexCount = relation.GetIndexCount();
    info->Capacity = relation.GetCapacity();
    info->RecordSize = relation.GetRecordSize();
    info->RecordCount = relation.GetRecordCount();
    // The encryption method and the collation are read only from relations that are TTdbBaseTable
    // objects; for any other relation they keep their zeroed values.
    if (auto* stored = dynamic_cast<TTdbBaseTable*>(&relation)) {
      info->EncryptionMethod = int32_t(stored->GetCryptor().GetEncryptionMethod());
      ToC(stored->GetCollationName(), info->Collation, int32_t(sizeof info->Collation));
    }
    return 0;
  }));
}

int16_t TdbRltnGetInfo(int16_t rltn, TdbRltnInfo* info) {
  // Zeroed before the handle check; each boolean property is stored as 1 or 0, and a null `info`
  // answers -103.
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

int16_t TdbRltnGetCheckCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(CountOf(relation.GetConstraintCount()));
  }));
}

int16_t TdbRltnGetCheckSpec(int16_t rltn, int16_t checkNo, char* name, int32_t nameSize, char* condition,
                            int32_t conditionSize) {
  return CopyNamedDef(
      rltn, name, nameSize, condition, conditionSize,
      [&](TTdbRelation& relation) {
        // Check numbers count from 1 and are turned into the 0-based index that GetConstraint
        // takes; 0 or a number above the count gives -11.
        return checkNo >= 1 && checkNo <= relation.GetConstraintCount() ? relation.GetConstraint(checkNo - 1) : nullptr;
      },
      [](const TTdbCheckDef& check) {
        // A check without a condition object is reported with an empty condition text.
        return check.GetCondition() != nullptr ? check.GetCondition()->GetSource() : std::u16string();
      });
}

int16_t TdbRltnGetIntegrityRuleCount(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(CountOf(relation.GetIntegrityRuleCount()));
  }));
}

int16_t TdbRltnGetIntegrityRuleSpec(int16_t rltn, int16_t ruleNo, char* name, int32_t nameSize, char* spec,
                                    int32_t specSize) {
  return CopyNamedDef(
      rltn, name, nameSize, spec, specSize,
      [&](TTdbRelation& relation) {
        // Rule numbers count from 1, exactly as check numbers do; the text is built by RuleText.
        return ruleNo >= 1 && ruleNo <= relation.GetIntegrityRuleCount() ? relation.GetIntegrityRule(ruleNo - 1)
                                                                         : nullptr;
      },
      RuleText);
}

int16_t TdbRltnActivateEditLocks(int16_t rltn, int32_t active) {
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    // Any nonzero `active` switches edit locks on; once the handle is valid the answer is always
    // 0.
    relation.ActivateEditLocks(active != 0);
    return 0;
  }));
}

// Each expansion checks its relation handle and then answers whatever RecordNotAvailable gives for
// the procedure's own name and the session's services; the remaining parameters are unnamed and
// never read.
TDB_RLTN_NOT_AVAILABLE(TdbRltnRestructure, const TdbFieldSpec*, int16_t, int16_t, int32_t, const char*)
TDB_RLTN_NOT_AVAILABLE(TdbRltnGetMasterLink, char*, int32_t)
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
  // Has the same body as the macro's expansion, with the procedure's name written out for
  // RecordNotAvailable.
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession& session, TTdbRltnIdx, TTdbRelation&) {
    return int32_t(RecordNotAvailable(session.GetServices(), "TdbRltnGetFullTextIndexCount"));
  }));
}

}  // extern "C"
