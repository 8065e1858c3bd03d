/*
 * Reads and writes the vault record as JSON by walking one table, in which each entry pairs a key
 * with the functions that read and write that member. Reading goes from text or a JSON value to a
 * node, then to a key lookup, then through the table into a fresh Data, and the first member that
 * fails ends the whole read. The inner failure text stays in here, and callers get one fixed
 * sentence for each entry point. Writing walks the same table, so both directions share keys and
 * order. The account methods keep the current account and the map of accounts in step.
 */
#include "vault/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/mailbox_key.hpp"

namespace vault {

namespace json = core::json;
using json::Node;
using json::Writer;

namespace {

// The largest std::uint32_t, the type both cursor numbers are held in. Given to as_unsigned as the
// limit, it makes the later narrowing lossless; without it 4294967296 would wrap to 0.
constexpr std::uint64_t kMaxCursorNumber = 4294967295u;

// Copies the failure text out of a result of one type so that a function answering another type
// can return it.
template <class T>
std::unexpected<std::string> error_of(const core::Result<T>& r) {
  return std::unexpected(r.error());
}

// --- Members typed by other subsystems -------------------------------------------------
// The one seam for them: each is held as a JSON value, checked for its JSON shape only and
// written back as nlohmann dumps it. A subsystem that types its member replaces its entry
// in the member table below.

enum class Shape { Any, Object };

// With Shape::Any a JSON null is not special, so a preference set to null stays an entry of its
// map. Only read_optional_opaque turns null into absence.
core::Result<Opaque> read_opaque(const Node& node, Shape shape) {
  if (shape == Shape::Object && !node.is_object()) return core::fail("not an object");
  return json::to_value(node);
}

// `null` means absent.
core::Result<std::optional<Opaque>> read_optional_opaque(const Node& node, Shape shape) {
  if (node.is_null()) return std::optional<Opaque>();
  auto v = read_opaque(node, shape);
  if (!v) return error_of(v);
  return std::optional<Opaque>(std::move(*v));
}

// Absence is written as null and not left out, which read_optional_opaque turns back into absence.
void write_optional_opaque(Writer& out, const std::optional<Opaque>& v) {
  if (v) out.value(*v);
  else out.null();
}

// --- Members typed here ----------------------------------------------------------------

core::Result<std::vector<std::string>> read_text_list(const Node& node) {
  if (!node.is_array()) return core::fail("not an array");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    // One item that is not a string fails the whole list; no partial list is handed out.
    auto text = json::as_string(item);
    if (!text) return error_of(text);
    out.push_back(std::move(*text));
  }
  return out;
}

// Repeated texts collapse and the order of the input is lost: ["b","a","b"] is held as a, b and
// written back as ["a","b"].
core::Result<std::set<std::string>> read_text_set(const Node& node) {
  auto list = read_text_list(node);
  if (!list) return error_of(list);
  return std::set<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

core::Result<Cursor> read_cursor(const Node& node) {
  auto fields = json::Fields::of(node, {"validity", "uid"});
  if (!fields) return error_of(fields);
  Cursor cursor;
  // Pairing each key with the field it fills puts both numbers through the same presence and range
  // checks. A failure on either one drops the cursor.
  for (auto [key, target] : {std::pair{"validity", &cursor.validity}, std::pair{"uid", &cursor.uid}}) {
    auto n = fields->require(key);
    if (!n) return error_of(n);
    auto number = json::as_unsigned(**n, kMaxCursorNumber);
    if (!number) return error_of(number);
    *target = static_cast<std::uint32_t>(*number);
  }
  return cursor;
}

// Reads every member of an object into a map; a repeated key keeps its last value.
template <class T, class Read>
core::Result<std::map<std::string, T>> read_map(const Node& node, Read read) {
  // A null fails here, unlike for the optional members, so an empty map has to be written as {}.
  if (!node.is_object()) return core::fail("not an object");
  std::map<std::string, T> out;
  for (const auto& [key, value] : node.members) {
    core::Result<T> v = read(value);
    if (!v) return error_of(v);
    out.insert_or_assign(key, std::move(*v));
  }
  return out;
}

// The open parameter type lets the vectors and the sets of the record share this writer. A set
// comes out sorted, a vector in its own order.
void write_text_list(Writer& out, const auto& texts) {
  out.begin_array();
  for (const std::string& t : texts) out.string(t);
  out.end_array();
}

void write_cursor(Writer& out, const Cursor& cursor) {
  out.begin_object();
  out.key("validity").unsigned_number(cursor.validity);
  out.key("uid").unsigned_number(cursor.uid);
  out.end_object();
}

// std::map iterates in key order, so equal maps give the same member order however they were
// filled.
template <class T, class Write>
void write_map(Writer& out, const std::map<std::string, T>& map, Write write) {
  out.begin_object();
  for (const auto& [key, value] : map) {
    out.key(key);
    write(out, value);
  }
  out.end_object();
}

// The semantic queue's lists: typed records, each read by `read`.
template <class T>
core::Result<std::vector<T>> read_queue_list(const Node& node, core::Result<T> (*read)(const Node&)) {
  // T is deduced from the reader passed in, so the table entries need not name the record type.
  if (!node.is_array()) return core::fail("not an array");
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto v = read(item);
    if (!v) return error_of(v);
    out.push_back(std::move(*v));
  }
  return out;
}

template <class T>
void write_queue_list(Writer& out, const std::vector<T>& list, void (*write)(Writer&, const T&)) {
  out.begin_array();
  for (const T& item : list) write(out, item);
  out.end_array();
}

// Assigns a read value to a member, or passes the failure on.
template <class T>
core::Status put(T& member, core::Result<T> value) {
  // The member is assigned only after the value was read, so a failure leaves what it held before.
  if (!value) return std::unexpected(value.error());
  member = std::move(*value);
  return core::ok();
}

// --- The member table: declaration order is writing order --------------------------------

struct Member {
  // Plain function pointers suffice because the lambdas in the table capture nothing, and they let
  // the table be constexpr.
  std::string_view key;
  core::Status (*read)(Data&, const Node&);
  void (*write)(Writer&, const Data&);
};

constexpr Member kMembers[] = {
    {"ui_preferences",
     [](Data& d, const Node& n) {
       return put(d.ui_preferences, read_map<Opaque>(n, [](const Node& v) { return read_opaque(v, Shape::Any); }));
     },
     [](Writer& w, const Data& d) { write_map(w, d.ui_preferences, [](Writer& o, const Opaque& v) { o.value(v); }); }},
    {"address_book",
     [](Data& d, const Node& n) -> core::Status {
       if (!n.is_array()) return core::fail("not an array");
       std::vector<addressbook::Contact> book;
       book.reserve(n.items.size());
       for (const Node& item : n.items) {
         auto contact = addressbook::read_contact(item);
         if (!contact) return error_of(contact);
         book.push_back(std::move(*contact));
       }
       // The contacts are gathered in a local list and moved in only once all were read, so a bad
       // contact leaves the member untouched.
       d.address_book = std::move(book);
       return core::ok();
     },
     [](Writer& w, const Data& d) {
       w.begin_array();
       for (const auto& contact : d.address_book) addressbook::write_contact(w, contact);
       w.end_array();
     }},
    {"calendars",
     [](Data& d, const Node& n) -> core::Status {
       if (!n.is_array()) return core::fail("not an array");
       std::vector<calendar_remote::Source> sources;
       sources.reserve(n.items.size());
       for (const Node& item : n.items) {
         auto source = calendar_remote::read_source(item);
         if (!source) return error_of(source);
         sources.push_back(std::move(*source));
       }
       d.calendars = std::move(sources);
       return core::ok();
     },
     [](Writer& w, const Data& d) {
       w.begin_array();
       for (const auto& source : d.calendars) calendar_remote::write_source(w, source);
       w.end_array();
     }},
    {"search_key", [](Data& d, const Node& n) { return put(d.search_key, json::as_secret(n)); },
     [](Writer& w, const Data& d) { w.string(d.search_key.view()); }},
    {"mail_cache_key", [](Data& d, const Node& n) { return put(d.mail_cache_key, json::as_secret(n)); },
     [](Writer& w, const Data& d) { w.string(d.mail_cache_key.view()); }},
    {"embedding_pending",
     [](Data& d, const Node& n) { return put(d.embedding_pending, read_queue_list(n, semantic_service::read_task)); },
     [](Writer& w, const Data& d) { write_queue_list(w, d.embedding_pending, semantic_service::write_task); }},
    {"embedding_failures",
     [](Data& d, const Node& n) { return put(d.embedding_failures, read_queue_list(n, semantic_service::read_failure)); },
     [](Writer& w, const Data& d) { write_queue_list(w, d.embedding_failures, semantic_service::write_failure); }},
    {"ai_disabled", [](Data& d, const Node& n) { return put(d.ai_disabled, json::as_bool(n)); },
     [](Writer& w, const Data& d) { w.boolean(d.ai_disabled); }},
    {"managed_ai", [](Data& d, const Node& n) { return put(d.managed_ai, json::as_bool(n)); },
     [](Writer& w, const Data& d) { w.boolean(d.managed_ai); }},
    {"managed_ai_examples", [](Data& d, const Node& n) { return put(d.managed_ai_examples, read_text_list(n)); },
     [](Writer& w, const Data& d) { write_text_list(w, d.managed_ai_examples); }},
    {"cloud", [](Data& d, const Node& n) { return put(d.cloud, read_optional_opaque(n, Shape::Any)); },
     [](Writer& w, const Data& d) { write_optional_opaque(w, d.cloud); }},
    {"customer_mail_cursors",
     [](Data& d, const Node& n) { return put(d.customer_mail_cursors, read_map<Cursor>(n, read_cursor)); },
     [](Writer& w, const Data& d) { write_map(w, d.customer_mail_cursors, write_cursor); }},
    {"incoming_cursors",
     [](Data& d, const Node& n) { return put(d.incoming_cursors, read_map<Cursor>(n, read_cursor)); },
     [](Writer& w, const Data& d) { write_map(w, d.incoming_cursors, write_cursor); }},
    {"account",
     [](Data& d, const Node& n) -> core::Status {
       // An explicit null clears the member, matching the null written below when there is no
       // account.
       if (n.is_null()) {
         d.account.reset();
         return core::ok();
       }
       auto account = mail::read_account(n);
       if (!account) return error_of(account);
       d.account = std::move(*account);
       return core::ok();
     },
     [](Writer& w, const Data& d) {
       if (d.account) mail::write_account(w, *d.account);
       else w.null();
     }},
    {"accounts",
     [](Data& d, const Node& n) {
       // The map keys are taken from the text as they stand; they are not derived again from the
       // address in each account.
       return put(d.accounts,
                  read_map<mail::AccountConfig>(n, [](const Node& v) { return mail::read_account(v); }));
     },
     [](Writer& w, const Data& d) { write_map(w, d.accounts, mail::write_account); }},
    {"ai",
     [](Data& d, const Node& n) -> core::Status {
       if (n.is_null()) {
         d.ai.reset();
         return core::ok();
       }
       auto config = ai::read_config(n);
       if (!config) return error_of(config);
       d.ai = std::move(*config);
       return core::ok();
     },
     [](Writer& w, const Data& d) {
       if (d.ai) ai::write_config(w, *d.ai);
       else w.null();
     }},
    {"norvash",
     [](Data& d, const Node& n) -> core::Status {
       if (n.is_null()) {
         d.norvash.reset();
         return core::ok();
       }
       auto config = norvash::read_config(n);
       if (!config) return error_of(config);
       d.norvash = std::move(*config);
       return core::ok();
     },
     [](Writer& w, const Data& d) {
       if (d.norvash) norvash::write_config(w, *d.norvash);
       else w.null();
     }},
    {"norvash_jobs", [](Data& d, const Node& n) { return put(d.norvash_jobs, norvash::read_jobs(n)); },
     [](Writer& w, const Data& d) { norvash::write_jobs(w, d.norvash_jobs); }},
    {"knowledge_exclusions", [](Data& d, const Node& n) { return put(d.knowledge_exclusions, read_text_set(n)); },
     [](Writer& w, const Data& d) { write_text_list(w, d.knowledge_exclusions); }},
    {"auto_summary_suppressed",
     [](Data& d, const Node& n) { return put(d.auto_summary_suppressed, read_text_set(n)); },
     [](Writer& w, const Data& d) { write_text_list(w, d.auto_summary_suppressed); }},
};
// Checks the number of entries only. A new or renamed member also needs its key in the separate
// list in read_record.
static_assert(std::size(kMembers) == 20);

core::Result<Data> read_record(const Node& node) {
  // The same twenty keys as the table; a repeated one fails, others are skipped.
  auto fields = json::Fields::of(
      node, {"ui_preferences", "address_book", "calendars", "search_key", "mail_cache_key", "embedding_pending",
             "embedding_failures", "ai_disabled", "managed_ai", "managed_ai_examples", "cloud",
             "customer_mail_cursors", "incoming_cursors", "account", "accounts", "ai", "norvash", "norvash_jobs",
             "knowledge_exclusions", "auto_summary_suppressed"});
  if (!fields) return error_of(fields);
  Data data;
  for (const Member& member : kMembers) {
    const Node* n = fields->find(member.key);
    // A missing key leaves the member at its default in Data, so a text written with members left
    // out still reads.
    if (!n) continue;
    // The half-filled record is local and goes away with the failure. The text passed on, such as
    // "not an array", does not name the member.
    if (auto r = member.read(data, *n); !r) return std::unexpected(r.error());
  }
  return data;
}

}  // namespace

core::Status Data::set_account(mail::AccountConfig given) {
  // Runs before the limit is checked so that a current account not yet in the map gets its entry
  // and counts towards the limit.
  normalize_accounts();
  std::string key = core_state::mailbox_key(given.email);
  // The limit holds for new mailboxes only: with the map full, an account whose key is already
  // there can still be replaced.
  if (!accounts.contains(key) && accounts.size() >= kMaxAccounts)
    return core::fail("Es können höchstens 50 Postfächer verbunden werden.");
  // The map gets a copy first and the current account takes the original by move. The other way
  // round, the map would store a moved-from account.
  accounts.insert_or_assign(std::move(key), given);
  account = std::move(given);
  return core::ok();
}

// Makes sure the current account has an entry under its mailbox key. try_emplace leaves an
// existing entry alone, even where it differs from the current account, so repeated calls change
// nothing more.
void Data::normalize_accounts() {
  if (!account) return;
  accounts.try_emplace(core_state::mailbox_key(account->email), *account);
}

core::SecureBuffer to_json_text(const Data& data) { return to_json_text(data, {}); }

// Members named in `left_out` are omitted with their key, not written as null; a name that matches
// no key has no effect. The text contains the search and cache keys in the clear, hence the
// SecureBuffer.
core::SecureBuffer to_json_text(const Data& data, std::initializer_list<std::string_view> left_out) {
  Writer out;
  out.begin_object();
  for (const Member& member : kMembers) {
    if (std::find(left_out.begin(), left_out.end(), member.key) != left_out.end()) continue;
    out.key(member.key);
    member.write(out, data);
  }
  out.end_object();
  return out.take();
}

// Malformed JSON and a member of the wrong form give the same sentence. The accounts are returned
// as read, so a caller that needs the current account in the map calls normalize_accounts itself.
core::Result<Data> from_json_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return core::fail("Der Passwortspeicher ist beschädigt.");
  auto data = read_record(*node);
  if (!data) return core::fail("Der Passwortspeicher ist beschädigt.");
  return data;
}

core::Result<Data> from_json_value(json::Value value) {
  // The record is read in full before the value is replaced, and the outcome is looked at only
  // afterwards, so the value is dropped on success and on failure alike.
  auto data = read_record(json::from_value(value.get()));
  value = json::Value();  // consumed: the account secrets in it go with it
  if (!data) return core::fail("Ungültiges Profil.");
  return data;
}

void cursor_map_to_value(json::Value& object, std::string_view member, const CursorMap& map) {
  nlohmann::json& target = object.get();
  // A null is let through because nlohmann turns it into an object on the first keyed access. On
  // any other type that access would throw, so the call returns and changes nothing.
  if (!target.is_object() && !target.is_null()) return;
  // Starts as an explicit object because a default nlohmann value is null: an empty map must give
  // {}, which read_map accepts, and not null, which it refuses.
  nlohmann::json cursors = nlohmann::json::object();
  // Gives each cursor the form write_cursor uses: validity 7 and uid 42 under key k become
  // "k":{"validity":7,"uid":42}.
  for (const auto& [key, cursor] : map)
    cursors[key] = nlohmann::json{{"validity", cursor.validity}, {"uid", cursor.uid}};
  // Replaces the member as a whole, so cursors it held before that are not in `map` are gone.
  target[std::string(member)] = std::move(cursors);
}

}  // namespace vault
