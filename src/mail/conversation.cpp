/*
 * Collects the messages that belong to the same thread as a given one, across the folders of the
 * account. The headers of the start message yield the first message identifiers; the folders are
 * searched for headers that mention them, and a message taken in can add identifiers for another
 * pass, until nothing new is left to look for or a budget ends the scan. The start message is only
 * marked as seen, so the answer holds the others, sorted by date. Failures before the first pass
 * are errors; later ones set partial_ and leave the gathered messages standing.
 */
#include "mail/conversation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/folders.hpp"

namespace mail::conversation {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kOpenFailed = "Der Mailordner konnte nicht geöffnet werden.";
constexpr const char* kNoValidity = "Der Mailordner hat keine gültige Kennung.";
constexpr const char* kGone = "Die Nachricht ist nicht mehr vorhanden.";
constexpr const char* kListFailed = "Die Mailordner konnten nicht durchsucht werden.";
constexpr const char* kFetchFailed = "Der Verlauf konnte nicht geladen werden.";
constexpr const char* kFetchItems = "(UID FLAGS BODY.PEEK[HEADER]<0.65536>)";




// --- RFC 3339 instants ----------------------------------------------------------------------

struct Instant {
  std::int64_t seconds = 0;  // since the epoch, UTC
  std::int64_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a blank for "T" are taken too.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Seconds read at offset 17 prove that the text has at least 19 characters, so the separators
  // below can be indexed without a length test.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  // 60 admits a leap second; in the sum it becomes second 0 of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 nanoseconds, so ".25" gives 250,000,000. After nine
    // digits scale is 0, and further digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Local time minus the offset is UTC: 12:00 at +02:00 has the offset 7200 and becomes 10:00.
    offset = (*oh * 60 + *om) * 60;
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return Instant{days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset, nanos};
}

// --- the scan -------------------------------------------------------------------------------

class Scan {
 public:
  // start_ is set through now(), which reads limits_, so limits_ has to stay declared before
  // start_. The time budget runs from here and includes opening the first folder.
  Scan(ImapSession& session, const Limits& limits) : session_(session), limits_(limits), start_(now()) {}

  core::Result<json> run(std::string_view folder, std::string_view id) {
    auto examined = session_.examine(folder);
    if (!examined) return core::fail(kOpenFailed);
    // UIDs mean something only together with the folder's UIDVALIDITY; without it the given id
    // cannot be checked, nor can ids be formed for the results.
    if (!examined->uid_validity) return core::fail(kNoValidity);
    const std::uint32_t validity = *examined->uid_validity;
    auto uid = ensure_folder_unchanged(id, validity);
    if (!uid) return core::fail(std::move(uid.error()));
    auto fetched = fetch_headers(session_, folder, validity, std::span(&*uid, 1));
    if (!fetched) return core::fail(std::move(fetched.error()));
    if (fetched->empty()) return core::fail(kGone);
    const json& start = fetched->front().get();

    std::vector<std::string> start_keys = thread_keys(fetched->front());
    if (start_keys.empty()) return answer();

    auto listed = session_.list("", "*");
    if (!listed) return core::fail(kListFailed);
    plan_ = folder_plan(folder, *listed);
    if (plan_.size() > limits_.folders) {
      partial_ = true;
      plan_.resize(limits_.folders);
    }
    if (start_keys.size() > limits_.keys) {
      partial_ = true;
      start_keys.resize(limits_.keys);
    }
    keys_.insert(start_keys.begin(), start_keys.end());
    // The start message gets two marks: folder and id keep it from being fetched again, and its
    // Message-ID drops copies of it in other folders.
    seen_.emplace(std::string(folder), std::string(id));
    if (auto it = start.find("messageId"); it != start.end() && it->is_string()) seen_ids_.insert(it->get<std::string>());

    search_passes();
    return answer();
  }

 private:
  Clock::time_point now() const { return limits_.clock ? limits_.clock() : Clock::now(); }
  bool late() const { return now() - start_ > limits_.time; }

  // One pass searches the keys not searched before. The batch is a copy, because keys_ grows while
  // the folders are read. Example: the start message gives A, and a message found through A also
  // refers to B; the second pass searches only B, and if that brings nothing new the third batch
  // is empty. Keys are marked before the search, so a failed one is not repeated, and since keys_
  // is capped the loop ends.
  void search_passes() {
    for (;;) {
      std::vector<std::string> batch;
      for (const auto& key : keys_) {
        if (!searched_.contains(key)) batch.push_back(key);
      }
      if (batch.empty()) return;
      searched_.insert(batch.begin(), batch.end());
      for (const PlannedFolder& folder : plan_) {
        if (!search_folder(folder.name, batch)) return;
      }
    }
  }

  // False when the scan is finished.
  bool search_folder(const std::string& folder, const std::vector<std::string>& batch) {
    if (late()) return finish();
    auto examined = session_.examine(folder);
    if (!examined || !examined->uid_validity) {
      partial_ = true;
      return true;
    }
    const std::uint32_t validity = *examined->uid_validity;
    const std::size_t group_size = std::max<std::size_t>(limits_.keys_per_search, 1);
    for (std::size_t first = 0; first < batch.size(); first += group_size) {
      if (searches_ >= limits_.searches || late()) return finish();
      ++searches_;
      const std::size_t count = std::min(group_size, batch.size() - first);
      auto found = session_.uid_search(search_query(std::span(batch).subspan(first, count)));
      if (!found) {
        partial_ = true;
        continue;
      }
      std::vector<std::uint32_t> uids;
      for (std::uint32_t uid : *found) {
        // Messages already taken are left out before the cut, so they do not use up places in it.
        // The cut then keeps the highest UIDs, the newest arrivals.
        if (!seen_.contains({folder, message_id(validity, uid)})) uids.push_back(uid);
      }
      std::sort(uids.begin(), uids.end(), std::greater<>());
      uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
      if (uids.size() > limits_.uids_per_search) {
        partial_ = true;
        uids.resize(limits_.uids_per_search);
      }
      auto records = fetch_headers(session_, folder, validity, uids);
      if (!records) {
        partial_ = true;
        continue;
      }
      for (auto& record : *records) {
        if (!take(folder, std::move(record))) return false;
      }
    }
    return true;
  }

  // False when the message limit ends the scan.
  bool take(const std::string& folder, core::json::Value record) {
    const std::vector<std::string> keys = thread_keys(record);
    // IMAP matches HEADER text as a substring, so a hit may carry only a longer identifier; here
    // it must share a whole key. A rejected record is not marked as seen and can still be taken in
    // a later pass, when more keys are known.
    if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return keys_.contains(k); })) return true;
    const json& r = record.get();
    auto id = r.find("id");
    seen_.emplace(folder, id != r.end() && id->is_string() ? id->get<std::string>() : std::string());
    // Keys are gathered before the copy test below, so even a second copy of a message can widen
    // the search.
    for (const auto& key : keys) {
      if (keys_.contains(key)) continue;
      if (keys_.size() >= limits_.keys) {
        partial_ = true;
        continue;
      }
      keys_.insert(key);
    }
    if (auto message_id = r.find("messageId"); message_id != r.end() && message_id->is_string()) {
      if (!seen_ids_.insert(message_id->get<std::string>()).second) return true;
    }
    // Tested after the copy check, so a duplicate does not end a full scan; one more distinct
    // message does, and makes the answer partial.
    if (messages_.size() >= limits_.messages) return finish();
    messages_.push_back(std::move(record));
    return true;
  }

  bool finish() {
    partial_ = true;
    return false;
  }

  json answer() {
    sort_by_date(messages_);
    json list = json::array();
    for (auto& message : messages_) list.push_back(std::move(message.get()));
    return json{{"messages", std::move(list)}, {"partial", partial_}};
  }

  ImapSession& session_;
  const Limits& limits_;
  Clock::time_point start_;
  std::vector<PlannedFolder> plan_;
  std::set<std::string> keys_;
  std::set<std::string> searched_;
  std::set<std::pair<std::string, std::string>> seen_;
  std::set<std::string> seen_ids_;
  std::vector<core::json::Value> messages_;
  std::size_t searches_ = 0;
  bool partial_ = false;
};

}  // namespace

core::Result<core::json::Value> scan(ImapSession& session, std::string_view folder, std::string_view id) {
  return scan(session, folder, id, Limits{});
}

core::Result<core::json::Value> scan(ImapSession& session, std::string_view folder, std::string_view id,
                                     const Limits& limits) {
  auto answer = Scan(session, limits).run(folder, id);
  if (!answer) return core::fail(std::move(answer.error()));
  return core::json::Value(std::move(*answer));
}

core::Result<std::vector<core::json::Value>> fetch_headers(ImapSession& session, std::string_view folder,
                                                           std::uint32_t validity,
                                                           std::span<const std::uint32_t> uids) {
  std::vector<core::json::Value> records;
  // UID FETCH needs at least one UID, so an empty request is answered without asking the server.
  if (uids.empty()) return records;
  auto fetched = session.uid_fetch(uid_set(uids), kFetchItems);
  if (!fetched) return core::fail(kFetchFailed);
  for (const auto& response : *fetched) {
    const net::imap::BodySection* header = response.section("HEADER");
    // A server may send FETCH data that was not asked for, such as a flag change; without a UID or
    // the header it cannot become a record.
    if (!response.uid || !header || !header->data) continue;
    auto record = message_to_json(*header->data, message_id(validity, *response.uid), folder,
                                  response.has_flag("\\Seen"), response.has_flag("\\Flagged"), false);
    if (!record) return core::fail(std::move(record.error()));
    record->get()["body"] = "";
    records.push_back(std::move(*record));
  }
  return records;
}

// The set removes repeats, for example an identifier in both inReplyTo and references, and returns
// the keys sorted. Fields of an unexpected type are passed over.
std::vector<std::string> thread_keys(const core::json::Value& record) {
  std::set<std::string> keys;
  const json& r = record.get();
  if (!r.is_object()) return {};
  const auto add = [&](const json& text) {
    if (!text.is_string()) return;
    for (auto& id : message_ids(text.get_ref<const std::string&>())) keys.insert(std::move(id));
  };
  if (auto it = r.find("messageId"); it != r.end()) add(*it);
  if (auto it = r.find("inReplyTo"); it != r.end()) add(*it);
  if (auto it = r.find("references"); it != r.end() && it->is_array()) {
    for (const auto& reference : *it) add(reference);
  }
  return {keys.begin(), keys.end()};
}

std::string search_query(std::span<const std::string> keys) {
  std::vector<std::string> criteria;
  criteria.reserve(keys.size() * 3);
  for (const auto& key : keys) {
    for (const char* header : {"Message-ID", "References", "In-Reply-To"}) {
      criteria.push_back(std::string("HEADER ") + header + " \"" + key + "\"");
    }
  }
  if (criteria.empty()) return "UNDELETED";
  std::string joined = std::move(criteria.back());
  // OR takes exactly two operands, so the list is folded from the back. One key gives three
  // criteria a, b and c: joined starts as c, becomes OR (b) (c), then OR (a) (OR (b) (c)). The
  // loop test lowers i before the body runs, so the first round uses the last but one.
  for (std::size_t i = criteria.size() - 1; i-- > 0;) joined = "OR (" + criteria[i] + ") (" + joined + ")";
  return "UNDELETED (" + joined + ")";
}

std::vector<PlannedFolder> folder_plan(std::string_view given, std::span<const net::imap::ListEntry> listed) {
  // The given folder leads with rank 0, even if it is a junk folder or not listed, so it is the
  // last to fall to the folder limit. The loop passes over its name to keep it from being searched
  // twice.
  std::vector<PlannedFolder> plan{{0, std::string(given)}};
  for (const auto& entry : listed) {
    if (entry.name == given) continue;
    const std::string attributes = attribute_text(entry.attributes);
    if (attributes.find("noselect") != std::string::npos) continue;
    const std::string role = listed_role(entry.name, attributes);
    if (role == "junk" || role == "drafts" || role == "trash") continue;
    const int rank = role == "sent" ? 1 : role == "inbox" ? 2 : role == "archive" ? 3 : 4;
    plan.push_back({rank, entry.name});
  }
  std::stable_sort(plan.begin(), plan.end(), [](const PlannedFolder& a, const PlannedFolder& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
  });
  return plan;
}

// Sorts pairs of parsed date and index, so a date is parsed once and not at each comparison, then
// moves the records over in that order. Instants are compared, not text: 12:00+02:00 sorts before
// 11:00Z on the same day.
void sort_by_date(std::vector<core::json::Value>& records) {
  std::vector<std::pair<std::optional<Instant>, std::size_t>> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i].get();
    std::optional<Instant> when;
    if (r.is_object()) {
      if (auto date = r.find("date"); date != r.end() && date->is_string()) when = parse_rfc3339(date->get_ref<const std::string&>());
    }
    order.emplace_back(when, i);
  }
  // An absent instant sorts first; equal ones keep the order they were taken in.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<core::json::Value> sorted;
  sorted.reserve(records.size());
  for (const auto& [when, index] : order) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

}  // namespace mail::conversation
