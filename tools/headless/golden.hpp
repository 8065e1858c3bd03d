#pragma once
// The headless host's --golden mode (test builds only): a recording of everything a command
// leaves behind, for the golden net of tests/golden. Every IMAP, SMTP and HTTP byte goes to a
// tap, grouped by connection; a "golden" request waits until the core is quiet, runs the
// background step once in place of the 2-second tick, and answers what happened since the
// previous one: the exchanges, and the files of the data directory that changed, sealed ones
// opened (the vault with the passwords the request names, the mail stores as their rows).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "state/core_state.hpp"

namespace golden {

class Recorder {
 public:
  explicit Recorder(std::filesystem::path data_dir);
  ~Recorder();

  // Strings of a command's arguments and answers: the names the stores' digests are tried
  // against.
  void note(std::string_view json_text, bool arguments);
  // `request_text` is the whole request line; answers the JSON text of the "golden" member.
  std::string settle(const core_state::AppState& state, std::string_view request_text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace golden
