/*
 * Turns vault data and a calendar into a snapshot, derives a SHA-256 revision from its canonical
 * text, and writes a checked snapshot back into the vault and the calendar file. Reading goes from
 * local_snapshot through to_json to digest. Writing goes through validate_snapshot, a comparison
 * of the current digest with the revision the caller saw, the carrying over of device-local
 * members, and two file saves. The revision depends on each byte the append functions emit, so a
 * changed number, string or key layout gives unchanged data a new revision. The comparison and the
 * saves happen under the same locks.
 */
#include "cloud/profile.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "assistant/ai.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "records/contact.hpp"
#include "state/preferences.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace profile {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Kept on this device only: never in a snapshot, never taken from one.
constexpr const char* kDeviceLocal[] = {"search_key",        "mail_cache_key", "customer_mail_cursors",
                                        "embedding_pending", "embedding_failures", "cloud", "incoming_cursors"};

// Walks the tree with its own list instead of recursion, so deep nesting costs no call stack, and
// overwrites string values in place. The collected pointers stay valid because nothing is inserted
// or removed during the walk.
void wipe_json(json& value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) core::secure_zero(j->get_ref<std::string&>());
    else if (j->is_structured())
      for (json& item : *j) pending.push_back(&item);
  }
}

// --- Canonical text ------------------------------------------------------------------------

void append_unsigned(core::SecureBuffer& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. to_chars
  // writes no terminator, which is why the length is taken from the returned pointer.
  char buf[24];
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(done.ptr - buf)));
}

void append_signed(core::SecureBuffer& out, std::int64_t value) {
  // The longest case is the minimum value, a minus sign and 19 digits.
  char buf[24];
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(done.ptr - buf)));
}

// The shortest digits that read back to the same double, laid out plain for decimal exponents
// -5 to 15 (at least one digit after the point) and as d.ddde±x otherwise. The library's own
// float output chooses other forms.
void append_float(core::SecureBuffer& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");  // no reader produces one; nlohmann writes the same
    return;
  }
  // Reads the sign bit instead of comparing with zero, so negative zero becomes "-0.0" and has a
  // different digest from "0.0".
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double, in a form such as "1.25e-07". The code below takes the digits and the exponent from it
  // and does its own layout.
  const auto done = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(done.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  // For "1.25e-07" the 'e' is at index 4, so "25" joins the "1". For "5e+00" it is at index 1:
  // there is no point and nothing to add.
  if (e > 2) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  // Starts after the exponent's sign, because from_chars does not accept a plus. The sign is
  // applied separately below.
  const std::string_view power = text.substr(e + 2);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  const int count = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // The number of digits before the point. 1200 arrives as digits "12" with exponent 3, so
      // whole is 4 and two zeros plus ".0" give "1200.0". 12.5 arrives as "125" with exponent 1,
      // so whole is 2 and the digits split into "12.5".
      const int whole = exponent + 1;
      if (count <= whole) {
        out.append(digits);
        out.append(std::string(static_cast<std::size_t>(whole - count), '0'));
        out.append(".0");
      } else {
        out.append(std::string_view(digits).substr(0, static_cast<std::size_t>(whole)));
        out.push_back('.');
        out.append(std::string_view(digits).substr(static_cast<std::size_t>(whole)));
      }
    } else {
      // 0.00012 has digits "12" and exponent -4: three zeros follow the point, then the digits.
      out.append("0.");
      out.append(std::string(static_cast<std::size_t>(-exponent - 1), '0'));
      out.append(digits);
    }
    return;
  }
  // Exponent form, reached below -5 or above 15: 1.5e16 becomes "1.5e+16" and 1e-7 becomes "1e-7".
  // The exponent is written again as a plain integer, which drops the leading zero to_chars puts
  // there.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(std::string_view(digits).substr(1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

void append_string(core::SecureBuffer& out, std::string_view text) {
  out.push_back('"');
  core::json::escape_into(out, text);
  out.push_back('"');
}

// Recurses once per nesting level and chooses the layout by the stored type, not by the numeric
// value: an integer 1 gives "1" and a float 1.0 gives "1.0", so the two have different digests.
// Signed and unsigned storage of the same number give the same text.
void append_canonical(core::SecureBuffer& out, const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: append_signed(out, value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_unsigned(out, value.get<std::uint64_t>()); return;
    case json::value_t::number_float: append_float(out, value.get<double>()); return;
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      // The object map is ordered by std::string's comparison, which compares unsigned bytes.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_canonical(out, member);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary: out.append("null"); return;
  }
}

// --- Checks of an incoming record ------------------------------------------------------------

core::Status check_examples(const std::vector<std::string>& examples) {
  // Both limits are inclusive, and the length is counted in bytes, so an umlaut in UTF-8 counts
  // twice.
  if (examples.size() > kMaxExamples) return core::fail(kBadExamples);
  for (const std::string& example : examples)
    if (example.size() > kMaxExampleBytes) return core::fail(kBadExamples);
  return core::ok();
}

// --- Applying --------------------------------------------------------------------------------

// The cursors name mail already handed to one knowledge store; they stay valid only while the
// key and the switches that decide the hand-over stay the same.
bool same_knowledge_store(const std::optional<norvash::Config>& local, const std::optional<norvash::Config>& incoming) {
  // Two missing configurations count as the same store; one missing and one present do not.
  if (!local || !incoming) return !local && !incoming;
  const auto hands_over = [](const norvash::Config& c) { return c.knowledge_storage && c.customer_mail_sync; };
  // Compares the combined result of the two switches. Turning on one while the other stays off
  // still hands nothing over, so the cursors survive; turning on the second changes the result and
  // drops them.
  return local->api_key == incoming->api_key && hands_over(*local) == hands_over(*incoming);
}

// Lets apply_snapshot tell a member that was not sent from one sent with default values, a
// difference the typed record no longer shows.
bool has_member(const core::json::Value& object, const char* name) {
  return object->is_object() && object->contains(name);
}

}  // namespace

core::Result<cloud::Snapshot> to_json(const vault::Data& data, core::json::Value calendar) {
  // The session, which holds both merge bases, is by far the largest device-local member: it
  // is not written at all. Its writer replaces bytes that are not UTF-8, so the text's parse
  // fails exactly when it would fail with it.
  const core::SecureBuffer text = vault::to_json_text(data, {"cloud"});
  // With exceptions turned off, a failed parse yields a discarded value, which is_object then
  // rejects.
  json credentials = json::parse(text.view(), nullptr, false);
  if (!credentials.is_object()) return core::fail(kUnreadable);
  for (const char* name : kDeviceLocal) {
    const auto found = credentials.find(name);
    if (found == credentials.end()) continue;
    // Must come before the erase, which frees the strings' memory without clearing it.
    wipe_json(*found);
    credentials.erase(found);
  }
  // The two sets are written from ordered sets, so they arrive sorted by their bytes.
  return cloud::Snapshot(1, core::json::Value(std::move(credentials)), std::move(calendar));
}

core::Result<cloud::Snapshot> local_snapshot(const core_state::AppState& state) {
  auto calendar = core_api::load_calendar(state);
  if (!calendar) return core::fail(std::move(calendar.error()));
  // Taken after the calendar has been read, so the two halves may stem from slightly different
  // moments. apply_snapshot reads both again under its locks and compares digests, which catches a
  // change in either.
  auto guard = state.vault.lock();
  if (!guard) return core::fail(vault::kVaultBusy);
  const std::optional<vault::Unlocked>& held = **guard;
  if (!held) return core::fail(kLocked);
  return to_json(held->data, std::move(*calendar));
}

core::SecureBuffer canonical_json(const core::json::Value& value) { return canonical_json(value.get()); }

core::SecureBuffer canonical_json(const nlohmann::json& value) {
  core::SecureBuffer out;
  append_canonical(out, value);
  return out;
}

// Writes the outer object by hand because its member order is fixed and not sorted: canonical_json
// would put calendar first and version last. The text contains the credentials, so it is built in
// a SecureBuffer.
std::string digest(const cloud::Snapshot& snapshot) {
  core::SecureBuffer text;
  text.append("{\"version\":");
  append_unsigned(text, snapshot.version);
  text.append(",\"credentials\":");
  append_canonical(text, snapshot.credentials.get());
  text.append(",\"calendar\":");
  append_canonical(text, snapshot.calendar.get());
  text.push_back('}');
  return core::crypto::sha256_hex(text.view());
}

// Works on a typed copy and changes no state, so a refusal has nothing to undo. The first failing
// check decides the message, which makes the order of the checks visible to callers.
core::Result<vault::Data> validate_snapshot(const cloud::Snapshot& snapshot) {
  if (snapshot.version != 1) return core::fail(kUnknownVersion);
  if (auto events = core_api::validate_event(snapshot.calendar); !events) return core::fail(std::move(events.error()));
  auto read = vault::from_json_value(snapshot.credentials);
  if (!read) return core::fail(kInvalid);
  vault::Data data = std::move(*read);

  if (data.ai) {
    if (auto ai = ai::validate_config(*data.ai); !ai) return core::fail(std::move(ai.error()));
  }
  if (auto examples = check_examples(data.managed_ai_examples); !examples)
    return core::fail(std::move(examples.error()));
  if (auto shared = preferences::validate_shared(data.ui_preferences); !shared)
    return core::fail(std::move(shared.error()));
  // Has to run before the mailbox checks below, so that an account folded into the map is also
  // counted, validated and checked for its key.
  data.normalize_accounts();
  if (auto contacts = addressbook::validate_contacts(data.address_book); !contacts)
    return core::fail(std::move(contacts.error()));
  if (data.calendars.size() > kMaxConnections) return core::fail(kTooManyConnections);
  for (const calendar_remote::Source& connection : data.calendars)
    if (auto valid = calendar_remote::validate_source(connection); !valid) return core::fail(std::move(valid.error()));
  if (data.accounts.size() > kMaxMailboxes) return core::fail(kTooManyMailboxes);
  for (const auto& [key, account] : data.accounts) {
    if (auto valid = account.validate(); !valid) return core::fail(std::move(valid.error()));
    // The map key must be the one derived from the entry's own address; otherwise a lookup by
    // mailbox_key would miss the entry.
    if (key != core_state::mailbox_key(account.email)) return core::fail(kBadMailboxKey);
  }
  if (data.account) {
    if (auto valid = data.account->validate(); !valid) return core::fail(std::move(valid.error()));
  }
  if (data.norvash) {
    if (auto valid = data.norvash->validate(); !valid) return core::fail(std::move(valid.error()));
  }
  // Measures the record as the vault would write it, after folding. The calendar is not part of
  // this size, and a record of exactly the limit passes.
  if (vault::to_json_text(data).size() > kMaxVaultBytes) return core::fail(kTooLarge);
  return data;
}

core::Result<cloud::Snapshot> normalise(const cloud::Snapshot& snapshot) {
  auto data = validate_snapshot(snapshot);
  if (!data) return core::fail(std::move(data.error()));
  return to_json(*data, snapshot.calendar);
}

core::Status apply_snapshot(const core_state::AppState& state, const cloud::Snapshot& snapshot,
                            std::string_view expected_revision) {
  auto validated = validate_snapshot(snapshot);
  if (!validated) return core::fail(std::move(validated.error()));
  // The file's text is made before anything is written: a value that cannot become JSON text
  // stops here.
  std::string calendar_text;
  // dump throws when a string is not valid UTF-8.
  try {
    calendar_text = snapshot.calendar->dump();
  } catch (const std::exception&) {
    return core::fail(core_api::kInvalidCalendar);
  }

  // The three guards live until the function returns, so the data compared with the expected
  // revision are still the data being replaced when the files are written. Code that takes several
  // of these locks must use the same order, or two threads can block each other.
  auto knowledge = state.norvash_lock.lock();
  if (!knowledge) return core::fail(kKnowledgeBusy);
  auto files = state.files_lock.lock();
  if (!files) return core::fail(kCalendarBusy);
  auto guard = state.vault.lock();
  if (!guard) return core::fail(vault::kVaultBusy);
  std::optional<vault::Unlocked>& held = **guard;
  if (!held) return core::fail(kLocked);

  // Read as every writer of the file reads it, before anything is written: a stored file that
  // is no calendar refuses the apply.
  const fs::path calendar_file = state.data_dir / core_api::kCalendarFile;
  auto local_calendar = core_api::read_stored_held(state, kBadLocalCalendar);
  if (!local_calendar) return core::fail(std::move(local_calendar.error()));
  // Built by the same to_json as local_snapshot, so the digest can be compared with one the caller
  // took from there.
  auto local = to_json(held->data, std::move(*local_calendar));
  if (!local) return core::fail(std::move(local.error()));
  if (digest(*local) != expected_revision) return core::fail(kChangedMeanwhile);

  // A reference to the held data, not a copy: it supplies the local values below and the record to
  // restore if the calendar write fails. The held data must therefore stay unchanged until both
  // files are written.
  const vault::Data& now = held->data;
  vault::Data next = std::move(*validated);
  if (!has_member(snapshot.credentials, "ui_preferences")) next.ui_preferences = now.ui_preferences;
  next.cloud = now.cloud;
  next.incoming_cursors = now.incoming_cursors;
  next.search_key = now.search_key;
  next.mail_cache_key = now.mail_cache_key;
  next.embedding_pending = now.embedding_pending;
  next.embedding_failures = now.embedding_failures;
  // After a change of store the map starts empty, so no mail counts as handed over to the new one.
  next.customer_mail_cursors =
      same_knowledge_store(now.norvash, next.norvash) ? now.customer_mail_cursors : vault::CursorMap{};
  // A union only adds: an entry missing from the incoming snapshot but present here stays.
  next.knowledge_exclusions.insert(now.knowledge_exclusions.begin(), now.knowledge_exclusions.end());
  next.auto_summary_suppressed.insert(now.auto_summary_suppressed.begin(), now.auto_summary_suppressed.end());

  const fs::path vault_file = vault::vault_path(state.data_dir);
  // The vault is saved first and memory is left alone, so a failure here leaves both the calendar
  // file and the held record as they were.
  if (auto saved = vault::save(vault_file, next, held->password.view()); !saved)
    return core::fail(std::move(saved.error()));
  if (auto written = vault::write_durable(calendar_file, calendar_text); !written) {
    // If restoring the old record fails too, the disk holds the new vault beside the old calendar,
    // and the caller gets kPartlySaved instead of the write error.
    if (!vault::save(vault_file, now, held->password.view())) return core::fail(kPartlySaved);
    return core::fail(std::move(written.error()));
  }
  // Has to be worked out before the move below, which empties next and replaces the data that now
  // refers to.
  const bool mailboxes_changed = next.accounts != now.accounts || next.account != now.account;
  held->data = std::move(next);
  // Kept store connections belong to the mailboxes as they were.
  if (mailboxes_changed) state.end_store_connections();
  return core::ok();
}

}  // namespace profile
