// Page encryption: the fast byte cipher, cipher-block chaining with the partial-block
// tail over nettle's raw AES-128 and Blowfish, key derivation, the scrambled password
// form and the method choice of TdwCryptor. See dwCrypt.h.
#include "dwCrypt.h"

#include <nettle/aes.h>
#include <nettle/blowfish.h>
#include <nettle/md5.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "TdbCommon.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Block ciphers with cipher-block chaining and the partial-block tail.

// One keyed block cipher that enciphers and deciphers whole units.
class TdwBlockCipher {
 public:
  virtual ~TdwBlockCipher() = default;
  virtual size_t BlockSize() const = 0;
  // Electronic-codebook encryption of one block.
  virtual void EncryptOne(unsigned char* Dst, const unsigned char* Src) const = 0;
  // One unit in place, chained from `Initial`.
  virtual void EncryptUnit(const unsigned char* Initial, unsigned char* Data, size_t Size) const = 0;
  // Several independent units of one size, each as EncryptUnit would.
  virtual void EncryptUnits(const unsigned char* Initial, unsigned char* const* Units, size_t Count,
                            size_t Size) const = 0;
  virtual void DecryptUnit(const unsigned char* Initial, unsigned char* Data, size_t Size) const = 0;
};

namespace {

[[noreturn]] void RaiseInvalidKeySize() { throw Exception(u"Invalid key size"); }

// dst := a xor b over one block (dst may be a).
template <size_t N>
void XorBlock(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  uint64_t x[N / 8], y[N / 8];
  std::memcpy(x, a, N);
  std::memcpy(y, b, N);
  for (size_t i = 0; i < N / 8; ++i) x[i] ^= y[i];
  std::memcpy(dst, x, N);
}

void XorBytes(unsigned char* dst, const unsigned char* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] ^= src[i];
}

// The chaining over a raw block cipher `TRaw` with block size `N`. `TRaw` provides
// Encrypt(dst, src, length) and Decrypt(dst, src, length) over whole blocks.
template <class TRaw, size_t N>
class TdwChainedCipher final : public TdwBlockCipher {
 public:
  explicit TdwChainedCipher(std::span<const unsigned char> Key) : FRaw(Key) {}
  size_t BlockSize() const override { return N; }
  void EncryptOne(unsigned char* Dst, const unsigned char* Src) const override { FRaw.Encrypt(Dst, Src, N); }

  void EncryptUnit(const unsigned char* Initial, unsigned char* Data, size_t Size) const override {
    EncryptUnits(Initial, &Data, 1, Size);
  }

  void EncryptUnits(const unsigned char* Initial, unsigned char* const* Units, size_t Count,
                    size_t Size) const override {
    if constexpr (requires { FRaw.EncryptChains(Initial, Units, Count, Size); }) {
      if (FRaw.EncryptChains(Initial, Units, Count, Size)) return;
    }
    for (size_t i = 0; i < Count; ++i) EncryptChain(Initial, Units[i], Size);
  }

  void EncryptChain(const unsigned char* Initial, unsigned char* Data, size_t Size) const {
    const unsigned char* chain = Initial;
    const size_t whole = Size / N * N;
    for (size_t pos = 0; pos < whole; pos += N) {
      XorBlock<N>(Data + pos, Data + pos, chain);
      FRaw.Encrypt(Data + pos, Data + pos, N);
      chain = Data + pos;
    }
    Tail(chain, Data + whole, Size - whole);
  }

  // Blocks are deciphered a chunk at a time in one library call (which lets it
  // interleave them), from the last chunk to the first, so that each block's
  // predecessor is still ciphertext when it is chained. The tail goes first: it
  // needs the last whole block as ciphertext.
  void DecryptUnit(const unsigned char* Initial, unsigned char* Data, size_t Size) const override {
    if constexpr (requires { FRaw.DecryptChain(Initial, Data, Size); }) {
      if (FRaw.DecryptChain(Initial, Data, Size)) return;
    }
    constexpr size_t kChunk = 2048;
    unsigned char plain[kChunk];
    const size_t whole = Size / N * N;
    Tail(whole > 0 ? Data + whole - N : Initial, Data + whole, Size - whole);
    for (size_t end = whole; end > 0;) {
      const size_t start = end > kChunk ? end - kChunk : 0;
      FRaw.Decrypt(plain, Data + start, end - start);
      for (size_t pos = end; pos > start;) {
        pos -= N;
        XorBlock<N>(Data + pos, plain + (pos - start), pos == 0 ? Initial : Data + pos - N);
      }
      end = start;
    }
  }

 private:
  // A final partial block: exclusive or with the encryption of the chaining value,
  // the same step in both directions.
  void Tail(const unsigned char* chain, unsigned char* data, size_t count) const {
    if (count == 0) return;
    unsigned char pad[N];
    FRaw.Encrypt(pad, chain, N);
    XorBytes(data, pad, count);
  }

  TRaw FRaw;
};

#if defined(__x86_64__)
#define TDW_AES_INSTRUCTIONS 1

// AES-128 with the processor's instructions. A chain of the cipher-block chaining
// waits for each block before the next, so a lone chain runs at the latency of the
// rounds; chains of independent units are enciphered side by side, up to eight at a
// time, which keeps the pipeline full. Deciphering needs no such help: the blocks of
// one unit are independent in that direction, and are deciphered eight at a time.
namespace aesni {

constexpr int kRounds = 10;
using TRoundKeys = __m128i[kRounds + 1];

__attribute__((target("aes,sse2"))) __m128i ExpandStep(__m128i Key, __m128i Assist) {
  Assist = _mm_shuffle_epi32(Assist, 0xFF);
  Key = _mm_xor_si128(Key, _mm_slli_si128(Key, 4));
  Key = _mm_xor_si128(Key, _mm_slli_si128(Key, 4));
  Key = _mm_xor_si128(Key, _mm_slli_si128(Key, 4));
  return _mm_xor_si128(Key, Assist);
}

__attribute__((target("aes,sse2"))) void ExpandKey(const unsigned char* Key, TRoundKeys& K) {
  K[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Key));
  K[1] = ExpandStep(K[0], _mm_aeskeygenassist_si128(K[0], 0x01));
  K[2] = ExpandStep(K[1], _mm_aeskeygenassist_si128(K[1], 0x02));
  K[3] = ExpandStep(K[2], _mm_aeskeygenassist_si128(K[2], 0x04));
  K[4] = ExpandStep(K[3], _mm_aeskeygenassist_si128(K[3], 0x08));
  K[5] = ExpandStep(K[4], _mm_aeskeygenassist_si128(K[4], 0x10));
  K[6] = ExpandStep(K[5], _mm_aeskeygenassist_si128(K[5], 0x20));
  K[7] = ExpandStep(K[6], _mm_aeskeygenassist_si128(K[6], 0x40));
  K[8] = ExpandStep(K[7], _mm_aeskeygenassist_si128(K[7], 0x80));
  K[9] = ExpandStep(K[8], _mm_aeskeygenassist_si128(K[8], 0x1B));
  K[10] = ExpandStep(K[9], _mm_aeskeygenassist_si128(K[9], 0x36));
}

#define TDW_AES_INLINE __attribute__((target("aes,sse2"), always_inline)) inline

// One block of every chain I..., each step written out for all chains at once (the
// chaining values stay in registers, the rounds of different chains overlap).
template <size_t... I>
TDW_AES_INLINE void EncryptStep(const TRoundKeys& K, __m128i* chain, unsigned char* const* Units, size_t pos,
                                std::index_sequence<I...>) {
  ((chain[I] = _mm_xor_si128(
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Units[I] + pos)), chain[I]), K[0])),
   ...);
#pragma GCC unroll 9
  for (int r = 1; r < kRounds; ++r) {
    const __m128i k = K[size_t(r)];
    ((chain[I] = _mm_aesenc_si128(chain[I], k)), ...);
  }
  ((chain[I] = _mm_aesenclast_si128(chain[I], K[kRounds])), ...);
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(Units[I] + pos), chain[I]), ...);
}

TDW_AES_INLINE __m128i EncryptOne(const TRoundKeys& K, __m128i block) {
  block = _mm_xor_si128(block, K[0]);
  for (int r = 1; r < kRounds; ++r) block = _mm_aesenc_si128(block, K[size_t(r)]);
  return _mm_aesenclast_si128(block, K[kRounds]);
}

// The chains of Units[0..G) side by side: whole blocks, then the partial tail
// (exclusive or with the encryption of the last chaining value).
template <size_t G>
__attribute__((target("aes,sse2"))) void EncryptGroup(const TRoundKeys& K, const unsigned char* Initial,
                                                      unsigned char* const* Units, size_t Size) {
  __m128i chain[G];
  const __m128i initial = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Initial));
  for (size_t g = 0; g < G; ++g) chain[g] = initial;
  const size_t whole = Size / 16 * 16;
  for (size_t pos = 0; pos < whole; pos += 16) EncryptStep(K, chain, Units, pos, std::make_index_sequence<G>());
  const size_t tail = Size - whole;
  if (tail == 0) return;
  for (size_t g = 0; g < G; ++g) {
    unsigned char pad[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pad), EncryptOne(K, chain[g]));
    XorBytes(Units[g] + whole, pad, tail);
  }
}

template <size_t... G>
void EncryptGroupOf(size_t Count, const TRoundKeys& K, const unsigned char* Initial, unsigned char* const* Units,
                    size_t Size, std::index_sequence<G...>) {
  ((Count == G + 1 ? EncryptGroup<G + 1>(K, Initial, Units, Size) : void()), ...);
}

constexpr size_t kWidth = 8;

void EncryptChains(const TRoundKeys& K, const unsigned char* Initial, unsigned char* const* Units, size_t Count,
                   size_t Size) {
  for (size_t done = 0; done < Count; done += kWidth)
    EncryptGroupOf(std::min(kWidth, Count - done), K, Initial, Units + done, Size,
                   std::make_index_sequence<kWidth>());
}

// Decryption round keys: the encryption keys in reverse order, the inner ones through
// the inverse mix-columns step.
__attribute__((target("aes,sse2"))) void InvertKeys(const TRoundKeys& K, TRoundKeys& D) {
  D[0] = K[kRounds];
  for (int r = 1; r < kRounds; ++r) D[r] = _mm_aesimc_si128(K[kRounds - r]);
  D[kRounds] = K[0];
}

// W blocks of one chain at once: their ciphertexts are all loaded before any plaintext
// is stored, so the unit is deciphered in place; Previous is the ciphertext before the
// first block and becomes the last one's.
template <size_t... I>
TDW_AES_INLINE void DecryptStep(const TRoundKeys& D, unsigned char* Data, __m128i& Previous,
                                std::index_sequence<I...>) {
  constexpr size_t W = sizeof...(I);
  __m128i cipher[W], x[W];
  ((cipher[I] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * I))), ...);
  ((x[I] = _mm_xor_si128(cipher[I], D[0])), ...);
#pragma GCC unroll 9
  for (int r = 1; r < kRounds; ++r) {
    const __m128i k = D[size_t(r)];
    ((x[I] = _mm_aesdec_si128(x[I], k)), ...);
  }
  ((x[I] = _mm_aesdeclast_si128(x[I], D[kRounds])), ...);
  ((_mm_storeu_si128(reinterpret_cast<__m128i*>(Data + 16 * I),
                     _mm_xor_si128(x[I], I == 0 ? Previous : cipher[I == 0 ? 0 : I - 1]))),
   ...);
  Previous = cipher[W - 1];
}

// One unit: the tail first (it needs the last whole block still enciphered), then the
// whole blocks eight at a time.
__attribute__((target("aes,sse2"))) void DecryptChain(const TRoundKeys& K, const TRoundKeys& D,
                                                      const unsigned char* Initial, unsigned char* Data,
                                                      size_t Size) {
  const size_t whole = Size / 16 * 16;
  if (const size_t tail = Size - whole; tail > 0) {
    const __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(whole > 0 ? Data + whole - 16 : Initial));
    unsigned char pad[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pad), EncryptOne(K, chain));
    XorBytes(Data + whole, pad, tail);
  }
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Initial));
  size_t pos = 0;
  for (; pos + 16 * kWidth <= whole; pos += 16 * kWidth)
    DecryptStep(D, Data + pos, previous, std::make_index_sequence<kWidth>());
  for (; pos < whole; pos += 16) DecryptStep(D, Data + pos, previous, std::make_index_sequence<1>());
}

bool Available() {
  static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return available;
}

}  // namespace aesni
#endif

class TRawRijndael {
 public:
  explicit TRawRijndael(std::span<const unsigned char> Key) {
    if (Key.size() != AES128_KEY_SIZE) RaiseInvalidKeySize();
    aes128_set_encrypt_key(&FEncrypt, Key.data());
    aes128_set_decrypt_key(&FDecrypt, Key.data());
#ifdef TDW_AES_INSTRUCTIONS
    FInstructions = aesni::Available();
    if (FInstructions) {
      aesni::ExpandKey(Key.data(), FRoundKeys);
      aesni::InvertKeys(FRoundKeys, FDecryptKeys);
    }
#endif
  }
  // Deciphers a whole unit with the processor's instructions; false where it has none.
  bool DecryptChain(const unsigned char* Initial, unsigned char* Data, size_t Size) const {
#ifdef TDW_AES_INSTRUCTIONS
    if (!FInstructions) return false;
    aesni::DecryptChain(FRoundKeys, FDecryptKeys, Initial, Data, Size);
    return true;
#else
    (void)Initial, (void)Data, (void)Size;
    return false;
#endif
  }
  // Chained encryption of whole units with the processor's instructions; false where
  // it has none (the caller chains over Encrypt then).
  bool EncryptChains(const unsigned char* Initial, unsigned char* const* Units, size_t Count, size_t Size) const {
#ifdef TDW_AES_INSTRUCTIONS
    if (!FInstructions) return false;
    aesni::EncryptChains(FRoundKeys, Initial, Units, Count, Size);
    return true;
#else
    (void)Initial, (void)Units, (void)Count, (void)Size;
    return false;
#endif
  }
  void Encrypt(unsigned char* dst, const unsigned char* src, size_t length) const {
    aes128_encrypt(&FEncrypt, length, dst, src);
  }
  void Decrypt(unsigned char* dst, const unsigned char* src, size_t length) const {
    aes128_decrypt(&FDecrypt, length, dst, src);
  }

 private:
  aes128_ctx FEncrypt;
  aes128_ctx FDecrypt;
#ifdef TDW_AES_INSTRUCTIONS
  aesni::TRoundKeys FRoundKeys{};
  aesni::TRoundKeys FDecryptKeys{};
  bool FInstructions = false;
#endif
};

class TRawBlowfish {
 public:
  explicit TRawBlowfish(std::span<const unsigned char> Key) {
    if (Key.size() % 4 != 0 || Key.size() < BLOWFISH_MIN_KEY_SIZE || Key.size() > BLOWFISH_MAX_KEY_SIZE)
      RaiseInvalidKeySize();
    // A false result only flags a weak key; the context is keyed all the same.
    (void)blowfish_set_key(&FContext, Key.size(), Key.data());
  }
  void Encrypt(unsigned char* dst, const unsigned char* src, size_t length) const {
    blowfish_encrypt(&FContext, length, dst, src);
  }
  void Decrypt(unsigned char* dst, const unsigned char* src, size_t length) const {
    blowfish_decrypt(&FContext, length, dst, src);
  }

 private:
  blowfish_ctx FContext;
};

}  // namespace

TTdbDCPEncryption::TTdbDCPEncryption(std::unique_ptr<TdwBlockCipher> Cipher) : FCipher(std::move(Cipher)) {
  const unsigned char zero[16] = {};
  FCipher->EncryptOne(FInitialValue.data(), zero);
}

TTdbDCPEncryption::~TTdbDCPEncryption() = default;

int32_t TTdbDCPEncryption::GetBlockSize() const { return static_cast<int32_t>(FCipher->BlockSize()); }

void TTdbDCPEncryption::EncryptBlock(void* Data, int32_t Size) {
  if (Size > 0) FCipher->EncryptUnit(FInitialValue.data(), static_cast<unsigned char*>(Data), static_cast<size_t>(Size));
}

void TTdbDCPEncryption::EncryptBlocks(std::span<void* const> Units, int32_t Size) {
  if (Size > 0 && !Units.empty())
    FCipher->EncryptUnits(FInitialValue.data(), reinterpret_cast<unsigned char* const*>(Units.data()), Units.size(),
                          static_cast<size_t>(Size));
}

void TTdbDCPEncryption::DecryptBlock(void* Data, int32_t Size) {
  if (Size > 0) FCipher->DecryptUnit(FInitialValue.data(), static_cast<unsigned char*>(Data), static_cast<size_t>(Size));
}

TTdbBlowfishEncryption::TTdbBlowfishEncryption(std::span<const unsigned char> Key)
    : TTdbDCPEncryption(std::make_unique<TdwChainedCipher<TRawBlowfish, BLOWFISH_BLOCK_SIZE>>(Key)) {}

TTdbRijndaelEncryption::TTdbRijndaelEncryption(std::span<const unsigned char> Key)
    : TTdbDCPEncryption(std::make_unique<TdwChainedCipher<TRawRijndael, AES_BLOCK_SIZE>>(Key)) {}

// ---------------------------------------------------------------------------
// The fast cipher.

namespace {

struct TFastPass {
  uint16_t AddH, AddL, XorL, XorH;
};

// Pass constants; this project's own values (the format is not shared with others).
constexpr TFastPass kPassA{0x36E5, 0x4D6B, 0x0844, 0xB421};
constexpr TFastPass kPassB{0x8251, 0x1C23, 0x16A5, 0x31C7};
constexpr TFastPass kPassC{0x0C88, 0x68B6, 0x111D, 0x10C6};

// The two 16-bit registers of one pass.
class TFastRegisters {
 public:
  TFastRegisters(uint32_t key, const TFastPass& pass)
      : FH(static_cast<uint16_t>(key >> 16)), FL(static_cast<uint16_t>(key)), FPass(pass) {}

  unsigned char Encipher(unsigned char plain) {
    Step();
    const auto cipher = static_cast<unsigned char>(plain + HighH());
    Absorb(cipher);
    return cipher;
  }
  unsigned char Decipher(unsigned char cipher) {
    Step();
    const auto plain = static_cast<unsigned char>(cipher - HighH());
    Absorb(cipher);
    return plain;
  }

 private:
  unsigned HighH() const { return FH >> 8; }

  // The new low byte of L takes in the enciphered byte; the high byte of H takes in
  // the new low byte of L.
  void Absorb(unsigned char cipher) {
    const unsigned lowL = (FL ^ cipher) & 0xFF;
    FL = static_cast<uint16_t>((FL & 0xFF00) | lowL);
    FH = static_cast<uint16_t>(FH ^ (lowL << 8));
  }

  void Step() {
    const uint32_t sumH = uint32_t{FH} + FPass.AddH;
    FH = static_cast<uint16_t>(sumH);
    FL = static_cast<uint16_t>(FL + FPass.AddL + (sumH >> 16));
    const unsigned b = FL >> 15;
    FL = static_cast<uint16_t>(FL << 1);
    const unsigned d = FH & 1;
    FH = static_cast<uint16_t>((b << 15) | (FH >> 1));
    FL = static_cast<uint16_t>((FL & 0xFF00) | ((FL + d) & 0xFF));
    if (std::popcount(static_cast<unsigned>(FL & 0xFF)) % 2 == 0) {
      FL ^= FPass.XorL;
      FH ^= FPass.XorH;
      const unsigned lowH = FH & 0xFF;
      const unsigned highL = FL >> 8;
      FH = static_cast<uint16_t>((FH & 0xFF00) | highL);
      FL = static_cast<uint16_t>((FL & 0x00FF) | (lowH << 8));
      FH = static_cast<uint16_t>((FH >> 1) | (FH << 15));
    }
  }

  uint16_t FH;
  uint16_t FL;
  const TFastPass& FPass;
};

enum class TPassDirection { Forward, Backward };

template <class TByteStep>
void FastPass(unsigned char* p, size_t n, TPassDirection direction, TByteStep step) {
  if (direction == TPassDirection::Forward) {
    for (size_t i = 0; i < n; ++i) p[i] = step(p[i]);
  } else {
    for (size_t i = n; i-- > 0;) p[i] = step(p[i]);
  }
}

void FastEncrypt(uint32_t key, unsigned char* p, size_t n) {
  for (auto [pass, direction] : {std::pair{&kPassA, TPassDirection::Forward},
                                 std::pair{&kPassB, TPassDirection::Backward},
                                 std::pair{&kPassC, TPassDirection::Forward}}) {
    TFastRegisters registers(key, *pass);
    FastPass(p, n, direction, [&](unsigned char c) { return registers.Encipher(c); });
  }
}

void FastDecrypt(uint32_t key, unsigned char* p, size_t n) {
  for (auto [pass, direction] : {std::pair{&kPassC, TPassDirection::Forward},
                                 std::pair{&kPassB, TPassDirection::Backward},
                                 std::pair{&kPassA, TPassDirection::Forward}}) {
    TFastRegisters registers(key, *pass);
    FastPass(p, n, direction, [&](unsigned char c) { return registers.Decipher(c); });
  }
}

}  // namespace

void TTdbFastEncryption::EncryptBlock(void* Data, int32_t Size) {
  if (Size > 0) FastEncrypt(FKey, static_cast<unsigned char*>(Data), static_cast<size_t>(Size));
}

void TTdbFastEncryption::DecryptBlock(void* Data, int32_t Size) {
  if (Size > 0) FastDecrypt(FKey, static_cast<unsigned char*>(Data), static_cast<size_t>(Size));
}

// ---------------------------------------------------------------------------
// Method codes, keys and the scrambled form.

TTdbEncryptionMethod ToTdbEncryptionMethod(TdwEncryptionMethod Method) {
  switch (Method) {
    case emNone: return temNone;
    case emProtection: return temProtection;
    case emClassic1:
    case emClassic5: return temClassic;
    case emFast: return temFastEncrypt;
    case emBlowfish: return temBlowfish;
    case emRijndael: return temRijndael;
  }
  return temNone;
}

TdwEncryptionMethod MethodFromStoredByte(uint8_t Value) {
  switch (Value & 0x7F) {
    case 2: return emProtection;
    case 3: return emClassic5;
    case 4: return emFast;
    case 5: return emBlowfish;
    case 6: return emRijndael;
    default: return emNone;
  }
}

uint8_t StoredByteFromMethod(TdwEncryptionMethod Method) { return ToTdbEncryptionMethod(Method); }

uint32_t HashKeyString(std::u16string_view Key) {
  uint32_t hash = 0x7D2813DF;
  for (size_t i = 0; i < Key.size(); ++i) {
    const uint32_t c = Key[i];
    hash += (i % 2 == 0) ? (c << 16) : c;  // 1-based odd positions are even indexes
    hash = (hash >> 8) | (hash << 24);
  }
  return hash;
}

std::array<unsigned char, 16> KeyDigest(std::u16string_view Key) {
  md5_ctx context;
  md5_init(&context);
  for (char16_t c : Key) {
    const unsigned char le[2] = {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)};
    md5_update(&context, 2, le);
  }
  std::array<unsigned char, 16> digest;
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

std::string ScramblePassword(std::string_view Text) {
  std::string result(Text.rbegin(), Text.rend());
  for (char& c : result) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xFF);
  return result;
}

std::u16string ScramblePassword(std::u16string_view Text) {
  std::u16string result(Text.rbegin(), Text.rend());
  for (char16_t& c : result) c = static_cast<char16_t>(c ^ 0xFFFF);
  return result;
}

// ---------------------------------------------------------------------------
// TdwCryptor.

namespace {

constexpr std::u16string_view kMarkerFast = u"_en:td_";
constexpr std::u16string_view kMarkerBlowfish = u"_en:bf_";
constexpr std::u16string_view kMarkerRijndael = u"_en:rj_";
constexpr size_t kPasswordFieldLength = 10;

std::u16string UpperCaseAscii(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return result;
}

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The platform's string-to-integer conversion: leading blanks, an optional sign, then
// decimal digits or "$"/"0x"/"x" and hexadecimal digits, nothing after them. Decimal
// values must fit a signed 32-bit integer; hexadecimal ones may use all 32 bits.
std::optional<int32_t> StrToInt32(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int base = 10;
  if (i < text.size() && text[i] == u'$') {
    base = 16, ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16, i += 2;
  } else if (i < text.size() && (text[i] == u'x' || text[i] == u'X')) {
    base = 16, ++i;
  }
  if (i == text.size()) return std::nullopt;
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > limit) return std::nullopt;
  }
  const auto bits = static_cast<uint32_t>(negative ? 0 - value : value);
  return static_cast<int32_t>(bits);
}

// The text after the first semicolon of a classic key (empty without one).
std::u16string_view ClassicCode(std::u16string_view key) {
  const size_t pos = key.find(u';');
  return pos == std::u16string_view::npos ? std::u16string_view() : key.substr(pos + 1);
}

}  // namespace

void TdwCryptor::SetEncryptionMethod(TdwEncryptionMethod Value) {
  if (Value != FEncryptionMethod) FEncryptionMethod = Value;
}

void TdwCryptor::SetKey(const std::u16string& Value) {
  if (Value != FKey) FKey = Value;
}

bool TdwCryptor::CanBeClassic() const { return FKey.find(u';', 1) != std::u16string::npos; }

std::u16string TdwCryptor::GetPassword() const {
  switch (FEncryptionMethod) {
    case emClassic1: {
      const size_t pos = FKey.find(u';');
      if (pos == std::u16string::npos) throw Exception(u"Invalid Key");
      return UpperCaseAscii(std::u16string_view(FKey).substr(0, std::min(pos, kPasswordFieldLength)));
    }
    case emProtection: return FKey.substr(0, kPasswordFieldLength);
    default: return std::u16string();
  }
}

std::unique_ptr<TTdbEncryption> TdwCryptor::CreateEncryption() const {
  if (FEncryptionMethod != emNone && FKey.empty()) return nullptr;
  switch (FEncryptionMethod) {
    case emNone:
    case emProtection: return std::make_unique<TTdbNoEncryption>();
    case emClassic1: {
      const auto code = StrToInt32(ClassicCode(FKey));
      if (!code) return nullptr;
      return std::make_unique<TTdbFastEncryption>(static_cast<uint32_t>(*code));
    }
    case emClassic5: {
      // A key without a semicolon is hashed whole: hashing the empty text after a
      // missing semicolon would give every such password the same cipher.
      const bool hasCode = FKey.find(u';') != std::u16string::npos;
      return std::make_unique<TTdbFastEncryption>(HashKeyString(hasCode ? ClassicCode(FKey) : FKey));
    }
    case emFast: return std::make_unique<TTdbFastEncryption>(HashKeyString(FKey));
    case emBlowfish: return std::make_unique<TTdbBlowfishEncryption>(KeyDigest(FKey));
    case emRijndael: return std::make_unique<TTdbRijndaelEncryption>(KeyDigest(FKey));
  }
  return nullptr;
}

bool TdwCryptor::Initialize() {
  // A failed initialisation leaves no cipher behind, not one built for an earlier key.
  FEncryption.reset();
  if (FEncryptionMethod != emNone && FKey.empty()) return false;
  FEncryption = CreateEncryption();
  return FEncryption != nullptr;
}

bool TdwCryptor::IsCorrectEncryption(TTdbEncryption* Encryption) {
  int32_t values[1000];
  for (int32_t i = 0; i < 1000; ++i) values[i] = i;
  if (FEncryption) FEncryption->EncryptBlock(values, sizeof values);
  if (Encryption) Encryption->DecryptBlock(values, sizeof values);
  for (int32_t i = 0; i < 1000; ++i)
    if (values[i] != i) return false;
  return true;
}

bool TdwCryptor::SelectFromPasswordField(int16_t Level, std::u16string_view Field) {
  if (Field.empty()) {
    SetEncryptionMethod(emNone);
    return true;
  }
  if (Field == kMarkerFast || Field == kMarkerBlowfish || Field == kMarkerRijndael) {
    SetEncryptionMethod(Field == kMarkerFast ? emFast : Field == kMarkerBlowfish ? emBlowfish : emRijndael);
    return true;
  }
  if (Level == 4) {
    SetEncryptionMethod(emProtection);
    return Field == GetPassword();
  }
  if (Level < 4 && CanBeClassic()) {
    SetEncryptionMethod(emClassic1);
    return Field == GetPassword();
  }
  SetEncryptionMethod(emProtection);
  return Field == UpperCaseAscii(GetPassword());
}

bool TdwCryptor::SelectFromMethodByte(uint8_t Value) {
  SetEncryptionMethod(MethodFromStoredByte(Value));
  return Initialize();
}

std::u16string TdwCryptor::PasswordField(int16_t Level) const {
  switch (FEncryptionMethod) {
    case emNone: return std::u16string();
    case emFast: return std::u16string(kMarkerFast);
    case emBlowfish: return std::u16string(kMarkerBlowfish);
    case emRijndael: return std::u16string(kMarkerRijndael);
    case emProtection:
    case emClassic1: return Level < 4 ? UpperCaseAscii(GetPassword()) : GetPassword();
    case emClassic5: break;
  }
  // A classic-5 table has no marker at these levels: writing an empty field would
  // reopen it as unenciphered.
  throw Exception(u"Invalid Key");
}

}  // namespace tdb
