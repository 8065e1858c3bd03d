// account_connect end to end: the headless host signs in to Dovecot and aiosmtpd, then stores
// the account in the vault, creating it on a new device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "app/dispatcher.hpp"
#include "dispatch_support.hpp"
#include "state/core_state.hpp"
#include "core/mailbox_key.hpp"
#include "records/account.hpp"
#include "support/child_process.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "support/sample_account.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The expected refusals are compared whole with the answer's `err`, so even a small change of
// wording in the host fails these tests.
constexpr const char* kUnlockFirst = "Bitte zuerst den vorhandenen App-Speicher entsperren.";
constexpr const char* kTooMany = "Es können höchstens 50 Postfächer verbunden werden.";
constexpr const char* kShortPassword = "Das App-Passwort braucht mindestens 8 Zeichen.";
constexpr const char* kBadAddress = "Bitte gib eine gültige E-Mail-Adresse an.";
constexpr const char* kLoginFailed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.";

constexpr const char* kImapUser = "alice@example.test";
// Seals the seeded vaults and is the default of open_vault. Its 17 characters clear the minimum of
// 8 that kShortPassword names.
constexpr const char* kAppPassword = "Tresor-Passwort-1";
constexpr const char* kMicrosoftUser = "max@contoso.example";
constexpr const char* kToken = "eyJ0eXAiOiJKV1Qi.Zugangs-Token";

// A guard against a host that hangs, far above any healthy answer.
constexpr std::chrono::seconds kAnswerLimit{180};

// One headless host, asked one request at a time.
class Host {
 public:
  // The log lies beside the data directory, not in it, and takes its name: work/data gives
  // work/host-data.log. Tests can therefore treat the data directory as holding only what the host
  // stored.
  Host(const fs::path& data_dir, const fs::path& root, const std::vector<std::string>& flags = {})
      : log_(data_dir.parent_path() / ("host-" + data_dir.filename().string() + ".log")),
        process_(options(data_dir, root, flags, log_)) {}

  // Sends one JSON line and waits for one line back. The id is raised first, so the first request
  // carries 1, and the answer must repeat it, or a late answer could be taken for this one. The id
  // is then dropped so that tests can compare whole answers. Failures throw with the host's log
  // attached.
  json call(const std::string& command, const json& args) {
    const json request{{"id", ++id_}, {"cmd", command}, {"args", args}};
    if (!process_.write(request.dump() + "\n")) throw std::runtime_error("host gone: " + log());
    const std::string line = process_.read_line(kAnswerLimit);
    if (line.empty()) throw std::runtime_error("no answer to " + command + ": " + log());
    json answer = json::parse(line);
    if (answer.at("id") != id_) throw std::runtime_error("answer to another request: " + line);
    answer.erase("id");
    return answer;
  }

  json connect(const json& config, const std::string& master_password) {
    return call("account_connect", {{"config", config}, {"masterPassword", master_password}});
  }
  json status() { return call("account_status", json::object()); }

 private:
  static qv_test::ChildProcess::Options options(const fs::path& data_dir, const fs::path& root,
                                                const std::vector<std::string>& flags, const fs::path& log) {
    std::vector<std::string> argv{QV_HEADLESS_BIN, "--data-dir", data_dir.string(), "--extra-root", root.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return {argv, log, true, true};
  }
  // Used while an error text is being built, so an unreadable log gives an empty string instead of
  // replacing the failure being reported.
  std::string log() const {
    try {
      return qv_test::read_file(log_);
    } catch (...) {
      return {};
    }
  }

  // Must stay declared before process_: members are initialised in this order, and the options for
  // process_ read log_.
  fs::path log_;
  qv_test::ChildProcess process_;
  int id_ = 0;
};

// The servers are started once and shared by the whole suite, while each test gets its own
// directory. Events at the SMTP peer therefore pile up across tests, and a test has to compare
// counts with one it took itself.
class AccountConnectPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The in-process cases trust the same CA as the host does through --extra-root.
    ca_ = new qv_test::TrustedCa();
    // Used by two servers: Dovecot on the next line, and the fake IMAP server of the Microsoft
    // test, which must prove the name outlook.office365.com.
    imap_cert_ = new qv_test::IssuedCert(ca_->issue("connect-imap", {"outlook.office365.com"}, {"127.0.0.1"}));
    dovecot_ = new qv_test::Dovecot({*imap_cert_});
    smtp_ = new qv_test::SmtpPeer(ca_->ca());  // alice@example.test, Sesam-465
  }
  // Frees in reverse order of creation, so the servers end before the certificate and the CA they
  // were built from.
  static void TearDownTestSuite() {
    delete smtp_;
    delete dovecot_;
    delete imap_cert_;
    delete ca_;
  }

  // Only names the directory. It does not exist yet, which is what makes a test start as a new
  // device; seed_vault creates it where a stored vault is wanted.
  void SetUp() override { data_ = work_ / "data"; }

  // Each call starts a separate process on the same directory, so two hosts of one test share
  // nothing but the files there.
  Host host(const std::vector<std::string>& flags = {}) { return Host(data_, ca_->ca().cert_path(), flags); }

  // An account on the two peers; every address signs in as the one test user.
  static mail::AccountConfig account(const std::string& email = kImapUser) {
    auto a = qv_test::dovecot_account(*dovecot_, "Alice Beispiel", smtp_);
    // Only the address changes, and with it the mailbox key. That gives a test many different
    // mailboxes without more users on the peers.
    a.email = email;
    return a;
  }
  // The full record as the page would send it, secrets included; view below is the public form
  // that the answers are compared with.
  static json config(const mail::AccountConfig& a) { return mail::account_to_value(a).get(); }
  static json view(const mail::AccountConfig& a) { return a.public_view().get(); }

  fs::path vault_file() const { return data_ / "credentials.json"; }
  // Reads the file in the test process, without the host, so it shows what reached the disk. A
  // wrong password throws, which makes each successful call also a check of the password the vault
  // was sealed with.
  vault::Data open_vault(const std::string& password = kAppPassword) const {
    auto opened = vault::open(vault_file(), password);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  void seed_vault(const vault::Data& data) const {
    fs::create_directories(data_);
    auto saved = vault::save(vault_file(), data, kAppPassword);
    if (!saved) throw std::runtime_error(saved.error());
  }
  // Counts since the suite began, not since the test began. Take a value before the call under
  // test and compare the difference.
  static std::size_t smtp_sign_ins() { return smtp_->events("auth").size(); }

  qv_test::TempDir work_;
  fs::path data_;

  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* imap_cert_ = nullptr;
  static inline qv_test::Dovecot* dovecot_ = nullptr;
  static inline qv_test::SmtpPeer* smtp_ = nullptr;
};

TEST_F(AccountConnectPeer, FirstAccountCreatesTheVaultAndLeavesItUnlocked) {
  const mail::AccountConfig alice = account();
  {
    Host h = host();
    EXPECT_EQ(h.status()["ok"]["configured"], false);

    const json answer = h.connect(config(alice), kAppPassword);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], view(alice));
    EXPECT_EQ(answer["ok"]["id"], core_state::mailbox_key(kImapUser));
    EXPECT_EQ(answer["ok"]["authType"], "password");
    // Checked by name as well, because the comparison with view would still hold if public_view
    // itself began to include a secret.
    for (const char* secret : {"password", "smtpPassword", "oauth"}) EXPECT_FALSE(answer["ok"].contains(secret));
    ASSERT_TRUE(fs::exists(vault_file()));

    // No unlock needed afterwards.
    const json status = h.status()["ok"];
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["locked"], false);
    EXPECT_EQ(status["account"], view(alice));

    // While unlocked the vault keeps its password, whatever masterPassword holds.
    mail::AccountConfig second = account("zweites.konto@example.test");
    // An empty password would be too short for a new vault. Here it is ignored, and open_vault
    // below still succeeds with the password of the first call.
    EXPECT_EQ(h.connect(config(second), "")["ok"], view(second));
  }
  const vault::Data stored = open_vault();
  ASSERT_TRUE(stored.account);
  EXPECT_EQ(stored.account->email, "zweites.konto@example.test");
  ASSERT_EQ(stored.accounts.size(), 2u);
  // Connecting the second account made it the active one but left the first in the map, equal to
  // what was sent.
  EXPECT_EQ(stored.accounts.at(core_state::mailbox_key(kImapUser)), alice);

  // A new process starts locked and opens with the password of the first call.
  Host again = host();
  EXPECT_EQ(again.status()["ok"]["locked"], true);
  EXPECT_EQ(again.call("account_unlock", {{"masterPassword", kAppPassword}})["ok"]["email"],
            "zweites.konto@example.test");
}

// Runs twice on the same sealed bytes: first as credentials.json, then renamed to credentials.bak.
// A backup alone must also count as an existing vault, or connecting would create a new one next
// to it.
TEST_F(AccountConnectPeer, ExistingVaultMustBeUnlockedFirst) {
  vault::Data empty;
  seed_vault(empty);
  const std::string sealed = qv_test::read_file(vault_file());
  for (bool only_backup : {false, true}) {
    SCOPED_TRACE(only_backup ? "credentials.bak only" : "credentials.json");
    if (only_backup) fs::rename(vault_file(), data_ / "credentials.bak");
    Host h = host();
    const std::size_t before = smtp_sign_ins();
    EXPECT_EQ(h.connect(config(account()), kAppPassword)["err"], kUnlockFirst);
    // The refusal comes after the live sign-in.
    EXPECT_EQ(smtp_sign_ins(), before + 1);
    EXPECT_EQ(h.status()["ok"]["locked"], true);
  }
  // The second round moved the file away, so its absence shows that the refused call wrote no new
  // vault. The backup must still match the bytes read before the first round.
  EXPECT_FALSE(fs::exists(vault_file()));
  EXPECT_EQ(qv_test::read_file(data_ / "credentials.bak"), sealed);
}

// The record check comes before the servers, the servers before the vault.
TEST_F(AccountConnectPeer, ChecksRunInOrderAndFailuresStoreNothing) {
  // Port 25 and a host written as a URL go along with the address "x", yet the answer has to name
  // the address.
  mail::AccountConfig bad_address = account("x");
  bad_address.smtp_port = 25;
  bad_address.imap_host = "https://mail.example.com";
  mail::AccountConfig wrong_password = account();
  wrong_password.password = core::Secret("falsch");
  {
    SCOPED_TRACE("new device");
    Host h = host();
    const std::size_t before = smtp_sign_ins();
    EXPECT_EQ(h.connect(config(bad_address), kAppPassword)["err"], kBadAddress);
    EXPECT_EQ(h.connect(config(wrong_password), kAppPassword)["err"], kLoginFailed);
    // Neither call reached the SMTP sign-in: the first was refused for its record, the second at
    // the IMAP login.
    EXPECT_EQ(smtp_sign_ins(), before);
    // A short app password is only noticed once the servers said yes.
    EXPECT_EQ(h.connect(config(account()), "1234567")["err"], kShortPassword);
    EXPECT_EQ(smtp_sign_ins(), before + 1);
    const json status = h.status()["ok"];
    EXPECT_EQ(status["configured"], false);
    EXPECT_EQ(status["locked"], false);
    // The temporary name is checked too, so that a write begun and then given up would be noticed.
    EXPECT_FALSE(fs::exists(data_ / "credentials.json") || fs::exists(data_ / "credentials.bak") ||
                 fs::exists(data_ / "credentials.tmp"));
  }
  {
    SCOPED_TRACE("locked device");
    // With a locked vault on disk, a bad address and a failed login are still reported ahead of
    // kUnlockFirst.
    seed_vault(vault::Data{});
    Host h = host();
    EXPECT_EQ(h.connect(config(bad_address), kAppPassword)["err"], kBadAddress);
    EXPECT_EQ(h.connect(config(wrong_password), kAppPassword)["err"], kLoginFailed);
  }
}

TEST_F(AccountConnectPeer, FiftyMailboxesAreTheLimitButKnownOnesMayBeReplaced) {
  vault::Data full;
  // Fills the record exactly to the limit with konto0 to konto49. Each status is asserted, so a
  // refusal while filling cannot pass for the one tested below.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(full.set_account(account("konto" + std::to_string(i) + "@example.test")));
  seed_vault(full);
  const std::string sealed = qv_test::read_file(vault_file());

  Host h = host();
  ASSERT_TRUE(h.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));
  EXPECT_EQ(h.connect(config(account("neu@example.test")), "")["err"], kTooMany);
  // Equal bytes mean the refused fifty-first mailbox did not even cause the unchanged record to be
  // sealed and written again.
  EXPECT_EQ(qv_test::read_file(vault_file()), sealed);

  // The same mailbox key (trimmed and lower-cased address) replaces and becomes active.
  mail::AccountConfig known = account("Konto7@Example.Test");
  known.name = "Neuer Name";
  const json answer = h.connect(config(known), "");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["id"], core_state::mailbox_key("konto7@example.test"));
  EXPECT_EQ(h.status()["ok"]["account"]["name"], "Neuer Name");

  const vault::Data stored = open_vault();
  EXPECT_EQ(stored.accounts.size(), 50u);
  ASSERT_TRUE(stored.account);
  // Only the key is normalised; the address itself is stored as it was typed.
  EXPECT_EQ(stored.account->email, "Konto7@Example.Test");
  EXPECT_FALSE(stored.accounts.contains(core_state::mailbox_key("neu@example.test")));
}

// The Microsoft hosts are fixed; the host's --override-host seam leads both connections to
// the fakes, while TLS still checks the certificates for the Microsoft names.
TEST_F(AccountConnectPeer, MicrosoftAccountThroughTheHostSeam) {
  qv_test::FakeImapOptions imap_options;
  imap_options.cert = *imap_cert_;
  qv_test::FakeImap imap(imap_options);
  qv_test::SmtpPeerOptions smtp_options;
  smtp_options.user = kMicrosoftUser;
  smtp_options.token = kToken;
  // The peer offers no password mechanism, so a successful answer means the host signed in with
  // the token.
  smtp_options.mechanisms = "XOAUTH2";
  // Has to be the Microsoft name, not the peer's real address, because the host checks the
  // certificate for the name it was asked to reach.
  smtp_options.dns_names = {"smtp.office365.com"};
  qv_test::SmtpPeer smtp(ca_->ca(), smtp_options);

  // Written out by hand, so the test also fixes the member names the host accepts. The password is
  // empty; the access token has to do the sign-in.
  const json microsoft = {
      {"name", "Max"},
      {"email", kMicrosoftUser},
      {"username", kMicrosoftUser},
      {"password", ""},
      {"imapHost", "outlook.office365.com"},
      {"imapPort", 993},
      {"smtpHost", "smtp.office365.com"},
      {"smtpPort", 587},
      {"oauth",
       {{"clientId", "9e5f94bc-e8a4-4e73-b8be-63364c29d753"},
        {"tenant", "common"},
        {"accessToken", kToken},
        {"refreshToken", "refresh"},
        {"expiresAt", 4102444800}}}};
  // Each override reads name=address:port. The IMAP fake is reached at the port it reports, the
  // SMTP peer at its own address on port 587.
  Host h = host({"--override-host", "outlook.office365.com=127.0.0.1:" + std::to_string(imap.port()),
                 "--override-host", "smtp.office365.com=" + smtp.address() + ":587"});
  const json answer = h.connect(microsoft, kAppPassword);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["authType"], "microsoft");
  EXPECT_EQ(answer["ok"]["clientId"], "9e5f94bc-e8a4-4e73-b8be-63364c29d753");
  EXPECT_EQ(answer["ok"]["tenant"], "common");
  EXPECT_FALSE(answer["ok"].contains("oauth"));

  ASSERT_FALSE(smtp.events("auth").empty());
  EXPECT_EQ(smtp.events("auth").front().mechanism, "XOAUTH2");
  const vault::Data stored = open_vault();
  ASSERT_TRUE(stored.account && stored.account->oauth);
  // The token is stored unchanged in the sealed file although the answer above left out the whole
  // oauth member.
  EXPECT_EQ(stored.account->oauth->access_token.view(), kToken);
}

// The cases are, in order: no equals sign, no port, an empty name, port 0, and a slash in the
// address.
TEST_F(AccountConnectPeer, MalformedOverrideStopsTheHost) {
  for (const std::string spec : {"outlook.office365.com", "outlook.office365.com=127.0.0.1", "=127.0.0.1:993",
                                 "outlook.office365.com=127.0.0.1:0", "outlook.office365.com=a/b:993"}) {
    SCOPED_TRACE(spec);
    // A valid request waits on standard input. A host that ignored the bad option would answer it,
    // and the empty output checked below would then fail.
    qv_test::write_file(work_ / "in.jsonl", R"({"id":1,"cmd":"account_status"})" "\n");
    const std::string command = std::string("'") + QV_HEADLESS_BIN + "' --data-dir '" + data_.string() +
                                "' --override-host '" + spec + "' < '" + (work_ / "in.jsonl").string() + "' > '" +
                                (work_ / "out.jsonl").string() + "' 2>/dev/null";
    const int raw = std::system(command.c_str());
    // A host ended by a signal gives -1 here, so only a regular exit with code 101 passes.
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 101);
    EXPECT_EQ(qv_test::read_file(work_ / "out.jsonl"), "");
  }
}

// The vault lock is shared by every clone; a poisoned one refuses before anything is stored.
TEST_F(AccountConnectPeer, PoisonedVaultLockRefuses) {
  // Runs inside the test process, because the lock to be poisoned is part of the state and cannot
  // be reached in a separate host.
  core_state::AppState state(data_);
  fs::create_directories(data_);
  {
    // The guard ends with this block. The dispatcher must find the lock poisoned but free, not
    // still held by this thread.
    auto guard = state.vault.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  app::Dispatcher dispatcher(state);
  const json args = {{"config", config(account())}, {"masterPassword", kAppPassword}};
  const app::Reply reply = qv_test::answer_of(dispatcher, "account_connect", args.dump());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "App-Speicher ist gesperrt.");
  EXPECT_FALSE(fs::exists(vault_file()));
}

}  // namespace
