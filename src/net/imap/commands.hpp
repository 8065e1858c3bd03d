#pragma once
// Typed results of the IMAP commands the mail operations use, and the readers that
// turn parsed untagged responses into them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/imap/response.hpp"

namespace net::imap {

// What SELECT or EXAMINE reported about the mailbox.
struct MailboxStatus {
  std::optional<std::uint32_t> uid_validity;  // absent unless the server sent a non-zero value
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> exists;
  std::optional<std::uint32_t> recent;
  std::optional<std::uint32_t> first_unseen;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool read_only = false;
};

// One body section of a FETCH answer: "BODY[HEADER]<0> {342}" gives section "HEADER",
// origin 0 and the 342 bytes.
struct BodySection {
  std::string section;                  // between the brackets, as the server wrote it
  std::optional<std::uint64_t> origin;  // the partial fetch's start when the server named it
  std::optional<std::string> data;      // absent for NIL
};

struct FetchRecord {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::uint64_t> rfc822_size;
  std::vector<BodySection> sections;

  // Flags compare without regard to ASCII letter case ("\Seen", "\Flagged").
  bool has_flag(std::string_view flag) const;
  // The first section with this name (ASCII case ignored), whatever its origin.
  const BodySection* section(std::string_view name) const;
};

// One LIST answer.
struct ListEntry {
  std::vector<std::string> attributes;   // as sent: "\HasNoChildren", "\Sent"
  std::optional<std::string> delimiter;  // absent for NIL
  std::string name;                      // as sent; no modified UTF-7 decoding
};

// One STATUS answer.
struct StatusData {
  std::string mailbox;
  std::vector<std::pair<std::string, std::uint64_t>> items;  // names upper case

  std::optional<std::uint64_t> item(std::string_view name) const;
};

// The APPENDUID code of a successful APPEND, when the server has UIDPLUS.
struct AppendResult {
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid;
};

// Takes what one response says about the selected mailbox (EXISTS, RECENT, FLAGS and the
// UIDVALIDITY, UIDNEXT, UNSEEN, PERMANENTFLAGS, READ-ONLY codes). Others change nothing.
void apply_mailbox_response(const Response& response, MailboxStatus& status);

// The capability atoms of "* CAPABILITY ..." or of a CAPABILITY response code.
std::optional<std::vector<std::string>> capabilities_of(const Response& response);

// Readers of one untagged answer, absent when it is malformed; the response's bytes are
// moved out.
std::optional<FetchRecord> read_fetch(Response&& response);
std::optional<ListEntry> read_list(Response&& response);
std::optional<StatusData> read_status(Response&& response);

}  // namespace net::imap
