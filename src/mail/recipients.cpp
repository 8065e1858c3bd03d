/*
 * Reads a typed recipient list into names and addresses, and separately rewrites one address into
 * the form used for sending. The list passes through a check for control characters, a split at
 * commas outside quotes and a reading of each entry as a bare address or a name with an angle
 * address. One entry that cannot be read refuses the entire list. The rewriting touches the domain
 * alone: IPv6 literals get their tag and international names become ASCII.
 */
#include "mail/recipients.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include "core/text.hpp"
#include "records/account.hpp"

namespace mail {

namespace {

bool is_fold_space(char32_t c) { return c == '\r' || c == '\n' || c == '\t'; }

// Any control character other than the three that count as white space.
bool has_forbidden_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::next_code_point(text, pos);
    // Text that cannot be decoded is refused as well, so the later steps of split_recipients see
    // only valid code points.
    if (!c) return true;
    if ((*c <= 0x1F && !is_fold_space(*c)) || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

// Runs of white space become one space; none at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = core::next_code_point(text, pos);
    if (!c) {
      pos = start + 1;
      continue;
    }
    if (core::is_white_space(*c)) {
      // The space is written only when another character follows, which drops white space at both
      // ends.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// The pieces of one list entry, split at commas outside quoted strings.
std::optional<std::vector<std::string_view>> entries(std::string_view text) {
  std::vector<std::string_view> found;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Without this skip, an escaped quote would end the quoted string and a comma after it would
      // split the entry.
      if (c == '\\') ++i;  // the escaped character, whatever it is
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      found.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return std::nullopt;
  // The last piece may be empty; split_recipients skips empty ones, so "a, ,b," holds two entries.
  found.push_back(text.substr(start));
  return found;
}

// The display name before an angle address: words and quoted strings, quotes and escapes
// removed. Absent on an unquoted '>' or '"' left over.
std::optional<std::string> display_name(std::string_view phrase) {
  std::string name;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    const char c = phrase[i];
    if (c == '"') {
      // The loop stops on the closing quote, and the outer ++i then steps over it.
      for (++i;; ++i) {
        if (i >= phrase.size()) return std::nullopt;
        if (phrase[i] == '"') break;
        if (phrase[i] == '\\') {
          if (++i >= phrase.size()) return std::nullopt;
        }
        name += phrase[i];
      }
    } else if (c == '>') {
      return std::nullopt;
    } else {
      name += c;
    }
  }
  return collapse_white_space(name);
}

// Position of the first character c outside quoted strings at or after `from`.
std::size_t find_unquoted(std::string_view text, char wanted, std::size_t from = 0) {
  // The scan starts unquoted, so from has to lie outside a quoted string.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == wanted) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<Recipient> read_entry(std::string_view entry) {
  const std::size_t open = find_unquoted(entry, '<');
  if (open == std::string_view::npos) {
    if (!is_valid_address(entry)) return std::nullopt;
    return Recipient{"", std::string(entry)};
  }
  const std::size_t close = find_unquoted(entry, '>', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  if (!core::trim_white_space(entry.substr(close + 1)).empty()) return std::nullopt;
  // For "AB <xyz>" open is 3 and close is 7, so 7 - 3 - 1 = 3 characters are taken from position
  // 4.
  const std::string_view address = core::trim_white_space(entry.substr(open + 1, close - open - 1));
  if (!is_valid_address(address)) return std::nullopt;
  auto name = display_name(entry.substr(0, open));
  if (!name) return std::nullopt;
  return Recipient{std::move(*name), std::string(address)};
}

bool is_ipv6(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<std::vector<Recipient>> split_recipients(std::string_view text) {
  if (has_forbidden_control(text)) return std::nullopt;
  auto pieces = entries(text);
  if (!pieces) return std::nullopt;
  std::vector<Recipient> recipients;
  for (std::string_view piece : *pieces) {
    const std::string_view entry = core::trim_white_space(piece);
    if (entry.empty()) continue;
    auto recipient = read_entry(entry);
    if (!recipient) return std::nullopt;
    recipients.push_back(std::move(*recipient));
  }
  if (recipients.empty()) return std::nullopt;
  return recipients;
}

std::optional<std::string> transmit_address(std::string_view address) {
  // The last '@' separates the domain, since a quoted local part may contain one itself.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string local(address.substr(0, at));
  const std::string domain(address.substr(at + 1));
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string inner = domain.substr(1, domain.size() - 2);
    // [::1] becomes [IPv6:::1]. A literal already tagged, or an IPv4 one, fails the IPv6 test and
    // is returned unchanged.
    if (is_ipv6(inner)) return local + "@[IPv6:" + inner + "]";
    return std::string(address);
  }
  if (is_ipv6(domain)) return local + "@[IPv6:" + domain + "]";
  bool ascii = true;
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and pass as
  // ASCII.
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) return std::string(address);
  char* converted = nullptr;
  // Non-transitional processing keeps letters such as ß instead of mapping them to ss. A domain
  // that cannot be converted yields no address.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || converted == nullptr) {
    idn2_free(converted);
    return std::nullopt;
  }
  std::string out = local + "@" + converted;
  idn2_free(converted);
  return out;
}

}  // namespace mail
