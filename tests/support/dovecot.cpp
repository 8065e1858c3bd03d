/*
 * Runs a private Dovecot on two loopback ports, one with TLS from the first byte and one that
 * starts in plain text. The constructor builds a directory with user list and configuration,
 * starts the server and polls both ports until they accept; stop() kills the process group, waits
 * until both ports refuse and deletes the directory. Ports are chosen before Dovecot binds them,
 * so starting is retried with fresh ones. Constructor and stop() share the same connection probe.
 */
#include "support/dovecot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/temp_dir.hpp"

namespace qv_test {

namespace {

// An absolute path, as ChildProcess does no PATH lookup.
constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr unsigned kMailId = 65534;  // nobody / nogroup
constexpr auto kStartLimit = std::chrono::seconds(20);

// User names and passwords go into a passwd-file: keep them to bytes that cannot end a field.
void check_field(const std::string& text) {
  // The explicit length 4 makes the NUL count as one of the forbidden bytes; as a plain C string
  // the list would end before it. A password "a:b" would otherwise spill into the next field.
  if (text.empty() || text.find_first_of(":\r\n\0", 0, 4) != std::string::npos)
    throw std::runtime_error("dovecot: unusable user field");
}

// One namespace with INBOX and the folders Dovecot makes on first use, each with its mark
// (empty for none). Names inside the namespace leave its prefix out.
std::string inbox_namespace(const char* prefix, const char* separator,
                            std::initializer_list<std::pair<const char*, const char*>> folders) {
  std::string out = "namespace inbox {\n  inbox = yes\n  prefix = " + std::string(prefix) +
                    "\n  separator = " + separator + "\n";
  // The pair {"Sent", "\\Sent"} yields a mailbox block with auto = create and special_use = \Sent;
  // an empty mark leaves the special_use line out.
  for (const auto& [name, mark] : folders) {
    out += "  mailbox " + std::string(name) + " {\n    auto = create\n";
    if (*mark != '\0') out += "    special_use = " + std::string(mark) + "\n";
    out += "  }\n";
  }
  return out + "}\n";
}

// Returns text to append to the configuration. An empty result leaves the folders to Dovecot's own
// defaults.
std::string folders_config(DovecotFolders folders) {
  switch (folders) {
    case DovecotFolders::own:
      return {};
    case DovecotFolders::special_use:
      return inbox_namespace("", "/", {{"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Archive", "\\Archive"},
                                       {"Trash", "\\Trash"}, {"Projekte", ""}});
    // No folder carries a mark here, so a client has only names to go by. With this prefix it sees
    // "INBOX.Sent" for the entry "Sent".
    case DovecotFolders::courier:
      // Courier-IMAP 5's list without QUOTA and ACL, which this Dovecot does not serve.
      return "imap_capability = IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES SORT "
             "IDLE\n" +
             inbox_namespace("INBOX.", ".", {{"Sent", ""}, {"Drafts", ""}, {"Archive", ""}, {"Trash", ""},
                                             {"Projekte", ""}});
    case DovecotFolders::cyrus:
      // Dovecot writes the marks as configured.
      return inbox_namespace("INBOX.", ".", {{"Sent", "\\sent"}, {"Drafts", "\\drafts"}, {"Archive", "\\archive"},
                                             {"Trash", "\\trash"}, {"Projekte", ""}});
  }
  return {};
}

// Directories, sockets, log and instance name all derive from dir, so several servers can run side
// by side. extra_config comes last, where its settings can override the ones above.
std::string config(const std::filesystem::path& dir, const DovecotOptions& o, std::uint16_t tls,
                   std::uint16_t plain) {
  const std::string d = dir.string();
  // A leading < makes Dovecot read the value from that file. The connection limit counts per user
  // and address, and test clients all come from loopback, hence 100. A zero auth_failure_delay
  // keeps tests of wrong passwords quick.
  return "protocols = imap\n"
         "listen = 127.0.0.1\n"
         "base_dir = " + d + "/run\n"
         "state_dir = " + d + "/state\n"
         "instance_name = qv-" + dir.filename().string() + "\n"
         "log_path = " + d + "/dovecot.log\n"
         "mail_location = maildir:" + d + "/mail/%u\n"
         "mail_uid = " + std::to_string(kMailId) + "\n"
         "mail_gid = " + std::to_string(kMailId) + "\n"
         "disable_plaintext_auth = yes\n"
         "auth_mechanisms = plain login\n"
         "auth_failure_delay = 0\n"
         "ssl = yes\n"
         "ssl_cert = <" + o.cert.cert_path.string() + "\n"
         "ssl_key = <" + o.cert.key_path.string() + "\n"
         "ssl_min_protocol = TLSv1.2\n"
         "passdb {\n"
         "  driver = passwd-file\n"
         "  args = scheme=PLAIN username_format=%u " + d + "/users\n"
         "}\n"
         "userdb {\n"
         "  driver = static\n"
         "  args = uid=" + std::to_string(kMailId) + " gid=" + std::to_string(kMailId) +
         " home=" + d + "/mail/%u\n"
         "}\n"
         "service imap-login {\n"
         "  inet_listener imap {\n"
         "    address = 127.0.0.1\n"
         "    port = " + std::to_string(plain) + "\n"
         "  }\n"
         "  inet_listener imaps {\n"
         "    address = 127.0.0.1\n"
         "    port = " + std::to_string(tls) + "\n"
         "    ssl = yes\n"
         "  }\n"
         "}\n"
         "protocol imap {\n"
         "  mail_max_userip_connections = 100\n"
         "}\n" +
         folders_config(o.folders) + o.extra_config;
}

}  // namespace

// True once a TCP connection is established; it is closed again without a byte exchanged, so
// nothing is learned about TLS or IMAP.
bool loopback_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // The socket is already closed, so the port was free a moment ago but is not reserved: another
  // process may take it before the caller binds it.
  return ntohs(a.sin_port);
}

Dovecot::Dovecot(DovecotOptions options) {
  // Dovecot's unix sockets live under base_dir: keep the path short whatever TMPDIR says.
  std::string pattern = "/tmp/qvd-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards. It
  // creates the directory for the owner alone, hence the wider permissions below.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("dovecot: mkdtemp failed");
  dir_ = pattern;
  namespace fs = std::filesystem;
  // Dovecot's unprivileged processes read the user list and enter the mail directory.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "state");
  fs::create_directories(dir_ / "mail");
  // Giving files to another user needs root. The destructor does not run when the constructor
  // throws, so the directory is removed here.
  if (::chown((dir_ / "mail").c_str(), kMailId, kMailId) != 0) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("dovecot: cannot hand the mail directory to uid 65534 (run as root)");
  }
  std::string users;
  for (const auto& u : options.users) {
    check_field(u.name);
    check_field(u.password);
    // User "anna" with password "secret" becomes "anna:{PLAIN}secret::::::", with the remaining
    // passwd fields empty.
    users += u.name + ":{PLAIN}" + u.password + "::::::\n";
  }
  write_file(dir_ / "users", users);
  fs::permissions(dir_ / "users", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);

  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    tls_port_ = free_loopback_port();
    plain_port_ = free_loopback_port();
    // The first port is released before the second is requested, so both can be the same. Such a
    // round counts as one of the three attempts.
    if (tls_port_ == plain_port_) continue;
    write_file(dir_ / "dovecot.conf", config(dir_, options, tls_port_, plain_port_));
    // -F keeps Dovecot in the foreground, so the pid held here stays that of the master. The flags
    // mean no pipes and a process group of its own, which stop() relies on.
    auto process = std::make_unique<ChildProcess>(ChildProcess::Options{
        {kDovecot, "-F", "-c", (dir_ / "dovecot.conf").string()}, dir_ / "stderr.log", false, false, true});
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool up = false;
    // running() ends the wait early when Dovecot exits, for example because a port was taken,
    // instead of using up the 20 seconds.
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (loopback_accepts(tls_port_) && loopback_accepts(plain_port_)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A process that did not come up stays in the local pointer and is stopped at the end of the
    // round, before the next one rewrites the configuration.
    if (up) process_ = std::move(process);
  }
  if (!process_) {
    // The log has to be read before stop() deletes the directory that holds it.
    std::string why = log();
    stop();
    throw std::runtime_error("dovecot did not start:\n" + why);
  }
}

Dovecot::~Dovecot() { stop(); }

std::string Dovecot::log() const {
  std::string out;
  for (const char* name : {"stderr.log", "dovecot.log"}) {
    // A file that cannot be read is skipped, so a start that failed before dovecot.log existed
    // still reports stderr.log.
    try {
      out += read_file(dir_ / name);
    } catch (...) {
    }
  }
  return out;
}

void Dovecot::stop() {
  // Dovecot's master waits a second for its children after SIGTERM, six while they are still
  // starting; nothing of a test server is kept, so its whole group ends at once. The listening
  // sockets close with the last process that holds them.
  if (process_) {
    process_->kill();
    // kill() reaps only the master; other members of the group may hold the sockets slightly
    // longer. Waiting until both ports refuse, for 20 seconds at most, means a test that stops the
    // server then finds it unreachable.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while ((loopback_accepts(tls_port_) || loopback_accepts(plain_port_)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  // With dir_ empty and process_ null a second stop() does nothing, so the destructor may follow
  // an explicit call.
  dir_.clear();
}

}  // namespace qv_test
