// The customer-mail job's pure parts: the mailbox list and registration key, the client id,
// the scope test, the customer-message body and the cursor rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cloud/customer_mail.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "knowledge/norvash.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Runs the pure functions of the customer-mail job on hand-built vault data, messages and source
// lists, and compares the results with literals or with values put together again from sha256_hex,
// mailbox_key and a JSON dump. message() supplies one complete mail from a customer to the mailbox
// owner; the scope and body cases overwrite single members of it, so a case names only what
// differs. repeat() builds the long strings that probe the length limits. The tests share no state
// and may run in any order.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CustomerMailboxes, ListIsInKeyOrderWithTheActiveAccountInItsPlace) {
  vault::Data data;
  // A vault without accounts gives an empty array, not null.
  EXPECT_EQ(customer_mail::mailbox_list(data).get(), json::array());

  data.accounts[core_state::mailbox_key("anna@example.de")] = qv_test::sample_account("anna@example.de", "Anna");
  EXPECT_EQ(customer_mail::mailbox_list(data).get(),
            json::parse(R"([{"address":"anna@example.de","label":"Anna"}])"));

  // Blanks and capitals go from the address; the label keeps its first 100 characters (not
  // bytes), untrimmed.
  const std::string long_name = " " + repeat("ä", 149);
  // The name is 150 characters in 299 bytes: a blank and 149 two-byte letters. The expected label
  // is the blank and 99 letters, 100 characters in 199 bytes; a cut at 100 bytes would end inside
  // a letter.
  mail::AccountConfig shouting = qv_test::sample_account("  Bernd@Example.DE ", long_name);
  data.accounts[core_state::mailbox_key(shouting.email)] = shouting;
  // An active account whose key is missing from the map is listed all the same.
  data.account = qv_test::sample_account("carl@example.de", "Carl");

  // The mailbox key goes along only for sorting. The test thus makes no assumption about which of
  // the three addresses has the smallest key, and the key itself does not appear in the list.
  std::vector<std::pair<std::string, json>> expected = {
      {core_state::mailbox_key("anna@example.de"), {{"address", "anna@example.de"}, {"label", "Anna"}}},
      {core_state::mailbox_key(shouting.email), {{"address", "bernd@example.de"}, {"label", " " + repeat("ä", 99)}}},
      {core_state::mailbox_key("carl@example.de"), {{"address", "carl@example.de"}, {"label", "Carl"}}},
  };
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json list = json::array();
  for (const auto& [key, entry] : expected) list.push_back(entry);
  EXPECT_EQ(customer_mail::mailbox_list(data).get(), list);
}

TEST(CustomerMailboxes, KeyFollowsTheApiKeyAndEveryEntry) {
  const Value list(json::parse(R"([{"address":"anna@example.de","label":"Anna"}])"));
  const std::string key = customer_mail::registration_key("k1", list);
  // The digest is taken over the compact JSON text of a two-element array, the API key first and
  // the list second. The text is spelled out here, so another member order or added blanks in the
  // implementation would show up as a different key.
  EXPECT_EQ(key, core::crypto::sha256_hex(R"(["k1",[{"address":"anna@example.de","label":"Anna"}]])"));
  EXPECT_NE(key, customer_mail::registration_key("k2", list));
  // The address is the same and only the label differs, so renaming a mailbox alone gives a new
  // key. The next check drops the single entry altogether.
  EXPECT_NE(key, customer_mail::registration_key("k1", Value(json::parse(R"([{"address":"anna@example.de","label":"A"}])"))));
  EXPECT_NE(key, customer_mail::registration_key("k1", Value(json::array())));
}

// Accepted forms all come out as the lower-case text with hyphens: blanks around it, capitals, no
// hyphens, braces and the urn:uuid: prefix are evened out. Refused are the empty text, an id one
// digit short, one with the letter g, one with its first hyphen a place too late, and one with
// blanks where hyphens belong.
TEST(CustomerMailboxes, ClientIdInItsUsualForms) {
  const std::string id = "0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {id, id},
      {"  0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B\n", id},
      {"0f8a1c2e3b4d4e5f8a9b0c1d2e3f4a5b", id},
      {"{0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", id},
      {"urn:uuid:0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", id},
      {"", std::nullopt},
      {"0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5", std::nullopt},
      {"0f8a1c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt},
      {"0f8a1c2e3-b4d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
      {"0f8a1c2e 3b4d 4e5f 8a9b 0c1d2e3f4a5b", std::nullopt},
  };
  for (const auto& [text, parsed] : cases) EXPECT_EQ(customer_mail::parse_client_id(text), parsed) << text;
}

// Members of `extra` replace whole top-level members and are not merged into them: an `extra` with
// from = {address} also loses the name. A null there sets the member to null and does not remove
// it, so a test that needs a member to be absent has to build its record by hand, as the sparse
// case of the body test does.
json message(const json& extra) {
  json m = {{"from", {{"name", "Kunde"}, {"address", "KUNDE@firma.de"}}},
            {"to", json::array({{{"name", "Anna"}, {"address", "anna@example.de"}}})},
            {"cc", json::array()},
            {"date", "2024-03-01T10:00:00+01:00"},
            {"subject", "Angebot"},
            {"body", "Hallo Anna"},
            {"messageId", "<a@firma.de>"},
            {"inReplyTo", nullptr},
            {"references", json::array()},
            {"stableId", std::string(64, 'a')}};
  for (auto& [key, value] : extra.items()) m[key] = value;
  return m;
}

TEST(CustomerScope, SourcesDecideByScopeAddressAndDate) {
  // The blanks and capitals are deliberate: the mailbox cases below match only if the own address
  // is trimmed and lower-cased before it is compared with a source.
  const std::string own = " Anna@Example.de ";
  const json address_source = json::parse(R"([{"scope":"address","address":"Kunde@Firma.de","since":"2024-01-01T00:00:00Z"}])");
  // As sent mail this matches through cc alone, since the only address in `to` is a stranger's.
  // The blanks and capitals again have to be evened out first.
  const json sent = {{"from", {{"address", "anna@example.de"}}},
                     {"to", json::array({{{"address", " Other@x.de "}}})},
                     {"cc", json::array({{{"address", "KUNDE@FIRMA.DE"}}})}};
  struct Case {
    const char* what;
    json extra;
    bool from_sent;
    json sources;
    bool expected;
  };
  // Unless a case says otherwise the mail is dated 2024-03-01T10:00:00+01:00. The bound is
  // inclusive and compares instants: 2024-01-01T01:00:00+01:00 is 2024-01-01T00:00:00Z, exactly
  // `since`, and counts. In the mailbox mode case the mailbox source starts in 2025 and so rejects
  // the mail; the address source from 2020 would take it, but is no longer asked once a mailbox
  // source names the own address. A mailbox source for bernd does not switch that mode on for
  // anna.
  const std::vector<Case> cases = {
      {"inbox from the customer", json::object(), false, address_source, true},
      {"scope absent counts as address", json::object(), false,
       json::parse(R"([{"address":"kunde@firma.de","since":"2024-01-01T00:00:00Z"}])"), true},
      {"scope null counts as address", json::object(), false,
       json::parse(R"([{"scope":null,"address":"kunde@firma.de","since":"2024-01-01T00:00:00Z"}])"), true},
      {"sent mail with the customer in cc", sent, true, address_source, true},
      {"the sent folder looks at to and cc, not from", {{"from", {{"address", "kunde@firma.de"}}}, {"cc", json::array()}},
       true, address_source, false},
      {"another sender", {{"from", {{"address", "someone@else.de"}}}}, false, address_source, false},
      {"no sender", {{"from", nullptr}}, false, address_source, false},
      {"before since", {{"date", "2023-12-31T23:59:59Z"}}, false, address_source, false},
      {"at since, in another offset", {{"date", "2024-01-01T01:00:00+01:00"}}, false, address_source, true},
      {"no date", {{"date", nullptr}}, false, address_source, false},
      {"unreadable date", {{"date", "gestern"}}, false, address_source, false},
      {"unreadable since", json::object(), false,
       json::parse(R"([{"address":"kunde@firma.de","since":"2024-01-01"}])"), false},
      {"own address as a source never matches", {{"from", {{"address", "anna@example.de"}}}}, false,
       json::parse(R"([{"address":"ANNA@example.de","since":"2020-01-01T00:00:00Z"}])"), false},
      {"mailbox scope of the own address takes every counterpart", {{"from", {{"address", "wer@auch.de"}}}}, false,
       json::parse(R"([{"scope":"mailbox","address":"anna@EXAMPLE.de","since":"2024-01-01T00:00:00Z"}])"), true},
      {"mailbox mode ignores address sources", json::object(), false,
       json::parse(R"([{"scope":"mailbox","address":"anna@example.de","since":"2025-01-01T00:00:00Z"},
                       {"address":"kunde@firma.de","since":"2020-01-01T00:00:00Z"}])"), false},
      {"a mailbox source of another mailbox is no source here", json::object(), false,
       json::parse(R"([{"scope":"mailbox","address":"bernd@example.de","since":"2020-01-01T00:00:00Z"},
                       {"address":"kunde@firma.de","since":"2020-01-01T00:00:00Z"}])"), true},
      {"an unknown scope is no source", json::object(), false,
       json::parse(R"([{"scope":"domain","address":"kunde@firma.de","since":"2020-01-01T00:00:00Z"}])"), false},
      {"sources not an array", json::object(), false, json::object(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(customer_mail::in_scope(Value(message(c.extra)), c.from_sent, Value(c.sources), own), c.expected) << c.what;
}

// The outgoing `messageId` is a digest, while the mail's own Message-ID travels in mailHeaders and
// `stableId` becomes `sourceId`. `from` keeps its capitals, whereas `to` and `cc` are reduced to
// trimmed, lower-cased addresses.
TEST(CustomerBody, ThirteenMembersFromTheMessage) {
  const json m = message({{"cc", json::array({{{"name", "X"}, {"address", " CC@Firma.de "}}, {{"name", "ohne"}}})},
                          {"references", json::array({"<r@firma.de>"})}});
  auto body = customer_mail::payload("Anna@example.de", Value(m), false);
  ASSERT_TRUE(body) << body.error();
  const json fingerprint = json::array({m["messageId"], m["from"]["address"], m["to"], m["cc"], m["date"], m["subject"],
                                        m["body"]});
  const json expected = {
      {"accountId", core_state::mailbox_key("Anna@example.de")},
      {"accountEmail", "Anna@example.de"},
      {"messageId", core::crypto::sha256_hex(fingerprint.dump())},
      {"sourceId", std::string(64, 'a')},
      {"direction", "incoming"},
      {"from", "KUNDE@firma.de"},
      {"to", json::array({"anna@example.de"})},
      {"cc", json::array({"cc@firma.de"})},
      {"subject", "Angebot"},
      {"receivedAt", "2024-03-01T10:00:00+01:00"},
      {"text", "Hallo Anna"},
      {"excludeFromKnowledge", false},
      {"mailHeaders", {{"messageId", "<a@firma.de>"}, {"inReplyTo", nullptr}, {"references", json::array({"<r@firma.de>"})}}},
  };
  EXPECT_EQ(body->get(), expected);

  // The last argument alone turns the direction to outgoing. References that are text instead of a
  // list become an empty list and do not refuse the mail.
  auto sent = customer_mail::payload("anna@example.de", Value(message({{"references", "kein Feld"}})), true);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->get()["direction"], "outgoing");
  EXPECT_EQ(sent->get()["mailHeaders"]["references"], json::array());

  // Members the record lacks are null; the body goes all the same.
  json bare = {{"body", "Nur Text"}};
  auto sparse = customer_mail::payload("anna@example.de", Value(bare), false);
  ASSERT_TRUE(sparse) << sparse.error();
  // Thirteen again: members without a value are sent as null or an empty list and are not left
  // out, so the shape of the request stays the same.
  EXPECT_EQ(sparse->get().size(), 13u);
  for (const char* key : {"from", "subject", "receivedAt", "sourceId"}) EXPECT_TRUE(sparse->get()[key].is_null()) << key;
  EXPECT_EQ(sparse->get()["to"], json::array());
}

TEST(CustomerBody, TextLimitsHaltWithTheirSentences) {
  struct Case {
    const char* what;
    json body;
    std::optional<std::string> refused;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // Both long bodies have 40,001 characters, so only a count in UTF-16 units tells them apart:
  // 39,999 × 2 + 2 = 80,000 passes and 40,000 × 2 + 1 = 80,001 is refused. A body that is too long
  // gets the same sentence as one without text.
  const std::vector<Case> cases = {
      {"no body at all (attachment only)", nullptr, customer_mail::kNoText},
      {"white space only", " \n\t ", customer_mail::kNoText},
      {"exactly 80,000 units", repeat(emoji, 39'999) + "ab", std::nullopt},
      {"80,001 units", repeat(emoji, 40'000) + "a", customer_mail::kNoText},
  };
  for (const Case& c : cases) {
    auto body = customer_mail::payload("anna@example.de", Value(message({{"body", c.body}})), false);
    if (c.refused) {
      ASSERT_FALSE(body) << c.what;
      EXPECT_EQ(body.error(), *c.refused) << c.what;
    } else {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(body) << c.what << ": " << body.error();
    }
  }
  // Within the text limit but over the request limit: the size check's own sentence.
  auto huge = customer_mail::payload("anna@example.de",
                                     Value(message({{"body", repeat("€", 80'000)}, {"subject", repeat("x", 30'000)}})),
                                     false);
  // The euro sign is one UTF-16 unit but three bytes: 80,000 of them just meet the text limit and
  // still bring 240,000 bytes, to which the subject adds 30,000.
  ASSERT_FALSE(huge);
  // The sentence is provoked from check_size itself with 300,000 letters, so this test follows a
  // change of its wording.
  EXPECT_EQ(huge.error(), norvash::check_size(Value(json{{"s", repeat("x", 300'000)}})).error());
}

TEST(CustomerBody, HostileHeadersStayInsideTheJson) {
  // Control characters, a quote, a backslash and a line feed are neither removed nor replaced;
  // they have to survive as data.
  const json m = message({{"from", {{"address", "bö\x01se\x1b[31m@firma.de"}}},
                          {"to", json::array({{{"address", "a\"b\\c\n@x.de"}}})},
                          {"date", "9999-12-31T23:59:59Z"}});
  auto body = customer_mail::payload("anna@example.de", Value(m), false);
  ASSERT_TRUE(body) << body.error();
  // Writing the body out and parsing it again shows that the escaping holds: a bare quote or
  // control character in the text would make the parse throw or change a value.
  const json reread = json::parse(body->get().dump());
  EXPECT_EQ(reread["from"], "bö\x01se\x1b[31m@firma.de");
  EXPECT_EQ(reread["to"], json::array({"a\"b\\c\n@x.de"}));
  EXPECT_EQ(reread["receivedAt"], "9999-12-31T23:59:59Z");
}

TEST(CustomerAddresses, TrimmedLowerCasedObjectsWithTextAddresses) {
  // Entries without an address, with a number for it, or that are no objects are dropped, but an
  // empty text is kept as an empty address. Lower-casing reaches beyond ASCII, as Ä becomes ä.
  const json m = {{"to", json::array({{{"address", " A@B.de "}}, {{"name", "ohne"}}, {{"address", 7}}, {{"address", ""}},
                                      "kein Objekt", {{"address", "ÄRGER@x.de"}}})},
                  {"cc", "kein Feld"}};
  EXPECT_EQ(customer_mail::addresses(Value(m), "to"), (std::vector<std::string>{"a@b.de", "", "ärger@x.de"}));
  // A field that is no list and a field that is absent both give an empty result, not an error.
  EXPECT_TRUE(customer_mail::addresses(Value(m), "cc").empty());
  EXPECT_TRUE(customer_mail::addresses(Value(m), "bcc").empty());
}

TEST(CustomerCursors, StorageChangesAndCursorKeys) {
  norvash::Config stored = qv_test::norvash_settings();
  stored.knowledge_storage = true;
  stored.customer_mail_sync = true;
  const std::string key(stored.api_key.view());
  // Storage counts as unchanged only while the key is the stored one and both switches are on; the
  // checks below break one of these conditions at a time.
  EXPECT_FALSE(customer_mail::storage_changed(key, stored));
  EXPECT_TRUE(customer_mail::storage_changed(qv_test::norvash_key(2), stored));
  norvash::Config off = stored;
  off.customer_mail_sync = false;
  EXPECT_TRUE(customer_mail::storage_changed(key, off));
  // Starts again from the full settings, so that only the second switch is off.
  off = stored;
  off.knowledge_storage = false;
  EXPECT_TRUE(customer_mail::storage_changed(key, off));

  const mail::AccountConfig account = qv_test::sample_account("anna@example.de", "Anna");
  const std::string base = customer_mail::cursor_key(key, account, "INBOX");
  // The API key enters as its own digest, followed by mailbox key, user name, host, port and
  // folder. Equality with the recomputed value pins the host as well, which the comparisons below
  // do not vary.
  const json parts = json::array({core::crypto::sha256_hex(key), core_state::mailbox_key(account.email), account.username,
                                  account.imap_host, account.imap_port, "INBOX"});
  EXPECT_EQ(base, core::crypto::sha256_hex(parts.dump()));
  mail::AccountConfig other = account;
  other.imap_port = 143;
  EXPECT_NE(customer_mail::cursor_key(key, other, "INBOX"), base);
  other = account;
  other.username = "anna";
  EXPECT_NE(customer_mail::cursor_key(key, other, "INBOX"), base);
  EXPECT_NE(customer_mail::cursor_key(key, account, "Sent"), base);
  EXPECT_NE(customer_mail::cursor_key(qv_test::norvash_key(2), account, "INBOX"), base);
}

}  // namespace
