// The write-access probe without a server: the reading of a PROPFIND answer, feeds, failed
// probes, the vault's order and the vault's locks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "calendar/calendar_remote.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using calendar_remote::ProbeResult;
using calendar_remote::Source;
using nlohmann::json;

std::string propstat(const std::string& status, const std::string& props) {
  // The status is a parameter because the reader takes properties from 200 blocks and ignores
  // those listed under 404.
  return "<d:propstat><d:prop>" + props + "</d:prop><d:status>HTTP/1.1 " + status + "</d:status></d:propstat>";
}
std::string answer(const std::string& propstats) {
  // One response with d as the sole bound prefix. The root therefore has one attribute here, which
  // matters for the limits tested below.
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/alice/work/</d:href>" +
         propstats + "</d:response></d:multistatus>";
}
std::string privileges(const std::string& inner) {
  return "<d:current-user-privilege-set>" + inner + "</d:current-user-privilege-set>";
}
std::string privilege(const std::string& name) { return "<d:privilege><d:" + name + "/></d:privilege>"; }
std::string named(const std::string& name) { return "<d:displayname>" + name + "</d:displayname>"; }

TEST(RemoteProbe, ReadsPrivilegesAndDisplayName) {
  // Holds write-properties and bind on purpose: neither allows changing the content of an event,
  // so the set must read as not writable although one name begins with "write".
  const std::string read_only = privileges(privilege("read") + privilege("write-properties") + privilege("bind"));
  // writable has three states: true or false when a 200 block holds a privilege set, even an empty
  // one, and no value when the server said nothing about privileges. primary comes from the
  // display name, which must be "Kalender" or "calendar" as a whole, with outer blanks and case
  // ignored. The Kelvin sign U+212A folds to "k", so the comparison follows Unicode and not just
  // ASCII. A name in CDATA is not taken, while one with a character reference is.
  struct Row {
    const char* what;
    std::string text;
    std::optional<bool> writable;
    bool primary;
  } rows[] = {
      {"no write privilege", answer(propstat("200 OK", read_only)), false, false},
      {"write-content", answer(propstat("200 OK", privileges(privilege("read") + privilege("write-content")))), true, false},
      {"write", answer(propstat("200 OK", privileges(privilege("write")))), true, false},
      {"all", answer(propstat("200 OK", privileges(privilege("all")))), true, false},
      {"empty privilege set", answer(propstat("200 OK", "<d:current-user-privilege-set/>")), false, false},
      {"write outside the privilege set", answer(propstat("200 OK", privileges("") + "<d:write/>")), false, false},
      {"privileges only in a 404 block",
       answer(propstat("200 OK", named("Arbeit")) + propstat("404 Not Found", privileges(privilege("all")))),
       std::nullopt, false},
      {"no 200 block", answer(propstat("404 Not Found", named("Kalender"))), std::nullopt, false},
      {"the last 200 block decides",
       answer(propstat("200 OK", privileges(privilege("all"))) + propstat("200 OK", read_only)), false, false},
      {"Kalender", answer(propstat("200 OK", named("Kalender"))), std::nullopt, true},
      {"calendar with blanks and mixed case", answer(propstat("200 OK", named("  cAlEnDaR\n"))), std::nullopt, true},
      {"KELVIN SIGN", answer(propstat("200 OK", named("\u212Aalender"))), std::nullopt, true},
      {"further words", answer(propstat("200 OK", named("Kalender Arbeit"))), std::nullopt, false},
      {"plural", answer(propstat("200 OK", named("Kalenders"))), std::nullopt, false},
      {"empty name", answer(propstat("200 OK", named(""))), std::nullopt, false},
      {"name only in a 404 block",
       answer(propstat("200 OK", privileges(privilege("read"))) + propstat("404 Not Found", named("Kalender"))), false,
       false},
      {"name in CDATA", answer(propstat("200 OK", named("<![CDATA[Kalender]]>"))), std::nullopt, false},
      {"an entity in the name", answer(propstat("200 OK", named("K&#x61;lender"))), std::nullopt, true},
      {"other prefixes and none",
       "<m:multistatus xmlns:m=\"DAV:\"><response><x:propstat><prop><displayname>Kalender</displayname>"
       "<y:current-user-privilege-set><privilege><z:write-content/></privilege></y:current-user-privilege-set>"
       "</prop><status>HTTP/1.1 200 OK</status></x:propstat></response></m:multistatus>",
       true, true},
  };
  for (const Row& row : rows) {
    const std::optional<ProbeResult> result = calendar_remote::read_probe_answer(row.text);
    // Even an answer without a 200 block gives a result, just one that knows nothing. No result at
    // all is kept for unreadable answers.
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(result->writable, row.writable) << row.what;
    EXPECT_EQ(result->primary, row.primary) << row.what;
  }
}

// `count` attributes on the display name's start tag.
std::string named_with(int count, const std::string& name) {
  std::string tag = "<d:displayname";
  for (int i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  return tag + ">" + name + "</d:displayname>";
}

TEST(RemoteProbe, UnreadableAnswers) {
  // Would grant writing and mark the calendar as primary if it were read, so the rows with a
  // foreign root show that the root is checked before the content counts.
  const std::string granted = propstat("200 OK", named("Kalender") + privileges(privilege("all")));
  // The list's type is deduced from its elements, which must agree, hence the explicit std::string
  // around the plain literals.
  for (const std::string& text : {
           std::string("<d:multistatus xmlns:d=\"DAV:\"><d:response></d:multistatus>"),
           answer(propstat("200 OK", named("&unknown;"))),
           std::string("<!DOCTYPE m [<!ENTITY k \"Kalender\">]><m><displayname>&k;</displayname></m>"),
           std::string("kein XML"),
           std::string(),
           // Well-formed, but no multistatus.
           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + granted + "</body></html>",
           "<d:error xmlns:d=\"DAV:\"><d:need-privileges/>" + granted + "</d:error>",
           std::string("<ok/>"),
           // Over the bounds: 257 attributes on the open elements (the root has one), or a start
           // tag longer than 32 KiB.
           answer(propstat("200 OK", named_with(256, "Kalender"))),
           answer(propstat("200 OK", "<d:displayname a=\"" + std::string(32 * 1024, 'x') + "\">Kalender" +
                                         "</d:displayname>")),
       })
    EXPECT_FALSE(calendar_remote::read_probe_answer(text)) << text.substr(0, 200);
  // The other side of the limit: 255 attributes on the name plus the root's one make 256, which is
  // still read.
  const std::optional<ProbeResult> within =
      calendar_remote::read_probe_answer(answer(propstat("200 OK", named_with(255, "Kalender"))));
  ASSERT_TRUE(within);
  EXPECT_TRUE(within->primary);
}

void poison(const auto& lock) {
  try {
    // The exception leaves the block while the lock is held, so the holder is destroyed during
    // unwinding. That marks the lock as poisoned, and the next user is turned away.
    auto held = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

class RemoteProbeSources : public ::testing::Test {
 protected:
  // The cache belongs to the process and not to a test. It is cleared before and after, so that
  // neither an earlier test's answers nor this one's leak across.
  void SetUp() override { calendar_remote::testing::clear_probe_cache(); }
  void TearDown() override {
    calendar_remote::testing::set_resolver(nullptr);
    calendar_remote::testing::clear_probe_cache();
  }
  qv_test::TempDir dir;
};

Source source(int i, const std::string& kind = "caldav") {
  char id[40];
  // The id has 24 fixed characters and 12 digits, 36 in all, which fits the buffer with its
  // terminator. The number is also in the host name, from which a resolver can read it back.
  std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012d", i);
  return {id, "Kalender " + std::to_string(i), "https://h" + std::to_string(i) + ".example/cal/", kind,
          "user" + std::to_string(i), core::Secret("pw")};
}

TEST_F(RemoteProbeSources, FeedsAndFailedProbes) {
  std::atomic<int> resolved{0};
  // Failing the lookup makes the probe fail without a connection, and the counter shows how many
  // sources were asked.
  calendar_remote::testing::set_resolver([&](const std::string&, std::uint16_t) {
    ++resolved;
    return core::Result<std::vector<std::string>>(std::unexpected(std::string("unknown")));
  });
  core_state::AppState state(dir.path());
  // An unlocked vault without calendars answers with an empty array; an error would mean that the
  // vault could not be read.
  qv_test::hold_unlocked(state, vault::Data{});
  auto empty = calendar_remote::invitation_sources(state);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->get(), json::array());

  vault::Data data;
  data.calendars = {source(0, "ical"), source(1)};
  qv_test::hold_unlocked(state, data);
  for (int round = 1; round <= 2; ++round) {
    auto sources = calendar_remote::invitation_sources(state);
    ASSERT_TRUE(sources) << sources.error();
    // A feed is known to be read-only, so writable is false, and primary does not apply and is
    // null. For the failed probe it is the other way round: writable is unknown and null, and
    // primary is false. The whole object is compared, so an extra member, such as the password,
    // would fail the test.
    const json expected = json::array(
        {{{"id", data.calendars[0].id}, {"name", "Kalender 0"}, {"kind", "ical"}, {"username", "user0"},
          {"writable", false}, {"primary", nullptr}},
         {{"id", data.calendars[1].id}, {"name", "Kalender 1"}, {"kind", "caldav"}, {"username", "user1"},
          {"writable", nullptr}, {"primary", false}}});
    EXPECT_EQ(sources->get(), expected);
    // The feed is never asked; the failed probe is not kept, so each call asks again.
    EXPECT_EQ(resolved.load(), round);
  }
  // Keeping a failure would hide a server that comes back a moment later.
  EXPECT_EQ(calendar_remote::testing::probe_cache_size(), 0u);
}

// Each probe waits until every later one has gone first: the answer still keeps the vault's order.
TEST_F(RemoteProbeSources, ProbesRunTogetherAndKeepTheVaultsOrder) {
  constexpr int kCount = 30;
  std::mutex mutex;
  std::condition_variable changed;
  // Counts down from 29, the index of the last source in the vault, so the probes finish in
  // exactly the reverse of the vault's order.
  int next = kCount - 1;
  calendar_remote::testing::set_resolver([&](const std::string& host, std::uint16_t) {
    // For "h29.example" the text after the "h" is "29.example"; stoi stops at the dot and gives
    // 29.
    const int i = std::stoi(host.substr(1));
    std::unique_lock<std::mutex> held(mutex);
    // Source 0 has to wait for the 29 others. If the probes ran one after another, or fewer than
    // 30 at a time from the front, this wait would not end and the test would hang.
    changed.wait(held, [&] { return next == i; });
    --next;
    // The waiting threads wait for different numbers. Waking a single one could pick a thread
    // whose turn it is not, and the right one would sleep on.
    changed.notify_all();
    return core::Result<std::vector<std::string>>(std::unexpected(std::string("unknown")));
  });
  core_state::AppState state(dir.path());
  vault::Data data;
  for (int i = 0; i < kCount; ++i) data.calendars.push_back(source(i));
  qv_test::hold_unlocked(state, data);
  auto sources = calendar_remote::invitation_sources(state);
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_EQ(sources->get().size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(sources->get()[i]["id"], data.calendars[i].id);
  // From 29 down to -1 are 30 steps, one lookup for each source.
  EXPECT_EQ(next, -1);
}

TEST_F(RemoteProbeSources, VaultLocks) {
  // No data is put into this state, so it stands for a vault that has not been unlocked.
  core_state::AppState locked(dir.path());
  auto answer = calendar_remote::invitation_sources(locked);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Bitte zuerst anmelden oder entsperren.");
  core_state::AppState poisoned(dir.path());
  // Unlocked first, so that the poisoned lock is the one obstacle and its sentence cannot be
  // mistaken for the one about signing in.
  qv_test::hold_unlocked(poisoned, vault::Data{});
  poison(poisoned.vault);
  answer = calendar_remote::invitation_sources(poisoned);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Kalender ist beschäftigt.");
}

}  // namespace
