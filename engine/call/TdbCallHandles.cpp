// Dispatch of handles to local and remote sessions, and the text conversions of
// the call interface's boundary. Relies on the process-wide session list.
#include "TdbCallHandles.h"

#include <cstring>

namespace tdb::call {

// Session handles run from 1 to TSessionList::MaxSessions; a handle outside that range, or a free
// slot, is Invalid. A listed session that is not a TTdbLocalSession counts as Remote, and `local`
// is set only for Local.
THandleClass ClassifySession(int32_t sessHdl, TTdbLocalSession*& local) {
  local = nullptr;
  if (sessHdl < 1 || sessHdl > TSessionList::MaxSessions) return THandleClass::Invalid;
  TTdbSession* session = TSessionList::Instance().GetSession(int16_t(sessHdl));
  if (session == nullptr) return THandleClass::Invalid;
  local = dynamic_cast<TTdbLocalSession*>(session);
  return local != nullptr ? THandleClass::Local : THandleClass::Remote;
}

THandleClass ClassifyRemoteHandle(int32_t handle) {
  TTdbLocalSession* local = nullptr;
  // A table or statement handle carries its session as handle / 256; for example, 770 / 256 = 3.
  // Only a remote session makes the handle Remote, while a local or absent one makes it Invalid.
  return ClassifySession(handle / kRemoteHandleBase, local) == THandleClass::Remote ? THandleClass::Remote
                                                                                       : THandleClass::Invalid;
}

TTdbLocalSession* FindLocalSession(int32_t sessHdl, int16_t& code) {
  TTdbLocalSession* local = nullptr;
  THandleClass kind = ClassifySession(sessHdl, local);
  // The code is set on every call, even when a local session is found, and is meaningful only when
  // nullptr comes back.
  code = kind == THandleClass::Remote ? kNotSupportedRemotely : kSessionInvalid;
  return local;
}

int16_t RecordForeign(TTdbServices& services, const char* what) {
  services.SetLastError(kErrException, {TdbFormatArg(what)});
  return kException;
}

int16_t RecordNotAvailable(TTdbServices& services, const char* procedure) {
  services.SetLastError(kErrFeatureNotSupported, {TdbFormatArg(procedure)});
  return kNotAvailable;
}

std::u16string FromC(const char* text) { return text == nullptr ? std::u16string() : TdbUtf8ToUtf16(text); }

void ToC(std::string_view utf8, char* buffer, int32_t size) {
  // A null buffer or a non-positive size writes nothing, not even a NUL.
  if (buffer == nullptr || size <= 0) return;
  // One byte is kept for the NUL: size 5 copies at most 4 bytes before the cut-back.
  size_t length = std::min(utf8.size(), size_t(size - 1));
  // Do not end inside a character: step back over continuation bytes.
  if (length < utf8.size()) {
    while (length > 0 && (uint8_t(utf8[length]) & 0xC0) == 0x80) --length;
  }
  if (length > 0) std::memcpy(buffer, utf8.data(), length);
  buffer[length] = '\0';
}

void ToC(std::u16string_view text, char* buffer, int32_t size) { ToC(TdbUtf16ToUtf8(text), buffer, size); }

}  // namespace tdb::call
