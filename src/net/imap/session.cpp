/*
 * Runs IMAP commands one at a time over a byte stream and turns the server's answers into typed
 * results. A command checks the text it was given, builds its line and passes it to execute, which
 * tags and writes it and then reads until the completion with the same tag; authenticate has a
 * loop of its own for its challenges. Incoming bytes gather in buffer_, where framer_ finds the
 * end of a response before parse_response reads it. Once broken_ is set no method here clears it,
 * and further reads and writes fail at once. read_greeting has to run first, otherwise the
 * greeting would be taken for an untagged answer to the first command.
 */
#include "net/imap/session.hpp"

#include <utility>

#include "net/imap/wire.hpp"

namespace net::imap {

namespace {

// A refused command leaves the session usable, since its tagged completion has been read. A
// refused greeting returns the same sentence but sets broken_ as well.
constexpr const char* kRefused = "Der IMAP-Server hat den Befehl abgelehnt.";
constexpr const char* kBadText = "Ungültige Zeichen im IMAP-Befehl.";
constexpr const char* kInvalid = "Ungültige Antwort des IMAP-Servers.";
constexpr const char* kBroken = "Die Verbindung zum IMAP-Server wurde unterbrochen.";

constexpr std::size_t kReadChunk = 64 * 1024;
// The read buffer is compacted once this much of it has been used up.
constexpr std::size_t kCompactAt = 1 << 20;

// One leading backslash is set aside before the atom check, so "\Seen" is tested as "Seen" and a
// keyword without a backslash is tested whole.
bool is_flag(std::string_view flag) {
  if (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
  return is_atom(flag);
}

// Decimal UIDs joined by "," (the only form callers build).
bool is_uid_set(std::string_view set) {
  // "4,9,12" passes. "4,,9" fails at the second comma because previous is already a comma, and
  // "4:9" or "*" fails because only digits and commas are accepted. Commas at either end are
  // refused here, before the loop.
  if (set.empty() || set.front() == ',' || set.back() == ',') return false;
  char previous = ',';
  for (char c : set) {
    if (c == ',') {
      if (previous == ',') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return true;
}

}  // namespace

TlsStream::TlsStream(tls::Connection connection, std::chrono::milliseconds read_timeout,
                     std::chrono::milliseconds write_timeout)
    : connection_(std::move(connection)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

// The limit is set again on every call because reads and writes share one connection, and the last
// call may have been a write with a different limit.
core::Result<std::size_t> TlsStream::read_some(std::span<char> buffer) {
  connection_.set_timeout(read_timeout_);
  return connection_.read_some(buffer);
}

core::Status TlsStream::write_all(std::string_view bytes) {
  connection_.set_timeout(write_timeout_);
  return connection_.write_all(bytes);
}

// The framer gets the same limits that read_response later hands to the parser and that append
// checks its message against, so the three agree on what is too large.
Session::Session(std::unique_ptr<Stream> stream, Limits limits)
    : stream_(std::move(stream)), limits_(limits), framer_(limits) {}

// The counter is raised before use, so the first tag is "A1". Tags do not repeat within a session,
// which lets a completion be matched to its command.
std::string Session::next_tag() { return "A" + std::to_string(++tag_counter_); }

core::Status Session::write(std::string_view bytes) {
  if (!usable()) return core::fail(kBroken);
  auto written = stream_->write_all(bytes);
  if (!written) {
    // Part of the command may already have gone out, so the server's position in the stream is
    // unknown and no further command can follow.
    broken_ = true;
    return core::fail(written.error());
  }
  return core::ok();
}

// Returns the next response, reading from the stream only when buffer_ does not yet hold a whole
// one. With responses of 100 and 200 bytes already buffered, the first call moves start_ to 100;
// the second needs no read, reaches 300, and empties the buffer.
core::Result<Response> Session::read_response() {
  if (!usable()) return core::fail(kBroken);
  for (;;) {
    // The view is taken anew on each pass because the resize below may move the buffer's storage.
    // start_ stays put until a response is complete, so the framer's saved offsets still fit.
    std::string_view pending = std::string_view(buffer_).substr(start_);
    switch (framer_.scan(pending)) {
      case Framer::State::complete: {
        std::size_t length = framer_.length();
        // Parsing has to come before the clear or erase below, since pending points into buffer_.
        // The length was copied out first because the framer is reset for the next response.
        auto response = parse_response(pending.substr(0, length), limits_);
        framer_.reset();
        start_ += length;
        if (start_ == buffer_.size()) {
          buffer_.clear();
          start_ = 0;
        } else if (start_ >= kCompactAt) {
          // Erasing shifts the remaining bytes to the front, so it is put off until at least 1 MiB
          // is used up rather than done for every small response.
          buffer_.erase(0, start_);
          start_ = 0;
        }
        if (!response) {
          broken_ = true;
          return core::fail(kInvalid);
        }
        return std::move(*response);
      }
      case Framer::State::invalid:
        broken_ = true;
        return core::fail(kInvalid);
      case Framer::State::incomplete:
        break;
    }
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    auto got = stream_->read_some(std::span<char>(buffer_.data() + old_size, kReadChunk));
    // Cuts the buffer back to the bytes that really arrived: with 100 bytes held and 500 read, it
    // shrinks from 65636 to 600. After a failed read it returns to its old size, so no filler
    // bytes reach the framer.
    buffer_.resize(old_size + (got ? *got : 0));
    if (!got) {
      broken_ = true;
      return core::fail(got.error());
    }
    if (*got == 0) {
      broken_ = true;
      return core::fail(kBroken);
    }
  }
}

// Adds first and then drops from the front until both bounds hold, so the 10,001st response pushes
// out the oldest. A single response larger than kUnsolicitedBytes empties the whole queue, itself
// included, which is why the loop tests for empty.
void Session::queue(Response&& response) {
  unsolicited_bytes_ += response.size;
  unsolicited_.push_back(std::move(response));
  while (!unsolicited_.empty() &&
         (unsolicited_.size() > kUnsolicitedLimit || unsolicited_bytes_ > kUnsolicitedBytes)) {
    unsolicited_bytes_ -= unsolicited_.front().size;
    unsolicited_.pop_front();
  }
}

std::deque<Response> Session::take_unsolicited() {
  // The byte count has to go to zero together with the queue, or later responses would be dropped
  // too early.
  unsolicited_bytes_ = 0;
  return std::exchange(unsolicited_, {});
}

void Session::discard_unsolicited() {
  unsolicited_.clear();
  unsolicited_bytes_ = 0;
}

core::Status Session::read_greeting() {
  auto greeting = read_response();
  if (!greeting) return core::fail(greeting.error());
  // A tagged line, a continuation, untagged data without a condition, and BYE all end here, and
  // the session cannot be used afterwards.
  if (greeting->kind != Response::Kind::untagged || !greeting->condition ||
      (*greeting->condition != Condition::ok && *greeting->condition != Condition::preauth)) {
    broken_ = true;
    return core::fail(kRefused);
  }
  if (auto caps = capabilities_of(*greeting)) greeting_capabilities_ = std::move(*caps);
  return core::ok();
}

// Returns the tagged completion whatever its condition, so NO and BAD count as success here and
// finish tells them apart. Failure means that the exchange itself broke down.
core::Result<Response> Session::execute(std::string_view line, const Handler& handler,
                                        const std::string_view* literal) {
  if (!usable()) return core::fail(kBroken);
  std::string tag = next_tag();
  {
    // The line may carry a password: build it where it is zeroed afterwards.
    core::SecureBuffer out;
    // The 32 extra bytes leave room for the separating spaces, the CRLF and the literal marker.
    out.reserve(tag.size() + line.size() + 32);
    out.append(tag);
    out.push_back(' ');
    out.append(line);
    if (literal) {
      out.push_back(' ');
      out.append(literal_marker(literal->size()));
    }
    out.append("\r\n");
    if (auto sent = write(out.view()); !sent) return core::fail(sent.error());
  }
  // True only while a literal still waits for the server's go-ahead, so the pointer is never null
  // when it is written below. If the server refuses first, its tagged answer ends the loop and the
  // literal is not sent.
  bool literal_pending = literal != nullptr;
  for (;;) {
    auto response = read_response();
    if (!response) return core::fail(response.error());
    switch (response->kind) {
      case Response::Kind::continuation:
        // A continuation is accepted once, and only for a command with a literal. Any other means
        // that client and server no longer agree on where the command ends.
        if (!literal_pending) {
          broken_ = true;
          return core::fail(kInvalid);
        }
        literal_pending = false;
        if (auto sent = write(*literal); !sent) return core::fail(sent.error());
        // The line sent earlier ended at the literal marker; this CRLF ends the command itself.
        if (auto sent = write("\r\n"); !sent) return core::fail(sent.error());
        break;
      case Response::Kind::tagged:
        // Only one command is open at a time, so a different tag cannot belong to an earlier one
        // still running.
        if (response->tag != tag) {
          broken_ = true;
          return core::fail(kInvalid);
        }
        return response;
      case Response::Kind::untagged:
        if (handler) {
          if (auto handled = handler(std::move(*response)); !handled) {
            // The handler gave up before the tagged completion was read. The rest of the answer is
            // still on its way and would be mistaken for the next command's.
            broken_ = true;
            return core::fail(handled.error());
          }
        } else {
          queue(std::move(*response));
        }
        break;
    }
  }
}

core::Status Session::finish(const core::Result<Response>& done) {
  if (!done) return core::fail(done.error());
  // An absent condition compares unequal to ok, so a completion without one counts as refused.
  if (done->condition != Condition::ok) return core::fail(kRefused);
  return core::ok();
}

// Both arguments are quoted before anything is sent, so unsuitable characters leave the session
// untouched and usable. The line is held in a SecureBuffer here as well as in execute, because
// both copies contain the password.
core::Status Session::login(std::string_view user, std::string_view password) {
  core::SecureBuffer line;
  line.append("LOGIN ");
  if (!append_quoted(line, user)) return core::fail(kBadText);
  line.push_back(' ');
  if (!append_quoted(line, password)) return core::fail(kBadText);
  return finish(execute(line.view(), nullptr));
}

// Does not go through execute, which allows one continuation at most; here the server may send
// several challenges and each gets its own reply. The opening line holds no secret, so a plain
// string will do.
core::Status Session::authenticate(std::string_view mechanism, const Responder& respond) {
  if (!is_atom(mechanism)) return core::fail(kBadText);
  if (!usable()) return core::fail(kBroken);
  std::string tag = next_tag();
  if (auto sent = write(tag + " AUTHENTICATE " + std::string(mechanism) + "\r\n"); !sent)
    return core::fail(sent.error());
  for (;;) {
    auto response = read_response();
    if (!response) return core::fail(response.error());
    switch (response->kind) {
      case Response::Kind::continuation: {
        auto answer = respond(response->text);
        if (!answer) {
          // Half-way through an exchange nothing else can follow on this connection.
          broken_ = true;
          return core::fail(answer.error());
        }
        answer->append("\r\n");
        if (auto sent = write(answer->view()); !sent) return core::fail(sent.error());
        break;
      }
      case Response::Kind::untagged:
        queue(std::move(*response));
        break;
      case Response::Kind::tagged:
        if (response->tag != tag) {
          broken_ = true;
          return core::fail(kInvalid);
        }
        // A refusal arrives as a tagged completion, so the exchange is over and the session stays
        // usable for another attempt.
        if (response->condition != Condition::ok) return core::fail(kRefused);
        return core::ok();
    }
  }
}

// The text is checked before sending; empty or unsuitable text uses up no tag.
core::Status Session::command(std::string_view text) {
  if (text.empty() || !is_safe_text(text)) return core::fail(kBadText);
  return finish(execute(text, nullptr));
}

// Names from several CAPABILITY answers are joined in order of arrival. If neither an answer nor
// the completion names any, the result is an empty list, not an error.
core::Result<std::vector<std::string>> Session::capability() {
  std::vector<std::string> caps;
  bool seen = false;
  auto done = execute("CAPABILITY", [&](Response&& r) -> core::Status {
    if (r.keyword == "CAPABILITY" && !r.number) {
      auto found = capabilities_of(r);
      if (!found) return core::fail(kInvalid);
      seen = true;
      caps.insert(caps.end(), found->begin(), found->end());
    } else {
      queue(std::move(r));
    }
    return core::ok();
  });
  if (auto status = finish(done); !status) return core::fail(status.error());
  if (!seen) {
    // Some servers put them only in the completion's code.
    if (auto found = capabilities_of(*done)) caps = std::move(*found);
  }
  return caps;
}

// Shared by select and examine. Mailbox answers are both read into the status and kept in the
// queue, so take_unsolicited will return them too.
core::Result<MailboxStatus> Session::open_mailbox(std::string_view verb, std::string_view mailbox) {
  std::string line(verb);
  line.push_back(' ');
  if (!append_quoted(line, mailbox)) return core::fail(kBadText);
  MailboxStatus status;
  auto done = execute(line, [&](Response&& r) -> core::Status {
    // Has to read the response before queue moves it away.
    apply_mailbox_response(r, status);
    queue(std::move(r));
    return core::ok();
  });
  if (auto result = finish(done); !result) return core::fail(result.error());
  // The completion is applied last, after the untagged answers, and only when the command
  // succeeded.
  apply_mailbox_response(*done, status);
  return status;
}

core::Result<MailboxStatus> Session::select(std::string_view mailbox) { return open_mailbox("SELECT", mailbox); }

core::Result<MailboxStatus> Session::examine(std::string_view mailbox) {
  auto status = open_mailbox("EXAMINE", mailbox);
  // Set whatever the server reported, because EXAMINE opens a mailbox read-only by definition.
  if (status) status->read_only = true;
  return status;
}

core::Result<std::vector<std::uint32_t>> Session::uid_search(std::string_view criteria) {
  if (criteria.empty() || !is_safe_text(criteria)) return core::fail(kBadText);
  std::vector<std::uint32_t> uids;
  auto done = execute("UID SEARCH " + std::string(criteria), [&](Response&& r) -> core::Status {
    // SEARCH answers carry no leading number, while FETCH answers in uid_fetch must have one. What
    // does not fit is queued rather than lost.
    if (r.keyword == "SEARCH" && !r.number) {
      uids.insert(uids.end(), r.numbers.begin(), r.numbers.end());
    } else {
      queue(std::move(r));
    }
    return core::ok();
  });
  if (auto status = finish(done); !status) return core::fail(status.error());
  return uids;
}

// Records are not compared with uid_set, so asking for "4,9" need not give exactly two. A FETCH
// answer that read_fetch cannot read fails the call and, through execute, ends the session.
core::Result<std::vector<FetchRecord>> Session::uid_fetch(std::string_view uid_set, std::string_view items) {
  if (!is_uid_set(uid_set) || items.empty() || !is_safe_text(items)) return core::fail(kBadText);
  std::vector<FetchRecord> records;
  std::string line = "UID FETCH " + std::string(uid_set) + " " + std::string(items);
  auto done = execute(line, [&](Response&& r) -> core::Status {
    if (r.keyword == "FETCH" && r.number) {
      auto record = read_fetch(std::move(r));
      if (!record) return core::fail(kInvalid);
      records.push_back(std::move(*record));
    } else {
      queue(std::move(r));
    }
    return core::ok();
  });
  if (auto status = finish(done); !status) return core::fail(status.error());
  return records;
}

core::Status Session::uid_store(std::string_view uid_set, std::string_view items) {
  if (!is_uid_set(uid_set) || items.empty() || !is_safe_text(items)) return core::fail(kBadText);
  return finish(execute("UID STORE " + std::string(uid_set) + " " + std::string(items), nullptr));
}

// With no handler, the untagged answers to the move go to the unsolicited queue, as they do for
// uid_store and uid_expunge.
core::Status Session::uid_move(std::string_view uid_set, std::string_view mailbox) {
  if (!is_uid_set(uid_set)) return core::fail(kBadText);
  std::string line = "UID MOVE " + std::string(uid_set) + " ";
  if (!append_quoted(line, mailbox)) return core::fail(kBadText);
  return finish(execute(line, nullptr));
}

core::Status Session::uid_expunge(std::string_view uid_set) {
  if (!is_uid_set(uid_set)) return core::fail(kBadText);
  return finish(execute("UID EXPUNGE " + std::string(uid_set), nullptr));
}

// Builds a line such as APPEND "INBOX" (\Seen \Draft), to which execute adds the literal's size;
// without flags the parentheses stay empty. Every check, the message size included, comes before
// sending, so a rejected call leaves the session usable.
core::Result<AppendResult> Session::append(std::string_view mailbox, const std::vector<std::string>& flags,
                                           std::string_view message) {
  std::string line = "APPEND ";
  if (!append_quoted(line, mailbox)) return core::fail(kBadText);
  line += " (";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (!is_flag(flags[i])) return core::fail(kBadText);
    if (i > 0) line.push_back(' ');
    line += flags[i];
  }
  line.push_back(')');
  if (!is_literal_content(message) || message.size() > limits_.max_literal) return core::fail(kBadText);
  auto done = execute(line, nullptr, &message);
  if (auto status = finish(done); !status) return core::fail(status.error());
  AppendResult result;
  // "[APPENDUID 7 42]" gives uid_validity 7 and uid 42. Without this code the append still
  // succeeds, and both fields keep their defaults.
  if (done->code && done->code->name == "APPENDUID" && done->code->args.size() == 2) {
    result.uid_validity = done->code->args[0].as_u32();
    result.uid = done->code->args[1].as_u32();
  }
  return result;
}

// An answer is not matched against the mailbox asked for, so the caller has to tell several
// entries apart.
core::Result<std::vector<StatusData>> Session::status(std::string_view mailbox, std::string_view items) {
  if (items.empty() || !is_safe_text(items)) return core::fail(kBadText);
  std::string line = "STATUS ";
  if (!append_quoted(line, mailbox)) return core::fail(kBadText);
  line.push_back(' ');
  line += items;
  std::vector<StatusData> answers;
  auto done = execute(line, [&](Response&& r) -> core::Status {
    if (r.keyword == "STATUS" && !r.number) {
      auto data = read_status(std::move(r));
      if (!data) return core::fail(kInvalid);
      answers.push_back(std::move(*data));
    } else {
      queue(std::move(r));
    }
    return core::ok();
  });
  if (auto result = finish(done); !result) return core::fail(result.error());
  return answers;
}

core::Result<std::vector<ListEntry>> Session::list(std::string_view reference, std::string_view pattern) {
  std::string line = "LIST ";
  if (!append_quoted(line, reference)) return core::fail(kBadText);
  line.push_back(' ');
  if (!append_quoted(line, pattern)) return core::fail(kBadText);
  std::vector<ListEntry> entries;
  auto done = execute(line, [&](Response&& r) -> core::Status {
    if (r.keyword == "LIST" && !r.number) {
      auto entry = read_list(std::move(r));
      if (!entry) return core::fail(kInvalid);
      entries.push_back(std::move(*entry));
    } else {
      queue(std::move(r));
    }
    return core::ok();
  });
  if (auto result = finish(done); !result) return core::fail(result.error());
  return entries;
}

// The server's BYE is untagged and goes to the queue; success depends on the tagged completion
// that follows it.
core::Status Session::logout() { return finish(execute("LOGOUT", nullptr)); }

}  // namespace net::imap
