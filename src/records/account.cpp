/*
 * Turns mail account settings from JSON into an AccountConfig and back, and checks that the values
 * are usable. read_account checks only the shape of the JSON and the port range; whether
 * addresses, hosts, ports and credentials make sense is decided by validate(), which read_account
 * does not call. write_account and account_to_value emit the same eleven keys that read_account
 * accepts, so a new setting has to be added to all three. public_view is the reduced form, without
 * passwords or tokens. The syntax checks at the top are built from small ASCII tests and keep no
 * state.
 */
#include "records/account.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <nlohmann/json.hpp>

#include "core/mailbox_key.hpp"
#include "core/text.hpp"

namespace mail {

namespace json = core::json;

namespace {

// These limits count bytes, not characters. An internationalised domain is measured in the UTF-8
// form it was typed in, before conversion to ASCII.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLocalBytes = 64;
constexpr std::size_t kMaxDomainBytes = 254;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 5322 atext.
bool is_atext(unsigned char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The counter holds the length of the atom since the last dot. A dot at zero means a leading or
// doubled dot, so "a..b" fails at its second dot, and the final test refuses "a.". Bytes from 0x80
// up are not atext, so a non-ASCII local part fails.
bool is_dot_atom(std::string_view text) {
  if (text.empty()) return false;
  std::size_t atom = 0;
  for (unsigned char c : text) {
    if (c == '.') {
      if (atom == 0) return false;
      atom = 0;
    } else if (is_atext(c)) {
      ++atom;
    } else {
      return false;
    }
  }
  return atom > 0;
}

// Quoted string as SMTP takes it (RFC 5321): qtext, space and quoted pairs of printable
// characters. No control character, tab included, ever reaches a header or an envelope.
bool is_quoted_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // The pair needs a character before the closing quote. In the four bytes "a\" the backslash
      // is at index 2, and 2 + 2 reaches the size, so the last quote counts as escaped and the
      // string as unterminated.
      if (i + 2 >= text.size()) return false;
      const auto next = static_cast<unsigned char>(text[++i]);
      if (!(next >= 0x20 && next <= 0x7e)) return false;
    } else if (!(c == ' ' || c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126))) {
      return false;
    }
  }
  return true;
}

// Letters, digits and hyphens, each label 1-63 bytes beginning and ending with a letter or digit.
bool is_ascii_host_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    // After the last dot the label runs to the end of the name. A trailing dot as in
    // "example.org." therefore leaves an empty label and is refused.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
    for (unsigned char c : label)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// inet_pton returns 1 only for a well-formed address; 0 and -1 both count as no match. Sixteen
// bytes hold an IPv6 address, the larger of the two families.
bool is_ip_address(const std::string& text, int family) {
  unsigned char buffer[16];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

// Accepts a bracketed address literal, a bare IP address, an ASCII host name or an
// internationalised name, tried in that order. Only the verdict leaves this function; the
// converted ASCII form is discarded.
bool is_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxDomainBytes) return false;
  if (domain.front() == '[') {
    // The minimum of three bytes refuses "[]" and keeps the subtraction below from wrapping
    // around.
    if (domain.size() < 3 || domain.back() != ']') return false;
    std::string inner(domain.substr(1, domain.size() - 2));
    if (core::starts_with(inner, "IPv6:")) return is_ip_address(inner.substr(5), AF_INET6);
    return is_ip_address(inner, AF_INET) || is_ip_address(inner, AF_INET6);
  }
  const std::string text(domain);
  // The calls below take C strings and would judge only the part before an embedded NUL.
  if (text.find('\0') != std::string::npos) return false;
  if (is_ip_address(text, AF_INET) || is_ip_address(text, AF_INET6)) return true;
  if (is_ascii(domain)) return is_ascii_host_name(domain);
  // Internationalised names count when their ASCII form is a host name.
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || ascii == nullptr) {
    idn2_free(ascii);
    return false;
  }
  // The check reads the buffer libidn2 allocated, so its result is kept before the buffer is
  // freed.
  const bool valid = is_ascii_host_name(ascii);
  idn2_free(ascii);
  return valid;
}

bool is_server_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (host.find('/') != std::string_view::npos || host.find('\\') != std::string_view::npos) return false;
  return !core::contains_white_space(host);
}

// Fetches a required key and hands its node to the given reader. T is deduced from that reader,
// and an error from either step is passed on unchanged.
template <class T>
core::Result<T> field(const json::Fields& fields, std::string_view key,
                      core::Result<T> (*as)(const json::Node&)) {
  auto n = fields.require(key);
  if (!n) return std::unexpected(n.error());
  return as(**n);
}

// The upper bound of 65535 makes the narrowing cast lossless. Zero gets through here and is
// refused later by validate().
core::Result<std::uint16_t> port(const json::Fields& fields, std::string_view key) {
  auto n = fields.require(key);
  if (!n) return std::unexpected(n.error());
  auto value = json::as_unsigned(**n, 65535);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// Accepts 32 bare hex digits or the hyphenated 36-character form, the latter also in braces or
// after "urn:uuid:". Version and variant digits are not examined.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (unsigned char c : text)
      if (!is_hex(c)) return false;
    return true;
  }
  // The wrappers add 2 and 9 characters to the 36. Text of length 38 or 45 without the matching
  // wrapper stays uncut and fails the length test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  else if (text.size() == 45 && core::starts_with(text, "urn:uuid:")) text = text.substr(9);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Splits at the last "@" because a quoted local part may contain one: "a@b"@example.org has the
// domain example.org. With nothing after the "@" the domain is empty and is_domain refuses it.
bool is_valid_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  if (local.empty() || local.size() > kMaxLocalBytes) return false;
  if (!is_dot_atom(local) && !is_quoted_string(local)) return false;
  return is_domain(address.substr(at + 1));
}

// Reports the first failure only, as a German sentence. Accounts without OAuth tokens are done
// after the general checks; those with tokens must also pass the token check and match the fixed
// servers.
core::Status AccountConfig::validate() const {
  if (!is_valid_address(email)) return core::fail("Bitte gib eine gültige E-Mail-Adresse an.");
  if (!is_server_name(imap_host) || !is_server_name(smtp_host))
    return core::fail("Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.");
  // An empty password is accepted only when OAuth tokens are present.
  if (imap_port == 0 || (smtp_port != 465 && smtp_port != 587) || (password.empty() && !oauth) ||
      username.empty())
    return core::fail("Bitte prüfe Benutzername, Passwort und Ports.");
  if (!oauth) return core::ok();
  if (auto tokens = outlook_auth::validate(*oauth); !tokens) return tokens;
  // A token must never be sent to a server other than Microsoft's.
  const bool microsoft = imap_host == outlook_auth::kImapHost && imap_port == outlook_auth::kImapPort &&
                         (smtp_host == outlook_auth::kSmtpHostWork || smtp_host == outlook_auth::kSmtpHostPersonal) &&
                         smtp_port == outlook_auth::kSmtpPort && username == email && smtp_username.empty() &&
                         smtp_password.empty();
  // A separate SMTP login fails this test just as a foreign host or port does.
  if (!microsoft) return core::fail("Microsoft-Zugangsdaten dürfen nur mit den Microsoft-Mailservern verwendet werden.");
  return core::ok();
}

// Any secret added to AccountConfig must stay out of this view. Of the OAuth data only the client
// id and tenant appear, and both keys are present as null for password accounts.
json::Value AccountConfig::public_view() const {
  nlohmann::json v = nlohmann::json::object();
  // Computed from the address on each call; neither writer below stores it.
  v["id"] = core_state::mailbox_key(email);
  v["name"] = name;
  v["email"] = email;
  v["username"] = username;
  v["imapHost"] = imap_host;
  v["imapPort"] = imap_port;
  v["smtpHost"] = smtp_host;
  v["smtpPort"] = smtp_port;
  v["smtpUsername"] = smtp_username;
  v["authType"] = oauth ? "microsoft" : "password";
  v["clientId"] = oauth ? nlohmann::json(oauth->client_id) : nlohmann::json(nullptr);
  v["tenant"] = oauth ? nlohmann::json(oauth->tenant) : nlohmann::json(nullptr);
  return json::Value(std::move(v));
}

json::Value public_view(const std::optional<AccountConfig>& account) {
  return account ? account->public_view() : json::Value();
}

// Eight keys are required; smtpUsername, smtpPassword and oauth may be missing and then keep the
// defaults of AccountConfig. The first error ends the read, so no partly filled account is
// returned.
core::Result<AccountConfig> read_account(const json::Node& node) {
  auto fields = json::Fields::of(node, {"name", "email", "username", "password", "imapHost", "imapPort", "smtpHost",
                                        "smtpPort", "smtpUsername", "smtpPassword", "oauth"});
  if (!fields) return std::unexpected(fields.error());
  AccountConfig a;
  auto name = field(*fields, "name", json::as_string);
  if (!name) return std::unexpected(name.error());
  auto email = field(*fields, "email", json::as_string);
  if (!email) return std::unexpected(email.error());
  auto username = field(*fields, "username", json::as_string);
  if (!username) return std::unexpected(username.error());
  auto password = field(*fields, "password", json::as_secret);
  if (!password) return std::unexpected(password.error());
  auto imap_host = field(*fields, "imapHost", json::as_string);
  if (!imap_host) return std::unexpected(imap_host.error());
  auto imap_port = port(*fields, "imapPort");
  if (!imap_port) return std::unexpected(imap_port.error());
  auto smtp_host = field(*fields, "smtpHost", json::as_string);
  if (!smtp_host) return std::unexpected(smtp_host.error());
  auto smtp_port = port(*fields, "smtpPort");
  if (!smtp_port) return std::unexpected(smtp_port.error());
  a.name = std::move(*name);
  a.email = std::move(*email);
  a.username = std::move(*username);
  a.password = std::move(*password);
  a.imap_host = std::move(*imap_host);
  a.imap_port = *imap_port;
  a.smtp_host = std::move(*smtp_host);
  a.smtp_port = *smtp_port;
  if (const json::Node* n = fields->find("smtpUsername")) {
    auto v = json::as_string(*n);
    if (!v) return std::unexpected(v.error());
    a.smtp_username = std::move(*v);
  }
  if (const json::Node* n = fields->find("smtpPassword")) {
    auto v = json::as_secret(*n);
    if (!v) return std::unexpected(v.error());
    a.smtp_password = std::move(*v);
  }
  // Null counts as absent here because both writers emit null for an account without tokens.
  if (const json::Node* n = fields->find("oauth"); n && !n->is_null()) {
    auto tokens = outlook_auth::read_tokens(*n);
    if (!tokens) return std::unexpected(tokens.error());
    a.oauth = std::move(*tokens);
  }
  return a;
}

core::Result<AccountConfig> read_account(const json::Value& value) {
  return read_account(json::from_value(value.get()));
}

// Includes both passwords and the tokens as readable text, so the output needs the same care as
// the secrets themselves.
void write_account(json::Writer& out, const AccountConfig& a) {
  out.begin_object();
  out.key("name").string(a.name);
  out.key("email").string(a.email);
  out.key("username").string(a.username);
  out.key("password").string(a.password.view());
  out.key("imapHost").string(a.imap_host);
  out.key("imapPort").unsigned_number(a.imap_port);
  out.key("smtpHost").string(a.smtp_host);
  out.key("smtpPort").unsigned_number(a.smtp_port);
  out.key("smtpUsername").string(a.smtp_username);
  out.key("smtpPassword").string(a.smtp_password.view());
  // The key is already written at this point, so exactly one value has to follow, tokens or null.
  out.key("oauth");
  if (a.oauth) outlook_auth::write_tokens(out, *a.oauth);
  else out.null();
  out.end_object();
}

// Builds the same object as write_account, but as a JSON tree. It too contains the secrets;
// public_view is the variant without them.
json::Value account_to_value(const AccountConfig& a) {
  nlohmann::json v = nlohmann::json::object();
  v["name"] = a.name;
  v["email"] = a.email;
  v["username"] = a.username;
  v["password"] = std::string(a.password.view());
  v["imapHost"] = a.imap_host;
  v["imapPort"] = a.imap_port;
  v["smtpHost"] = a.smtp_host;
  v["smtpPort"] = a.smtp_port;
  v["smtpUsername"] = a.smtp_username;
  v["smtpPassword"] = std::string(a.smtp_password.view());
  // The null is wrapped in a JSON value because both branches of the conditional need a common
  // type.
  v["oauth"] = a.oauth ? outlook_auth::tokens_to_value(*a.oauth).get() : nlohmann::json(nullptr);
  return json::Value(std::move(v));
}

}  // namespace mail
