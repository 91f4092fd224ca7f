/*
 * Checks the uploads table with text entries: each number gives its bytes back once, and entries
 * go by age or by count, with times passed in so that nothing waits.
 */
#include "host/uploads.h"

#include <gtest/gtest.h>

using host::Uploads;

TEST(Uploads, TakenOnceByNumber) {
  Uploads u;
  auto a = u.put("第一份");
  auto b = u.put(std::string(100000, 'x'));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(u.take(b), std::string(100000, 'x'));
  EXPECT_EQ(u.take(a), "第一份");
  EXPECT_EQ(u.take(a), std::nullopt);  // taken already
  EXPECT_EQ(u.take(12345), std::nullopt);
  EXPECT_EQ(u.size(), 0u);
}

TEST(Uploads, ForgetsOldAndKeepsOnlyRecentOnes) {
  Uploads u;
  auto t0 = Uploads::Clock::time_point{} + std::chrono::hours(1);
  auto old = u.put("old", t0);
  auto fresh = u.put("fresh", t0 + std::chrono::seconds(30));
  // At 61 seconds "old" is past the 60 second lifetime, while "fresh", put 30 seconds later, is 31
  // seconds old.
  EXPECT_EQ(u.take(old, t0 + Uploads::kLifetime + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(u.take(fresh, t0 + Uploads::kLifetime + std::chrono::seconds(1)), "fresh");

  std::vector<uint64_t> ids;
  // The table is empty again here, so 35 puts into 32 places push out exactly the first three.
  for (size_t i = 0; i < Uploads::kMaxEntries + 3; ++i) ids.push_back(u.put(std::to_string(i), t0));
  EXPECT_EQ(u.size(), Uploads::kMaxEntries);
  EXPECT_EQ(u.take(ids[2], t0), std::nullopt);  // made room for newer ones
  EXPECT_EQ(u.take(ids[3], t0), "3");
  EXPECT_EQ(u.take(ids.back(), t0), std::to_string(Uploads::kMaxEntries + 2));
}
