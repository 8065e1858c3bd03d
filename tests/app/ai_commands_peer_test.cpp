// The writing assistant's commands through the headless host: ai_configure's own checks, the
// vault it may create, and ai_request from the gate to the scripted AI server's answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/fake_ai.hpp"
#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAppPassword = "Tresor-Passwort-1";
constexpr const char* kNoModel = "Bitte gib ein Modell an.";
constexpr const char* kTooMany = "Bitte höchstens 10 kurze Schreibbeispiele verwenden.";
constexpr const char* kUnlockFirst = "Bitte entsperre zuerst dein Postfach in den Einstellungen.";

// Builds the config argument with defaults that pass the checks, so a test names only the value it
// wants to vary. The arguments run base, model, examples, key, anonymous.
json settings(const std::string& base, const std::string& model = "gpt-test", json examples = json::array(),
              const std::string& key = "sk-test", bool anonymous = false) {
  return {{"baseUrl", base}, {"protocol", "responses"}, {"anonymous", anonymous},
          {"apiKey", key},   {"model", model},          {"examples", std::move(examples)}};
}

// One scripted AI server serves the whole suite, and its list of requests keeps growing. Each test
// has its own data directory, which does not exist until seed or the host creates it.
class AiCommandsHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("fake-ai", {"api.openai.com"}, {"127.0.0.1"}));
    server_ = new qv_test::FakeAi(*cert_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cert_;
    delete ca_;
  }

  fs::path vault_file() const { return data_ / "credentials.json"; }
  void seed(const vault::Data& data) const {
    fs::create_directories(data_);
    if (auto saved = vault::save(vault_file(), data, kAppPassword); !saved) throw std::runtime_error(saved.error());
  }
  // Opens the file in the test process, so it shows what was written to disk and not what the host
  // holds in memory.
  vault::Data stored() const {
    auto opened = vault::open(vault_file(), kAppPassword);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  std::unique_ptr<qv_test::HeadlessHost> host() const {
    return std::make_unique<qv_test::HeadlessHost>(data_,
                                                   std::vector<std::string>{"--extra-root", ca_->ca().cert_path().string()});
  }
  // Seals the given record first and starts the host after it, so the host finds an existing vault
  // to unlock. Called again within a test, it replaces the stored record.
  std::unique_ptr<qv_test::HeadlessHost> unlocked(const vault::Data& data = {}) const {
    seed(data);
    auto h = host();
    const json answer = h->call("account_unlock", {{"masterPassword", kAppPassword}});
    if (!answer.contains("ok")) throw std::runtime_error("unlock: " + answer.dump());
    return h;
  }
  static std::string https_base() { return "https://127.0.0.1:" + std::to_string(server_->https_port()) + "/v1"; }
  static std::string http_base() { return "http://127.0.0.1:" + std::to_string(server_->http_port()) + "/v1"; }

  qv_test::TempDir work_;
  fs::path data_ = work_ / "data";
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  static inline qv_test::FakeAi* server_ = nullptr;
};

TEST_F(AiCommandsHost, OwnChecksComeBeforeTheVault) {
  // A locked vault of which only the backup is left.
  seed(vault::Data{});
  fs::rename(vault_file(), data_ / "credentials.bak");
  const std::string backup = qv_test::read_file(data_ / "credentials.bak");
  auto h = host();
  const auto configure = [&](const json& config) {
    return h->call("ai_configure", {{"config", config}, {"masterPassword", kAppPassword}});
  };
  // A model of blanks and tabs counts as missing.
  EXPECT_EQ(configure(settings(https_base(), " \t "))["err"], kNoModel);
  // Eleven examples, one more than allowed, however short they are.
  EXPECT_EQ(configure(settings(https_base(), "m", json(std::vector<std::string>(11, "x"))))["err"], kTooMany);
  // Sits exactly on the limit: ten examples of 15,000 bytes. That they pass is seen from the next
  // refusal in line, the one for the locked vault. One byte more in the last example, added below,
  // brings back the refusal for the examples.
  std::vector<std::string> ten(10, std::string(15000, 'x'));
  EXPECT_EQ(configure(settings(https_base(), "m", json(ten)))["err"], kUnlockFirst) << "ten of 15,000 bytes pass";
  ten.back() += "x";
  EXPECT_EQ(configure(settings(https_base(), "m", json(ten)))["err"], kTooMany);
  // The record is read by its own rules before anything else.
  EXPECT_TRUE(configure({{"model", "m"}})["err"].get<std::string>().starts_with("invalid args"));
  EXPECT_EQ(configure(settings(https_base()))["err"], kUnlockFirst);
  // None of the refused calls may create a vault beside the backup or change the backup itself.
  EXPECT_FALSE(fs::exists(vault_file()));
  EXPECT_EQ(qv_test::read_file(data_ / "credentials.bak"), backup);
  EXPECT_EQ(h->call("account_status")["ok"]["locked"], true);
}

TEST_F(AiCommandsHost, CreatesTheVaultOnANewDevice) {
  auto h = host();
  // Four characters are too few and leave no file behind; the eight of the next call are just
  // enough.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings(https_base())}, {"masterPassword", "kurz"}})["err"],
            "Das App-Passwort braucht mindestens 8 Zeichen.");
  EXPECT_FALSE(fs::exists(vault_file()));
  // The slash after the base and the blanks around the model are there to be removed: ai_status
  // and the stored record below show both values without them.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings(https_base() + "/", " gpt-test ")}, {"masterPassword", "acht8888"}}),
            json::parse(R"({"ok":null})"));
  ASSERT_TRUE(fs::exists(vault_file()));
  const json status = h->call("account_status")["ok"];
  EXPECT_EQ(status["locked"], false);
  EXPECT_EQ(status["aiConfigured"], true);
  EXPECT_EQ(h->call("ai_status")["ok"], json::parse(R"({"anonymous":false,"baseUrl":")" + https_base() +
                                                    R"(","configured":true,"examples":[],"model":"gpt-test","protocol":"responses"})"));
  // The new vault holds the assistant's settings and nothing else.
  auto opened = vault::open(vault_file(), "acht8888");
  ASSERT_TRUE(opened) << opened.error();
  // Starts from an empty record and sets only the assistant, so the comparison fails if creating
  // the vault also filled some other member.
  vault::Data expected;
  expected.ai = ai::AiConfig{https_base(), ai::Protocol::Responses, false, core::Secret("sk-test"), "gpt-test", {}};
  EXPECT_EQ(*opened, expected);
}

TEST_F(AiCommandsHost, PreparingRulesWithAnUnlockedVault) {
  auto h = unlocked();
  // At 201 characters the model name is refused with the message that covers model and examples
  // together, not with kNoModel.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings(https_base(), std::string(201, 'm'))}, {"masterPassword", ""}})["err"],
            "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.");
  // A key together with plain HTTP to a private network address is refused when configuring.
  // RequestFromGateToAnswer checks the same rule again for a record that is already stored.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings("http://192.168.1.20/v1")}, {"masterPassword", ""}})["err"],
            "Ein API-Schlüssel wird nur über HTTPS oder an localhost gesendet. Bitte HTTPS verwenden oder „Ohne "
            "API-Schlüssel“ auswählen.");
  EXPECT_FALSE(stored().ai.has_value());
  // masterPassword is ignored once the vault is unlocked.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings(https_base())}, {"masterPassword", "x"}}), json::parse(R"({"ok":null})"));
  // Sends an empty key and the same base with a slash added. The stored key survives because the
  // base still counts as the same server, while the model and the examples are replaced.
  EXPECT_EQ(h->call("ai_configure", {{"config", settings(https_base() + "/", "m2", json::array({"Gruß"}), "")},
                                     {"masterPassword", ""}}),
            json::parse(R"({"ok":null})"));
  EXPECT_EQ(stored().ai->api_key.view(), "sk-test") << "the same server keeps the key";
  EXPECT_EQ(stored().ai->examples, std::vector<std::string>{"Gruß"});
}

// Walks through the refusals in order: a locked vault, the switch in the record, missing settings,
// then an address the key may not be sent to. Each block ends its host before the next one seeds
// the same directory again.
TEST_F(AiCommandsHost, RequestFromGateToAnswer) {
  const json args = {{"mode", "summary"}, {"message", {{"subject", "Hallo"}}}, {"draft", ""}, {"instruction", ""}};
  {
    auto h = host();
    EXPECT_EQ(h->call("ai_request", args)["err"], "KI-Funktionen sind ausgeschaltet.") << "locked";
  }
  vault::Data off;
  off.ai_disabled = true;
  {
    auto h = unlocked(off);
    EXPECT_EQ(h->call("ai_request", args)["err"], "KI-Funktionen sind ausgeschaltet.");
  }
  {
    auto h = unlocked();
    EXPECT_EQ(h->call("ai_request", args)["err"], "Bitte richte zuerst den Schreibassistenten ein.");
  }

  // A record synced from elsewhere with a key and a private plain-HTTP address is not sent;
  // the same record on loopback is.
  vault::Data lan;
  // Seeded straight into the vault, past the checks of ai_configure, so ai_request has to refuse
  // it on its own.
  lan.ai = ai::AiConfig{"http://192.168.1.20/v1", ai::Protocol::Responses, false, core::Secret("sk-lan"), "m", {}};
  {
    auto h = unlocked(lan);
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(h->call("ai_request", args)["err"],
              "Ein API-Schlüssel wird nur über HTTPS oder an localhost gesendet. Bitte HTTPS verwenden oder „Ohne "
              "API-Schlüssel“ auswählen.");
    // An unchanged count only shows that the scripted server was not contacted; the message above
    // is what proves the refusal.
    EXPECT_EQ(server_->requests().size(), before);
  }
  // Still plain HTTP with a key, but now on loopback, where that is allowed.
  lan.ai->base_url = http_base();
  auto h = unlocked(lan);
  // The answer has to be queued before the request is made. Its two parts come back joined by a
  // line break.
  server_->push(200, qv_test::responses_answer({"- Punkt eins", "- Punkt zwei"}));
  EXPECT_EQ(h->call("ai_request", args), (json{{"ok", "- Punkt eins\n- Punkt zwei"}}));
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().back().header("Authorization"), "Bearer sk-lan");
  // Modes are matched with their case: "summary" was answered above, "Summary" is unknown.
  EXPECT_EQ(h->call("ai_request", {{"mode", "Summary"}, {"message", nullptr}, {"draft", ""}, {"instruction", ""}})["err"],
            "Unbekannte KI-Aktion.");
}

}  // namespace
