#pragma once
// An IMAP client session over a byte stream: numbered tags, one command at a time,
// untagged answers gathered per command, and everything a command does not use kept
// in a bounded queue of unsolicited responses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "net/imap/commands.hpp"
#include "net/imap/response.hpp"
#include "net/tls.hpp"

namespace net::imap {

class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte; 0 when the peer closed the stream.
  virtual core::Result<std::size_t> read_some(std::span<char> buffer) = 0;
  virtual core::Status write_all(std::string_view bytes) = 0;
};

// A verified TLS connection with separate bounds for each wait on reading and writing.
class TlsStream final : public Stream {
 public:
  TlsStream(tls::Connection connection, std::chrono::milliseconds read_timeout,
            std::chrono::milliseconds write_timeout);
  core::Result<std::size_t> read_some(std::span<char> buffer) override;
  core::Status write_all(std::string_view bytes) override;

 private:
  tls::Connection connection_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

// Commands fail with one of these sentences; callers answer their own.
//   "Der IMAP-Server hat den Befehl abgelehnt."            (NO or BAD)
//   "Ungültige Zeichen im IMAP-Befehl."                    (refused before sending)
//   "Ungültige Antwort des IMAP-Servers."                  (the session is unusable after it)
//   "Die Verbindung zum IMAP-Server wurde unterbrochen."    (closed or broken; unusable)
//   the stream's own sentence for a time-out               (unusable)
class Session {
 public:
  explicit Session(std::unique_ptr<Stream> stream, Limits limits = {});
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session() = default;

  // Reads the greeting: OK or PREAUTH succeeds, BYE or anything else fails.
  core::Status read_greeting();

  // LOGIN with both arguments as quoted strings; the line is zeroed after sending.
  core::Status login(std::string_view user, std::string_view password);

  // AUTHENTICATE <mechanism> without an initial response. Every continuation's text goes to
  // `respond`, and the line it answers is sent back; a failing responder ends the exchange
  // and leaves the session unusable. Untagged lines in between are queued as unsolicited.
  using Responder = std::function<core::Result<core::SecureBuffer>(std::string_view challenge)>;
  core::Status authenticate(std::string_view mechanism, const Responder& respond);

  // The given text as one command ("LOGOUT", "NOOP").
  core::Status command(std::string_view text);

  core::Result<std::vector<std::string>> capability();
  core::Result<MailboxStatus> select(std::string_view mailbox);
  core::Result<MailboxStatus> examine(std::string_view mailbox);
  // "UID SEARCH " + criteria; the UIDs of every SEARCH answer, in the server's order.
  core::Result<std::vector<std::uint32_t>> uid_search(std::string_view criteria);
  // "UID FETCH " + set + " " + items; one record per FETCH answer, in the server's order.
  core::Result<std::vector<FetchRecord>> uid_fetch(std::string_view uid_set, std::string_view items);
  // "UID STORE " + set + " " + items; FETCH answers it causes are queued, not read.
  core::Status uid_store(std::string_view uid_set, std::string_view items);
  core::Status uid_move(std::string_view uid_set, std::string_view mailbox);
  core::Status uid_expunge(std::string_view uid_set);
  // APPEND mailbox (flags) {n} with a synchronising literal, no internal date. Flags are
  // flag atoms such as "\Seen"; the message may hold any byte but NUL.
  core::Result<AppendResult> append(std::string_view mailbox, const std::vector<std::string>& flags,
                                    std::string_view message);
  // "STATUS" + quoted mailbox + " " + items; every STATUS answer that arrived meanwhile.
  core::Result<std::vector<StatusData>> status(std::string_view mailbox, std::string_view items);
  // "LIST" + quoted reference + quoted pattern.
  core::Result<std::vector<ListEntry>> list(std::string_view reference, std::string_view pattern);
  core::Status logout();

  // Untagged responses no command used, oldest first (the oldest are dropped beyond
  // kUnsolicitedLimit responses or kUnsolicitedBytes bytes).
  std::deque<Response> take_unsolicited();
  void discard_unsolicited();

  // False after a broken stream, a time-out or a response that could not be read.
  bool usable() const { return stream_ && !broken_; }
  // The capabilities the greeting named in its response code, if any.
  const std::vector<std::string>& greeting_capabilities() const { return greeting_capabilities_; }

  static constexpr std::size_t kUnsolicitedLimit = 10'000;
  static constexpr std::size_t kUnsolicitedBytes = 16u << 20;

 private:
  using Handler = std::function<core::Status(Response&&)>;

  core::Result<Response> read_response();
  core::Status write(std::string_view bytes);
  // Sends tag + " " + line (+ " {n}" and the literal after the server's go-ahead) and reads
  // until the tagged completion. Untagged answers go to `handler` (null: queued).
  core::Result<Response> execute(std::string_view line, const Handler& handler,
                                 const std::string_view* literal = nullptr);
  core::Status finish(const core::Result<Response>& done);
  core::Result<MailboxStatus> open_mailbox(std::string_view verb, std::string_view mailbox);
  void queue(Response&& response);
  std::string next_tag();

  std::unique_ptr<Stream> stream_;
  Limits limits_;
  Framer framer_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the next response in buffer_
  std::uint64_t tag_counter_ = 0;
  bool broken_ = false;
  std::deque<Response> unsolicited_;
  std::size_t unsolicited_bytes_ = 0;
  std::vector<std::string> greeting_capabilities_;
};

}  // namespace net::imap
