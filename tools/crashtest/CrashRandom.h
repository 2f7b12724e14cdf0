// The crash harness's random numbers: splitmix64, so that a seed gives the same
// numbers in every process and build (the driver, the verifier, the runner and
// the power-cut library all replay them).
// Threads: an object is its owner's.
#pragma once

#include <cstdint>

namespace crashtest {

class TRandom {
 public:
  explicit TRandom(uint64_t Seed) : FState(Seed) {}
  uint64_t Next() {
    uint64_t Z = (FState += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
  // A number from 0 to N - 1 (0 when N is 0).
  uint64_t Below(uint64_t N) { return N ? Next() % N : 0; }
  int64_t Between(int64_t Low, int64_t High) { return Low + int64_t(Below(uint64_t(High - Low + 1))); }
  bool OneIn(uint64_t N) { return Below(N) == 0; }

 private:
  uint64_t FState;
};

}  // namespace crashtest
