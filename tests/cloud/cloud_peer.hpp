#pragma once
// The account-server suites' start: a test CA trusted in this process, the fake account server
// on HTTPS with a certificate for 127.0.0.1, one account on it, and an application state whose
// unlocked vault holds a session of that account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "cloud/cloud.hpp"
#include "support/fake_account.hpp"
#include "support/sample_account.hpp"
#include "support/trusted_ca.hpp"

namespace qv_test {

inline constexpr const char* kCloudEmail = "max@example.de";
inline constexpr const char* kCloudPassword = "Konto-Passwort-1";

class CloudPeer : public ::testing::Test, protected SampleVault {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TrustedCa();
    cert_ = new IssuedCert(ca_->issue("fake-account", {}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    server = std::make_unique<FakeAccount>(FakeAccount::Options{cert_, "127.0.0.1"});
    server->add_account(kCloudEmail, kCloudPassword);
    unlock();
    sign_in();
  }
  void TearDown() override { cloud::testing::set_timeout(std::chrono::milliseconds(0)); }

  // Stores a fresh session of the account, as a completed sign-in would.
  void sign_in(const std::string& base_url = "") {
    cloud::Config config;
    config.base_url = base_url.empty() ? server->base_url() : base_url;
    cookie = server->session(kCloudEmail);
    config.cookie = core::Secret(cookie);
    config.email = kCloudEmail;
    ASSERT_TRUE(cloud::save_session(state, config));
  }

  static nlohmann::json payload(const std::string& operation) { return {{"operation", operation}}; }

  static inline TrustedCa* ca_ = nullptr;
  static inline IssuedCert* cert_ = nullptr;
  std::unique_ptr<FakeAccount> server;
  std::string cookie;
};

}  // namespace qv_test
