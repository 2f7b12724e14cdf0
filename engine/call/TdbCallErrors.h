// Result codes of the call interface and the exceptions a caller raises from them.
//
// The code table pairs each negative code of the call interface with its text
// (the first pair, "Unknown error", answers codes the table does not hold). On the
// caller's side, RaiseEngineError and RaiseExpressionError turn a negative result
// into an exception whose message joins the caller's context, the code's text and
// the session's last engine error, read through TdbSessGetLastError.
//
// Ownership and threads: the table is constant; the raise routines hold nothing
// and may be called from any thread that may use the session handle.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "TdbCommon.h"

namespace tdb {

struct TEngErrorPair {
  int16_t Code;
  const char* Message;
};

// The 67 pairs in their order.
std::span<const TEngErrorPair> EngErrorMessages();
// The text of the first pair with `code`, else that of the first pair.
const char* EngErrorMessage(int16_t code);

// The database error of the data-access layer: a message and nothing more.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// A failure of an engine call: the call interface's code and the engine's own
// error code from the session's last-error record (0 if none).
class EZazuzEVError : public EDatabaseError {
 public:
  EZazuzEVError(std::u16string message, int16_t tdbError, int16_t reason)
      : EDatabaseError(std::move(message)), FTdbError(tdbError), FReason(reason) {}
  int16_t GetTdbError() const { return FTdbError; }
  int16_t GetReason() const { return FReason; }

 private:
  int16_t FTdbError;
  int16_t FReason;
};

// A failed expression or filter: the text, its line up to the error and the
// engine's message.
class EZazuzEVExpressionError : public EZazuzEVError {
 public:
  EZazuzEVExpressionError(std::u16string message, int16_t tdbError, int16_t reason, std::u16string expression,
                          std::u16string errorLine, std::u16string errorReason)
      : EZazuzEVError(std::move(message), tdbError, reason),
        FExpression(std::move(expression)),
        FErrorLine(std::move(errorLine)),
        FErrorReason(std::move(errorReason)) {}
  const std::u16string& GetExpression() const { return FExpression; }
  const std::u16string& GetErrorLine() const { return FErrorLine; }
  const std::u16string& GetErrorReason() const { return FErrorReason; }

 private:
  std::u16string FExpression;
  std::u16string FErrorLine;
  std::u16string FErrorReason;
};

// What a session reports as its last error: the negated engine code and message.
struct TLastError {
  int16_t Reason = 0;
  std::u16string Message;
};
// Asks a session for its last error; the default asks the call interface.
using TLastErrorSource = std::function<TLastError(int16_t sessHdl)>;
TLastError QueryLastError(int16_t sessHdl);

// Raises EDatabaseError or EZazuzEVError for `code`. Codes that say the session
// or the connection is gone (-101, -104, -105, -106, -107, -108, -203) do not ask
// the session. -102 shows the recorded cause, since its own text alone tells the
// user nothing about what failed.
[[noreturn]] void RaiseEngineError(int16_t sessHdl, std::u16string_view context, int16_t code,
                                   const TLastErrorSource& lastError = QueryLastError);
// Raises EZazuzEVExpressionError for a failed expression: the code's text, the
// expression, "Hinter" and the erroneous line up to the error position, the
// engine's message, on lines of their own.
[[noreturn]] void RaiseExpressionError(int16_t sessHdl, std::u16string_view expression, int16_t code);
// Raises through RaiseEngineError when `result` is negative; `context` is the
// text already formatted by the caller.
inline void CheckEngineResult(int32_t result, int16_t sessHdl, std::u16string_view context) {
  if (result < 0) RaiseEngineError(sessHdl, context, int16_t(result));
}

}  // namespace tdb
