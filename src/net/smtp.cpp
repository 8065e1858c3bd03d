/*
 * Speaks SMTP over a connection that libcurl opens and secures and then leaves to this code as a
 * plain byte stream. Session::open yields a connected Session; ehlo reads the Capabilities that
 * authenticate and send_mail take as an argument, so it comes before them. A command passes
 * through Impl::exchange, which writes it with send_all and takes the answer from read_reply;
 * message chunks use send_all alone. Received bytes beyond one reply wait in pending for the next,
 * and after a failed transfer the broken flag makes later sends and reads fail at once.
 */
#include "net/smtp.hpp"

#include <curl/curl.h>
#include <idn2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "core/crypto.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "net/curl_tls.hpp"
#include "net/tls.hpp"

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
#include "net/tap.hpp"
#define QV_TAP(statement) statement
#else
// The preprocessor drops the argument, so a call site may name tap functions although their header
// is not included in this configuration.
#define QV_TAP(statement)
#endif

namespace net::smtp {

namespace {

constexpr const char* kInvalidServer = "Ungültiger SMTP-Server.";
constexpr const char* kNotFound = "Der SMTP-Server wurde nicht gefunden.";
constexpr const char* kUnreachable = "Der SMTP-Server ist nicht erreichbar.";
constexpr const char* kNoEncryption = "Der SMTP-Server bietet keine verschlüsselte Verbindung an.";
constexpr const char* kUntrusted = "Das Zertifikat des SMTP-Servers ist nicht vertrauenswürdig.";
constexpr const char* kTimeout = "Der SMTP-Server hat nicht rechtzeitig geantwortet.";
constexpr const char* kConnectFailed = "Die Verbindung zum SMTP-Server ist fehlgeschlagen.";
constexpr const char* kBroken = "Die Verbindung zum SMTP-Server wurde unterbrochen.";
constexpr const char* kMalformed = "Der SMTP-Server hat eine ungültige Antwort gesendet.";
constexpr const char* kBadCommand = "Ungültiger SMTP-Befehl.";
constexpr const char* kGreetingRefused = "Der SMTP-Server hat die Begrüßung abgelehnt.";
constexpr const char* kBadCredentials = "Ungültige SMTP-Zugangsdaten.";
constexpr const char* kMechanismMissing = "Der SMTP-Server bietet dieses Anmeldeverfahren nicht an.";
constexpr const char* kAuthRefused = "Die SMTP-Anmeldung wurde abgelehnt.";
constexpr const char* kBadSender = "Ungültige Absenderadresse.";
constexpr const char* kBadRecipient = "Ungültige Empfängeradresse.";
constexpr const char* kMessageRefused = "Der SMTP-Server hat die Nachricht abgelehnt.";

// The name given in EHLO; the same one libcurl used for its own greeting.
constexpr std::string_view kClientName = "localhost";

// Replies are short; these bounds keep a misbehaving server from filling memory.
constexpr std::size_t kMaxReplyLine = 16 * 1024;
constexpr std::size_t kMaxReplyLines = 512;
// A threshold, not a cap: send_mail sends its chunk once it has reached this size, so a chunk can
// be longer by the line that crossed it.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxAddress = 320;

using Clock = std::chrono::steady_clock;

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char holds for bytes from 0x80 up,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// IDNA form of a host or domain, for example "münchen.de" to "xn--mnchen-3ya.de"; nullopt when
// libidn2 refuses the text. The text must hold no NUL, because c_str() would end there; both
// callers rule that out first. The result is copied because libidn2 owns the buffer and wants it
// back through idn2_free.
std::optional<std::string> idna_ascii(const std::string& text) {
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::optional<std::string> out;
  if (rc == IDN2_OK && ascii != nullptr) out = std::string(ascii);
  idn2_free(ascii);
  return out;
}

std::string describe(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return kNotFound;
    case CURLE_COULDNT_CONNECT:
      return kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return kTimeout;
    case CURLE_USE_SSL_FAILED:
      return kNoEncryption;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kUntrusted;
    default:
      return kConnectFailed;
  }
}

// Base64 of secret bytes, appended to a zeroed-on-release line.
void append_base64(core::SecureBuffer& line, std::string_view bytes) {
  std::string encoded = core::crypto::base64_encode(bytes);
  line.append(encoded);
  // Base64 can be reversed by anyone, so the temporary string is as secret as its input and is
  // wiped before its memory is given back.
  core::secure_zero(encoded);
}

// Envelope form of an address: no line breaks, controls or angle brackets; an
// internationalised domain goes out as its ASCII form, a non-ASCII local part needs SMTPUTF8.
std::optional<std::string> envelope_address(std::string_view address, bool& needs_utf8) {
  if (address.empty() || address.size() > kMaxAddress) return std::nullopt;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '<' || c == '>') return std::nullopt;
  }
  if (core::has_control_character(address)) return std::nullopt;
  // The last "@" splits the address, so a quoted local part may hold one itself: "a@b"@example.org
  // has the domain example.org. Both sides must be non-empty.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
  std::string local(address.substr(0, at));
  std::string domain(address.substr(at + 1));
  if (!is_ascii(domain)) {
    auto ascii = idna_ascii(domain);
    if (!ascii) return std::nullopt;
    domain = *ascii;
  }
  // The flag is only ever set, never cleared, so a caller can pass the same variable for the
  // sender and each recipient and learn whether one of them needs SMTPUTF8.
  if (!is_ascii(local)) needs_utf8 = true;
  return local + "@" + domain;
}

}  // namespace

bool Capabilities::offers(std::string_view mechanism) const {
  // Only the argument is upper-cased; the entries of auth must be in upper case already, which
  // ehlo sees to.
  return std::find(auth.begin(), auth.end(), upper(mechanism)) != auth.end();
}

core::Result<std::string> server_name(std::string_view host) {
  // The NUL test has to come before the IDNA step, which would otherwise convert only the part in
  // front of the NUL.
  if (host.empty() || has_line_break_or_nul(host)) return core::fail(kInvalidServer);
  std::string text(host);
  if (!is_ascii(text)) {
    auto ascii = idna_ascii(text);
    if (!ascii) return core::fail(kInvalidServer);
    text = std::move(*ascii);
  }
  // Only a plain DNS name or an IP literal passes, so nothing in the host can reach the
  // URL's other parts (user, port, path).
  auto name = tls::server_name(text);
  if (!name) return core::fail(kInvalidServer);
  return name->name;
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Session::Impl {
  // Declared before the handle so that it outlives it.
  curl::Slist connect_to;
  std::unique_ptr<CURL, CurlCleanup> curl;
  // Borrowed from the libcurl handle for poll and shutdown. The handle closes it, so it must not
  // be closed here as well.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::chrono::milliseconds timeout{kDefaultTimeout};
  std::string pending;  // received bytes not yet taken as reply lines
  // Set by fail_broken and never cleared. After a half-sent command or an unreadable reply,
  // answers can no longer be matched to commands, so the connection is not used again.
  bool broken = false;

  ~Impl() {
    // libcurl sends its own QUIT when the handle goes; a shut socket makes that attempt
    // fail at once instead of waiting for a server that is already gone.
    if (socket != CURL_SOCKET_BAD) ::shutdown(socket, SHUT_RDWR);
    // libcurl's attempt at QUIT stays out of the recording: it never reaches the server.
    QV_TAP(if (tap::active() && curl) curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L));
    // The key is dropped while the handle still exists. Once it is freed, a new handle could get
    // the same address and would be recorded under the old number.
    QV_TAP(tap::closed(curl.get()));
  }

  // False means that the time is up. True means only that another send or receive is worth trying:
  // poll also reports errors and hang-ups this way, and the following libcurl call finds out which
  // it was. The time left is worked out anew in each round, so interrupting signals do not extend
  // the deadline.
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket, events, 0};
      // The clamp keeps the milliseconds within poll's int argument.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return true;  // the next send or receive reports the error
    }
  }

  // Returns the bare error type, which converts to a Status as well as to a Result, so both
  // senders and readers can return it directly.
  std::unexpected<std::string> fail_broken(const char* sentence) {
    broken = true;
    return core::fail(sentence);
  }

  core::Status send_all(std::string_view bytes) {
    if (broken) return core::fail(kBroken);
    // The time-out bounds each wait for the peer to take more bytes, not the whole message.
    auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      std::size_t sent = 0;
      const CURLcode rc = curl_easy_send(curl.get(), bytes.data(), bytes.size(), &sent);
      // The socket is non-blocking, so this result means that nothing could be taken just now. The
      // same bytes are offered again after the wait.
      if (rc == CURLE_AGAIN) {
        if (!wait(POLLOUT, deadline)) return fail_broken(kTimeout);
        continue;
      }
      if (rc != CURLE_OK) return fail_broken(kBroken);
      QV_TAP(tap::record(curl.get(), tap::Kind::smtp, true, bytes.substr(0, sent)));
      // libcurl may take only part of the bytes: if 16000 of 65000 are taken, the next round
      // offers the remaining 49000 with a fresh time-out.
      bytes.remove_prefix(sent);
      deadline = Clock::now() + timeout;
    }
    return core::ok();
  }

  // Adds at least one byte to pending or fails. The receive is tried before the wait because the
  // TLS layer may already hold decrypted bytes, and poll on the socket would not show those.
  core::Status receive_some(Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
      std::size_t got = 0;
      const CURLcode rc = curl_easy_recv(curl.get(), buffer, sizeof buffer, &got);
      if (rc == CURLE_AGAIN) {
        if (!wait(POLLIN, deadline)) return fail_broken(kTimeout);
        continue;
      }
      // Success with zero bytes means that the peer has closed the connection, which in the middle
      // of a reply is a failure too.
      if (rc != CURLE_OK || got == 0) return fail_broken(kBroken);
      QV_TAP(tap::record(curl.get(), tap::Kind::smtp, false, std::string_view(buffer, got)));
      pending.append(buffer, got);
      return core::ok();
    }
  }

  // Collects one whole reply, which may span several lines. "250-mx.example" followed by "250 SIZE
  // 1000" gives the code 250 and the texts "mx.example" and "SIZE 1000"; the hyphen announces
  // another line, the space marks the last.
  core::Result<Reply> read_reply() {
    if (broken) return core::fail(kBroken);
    // One deadline covers the whole reply, so a server that sends a few bytes at a time cannot
    // stretch the wait line by line.
    const auto deadline = Clock::now() + timeout;
    Reply reply;
    for (;;) {
      const auto end = pending.find('\n');
      if (end == std::string::npos) {
        // Bounds a line whose end has not arrived; without this, pending would grow for as long as
        // the server sends no line feed.
        if (pending.size() > kMaxReplyLine) return fail_broken(kMalformed);
        if (auto r = receive_some(deadline); !r) return core::fail(r.error());
        continue;
      }
      std::string line = pending.substr(0, end);
      // Only the line just taken is removed. What follows it stays for the next round or the next
      // reply.
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The length is tested before the digits are indexed. "250", "250 text" and "250-text" pass;
      // "25", "650 text" and "250text" do not.
      if (line.size() > kMaxReplyLine || line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          line[0] < '2' || line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return fail_broken(kMalformed);
      // Three digits are certain at this point, so stoi cannot throw.
      const int code = std::stoi(line.substr(0, 3));
      // Each line of a reply must repeat the first line's code; a change means that the two sides
      // are out of step.
      if (!reply.lines.empty() && code != reply.code) return fail_broken(kMalformed);
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return reply;
      // Tested after the return for a last line, so a reply of exactly 512 lines is accepted,
      // while a 512th line that announces another one is not.
      if (reply.lines.size() >= kMaxReplyLines) return fail_broken(kMalformed);
    }
  }

  // One line that the caller already checked and terminated with CRLF.
  core::Result<Reply> exchange(std::string_view line) {
    if (auto sent = send_all(line); !sent) return core::fail(sent.error());
    return read_reply();
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because destroying the unique_ptr needs
// the complete Impl, which the header only declares.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

core::Result<Session> Session::open(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  auto host = server_name(endpoint.host);
  if (!host) return core::fail(host.error());
  if (endpoint.port == 0) return core::fail(kInvalidServer);
  curl::global_init();

  const bool implicit = endpoint.security == Security::implicit_tls;
  const std::string url = std::string(implicit ? "smtps://" : "smtp://") + curl::url_host(*host) + ":" +
                          std::to_string(endpoint.port) + "/";

  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  impl->curl.reset(curl_easy_init());
  CURL* c = impl->curl.get();
  if (c == nullptr) return core::fail(kConnectFailed);

  // Whole seconds, rounded up and at least 1: 1500 ms becomes 2 and 1 ms becomes 1. Rounding down
  // would turn a short time-out into 0.
  const long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));

  // A test seam may send the connection elsewhere; the URL keeps the stored host, so SNI and
  // the certificate check still use it.
  bool override_ok = true;
  impl->connect_to = curl::connect_to_override(endpoint.host, endpoint.port, *host, override_ok);
  if (!override_ok) return core::fail(kConnectFailed);
  if (impl->connect_to && curl_easy_setopt(c, CURLOPT_CONNECT_TO, impl->connect_to.get()) != CURLE_OK)
    return core::fail(kConnectFailed);

  // The chain stops at the first option that libcurl refuses, so no connection is tried with only
  // part of the TLS settings in place. CURLUSESSL_ALL makes the transfer fail when a server on a
  // plain "smtp" URL does not offer STARTTLS.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, implicit ? "smtps" : "smtp") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) == CURLE_OK &&
            curl::apply_tls_policy(c) &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds) == CURLE_OK &&
            // Connect, secure and greet only: no credentials are given to libcurl, so it
            // never signs in on its own; the rest of the dialogue is ours. (Such a
            // connection is never reused for another transfer.)
            curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK;
  if (!ok) return core::fail(kConnectFailed);
  // Has to come before the transfer, or the greeting would be missing from the recording.
  QV_TAP(tap::watch(c, tap::Kind::smtp));

  // libcurl exchanges its own greeting here, but what it learns about the server is not taken
  // over; ehlo asks again.
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return core::fail(describe(rc));
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return core::fail(kConnectFailed);
  // Stored only once the connection stands. On the earlier error returns the destructor still sees
  // CURL_SOCKET_BAD and skips the shutdown.
  impl->socket = socket;
  return Session(std::move(impl));
}

core::Result<Reply> Session::command(std::string_view line) {
  if (has_line_break_or_nul(line)) return core::fail(kBadCommand);
  std::string text(line);
  text += "\r\n";
  // This line is an ordinary string that is not wiped, which is why authenticate hands its
  // credential lines to exchange directly.
  return impl_->exchange(text);
}

core::Result<Capabilities> Session::ehlo() {
  auto reply = command("EHLO " + std::string(kClientName));
  if (!reply) return core::fail(reply.error());
  if (!reply->positive()) return core::fail(kGreetingRefused);
  Capabilities caps;
  // The first line carries the server's own name and greeting, not a capability, so it is skipped.
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    // Upper case makes the comparisons below independent of the server's spelling, and it gives
    // auth the form that offers expects.
    const std::string line = upper(reply->lines[i]);
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const auto start = line.find_first_not_of(' ', pos);
      if (start == std::string::npos) break;
      // The last word has no space behind it; min turns the npos of that search into the end of
      // the line.
      const auto end = std::min(line.find(' ', start), line.size());
      words.push_back(line.substr(start, end - start));
      pos = end;
    }
    if (words.empty()) continue;
    std::string keyword = words.front();
    // Some servers still announce the pre-standard "AUTH=MECH ..." form.
    if (core::starts_with(keyword, "AUTH=")) {
      // "AUTH=LOGIN PLAIN" is rewritten to the words AUTH, LOGIN and PLAIN, so both forms share
      // the branch below.
      words.front() = keyword.substr(5);
      keyword = "AUTH";
      words.insert(words.begin(), keyword);
    }
    if (keyword == "AUTH") {
      // A server may announce both forms, so a mechanism already listed is passed over, as is the
      // empty word that a bare "AUTH=" leaves.
      for (std::size_t w = 1; w < words.size(); ++w)
        if (!words[w].empty() && !caps.offers(words[w])) caps.auth.push_back(words[w]);
    } else if (keyword == "8BITMIME") {
      caps.eight_bit_mime = true;
    } else if (keyword == "SMTPUTF8") {
      caps.smtp_utf8 = true;
    }
  }
  return caps;
}

core::Status check_credentials(Mechanism mechanism, std::string_view user, std::string_view secret) {
  if (user.empty() || secret.empty() || has_line_break_or_nul(user) || has_line_break_or_nul(secret))
    return core::fail(kBadCredentials);
  // A control character (0x01 above all) would forge the fields of the XOAUTH2 payload.
  if (mechanism == Mechanism::xoauth2 && (core::has_control_character(user) || core::has_control_character(secret)))
    return core::fail(kBadCredentials);
  return core::ok();
}

core::Status Session::authenticate(const Capabilities& capabilities, Mechanism mechanism, std::string_view user,
                                   std::string_view secret) {
  if (auto usable = check_credentials(mechanism, user, secret); !usable) return usable;

  const char* name = mechanism == Mechanism::plain ? "PLAIN" : mechanism == Mechanism::login ? "LOGIN" : "XOAUTH2";
  if (!capabilities.offers(name)) return core::fail(kMechanismMissing);

  // Each credential line is built in zeroed-on-release storage and never logged.
  std::vector<core::SecureBuffer> steps;
  // One entry for each challenge the server is expected to send: a single one for PLAIN and
  // XOAUTH2, two for LOGIN, with the user first.
  if (mechanism == Mechanism::plain) {
    core::SecureBuffer raw;
    // PLAIN separates its fields with NUL and starts with an empty authorisation identity. User
    // "bob" and secret "pw" give 7 bytes, sent as AGJvYgBwdw==. A NUL inside a field would shift
    // the others, so check_credentials refuses it.
    raw.push_back('\0');
    raw.append(user);
    raw.push_back('\0');
    raw.append(secret);
    core::SecureBuffer line;
    append_base64(line, raw.view());
    steps.push_back(std::move(line));
  } else if (mechanism == Mechanism::login) {
    core::SecureBuffer first;
    append_base64(first, user);
    core::SecureBuffer second;
    append_base64(second, secret);
    steps.push_back(std::move(first));
    steps.push_back(std::move(second));
  } else {
    core::SecureBuffer raw;
    raw.append("user=");
    raw.append(user);
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "a" of "auth" would become part of the escape.
    raw.append("\x01" "auth=Bearer ");
    raw.append(secret);
    raw.append("\x01\x01");
    core::SecureBuffer line;
    append_base64(line, raw.view());
    steps.push_back(std::move(line));
  }
  for (auto& step : steps) step.append("\r\n");

  // The command goes out without credentials, which follow only when the server asks for them.
  auto reply = command(std::string("AUTH ") + name);
  if (!reply) return core::fail(reply.error());
  for (const auto& step : steps) {
    // Tested before each step, so a server that refuses the command sees no credential, and one
    // that refuses a LOGIN user never gets the secret.
    if (reply->code != 334) return core::fail(kAuthRefused);
    reply = impl_->exchange(step.view());
    if (!reply) return core::fail(reply.error());
  }
  if (reply->code == 334) {
    // The server wants more (XOAUTH2 sends its error as a challenge): end the exchange.
    reply = impl_->exchange(mechanism == Mechanism::xoauth2 ? "\r\n" : "*\r\n");
    if (!reply) return core::fail(reply.error());
    return core::fail(kAuthRefused);
  }
  if (reply->code != 235) return core::fail(kAuthRefused);
  return core::ok();
}

core::Status Session::send_mail(const Capabilities& capabilities, std::string_view sender,
                                const std::vector<std::string>& recipients, std::string_view message) {
  // The sender and all recipients are checked before the first command, so an unusable address
  // fails without the server having heard of the message.
  bool needs_utf8 = false;
  auto from = envelope_address(sender, needs_utf8);
  if (!from) return core::fail(kBadSender);
  if (recipients.empty()) return core::fail(kBadRecipient);
  std::vector<std::string> to;
  for (const auto& recipient : recipients) {
    auto address = envelope_address(recipient, needs_utf8);
    if (!address) return core::fail(kBadRecipient);
    // Duplicates are compared in envelope form, so an internationalised domain and its ASCII
    // spelling count as one. The comparison is exact: addresses that differ only in upper and
    // lower case stay separate.
    if (std::find(to.begin(), to.end(), *address) == to.end()) to.push_back(std::move(*address));
  }
  if (needs_utf8 && !capabilities.smtp_utf8) return core::fail(kBadRecipient);

  std::string mail = "MAIL FROM:<" + *from + ">";
  if (capabilities.eight_bit_mime && !is_ascii(message)) mail += " BODY=8BITMIME";
  if (needs_utf8) mail += " SMTPUTF8";
  auto reply = command(mail);
  if (!reply) return core::fail(reply.error());
  if (!reply->positive()) return core::fail(kMessageRefused);
  // A single refused recipient stops the sending before DATA, so none of them gets the message.
  for (const auto& address : to) {
    reply = command("RCPT TO:<" + address + ">");
    if (!reply) return core::fail(reply.error());
    if (!reply->positive()) return core::fail(kMessageRefused);
  }
  reply = command("DATA");
  if (!reply) return core::fail(reply.error());
  // Only 354 invites the message. After another reply the server would read its lines as commands.
  if (reply->code != 354) return core::fail(kMessageRefused);

  // Line by line: every line ends in CRLF, a leading dot is doubled.
  std::string chunk;
  chunk.reserve(kChunk + 1024);
  std::size_t pos = 0;
  while (pos < message.size()) {
    auto end = message.find('\n', pos);
    // The message "Hi\n.x" goes out as "Hi\r\n..x\r\n": a last line without a line feed is ended
    // too, while a message that ends in one gains no empty line.
    std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? message.size() : end + 1;
    // A CR in front of the line feed is dropped because the full CRLF is added again below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line holding a single dot would end the message early; the receiver takes the extra dot
    // away again.
    if (!line.empty() && line.front() == '.') chunk.push_back('.');
    chunk.append(line);
    chunk.append("\r\n");
    if (chunk.size() >= kChunk) {
      if (auto sent = impl_->send_all(chunk); !sent) return sent;
      chunk.clear();
    }
  }
  // The closing dot needs a line of its own, which the CRLF behind the last message line provides.
  // It travels with the rest of the chunk, and the reply read here is the server's verdict on the
  // whole message.
  chunk.append(".\r\n");
  reply = impl_->exchange(chunk);
  if (!reply) return core::fail(reply.error());
  if (!reply->positive()) return core::fail(kMessageRefused);
  return core::ok();
}

// Ends only the dialogue. The socket is shut and the handle freed when the Session is destroyed.
core::Status Session::quit() {
  auto reply = command("QUIT");
  if (!reply) return core::fail(reply.error());
  if (!reply->positive()) return core::fail(kBroken);
  return core::ok();
}

}  // namespace net::smtp
