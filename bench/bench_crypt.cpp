// Page-cipher throughput on 8192-byte units (the size of a container tile and of an
// index tile), each unit enciphered or deciphered on its own as the storage layers
// do. Compare with `openssl speed -evp aes-128-cbc` (and bf-cbc) on the same machine.
#include <benchmark/benchmark.h>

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

BENCHMARK(BM_FastEncrypt);
BENCHMARK(BM_FastDecrypt);
BENCHMARK(BM_BlowfishEncrypt);
BENCHMARK(BM_BlowfishDecrypt);
BENCHMARK(BM_RijndaelEncrypt);
BENCHMARK(BM_RijndaelDecrypt);

}  // namespace

BENCHMARK_MAIN();
