// The process-wide handle tables of the call interface and the dispatch with
// which every procedure begins.
//
// A procedure classifies its handle as local (served here by an engine object),
// remote (a session of another kind, that is a server's: answered -107 until a
// server client exists) or invalid (answered with the family's code), clears the
// session's last error so that a failure never carries an earlier, unrelated
// message, runs its body, and turns whatever the body throws into a result code:
// an engine error is recorded in the session and answered with the procedure's
// code, a lack of memory with -2, any other exception is recorded as error 123
// and answered with -102. Nothing escapes a procedure.
//
// Ownership and threads: a THandleTable owns its objects; it may be used from
// any thread (every operation holds its mutex), while the work on one object is
// done by the thread that owns its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCall.h"
#include "TdbSession.h"

namespace tdb::call {

constexpr int16_t kSessionInvalid = -105;
constexpr int16_t kRelationInvalid = -17;
constexpr int16_t kTableInvalid = -101;
constexpr int16_t kStatementInvalid = -104;
constexpr int16_t kOutOfMemory = -2;
constexpr int16_t kEngineError = -100;
constexpr int16_t kException = -102;
constexpr int16_t kNotSupportedRemotely = -107;
constexpr int16_t kNoServer = -108;
constexpr int16_t kErrException = 123;
// What a procedure answers when this build lacks the engine part behind it.
constexpr int16_t kNotAvailable = -19;
constexpr int16_t kErrFeatureNotSupported = 187;
constexpr int16_t kErrTooManyTables = 94;  // the session's relation slots are all taken
// Local table and statement handles are below this; the rest are a server's.
constexpr int32_t kRemoteHandleBase = 256;
constexpr size_t kMaxLocalHandles = 255;

// Objects numbered 1 to a capacity, the lowest free number first, each with the
// session handle it belongs to.
template <class T>
class THandleTable {
 public:
  explicit THandleTable(size_t capacity) : FCapacity(capacity) {}

  // The new handle, or 0 when every number is taken.
  int16_t Add(std::unique_ptr<T> object, int16_t sessHdl) {
    std::lock_guard guard(FSync);
    for (size_t i = 0; i < FEntries.size(); ++i) {
      if (!FEntries[i].Object) {
        FEntries[i] = {std::move(object), sessHdl};
        return int16_t(i + 1);
      }
    }
    if (FEntries.size() >= FCapacity) return 0;
    FEntries.push_back({std::move(object), sessHdl});
    return int16_t(FEntries.size());
  }
  // nullptr for a number not in use.
  T* Get(int32_t handle) {
    std::lock_guard guard(FSync);
    return InUse(handle) ? FEntries[size_t(handle - 1)].Object.get() : nullptr;
  }
  int16_t SessionOf(int32_t handle) {
    std::lock_guard guard(FSync);
    return InUse(handle) ? FEntries[size_t(handle - 1)].Session : int16_t(0);
  }
  // Empties the number and hands its object over (nullptr when not in use).
  std::unique_ptr<T> Take(int32_t handle) {
    std::lock_guard guard(FSync);
    if (!InUse(handle)) return nullptr;
    return std::move(FEntries[size_t(handle - 1)].Object);
  }
  // The handles of a session's objects, lowest first.
  std::vector<int16_t> HandlesOf(int16_t sessHdl) {
    std::lock_guard guard(FSync);
    std::vector<int16_t> handles;
    for (size_t i = 0; i < FEntries.size(); ++i) {
      if (FEntries[i].Object && FEntries[i].Session == sessHdl) handles.push_back(int16_t(i + 1));
    }
    return handles;
  }

 private:
  struct TEntry {
    std::unique_ptr<T> Object;
    int16_t Session = 0;
  };
  bool InUse(int32_t handle) const {
    return handle >= 1 && size_t(handle) <= FEntries.size() && FEntries[size_t(handle - 1)].Object;
  }

  std::mutex FSync;
  size_t FCapacity;
  std::vector<TEntry> FEntries;
};

// What a handle leads to.
enum class THandleClass : uint8_t { Local, Remote, Invalid };

// The local session of `sessHdl` (nullptr for a remote or invalid one).
THandleClass ClassifySession(int32_t sessHdl, TTdbLocalSession*& local);
// The session of a table or statement handle of `kRemoteHandleBase` and above:
// Remote when it is a server's session, else Invalid.
THandleClass ClassifyRemoteHandle(int32_t handle);

// The local session of `sessHdl`, or nullptr with the code to answer: -105 for
// an invalid handle, -107 for a server's session.
TTdbLocalSession* FindLocalSession(int32_t sessHdl, int16_t& code);

// Records an exception that is not an engine error and answers its code.
int16_t RecordForeign(TTdbServices& services, const char* what);
// Records that this build lacks the engine part behind `procedure` (error 187
// naming it) and answers kNotAvailable.
int16_t RecordNotAvailable(TTdbServices& services, const char* procedure);

// Runs `body` at the procedure boundary: an engine error is recorded and answered
// with `engineCode` (0: the negated engine code), see the top of this file.
template <class TBody>
auto Shield(TTdbServices& services, int16_t engineCode, TBody&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const ETdbEngine& e) {
    int16_t recorded = services.SetLastError(e);
    return engineCode != 0 ? engineCode : recorded;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& e) {
    return RecordForeign(services, e.what());
  } catch (...) {
    return RecordForeign(services, "unknown");
  }
}

// The dispatch of a session procedure: invalid -105, remote -107, else `body`
// (given the local session) under Shield, the last error cleared first.
template <class TBody>
auto WithSession(int32_t sessHdl, int16_t engineCode, TBody&& body) -> decltype(body(std::declval<TTdbLocalSession&>())) {
  int16_t code = 0;
  TTdbLocalSession* session = FindLocalSession(sessHdl, code);
  if (session == nullptr) return code;
  session->GetServices().ClearLastError();
  return Shield(session->GetServices(), engineCode, [&] { return body(*session); });
}

// The dispatch of a relation procedure: an invalid handle or session -17, a
// server's session -107, else `body` (session, relation index, relation) under
// Shield, the last error cleared first.
template <class TBody>
int32_t WithRelation(int32_t rltnHdl, int16_t engineCode, TBody&& body) {
  if (rltnHdl <= 0) return kRelationInvalid;
  int32_t sessHdl = TRelationList::GetSessionHandle(rltnHdl);
  auto rltnIdx = TTdbRltnIdx(TRelationList::GetRltnIdx(rltnHdl));
  int16_t code = 0;
  TTdbLocalSession* session = FindLocalSession(sessHdl, code);
  if (session == nullptr) return code == kSessionInvalid ? kRelationInvalid : code;
  TTdbCatalog& catalog = session->GetCatalog();
  if (!catalog.IsValidRltnIdx(rltnIdx)) return kRelationInvalid;
  session->GetServices().ClearLastError();
  return Shield(session->GetServices(), engineCode,
                [&]() -> int32_t { return body(*session, rltnIdx, *catalog.GetRelation(rltnIdx)); });
}

// Text conversions at the boundary: a NULL pointer is an empty text; a text
// copied out is cut at a character boundary to fit `size` bytes with its NUL.
std::u16string FromC(const char* text);
void ToC(std::u16string_view text, char* buffer, int32_t size);
void ToC(std::string_view utf8, char* buffer, int32_t size);

// Closing what a session holds, in the order its database is closed: its
// statements, then its cursors.
void DeleteSessionStatements(int16_t sessHdl);
void DeleteSessionCursors(int16_t sessHdl);
// Fills `desc` (when given) with index `indexNo` of the relation: the number,
// or -16 when the relation has no such index.
int16_t DescribeIndex(TTdbRelation& relation, int16_t indexNo, TdbIndexDesc* desc);
// A cursor named `name` on a relation of the session, opened and put into the
// cursor slot table: its table handle, or -2 when every slot is taken.
int16_t CreateCursor(TTdbLocalSession& session, TTdbRltnIdx rltnIdx, std::u16string name);

}  // namespace tdb::call
