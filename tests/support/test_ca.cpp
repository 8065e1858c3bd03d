/*
 * Mints a throwaway CA and server certificates by running the openssl program and reading back the
 * files it writes. TestCa::create writes the configuration, key and CA certificate into one
 * directory; issue() then reuses those files, so the directory must outlive the TestCa. Names are
 * checked before they enter a command argument or an extension file. Each openssl call goes
 * through run_program, and a non-zero status becomes an exception.
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qv_test {

namespace {

// No input reaches this file: names go into the extension file only after checking.
constexpr std::string_view kConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unused\n"
    "[ca_ext]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n";

// Accepts ASCII letters, digits and the characters in extra, and refuses empty text. This keeps
// out '/', which would start another field in -subj, and commas and newlines, which would start
// another entry in the extension file.
bool only(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_ip(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string random_serial() {
  std::random_device device;
  std::string out = "0x4";  // positive and never zero
  const char* digits = "0123456789abcdef";
  // With the leading 4 this makes 31 hex digits, which fit in 16 bytes, below the 20 that X.509
  // allows for a serial.
  for (int i = 0; i < 30; ++i) out.push_back(digits[device() % 16]);
  return out;
}

void openssl(const std::vector<std::string>& args, const std::filesystem::path& config) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Our own configuration file: the system openssl.cnf must not change what is minted.
  RunResult r = run_program(argv, {"OPENSSL_CONF=" + config.string()});
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("openssl failed (" + std::to_string(r.status) + "): " + line + "\n" + r.output);
  }
}

void make_key(const std::filesystem::path& path, const std::filesystem::path& config) {
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path.string()}, config);
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  RunResult result;
  if (argv.empty()) return result;

  // An inherited variable that extra_env also sets is dropped, so the child sees one value. The
  // comparison includes the '=': "OPENSSL_CONF=" does not match a longer name that merely begins
  // the same way.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      auto eq = extra.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1))
        replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken once env_text is complete, because growing the vector could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made on 1 and 2
  // stay open there.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  // The output is drained before waitpid, since a child that fills the pipe would block while the
  // parent waits for it to exit.
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; death by signal 9 gives 137, as a shell reports it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TestCa TestCa::create(const std::filesystem::path& dir, std::string_view common_name) {
  if (!only(common_name, " ._-")) throw std::invalid_argument("unsuitable CA name");
  std::filesystem::create_directories(dir);
  TestCa ca;
  ca.dir_ = dir;
  ca.config_path_ = dir / "openssl.cnf";
  ca.cert_path_ = dir / "ca.pem";
  ca.key_path_ = dir / "ca.key";
  // The configuration has to exist before the first openssl call, which already loads it.
  write_file(ca.config_path_, kConfig);
  make_key(ca.key_path_, ca.config_path_);
  openssl({"req", "-x509", "-new", "-config", ca.config_path_.string(), "-extensions", "ca_ext", "-key",
           ca.key_path_.string(), "-sha256", "-days", "2", "-set_serial", random_serial(), "-subj",
           "/CN=" + std::string(common_name), "-out", ca.cert_path_.string()},
          ca.config_path_);
  ca.cert_pem_ = read_file(ca.cert_path_);
  return ca;
}

IssuedCert TestCa::issue(std::string_view name, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ips) const {
  // The check for empty text comes first, so front() has a character to read. "ca" is refused
  // because its files would overwrite the CA's own ca.pem and ca.key.
  if (!only(name, "._-") || name.front() == '.' || name == "ca")
    throw std::invalid_argument("unsuitable certificate name");
  std::string san;
  for (const auto& dns : dns_names) {
    if (!only(dns, ".-_*")) throw std::invalid_argument("unsuitable DNS name");
    san += (san.empty() ? "DNS:" : ", DNS:") + dns;
  }
  for (const auto& ip : ips) {
    if (!is_ip(ip)) throw std::invalid_argument("unsuitable IP address");
    san += (san.empty() ? "IP:" : ", IP:") + ip;
  }
  std::string ext =
      "basicConstraints = critical, CA:FALSE\n"
      "keyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectKeyIdentifier = hash\n"
      "authorityKeyIdentifier = keyid\n";
  if (!san.empty()) ext += "subjectAltName = " + san + "\n";

  // Files are named after the certificate, so issuing the same name again replaces them; the PEM
  // text in an earlier IssuedCert stays as it was.
  std::string base(name);
  IssuedCert out;
  out.cert_path = dir_ / (base + ".pem");
  out.key_path = dir_ / (base + ".key");
  auto csr = dir_ / (base + ".csr");
  auto ext_path = dir_ / (base + ".ext");
  write_file(ext_path, ext);
  make_key(out.key_path, config_path_);
  openssl({"req", "-new", "-config", config_path_.string(), "-key", out.key_path.string(), "-subj",
           "/CN=" + base, "-out", csr.string()},
          config_path_);
  // The request supplies the subject and public key, while the extensions come from the .ext file.
  // The authority key identifier is copied from the subject key identifier that ca_ext put into
  // the CA certificate.
  openssl({"x509", "-req", "-in", csr.string(), "-CA", cert_path_.string(), "-CAkey", key_path_.string(),
           "-set_serial", random_serial(), "-sha256", "-days", "2", "-extfile", ext_path.string(), "-out",
           out.cert_path.string()},
          config_path_);
  out.cert_pem = read_file(out.cert_path);
  out.key_pem = read_file(out.key_path);
  return out;
}

}  // namespace qv_test
