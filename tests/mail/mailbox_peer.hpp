/*
 * Starts a fresh Dovecot server for each test behind one certificate that the whole suite shares.
 * Suite setup makes the authority and the certificate, then the per-test setup starts the server
 * with that certificate and derives the account from the running instance. The helpers depend on
 * that account: one opens IMAP sessions, one appends through such a session, and one runs a named
 * operation against the same mailbox.
 */
#pragma once
// A Dovecot account with the special-use folders, filled by the test over IMAP, for the
// conversation and contact peer tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "support/dovecot.hpp"
#include "support/trusted_ca.hpp"
#include "support/sample_account.hpp"

namespace qv_test {


// Sent, Archive, Junk, Drafts and Trash by special use; Spam, Papierkorb and Projekte by name only.
inline constexpr const char* kPeerFolders =
    "namespace inbox {\n"
    "  inbox = yes\n"
    "  separator = /\n"
    "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
    "  mailbox Archive {\n    special_use = \\Archive\n    auto = create\n  }\n"
    "  mailbox Junk {\n    special_use = \\Junk\n    auto = create\n  }\n"
    "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = create\n  }\n"
    "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n"
    "  mailbox Spam {\n    auto = create\n  }\n"
    "  mailbox Projekte {\n    auto = create\n  }\n"
    "}\n";

class MailboxPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new TrustedCa();
    // Sessions connect to the loopback address, so the certificate is issued for 127.0.0.1.
    server_ = new IssuedCert(ca_->issue("imap-server", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    // Freed in reverse order of creation, since the certificate was issued by the authority.
    delete server_;
    delete ca_;
  }

  void SetUp() override {
    DovecotOptions options{*server_};
    options.extra_config = kPeerFolders;
    dovecot_ = std::make_unique<Dovecot>(options);
    account_ = qv_test::dovecot_account(*dovecot_);
  }

  mail::ImapSession session() {
    auto s = mail::connect_imap(account_);
    // A session has to be returned, so a failed connection throws; gtest turns that into a failure
    // of the running test, and the server log in the text shows why.
    if (!s) throw std::runtime_error(s.error() + "\n" + dovecot_->log());
    return std::move(*s);
  }

  // Appends and answers the message id "<validity>:<uid>".
  std::string append(mail::ImapSession& s, const std::string& folder, const std::string& message,
                     const std::vector<std::string>& flags = {}) {
    auto appended = s.append(folder, flags, message);
    // The id needs both numbers from the server's answer to the append. If one is absent, the test
    // is marked failed but runs on with an empty id.
    if (!appended || !appended->uid_validity || !appended->uid) {
      ADD_FAILURE() << "append to " << folder << ": " << (appended ? "no APPENDUID" : appended.error());
      return {};
    }
    return mail::message_id(*appended->uid_validity, *appended->uid);
  }

  nlohmann::json ok(const char* operation, const nlohmann::json& payload) {
    // The cache lies in the scratch directory of the suite-wide authority, not with the server of
    // the single test.
    auto answer = mail::request_with_cache(account_, operation, core::json::Value(payload), ca_->scratch() / "mail");
    if (!answer) {
      ADD_FAILURE() << operation << " " << payload.dump() << ": " << answer.error();
      return nullptr;
    }
    return answer->get();
  }

  // Valid only between suite setup and suite teardown; static because the suite functions run
  // without a fixture object.
  static inline TrustedCa* ca_ = nullptr;
  static inline IssuedCert* server_ = nullptr;
  // gtest builds a new fixture object per test, so this server ends with its test and mail
  // appended by one test is not seen by the next.
  std::unique_ptr<Dovecot> dovecot_;
  mail::AccountConfig account_;
};

}  // namespace qv_test
