// `tdb cipher`: enciphers or deciphers stdin to stdout with a page cipher, unit by
// unit as the storage layers do (each unit on its own, the last one possibly shorter).
// Used to inspect stored units and to cross-check the ciphers with other tools.
#include <iostream>
#include <ostream>
#include <vector>

#include "TdbCommon.h"
#include "TdbTool.h"
#include "dwCrypt.h"

namespace tdbtool {

namespace {

// The options the command accepts. The "unit" range shown to the user is the one Run passes to
// IntValue together with kMaxUnit, so the two must be changed together.
const TOption kOptions[] = {
    {"method", 'm', "METHOD", "none, fast, blowfish or rijndael"},
    {"password", 'p', "PASSWORD", "the password (required except for none)"},
    {"unit", 'u', "N", "bytes per unit, 1 to 268435456 (default 8192)"},
};

// The largest --unit, 2^28 bytes. Run allocates one buffer of exactly one unit, so this also caps
// the memory used. It keeps every count below INT32_MAX, which makes the int32_t casts in the
// cipher calls exact.
constexpr int64_t kMaxUnit = 268435456;

// An exact, case-sensitive match on the --method text. Anything else, "Fast" included, is a usage
// error rather than a runtime failure.
tdb::TdwEncryptionMethod ParseMethod(const std::string& name) {
  if (name == "none") return tdb::emNone;
  if (name == "fast") return tdb::emFast;
  if (name == "blowfish") return tdb::emBlowfish;
  if (name == "rijndael") return tdb::emRijndael;
  throw TUsageError("--method: " + name + " is not one of none, fast, blowfish, rijndael");
}

// Reads up to `buffer.size()` bytes; fewer only at the end of the input.
size_t ReadUnit(std::istream& in, std::vector<char>& buffer) {
  // At the end of input, read sets eofbit and failbit but gcount still reports the bytes it got.
  // The next call then returns 0, which ends the loop in Run.
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  return static_cast<size_t>(in.gcount());
}

// Every argument is checked before any input is read. A usage error therefore never leaves partial
// output on stdout.
int Run(const TArgs& args, std::ostream& out, std::ostream& err) {
  const std::string& direction = args.Positionals().at(0);
  if (direction != "encrypt" && direction != "decrypt")
    throw TUsageError("expected encrypt or decrypt, got " + direction);
  const auto methodName = args.Value("method");
  if (!methodName) throw TUsageError("--method is required");
  const auto method = ParseMethod(*methodName);
  const auto password = args.Value("password");
  // With "none" the password may be left out; SetKey then gets an empty UTF-16 string.
  if (method != tdb::emNone && (!password || password->empty()))
    throw TUsageError("--password is required for this method");
  // Without --unit, units are 8192 bytes.
  const auto unit = args.IntValue("unit", 1, kMaxUnit).value_or(8192);

  tdb::TdwCryptor cryptor;
  cryptor.SetEncryptionMethod(method);
  cryptor.SetKey(tdb::TdbUtf8ToUtf16(password.value_or("")));
  // A password that yields no cipher is a runtime failure with its own message, not a usage error.
  if (!cryptor.Initialize()) {
    err << "tdb cipher: no cipher can be built from this password\n";
    return kExitFailure;
  }
  tdb::TTdbEncryption& cipher = *cryptor.GetEncryption();
  const bool encrypt = direction == "encrypt";

  std::vector<char> buffer(static_cast<size_t>(unit));
  // Each unit is ciphered in place and on its own, with no state carried between calls that this
  // loop supplies. With unit 8192, a 20000-byte input is processed as 8192, 8192 and 3616 bytes.
  for (size_t count; (count = ReadUnit(std::cin, buffer)) > 0;) {
    if (encrypt) cipher.EncryptBlock(buffer.data(), static_cast<int32_t>(count));
    else cipher.DecryptBlock(buffer.data(), static_cast<int32_t>(count));
    // Output is checked after every unit, so a closed pipe stops the run before more input is
    // consumed.
    out.write(buffer.data(), static_cast<std::streamsize>(count));
    if (!out) {
      err << "tdb cipher: cannot write the output\n";
      return kExitFailure;
    }
  }
  // The loop always ends with eof or fail set. Only bad() marks a real read error.
  if (std::cin.bad()) {
    err << "tdb cipher: cannot read the input\n";
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

// A namespace-scope const has internal linkage; this extern declaration gives CmdCipher external
// linkage so other translation units can name it.
extern const TCommand CmdCipher;
const TCommand CmdCipher = {
    .Name = "cipher",
    .Summary = "encipher or decipher stdin to stdout unit by unit with a page cipher",
    .Synopsis = "encrypt|decrypt --method METHOD [--password PASSWORD] [--unit N]",
    .Description =
        "Each N-byte unit of the input (the last may be shorter) is processed on its own,\n"
        "as tables, memo and blob files and index tiles are stored. The block ciphers are\n"
        "keyed with the MD5 of the password's UTF-16LE code units; the fast cipher with\n"
        "the password's key hash.",
    .Options = kOptions,
    .MinPositionals = 1,
    .MaxPositionals = 1,
    .Run = Run,
};

}  // namespace tdbtool
