// Page encryption: the cipher objects the storage layers apply to units of data
// (records, memo and blob blocks, index tiles), the ways of turning a password into a
// cipher, the rules that pick the method from a table header, and the scrambled form
// in which table files keep passwords and method markers.
//
// Every EncryptBlock/DecryptBlock call is one independent unit: it starts from the
// cipher's initial state, so a unit enciphered in one call is deciphered by one call
// of the same size. Cipher objects keep no state between calls and may be used by
// several threads at once.
//
// Relies on: nettle's raw MD5, AES-128 and Blowfish block functions (the chaining and
// the partial-block tail are done here), the processor's AES instructions where it has
// them (Rijndael), and the engine
// errors of the foundation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tdb {

// A page cipher. Size is at least 1.
class TTdbEncryption {
 public:
  virtual ~TTdbEncryption() = default;
  virtual void EncryptBlock(void* Data, int32_t Size) = 0;
  virtual void DecryptBlock(void* Data, int32_t Size) = 0;
  // Enciphers several independent units of Size bytes each, exactly as EncryptBlock
  // would one by one; a chained cipher works on them side by side, which is several
  // times faster than one chain after the other.
  virtual void EncryptBlocks(std::span<void* const> Units, int32_t Size) {
    for (void* Unit : Units) EncryptBlock(Unit, Size);
  }
};

// Leaves data unchanged.
class TTdbNoEncryption : public TTdbEncryption {
 public:
  void EncryptBlock(void*, int32_t) override {}
  void DecryptBlock(void*, int32_t) override {}
};

// The engine's own byte cipher under a 32-bit key: three passes (forward, backward,
// forward) of a register-driven byte substitution. Stored units are at most 65535
// bytes; longer ones are processed the same way and round-trip as well.
class TTdbFastEncryption : public TTdbEncryption {
 public:
  explicit TTdbFastEncryption(uint32_t Key) : FKey(Key) {}
  void EncryptBlock(void* Data, int32_t Size) override;
  void DecryptBlock(void* Data, int32_t Size) override;
  uint32_t GetKey() const { return FKey; }

 private:
  uint32_t FKey;
};

// The raw block cipher under a chained cipher (one per algorithm, in dwCrypt.cpp).
class TdwBlockCipher;

// Cipher-block chaining over a block cipher. Each unit starts from the initial
// chaining value (the encryption of an all-zero block); whole blocks are chained; a
// final partial block is combined by exclusive or with the encryption of the current
// chaining value, which enciphers and deciphers alike. Owns its block cipher.
class TTdbDCPEncryption : public TTdbEncryption {
 public:
  ~TTdbDCPEncryption() override;
  void EncryptBlock(void* Data, int32_t Size) override;
  void DecryptBlock(void* Data, int32_t Size) override;
  void EncryptBlocks(std::span<void* const> Units, int32_t Size) override;
  int32_t GetBlockSize() const;

 protected:
  explicit TTdbDCPEncryption(std::unique_ptr<TdwBlockCipher> Cipher);

 private:
  std::unique_ptr<TdwBlockCipher> FCipher;
  std::array<unsigned char, 16> FInitialValue{};
};

// Blowfish (standard big-endian word order); the engine keys it with 128 bits.
// Raises "Invalid key size" for a key that is not a multiple of 32 bits or lies
// outside 64 to 448 bits.
class TTdbBlowfishEncryption : public TTdbDCPEncryption {
 public:
  explicit TTdbBlowfishEncryption(std::span<const unsigned char> Key);
};

// Rijndael with 128-bit blocks and a 128-bit key (AES-128); any other key size
// raises "Invalid key size".
class TTdbRijndaelEncryption : public TTdbDCPEncryption {
 public:
  explicit TTdbRijndaelEncryption(std::span<const unsigned char> Key);
};

// The storage layer's method code.
enum TdwEncryptionMethod : uint8_t {
  emNone = 0,
  emProtection = 1,
  emClassic1 = 2,
  emClassic5 = 3,
  emFast = 4,
  emBlowfish = 5,
  emRijndael = 6,
};

// The method as components and table definitions name it; tables of level 5 and
// above store it as their method byte.
enum TTdbEncryptionMethod : uint8_t {
  temDefault = 0,
  temNone = 1,
  temProtection = 2,
  temClassic = 3,
  temFastEncrypt = 4,
  temBlowfish = 5,
  temRijndael = 6,
};

TTdbEncryptionMethod ToTdbEncryptionMethod(TdwEncryptionMethod Method);
// A stored method byte (top bit ignored) as a storage method.
TdwEncryptionMethod MethodFromStoredByte(uint8_t Value);
// The method byte that MethodFromStoredByte reads back as Method (classic methods
// come back as emClassic5).
uint8_t StoredByteFromMethod(TdwEncryptionMethod Method);

// The 32-bit key of the fast cipher derived from a text.
uint32_t HashKeyString(std::u16string_view Key);
// MD5 of the text's UTF-16LE code units (two bytes per unit, no terminator).
std::array<unsigned char, 16> KeyDigest(std::u16string_view Key);

// The form in which table files keep passwords and method markers: the text reversed,
// every character complemented. Its own inverse.
std::string ScramblePassword(std::string_view Text);
std::u16string ScramblePassword(std::u16string_view Text);

// Chooses and builds the cipher of one table from its method and password. Owns the
// cipher it builds; used by one thread at a time.
class TdwCryptor {
 public:
  TdwCryptor() = default;

  TdwEncryptionMethod GetEncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TdwEncryptionMethod Value);
  const std::u16string& GetKey() const { return FKey; }
  void SetKey(const std::u16string& Value);
  TTdbEncryption* GetEncryption() const { return FEncryption.get(); }

  // True when the key has a semicolon after its first character.
  bool CanBeClassic() const;
  // The password a protected or classic table stores for comparison. Raises
  // "Invalid Key" for a classic key without a semicolon.
  std::u16string GetPassword() const;
  // A new cipher for the current method and key (the caller owns it), or none when
  // the key is unusable.
  std::unique_ptr<TTdbEncryption> CreateEncryption() const;
  // Builds the cipher; false (and no cipher at all) when the method needs a key and
  // has none, or no cipher could be built.
  bool Initialize();
  // True when Encryption deciphers what this cryptor's cipher enciphers.
  bool IsCorrectEncryption(TTdbEncryption* Encryption);
  void Reset() { FEncryption.reset(); }

  // Tables up to level 4: picks the method from the unscrambled password field of the
  // header and answers whether the key is accepted for it.
  bool SelectFromPasswordField(int16_t Level, std::u16string_view Field);
  // Tables of level 5 and above: picks the method from the stored method byte and
  // builds the cipher; false means the credentials are invalid (code 38).
  bool SelectFromMethodByte(uint8_t Value);
  // What a table up to level 4 writes (unscrambled) into its 10-character password
  // field: the method marker, or the password (upper case below level 4).
  std::u16string PasswordField(int16_t Level) const;

 private:
  TdwEncryptionMethod FEncryptionMethod = emNone;
  std::u16string FKey;
  std::unique_ptr<TTdbEncryption> FEncryption;
};

}  // namespace tdb
