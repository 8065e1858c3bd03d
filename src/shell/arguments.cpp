/*
 * Reads the command line into Arguments and, in a test build, applies the parts that concern the
 * network. read_arguments only collects and checks the form of the flags; nothing takes effect
 * until apply_test_seams is called with the result. Both stop at the first error.
 */
#include "shell/arguments.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
#include "net/host_override.hpp"
#include "net/tls.hpp"
#endif

namespace shell {
namespace {

std::string quoted(std::string_view argument) { return "„" + std::string(argument) + "“"; }

core::Result<Arguments> unknown(std::string_view argument) {
  return core::fail("Quiravelle kennt das Argument " + quoted(argument) + " nicht.");
}

}  // namespace

core::Result<Arguments> read_arguments(int argc, const char* const* argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // In a release build the first argument, whatever it is, ends the read here.
    if constexpr (!kTestSeams) {
      return unknown(flag);
    } else if (flag == "--automation") {
      arguments.automation = true;
    } else if (flag == "--data-dir" || flag == "--extra-root" || flag == "--override-host") {
      if (i + 1 >= argc) return core::fail("Dem Argument " + quoted(flag) + " fehlt sein Wert.");
      // The next argument is taken as the value whatever it looks like: "--data-dir --automation"
      // sets the directory to "--automation". A repeated --data-dir or --extra-root replaces the
      // earlier value, while host overrides add up.
      const std::string value = argv[++i];
      if (flag == "--data-dir") arguments.data_dir = value;
      else if (flag == "--extra-root") arguments.extra_root = value;
      else arguments.host_overrides.push_back(value);
    } else {
      return unknown(flag);
    }
  }
  // Only the variable's presence counts; an empty value also switches it on.
  if constexpr (kTestSeams) arguments.print_titles = std::getenv("QUIRAVELLE_TEST_PRINT_TITLES") != nullptr;
  return arguments;
}

core::Status apply_test_seams([[maybe_unused]] const Arguments& arguments) {
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
  for (const std::string& spec : arguments.host_overrides) {
    // Overrides set before a failing one are not taken back.
    if (auto set = net::testing::override_host(spec); !set) return core::fail("--override-host " + spec + ": " + set.error());
  }
  if (arguments.extra_root) {
    std::ifstream file(*arguments.extra_root, std::ios::binary);
    if (!file) return core::fail("--extra-root: " + arguments.extra_root->string() + " ist nicht lesbar.");
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (auto added = net::tls::add_extra_root(pem); !added) return core::fail("--extra-root: " + added.error());
  }
#endif
  return {};
}

}  // namespace shell
