#pragma once
// A certificate authority minted per test run with the openssl command-line tool,
// and server certificates issued by it for loopback peers (IMAP, SMTP, CalDAV, fakes).
// Failures throw std::runtime_error carrying openssl's own output.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

struct IssuedCert {
  std::filesystem::path cert_path;  // PEM, the server certificate alone
  std::filesystem::path key_path;   // PEM, unencrypted private key
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Creates the CA key and self-signed CA certificate in dir (created when missing).
  static TestCa create(const std::filesystem::path& dir, std::string_view common_name = "Quiravelle Test CA");

  // Issues a server certificate (EC P-256, serverAuth, valid from now for two days).
  // name becomes the subject CN and the file names <name>.pem / <name>.key; it may hold
  // only letters, digits, '.', '_' and '-'. dns_names and ips become the subjectAltName;
  // with both empty the certificate has no subjectAltName at all.
  IssuedCert issue(std::string_view name, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ips) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& cert_path() const { return cert_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  TestCa() = default;
  std::filesystem::path dir_;
  std::filesystem::path config_path_;
  std::filesystem::path cert_path_;
  std::filesystem::path key_path_;
  std::string cert_pem_;
};

// Runs a program (looked up in PATH) with these arguments, no shell involved; standard input
// is /dev/null. Answers the exit status (-1 when it could not start) and the combined output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

}  // namespace qv_test
