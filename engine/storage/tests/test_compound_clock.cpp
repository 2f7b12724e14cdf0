// The container's clock: members are stamped with the local time, or with the
// time SOURCE_DATE_EPOCH names, so that a build writing a container twice from
// the same content gets the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "dwCompoundFile.h"

using namespace tdb;

namespace {

// Restores the variable as it was when the test began.
class TEpochVariable {
 public:
  TEpochVariable() {
    if (const char* Old = std::getenv("SOURCE_DATE_EPOCH")) FOld = Old;
  }
  ~TEpochVariable() {
    if (FOld.empty()) unsetenv("SOURCE_DATE_EPOCH");
    else setenv("SOURCE_DATE_EPOCH", FOld.c_str(), 1);
  }

 private:
  std::string FOld;
};

double ClockNow() {
  unsetenv("SOURCE_DATE_EPOCH");
  return NowAsDateDouble();
}

}  // namespace

TEST(CompoundClock, SourceDateEpochStandsInForTheClock) {
  TEpochVariable Keep;
  const double Now = ClockNow();
  EXPECT_GT(Now, 45000.0);  // after 2023
  setenv("SOURCE_DATE_EPOCH", "1767225600", 1);  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(NowAsDateDouble(), 46023.0);
  EXPECT_EQ(DateDoubleToFileDate(NowAsDateDouble()), int32_t((46u << 9 | 1u << 5 | 1u) << 16));
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  EXPECT_EQ(NowAsDateDouble(), 25569.0);  // 1970-01-01
  // Anything but a count of seconds leaves the clock in charge.
  for (const char* Bad : {"", "soon", "12x", "-5"}) {
    setenv("SOURCE_DATE_EPOCH", Bad, 1);
    EXPECT_LT(std::fabs(NowAsDateDouble() - Now), 1.0) << '"' << Bad << '"';
  }
}
