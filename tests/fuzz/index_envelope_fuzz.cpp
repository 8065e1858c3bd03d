// The sealed file's envelope reader on any text, under one fixed search key: truncated or
// padded base64, wrong lengths, keys given twice, other versions. It must answer one of its
// sentences or the plaintext, and a plaintext only when the tag verified; opening in place
// answers the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/envelope.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kKey = "suchschluessel-fuer-den-fuzzer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = vault::open_envelope(text, kKey);
  if (!plain) {
    const std::string& e = plain.error();
    check(e == "Der Passwortspeicher ist beschädigt." || e == "Unbekannte Version des Passwortspeichers." ||
          e == "Ungültiger Passwortspeicher." || e == "Entsperren fehlgeschlagen." || e == vault::kWrongSecret);
  }
  // Opened in place, the same text gives the same answer.
  std::string copy(text);
  auto in_place = vault::open_envelope_in_place(copy, kKey);
  check(in_place.has_value() == plain.has_value());
  if (plain) check(*in_place == plain->view());
  else check(in_place.error() == plain.error());
  return 0;
}
