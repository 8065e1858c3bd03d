/*
 * Checks that a sign-in with malformed credentials is refused before a byte goes out, that a bad
 * mail address is reported ahead of any connection failure, and that host overrides are parsed and
 * looked up. The sign-in cases drive an ImapSession over an in-memory stream and then inspect what
 * it wrote. Override entries are shared state behind free functions, so that test clears them
 * first and last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/imap.hpp"
#include "net/host_override.hpp"

namespace {

// Records what the client writes; the server has nothing to say.
class RecordingStream final : public net::imap::Stream {
 public:
  // The stream only borrows the string: the session owns the stream, and the test reads the bytes
  // through its own variable, which has to outlive both.
  explicit RecordingStream(std::string* written) : written_(written) {}
  core::Result<std::size_t> read_some(std::span<char>) override { return std::size_t{0}; }
  core::Status write_all(std::string_view bytes) override {
    written_->append(bytes);
    return core::ok();
  }

 private:
  std::string* written_;
};

TEST(MailImap, XOAuth2RefusesControlCharactersBeforeSending) {
  struct Case {
    std::string user;
    std::string token;
  };
  // Literals end right after \x01 because a hex escape swallows the hex digits behind it: in
  // "\x01auth" the a would join the escape.
  const Case cases[] = {
      {std::string("max@contoso.example\x01" "auth=Bearer forged"), "token"},
      {"max@contoso.example\r\nA2 LOGOUT", "token"},
      {"max@contoso.example", std::string("tok\x01" "en")},
      {"max@contoso.example", "tok\ten"},
      {"", "token"},
      {"max@contoso.example", ""},
  };
  for (const auto& c : cases) {
    std::string written;
    mail::ImapSession session(std::make_unique<RecordingStream>(&written));
    auto done = mail::authenticate_xoauth2(session, c.user, core::Secret(c.token));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.");
    EXPECT_EQ(written, "");
  }
}

TEST(MailImap, AccountCheckComesFirst) {
  mail::AccountConfig a;
  a.email = "x";
  a.username = "x";
  a.password = core::Secret("pw");
  a.imap_host = "127.0.0.1";
  a.imap_port = 993;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 25;
  auto session = mail::connect_imap(a);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Bitte gib eine gültige E-Mail-Adresse an.");
}

TEST(NetHostOverride, FlagFormAndLookup) {
  net::testing::clear_host_overrides();
  EXPECT_EQ(net::connect_target("outlook.office365.com", 993).host, "outlook.office365.com");
  ASSERT_TRUE(net::testing::override_host("outlook.office365.com=127.0.0.1:10993"));
  // The brackets keep the colons of ::1 apart from the one before the port; the lookup returns the
  // host without them.
  ASSERT_TRUE(net::testing::override_host("smtp.office365.com=[::1]:10587"));
  auto imap = net::connect_target("outlook.office365.com", 993);
  EXPECT_EQ(imap.host, "127.0.0.1");
  EXPECT_EQ(imap.port, 10993);
  auto smtp = net::connect_target("smtp.office365.com", 587);
  EXPECT_EQ(smtp.host, "::1");
  EXPECT_EQ(smtp.port, 10587);
  // Names match byte for byte only.
  EXPECT_EQ(net::connect_target("Outlook.office365.com", 993).port, 993);
  // The port is required and must lie between 1 and 65535, and a blank in either name is refused.
  for (const char* bad : {"", "a=", "=b:1", "a=b", "a=b:0", "a=b:65536", "a=b:x1", "a b=c:1", "a=b c:1"}) {
    EXPECT_FALSE(net::testing::override_host(std::string_view(bad))) << bad;
  }
  net::testing::clear_host_overrides();
  EXPECT_EQ(net::connect_target("outlook.office365.com", 993).port, 993);
}

}  // namespace
