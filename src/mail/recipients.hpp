#pragma once
// Our own reader of recipient lists ("a@b.de, Jörg Müller <j@m.de>, \"Müller, Jörg\" <j@m.de>"):
// GMime's address parser drops entries it cannot read without a word, so a typo would silently
// lose a recipient. Every entry here is either read completely or the whole list is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

struct Recipient {
  std::string name;     // display name: quotes and escapes removed, white space collapsed; may be empty
  std::string address;  // passed mail::is_valid_address, as written
};

// The entries of a comma-separated list: bare addresses or a display name (words and quoted
// strings) followed by an angle address. CR, LF and tab count as white space; empty entries
// between commas are skipped. Absent when any entry is malformed, an address fails the address
// check, another control character appears, or the list holds no address at all.
std::optional<std::vector<Recipient>> split_recipients(std::string_view text);

// The address as it goes into headers and the SMTP envelope: an internationalised domain in its
// ASCII form, an IPv6 literal as "[IPv6:...]"; everything else unchanged. Expects an address
// that passed the address check; absent when the domain has no ASCII form.
std::optional<std::string> transmit_address(std::string_view address);

}  // namespace mail
