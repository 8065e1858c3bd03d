// The mailbox registration against the test knowledge service, on the job's injected clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/customer_mail.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "knowledge/norvash_service.hpp"
#include "net/host_override.hpp"
#include "state/customer_mail_runtime.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"

namespace {

using nlohmann::json;
using qv_test::NorvashAnswer;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Registration : public qv_test::FakeNorvashSuite, public qv_test::SampleVault {
 protected:
  void SetUp() override {
    service_->reset();
    service_->service();
    service_->route();
    clock_ = customer_mail::Instant{} + std::chrono::hours(1);
    customer_mail::testing::set_clock([this] { return clock_; });
  }
  void TearDown() override {
    customer_mail::testing::set_clock({});
    net::testing::clear_host_overrides();
  }

  vault::Data anna(const std::string& name = "Anna") {
    vault::Data data;
    data.account = qv_test::sample_account("anna@example.de", name);
    data.accounts[core_state::mailbox_key("anna@example.de")] = *data.account;
    data.norvash = qv_test::norvash_settings();
    return data;
  }
  void pass_seconds(int seconds) { clock_ += std::chrono::seconds(seconds); }
  customer_mail::Runtime runtime() {
    auto held = state.customer_mail.lock();
    EXPECT_TRUE(held);
    return held && **held ? ***held : customer_mail::Runtime{};
  }
  // The registration bodies sent since the last reset.
  std::vector<json> puts() {
    std::vector<json> bodies;
    for (const auto& request : service_->requests())
      if (request.method == "PUT" && request.path == customer_mail::kMailboxesPath) bodies.push_back(request.json());
    return bodies;
  }
  std::filesystem::path id_file() const { return dir.path() / customer_mail::kIdFile; }

  customer_mail::Instant clock_;
};

TEST_F(Registration, OneAccountIsReportedUnderAFreshClientId) {
  unlock(anna());
  customer_mail::register_mailboxes(state);

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, customer_mail::kCapabilitiesPath);
  const std::string id = file_text(id_file());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(customer_mail::parse_client_id(id), id);
  EXPECT_EQ(requests[1].json(), json::parse(R"({"clientId":"qv_)" + id +
                                            R"(","mailboxes":[{"address":"anna@example.de","label":"Anna"}]})"));
  EXPECT_EQ(runtime().registered_mailboxes, 1u);
  EXPECT_FALSE(runtime().mailbox_error);

  // The status view shows it.
  auto status = norvash_service::status(state, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->get()["customerMail"],
            json::parse(R"({"error":null,"mailboxError":null,"mailboxes":1,"sources":0,"stored":0})"));
}

TEST_F(Registration, UnchangedIsConfirmedAfter900SecondsAndARenameWithin30) {
  unlock(anna());
  customer_mail::register_mailboxes(state);
  ASSERT_EQ(puts().size(), 1u);
  const std::string id = file_text(id_file());

  pass_seconds(31);
  customer_mail::register_mailboxes(state);
  EXPECT_EQ(puts().size(), 1u);  // unchanged and confirmed: no traffic
  pass_seconds(900 - 31 - 1);
  customer_mail::register_mailboxes(state);
  EXPECT_EQ(puts().size(), 1u);
  pass_seconds(1);
  customer_mail::register_mailboxes(state);
  ASSERT_EQ(puts().size(), 2u);
  EXPECT_EQ(puts()[1]["clientId"], "qv_" + id);  // the file is never rewritten
  EXPECT_EQ(file_text(id_file()), id);

  // A rename waits for 30 s after the last attempt, not for the 900 s.
  unlock(anna("Anna Schmidt"));
  pass_seconds(29);
  customer_mail::register_mailboxes(state);
  EXPECT_EQ(puts().size(), 2u);
  pass_seconds(1);
  customer_mail::register_mailboxes(state);
  ASSERT_EQ(puts().size(), 3u);
  EXPECT_EQ(puts()[2]["mailboxes"][0]["label"], "Anna Schmidt");
}

TEST_F(Registration, AnIdFileInAnotherFormIsReadAndKept) {
  const std::string written = " 0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B \r\n";
  { std::ofstream(id_file(), std::ios::binary) << written; }
  unlock(anna());
  customer_mail::register_mailboxes(state);
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0]["clientId"], "qv_0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(file_text(id_file()), written);
}

TEST_F(Registration, UnusableIdFilesEndTheAttempt) {
  unlock(anna());
  { std::ofstream(id_file(), std::ios::binary) << "keine Kennung"; }
  customer_mail::register_mailboxes(state);
  EXPECT_EQ(runtime().mailbox_error, customer_mail::kIdInvalid);
  EXPECT_TRUE(puts().empty());

  std::filesystem::remove(id_file());
  std::filesystem::create_directory(id_file());
  pass_seconds(30);
  customer_mail::register_mailboxes(state);
  EXPECT_EQ(runtime().mailbox_error, customer_mail::kIdUnreadable);
  EXPECT_TRUE(puts().empty());
}

TEST_F(Registration, AnswersThatConfirmNothingAreRetriedAfter30Seconds) {
  struct Case {
    const char* what;
    const char* path;
    NorvashAnswer answer;
    std::string sentence;
  };
  NorvashAnswer huge(200, R"({"apiVersion":"1","registered":1})");
  huge.json_pad = 10'000'000;
  const std::vector<Case> cases = {
      {"registered as a text", "/api/mail/mailboxes", {200, R"({"apiVersion":"1","registered":"1"})"},
       customer_mail::kNotRegistered},
      {"registered with a fraction", "/api/mail/mailboxes", {200, R"({"apiVersion":"1","registered":1.0})"},
       customer_mail::kNotRegistered},
      {"registered negative", "/api/mail/mailboxes", {200, R"({"apiVersion":"1","registered":-1})"},
       customer_mail::kNotRegistered},
      {"registered another count", "/api/mail/mailboxes", {200, R"({"apiVersion":"1","registered":2})"},
       customer_mail::kNotRegistered},
      {"apiVersion as a number", "/api/mail/mailboxes", {200, R"({"apiVersion":1,"registered":1})"},
       customer_mail::kNotRegistered},
      {"a 10 MB answer", "/api/mail/mailboxes", huge, norvash::kAnswerTooLarge},
      {"capabilities of a team key", "/api/mail/capabilities", {200, R"({"apiVersion":"1","kind":"team"})"},
       customer_mail::kNotPersonal},
      {"capabilities with apiVersion 1 as a number", "/api/mail/capabilities",
       {200, R"({"apiVersion":1,"kind":"personal"})"}, customer_mail::kNotPersonal},
      {"the service fails", "/api/mail/capabilities", {500, R"({"error":"x"})"}, std::string(norvash::status_sentence(500))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = core_state::AppState(dir.path());
    unlock(anna());
    service_->reset();
    service_->service();
    service_->push(c.path, c.answer);
    customer_mail::register_mailboxes(state);
    EXPECT_EQ(runtime().mailbox_error, c.sentence);
    EXPECT_EQ(runtime().registered_mailboxes, 0u);
    const std::size_t asked = service_->requests().size();

    pass_seconds(29);
    customer_mail::register_mailboxes(state);
    EXPECT_EQ(service_->requests().size(), asked);
    pass_seconds(1);
    customer_mail::register_mailboxes(state);
    EXPECT_EQ(service_->requests().size(), asked + 2);
    EXPECT_FALSE(runtime().mailbox_error);
    EXPECT_EQ(runtime().registered_mailboxes, 1u);
    pass_seconds(60);
  }
}

TEST_F(Registration, NoMailboxIsAnEmptyListAndOnlyZeroConfirmsIt) {
  vault::Data data;
  data.norvash = qv_test::norvash_settings();
  unlock(data);
  service_->push("/api/mail/mailboxes", 200, R"({"apiVersion":"1","registered":1})");
  customer_mail::register_mailboxes(state);
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0]["mailboxes"], json::array());
  EXPECT_EQ(runtime().mailbox_error, customer_mail::kNotRegistered);
  pass_seconds(30);
  customer_mail::register_mailboxes(state);
  EXPECT_FALSE(runtime().mailbox_error);
  EXPECT_EQ(runtime().registered_mailboxes, 0u);
}

TEST_F(Registration, SkippedWithoutSettingsWithAiOffAndWithManagedAi) {
  vault::Data managed = anna();
  managed.managed_ai = true;
  vault::Data off = anna();
  off.ai_disabled = true;
  vault::Data none = anna();
  none.norvash.reset();
  for (vault::Data& data : std::vector<vault::Data>{managed, off, none}) {
    unlock(std::move(data));
    customer_mail::register_mailboxes(state);
  }
  customer_mail::register_mailboxes(core_state::AppState(dir.path()));  // locked
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(id_file()));
}

TEST_F(Registration, ARuntimeHeldElsewhereSkipsThePass) {
  unlock(anna());
  std::thread holder;
  {
    auto held = state.customer_mail.lock();
    ASSERT_TRUE(held);
    holder = std::thread([this] { customer_mail::register_mailboxes(state); });
    holder.join();
  }
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
