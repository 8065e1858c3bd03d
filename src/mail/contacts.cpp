/*
 * Finds correspondents whose address or display name contains the typed text by searching the mail
 * folders on the server. The checked, lower-cased text goes to a Search object made for one call:
 * it lists and orders the folders, asks the server for candidate UIDs and fetches a few header
 * fields in batches. The addresses pass a local filter and are merged by lower-cased address in
 * found_, which is ranked at the end. Time and UID budgets span the whole scan; work that is cut
 * or fails along the way sets partial_, and the answer is built from what was read.
 */
#include "mail/contacts.hpp"

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <tuple>
#include <set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "records/account.hpp"
#include "mail/folders.hpp"
#include "mail/message.hpp"
#include "mime/mime.hpp"

namespace mail::contacts {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBadQuery = "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.";
constexpr const char* kListFailed = "Die bisherigen Mails konnten nicht durchsucht werden.";
constexpr const char* kUnavailable = "Die Kontaktsuche ist derzeit nicht verfügbar.";
constexpr std::size_t kMinQueryChars = 2;
constexpr std::size_t kMaxQueryChars = 100;

// Names of junk, drafts and deleted-items folders that the role table does not know, lower-cased;
// the "&" forms are the modified UTF-7 of the German names.
constexpr std::string_view kHiddenNames[] = {
    "junk email", "junk e-mail", "junk-e-mail", "deleteditems", "entw&apw-rfe",
    "deleted messages", "gelöschte elemente", "gel&apy-schte elemente",
};
constexpr std::string_view kSentNames[] = {"sent mail", "gesendete elemente", "sent items"};

bool is_hidden_role(std::string_view role) { return role == "junk" || role == "drafts" || role == "trash"; }

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}


// Keeps empty pieces: "a//b" at "/" gives "a", "" and "b". The delimiter must not be empty, or
// find would answer the same position again and the loop would not end. The pieces are views into
// name.
std::vector<std::string_view> split(std::string_view name, std::string_view delimiter) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = name.find(delimiter, from);
    if (at == std::string_view::npos) break;
    pieces.push_back(name.substr(from, at - from));
    from = at + delimiter.size();
  }
  pieces.push_back(name.substr(from));
  return pieces;
}

// The header block the fetch answered: the section of the requested header fields.
const net::imap::BodySection* header_block(const net::imap::FetchRecord& record) {
  for (const auto& section : record.sections) {
    if (section.section.size() >= 13 && core::ascii_iequals(std::string_view(section.section).substr(0, 13), "HEADER.FIELDS"))
      return &section;
  }
  return nullptr;
}

std::int64_t date_of(GMimeHeaderList* headers) {
  auto value = mime::header(headers, "Date");
  if (!value) return 0;
  GDateTime* date = g_mime_utils_header_decode_date(value->c_str());
  if (date == nullptr) return 0;
  const std::int64_t seconds = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return seconds;
}


class Search {
 public:
  Search(ImapSession& session, std::string_view own, std::string text, const Limits& limits)
      : session_(session),
        own_(own),
        own_lower_(core::lower_case(own)),
        text_(std::move(text)),
        limits_(limits) {}

  core::Result<json> run() {
    auto listed = session_.list("", "*");
    if (!listed) return core::fail(kListFailed);
    std::vector<SearchableFolder> folders;
    for (const auto& entry : *listed) {
      if (auto folder = searchable_folder(entry)) folders.push_back(std::move(*folder));
    }
    // Inbox, sent and archive folders come first and so get the budgets before the others. The key
    // covers all three fields that equality compares, which puts repeated LIST entries side by
    // side; unique removes only neighbours.
    std::sort(folders.begin(), folders.end(), [](const SearchableFolder& a, const SearchableFolder& b) {
      return std::tie(a.order, a.name, a.sent) < std::tie(b.order, b.name, b.sent);
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    if (folders.size() > limits_.folders) {
      partial_ = true;
      folders.resize(limits_.folders);
    }

    const std::string q = imap_quote(text_);
    const std::string sent_criteria = criteria(true, q, imap_quote(own_));
    const std::string other_criteria = criteria(false, q, imap_quote(own_));
    start_ = now();
    remaining_ = limits_.total;
    std::size_t processed = 0;
    for (const auto& folder : folders) {
      // With 1000 UIDs in total and 200 per folder, five full folders use up the budget; a sixth
      // is not opened and the answer is partial.
      if (remaining_ == 0 || late()) {
        partial_ = true;
        break;
      }
      if (scan_folder(folder, folder.sent ? sent_criteria : other_criteria)) ++processed;
    }
    // Folders that exist but could not be processed are an error, since an empty list would look
    // like a search without matches. An account with no searchable folder gets a normal answer
    // with available false.
    if (!folders.empty() && processed == 0) return core::fail(kUnavailable);
    return answer(!folders.empty());
  }

 private:
  Clock::time_point now() const { return limits_.clock ? limits_.clock() : Clock::now(); }
  bool late() const { return now() - start_ > limits_.time; }

  // True when the folder counts as processed.
  bool scan_folder(const SearchableFolder& folder, const std::string& criteria) {
    if (!session_.examine(folder.name)) {
      partial_ = true;
      return false;
    }
    std::size_t cap = limits_.per_folder;
    const bool ascii = core::is_ascii(text_);
    auto found = session_.uid_search(ascii ? criteria : "CHARSET UTF-8 " + criteria);
    if (!found) {
      partial_ = true;
      if (ascii) return false;
      // A server without UTF-8 search: every message is a candidate, the local filter decides.
      found = session_.uid_search("UNDELETED");
      if (!found) return false;
      cap = limits_.fallback;
    }
    std::vector<std::uint32_t> uids = std::move(*found);
    // UIDs grow with arrival in a folder, so descending order lets the cut below keep the newest
    // messages. With 120 UIDs left in the total budget, a cap of 200 shrinks to 120.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    const std::size_t limit = std::min(cap, remaining_);
    if (uids.size() > limit) {
      partial_ = true;
      uids.resize(limit);
    }
    const std::size_t batch = std::max<std::size_t>(limits_.batch, 1);
    const std::string items = "(UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0." +
                              std::to_string(limits_.header_bytes) + ">)";
    for (std::size_t first = 0; first < uids.size(); first += batch) {
      if (late()) {
        partial_ = true;
        break;
      }
      const std::size_t count = std::min(batch, uids.size() - first);
      remaining_ -= std::min(count, remaining_);
      auto records = session_.uid_fetch(uid_set(std::span(uids).subspan(first, count)), items);
      if (!records) {
        partial_ = true;
        break;
      }
      for (const auto& record : *records) read_message(folder, record);
    }
    return true;
  }

  // Chooses the headers that name the other side. In a sent folder, or when the account's own
  // address is in From, these are To and Cc; otherwise From and Reply-To. The From test catches
  // own mail filed elsewhere, for example in an archive.
  void read_message(const SearchableFolder& folder, const net::imap::FetchRecord& record) {
    const net::imap::BodySection* block = header_block(record);
    if (!block || !block->data) return;
    // A block that fills the limit exactly cannot be told from a cut one, so both are skipped and
    // neither adds to scanned_.
    if (block->data->size() >= limits_.header_bytes) {
      partial_ = true;  // cut by the fetch: its addresses may be missing
      return;
    }
    ++scanned_;
    auto parsed = mime::Parsed::parse(*block->data);
    if (!parsed) return;
    GMimeHeaderList* headers = parsed->headers();
    const std::int64_t date = date_of(headers);
    std::vector<MailAddress> from;
    bool by_account = folder.sent;
    if (!by_account) {
      from = address_list(headers, "From");
      by_account = std::any_of(from.begin(), from.end(),
                               [&](const MailAddress& a) { return core::lower_case(a.address) == own_lower_; });
    }
    // Lives for one message, so an address in both To and Cc raises its count once.
    std::set<std::string> counted;
    if (by_account) {
      for (const char* field : {"To", "Cc"}) {
        for (const auto& entry : address_list(headers, field)) accept(entry, date, counted);
      }
      return;
    }
    for (const auto& entry : from) accept(entry, date, counted);
    for (const auto& entry : address_list(headers, "Reply-To")) accept(entry, date, counted);
  }

  // A server hit concerns a whole message: a mail to Anna and Bert found through "anna" also
  // brings Bert. So the address or name of the entry itself must contain the text. Size, control
  // characters and validity are tested before anything is stored.
  void accept(const MailAddress& entry, std::int64_t date, std::set<std::string>& counted) {
    if (entry.address.size() > kMaxAddressBytes || entry.name.size() > kMaxNameBytes) return;
    if (core::has_control_character(entry.address) || core::has_control_character(entry.name)) return;
    if (!is_valid_address(entry.address)) return;
    std::string address = core::lower_case(entry.address);
    if (address == own_lower_) return;
    if (address.find(text_) == std::string::npos && core::lower_case(entry.name).find(text_) == std::string::npos)
      return;
    const bool fresh = counted.insert(address).second;
    Contact& contact = found_[std::move(address)];
    if (contact.address.empty()) contact.address = entry.address;
    // A name replaces the stored one when its message is newer, or equally old and the name
    // longer: with "Ann" stored and last at 100, "Ann Lee" dated 100 or 200 wins, dated 50 it does
    // not. last must be raised after this test, or a newer date would be compared with itself.
    if (!entry.name.empty() &&
        (contact.name.empty() || contact.last < date || (contact.last == date && contact.name.size() < entry.name.size())))
      contact.name = entry.name;
    contact.last = std::max(contact.last, date);
    if (fresh) ++contact.count;
  }

  json answer(bool available) {
    std::vector<std::pair<RankKey, const Contact*>> ranked;
    ranked.reserve(found_.size());
    for (const auto& [lower, contact] : found_) ranked.emplace_back(rank_key(contact, text_), &contact);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return rank_less(a.first, b.first); });
    if (ranked.size() > limits_.answered) ranked.resize(limits_.answered);
    json list = json::array();
    for (const auto& [key, c] : ranked) list.push_back(json{{"address", c->address}, {"name", c->name}});
    return json{{"available", available}, {"contacts", std::move(list)}, {"partial", partial_}, {"scanned", scanned_}};
  }

  ImapSession& session_;
  std::string own_;
  std::string own_lower_;
  std::string text_;
  const Limits& limits_;
  Clock::time_point start_{};
  std::size_t remaining_ = 0;
  std::uint64_t scanned_ = 0;
  bool partial_ = false;
  std::map<std::string, Contact> found_;  // by lower-cased address
};

}  // namespace

// The length is counted in code points of the trimmed text, but control characters are looked for
// in the untrimmed one: " a " fails with one character, and "ab" followed by a line feed fails
// although two characters remain after trimming.
core::Status validate_query(std::string_view query) {
  const std::size_t chars = core::count_code_points(core::trim_white_space(query));
  if (chars < kMinQueryChars || chars > kMaxQueryChars || core::has_control_character(query)) return core::fail(kBadQuery);
  return core::ok();
}

std::string search_text(std::string_view query) { return core::lower_case(core::trim_white_space(query)); }

core::Result<core::json::Value> search(ImapSession& session, std::string_view own_email, std::string_view query) {
  return search(session, own_email, query, Limits{});
}

core::Result<core::json::Value> search(ImapSession& session, std::string_view own_email, std::string_view query,
                                       const Limits& limits) {
  if (auto valid = validate_query(query); !valid) return core::fail(std::move(valid.error()));
  auto answer = Search(session, own_email, search_text(query), limits).run();
  if (!answer) return core::fail(std::move(answer.error()));
  return core::json::Value(std::move(*answer));
}

std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The leaf and the LIST attributes decide role and order, then each level is tested by name: "Junk
// Email/2020" is hidden through its parent. Only the full name INBOX gets order 0, not a subfolder
// whose leaf is called that.
std::optional<SearchableFolder> searchable_folder(const net::imap::ListEntry& entry) {
  const std::string attributes = attribute_text(entry.attributes);
  // A server may send NIL as the delimiter of a flat name; the fallback also keeps an empty
  // delimiter away from split.
  const std::string delimiter = entry.delimiter && !entry.delimiter->empty() ? *entry.delimiter : "/";
  const std::string_view name = entry.name;
  const std::size_t cut = name.rfind(delimiter);
  const std::string_view leaf = cut == std::string_view::npos ? name : name.substr(cut + delimiter.size());
  const std::string role = folder_role(leaf, attributes);
  const bool sent = role == "sent" || is_one_of(core::lower_case(leaf), kSentNames);
  if (attributes.find("noselect") != std::string::npos || is_hidden_role(role)) return std::nullopt;
  for (std::string_view piece : split(name, delimiter)) {
    if (is_hidden_role(folder_role(piece, "")) || is_one_of(core::lower_case(piece), kHiddenNames)) return std::nullopt;
  }
  const int order = core::ascii_iequals(name, "INBOX") ? 0 : sent ? 1 : role == "archive" ? 2 : 3;
  return SearchableFolder{entry.name, order, sent};
}

// OR takes exactly two operands in IMAP, so further alternatives are nested. Outside sent folders,
// a match in To or Cc counts only together with the own address in From, which mirrors the choice
// of headers in read_message.
std::string criteria(bool sent_folder, std::string_view q, std::string_view o) {
  const std::string Q(q);
  if (sent_folder) return "UNDELETED OR TO " + Q + " CC " + Q;
  return "UNDELETED OR FROM " + Q + " (OR HEADER Reply-To " + Q + " (FROM " + std::string(o) + " (OR TO " + Q +
         " CC " + Q + ")))";
}

// A match at the start of the address or of a name word ranks above one in the middle: for "mei",
// "Anna Meier" is a hit, while "Hartmeier" passed the substring filter but is a miss.
RankKey rank_key(const Contact& contact, std::string_view search_text) {
  RankKey key;
  key.address = core::lower_case(contact.address);
  key.count = contact.count;
  key.last = contact.last;
  bool hit = key.address.starts_with(search_text);
  if (!hit) {
    const std::string name = core::lower_case(contact.name);
    for (std::string_view word : core::split_white_space(name)) {
      if (word.starts_with(search_text)) {
        hit = true;
        break;
      }
    }
  }
  key.miss = !hit;
  return key;
}

// Addresses are unique in found_, so the last comparison settles remaining ties and the same
// contacts come out in the same order.
bool rank_less(const RankKey& a, const RankKey& b) {
  if (a.miss != b.miss) return !a.miss;
  if (a.count != b.count) return a.count > b.count;
  if (a.last != b.last) return a.last > b.last;
  return a.address < b.address;
}

}  // namespace mail::contacts
