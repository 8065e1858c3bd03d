// Reading a remote calendar: a whole source read and tagged, a new resource's name, and the
// comparison that confirms a copy the server holds.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "calendar/calendar_engine.hpp"
#include "calendar/calendar_remote.hpp"
#include "calendar/ics_import.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace calendar_remote {

namespace {

using nlohmann::json;

constexpr const char* kTooManyEvents = "Zu viele externe Kalendertermine.";

// Asks for the ETag along with the data because read_multistatus rejects a response that has
// calendar data but no ETag.
constexpr std::string_view kQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
    R"(<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
    R"(<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>)";

void set_text(json& event, const char* key, std::string_view value) { event[key] = std::string(value); }

}  // namespace

// Reads the source as one plain GET for "ical" or a CalDAV REPORT otherwise, then parses each
// resource and tags its events with their origin. Any failure, even in a single resource, fails
// the whole read, so the caller never gets a partial list.
core::Result<std::vector<core::json::Value>> fetch_events(const Source& source, std::string_view zone) {
  std::vector<Resource> resources;
  if (source.kind == "ical") {
    auto text = send(source, "GET", std::nullopt, std::nullopt, std::nullopt);
    if (!text) return core::fail(std::move(text.error()));
    // A plain feed has no per-event resources, so its events carry an empty remoteHref and etag.
    resources.push_back({"", "", std::move(*text)});
  } else {
    auto text = send(source, "REPORT", std::nullopt, kQuery, std::nullopt);
    if (!text) return core::fail(std::move(text.error()));
    auto read = read_multistatus(*text);
    if (!read) return core::fail(std::move(read.error()));
    resources = std::move(*read);
  }
  std::vector<core::json::Value> events;
  const bool read_only = source.kind == "ical";
  for (const Resource& resource : resources) {
    auto parsed = calendar_engine::parse_ics(resource.data, zone);
    if (!parsed) return core::fail(std::move(parsed.error()));
    for (json& event : parsed->get()) {
      const auto id = event.find("id");
      const std::string own = id != event.end() && id->is_string() ? id->get<std::string>() : std::string();
      // The prefix keeps equal ids from different sources apart: source "s1" and event "42" give
      // "s1:42". Without a string id the result is "s1:".
      event["id"] = source.id + ":" + own;
      set_text(event, "sourceId", source.id);
      set_text(event, "sourceName", source.name);
      event["readOnly"] = read_only;
      set_text(event, "remoteHref", resource.href);
      set_text(event, "etag", resource.etag);
      // Checked before appending, so exactly kMaxEvents events still pass and one more fails the
      // read instead of cutting the list short.
      if (events.size() >= kMaxEvents) return core::fail(kTooManyEvents);
      events.emplace_back(std::move(event));
    }
  }
  return events;
}

// The same uid always gives the same name, and hashing leaves only hex digits, whatever characters
// the uid holds. The name is appended to the path as is, so it lands inside the collection only if
// that path ends in "/". An unparsable URL falls back to "/".
std::string new_event_href(const Source& source, std::string_view uid) {
  auto url = net::url::parse(source.url);
  const std::string path = url ? url->pathname() : std::string("/");
  return path + core::crypto::sha256_hex(uid) + ".ics";
}

// Parses a calendar text into a form where differences a server may introduce on storing no longer
// show. The order of the events themselves still counts.
core::Result<core::json::Value> comparable_events(std::string_view zone, std::string_view text) {
  auto parsed = calendar_engine::parse_ics(text, zone);
  if (!parsed) return core::fail(std::move(parsed.error()));
  json events = std::move(parsed->get());
  for (json& event : events) {
    if (!event.is_object()) continue;
    event.erase("sequence");
    // A missing list becomes null and is written back below, so an absent and a null
    // icalProperties compare equal.
    json properties = event.contains("icalProperties") ? event["icalProperties"] : json();
    if (properties.is_array()) {
      json kept = json::array();
      for (json& p : properties) {
        const bool server_own = p.is_object() && p.contains("name") &&
                                (p["name"] == "LAST-MODIFIED" || p["name"] == "CREATED");
        if (!server_own) kept.push_back(std::move(p));
      }
      std::vector<std::pair<std::string, json>> keyed;
      // The move only happens when the pair is built, after dump() has returned, so the key is
      // taken from the intact property.
      for (json& p : kept) keyed.emplace_back(p.dump(), std::move(p));
      // Sorting by serialized text makes property order irrelevant: [B, A] and [A, B] both end as
      // [A, B].
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      properties = json::array();
      for (auto& [text_form, p] : keyed) properties.push_back(std::move(p));
    }
    event["icalProperties"] = std::move(properties);
  }
  return core::json::Value(std::move(events));
}

// Both texts are parsed with the same zone, the payload's own if it names one, so times are read
// alike on both sides. A failed fetch or a text that does not parse counts as not confirmed.
bool confirmed_by_server(const core::Result<std::string>& fetched, std::string_view sent,
                         const core::json::Value& payload) {
  if (!fetched) return false;
  std::string zone = calendar_engine::kDefaultZone;
  if (payload->is_object()) {
    const auto found = payload->find("timezone");
    if (found != payload->end() && found->is_string()) zone = found->get<std::string>();
  }
  auto ours = comparable_events(zone, sent);
  auto theirs = comparable_events(zone, *fetched);
  return ours && theirs && *ours == *theirs;
}

}  // namespace calendar_remote
