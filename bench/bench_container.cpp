// Sequential write and read of a 100 MB member file through the single-file container,
// beside the same through a plain operating-system file (the peer), both in 64 KiB
// calls over the engine's file-system interface. The ratio container/plain is what
// matters: reading should stay within 1.5x of the plain file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace {

constexpr int64_t kFileSize = 100LL << 20;
constexpr int32_t kChunk = 64 << 10;

std::u16string ScratchName(const char* Leaf) {
  const char* Tmp = std::getenv("TMPDIR");
  const std::string Path = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/quillory-bench-" +
                           std::to_string(getpid()) + "-" + Leaf;
  return tdb::TdbUtf8ToUtf16(Path);
}

std::vector<char> Chunk() {
  std::vector<char> Data(kChunk);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = char(I * 131 + 7);
  return Data;
}

void WriteAll(tdb::TdwFileSystem& Fs, int32_t Handle, benchmark::State& State) {
  const std::vector<char> Data = Chunk();
  for (int64_t Pos = 0; Pos < kFileSize; Pos += kChunk)
    if (Fs.FileWrite(Handle, Pos, Data.data(), kChunk) != kChunk) State.SkipWithError("short write");
}

void ReadAll(tdb::TdwFileSystem& Fs, int32_t Handle, benchmark::State& State) {
  std::vector<char> Data(kChunk);
  for (int64_t Pos = 0; Pos < kFileSize; Pos += kChunk)
    if (Fs.FileRead(Handle, Pos, Data.data(), kChunk) != kChunk) State.SkipWithError("short read");
  benchmark::DoNotOptimize(Data.data());
}

void BM_ContainerWrite(benchmark::State& State) {
  const std::u16string Name = ScratchName("w.tdbd");
  for (auto _ : State) {
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    const int32_t H = Cf.CreateFile(u"member.bin");
    WriteAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();  // everything on disk
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

void BM_PlainWrite(benchmark::State& State) {
  const std::u16string Name = ScratchName("w.bin");
  tdb::TdwOSFileSystem Os;
  for (auto _ : State) {
    const int32_t H = Os.CreateFile(Name);
    WriteAll(Os, H, State);
    Os.CloseFile(H);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  Os.DeleteFile(Name);
}

void BM_ContainerRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("r.tdbd");
  {
    tdb::TdwCompoundFileIntf Cf(Name);
    Cf.NewFile();
    Cf.Open();
    const int32_t H = Cf.CreateFile(u"member.bin");
    WriteAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();
  }
  for (auto _ : State) {
    tdb::TdwCompoundFileIntf Cf(Name);  // a fresh open: nothing cached in the process
    Cf.Open();
    const int32_t H = Cf.OpenFile(u"member.bin", tdb::fmOpenRead);
    ReadAll(Cf, H, State);
    Cf.CloseFile(H);
    Cf.Close();
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  unlink(tdb::TdbUtf16ToUtf8(Name).c_str());
}

void BM_PlainRead(benchmark::State& State) {
  const std::u16string Name = ScratchName("r.bin");
  tdb::TdwOSFileSystem Os;
  {
    const int32_t H = Os.CreateFile(Name);
    WriteAll(Os, H, State);
    Os.CloseFile(H);
  }
  for (auto _ : State) {
    const int32_t H = Os.OpenFile(Name, tdb::fmOpenRead | tdb::fmShareDenyNone);
    ReadAll(Os, H, State);
    Os.CloseFile(H);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  Os.DeleteFile(Name);
}

}  // namespace

BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ContainerRead)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
