#include "mail/folders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace mail {

namespace {

using core::append_utf8;

constexpr const char* kListFailed = "Ordner konnten nicht geladen werden.";

// Lower case for the role table: ASCII, the Latin-1 capitals (so "ENTWÜRFE" meets
// "entwürfe") and the Kelvin sign. Other bytes stay as they are.
std::string role_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = core::next_code_point(text, pos);
    if (!c) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    char32_t cp = *c;
    if (cp >= U'A' && cp <= U'Z') {
      out.push_back(static_cast<char>(cp + 32));
    } else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
      char32_t lower = cp + 32;
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (cp == 0x212A) {
      out.push_back('k');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

int mutf7_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}


// The last level of the path; the whole path when the delimiter does not occur.
std::string last_level(const std::string& path, const std::optional<std::string>& delimiter) {
  std::string d = delimiter && !delimiter->empty() ? *delimiter : "/";
  auto at = path.rfind(d);
  return at == std::string::npos ? path : path.substr(at + d.size());
}

bool same_mailbox(std::string_view answered, std::string_view path) {
  return answered == path || (core::ascii_iequals(answered, "INBOX") && core::ascii_iequals(path, "INBOX"));
}

// The folder's UNSEEN from STATUS; absent when the server does not give it.
std::optional<std::uint64_t> unread_of(ImapSession& session, const std::string& path) {
  session.discard_unsolicited();
  auto answers = session.status(path, "(UNSEEN)");
  if (!answers) return std::nullopt;
  for (const auto& answer : *answers) {
    if (!same_mailbox(answer.mailbox, path)) continue;
    if (auto unseen = answer.item("UNSEEN")) return unseen;
  }
  return std::nullopt;
}

void set_badge(ImapSession& session, nlohmann::json& inbox, std::uint64_t badge_days,
               const std::function<std::chrono::year_month_day()>& today) {
  inbox["badgeUnread"] = nullptr;
  inbox["badgeKnown"] = false;
  if (badge_days == 0) {
    if (inbox["unreadKnown"].get<bool>()) {
      inbox["badgeUnread"] = inbox["unread"];
      inbox["badgeKnown"] = true;
    }
    return;
  }
  if (!session.examine("INBOX")) return;
  auto since = badge_since(today(), badge_days);
  if (!since) return;
  auto found = session.uid_search("UNSEEN UNDELETED SINCE " + *since);
  if (!found) return;
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  inbox["badgeUnread"] = std::min<std::uint64_t>(found->size(), kMaxCount);
  inbox["badgeKnown"] = true;
}

core::Result<core::json::Value> folders_with(ImapSession& session, std::uint64_t badge_days,
                                             const std::function<std::chrono::year_month_day()>& today) {
  auto listed = session.list("", "*");
  if (!listed) return core::fail(kListFailed);
  std::vector<nlohmann::json> result;
  std::optional<std::size_t> inbox;
  for (const auto& entry : *listed) {
    std::string attributes = attribute_text(entry.attributes);
    if (attributes.find("noselect") != std::string::npos) continue;
    const std::string& path = entry.name;
    // Servers without UTF-8 names send modified UTF-7: shown decoded, sent back as listed.
    std::string level = last_level(path, entry.delimiter);
    std::string name = decode_mailbox_name(level).value_or(level);
    std::string role = listed_role(path, attributes);
    nlohmann::json folder = nlohmann::json::object();
    folder["path"] = path;
    folder["name"] = name;
    folder["type"] = role;
    auto unread = unread_of(session, path);
    folder["unread"] = unread.value_or(0);
    folder["unreadKnown"] = unread.has_value();
    if (!inbox && role == "inbox") inbox = result.size();
    result.push_back(std::move(folder));
  }
  if (inbox) set_badge(session, result[*inbox], badge_days, today);
  std::stable_sort(result.begin(), result.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return role_rank(a["type"].get_ref<const std::string&>()) < role_rank(b["type"].get_ref<const std::string&>());
  });
  return core::json::Value(nlohmann::json(std::move(result)));
}

}  // namespace

std::string attribute_text(const std::vector<std::string>& attributes) {
  std::string text;
  for (const auto& a : attributes) {
    if (!text.empty()) text.push_back(' ');
    text += a;
  }
  return core::ascii_lower(text);
}

std::string listed_role(std::string_view name, std::string_view attributes) {
  std::string role = folder_role(name, attributes);
  if (role == "folder") {
    if (auto decoded = decode_mailbox_name(name); decoded && *decoded != name) role = folder_role(*decoded, attributes);
  }
  return role;
}

std::string uid_set(std::span<const std::uint32_t> uids) {
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uid);
  }
  return set;
}

std::string folder_role(std::string_view name, std::string_view attributes) {
  const std::string path = role_lower(name);
  auto has = [&](std::string_view word) { return attributes.find(word) != std::string_view::npos; };
  if (path == "inbox") return "inbox";
  if (has("sent") || is_one_of(path, {"sent", "gesendet", "sent messages"})) return "sent";
  if (has("draft") || is_one_of(path, {"drafts", "entwürfe"})) return "drafts";
  if (has("trash") || is_one_of(path, {"trash", "deleted items", "papierkorb"})) return "trash";
  if (has("archive") || is_one_of(path, {"archive", "archives", "archiv"})) return "archive";
  if (has("junk") || is_one_of(path, {"junk", "spam"})) return "junk";
  return "folder";
}

int role_rank(std::string_view role) {
  if (role == "inbox") return 0;
  if (role == "sent") return 1;
  if (role == "drafts") return 2;
  if (role == "archive") return 3;
  if (role == "trash") return 5;
  if (role == "junk") return 6;
  return 4;
}

std::optional<std::string> decode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    auto end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    char32_t high = 0;  // a pending high surrogate, 0 for none
    for (std::size_t j = i + 1; j < end; ++j) {
      int digit = mutf7_digit(name[j]);
      if (digit < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(digit);
      count += 6;
      if (count >= 16) {
        count -= 16;
        char32_t unit = (bits >> count) & 0xFFFF;
        bits &= (1u << count) - 1;
        if (high != 0) {
          if (unit < 0xDC00 || unit > 0xDFFF) return std::nullopt;
          append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          high = 0;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
          high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return std::nullopt;
        } else {
          append_utf8(out, unit);
        }
      }
    }
    // Left-over bits must be zero padding shorter than one digit's worth.
    if (high != 0 || count >= 6 || bits != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

std::chrono::year_month_day local_today() {
  std::time_t seconds = static_cast<std::time_t>(core::now_ms() / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::optional<std::string> badge_since(std::chrono::year_month_day today, std::uint64_t badge_days) {
  if (!is_one_of(std::to_string(badge_days), {"1", "3", "7", "14", "30"})) return std::nullopt;
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::chrono::year_month_day since{std::chrono::sys_days{today} -
                                    std::chrono::days{static_cast<int>(badge_days) - 1}};
  unsigned day = static_cast<unsigned>(since.day());
  std::string text;
  if (day < 10) text.push_back('0');
  text += std::to_string(day) + "-" + kMonths[static_cast<unsigned>(since.month()) - 1] + "-" +
          std::to_string(static_cast<int>(since.year()));
  return text;
}

core::Result<core::json::Value> folders(ImapSession& session, std::uint64_t badge_days) {
  return folders_with(session, badge_days, local_today);
}

core::Result<core::json::Value> folders(ImapSession& session, std::uint64_t badge_days,
                                        std::chrono::year_month_day today) {
  return folders_with(session, badge_days, [today] { return today; });
}

}  // namespace mail
