#pragma once
// The second implementation of the sealed cache file (tests/store/cache_file_interop.py, run by
// Debian's /usr/bin/python3 with python3-cryptography), called from C++ tests.
#include <cstdio>
#include <filesystem>
#include <string>

namespace qv_test {

struct Output {
  int status = -1;  // as pclose answers it; 0 means success
  std::string out;
};

inline Output run_command(const std::string& command) {
  Output result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
  result.status = ::pclose(pipe);
  return result;
}

inline std::string cache_interop_script() {
  return std::string("/usr/bin/python3 '") + QV_SOURCE_DIR + "/tests/store/cache_file_interop.py'";
}

// The plaintext of a cache file, opened by the second implementation. Arguments are the test's
// own paths and base64 text, so plain single quotes suffice.
inline Output python_open_cache(const std::filesystem::path& file, const std::string& key_base64,
                                const std::string& name) {
  return run_command(cache_interop_script() + " open '" + file.string() + "' '" + key_base64 + "' '" + name + "' 2>/dev/null");
}

inline Output python_seal_cache(const std::string& key_base64, const std::string& name,
                                const std::filesystem::path& plain, const std::filesystem::path& out) {
  return run_command(cache_interop_script() + " seal '" + key_base64 + "' '" + name + "' '" + plain.string() +
                     "' '" + out.string() + "' 2>/dev/null");
}

}  // namespace qv_test
