#include "chatcore/protocol/connection_config.h"

#include <gtest/gtest.h>

namespace VeskCloud {
namespace {

TEST(ConnectionConfig, PongTimeOutFromRoundTrip) {
  struct Case {
    uint64_t round_trip;
    uint32_t pong;
  } cases[] = {{0, 3000},    {1200, 3000},  {1500, 3000},  {1501, 3002},
               {3000, 6000}, {5000, 10000}, {5001, 10000}, {7000, 10000}};
  for (const Case& c : cases)
    EXPECT_EQ(PongTimeoutForRoundTrip(c.round_trip), c.pong) << c.round_trip;
}

// An entry sent by another thread after the scan read its clock is stamped
// later than the scan's `now`: it has not waited, however the subtraction
// is written. (A burst's sends failed with 30003 two seconds into the link.)
TEST(ConnectionConfig, AckWaitExpiresOnlyPastTheLimit) {
  struct Case {
    uint64_t now, since;
    bool expired;
  } cases[] = {{100000, 100000, false},
               {130000, 100000, false},
               {130001, 100000, true},
               {100000, 100001, false},
               {100000, 130002, false}};
  for (const Case& c : cases)
    EXPECT_EQ(AckWaitExpired(c.now, c.since, 30000), c.expired) << c.now << " " << c.since;
}

TEST(ConnectionConfig, TimeScaleShortensButNeverZeroes) {
  EXPECT_EQ(ScaledMs(30000), 30000u);
  SetConnectionTimeScaleForTest(0.01);
  EXPECT_EQ(ScaledMs(30000), 300u);
  EXPECT_EQ(ScaledMs(10), 1u);
  EXPECT_EQ(ScaledMs(0), 0u);
  SetConnectionTimeScaleForTest(1.0);
  EXPECT_EQ(ScaledMs(2000), 2000u);
}

}  // namespace
}  // namespace VeskCloud
