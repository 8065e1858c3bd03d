/*
 * Checks how an account record becomes a transport, and how a host is turned into a server name,
 * without any server running. The transport tests start from one valid record and change a field
 * before building, so the result can be traced to that change.
 */
#include "mail/smtp_transport.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/smtp.hpp"

namespace {

// Has to pass the account check as it stands, or the refusal cases below would fail for a reason
// other than their own change.
mail::AccountConfig account() {
  mail::AccountConfig a;
  a.name = "Max Muster";
  a.email = "max@example.de";
  a.username = "max";
  a.password = core::Secret("geheim");
  a.imap_host = "imap.example.de";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.de";
  a.smtp_port = 587;
  return a;
}

TEST(SmtpTransportBuild, PortChoosesTheTlsMode) {
  auto a = account();
  a.smtp_port = 465;
  auto implicit = mail::smtp_transport(a);
  ASSERT_TRUE(implicit);
  EXPECT_EQ(implicit->endpoint().security, net::smtp::Security::implicit_tls);
  EXPECT_EQ(implicit->endpoint().port, 465);

  a.smtp_port = 587;
  auto starttls = mail::smtp_transport(a);
  ASSERT_TRUE(starttls);
  EXPECT_EQ(starttls->endpoint().security, net::smtp::Security::starttls);
  EXPECT_EQ(starttls->endpoint().host, "smtp.example.de");
}

// Building never connects: the account check's sentence, or the server-name sentence.
TEST(SmtpTransportBuild, RefusalsAnswerTheirSentence) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(mail::AccountConfig&);
    const char* sentence;
  };
  const Case cases[] = {
      {"invalid address", [](mail::AccountConfig& a) { a.email = "x"; }, "Bitte gib eine gültige E-Mail-Adresse an."},
      {"port 25", [](mail::AccountConfig& a) { a.smtp_port = 25; }, "Bitte prüfe Benutzername, Passwort und Ports."},
      {"scheme in host", [](mail::AccountConfig& a) { a.smtp_host = "https://smtp.example.de"; },
       "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an."},
      {"port in host", [](mail::AccountConfig& a) { a.smtp_host = "smtp.example.de:25"; }, "Ungültiger SMTP-Server."},
      {"user in host", [](mail::AccountConfig& a) { a.smtp_host = "eve@smtp.example.de"; }, "Ungültiger SMTP-Server."},
      {"query in host", [](mail::AccountConfig& a) { a.smtp_host = "smtp.example.de?x"; }, "Ungültiger SMTP-Server."},
      {"label too long", [](mail::AccountConfig& a) { a.smtp_host = std::string(64, 'a') + ".de"; },
       "Ungültiger SMTP-Server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = account();
    c.change(a);
    auto transport = mail::smtp_transport(a);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error(), c.sentence);
  }
}

TEST(SmtpServerName, AsciiFormOfUsableHosts) {
  EXPECT_EQ(net::smtp::server_name("smtp.example.de").value(), "smtp.example.de");
  EXPECT_EQ(net::smtp::server_name("smtp.müller.example").value(), "smtp.xn--mller-kva.example");
  EXPECT_EQ(net::smtp::server_name("127.0.0.2").value(), "127.0.0.2");
  // Brackets are dropped, so both spellings of the IPv6 address give the same name, and the colons
  // in the bare form are not taken for a port separator.
  EXPECT_EQ(net::smtp::server_name("[::1]").value(), "::1");
  EXPECT_EQ(net::smtp::server_name("::1").value(), "::1");
  for (const char* bad : {"", "a b", "host#frag", "[127.0.0.1", "smtp..example.de"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(net::smtp::server_name(bad).error(), "Ungültiger SMTP-Server.");
  }
}

}  // namespace
