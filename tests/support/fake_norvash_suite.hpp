// A test suite whose cases share one test knowledge service, with a certificate for the
// service's own host from a test CA; made once per suite since starting it is slow.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "knowledge/norvash.hpp"
#include "support/fake_norvash.hpp"
#include "support/trusted_ca.hpp"

namespace qv_test {

class FakeNorvashSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TrustedCa();
    cert_ = new IssuedCert(ca_->issue("norvash", {std::string(norvash::kServiceHost)}, {}));
    service_ = new FakeNorvash(*cert_);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete cert_;
    delete ca_;
    service_ = nullptr;
    cert_ = nullptr;
    ca_ = nullptr;
  }

  static inline TrustedCa* ca_ = nullptr;
  static inline IssuedCert* cert_ = nullptr;
  static inline FakeNorvash* service_ = nullptr;
};

// The same with a second certificate, for a mail server on this host, from the same CA, for
// suites that run the knowledge service next to a real mailbox.
class FakeNorvashImapSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::crypto::init();
    ca_ = new TrustedCa();
    imap_cert_ = new IssuedCert(ca_->issue("imap-server", {"localhost"}, {"127.0.0.1"}));
    norvash_cert_ = new IssuedCert(ca_->issue("norvash", {std::string(norvash::kServiceHost)}, {}));
    service_ = new FakeNorvash(*norvash_cert_);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete norvash_cert_;
    delete imap_cert_;
    delete ca_;
    service_ = nullptr;
    norvash_cert_ = nullptr;
    imap_cert_ = nullptr;
    ca_ = nullptr;
  }

  static inline TrustedCa* ca_ = nullptr;
  static inline IssuedCert* imap_cert_ = nullptr;
  static inline IssuedCert* norvash_cert_ = nullptr;
  static inline FakeNorvash* service_ = nullptr;
};

}  // namespace qv_test
