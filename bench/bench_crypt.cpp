// Page-cipher throughput on 8192-byte units (the size of a container tile and of an
// index tile), each unit enciphered or deciphered on its own as the storage layers
// do. Beside them, OpenSSL's CBC doing the same work (a fresh start from the same key
// and initial value for every unit, no padding) as the peer; `openssl speed -evp
// aes-128-cbc -bytes 8192` gives the tool's own figure.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <vector>

#include "dwCrypt.h"

namespace {

constexpr int32_t kUnit = 8192;

std::unique_ptr<tdb::TTdbEncryption> MakeCipher(tdb::TdwEncryptionMethod method) {
  tdb::TdwCryptor cryptor;
  cryptor.SetEncryptionMethod(method);
  cryptor.SetKey(u"Pelx4Vumbra7Q");
  return cryptor.CreateEncryption();
}

void Run(benchmark::State& state, tdb::TdwEncryptionMethod method, bool encrypt) {
  auto cipher = MakeCipher(method);
  std::vector<unsigned char> unit(kUnit);
  for (int32_t i = 0; i < kUnit; ++i) unit[i] = static_cast<unsigned char>(i * 131);
  for (auto _ : state) {
    if (encrypt) cipher->EncryptBlock(unit.data(), kUnit);
    else cipher->DecryptBlock(unit.data(), kUnit);
    benchmark::DoNotOptimize(unit.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kUnit});
}

void BM_FastEncrypt(benchmark::State& s) { Run(s, tdb::emFast, true); }
void BM_FastDecrypt(benchmark::State& s) { Run(s, tdb::emFast, false); }
void BM_BlowfishEncrypt(benchmark::State& s) { Run(s, tdb::emBlowfish, true); }
void BM_BlowfishDecrypt(benchmark::State& s) { Run(s, tdb::emBlowfish, false); }
void BM_RijndaelEncrypt(benchmark::State& s) { Run(s, tdb::emRijndael, true); }
void BM_RijndaelDecrypt(benchmark::State& s) { Run(s, tdb::emRijndael, false); }

// The peer: OpenSSL's EVP CBC over the same units, keyed once, restarted per unit.
void RunPeer(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt) {
  if (cipher == nullptr) {
    state.SkipWithError("cipher not available in this OpenSSL");
    return;
  }
  const auto key = tdb::KeyDigest(u"Pelx4Vumbra7Q");
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<unsigned char> unit(kUnit);
  for (int32_t i = 0; i < kUnit; ++i) unit[i] = static_cast<unsigned char>(i * 131);
  int length = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1);  // same key, fresh chain
    EVP_CipherUpdate(ctx.get(), unit.data(), &length, unit.data(), kUnit);
    benchmark::DoNotOptimize(unit.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kUnit});
}

const EVP_CIPHER* LegacyBlowfish() {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  if (legacy == nullptr || standard == nullptr) return nullptr;
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  return cipher;
}

void BM_OpensslAes128CbcEncrypt(benchmark::State& s) { RunPeer(s, EVP_aes_128_cbc(), true); }
void BM_OpensslAes128CbcDecrypt(benchmark::State& s) { RunPeer(s, EVP_aes_128_cbc(), false); }
void BM_OpensslBlowfishCbcEncrypt(benchmark::State& s) { RunPeer(s, LegacyBlowfish(), true); }
void BM_OpensslBlowfishCbcDecrypt(benchmark::State& s) { RunPeer(s, LegacyBlowfish(), false); }

BENCHMARK(BM_FastEncrypt);
BENCHMARK(BM_FastDecrypt);
BENCHMARK(BM_BlowfishEncrypt);
BENCHMARK(BM_BlowfishDecrypt);
BENCHMARK(BM_RijndaelEncrypt);
BENCHMARK(BM_RijndaelDecrypt);
BENCHMARK(BM_OpensslAes128CbcEncrypt);
BENCHMARK(BM_OpensslAes128CbcDecrypt);
BENCHMARK(BM_OpensslBlowfishCbcEncrypt);
BENCHMARK(BM_OpensslBlowfishCbcDecrypt);

}  // namespace

BENCHMARK_MAIN();
