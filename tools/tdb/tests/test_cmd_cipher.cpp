// `tdb cipher` as a separate process: units are processed on their own exactly as the
// storage layers do, both directions invert each other, and bad arguments are usage
// errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TdbCommon.h"
#include "dwCrypt.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Only the exit status and stdout are kept; Run sends stderr to /dev/null.
struct TRun {
  int Status = -1;
  Bytes Out;
};

class CipherCommand : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tdbcipherXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    FDir = dir;
  }
  void TearDown() override { fs::remove_all(FDir); }

  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `tdb` (or another program) with `input` on stdin.
  TRun Run(const std::vector<std::string>& args, const Bytes& input, const char* program = TDB_TOOL_PATH) {
    // execvp searches PATH, so "openssl" can be given as the program; a failed exec exits 127, and
    // a death by signal reads as -1.
    const std::string in = FDir + "/in", out = FDir + "/out";
    std::ofstream(in, std::ios::binary) << input;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(in.c_str(), "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
          !std::freopen("/dev/null", "w", stderr))
        ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(program, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
  }

  std::string FDir;
};

// A fixed seed, so every call gives the same bytes and a shorter call gives a prefix of a longer
// one.
Bytes RandomBytes(size_t n) {
  std::mt19937 gen(11);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen());
  return b;
}

TEST_F(CipherCommand, ProcessesEachUnitOnItsOwnAndInverts) {
  // 1037 bytes in units of 100 make ten full units and a 37-byte tail, so the short last unit is
  // checked too.
  const Bytes plain = RandomBytes(1037);
  const std::pair<const char*, tdb::TdwEncryptionMethod> methods[] = {
      {"none", tdb::emNone}, {"fast", tdb::emFast}, {"blowfish", tdb::emBlowfish}, {"rijndael", tdb::emRijndael}};
  for (const auto& [method, code] : methods) {
    const std::vector<std::string> options = {"--method", method, "--password", "Pelx4Vumbra7Q", "--unit", "100"};
    std::vector<std::string> encrypt = {"cipher", "encrypt"}, decrypt = {"cipher", "decrypt"};
    encrypt.insert(encrypt.end(), options.begin(), options.end());
    decrypt.insert(decrypt.end(), options.begin(), options.end());
    const TRun enciphered = Run(encrypt, plain);
    ASSERT_EQ(enciphered.Status, 0) << method;
    // Each method keeps the length, so no padding is added.
    ASSERT_EQ(enciphered.Out.size(), plain.size()) << method;

    // The same units enciphered in this process, one call per unit.
    tdb::TdwCryptor cryptor;
    cryptor.SetEncryptionMethod(code);
    cryptor.SetKey(u"Pelx4Vumbra7Q");
    ASSERT_TRUE(cryptor.Initialize());
    Bytes expected = plain;
    // pos runs 0, 100, ..., 1000; the last call gets min(100, 37) = 37 bytes.
    for (size_t pos = 0; pos < expected.size(); pos += 100)
      cryptor.GetEncryption()->EncryptBlock(expected.data() + pos, static_cast<int32_t>(std::min<size_t>(100, expected.size() - pos)));
    EXPECT_EQ(enciphered.Out, expected) << method;

    const TRun deciphered = Run(decrypt, enciphered.Out);
    EXPECT_EQ(deciphered.Status, 0) << method;
    EXPECT_EQ(deciphered.Out, plain) << method;
  }
  // Empty input still gives empty output.
  EXPECT_EQ(Run({"cipher", "encrypt", "--method", "rijndael", "--password", "x"}, "").Out, "");
}

TEST_F(CipherCommand, RijndaelUnitsAreChainedBlocksFromTheSameStart) {
  // Two 32-byte units: each equals AES-128-CBC from the same initial value, as the
  // openssl tool computes it.
  const Bytes plain = RandomBytes(64);
  const TRun ours = Run({"cipher", "encrypt", "-m", "rijndael", "-p", "pw", "-u", "32"}, plain);
  ASSERT_EQ(ours.Status, 0);
  // The key is the digest of the password; the initial value is then what openssl makes of 16 zero
  // bytes under that key in ECB mode.
  const auto key = tdb::KeyDigest(u"pw");
  std::string keyHex;
  // Two lowercase hex digits per byte, high half first: byte 0x3c gives "3c".
  for (unsigned char c : key) keyHex += "0123456789abcdef"[c >> 4], keyHex += "0123456789abcdef"[c & 15];
  const TRun iv = Run({"enc", "-aes-128-ecb", "-nopad", "-K", keyHex}, Bytes(16, '\0'), "openssl");
  // Any non-zero status, including 127 from a failed exec, skips the test.
  if (iv.Status != 0) GTEST_SKIP() << "openssl is missing";
  std::string ivHex;
  for (unsigned char c : iv.Out) ivHex += "0123456789abcdef"[c >> 4], ivHex += "0123456789abcdef"[c & 15];
  Bytes expected;
  // Each 32-byte unit goes through its own openssl run, so the chain restarts from the same
  // initial value at each unit.
  for (size_t pos : {0, 32})
    expected += Run({"enc", "-aes-128-cbc", "-nopad", "-K", keyHex, "-iv", ivHex}, plain.substr(pos, 32), "openssl").Out;
  EXPECT_EQ(ours.Out, expected);
}

TEST_F(CipherCommand, BadArgumentsAreUsageErrors) {
  // Each case must exit 2: no method, an unknown direction, an unknown method, fast with no or an
  // empty password, unit 0 or not a number, and an extra positional.
  const std::vector<std::vector<std::string>> cases = {
      {"cipher", "encrypt"},
      {"cipher", "sideways", "--method", "none"},
      {"cipher", "encrypt", "--method", "rot13", "--password", "x"},
      {"cipher", "encrypt", "--method", "fast"},
      {"cipher", "encrypt", "--method", "fast", "--password", ""},
      {"cipher", "encrypt", "--method", "none", "--unit", "0"},
      {"cipher", "encrypt", "--method", "none", "--unit", "x"},
      {"cipher", "decrypt", "--method", "none", "extra"},
  };
  for (const auto& args : cases) EXPECT_EQ(Run(args, "abc").Status, 2) << args.back();
  // With method none no password is needed, and the bytes pass through unchanged.
  EXPECT_EQ(Run({"cipher", "encrypt", "--method", "none"}, "abc").Out, "abc");
}

}  // namespace
