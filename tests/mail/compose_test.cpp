// The outgoing message: the payload's limits and their sentences, the headers and body forms
// as another MIME reader sees them, and our own recipient and media-type readers.
#include "mail/compose.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "mail/message.hpp"
#include "mime/mime.hpp"
#include "mail/recipients.hpp"

namespace {

using nlohmann::json;

// Nearly every refusal has its own sentence, so comparing the text also shows which check answered
// first.
constexpr const char* kNoRecipient = "Bitte gib mindestens einen Empfänger an.";
constexpr const char* kBadRecipient = "Eine Empfängeradresse ist ungültig.";
constexpr const char* kBodyTooLong = "Die Nachricht ist zu lang.";
constexpr const char* kBadAttachments = "Ungültige Anhänge.";
constexpr const char* kHtmlTooLong = "Die formatierte Nachricht ist zu lang.";
constexpr const char* kTooMany = "Höchstens 20 Anhänge pro Nachricht.";
constexpr const char* kNoFileName = "Dateiname fehlt.";
constexpr const char* kBadFileName = "Ungültiger Dateiname.";
constexpr const char* kNoData = "Anhangdaten fehlen.";
constexpr const char* kTooBig = "Anhänge dürfen zusammen höchstens 18 MB groß sein.";
constexpr const char* kDamaged = "Anhang ist beschädigt.";
constexpr const char* kBadType = "Ungültiger Dateityp.";
constexpr const char* kMessageTooBig = "Die fertige Nachricht überschreitet 25 MB.";

// A valid sender for all tests. Its domain is 12 characters long, and the length check on the
// Message-ID counts on that.
mail::AccountConfig account() {
  mail::AccountConfig a;
  a.name = "Alice Beispiel";
  a.email = "alice@example.test";
  a.username = "alice@example.test";
  a.password = core::Secret("Sesam-993");
  a.imap_host = "imap.example.test";
  a.imap_port = 993;
  a.smtp_host = "smtp.example.test";
  a.smtp_port = 465;
  return a;
}

// Hands back the result unopened, for tests that expect a refusal or use an account of their own.
core::Result<mail::ComposedMessage> compose(const json& payload, const char* operation = "send",
                                            const mail::AccountConfig& a = account()) {
  return mail::compose(a, operation, core::json::Value(payload));
}

// For payloads that must be accepted. A refusal is recorded as a failure, and an empty message is
// returned.
mail::ComposedMessage composed(const json& payload, const char* operation = "send") {
  auto message = compose(payload, operation);
  if (!message) {
    ADD_FAILURE() << message.error();
    return {};
  }
  return std::move(*message);
}

// Folds success and refusal into one string, so that a single comparison covers both.
std::string answer_of(const json& payload, const char* operation = "send") {
  auto message = compose(payload, operation);
  return message ? "ok" : message.error();
}

// Leaves out contentType, so these attachments get the default application/octet-stream whatever
// their name ends in.
json attachment(const std::string& name, const std::string& bytes) {
  return json{{"name", name}, {"base64", core::crypto::base64_encode(bytes)}};
}

// Works on a copy and replaces whole top-level keys: with(kBase, {{"body", "x"}}) keeps "to" and
// "subject" and swaps only the body. Nested values are not merged.
json with(json payload, const json& extra) {
  payload.update(extra);
  return payload;
}

// Valid by itself, so a case built on it reaches the check it is about instead of stopping at the
// recipients.
const json kBase = {{"to", "bob@example.test"}, {"subject", "Hallo"}, {"body", "Text"}};

// The header block, its header names in order, and whether every line ends in CRLF.
std::string header_block(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

std::vector<std::string> header_names(const std::string& bytes) {
  std::vector<std::string> names;
  const std::string block = header_block(bytes);
  std::size_t pos = 0;
  while (pos < block.size()) {
    // header_block keeps the last header's line end, so in a message with a blank line after its
    // headers this search finds a CRLF for each line.
    const std::size_t end = block.find("\r\n", pos);
    const std::string line = block.substr(pos, end - pos);
    // A line that starts with a space or tab continues the header before it and has no name of its
    // own.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return names;
}

// Looks at both directions: a line feed needs a carriage return before it, and a carriage return
// needs a line feed after it. Checking one alone would let the other stray character pass.
bool crlf_only(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
  }
  return true;
}

// Writes the part tree as text, children in brackets, for example
// "multipart/mixed[text/plain,application/octet-stream]". A nested multipart is expanded the same
// way by recursion.
std::string structure(GMimeObject* part) {
  std::string out = mail::mime::media_type(part);
  if (!GMIME_IS_MULTIPART(part)) return out;
  out += "[";
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
    out += (i ? "," : "") + structure(g_mime_multipart_get_part(multipart, i));
  return out + "]";
}

// The leaf parts in document order.
void leaves(GMimeObject* part, std::vector<GMimeObject*>& out) {
  // Anything that is not a multipart counts as a leaf, so a message of a single part gives a list
  // of one.
  if (!GMIME_IS_MULTIPART(part)) {
    out.push_back(part);
    return;
  }
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) leaves(g_mime_multipart_get_part(multipart, i), out);
}

// The pointers in parts belong to the tree owned by parsed and are valid only as long as it lives.
struct Reparsed {
  mail::mime::Parsed parsed;
  std::vector<GMimeObject*> parts;
  std::string header(const char* name) const { return mail::mime::header(parsed.headers(), name).value_or("<none>"); }
};

Reparsed reparse(const std::string& bytes) {
  auto parsed = mail::mime::Parsed::parse(bytes);
  EXPECT_TRUE(parsed.has_value());
  // The parsed message is moved in first and the leaves are collected from its new place, so the
  // pointers refer to the tree that is returned.
  Reparsed r{std::move(*parsed), {}};
  leaves(r.parsed.root(), r.parts);
  return r;
}

std::string param(GMimeObject* part, const char* name) {
  const char* value = g_mime_object_get_content_type_parameter(part, name);
  return value ? value : "<none>";
}

// ---------------------------------------------------------------------------------------------
// Refusals: every limit and check with its sentence, and which check comes first.

TEST(Compose, EachBadPayloadGetsItsSentence) {
  const std::string a500001(500'001, 'a');
  std::string umlauts;
  // 250,001 umlauts are 500,002 bytes. Refusing them shows that the body limit counts bytes and
  // not characters.
  for (int i = 0; i < 250'001; ++i) umlauts += "ä";
  json twenty_one = json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back(attachment("a.txt", "x"));
  const json good = attachment("a.txt", "x");
  // A bad name followed by 21 good attachments. The answer has to be about the count, which shows
  // that the list is counted before its elements are read.
  json bad_first = json::array({json{{"name", "a/b"}}});
  for (const auto& element : twenty_one) bad_first.push_back(element);
  // Wraps a single element in an attachments list.
  auto one = [&](json element) { return json{{"attachments", json::array({std::move(element)})}}; };

  struct Case {
    const char* what;
    json payload;
    const char* sentence;
  };
  // Each payload fails at the step it names; those after the order comment fail at two steps and
  // must get the earlier sentence. The oversized base64 has 27,000,004 characters, a multiple of
  // four, so it is well-formed and refused for its length alone. The 256-byte name is 252 letters
  // plus ".txt".
  const std::vector<Case> cases = {
      {"cc alone", {{"to", " \t"}, {"cc", "bob@example.test"}}, kNoRecipient},
      {"no to", {{"subject", "x"}}, kNoRecipient},
      {"to of another type", {{"to", json::array({"bob@example.test"})}}, kNoRecipient},
      {"to blank in Unicode terms", {{"to", "\u00a0\u2003"}}, kNoRecipient},
      {"to without domain", {{"to", "bob@"}}, kBadRecipient},
      {"to without @", {{"to", "Bob <bob>"}}, kBadRecipient},
      {"one bad among good", {{"to", "bob@example.test, kaputt, eve@example.test"}}, kBadRecipient},
      {"unterminated quote", {{"to", "\"Bob <bob@example.test>"}}, kBadRecipient},
      {"text after the angle address", {{"to", "Bob <bob@example.test> und mehr"}}, kBadRecipient},
      {"two addresses without comma", {{"to", "bob@example.test eve@example.test"}}, kBadRecipient},
      {"commas only", {{"to", ", ,"}}, kBadRecipient},
      {"control character", {{"to", "bob@example.test\x01"}}, kBadRecipient},
      {"group syntax", {{"to", "Team: bob@example.test;"}}, kBadRecipient},
      {"bad cc", with(kBase, {{"cc", "eve"}}), kBadRecipient},
      {"body 500,001 bytes", with(kBase, {{"body", a500001}}), kBodyTooLong},
      {"body of 250,001 umlauts", with(kBase, {{"body", umlauts}}), kBodyTooLong},
      {"attachments as text", with(kBase, {{"attachments", "a.txt"}}), kBadAttachments},
      {"attachments as object", with(kBase, {{"attachments", good}}), kBadAttachments},
      {"html too long", with(kBase, {{"bodyHtml", std::string(2'000'001, 'h')}}), kHtmlTooLong},
      {"21 attachments", with(kBase, {{"attachments", twenty_one}}), kTooMany},
      {"element no object", with(kBase, one("a.txt")), kNoFileName},
      {"no name", with(kBase, one({{"base64", "eA=="}})), kNoFileName},
      {"name a number", with(kBase, one({{"name", 5}, {"base64", "eA=="}})), kNoFileName},
      {"slash", with(kBase, one(attachment("a/b.txt", "x"))), kBadFileName},
      {"backslash", with(kBase, one(attachment("a\\b.txt", "x"))), kBadFileName},
      {"tab", with(kBase, one(attachment("a\tb.txt", "x"))), kBadFileName},
      {"line break", with(kBase, one(attachment("a.txt\r\nX-Evil: 1", "x"))), kBadFileName},
      {"C1 control", with(kBase, one(attachment("a\u0085b.txt", "x"))), kBadFileName},
      {"DEL", with(kBase, one(attachment("a\x7f.txt", "x"))), kBadFileName},
      {"empty name", with(kBase, one(attachment("", "x"))), kBadFileName},
      {"blank name", with(kBase, one(attachment(" \u3000 ", "x"))), kBadFileName},
      {"256 bytes", with(kBase, one(attachment(std::string(252, 'n') + ".txt", "x"))), kBadFileName},
      {"no data", with(kBase, one({{"name", "a.txt"}})), kNoData},
      {"data a number", with(kBase, one({{"name", "a.txt"}, {"base64", 12}})), kNoData},
      {"over 27,000,000 characters",
       with(kBase, one({{"name", "a.txt"}, {"base64", std::string(27'000'004, 'A')}})), kTooBig},
      {"not base64", with(kBase, one({{"name", "a.txt"}, {"base64", "a*b="}})), kDamaged},
      {"missing padding", with(kBase, one({{"name", "a.txt"}, {"base64", "YQ"}})), kDamaged},
      {"line break in base64", with(kBase, one({{"name", "a.txt"}, {"base64", "YWJj\r\nZA=="}})), kDamaged},
      {"url alphabet", with(kBase, one({{"name", "a.txt"}, {"base64", "-_-_"}})), kDamaged},
      {"bad media type", with(kBase, one(with(good, {{"contentType", "kaputt"}}))), kBadType},
      {"empty media type", with(kBase, one(with(good, {{"contentType", ""}}))), kBadType},
      {"header in media type", with(kBase, one(with(good, {{"contentType", "text/plain\r\nBcc: eve@example.test"}}))),
       kBadType},
      {"multipart as attachment", with(kBase, one(with(good, {{"contentType", "multipart/mixed; boundary=x"}}))), kBadType},
      // Order: the first failing step answers.
      {"recipient before body", {{"to", ""}, {"body", a500001}}, kNoRecipient},
      {"bad to before body", {{"to", "kaputt"}, {"body", a500001}}, kBadRecipient},
      {"body before attachments", with(kBase, {{"body", a500001}, {"attachments", "x"}}), kBodyTooLong},
      {"attachments value before html", with(kBase, {{"attachments", 3}, {"bodyHtml", std::string(2'000'001, 'h')}}),
       kBadAttachments},
      {"html before count", with(kBase, {{"attachments", twenty_one}, {"bodyHtml", std::string(2'000'001, 'h')}}),
       kHtmlTooLong},
      {"count before names", with(kBase, {{"attachments", bad_first}}), kTooMany},
      {"earlier attachment first", with(kBase, {{"attachments", json::array({attachment("a/b", "x"), json{{"name", "c.txt"}}})}}),
       kBadFileName},
  };
  // Only the label is printed, since some payloads run to millions of characters.
  for (const auto& c : cases) EXPECT_EQ(answer_of(c.payload), c.sentence) << c.what;

  // The sender and the recipients are both unusable here; the sender is checked first.
  mail::AccountConfig bad = account();
  bad.email = "alice";
  EXPECT_EQ(compose(json{{"to", ""}}, "send", bad).error(), "Ungültiger Absender.");
}

// The accepting side of the limits above: each value sits exactly on its limit, where an
// off-by-one comparison would show.
TEST(Compose, LimitsHoldExactlyAtTheirBoundary) {
  std::string umlauts;
  // 250,000 umlauts are 500,000 bytes.
  for (int i = 0; i < 250'000; ++i) umlauts += "ä";
  EXPECT_EQ(answer_of(with(kBase, {{"body", std::string(500'000, 'a')}})), "ok");
  EXPECT_EQ(answer_of(with(kBase, {{"body", umlauts}})), "ok");
  EXPECT_EQ(answer_of(with(kBase, {{"bodyHtml", std::string(2'000'000, 'h')}})), "ok");

  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(attachment("a" + std::to_string(i) + ".txt", "x"));
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", twenty}})), "ok");

  // 255 bytes of name, counted in bytes: 127 umlauts and one letter.
  std::string name;
  // 127 umlauts are 254 bytes. One letter makes 255 and passes, two make 256 and are refused.
  for (int i = 0; i < 127; ++i) name += "ä";
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", json::array({attachment(name + "a", "x")})}})), "ok");
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", json::array({attachment(name + "ab", "x")})}})), kBadFileName);

  // Exactly 18,000,000 decoded bytes over two attachments pass; one byte more does not.
  const json half = attachment("a.bin", std::string(9'000'000, '\x07'));
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", json::array({half, half})}})), "ok");
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", json::array({half, half, attachment("b.bin", "x")})}})), kTooBig);
}

TEST(Compose, TheFormattedMixedMessageStaysUnder25MB) {
  // Base64 turns three bytes into four, so the largest permitted attachment takes 24,000,000
  // characters before line breaks and headers. That alone must still fit.
  const json full = attachment("a.bin", std::string(18'000'000, '\x07'));
  auto alone = compose(with(kBase, {{"attachments", json::array({full})}}));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_LE(alone->bytes.size(), mail::kMaxMixedMessageBytes);
  std::string umlauts;
  // 1,000,000 umlauts are 2,000,000 bytes, exactly the limit for the formatted text. Attachment
  // and text each pass their own check, and only the size of the finished message refuses them.
  for (int i = 0; i < 1'000'000; ++i) umlauts += "ä";
  EXPECT_EQ(answer_of(with(kBase, {{"attachments", json::array({full})}, {"bodyHtml", umlauts}})), kMessageTooBig);
}

// ---------------------------------------------------------------------------------------------
// The built message.

TEST(Compose, HeadersComeInTheirOrderAndTheEnvelopeFollowsThem) {
  // bcc and replyTo are not read by compose: eve must turn up neither in the headers nor in the
  // envelope.
  const json payload = {{"to", "Bob <bob@example.test>, carol@example.test"},
                        {"cc", "\"Müller, Jörg\" <joerg@example.test>"},
                        {"subject", "Projekt"},
                        {"inReplyTo", "<m1@example.test>"},
                        {"references", json::array({"<m0@example.test>"})},
                        {"body", "Text"},
                        {"bcc", "eve@example.test"},
                        {"replyTo", "eve@example.test"}};
  const auto m = composed(payload);
  // The complete list is compared, so an additional header fails as well as a missing or misplaced
  // one.
  EXPECT_EQ(header_names(m.bytes), (std::vector<std::string>{"From", "Subject", "To", "Cc", "In-Reply-To", "References",
                                                             "Date", "Message-ID", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(m.envelope.sender, "alice@example.test");
  // To comes before Cc, and only the bare addresses are kept. The quoted comma in Jörg's name must
  // not split him into two recipients.
  EXPECT_EQ(m.envelope.recipients,
            (std::vector<std::string>{"bob@example.test", "carol@example.test", "joerg@example.test"}));

  const Reparsed r = reparse(m.bytes);
  EXPECT_EQ(mail::address_list(r.parsed.headers(), "From"),
            (std::vector<mail::MailAddress>{{"Alice Beispiel", "alice@example.test"}}));
  EXPECT_EQ(mail::address_list(r.parsed.headers(), "To"),
            (std::vector<mail::MailAddress>{{"Bob", "bob@example.test"}, {"", "carol@example.test"}}));
  EXPECT_EQ(mail::address_list(r.parsed.headers(), "Cc"),
            (std::vector<mail::MailAddress>{{"Müller, Jörg", "joerg@example.test"}}));
  EXPECT_EQ(r.header("In-Reply-To"), "<m1@example.test>");
  // The id being answered is appended after the references that were passed in.
  EXPECT_EQ(r.header("References"), "<m0@example.test> <m1@example.test>");
  EXPECT_NE(g_mime_message_get_date(r.parsed.message()), nullptr);

  // A fresh version 4 UUID at the sender's domain, the same in the header and the record.
  EXPECT_EQ(r.header("Message-ID"), m.message_id);
  // An opening bracket, the 36 characters of the UUID, "@", the 12 characters of the domain and
  // the closing bracket: 51 in all.
  ASSERT_EQ(m.message_id.size(), 1 + 36 + 1 + 12 + 1);
  EXPECT_TRUE(mail::is_uuid(m.message_id.substr(1, 36)));
  // The version digit is at index 14 of the UUID, one further here because of the opening bracket.
  EXPECT_EQ(m.message_id[15], '4');
  EXPECT_EQ(m.message_id.substr(37), "@example.test>");
  // The same payload composed again must get another id.
  EXPECT_NE(composed(payload).message_id, m.message_id);
}

TEST(Compose, OptionalHeadersAreLeftOutWhenEmpty) {
  const auto m = composed({{"to", "bob@example.test"}});
  EXPECT_EQ(header_names(m.bytes), (std::vector<std::string>{"From", "Subject", "To", "Date", "Message-ID",
                                                             "MIME-Version", "Content-Type"}));
  // Subject is the exception among the optional fields: without one the header is still written,
  // with an empty value.
  EXPECT_NE(m.bytes.find("\r\nSubject: \r\n"), std::string::npos);
}

TEST(Compose, ADraftWithoutToHasNoToHeaderAndOnlyItsOwnEnvelope) {
  // The second payload has a Cc but a blank To. Without To the Cc address must not become a
  // recipient.
  for (const json& payload : {json{{"body", "Entwurf"}}, json{{"to", " "}, {"cc", "bob@example.test"}}}) {
    SCOPED_TRACE(payload.dump());
    const auto m = composed(payload, "draft");
    const auto names = header_names(m.bytes);
    EXPECT_EQ(std::count(names.begin(), names.end(), "To"), 0);
    // Such a draft has an empty sender and goes to the account's own address only.
    EXPECT_EQ(m.envelope.sender, "");
    EXPECT_EQ(m.envelope.recipients, std::vector<std::string>{"alice@example.test"});
  }
  // With To the draft is an ordinary message.
  const auto m = composed({{"to", "bob@example.test"}}, "draft");
  EXPECT_EQ(m.envelope.sender, "alice@example.test");
  EXPECT_EQ(m.envelope.recipients, std::vector<std::string>{"bob@example.test"});
}

TEST(Compose, TheFiveBodyFormsReadBackAsBuilt) {
  const json files = json::array({attachment("a.txt", "x")});
  struct Case {
    const char* what;
    json extra;
    const char* structure;
  };
  // bodyHtml decides the form by its type: null counts as absent, text gives an alternative. Any
  // other value, such as 7 or false, adds no HTML part but still makes the message mixed, which is
  // how a mixed message with nothing but plain text comes about.
  const std::vector<Case> cases = {
      {"plain", json::object(), "text/plain"},
      {"plain, html null, empty list", {{"bodyHtml", nullptr}, {"attachments", json::array()}}, "text/plain"},
      {"alternative", {{"bodyHtml", "<p>Hallo</p>"}}, "multipart/alternative[text/plain,text/html]"},
      {"mixed with alternative", {{"bodyHtml", "<p>Hallo</p>"}, {"attachments", files}},
       "multipart/mixed[multipart/alternative[text/plain,text/html],application/octet-stream]"},
      {"mixed with plain", {{"attachments", files}, {"bodyHtml", 7}},
       "multipart/mixed[text/plain,application/octet-stream]"},
      {"mixed of plain alone", {{"bodyHtml", false}}, "multipart/mixed[text/plain]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = composed(with(kBase, c.extra));
    EXPECT_TRUE(crlf_only(m.bytes));
    const Reparsed r = reparse(m.bytes);
    // The nesting is compared along with the types, so an alternative that ends up beside the
    // attachments and not inside the mixed part is noticed.
    EXPECT_EQ(structure(r.parsed.root()), c.structure);
  }
}

TEST(Compose, TextPartsHoldTheUtf8BytesWithCrlfLineEnds) {
  // Latin-1 could hold the first line, so a "best charset" choice would show up here.
  const json payload = with(kBase, {{"body", "Grüße aus Köln\nZeile zwei\r\nund \rdrei 😀"},
                                    {"bodyHtml", "<p>Grüße</p>\n<p>😀</p>"}});
  // The body mixes a bare line feed, a CRLF and a lone carriage return; each must come out as
  // exactly one CRLF.
  const auto m = composed(payload);
  EXPECT_TRUE(crlf_only(m.bytes));
  const Reparsed r = reparse(m.bytes);
  ASSERT_EQ(r.parts.size(), 2u);
  for (GMimeObject* part : r.parts) EXPECT_EQ(param(part, "charset"), "utf-8");
  // No line end is added after the last line here, because the break before a multipart boundary
  // belongs to the boundary.
  EXPECT_EQ(mail::mime::decoded_content(r.parts[0]), "Grüße aus Köln\r\nZeile zwei\r\nund \r\ndrei 😀");
  EXPECT_EQ(mail::mime::decoded_content(r.parts[1]), "<p>Grüße</p>\r\n<p>😀</p>");

  // Long lines and a line of a single dot survive the transfer encoding unchanged.
  const std::string long_line(5000, 'x');
  const auto n = composed(with(kBase, {{"body", long_line + "\n.\nFrom here"}}));
  EXPECT_TRUE(crlf_only(n.bytes));
  const Reparsed s = reparse(n.bytes);
  // A single part ends with the message's last line end.
  EXPECT_EQ(mail::mime::decoded_content(s.parts[0]), long_line + "\r\n.\r\nFrom here\r\n");
  std::size_t pos = 0;
  // Measures the raw lines as they are sent, without their CRLF.
  while (pos < n.bytes.size()) {
    const std::size_t end = n.bytes.find("\r\n", pos);
    EXPECT_LE(end - pos, 998u);
    pos = end + 2;
  }
}

TEST(Compose, AttachmentsKeepOrderTypeNameAndBytes) {
  // The length is given because the first byte is a null, which would otherwise end the string at
  // once. The bytes include a CRLF and a line feed followed by a carriage return, so any
  // adjustment of line ends would change them.
  const std::string binary("\x00\x01\r\n\xff\xfe\n\rEnde", 12);
  // The three attachments differ in their type: none given, one with parameters, and one that is a
  // number. The number is treated like a missing type, not refused. The last one also has no bytes
  // at all.
  const json payload =
      with(kBase, {{"attachments",
                    json::array({attachment("  Bericht für Jörg.pdf", binary),
                                 with(attachment("invite.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n"),
                                      {{"contentType", "text/calendar; method=REPLY; charset=utf-8"}}),
                                 with(attachment("c.dat", ""), {{"contentType", 5}})})}});
  const auto m = composed(payload);
  EXPECT_TRUE(crlf_only(m.bytes));
  const Reparsed r = reparse(m.bytes);
  // The body text is part 0, so the attachments are parts 1 to 3.
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(structure(r.parsed.root()), "multipart/mixed[text/plain,application/octet-stream,text/calendar,"
                                        "application/octet-stream]");

  auto filename = [](GMimeObject* part) {
    const char* name = g_mime_part_get_filename(GMIME_PART(part));
    return std::string(name ? name : "<none>");
  };
  auto disposition = [](GMimeObject* part) {
    const char* value = g_mime_object_get_disposition(part);
    return std::string(value ? value : "<none>");
  };
  // Leading spaces stay; the name is UTF-8, not Latin-1.
  EXPECT_EQ(filename(r.parts[1]), "  Bericht für Jörg.pdf");
  EXPECT_EQ(mail::mime::decoded_content(r.parts[1]), binary);
  EXPECT_EQ(filename(r.parts[2]), "invite.ics");
  EXPECT_EQ(param(r.parts[2], "method"), "REPLY");
  EXPECT_EQ(param(r.parts[2], "charset"), "utf-8");
  // The bare line feeds stay, although this is a text type. Line ends are normalised in the
  // message's own text but not in attachments, while the message as a whole still has CRLF only.
  EXPECT_EQ(mail::mime::decoded_content(r.parts[2]), "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
  EXPECT_EQ(filename(r.parts[3]), "c.dat");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(disposition(r.parts[i]), "attachment") << i;
  const std::string block = header_block(m.bytes);
  // All the umlauts here would fit into Latin-1, so a library choosing the smallest charset would
  // leave its name in the message.
  EXPECT_EQ(block.find("iso-8859-1"), std::string::npos);
  EXPECT_EQ(m.bytes.find("iso-8859-1"), std::string::npos);
}

TEST(Compose, NonAsciiHeaderTextIsEncodedAndReadsBack) {
  mail::AccountConfig a = account();
  a.name = "Jörg Müller";
  const json payload = {{"to", "Anna Weiß <anna@müller.example>"}, {"subject", "Grüße aus Köln 😀"}};
  auto m = compose(payload, "send", a);
  ASSERT_TRUE(m) << m.error();
  const std::string block = header_block(m->bytes);
  // The bytes are read as unsigned char; where plain char is signed, those from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char c : block) ASSERT_LT(c, 0x80) << block;
  const Reparsed r = reparse(m->bytes);
  // Reading the value back shows that the encoding lost nothing, including the emoji outside the
  // Basic Multilingual Plane.
  EXPECT_EQ(r.header("Subject"), "Grüße aus Köln 😀");
  EXPECT_EQ(mail::address_list(r.parsed.headers(), "From"),
            (std::vector<mail::MailAddress>{{"Jörg Müller", "alice@example.test"}}));
  // The domain goes out in its ASCII form, in the header and in the envelope alike.
  EXPECT_NE(block.find("<anna@xn--mller-kva.example>"), std::string::npos) << block;
  ASSERT_EQ(mail::address_list(r.parsed.headers(), "To").size(), 1u);
  EXPECT_EQ(mail::address_list(r.parsed.headers(), "To")[0].name, "Anna Weiß");
  EXPECT_EQ(m->envelope.recipients, std::vector<std::string>{"anna@xn--mller-kva.example"});
}

TEST(Compose, ThreadHeadersComeFromTheMessageIds) {
  json refs = json::array();
  // Two more than the 128 references that are kept; r128 and r129 have to disappear.
  for (int i = 0; i < 130; ++i) refs.push_back("<r" + std::to_string(i) + "@example.test>");
  struct Case {
    const char* what;
    json extra;
    std::string in_reply_to;
    std::string references;
  };
  std::string first128;
  // r0 to r127 separated by single spaces, as the References header reads once unfolded.
  for (int i = 0; i < 128; ++i) first128 += (i ? " <r" : "<r") + std::to_string(i) + "@example.test>";
  // Only the first id in angle brackets counts as the one being answered, so a bare a@x before it
  // is passed over. It goes to the end of References unless it is already listed, and then it
  // keeps its place. It is added after the cut to 128, so the header can hold 129.
  const std::vector<Case> cases = {
      {"two ids in inReplyTo", {{"inReplyTo", "<a@example.test> <b@example.test>"}}, "<a@example.test>", "<a@example.test>"},
      {"references as text are ignored", {{"inReplyTo", "<a@example.test>"}, {"references", "<r@example.test>"}},
       "<a@example.test>", "<a@example.test>"},
      {"reply id appended, non-texts skipped",
       {{"inReplyTo", "<a@example.test>"}, {"references", json::array({"<r@example.test>", 5, "<s@example.test>"})}},
       "<a@example.test>", "<r@example.test> <s@example.test> <a@example.test>"},
      {"reply id already listed", {{"inReplyTo", "a@x <a@example.test>"}, {"references", json::array({"<a@example.test> <r@example.test>"})}},
       "<a@example.test>", "<a@example.test> <r@example.test>"},
      {"duplicates dropped", {{"references", json::array({"<r@example.test>", "<r@example.test>"})}}, "<none>",
       "<r@example.test>"},
      {"no usable id", {{"inReplyTo", "kein Bezug"}, {"references", json::array({"auch nicht"})}}, "<none>", "<none>"},
      {"128 references and the reply id make 129", {{"inReplyTo", "<a@example.test>"}, {"references", refs}},
       "<a@example.test>", first128 + " <a@example.test>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reparsed r = reparse(composed(with(kBase, c.extra)).bytes);
    EXPECT_EQ(r.header("In-Reply-To"), c.in_reply_to);
    std::string references = r.header("References");
    // Long headers are folded; unfolded they are the single-spaced list.
    std::string unfolded;
    // Drops line breaks, turns tabs into spaces and collapses runs of spaces, so
    // "<a@x>\r\n\t<b@x>" becomes "<a@x> <b@x>". The comparison then does not depend on where the
    // library folds.
    for (std::size_t i = 0; i < references.size(); ++i) {
      if (references[i] == '\r' || references[i] == '\n') continue;
      if (references[i] == '\t') references[i] = ' ';
      if (references[i] == ' ' && !unfolded.empty() && unfolded.back() == ' ') continue;
      unfolded += references[i];
    }
    EXPECT_EQ(unfolded, c.references);
  }
}

TEST(Compose, LineBreaksInHeaderTextNeverStartAHeaderLine) {
  // Each kind of line break occurs, also one followed by a space, which would pass as a folded
  // line, and one that closes the headers early. The last text has no break itself but is an
  // encoded word that would decode to one.
  const std::vector<std::string> hostile = {
      "Zugesagt: Termin\r\nBcc: eve@example.test",
      "Zugesagt\nBcc: eve@example.test",
      "Zugesagt\rBcc: eve@example.test",
      "Zugesagt\r\n Bcc: eve@example.test",
      "Grüße\nBcc: eve@example.test",
      "\r\n\r\nBcc: eve@example.test\r\n\r\nKörper",
      "trailing\r\n",
      "=?utf-8?q?a=0D=0ABcc:_eve@example.test?=",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(json(text).dump());
    mail::AccountConfig a = account();
    a.name = text;
    // The recipient's display name: quoted, so that its colon cannot end the name.
    const json payload = {{"to", "\"" + text + "\" <bob@example.test>"}, {"cc", "\"" + text + " (Kopie)\" <c@example.test>"},
                          {"subject", text}, {"body", "Text"}};
    // The same text goes into the sender's name, both recipients' names and the subject, since
    // each takes its own way into the header.
    auto m = compose(payload, "send", a);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(crlf_only(m->bytes));
    // An injected line would show up as an additional name in this list.
    EXPECT_EQ(header_names(m->bytes), (std::vector<std::string>{"From", "Subject", "To", "Cc", "Date", "Message-ID",
                                                                "MIME-Version", "Content-Type"}));
    EXPECT_EQ(m->envelope.recipients, (std::vector<std::string>{"bob@example.test", "c@example.test"}));
    const Reparsed r = reparse(m->bytes);
    EXPECT_EQ(r.header("Bcc"), "<none>");
    // The words must still be there in the subject, just not on a line of their own: "Bcc:" is
    // found in it exactly when the text contained it. Cutting the text at the break would fail
    // here.
    EXPECT_EQ(r.header("Subject").find("Bcc:") == std::string::npos, text.find("Bcc:") == std::string::npos);
  }
}

TEST(Compose, ThousandsOfRecipientsAreReadOneByOne) {
  std::string list;
  // Each entry has a display name with an umlaut, so the long list also goes through the encoding
  // of names.
  for (int i = 0; i < 5000; ++i) list += (i ? ", " : "") + ("Empfänger " + std::to_string(i)) + " <r" + std::to_string(i) + "@example.test>";
  const auto m = composed({{"to", list}});
  ASSERT_EQ(m.envelope.recipients.size(), 5000u);
  EXPECT_EQ(m.envelope.recipients.back(), "r4999@example.test");
  // One unreadable entry after 5,000 good ones refuses the whole list; the good ones are not sent
  // on their own.
  EXPECT_EQ(answer_of({{"to", list + ", r5000@"}}), kBadRecipient);
  EXPECT_EQ(answer_of({{"to", "r@example.test"}, {"cc", list + ", \"offen"}}), kBadRecipient);
}

// ---------------------------------------------------------------------------------------------
// Our own readers.

TEST(Recipients, SplitsListsAndRefusesWhatItCannotRead) {
  using R = std::vector<mail::Recipient>;
  // Shows each recipient as "[name|address]", so an empty name stays visible. A list that could
  // not be read gives "<refused>" and cannot be mistaken for an empty one.
  auto names = [](const std::optional<R>& list) {
    if (!list) return std::string("<refused>");
    std::string out;
    for (const auto& r : *list) out += "[" + r.name + "|" + r.address + "]";
    return out;
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  // Commas inside quotes do not separate. Runs of spaces in an unquoted name shrink to one, and
  // escapes in a quoted name are undone, but a quoted local part keeps its quotes. Empty entries
  // between commas are skipped as long as one address remains; a list without any is refused.
  // Comments, routes, control characters and a second angle address are refused, not repaired.
  const std::vector<Case> cases = {
      {"bob@example.test", "[|bob@example.test]"},
      {"  bob@example.test  ,carol@example.test", "[|bob@example.test][|carol@example.test]"},
      {"Bob <bob@example.test>", "[Bob|bob@example.test]"},
      {"<bob@example.test>", "[|bob@example.test]"},
      {"Dr. Jörg   Müller<j@example.test>", "[Dr. Jörg Müller|j@example.test]"},
      {"\"Müller, Jörg\" <j@example.test>, a@example.test", "[Müller, Jörg|j@example.test][|a@example.test]"},
      {"\"Sagt \\\"Hallo\\\"\" <j@example.test>", "[Sagt \"Hallo\"|j@example.test]"},
      {"bob@example.test,", "[|bob@example.test]"},
      {"a@example.test,,b@example.test", "[|a@example.test][|b@example.test]"},
      {"Bob\r\n <bob@example.test>,\r\n\tcarol@example.test", "[Bob|bob@example.test][|carol@example.test]"},
      {"\"a,b\"@example.test", "[|\"a,b\"@example.test]"},
      {"bob@example.test <bob@example.test>", "[bob@example.test|bob@example.test]"},
      {"Bob < bob@example.test >", "[Bob|bob@example.test]"},
      {"a@[127.0.0.1]", "[|a@[127.0.0.1]]"},
      {"", "<refused>"},
      {",", "<refused>"},
      {"bob", "<refused>"},
      {"Bob <>", "<refused>"},
      {"Bob <bob@example.test", "<refused>"},
      {"Bob bob@example.test>", "<refused>"},
      {"Bob <bob@example.test> <eve@example.test>", "<refused>"},
      {"B>ob <bob@example.test>", "<refused>"},
      {"\"Bob <bob@example.test>", "<refused>"},
      {"bob@example.test (Bob)", "<refused>"},
      {"<@route:bob@example.test>", "<refused>"},
      {"Bob\x01 <bob@example.test>", "<refused>"},
      {"Bob\u0085 <bob@example.test>", "<refused>"},
      {"bob@exa mple.test", "<refused>"},
  };
  // Dumped as JSON, line breaks and characters such as \x01 appear in escaped form in the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(names(mail::split_recipients(c.text)), c.expected) << json(c.text).dump();
}

TEST(Recipients, TransmittedAddressesAreAscii) {
  EXPECT_EQ(mail::transmit_address("a@example.test"), "a@example.test");
  // An international domain is converted to its xn-- form; the local part is left alone.
  EXPECT_EQ(mail::transmit_address("a@müller.example"), "a@xn--mller-kva.example");
  EXPECT_EQ(mail::transmit_address("a@127.0.0.1"), "a@127.0.0.1");
  EXPECT_EQ(mail::transmit_address("a@[127.0.0.1]"), "a@[127.0.0.1]");
  // SMTP writes an IPv6 literal in brackets with the tag "IPv6:". Whichever of the two is missing
  // is added, and an address that has both is unchanged. IPv4 addresses stay as they were given,
  // with or without brackets.
  EXPECT_EQ(mail::transmit_address("a@[::1]"), "a@[IPv6:::1]");
  EXPECT_EQ(mail::transmit_address("a@::1"), "a@[IPv6:::1]");
  EXPECT_EQ(mail::transmit_address("a@[IPv6:::1]"), "a@[IPv6:::1]");
}

}  // namespace
