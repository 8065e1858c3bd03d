#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/lock.hpp"
#include "core/pool.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace {

TEST(PoisonLock, AHolderThatThrowsPoisonsForGood) {
  core::Shared<int> lock(1);
  auto clone = lock;
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(clone.poisoned());
  EXPECT_FALSE(clone.lock());
  EXPECT_FALSE(lock.lock());
}

TEST(PoisonLock, GuardCreatedDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  core::Shared<int> lock;
  struct Cleanup {
    core::Shared<int>* lock;
    ~Cleanup() {
      auto guard = lock->lock();  // taken and released inside a destructor run by unwinding
    }
  };
  try {
    Cleanup cleanup{&lock};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  { auto guard = lock.lock(); }
  EXPECT_TRUE(lock.lock());
}

// A guard for the waits below, so a pool that stops growing or shrinking fails the test
// instead of hanging it; never reached when the pool works.
constexpr auto kGuard = std::chrono::seconds(60);

template <typename Check>
bool eventually(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ready(const std::shared_future<void>& future) {
  return future.wait_for(kGuard) == std::future_status::ready;
}

TEST(Pool, RunsJobsConcurrentlySurvivesThrowingJobsAndRefusesWithoutThreads) {
  // Declared before the pool, so they outlive the jobs the pool's end waits for.
  std::promise<void> a, b, after, last;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  auto after_done = after.get_future().share();
  auto last_done = last.get_future().share();
  std::atomic<int> done{0};
  bool ran = false;

  core::Pool pool(8, std::chrono::milliseconds(50));
  // Two jobs that wait for each other finish only if the pool grew a second thread.
  ASSERT_TRUE(pool.submit([&] {
    a.set_value();
    if (ready(fb)) ++done;
  }));
  ASSERT_TRUE(pool.submit([&] {
    b.set_value();
    if (ready(fa)) ++done;
  }));
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("dropped"); }));
  ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
  ASSERT_TRUE(ready(after_done)) << "the job after the throwing one never ran";
  ASSERT_TRUE(eventually([&] { return done.load() == 2; })) << "the two jobs did not run side by side";
  // Idle threads leave after the keep-alive.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads() << " threads stayed";

  pool.fail_thread_starts_for_tests(true);
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  pool.fail_thread_starts_for_tests(false);
  EXPECT_TRUE(pool.submit([&] { last.set_value(); }));
  EXPECT_TRUE(ready(last_done));
  EXPECT_FALSE(ran);
}

// The thread that went idle last takes the next job, so a refresh after a refresh finds the
// caches and kept store connections of the thread that just ran one.
TEST(Pool, TheThreadIdleLastTakesTheNextJob) {
  std::promise<void> a, b;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  std::thread::id first, second, third, fourth;
  std::promise<void> c, d;
  auto fc = c.get_future().share();
  auto fd = d.get_future().share();

  core::Pool pool(8, std::chrono::seconds(60));
  ASSERT_TRUE(pool.submit([&] {
    first = std::this_thread::get_id();
    a.set_value();
    (void)ready(fb);
  }));
  ASSERT_TRUE(pool.submit([&] {
    second = std::this_thread::get_id();
    b.set_value();
    (void)ready(fa);
    // This one goes idle only after the other one did.
    (void)eventually([&] { return pool.idle_threads() == 1; });
  }));
  ASSERT_TRUE(ready(fa) && ready(fb));
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 2; }));
  ASSERT_NE(first, second);
  ASSERT_TRUE(pool.submit([&] {
    third = std::this_thread::get_id();
    c.set_value();
  }));
  ASSERT_TRUE(ready(fc));
  EXPECT_EQ(third, second);
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 2; }));
  ASSERT_TRUE(pool.submit([&] {
    fourth = std::this_thread::get_id();
    d.set_value();
  }));
  ASSERT_TRUE(ready(fd));
  EXPECT_EQ(fourth, second);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(core::trim_white_space("\u3000\u00a0 a b\t\u2029\u0085"), "a b");
  EXPECT_EQ(core::trim_white_space("\u200b x"), "\u200b x");  // zero width space is no White_Space
  EXPECT_EQ(core::trim_white_space("   "), "");
  EXPECT_EQ(core::count_code_points("äöü😀"), 4u);
  EXPECT_EQ(core::count_code_points("\xff\xfe"), 2u);
  EXPECT_EQ(core::utf16_units("äöü😀"), 5u);  // the emoji takes a surrogate pair
  EXPECT_EQ(core::utf16_units("a\xff\xfe"), 3u);
  EXPECT_EQ(core::ascii_lower("ÄBC"), "Äbc");
  EXPECT_TRUE(core::has_control_character("a\u0085"));
  EXPECT_FALSE(core::has_control_character("ä"));
}

TEST(Crypto, KnownAnswersAndCanonicalBase64) {
  core::crypto::init();
  EXPECT_EQ(core::crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(core::crypto::base64_encode("ab"), "YWI=");
  EXPECT_EQ(core::crypto::base64_decode("YWI="), "ab");
  for (const char* bad : {"YWI", "YWJ=", "YW I=", "YWI==", "Y!I=", "Q\xc1JD", "YW\xe9="}) EXPECT_FALSE(core::crypto::base64_decode(bad)) << bad;
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = core::crypto::seal(key, nonce, "plain");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 16u);
  EXPECT_EQ(core::crypto::open(key, nonce, *sealed)->view(), "plain");
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(core::crypto::open(key, nonce, flipped));
  EXPECT_FALSE(core::crypto::open(key, nonce, *sealed, "other"));
  auto uuid = core::crypto::random_uuid_v4();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
}

// The large-text decoder takes blocks of groups at once on some processors: every byte value
// at every place of texts shorter and longer than a block is judged as the alphabet says, and
// a valid text decodes to what the reference decoder gives.
TEST(Crypto, LargeTextBase64DecodesEveryPlaceAlike) {
  core::crypto::init();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::size_t bytes : {std::size_t{3}, std::size_t{30}, std::size_t{33}, std::size_t{45}, std::size_t{100},
                                  std::size_t{101}, std::size_t{102}, std::size_t{300}}) {
    std::string plain;
    for (std::size_t i = 0; i < bytes; ++i) plain.push_back(static_cast<char>(i * 37 + 11));
    const std::string text = core::crypto::base64_encode(plain);
    std::vector<char> out(text.size() / 4 * 3);
    auto whole = core::crypto::base64_decode_into(text, out.data());
    ASSERT_TRUE(whole) << bytes;
    EXPECT_EQ(std::string(out.data(), *whole), plain) << bytes;
    // The last group may carry padding: the places before it are full groups.
    const std::size_t full = text.size() - 4;
    for (std::size_t at = 0; at < full; at += at + 1 < 40 ? 1 : 13) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = text;
        changed[at] = static_cast<char>(c);
        const bool valid = alphabet.find(static_cast<char>(c)) != std::string::npos;
        auto got = core::crypto::base64_decode_into(changed, out.data());
        ASSERT_EQ(got.has_value(), valid) << bytes << " at " << at << " byte " << c;
        if (got) {
          EXPECT_EQ(std::string(out.data(), *got), *core::crypto::base64_decode(changed)) << at << " " << c;
        }
      }
    }
  }
}

TEST(Clock, NowMsFollowsTheSeam) {
  const auto before = core::now_ms();
  EXPECT_GT(before, 1'700'000'000'000);
  core::set_clock_for_tests([] { return std::int64_t{42}; });
  EXPECT_EQ(core::now_ms(), 42);
  core::set_clock_for_tests(nullptr);
  EXPECT_GE(core::now_ms(), before);
}

}  // namespace
