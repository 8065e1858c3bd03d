// The sealed file's envelope reader on any text, under one fixed search key: truncated or
// padded base64, wrong lengths, keys given twice, other versions. It must answer one of its
// sentences or the plaintext, and a plaintext only when the tag verified; opening in place
// answers the same, and so does the file opened in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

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
  // Opened in pieces from a file, as the index is loaded, it answers the same too.
  static const struct Scratch {
    std::string path;
    Scratch() {
      char name[] = "/tmp/fuzz-index-envelope-XXXXXX";
      const int fd = ::mkstemp(name);
      check(fd >= 0);
      ::close(fd);
      path = name;
    }
    ~Scratch() { ::unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file && std::fwrite(text.data(), 1, text.size(), file) == text.size());
    std::fclose(file);
  }
  auto sealed = vault::SealedFile::open(path, kKey);
  check(sealed.has_value() == plain.has_value());
  if (!sealed) {
    check(sealed.error().sentence == plain.error());
    return 0;
  }
  std::string pieces, buffer(777, '\0');
  for (;;) {
    auto got = sealed->read(buffer.data(), buffer.size());
    check(got.has_value());
    if (!*got) break;
    pieces.append(buffer.data(), *got);
  }
  check(pieces == plain->view());
  return 0;
}
