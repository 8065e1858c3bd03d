/*
 * Checks parsed server responses and turns them into the typed results used by mail operations.
 * The read functions take one untagged answer each, test its shape and move its strings into the
 * result, so a response may be partly emptied even when the reader returns absent.
 * apply_mailbox_response works differently: it folds one response after another into a status the
 * caller keeps. Number checks are left to as_u32 and as_u64, which turn bad digits and overflow
 * into absent values.
 */
#include "net/imap/commands.hpp"

#include "core/text.hpp"

namespace net::imap {

namespace {

// All or nothing: one value that is not an atom makes the whole result absent. An empty list gives
// an empty vector, so "FLAGS ()" can be told apart from unreadable flags.
std::optional<std::vector<std::string>> atoms_of(const std::vector<Value>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    if (!v.is_atom()) return std::nullopt;
    out.push_back(v.text);
  }
  return out;
}

std::optional<std::uint32_t> code_number(const Code& code) {
  if (code.args.empty()) return std::nullopt;
  return code.args.front().as_u32();
}

// "BODY[HEADER.FIELDS (FROM)]<0>" into its section text and origin; false for other names.
bool split_section(std::string_view name, BodySection& out) {
  std::size_t open = name.find('[');
  if (open == std::string_view::npos) return false;
  std::string prefix = core::ascii_lower(name.substr(0, open));
  // The whole prefix must match, so "BINARY.SIZE[1]", whose value is a number and not section
  // bytes, is not taken for a section.
  if (prefix != "body" && prefix != "binary") return false;
  // The search runs from the end because a quoted string inside the section may itself hold ']'.
  // In "BODY[HEADER]<0>" open is 4 and close is 11, which leaves "<0>" as the tail.
  std::size_t close = name.rfind(']');
  if (close == std::string_view::npos || close < open) return false;
  out.section.assign(name.substr(open + 1, close - open - 1));
  std::string_view tail = name.substr(close + 1);
  if (tail.empty()) return true;
  if (tail.size() < 3 || tail.front() != '<' || tail.back() != '>') return false;
  // Wrapping the digits in an atom reuses the digit and overflow checks of as_u64.
  Value digits{Value::Kind::atom, std::string(tail.substr(1, tail.size() - 2)), {}};
  out.origin = digits.as_u64();
  return out.origin.has_value();
}

}  // namespace

// False also when the answer carried no FLAGS item at all; a caller that must tell the two apart
// has to look at flags itself.
bool FetchRecord::has_flag(std::string_view flag) const {
  if (!flags) return false;
  for (const std::string& f : *flags) {
    if (core::ascii_iequals(f, flag)) return true;
  }
  return false;
}

// The pointer leads into sections and dangles once that vector grows or the record is gone.
const BodySection* FetchRecord::section(std::string_view name) const {
  for (const BodySection& s : sections) {
    if (core::ascii_iequals(s.section, name)) return &s;
  }
  return nullptr;
}

std::optional<std::uint64_t> StatusData::item(std::string_view name) const {
  for (const auto& [key, value] : items) {
    if (core::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Fields the response does not mention keep their values, so a status reused for another mailbox
// would mix the two.
void apply_mailbox_response(const Response& r, MailboxStatus& status) {
  if (r.number && r.kind == Response::Kind::untagged) {
    if (r.keyword == "EXISTS") status.exists = r.number;
    if (r.keyword == "RECENT") status.recent = r.number;
    return;
  }
  if (r.keyword == "FLAGS" && r.data.size() == 1 && r.data.front().is_list()) {
    if (auto flags = atoms_of(r.data.front().items)) status.flags = std::move(*flags);
    return;
  }
  // The kind is not checked for codes, because READ-WRITE and READ-ONLY normally arrive on the
  // tagged OK that ends SELECT.
  if (!r.code) return;
  const Code& code = *r.code;
  if (code.name == "UIDVALIDITY") {
    auto n = code_number(code);
    // Zero is no valid UIDVALIDITY, so it leaves the field as it was.
    if (n && *n != 0) status.uid_validity = n;
  } else if (code.name == "UIDNEXT") {
    if (auto n = code_number(code)) status.uid_next = n;
  } else if (code.name == "UNSEEN") {
    if (auto n = code_number(code)) status.first_unseen = n;
  } else if (code.name == "PERMANENTFLAGS") {
    if (code.args.size() == 1 && code.args.front().is_list()) {
      if (auto flags = atoms_of(code.args.front().items)) status.permanent_flags = std::move(*flags);
    }
  } else if (code.name == "READ-ONLY") {
    status.read_only = true;
  } else if (code.name == "READ-WRITE") {
    status.read_only = false;
  }
}

// Servers send the list either as data of its own or as a code, for instance in the greeting, so
// both places are tried.
std::optional<std::vector<std::string>> capabilities_of(const Response& r) {
  if (r.kind == Response::Kind::untagged && r.keyword == "CAPABILITY" && !r.number) return atoms_of(r.data);
  if (r.code && r.code->name == "CAPABILITY") return atoms_of(r.code->args);
  return std::nullopt;
}

std::optional<FetchRecord> read_fetch(Response&& r) {
  if (r.keyword != "FETCH" || !r.number || r.data.size() != 1 || !r.data.front().is_list())
    return std::nullopt;
  FetchRecord out;
  out.sequence = *r.number;
  std::vector<Value>& items = r.data.front().items;
  // Names and values alternate: "UID 7 FLAGS (\Seen)" is four values, read at i = 0 and i = 2.
  if (items.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (!items[i].is_atom()) return std::nullopt;
    // The server's spelling is kept for split_section, which copies the section text as written;
    // key serves the comparisons.
    const std::string& name = items[i].text;
    Value& value = items[i + 1];
    std::string key = core::ascii_lower(name);
    if (key == "uid") {
      auto uid = value.as_u32();
      if (!uid || *uid == 0) return std::nullopt;
      out.uid = uid;
    } else if (key == "flags") {
      if (!value.is_list()) return std::nullopt;
      auto flags = atoms_of(value.items);
      if (!flags) return std::nullopt;
      out.flags = std::move(*flags);
    } else if (key == "rfc822.size") {
      auto size = value.as_u64();
      if (!size) return std::nullopt;
      out.rfc822_size = size;
    } else if (key == "rfc822" || key == "rfc822.header" || key == "rfc822.text") {
      if (!value.is_string() && !value.is_nil()) return std::nullopt;
      BodySection s;
      // The older item names are mapped to section names, so section("HEADER") finds the header in
      // either form.
      s.section = key == "rfc822" ? "" : (key == "rfc822.header" ? "HEADER" : "TEXT");
      if (value.is_string()) s.data = std::move(value.text);
      out.sections.push_back(std::move(s));
    } else {
      BodySection s;
      if (split_section(name, s)) {
        if (!value.is_string() && !value.is_nil()) return std::nullopt;
        if (value.is_string()) s.data = std::move(value.text);
        out.sections.push_back(std::move(s));
      }
      // Anything else (ENVELOPE, BODYSTRUCTURE, INTERNALDATE, MODSEQ, ...) is passed over.
    }
  }
  return out;
}

std::optional<ListEntry> read_list(Response&& r) {
  // Values after the third are tolerated, since extended LIST answers may append more data.
  if ((r.keyword != "LIST" && r.keyword != "LSUB") || r.number || r.data.size() < 3) return std::nullopt;
  ListEntry out;
  if (!r.data[0].is_list()) return std::nullopt;
  auto attributes = atoms_of(r.data[0].items);
  if (!attributes) return std::nullopt;
  out.attributes = std::move(*attributes);
  if (r.data[1].is_string()) {
    out.delimiter = std::move(r.data[1].text);
  } else if (!r.data[1].is_nil()) {
    return std::nullopt;
  }
  if (!r.data[2].is_text()) return std::nullopt;
  out.name = std::move(r.data[2].text);
  return out;
}

std::optional<StatusData> read_status(Response&& r) {
  if (r.keyword != "STATUS" || r.number || r.data.size() != 2 || !r.data[0].is_text() || !r.data[1].is_list())
    return std::nullopt;
  StatusData out;
  out.mailbox = std::move(r.data[0].text);
  const std::vector<Value>& items = r.data[1].items;
  if (items.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (!items[i].is_atom()) return std::nullopt;
    // An item whose value we cannot read is left out; the rest still counts.
    if (auto n = items[i + 1].as_u64()) {
      // Upper-casing here keeps the promise made for StatusData::items: "messages 12" is stored as
      // MESSAGES with 12. Repeated names are all kept, and item() returns the first.
      std::string name = items[i].text;
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      out.items.emplace_back(std::move(name), *n);
    }
  }
  return out;
}

}  // namespace net::imap
