// Writes the fixture writers' sample files into a directory as seeds of the content fuzzer
// (fuzz_calendar_bytes), each behind the byte that makes the fuzzer announce it as an octet
// stream. A program, not a test: the seeds are committed and change only with the writers.
//   calendar_bytes_seeds <directory>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "writer_samples.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path out(argv[1]);
    std::filesystem::create_directories(out);
    for (const auto& [name, bytes] : writer_samples::fuzz_seeds()) {
      qv_test::write_file(out / name, std::string(1, '\0') + bytes);
      std::printf("%s\n", (out / name).c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
