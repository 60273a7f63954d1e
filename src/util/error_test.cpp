// SPDX-License-Identifier: Apache-2.0
#include "util/error.hpp"

#include <gtest/gtest.h>

#include "util/clock.hpp"

#include <atomic>
#include <thread>

namespace tolvex {
namespace {

// One fixed error shared by the tests below; they rely on its identity, not its text.
inline const Error ErrSample = Error::New("sample failure");

TEST(Error, DefaultIsSuccessAndFixedErrorsCompareByIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(Is(ok, Error{}));
  Error copy = ErrSample;
  EXPECT_TRUE(Is(copy, ErrSample));
  // New() builds a separate Rep, so equal text does not make Is() true.
  EXPECT_FALSE(Is(Error::New("sample failure"), ErrSample));  // same text, other identity
}

TEST(Error, WrapKeepsCauseRecognisableAndFormatsText) {
  // Non-ASCII text passes through Wrap unchanged; being valid UTF-8 without control characters, it
  // also prints unchanged through {} below.
  Error w = Wrap(ErrSample, "TLS bağlantı hatası: %w");
  EXPECT_EQ(w.text(), "TLS bağlantı hatası: sample failure");
  EXPECT_TRUE(Is(w, ErrSample));
  EXPECT_TRUE(Is(Wrap(w, "outer: %w"), ErrSample));
  EXPECT_TRUE(Wrap(Error{}, "x: %w").ok());
  EXPECT_EQ(fmt::format("{}", w), w.text());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = ErrSample;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSample));
}

TEST(ResultDeathTest, UsingTheValueOfAFailedResultStopsWithTheError) {
  // The "threadsafe" style runs each death statement in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = ErrSample;
  // The parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH((void)bad->size(), "failed Result was used \\(error: sample failure\\)");
  EXPECT_DEATH((void)*bad, "sample failure");
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.SleepFor(std::chrono::seconds(30)));
    woke = true;
  });
  // Advancing before the thread has entered SleepFor would move now_ before its deadline is taken,
  // and the 30 s would then never pass.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(29));
  // Shows only that the sleeper has not woken by this point after 29 s.
  EXPECT_FALSE(woke.load());
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, StopRequestEndsSleepEarly) {
  FakeClock clock;
  std::stop_source src;
  std::jthread t([&] { EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), src.get_token())); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The lambda watches src's token, not the jthread's own, so this request is what ends the sleep;
  // the jthread joins when it leaves scope.
  src.request_stop();
}

}  // namespace
}  // namespace tolvex
