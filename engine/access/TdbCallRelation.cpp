// The relation family of the call interface: the open tables of a session's
// catalogue, named by relation handles ((session - 1) * 256 + relation index).
// Relies on the catalogue and the relation's index operations.
#include "TdbCall.h"
#include "TdbCallHandles.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int16_t kIndexMissing = -16;
constexpr int16_t kInvalidIndexDefinition = -18;
constexpr int16_t kCannotDeleteIndex = -48;
constexpr int16_t kCannotCloseRelation = -49;

int16_t Short(int32_t result) { return int16_t(result); }

}  // namespace

extern "C" {

int16_t TdbRltnClose(int16_t rltn) {
  return Short(WithRelation(rltn, kCannotCloseRelation, [](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    int16_t result = session.GetCatalog().TryCloseRelation(rltnIdx, true, true);
    return int32_t(result < 0 ? kCannotCloseRelation : 0);
  }));
}

int16_t TdbRltnGetRelationTableName(int16_t rltn, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    ToC(relation.GetName(), name, size);
    return 0;
  }));
}

int32_t TdbRltnGetRecordCount(int16_t rltn) {
  return WithRelation(rltn, kEngineError,
                      [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) { return relation.GetRecordCount(); });
}

int16_t TdbRltnGetNumFields(int16_t rltn) {
  return Short(WithRelation(rltn, kEngineError, [](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    return int32_t(relation.GetColumnCount());
  }));
}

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
    if (indexNo < relation.GetFirstIndexNo() || indexNo > relation.GetLastIndexNo()) return int32_t(kIndexMissing);
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
    if (file == nullptr) return int32_t(kIndexMissing);
    ToC(file->GetName(), name, size);
    return int32_t(indexNo);
  }));
}

int16_t TdbRltnCreateIndex(int16_t rltn, const char* indexName, const char* spec, int32_t unique) {
  return Short(WithRelation(rltn, kInvalidIndexDefinition, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t result = relation.CreateIndex(FromC(indexName), FromC(spec), unique != 0, 0, {});
    return int32_t(result < 0 ? kInvalidIndexDefinition : result);
  }));
}

int16_t TdbRltnDeleteIndex(int16_t rltn, const char* indexName) {
  return Short(WithRelation(rltn, kCannotDeleteIndex, [&](TTdbLocalSession&, TTdbRltnIdx, TTdbRelation& relation) {
    int16_t indexNo = relation.GetIndexNo(FromC(indexName));
    if (indexNo < 0) return int32_t(kIndexMissing);
    if (relation.CheckDeleteIndex(TTdbIndexNo(indexNo)) < 0) return int32_t(kCannotDeleteIndex);
    return int32_t(relation.RemoveInd(TTdbIndexNo(indexNo)) < 0 ? kCannotDeleteIndex : 0);
  }));
}

}  // extern "C"
