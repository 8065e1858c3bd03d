/*
 * Pins down how mail accounts and address-book contacts are written as JSON, read back, validated
 * and reduced to a view without secrets. Two baseline accounts, one with a password and one with
 * OAuth tokens, are built afresh for each use; a test changes one or two things and checks the
 * exact text or error sentence that results. Reading and validating are checked as separate
 * stages: a record can read successfully and still be refused by validation. The contact tests
 * follow the same read and write pattern, but their reader is stricter about unknown keys and also
 * accepts an array form.
 */
#include "records/account.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/mailbox_key.hpp"
#include "records/contact.hpp"
#include "records/tokens.hpp"

namespace {

namespace json = core::json;
using mail::AccountConfig;
using outlook_auth::Tokens;

// These sentences are compared byte for byte with the error that validate() returns, so a changed
// wording has to be changed here too. Each stands for one group of checks, which is how the tests
// can tell which group answered first.
constexpr const char* kAddressSentence = "Bitte gib eine gültige E-Mail-Adresse an.";
constexpr const char* kHostSentence = "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.";
// Shared by several checks: an empty user name, an empty password and a refused port all give this
// sentence. It is also the answer for a Microsoft account whose user name is empty.
constexpr const char* kCredentialsSentence = "Bitte prüfe Benutzername, Passwort und Ports.";
constexpr const char* kMicrosoftSentence =
    "Microsoft-Zugangsdaten dürfen nur mit den Microsoft-Mailservern verwendet werden.";
constexpr const char* kTokenSentence = "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.";
constexpr const char* kAppSentence = "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden.";
// The Microsoft checks compare this name exactly; the same host with "OUTLOOK" in capitals is
// refused.
constexpr const char* kImapHost = "outlook.office365.com";
// Either of the two SMTP names is accepted for a Microsoft account. The baseline uses this one,
// and a separate case swaps in the other.
constexpr const char* kSmtpHostWork = "smtp.office365.com";
constexpr const char* kSmtpHostPersonal = "smtp-mail.outlook.com";

// Valid as it stands, which the table cases rely on: after one change, that change must be the
// cause of the error. SMTP port 465 could also be 587 here, whereas a Microsoft account accepts
// 587 but not 465.
AccountConfig password_account() {
  AccountConfig a;
  a.name = "Max Muster";
  a.email = "max@example.de";
  a.username = "max";
  a.password = core::Secret("geheim");
  a.imap_host = "imap.example.de";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.de";
  a.smtp_port = 465;
  return a;
}

// The values double as search text. MalformedRecordsFailToRead replaces them inside the written
// JSON, and the public view test looks for "access", "refresh" and "1700000000" to prove that
// nothing leaked. A new value must therefore be changed there too, and must not occur in the
// public view for another reason.
Tokens tokens() {
  Tokens t;
  t.client_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  t.tenant = "organizations";
  t.access_token = core::Secret("access");
  t.refresh_token = core::Secret("refresh");
  t.expires_at = 1700000000;
  return t;
}

// Valid only as a combination: the user name equals the address including case, the separate SMTP
// login is empty, and hosts and ports are the Microsoft ones. The password stays empty because the
// tokens take its place; the same empty password is an error in password_account().
AccountConfig microsoft_account() {
  AccountConfig a;
  a.name = "Erika";
  a.email = "erika@contoso.com";
  a.username = "erika@contoso.com";
  a.imap_host = kImapHost;
  a.imap_port = 993;
  a.smtp_host = kSmtpHostWork;
  a.smtp_port = 587;
  a.oauth = tokens();
  return a;
}

std::string text_of(const AccountConfig& a) {
  json::Writer w;
  mail::write_account(w, a);
  return w.take_string();
}

// Syntax errors from the parser and record errors from read_account come back through the same
// Result, so a test that only expects failure does not show which of the two stages refused the
// text.
core::Result<AccountConfig> read_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  return mail::read_account(*node);
}

// Turns success into an empty string, so that a table can hold "" for a valid account and compare
// both outcomes with one EXPECT_EQ.
std::string validation(const AccountConfig& a) {
  auto r = a.validate();
  return r ? std::string() : r.error();
}

TEST(AccountRecord, TextFormHasElevenKeysInDeclarationOrder) {
  EXPECT_EQ(text_of(password_account()),
            R"({"name":"Max Muster","email":"max@example.de","username":"max","password":"geheim",)"
            R"("imapHost":"imap.example.de","imapPort":993,"smtpHost":"smtp.example.de","smtpPort":465,)"
            R"("smtpUsername":"","smtpPassword":"","oauth":null})");
  AccountConfig ms = microsoft_account();
  // A negative expiry has to be written as it is, neither clamped to 0 nor turned into an unsigned
  // number.
  ms.oauth->expires_at = -5;
  EXPECT_EQ(text_of(ms),
            R"({"name":"Erika","email":"erika@contoso.com","username":"erika@contoso.com","password":"",)"
            R"("imapHost":"outlook.office365.com","imapPort":993,"smtpHost":"smtp.office365.com","smtpPort":587,)"
            R"("smtpUsername":"","smtpPassword":"","oauth":{"clientId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("tenant":"organizations","accessToken":"access","refreshToken":"refresh","expiresAt":-5}})");
}

TEST(AccountRecord, BothFormsReadBackEqual) {
  AccountConfig with_smtp = password_account();
  with_smtp.smtp_username = "max-smtp";
  // Quotes, a backslash, a line feed and a two-byte UTF-8 letter exercise the escaping; a fault in
  // either the writer or the reader would break the equality below.
  with_smtp.smtp_password = core::Secret("\"zit\\at\"\n\xc3\xa4");
  for (const AccountConfig& a : {password_account(), with_smtp, microsoft_account()}) {
    auto from_text = read_text(text_of(a));
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, a);
    // The second route skips the text and hands the value tree straight to the reader, so both
    // writers are held to the same reader.
    auto from_value = mail::read_account(mail::account_to_value(a));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, a);
    // The value form carries the same eleven keys.
    EXPECT_EQ(mail::account_to_value(a)->size(), 11u);
  }
}

TEST(AccountRecord, OptionalKeysDefaultAndUnknownKeysAreDropped) {
  // The name is empty and the IMAP port is 0, yet the record reads: the reader checks types and
  // the range 0 to 65535, while validate() is what refuses port 0. The two SMTP login keys are
  // left out and "extra" is unknown.
  auto a = read_text(R"({"name":"","email":"a@b.de","username":"u","password":"p","imapHost":"h",)"
                     R"("imapPort":0,"smtpHost":"s","smtpPort":65535,"extra":{"x":[1,2]},"oauth":null})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->smtp_username.empty());
  EXPECT_TRUE(a->smtp_password.empty());
  EXPECT_FALSE(a->oauth);
  EXPECT_EQ(a->smtp_port, 65535);
  // Writing the record again shows both effects at once: the omitted keys appear as empty strings
  // and "extra" is gone.
  EXPECT_EQ(text_of(*a),
            R"({"name":"","email":"a@b.de","username":"u","password":"p","imapHost":"h","imapPort":0,)"
            R"("smtpHost":"s","smtpPort":65535,"smtpUsername":"","smtpPassword":"","oauth":null})");
}

TEST(AccountRecord, MalformedRecordsFailToRead) {
  // Each bad text is this valid record with one edit. The replace helper works on a copy and edits
  // the first match; a pattern that is not found is reported by name before std::string::replace
  // throws for the npos position.
  const std::string base = text_of(microsoft_account());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Numbers must be written as plain integers: 993.0, 5.87e2 and 1.7e9 are refused although their
  // values are whole. Turning "oauth":{ into "oauth":[],"x":{ keeps the braces balanced, so the
  // text stays valid JSON and the wrong type of oauth is what fails. Unknown keys are dropped at
  // the top level, but "scope" inside oauth is refused. 9223372036854775808 is one more than a
  // signed 64-bit integer can hold.
  const std::vector<std::string> bad = {
      "[]", "null", "\"x\"",
      replace(R"("name":"Erika",)", ""),
      replace(R"("email":"erika@contoso.com",)", ""),
      replace(R"("username":"erika@contoso.com",)", ""),
      replace(R"("password":"",)", ""),
      replace(R"("imapHost":"outlook.office365.com",)", ""),
      replace(R"("imapPort":993,)", ""),
      replace(R"("smtpHost":"smtp.office365.com",)", ""),
      replace(R"("smtpPort":587,)", ""),
      replace(R"("name":"Erika")", R"("name":null)"),
      replace(R"("name":"Erika")", R"("name":1)"),
      replace(R"("smtpUsername":"")", R"("smtpUsername":null)"),
      replace(R"("smtpPassword":"")", R"("smtpPassword":null)"),
      replace(R"("imapPort":993)", R"("imapPort":70000)"),
      replace(R"("imapPort":993)", R"("imapPort":65536)"),
      replace(R"("imapPort":993)", R"("imapPort":-1)"),
      replace(R"("imapPort":993)", R"("imapPort":993.0)"),
      replace(R"("imapPort":993)", R"("imapPort":"993")"),
      replace(R"("smtpPort":587)", R"("smtpPort":5.87e2)"),
      replace(R"("name":"Erika",)", R"("name":"Erika","name":"Erika",)"),
      replace(R"("oauth":{)", R"("oauth":[],"x":{)"),
      replace(R"("oauth":{)", R"("oauth":"token","x":{)"),
      replace(R"("clientId")", R"("scope":"x","clientId")"),
      replace(R"(,"expiresAt":1700000000)", ""),
      replace(R"("expiresAt":1700000000)", R"("expiresAt":1.7e9)"),
      replace(R"("expiresAt":1700000000)", R"("expiresAt":9223372036854775808)"),
      replace(R"("expiresAt":1700000000)", R"("expiresAt":null)"),
      replace(R"("accessToken":"access")", R"("accessToken":null)"),
      replace(R"("tenant":"organizations",)", R"("tenant":"organizations","tenant":"common",)"),
  };
  for (const std::string& text : bad) EXPECT_FALSE(read_text(text)) << text;
  // The counterpart to the overflow case above: the smallest signed 64-bit value must still read
  // exactly, so the limit has to be tested without negating a positive number that does not fit.
  auto lowest = read_text(replace(R"("expiresAt":1700000000)", R"("expiresAt":-9223372036854775808)"));
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->oauth->expires_at, INT64_MIN);
}

TEST(AccountValidate, AnswersTheFirstFailingCheck) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each receives the
    // fresh account it may alter.
    void (*change)(AccountConfig&);
    const char* sentence;  // empty: valid
  };
  // Cases with two faults fix the order: address, then hosts, then credentials and ports. The host
  // limit is 253 bytes, so 253 letters pass and 254 fail. Whitespace counts beyond ASCII, as the
  // no-break space shows, while a colon and non-Latin letters are let through.
  const Case password_cases[] = {
      {"valid", [](AccountConfig&) {}, ""},
      {"address and ports wrong",
       [](AccountConfig& a) {
         a.email = "max";
         a.smtp_port = 25;
       },
       kAddressSentence},
      {"host with scheme", [](AccountConfig& a) { a.imap_host = "https://imap.example.de"; }, kHostSentence},
      {"host with path", [](AccountConfig& a) { a.smtp_host = "smtp.example.de/mail"; }, kHostSentence},
      {"host with backslash", [](AccountConfig& a) { a.smtp_host = "smtp\\x"; }, kHostSentence},
      {"host with space", [](AccountConfig& a) { a.imap_host = "imap example"; }, kHostSentence},
      {"host with line feed", [](AccountConfig& a) { a.imap_host = "imap\n"; }, kHostSentence},
      {"host with NBSP", [](AccountConfig& a) { a.imap_host = "imap\xc2\xa0x"; }, kHostSentence},
      {"empty host before bad port",
       [](AccountConfig& a) {
         // Both the host and the port are wrong here; the host sentence must win.
         a.imap_host = "";
         a.imap_port = 0;
       },
       kHostSentence},
      {"253-byte host", [](AccountConfig& a) { a.imap_host = std::string(253, 'a'); }, ""},
      {"254-byte host", [](AccountConfig& a) { a.smtp_host = std::string(254, 'a'); }, kHostSentence},
      {"non-Latin host and colon", [](AccountConfig& a) { a.imap_host = "\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0:1"; }, ""},
      {"IMAP port 0", [](AccountConfig& a) { a.imap_port = 0; }, kCredentialsSentence},
      {"SMTP port 25", [](AccountConfig& a) { a.smtp_port = 25; }, kCredentialsSentence},
      {"SMTP port 587", [](AccountConfig& a) { a.smtp_port = 587; }, ""},
      {"empty password", [](AccountConfig& a) { a.password = core::Secret(); }, kCredentialsSentence},
      {"empty user name", [](AccountConfig& a) { a.username.clear(); }, kCredentialsSentence},
  };
  for (const Case& c : password_cases) {
    AccountConfig a = password_account();
    c.change(a);
    EXPECT_EQ(validation(a), c.sentence) << c.what;
  }

  // The order for Microsoft accounts is app and tenant id, then tokens, then the empty user name,
  // then the match with Microsoft's servers. An empty user name also differs from the address, so
  // getting the credentials sentence shows that this check runs before the match. Tokens may hold
  // 64000 bytes but not 64001, and control characters are refused, including U+0085 in its
  // two-byte form, while other non-ASCII letters pass.
  const Case microsoft_cases[] = {
      {"valid with empty password", [](AccountConfig&) {}, ""},
      {"personal SMTP host",
       [](AccountConfig& a) { a.smtp_host = kSmtpHostPersonal; }, ""},
      {"client id in braces",
       [](AccountConfig& a) { a.oauth->client_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }, ""},
      {"tenant as URN", [](AccountConfig& a) { a.oauth->tenant = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; },
       ""},
      {"tenant Common", [](AccountConfig& a) { a.oauth->tenant = "Common"; }, kAppSentence},
      {"bad client id and bad token",
       [](AccountConfig& a) {
         a.oauth->client_id = "app";
         a.oauth->access_token = core::Secret();
       },
       kAppSentence},
      {"access token with tab", [](AccountConfig& a) { a.oauth->access_token = core::Secret("a\tb"); }, kTokenSentence},
      {"access token with line feed", [](AccountConfig& a) { a.oauth->access_token = core::Secret("a\n"); },
       kTokenSentence},
      {"access token with C1 control", [](AccountConfig& a) { a.oauth->access_token = core::Secret("a\xc2\x85"); },
       kTokenSentence},
      {"token with non-ASCII letters", [](AccountConfig& a) { a.oauth->access_token = core::Secret("\xc3\xa4\xc3\xb6"); },
       ""},
      {"64000-byte token", [](AccountConfig& a) { a.oauth->access_token = core::Secret(std::string(64000, 'x')); },
       ""},
      {"64001-byte token", [](AccountConfig& a) { a.oauth->refresh_token = core::Secret(std::string(64001, 'x')); },
       kTokenSentence},
      {"empty refresh token", [](AccountConfig& a) { a.oauth->refresh_token = core::Secret(); }, kTokenSentence},
      {"token check before hosts",
       [](AccountConfig& a) {
         // An empty refresh token and a foreign IMAP host together; the token sentence shows that
         // hosts are looked at later.
         a.oauth->refresh_token = core::Secret();
         a.imap_host = "imap.example.de";
       },
       kTokenSentence},
      {"IMAP port 143", [](AccountConfig& a) { a.imap_port = 143; }, kMicrosoftSentence},
      {"SMTP port 465", [](AccountConfig& a) { a.smtp_port = 465; }, kMicrosoftSentence},
      {"other IMAP host", [](AccountConfig& a) { a.imap_host = "imap.example.de"; }, kMicrosoftSentence},
      {"IMAP host in capitals", [](AccountConfig& a) { a.imap_host = "OUTLOOK.office365.com"; }, kMicrosoftSentence},
      {"user name differs in case", [](AccountConfig& a) { a.username = "Erika@contoso.com"; }, kMicrosoftSentence},
      {"SMTP user name", [](AccountConfig& a) { a.smtp_username = "erika"; }, kMicrosoftSentence},
      {"SMTP password", [](AccountConfig& a) { a.smtp_password = core::Secret("x"); }, kMicrosoftSentence},
      {"empty user name", [](AccountConfig& a) { a.username.clear(); }, kCredentialsSentence},
  };
  for (const Case& c : microsoft_cases) {
    AccountConfig a = microsoft_account();
    c.change(a);
    EXPECT_EQ(validation(a), c.sentence) << c.what;
  }
}

TEST(AccountValidate, AddressCheck) {
  // A quoted local part may contain spaces, an @ and escaped quotes, so the address cannot simply
  // be split at the first @. Non-ASCII letters are accepted in the domain, but the invalid list
  // refuses them in an unquoted local part.
  const char* valid[] = {
      "max@example.de",
      "max.muster+tag@mail.example.de",
      "!#$%&'*+-/=?^_`{|}~@example.de",
      "\"max muster\"@example.de",
      "\"a@b\"@example.de",
      "\"a\\\"b\"@example.de",
      "max@b\xc3\xbc" "cher.de",  // internationalised domain
      "max@xn--bcher-kva.de",
      "max@localhost",
      "max@1.2.3.4",
      "max@[1.2.3.4]",
      "max@[IPv6:::1]",
      "max@::1",
      "a@x9.de",
  };
  for (const char* address : valid) EXPECT_TRUE(mail::is_valid_address(address)) << address;
  // One byte over each limit: a local part may have 64 bytes and a domain label 63.
  const std::string long_local(65, 'a');
  const std::string long_label(64, 'a');
  // The elements are std::string and not const char* because the last one holds a NUL byte; with
  // its explicit length of 15 the text after the NUL is kept and reaches the check.
  const std::string invalid[] = {
      "",
      "max",
      "@example.de",
      "max@",
      "max@@example.de",
      ".max@example.de",
      "max.@example.de",
      "ma..x@example.de",
      "ma x@example.de",
      "max@exa mple.de",
      "max@-example.de",
      "max@example-.de",
      "max@example..de",
      "max@example.de.",
      "max@ex_ample.de",
      "max@[example.de]",
      "max@[1.2.3.4",
      "\"unterminated@example.de",
      "m\xc3\xa4x@example.de",
      long_local + "@example.de",
      "max@" + long_label + ".de",
      "max@" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),  // 255 bytes
      std::string("max@exa\0mple.de", 15),
  };
  for (const std::string& address : invalid) EXPECT_FALSE(mail::is_valid_address(address)) << address;
  // The 254 bytes are those of the domain alone: three labels of 63, one of 62 and three dots.
  // With the 64-byte local part and the @ the whole address has 319 bytes, so the limit applies to
  // the domain and not to the address.
  EXPECT_TRUE(mail::is_valid_address(std::string(64, 'a') + "@" + std::string(63, 'a') + "." + std::string(63, 'b') +
                                     "." + std::string(63, 'c') + "." + std::string(62, 'd')));  // 254 bytes
}

TEST(AccountValidate, UuidForms) {
  for (const char* text : {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(mail::is_uuid(text)) << text;
  // Two of these have the 36 characters of the hyphenated form but misplaced hyphens, so length
  // alone must not decide. Braces are accepted only around the hyphenated form, and the URN prefix
  // only in lower case.
  for (const char* text : {"", "0f8fad5bd9cb469fa16570867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                           "0f8fad5bd9cb-469f-a165-70867728950e-", "{0f8fad5b-d9cb-469f-a165-70867728950e",
                           "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
                           "{0f8fad5bd9cb469fa16570867728950e}", "0f8fad5b-d9cb-469f-a16570867728950e0"})
    EXPECT_FALSE(mail::is_uuid(text)) << text;
}

TEST(AccountPublicView, TwelveKeysAscendingWithoutSecrets) {
  // The id is derived from the address, so the expected text takes it from mailbox_key instead of
  // repeating a fixed value.
  const std::string id = core_state::mailbox_key("max@example.de");
  EXPECT_EQ(password_account().public_view()->dump(),
            R"({"authType":"password","clientId":null,"email":"max@example.de","id":")" + id +
                R"(","imapHost":"imap.example.de","imapPort":993,"name":"Max Muster","smtpHost":"smtp.example.de",)"
                R"("smtpPort":465,"smtpUsername":"","tenant":null,"username":"max"})");
  const json::Value ms = microsoft_account().public_view();
  EXPECT_EQ(ms->size(), 12u);
  EXPECT_EQ(ms->at("authType"), "microsoft");
  EXPECT_EQ(ms->at("clientId"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(ms->at("tenant"), "organizations");
  const std::string dumped = ms->dump();
  // The closing quote in password\" makes this a search for the key name. The check runs on the
  // Microsoft view because the password view legitimately contains "authType":"password".
  for (const char* secret : {"access", "refresh", "1700000000", "password\"", "expiresAt"})
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  // No account gives JSON null instead of an object with empty fields.
  EXPECT_TRUE(mail::public_view(std::nullopt)->is_null());
  EXPECT_EQ(mail::public_view(password_account()), password_account().public_view());
}

// --- Address-book contact --------------------------------------------------------------

core::Result<addressbook::Contact> read_contact_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  return addressbook::read_contact(*node);
}

TEST(Contact, ReadsObjectAndArrayFormsUnchanged) {
  struct Case {
    const char* text;
    addressbook::Contact expected;
  };
  // Array elements are taken by position as id, name, email, phone and notes; the last two may be
  // left off and become empty. Object keys may come in another order, and spaces around values are
  // kept.
  const Case cases[] = {
      {R"({"id":"i","name":" N ","email":" e@x.de ","phone":"1","notes":"n"})", {"i", " N ", " e@x.de ", "1", "n"}},
      {R"({"notes":"n","email":"e","name":"","id":"i"})", {"i", "", "e", "", "n"}},
      {R"(["i","n","e"])", {"i", "n", "e", "", ""}},
      {R"(["i","n","e","p"])", {"i", "n", "e", "p", ""}},
      {R"(["i","n","e","p","x"])", {"i", "n", "e", "p", "x"}},
  };
  for (const Case& c : cases) {
    auto contact = read_contact_text(c.text);
    ASSERT_TRUE(contact) << c.text << ": " << contact.error();
    EXPECT_EQ(*contact, c.expected) << c.text;
  }
  // An optional field may be absent but not null, and an unknown key is an error here, unlike in
  // an account record. Arrays need three to five elements, and key names are case-sensitive.
  for (const char* text : {R"({"id":"i","name":"n"})", R"({"id":"i","name":"n","email":"e","phone":null})",
                           R"({"id":"i","name":"n","email":"e","notes":null})",
                           R"({"id":"i","name":"n","email":"e","extra":""})",
                           R"({"id":"i","name":"n","email":"e","email":"e"})", R"({"id":1,"name":"n","email":"e"})",
                           R"({"ID":"i","name":"n","email":"e"})", R"(["i","n"])", R"(["i","n","e","p","x","y"])",
                           R"(["i","n",null])", R"(["i","n",["e"]])", "null", "\"i\"", "[]"})
    EXPECT_FALSE(read_contact_text(text)) << text;
}

TEST(Contact, WritesFiveKeysInRecordOrder) {
  const addressbook::Contact c{"i", "N\xc3\xa4me", "e@x.de", "", "line\nbreak"};
  json::Writer w;
  addressbook::write_contact(w, c);
  const std::string text = w.take_string();
  // In the raw string \n is a backslash and an n, so the line feed must come out escaped, while
  // the umlaut is written as plain UTF-8. The empty phone is still written.
  EXPECT_EQ(text, R"({"id":"i","name":"Näme","email":"e@x.de","phone":"","notes":"line\nbreak"})");
  EXPECT_EQ(*read_contact_text(text), c);
  auto from_value = addressbook::read_contact(json::from_value(addressbook::contact_to_value(c).get()));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, c);
}

}  // namespace
