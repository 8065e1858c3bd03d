#pragma once
// The test CA most peer suites start from: minted in a scratch directory of its own and trusted
// by this process in addition to the built-in roots. The TLS policy keeps an added root for the
// process's life, so one suite's CA stays trusted in later suites of the same executable.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qv_test {

class TrustedCa {
 public:
  // Throws std::runtime_error when the CA cannot be made or is not accepted as a root.
  TrustedCa();
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

  const TestCa& ca() const { return ca_; }
  IssuedCert issue(std::string_view name, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ips) const {
    return ca_.issue(name, dns_names, ips);
  }
  // The scratch directory (the CA lives in its "ca" subdirectory); removed with this object.
  const std::filesystem::path& scratch() const { return dir_.path(); }

 private:
  TempDir dir_;
  TestCa ca_;
};

}  // namespace qv_test
