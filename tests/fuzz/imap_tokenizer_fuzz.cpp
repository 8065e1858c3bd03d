// Server bytes as the session sees them: framed response by response, each parsed and
// handed to the typed readers. Besides crashes and leaks it checks that framing never
// answers a length beyond the bytes there and that framing a stream in pieces agrees
// with framing it whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "net/imap/commands.hpp"
#include "net/imap/response.hpp"

namespace {

using namespace net::imap;

Limits small_limits() {
  Limits l;
  l.max_literal = 1 << 16;
  l.max_text = 1 << 14;
  l.max_response = 1 << 17;
  l.max_values = 1 << 12;
  l.max_depth = 16;
  return l;
}

void exercise(const Response& r) {
  MailboxStatus status;
  apply_mailbox_response(r, status);
  (void)capabilities_of(r);
  if (auto fetch = read_fetch(Response(r))) {
    (void)fetch->has_flag("\\Seen");
    (void)fetch->section("HEADER");
  }
  if (auto list = read_list(Response(r))) (void)list->name.size();
  if (auto s = read_status(Response(r))) (void)s->item("UNSEEN");
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Limits limits = small_limits();

  std::size_t start = 0;
  Framer framer(limits);
  while (start < input.size()) {
    const std::string_view rest = input.substr(start);
    if (framer.scan(rest) != Framer::State::complete) break;
    const std::size_t length = framer.length();
    check(length > 0 && length <= rest.size());

    // The same response arriving in pieces ends at the same place.
    Framer pieces(limits);
    std::size_t seen = 0;
    Framer::State state = Framer::State::incomplete;
    while (state == Framer::State::incomplete && seen < rest.size()) {
      seen = std::min(rest.size(), seen + 1 + (seen % 13));
      state = pieces.scan(rest.substr(0, seen));
    }
    check(state == Framer::State::complete && pieces.length() == length);

    if (auto r = parse_response(rest.substr(0, length), limits)) exercise(*r);
    framer.reset();
    start += length;
  }

  // Unframed input straight into the parser and the value reader must fail cleanly too.
  if (auto r = parse_response(input, limits)) exercise(*r);
  (void)parse_values(input, limits);
  return 0;
}
