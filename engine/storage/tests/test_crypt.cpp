// Page ciphers: round trips over the whole unit range, the block ciphers checked
// against the openssl command-line tool (an implementation independent of the one we
// link), the fast cipher and the key hash against values computed by an independent
// script, and the cryptor's method rules.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "TdbCommon.h"
#include "dwCrypt.h"

namespace tdb {
namespace {

using Bytes = std::vector<unsigned char>;

// Fills n bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each 32-bit
// draw. The same (n, seed) pair always gives the same bytes, so a test can rebuild a plaintext
// after decryption instead of keeping a copy.
Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

// Lower-case hex, two digits per byte, high nibble first; for example, byte 0x3A becomes "3a". The
// result is used as openssl's -K and -iv operands.
std::string Hex(std::span<const unsigned char> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// Runs the openssl tool on `input`; returns its output, or nothing when the tool or
// the cipher is unavailable.
std::optional<Bytes> Openssl(const std::string& args, const Bytes& input) {
  // The directory name carries the process id, so concurrent test processes use separate in/out
  // files. The directory is removed before returning, whether or not the command succeeded.
  const auto dir = std::filesystem::temp_directory_path() / ("crypt_ossl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in", out = dir / "out";
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before openssl reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  // "dgst" takes its input as an operand, "enc" as an option.
  const std::string inputArg = args.starts_with("dgst") ? " " + in.string() : " -in " + in.string();
  // stderr is discarded, so a missing tool or an unknown cipher shows only as a nonzero exit
  // status.
  const std::string command = "openssl " + args + " -out " + out.string() + inputArg + " 2>/dev/null";
  const int status = std::system(command.c_str());
  std::optional<Bytes> result;
  // std::system returns the wait status, which is zero only when the shell ran and openssl exited
  // with 0. Any other status leaves the result empty, and callers treat that as "unavailable".
  if (status == 0) {
    std::ifstream file(out, std::ios::binary);
    result = Bytes(std::istreambuf_iterator<char>(file), {});
  }
  std::filesystem::remove_all(dir);
  return result;
}

Bytes Utf16Le(std::u16string_view text) {
  Bytes b;
  for (char16_t c : text) b.insert(b.end(), {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)});
  return b;
}

// Builds the cipher through the cryptor's public order: method, then key, then CreateEncryption.
// The result is null when the cryptor refuses the key, which some tests check.
std::unique_ptr<TTdbEncryption> MakeCipher(TdwEncryptionMethod method, std::u16string key) {
  TdwCryptor cryptor;
  cryptor.SetEncryptionMethod(method);
  cryptor.SetKey(key);
  return cryptor.CreateEncryption();
}

// Takes the data by value and enciphers that copy in place, so the caller's plaintext stays intact
// for comparison.
Bytes Encrypted(TTdbEncryption& cipher, Bytes data) {
  cipher.EncryptBlock(data.data(), static_cast<int32_t>(data.size()));
  return data;
}

// ---------------------------------------------------------------------------

TEST(Crypt, EveryCipherRoundTripsEveryUnitSize) {
  // A set lets the edge list and the stride list overlap without repeats. The sizes cover every
  // length from 1 to 40, lengths around powers of two, and every 997th length from 41 up to 65535.
  std::set<size_t> sizes;
  for (size_t n = 1; n <= 40; ++n) sizes.insert(n);
  for (size_t edge : {63, 64, 65, 127, 128, 129, 4000, 4095, 4096, 4097, 8191, 8192, 8193, 32767, 32768, 65534, 65535, 100000})
    sizes.insert(edge);
  for (size_t n = 41; n <= 65535; n += 997) sizes.insert(n);

  // Each case uses a prefix of this one source, which is long enough for the largest size, 100000.
  const Bytes source = RandomBytes(100000, 7);
  for (auto method : {emNone, emProtection, emClassic1, emClassic5, emFast, emBlowfish, emRijndael}) {
    auto cipher = MakeCipher(method, u"Pelx4Vumbra7Q;4711");
    ASSERT_TRUE(cipher) << int(method);
    for (size_t n : sizes) {
      const Bytes plain(source.begin(), source.begin() + n);
      Bytes data = Encrypted(*cipher, plain);
      // Going by the enum's order, only emClassic1 and the methods after it must change the data.
      // Units under 8 bytes are not checked, since a short ciphertext can equal its plaintext by
      // chance.
      if (method >= emClassic1 && n >= 8) {
        EXPECT_NE(data, plain) << int(method) << " size " << n;
      }
      // Decryption must restore the exact bytes for every length, including lengths that are not a
      // multiple of any block size.
      cipher->DecryptBlock(data.data(), static_cast<int32_t>(n));
      ASSERT_EQ(data, plain) << int(method) << " size " << n;
    }
  }
}

TEST(Crypt, UnitsAreIndependentAndKeyed) {
  const Bytes plain = RandomBytes(100, 3);
  for (auto method : {emFast, emBlowfish, emRijndael}) {
    auto a = MakeCipher(method, u"alpha");
    auto b = MakeCipher(method, u"beta");
    const Bytes first = Encrypted(*a, plain);
    // If the cipher carried chaining state from one call to the next, this 77-byte unit would
    // change the next encryption of `plain`.
    Encrypted(*a, RandomBytes(77, 4));  // no state carries over between units
    EXPECT_EQ(Encrypted(*a, plain), first) << int(method);
    // A freshly built cipher with the same key must match, so the output depends only on the
    // method, the key and the data.
    EXPECT_EQ(Encrypted(*MakeCipher(method, u"alpha"), plain), first) << int(method);
    EXPECT_NE(Encrypted(*b, plain), first) << int(method);
  }
}

// Several units enciphered together (side by side for the chained ciphers, in groups
// of up to eight) come out as each would alone, whatever their count and size, and
// decipher one by one.
TEST(Crypt, UnitsEncipheredTogetherMatchUnitsEncipheredAlone) {
  for (auto method : {emFast, emBlowfish, emRijndael}) {
    auto cipher = MakeCipher(method, u"Pelx4Vumbra7Q");
    for (size_t size : {size_t{1}, size_t{13}, size_t{16}, size_t{37}, size_t{512}, size_t{4100}}) {
      for (size_t count : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{19}}) {
        std::vector<Bytes> units, alone;
        std::vector<void*> pointers;
        for (size_t i = 0; i < count; ++i) {
          units.push_back(RandomBytes(size, static_cast<unsigned>(size * 31 + i)));
          // The reference ciphertexts are computed one unit at a time before the batch call
          // modifies `units`.
          alone.push_back(Encrypted(*cipher, units.back()));
        }
        for (Bytes& unit : units) pointers.push_back(unit.data());
        // Enciphers every unit in place through the pointer list. Counts of 1, 3, 8, 9 and 19
        // cover a single unit, a partial group, one full group of eight, and several groups with a
        // remainder (19 = 8 + 8 + 3).
        cipher->EncryptBlocks(pointers, static_cast<int32_t>(size));
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(units[i], alone[i]) << int(method) << " size " << size << ", unit " << i << " of " << count;
          // Per-unit decryption must undo the batched encryption.
          cipher->DecryptBlock(units[i].data(), static_cast<int32_t>(size));
          EXPECT_EQ(units[i], RandomBytes(size, static_cast<unsigned>(size * 31 + i)));
        }
      }
    }
  }
}

TEST(Crypt, KeyDigestIsMd5OfUtf16Le) {
  // The last character is above 0xFF, so the high byte of each code unit must reach the digest.
  const std::u16string key = u"Pelx4Vumbra7Q\u0151";
  // -binary makes openssl write the raw 16-byte MD5, directly comparable to KeyDigest's bytes.
  auto md5 = Openssl("dgst -md5 -binary", Utf16Le(key));
  ASSERT_TRUE(md5) << "openssl is missing";
  const auto digest = KeyDigest(key);
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), *md5);
}

// The block ciphers against openssl: whole blocks are plain CBC with IV = E(0); a
// partial tail is the plaintext XOR E(last chaining value).
struct OpensslCase {
  TdwEncryptionMethod Method;
  // openssl arguments for the CBC mode of the cipher.
  const char* Cbc;
  // openssl arguments for ECB mode, used to compute a single-block encryption E(x) with no
  // chaining.
  const char* Ecb;
  // Cipher block size in bytes.
  size_t Block;
};

class BlockCipherVersusOpenssl : public testing::TestWithParam<OpensslCase> {};

TEST_P(BlockCipherVersusOpenssl, MatchesIndependentComputation) {
  const OpensslCase c = GetParam();
  const std::u16string password = u"Pelx4Vumbra7Q";
  const auto key = KeyDigest(password);
  const std::string keyHex = Hex(key);
  // The IV is E(0): one zero block through ECB under the key digest, with -nopad keeping the
  // output to exactly one block. If openssl cannot do this, the case is skipped rather than
  // failed.
  const auto iv = Openssl(std::string(c.Ecb) + " -nopad -K " + keyHex, Bytes(c.Block, 0));
  if (!iv) GTEST_SKIP() << "openssl cannot run " << c.Ecb << " here";
  auto cipher = MakeCipher(c.Method, password);

  // Whole blocks only, for example 512 × 16 = 8192 bytes for Rijndael. With no tail, the result
  // must equal plain CBC.
  for (size_t whole : {size_t{2}, size_t{256}, size_t{512}}) {
    const Bytes plain = RandomBytes(whole * c.Block, static_cast<unsigned>(whole));
    const auto expected = Openssl(std::string(c.Cbc) + " -nopad -K " + keyHex + " -iv " + Hex(*iv), plain);
    ASSERT_TRUE(expected);
    EXPECT_EQ(Encrypted(*cipher, plain), *expected) << whole << " blocks";
  }

  // 13 bytes: for Rijndael only a tail, for Blowfish one chained block and a tail.
  const Bytes plain = RandomBytes(13, 99);
  // Bytes covered by whole blocks: 13 / 16 × 16 = 0 for Rijndael, and 13 / 8 × 8 = 8 for Blowfish.
  const size_t chained = 13 / c.Block * c.Block;
  Bytes expected;
  // The chaining value starts as the IV. After any whole blocks, it becomes their last ciphertext
  // block.
  Bytes chain = *iv;
  if (chained > 0) {
    expected = *Openssl(std::string(c.Cbc) + " -nopad -K " + keyHex + " -iv " + Hex(*iv),
                        Bytes(plain.begin(), plain.begin() + chained));
    chain.assign(expected.end() - c.Block, expected.end());
  }
  // The keystream for the tail is E(chain). Only its first 13 − chained bytes are used: 13 for
  // Rijndael, 5 for Blowfish.
  const Bytes pad = *Openssl(std::string(c.Ecb) + " -nopad -K " + keyHex, chain);
  for (size_t i = chained; i < 13; ++i) expected.push_back(plain[i] ^ pad[i - chained]);
  EXPECT_EQ(Encrypted(*cipher, plain), expected);
}

// openssl lists Blowfish under its legacy provider. Naming the default provider as well keeps the
// standard algorithms loaded. The lambda gives each case a readable test name.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, BlockCipherVersusOpenssl,
    testing::Values(OpensslCase{emRijndael, "enc -aes-128-cbc", "enc -aes-128-ecb", 16},
                    OpensslCase{emBlowfish, "enc -provider legacy -provider default -bf-cbc",
                                "enc -provider legacy -provider default -bf-ecb", 8}),
    [](const auto& info) { return info.param.Method == emRijndael ? "Rijndael" : "Blowfish"; });

// Golden values from an independent script written from the algorithm's description.
TEST(Crypt, KeyHashAndFastCipherMatchReferenceValues) {
  // The cases cover the empty key, growth by one character, swapped character order, and a code
  // unit above 0xFF.
  EXPECT_EQ(HashKeyString(u""), 0x7D2813DFu);
  EXPECT_EQ(HashKeyString(u"a"), 0xDF7D8913u);
  EXPECT_EQ(HashKeyString(u"ab"), 0x75DF7D89u);
  EXPECT_EQ(HashKeyString(u"ba"), 0x74DF7D8Au);
  EXPECT_EQ(HashKeyString(u"Pelx4Vumbra7Q"), 0x229A6042u);
  EXPECT_EQ(HashKeyString(u"\u0150"), 0xDF7E7813u);

  // Built straight from a 32-bit key, bypassing the cryptor; the input is the bytes 0 to 31.
  TTdbFastEncryption fast(0x12345678);
  Bytes data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  const Bytes expected = {0x95, 0x35, 0x11, 0xF3, 0xB5, 0x8E, 0x68, 0x0E, 0xFC, 0xBE, 0xFA,
                          0x37, 0x16, 0xE7, 0x80, 0x07, 0x0D, 0x42, 0xD0, 0x76, 0x95, 0x43,
                          0x05, 0x93, 0xFD, 0x6F, 0x10, 0xE3, 0x6B, 0x9A, 0x11, 0x8E};
  EXPECT_EQ(Encrypted(fast, data), expected);
  // The fast method keys the cipher with the hash of the whole password.
  EXPECT_EQ(Encrypted(*MakeCipher(emFast, u"Pelx4Vumbra7Q"), Bytes{0, 1, 2, 3, 4}),
            (Bytes{0x40, 0xBC, 0xC2, 0x3C, 0x52}));
}

TEST(Crypt, IsCorrectEncryptionComparesCiphers) {
  struct Case {
    TdwEncryptionMethod Mine;
    std::u16string MyKey;
    TdwEncryptionMethod Theirs;
    std::u16string TheirKey;
    bool Same;
  };
  // Some pairs are expected to match across methods. emFast with "pw" and emClassic5 with "x;pw"
  // both key the fast cipher with the hash of "pw", as ClassicKeysAndPasswords checks. emNone is
  // expected to match emProtection.
  const Case cases[] = {
      {emBlowfish, u"pw", emBlowfish, u"pw", true},   {emBlowfish, u"pw", emRijndael, u"pw", false},
      {emBlowfish, u"pw1", emBlowfish, u"pw2", false}, {emRijndael, u"pw", emRijndael, u"pw", true},
      {emFast, u"pw", emFast, u"pw", true},           {emFast, u"pw", emClassic5, u"x;pw", true},
      {emNone, u"", emProtection, u"pw", true},       {emFast, u"pw", emNone, u"", false},
  };
  for (const Case& c : cases) {
    TdwCryptor mine;
    mine.SetEncryptionMethod(c.Mine);
    mine.SetKey(c.MyKey);
    // `mine` must hold a cipher before comparing, and Initialize is what builds it.
    ASSERT_TRUE(mine.Initialize());
    auto theirs = MakeCipher(c.Theirs, c.TheirKey);
    EXPECT_EQ(mine.IsCorrectEncryption(theirs.get()), c.Same) << int(c.Mine) << " vs " << int(c.Theirs);
  }
}

TEST(Crypt, ClassicKeysAndPasswords) {
  struct Case {
    std::u16string Key;
    std::optional<uint32_t> Code;
  };
  // Code parsing rules. Decimal is accepted, and " -5" wraps to 0xFFFFFFFB. "$" and "0x" mark hex,
  // and "x1" is read as hex 1. 2147483647 is the largest accepted decimal value. Overflow,
  // trailing characters or spaces, an empty code and a missing semicolon are all rejected.
  const Case cases[] = {
      {u"abc;123", 123u},  {u"abc; -5", static_cast<uint32_t>(-5)}, {u"abc;$1F", 0x1Fu},
      {u"abc;0xFFFFFFFF", 0xFFFFFFFFu}, {u"abc;2147483647", 2147483647u},
      {u"abc;x1", 0x1u},   {u"abc;1x", std::nullopt},  {u"abc;", std::nullopt},
      {u"abc;2147483648", std::nullopt}, {u"abc;12 ", std::nullopt}, {u"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cipher = MakeCipher(emClassic1, c.Key);
    // A valid classic-1 key yields a fast cipher keyed with the parsed code. For an invalid key,
    // the cast gives null.
    auto* fast = dynamic_cast<TTdbFastEncryption*>(cipher.get());
    EXPECT_EQ(fast != nullptr, c.Code.has_value()) << std::string(c.Key.begin(), c.Key.end());
    if (fast && c.Code) {
      EXPECT_EQ(fast->GetKey(), *c.Code);
    }
  }
  // Classic-5 keys the fast cipher with the hash of the text after the semicolon.
  auto classic5 = MakeCipher(emClassic5, u"name;secret");
  EXPECT_EQ(dynamic_cast<TTdbFastEncryption&>(*classic5).GetKey(), HashKeyString(u"secret"));
  // Without a semicolon the whole key counts, so different passwords differ.
  EXPECT_EQ(dynamic_cast<TTdbFastEncryption&>(*MakeCipher(emClassic5, u"secret")).GetKey(),
            HashKeyString(u"secret"));
  EXPECT_NE(dynamic_cast<TTdbFastEncryption&>(*MakeCipher(emClassic5, u"other")).GetKey(),
            HashKeyString(u"secret"));

  // Methods that need a key build nothing without one; emNone needs none.
  for (auto method : {emProtection, emClassic1, emClassic5, emFast, emBlowfish, emRijndael}) {
    TdwCryptor cryptor;
    cryptor.SetEncryptionMethod(method);
    EXPECT_FALSE(cryptor.CreateEncryption());
    EXPECT_FALSE(cryptor.Initialize());
    EXPECT_EQ(cryptor.GetEncryption(), nullptr);
  }
  // A cryptor with neither a method nor a key set still initialises and holds a cipher.
  TdwCryptor none;
  EXPECT_TRUE(none.Initialize());
  EXPECT_NE(none.GetEncryption(), nullptr);
  // A failed initialisation keeps no cipher of an earlier key.
  TdwCryptor rekeyed;
  rekeyed.SetEncryptionMethod(emRijndael);
  rekeyed.SetKey(u"old");
  ASSERT_TRUE(rekeyed.Initialize());
  // The empty key must fail and also drop the Rijndael cipher built from "old", so nothing keeps
  // encrypting under the stale key.
  rekeyed.SetKey(u"");
  EXPECT_FALSE(rekeyed.Initialize());
  EXPECT_EQ(rekeyed.GetEncryption(), nullptr);
  rekeyed.SetEncryptionMethod(emClassic1);
  rekeyed.SetKey(u"pw;notanumber");
  EXPECT_FALSE(rekeyed.Initialize());
  EXPECT_EQ(rekeyed.GetEncryption(), nullptr);

  // Only the part before the semicolon counts, cut to ten characters. Classic-1 upper-cases it
  // ("VERYLONGPA"), protection keeps it as typed, and Rijndael has no password.
  TdwCryptor cryptor;
  cryptor.SetKey(u"verylongpassword;42");
  cryptor.SetEncryptionMethod(emClassic1);
  EXPECT_EQ(cryptor.GetPassword(), u"VERYLONGPA");
  cryptor.SetEncryptionMethod(emProtection);
  EXPECT_EQ(cryptor.GetPassword(), u"verylongpa");
  cryptor.SetEncryptionMethod(emRijndael);
  EXPECT_EQ(cryptor.GetPassword(), u"");
  // Without a semicolon the key is not a valid classic key, so GetPassword throws instead of
  // returning.
  cryptor.SetKey(u"nokey");
  cryptor.SetEncryptionMethod(emClassic1);
  EXPECT_FALSE(cryptor.CanBeClassic());
  try {
    cryptor.GetPassword();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), u"Invalid Key");
  }
  cryptor.SetKey(u";123");
  EXPECT_FALSE(cryptor.CanBeClassic());  // the semicolon must follow a first character
}

TEST(Crypt, ScrambledFormIsReversedComplement) {
  // Each unit is complemented and the order reversed. 'c' (0x63) becomes 0x9C and comes first,
  // then 'b' becomes 0x9D and 'a' becomes 0x9E.
  EXPECT_EQ(ScramblePassword(std::string_view("abc")), "\x9C\x9D\x9E");
  EXPECT_EQ(ScramblePassword(std::u16string_view(u"ab\u0151")), (std::u16string{0xFEAE, 0xFF9D, 0xFF9E}));
  // Both steps undo themselves, so scrambling twice returns the original, including the empty
  // string.
  for (std::u16string text : {u"", u"x", u"_en:rj_", u"Jelsz\u00f3 \u0151"})
    EXPECT_EQ(ScramblePassword(std::u16string_view(ScramblePassword(std::u16string_view(text)))), text);
}

TEST(Crypt, MethodChoiceFromTableHeader) {
  struct Case {
    int16_t Level;
    std::u16string Field;  // unscrambled password field
    std::u16string Key;
    TdwEncryptionMethod Method;
    bool Accepted;
  };
  // An empty field gives no encryption, and the "_en:xx_" markers select the block or fast
  // ciphers. At level 4 a protection password must match exactly, while level 3 ignores case. At
  // level 3, a field equal to the upper-cased part before the semicolon selects classic-1.
  const Case cases[] = {
      {3, u"", u"anything", emNone, true},
      {3, u"_en:bf_", u"x", emBlowfish, true},
      {4, u"_en:rj_", u"x", emRijndael, true},
      {2, u"_en:td_", u"x", emFast, true},
      {4, u"Secret", u"Secret", emProtection, true},
      {4, u"SECRET", u"Secret", emProtection, false},
      {3, u"SECRET", u"Secret", emProtection, true},
      {3, u"ABC", u"abc;123", emClassic1, true},
      {3, u"ABD", u"abc;123", emClassic1, false},
      {4, u"abc;123", u"abc;123", emProtection, true},
  };
  for (const Case& c : cases) {
    TdwCryptor cryptor;
    cryptor.SetKey(c.Key);
    EXPECT_EQ(cryptor.SelectFromPasswordField(c.Level, c.Field), c.Accepted) << c.Level;
    // Rejected rows still report the method the field selected.
    EXPECT_EQ(cryptor.GetEncryptionMethod(), c.Method) << c.Level;
    if (c.Accepted && c.Method != emNone) {
      // What the table writes back reads back as the same method and password.
      TdwCryptor reopened;
      reopened.SetKey(c.Key);
      // PasswordField writes the field for that level, and reading it back must select the same
      // method.
      EXPECT_TRUE(reopened.SelectFromPasswordField(c.Level, cryptor.PasswordField(c.Level)));
      EXPECT_EQ(reopened.GetEncryptionMethod(), c.Method);
    }
  }

  // Level 5 and above: the method byte, top bit ignored; a method that needs a key
  // fails without one.
  TdwCryptor noKey;
  // Byte 5 selects Blowfish, but the selection fails because no key is set.
  EXPECT_FALSE(noKey.SelectFromMethodByte(5));
  EXPECT_EQ(noKey.GetEncryptionMethod(), emBlowfish);
  TdwCryptor keyed;
  keyed.SetKey(u"pw");
  // The top bit is ignored, so 0x86 reads as 6, which selects Rijndael.
  EXPECT_TRUE(keyed.SelectFromMethodByte(0x86));
  EXPECT_EQ(keyed.GetEncryptionMethod(), emRijndael);
  EXPECT_TRUE(keyed.SelectFromMethodByte(0));
  EXPECT_EQ(keyed.GetEncryptionMethod(), emNone);
  for (auto method : {emNone, emProtection, emClassic5, emFast, emBlowfish, emRijndael})
    EXPECT_EQ(MethodFromStoredByte(StoredByteFromMethod(method)), method);
  // Classic-1 is stored as the classic-5 byte and reads back as classic-5. In the other enum it
  // maps to temClassic.
  EXPECT_EQ(MethodFromStoredByte(StoredByteFromMethod(emClassic1)), emClassic5);
  EXPECT_EQ(ToTdbEncryptionMethod(emClassic1), temClassic);
}

TEST(Crypt, BlockCiphersRefuseBadKeySizes) {
  // Each refused key length makes the constructor throw Exception.
  for (size_t size : {0, 3, 7, 60}) {
    const Bytes key(size, 1);
    EXPECT_THROW(TTdbBlowfishEncryption{key}, Exception) << size;
  }
  for (size_t size : {0, 8, 15, 24}) {
    const Bytes key(size, 1);
    EXPECT_THROW(TTdbRijndaelEncryption{key}, Exception) << size;
  }
}

}  // namespace
}  // namespace tdb
