/*
 * Collections are indexed by key as pointers into the inputs, walked over the union of their keys
 * and rebuilt from the chosen entries. One decision function settles the three-way case for
 * collection entries and for whole settings alike. The sync merge routes each credentials member
 * by name to a collection merge, a set union or a single decision; the sign-in merge starts from
 * the server's settings and supplements them; the merge without a base checks for differing
 * versions first and then runs the sign-in merge. The member `account` is derived last, from the
 * merged mailboxes. Inputs must stay alive and unchanged until the chosen entries are copied.
 */
#include "cloud/cloud_merge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "cloud/profile.hpp"
#include "core/mailbox_key.hpp"

namespace cloud_merge {

namespace {

using nlohmann::json;
using Id = std::optional<std::string_view>;
using core::json::Value;

// The entries of a collection by key, pointing into the indexed value.
using Refs = std::map<std::string_view, const json*>;

// Compares recursively and strictly by type. Arrays must agree in order, objects only in their
// members.
bool same(const json& a, const json& b) {
  // Integers come before the type check because the library gives signed and unsigned ones
  // different types, so a stored signed 5 and an unsigned 5 would otherwise count as different.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned())
      return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                    : a.get<std::int64_t>() == b.get<std::int64_t>();
    const json& s = a.is_number_unsigned() ? b : a;
    const json& u = a.is_number_unsigned() ? a : b;
    const auto signed_value = s.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to 64 unsigned bits would equal
    // 18446744073709551615.
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
      // an extra one.
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !same(member, *other)) return false;
      }
      return true;
    }
    default: return true;  // null
  }
}

// An absent value equals nothing, not even another absent one. The decision below relies on this:
// an entry without a base never counts as unchanged.
bool same(const json* a, const json* b) { return a && b && same(*a, *b); }

// The decision of merge_entry on borrowed values: the chosen side (or null for absent).
core::Result<const json*> decide(const json* device_base, const json* server_base, const json* device,
                                 const json* server) {
  // Gone from both sides means gone, whatever the bases still hold.
  if (!device && !server) return nullptr;
  if (device && server) {
    // Both sides having made the same change is no conflict, so this test comes before the bases
    // are consulted.
    if (same(*device, *server)) return device;
    // Each side is compared with its own base, since a supplementing merge can leave the two bases
    // different. With bases A and B and sides still A and B, neither side changed and the server's
    // B is taken. With both bases 1, device 1 and server 2, the result is 2; with device 3 and
    // server 2 it is a conflict.
    if (same(device, device_base)) return server;
    if (same(server, server_base)) return device;
    return core::fail(kEntryConflict);
  }
  if (device) {
    // A server base shows that the server once had the entry, so its absence there is a deletion.
    // Without one the server never had it, and the device's entry is kept.
    if (same(device, device_base)) return server_base ? nullptr : device;  // deleted on the server
    if (server_base) return core::fail(kEntryConflict);                     // changed here, deleted there
    return device;
  }
  // The mirrored case: a device base shows that the entry was once here, so its absence is a
  // deletion, which stands only if the server left its version unchanged.
  if (device_base) {
    if (same(server, server_base)) return nullptr;  // deleted here
    return core::fail(kEntryConflict);
  }
  return server;
}

// Keys and entries are borrowed from the value, which must outlive the result. One malformed entry
// refuses the whole collection, so a merge never drops entries it cannot identify.
core::Result<Refs> index_refs(const json& value, Id id_member) {
  Refs refs;
  if (!id_member) {
    if (!value.is_object()) return core::fail(kBadMailboxList);
    for (const auto& [key, entry] : value.items()) refs.emplace(key, &entry);
    return refs;
  }
  if (!value.is_array()) return core::fail(kBadList);
  for (const json& entry : value) {
    // For an entry that is not an object the iterator is only a placeholder; the next test rejects
    // such an entry before looking at it.
    const auto id = entry.is_object() ? entry.find(std::string(*id_member)) : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return core::fail(kNoId);
    // A second entry with the same id would make the choice between the two depend on their order,
    // so it is refused instead of overwritten.
    if (!refs.emplace(id->get_ref<const std::string&>(), &entry).second) return core::fail(kDuplicateId);
  }
  return refs;
}

// Null stands for absent, which is the form the decision function expects.
const json* find_in(const Refs& refs, std::string_view key) {
  const auto found = refs.find(key);
  return found == refs.end() ? nullptr : found->second;
}

// The shape follows the id member: an array where entries carry their own id, an object where the
// key is the member name.
json empty_collection(Id id_member) { return id_member ? json::array() : json::object(); }

// Rebuilds a collection from its chosen entries, ascending by key.
class Rebuilt {
 public:
  explicit Rebuilt(Id id_member) : value(empty_collection(id_member)) {}
  // In the array shape the key is not stored, as the entry already contains it. The ascending
  // order of arrays comes from the caller adding entries in key order.
  void add(std::string_view key, const json& entry) {
    if (value.is_array()) value.push_back(entry);
    else value.emplace(std::string(key), entry);
  }
  json value;
};

// All four inputs are indexed before anything is chosen, so a malformed base fails the merge even
// with `supplement`, where its entries are otherwise unused.
core::Result<Pair<json>> merge_collection(const json& device_base, const json& server_base, const json& device,
                                          const json& server, Id id_member, bool supplement) {
  Refs indexes[4];
  const json* values[4] = {&device_base, &server_base, &device, &server};
  for (int i = 0; i < 4; ++i) {
    auto refs = index_refs(*values[i], id_member);
    if (!refs) return core::fail(std::move(refs.error()));
    indexes[i] = std::move(*refs);
  }
  // A key found only in the bases is visited too, but both sides lack it and nothing is added for
  // it.
  std::set<std::string_view> keys;
  for (const Refs& refs : indexes)
    for (const auto& [key, _] : refs) keys.insert(key);

  Rebuilt for_device(id_member), for_server(id_member);
  for (std::string_view key : keys) {
    const json* bl = find_in(indexes[0], key);
    const json* br = find_in(indexes[1], key);
    const json* l = find_in(indexes[2], key);
    const json* r = find_in(indexes[3], key);
    // Each side prefers its own version and takes the other's only where it has none. Device {a:1,
    // b:2} and server {b:3, c:4} give the device {a:1, b:2, c:4} and the server {a:1, b:3, c:4}.
    if (supplement) {
      if (l || r) {
        for_device.add(key, l ? *l : *r);
        for_server.add(key, r ? *r : *l);
      }
      continue;
    }
    auto chosen = decide(bl, br, l, r);
    // One conflict abandons the whole collection; the entries rebuilt so far are discarded.
    if (!chosen) return core::fail(std::move(chosen.error()));
    // Leaving the key out of both results is how a deletion reaches the other side.
    if (!*chosen) continue;
    for_device.add(key, **chosen);
    for_server.add(key, **chosen);
  }
  return Pair<json>{std::move(for_device.value), std::move(for_server.value)};
}

// Null means the member is absent or the value is no object. A member holding JSON null is present
// and yields a pointer to it.
const json* member_of(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A collection member, or an empty collection of its shape where it is missing.
const json& collection_of(const json& credentials, std::string_view name, Id id_member, json& missing) {
  // A member that is present with the wrong shape, JSON null included, is returned as it is and
  // refused later by the indexing. The caller owns `missing` because a reference to it may be
  // returned; it must outlive the use of that reference.
  if (const json* member = member_of(credentials, name)) return *member;
  missing = empty_collection(id_member);
  return missing;
}

// How one credentials member is merged: without an id member it is an object keyed by name, with
// one an array keyed by that member. The label is put before the failure sentence.
struct Collection {
  std::string_view name;
  Id id_member;
  std::string_view label;
};

// The collections of the three-way merge whatever the switch says, and their labels.
constexpr Collection kAlwaysMerged[] = {
    {"accounts", std::nullopt, "Postfächer"},
    {"ui_preferences", std::nullopt, "KI-Analysen"},
    {"calendars", "id", "Kalenderverbindungen"},
};
// Merged as collections only without the switch.
constexpr Collection kMergedWithoutSwitch[] = {
    {"norvash_jobs", "idempotencyKey", "KI-Analysen"},
    {"address_book", "id", "Adressbuch"},
};
// Arrays merged as unions, without bases. An item removed on one side therefore returns as long as
// the other side still has it.
constexpr std::string_view kSets[] = {"knowledge_exclusions", "auto_summary_suppressed"};

// The array length is deduced, so lists of different sizes share this lookup. Null means the name
// is not in the list.
template <std::size_t N>
const Collection* collection_named(const Collection (&list)[N], std::string_view name) {
  for (const Collection& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

bool is_set(std::string_view name) { return std::find(std::begin(kSets), std::end(kSets), name) != std::end(kSets); }

// The three-way merge's set: the device's items, then the server's items not yet present,
// ordered by their compact JSON text.
json united_items(const json* device, const json* server) {
  std::vector<std::pair<std::string, const json*>> keyed;
  // Equal texts are equal values, so strings (nearly every item) are found by text; other
  // items are compared as values too, where -0.0 equals 0.0.
  std::set<std::string> texts;
  std::vector<const json*> others;
  // Device items are added unchecked, so duplicates within the device's own list survive. Server
  // items are checked against everything added before them, earlier server items included.
  const auto add = [&](const json& item, bool check) {
    std::string text(profile::canonical_json(item).view());
    if (check && texts.contains(text)) return;
    // A string can only equal a string, which the text lookup has settled. The scan is for the
    // rest: a device 0.0 and a server -0.0 have different texts but are equal values, so the
    // server's is skipped.
    if (check && !item.is_string())
      for (const json* other : others)
        if (same(*other, item)) return;
    texts.insert(text);
    if (!item.is_string()) others.push_back(&item);
    keyed.emplace_back(std::move(text), &item);
  };
  if (device && device->is_array())
    for (const json& item : *device) add(item, false);
  if (server && server->is_array())
    for (const json& item : *server) add(item, true);
  // The order is that of the texts, not of the values: 10 comes before 9. Sorting makes the result
  // independent of the order in which either side listed its items.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (const auto& [_, item] : keyed) out.push_back(*item);
  return out;
}

// The sign-in merge's set: the string items of both sides, each once, in byte order.
json united_strings(const json* device, const json* server) {
  // The set removes duplicates, also those within one side, and sorts: ["b","a"] and ["b","c"]
  // become ["a","b","c"]. A side that is missing or no array contributes nothing.
  std::set<std::string> texts;
  for (const json* side : {device, server})
    if (side && side->is_array())
      for (const json& item : *side)
        if (item.is_string()) texts.insert(item.get<std::string>());
  json out = json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// Yields, for example, "Termine: Doppelte Profilkennung.", telling the user which part of the
// profile failed.
std::string labelled(std::string_view label, const std::string& sentence) {
  return std::string(label) + ": " + sentence;
}

}  // namespace

bool same_json(const core::json::Value& a, const core::json::Value& b) { return same(a.get(), b.get()); }

core::Result<Entry> merge_entry(const Entry& device_base, const Entry& server_base, const Entry& device,
                                const Entry& server) {
  // Presence is that of the optional, not of its content: an entry holding JSON null counts as
  // present.
  const auto ref = [](const Entry& e) -> const json* { return e ? &e->get() : nullptr; };
  auto chosen = decide(ref(device_base), ref(server_base), ref(device), ref(server));
  if (!chosen) return core::fail(std::move(chosen.error()));
  if (!*chosen) return Entry();
  // The decision only points into the arguments, so the chosen value is copied for the caller.
  return Entry(core::json::Value(**chosen));
}

core::Result<Index> index_list(const core::json::Value& value, std::optional<std::string_view> id_member) {
  auto refs = index_refs(value.get(), id_member);
  if (!refs) return core::fail(std::move(refs.error()));
  Index index;
  // Keys and entries are copied here, so unlike the internal index the result may outlive the
  // value.
  for (const auto& [key, entry] : *refs) index.emplace(std::string(key), core::json::Value(*entry));
  return index;
}

core::Result<Pair<core::json::Value>> merge_list(const core::json::Value& device_base,
                                                 const core::json::Value& server_base,
                                                 const core::json::Value& device, const core::json::Value& server,
                                                 std::optional<std::string_view> id_member, bool supplement) {
  auto merged = merge_collection(device_base.get(), server_base.get(), device.get(), server.get(), id_member,
                                 supplement);
  if (!merged) return core::fail(std::move(merged.error()));
  return Pair<core::json::Value>{core::json::Value(std::move(merged->device)),
                                 core::json::Value(std::move(merged->server))};
}

// Must run after the merged `accounts` are in place, as it picks from them. A followed mailbox
// that the merge deleted is no longer found, and the first remaining one is taken.
void select_account(cloud::Snapshot& merged, const cloud::Snapshot& followed) {
  json& credentials = merged.credentials.get();
  if (!credentials.is_object()) return;
  json chosen = nullptr;
  const json* accounts = member_of(credentials, "accounts");
  if (accounts && accounts->is_object() && !accounts->empty()) {
    const json* account = member_of(followed.credentials.get(), "account");
    const json* email = account ? member_of(*account, "email") : nullptr;
    const json* match = nullptr;
    if (email && email->is_string())
      match = member_of(*accounts, core_state::mailbox_key(email->get_ref<const std::string&>()));
    // The library keeps object members sorted, so the first one has the smallest key. With no
    // mailboxes at all, null is written.
    chosen = match ? *match : accounts->begin().value();
  }
  credentials["account"] = std::move(chosen);
}

core::Result<Merged> merge_sync(const cloud::Snapshot& device_base, const cloud::Snapshot& server_base,
                                const cloud::Snapshot& device, const cloud::Snapshot& server, bool supplement) {
  const json& l = device.credentials.get();
  const json& r = server.credentials.get();
  if (!l.is_object() || !r.is_object()) return core::fail(kInvalidProfile);
  // A base without an object of credentials has none of the members.
  const json& bl = device_base.credentials.get();
  const json& br = server_base.credentials.get();

  // Every member of either side is set below and `account` at the end, so the results start
  // empty rather than as copies of the whole sides.
  Merged out{cloud::Snapshot(device.version, Value(json::object()), Value()),
             cloud::Snapshot(server.version, Value(json::object()), Value())};
  json& for_device = out.device.credentials.get();
  json& for_server = out.server.credentials.get();
  std::set<std::string> names;
  // Only names that one of the two sides has are visited; a name left only in the bases was
  // deleted on both sides and stays gone.
  for (const json* side : {&l, &r})
    for (const auto& [name, _] : side->items()) names.insert(name);

  for (const std::string& name : names) {
    if (name == "account") continue;
    const Collection* collection = collection_named(kAlwaysMerged, name);
    // With the switch, these two collections are not looked up and fall through to the branch
    // where each side keeps its own value.
    if (!collection && !supplement) collection = collection_named(kMergedWithoutSwitch, name);
    if (collection) {
      json missing[4];
      // A side without the member counts as an empty collection, so entries in its base read as
      // deleted there: if the device lacks `calendars` and the server's entries are unchanged,
      // they are removed from both. Each input needs its own slot in `missing`, as all four
      // references are in use at once.
      auto merged = merge_collection(collection_of(bl, name, collection->id_member, missing[0]),
                                     collection_of(br, name, collection->id_member, missing[1]),
                                     collection_of(l, name, collection->id_member, missing[2]),
                                     collection_of(r, name, collection->id_member, missing[3]), collection->id_member,
                                     supplement);
      if (!merged) return core::fail(labelled(collection->label, merged.error()));
      for_device[name] = std::move(merged->device);
      for_server[name] = std::move(merged->server);
    } else if (is_set(name)) {
      // Both results get the same union, with or without the switch.
      json united = united_items(member_of(l, name), member_of(r, name));
      for_device[name] = united;
      for_server[name] = std::move(united);
    } else if (supplement) {
      const json* mine = member_of(l, name);
      const json* theirs = member_of(r, name);
      // A name that only the other side has becomes null in this side's result instead of being
      // left out.
      for_device[name] = mine ? *mine : json();
      for_server[name] = theirs ? *theirs : json();
    } else {
      // Remaining settings are decided whole: two different edits inside one setting conflict even
      // when they touch different members of it.
      auto chosen = decide(member_of(bl, name), member_of(br, name), member_of(l, name), member_of(r, name));
      if (!chosen) return core::fail(kSettingConflict);
      // A setting deleted on one side is written as null to both results, not omitted.
      json value = *chosen ? **chosen : json();
      for_device[name] = value;
      for_server[name] = std::move(value);
    }
  }

  auto events = merge_collection(device_base.calendar.get(), server_base.calendar.get(), device.calendar.get(),
                                 server.calendar.get(), "id", supplement);
  if (!events) return core::fail(labelled("Termine", events.error()));
  out.device.calendar = core::json::Value(std::move(events->device));
  out.server.calendar = core::json::Value(std::move(events->server));

  // Each result follows the account its own side had selected, so the two may differ in `account`
  // even where all else is equal.
  select_account(out.device, device);
  select_account(out.server, server);
  return out;
}

core::Result<Merged> merge_snapshots(const cloud::Snapshot& device, const cloud::Snapshot& server) {
  const json& l = device.credentials.get();
  const json& r = server.credentials.get();
  if (!l.is_object() || !r.is_object()) return core::fail(kInvalidProfile);
  // The labels stay empty because failures of this merge are passed on without one.
  constexpr Collection kSupplemented[] = {
      {"accounts", std::nullopt, {}},       {"calendars", "id", {}},         {"address_book", "id", {}},
      {"norvash_jobs", "idempotencyKey", {}}, {"ui_preferences", std::nullopt, {}},
  };
  // Both results are the server's profile; the members set below are not copied first.
  Merged out{cloud::Snapshot(server.version, Value(json::object()), Value()),
             cloud::Snapshot(server.version, Value(json::object()), Value())};
  json& for_device = out.device.credentials.get();
  json& for_server = out.server.credentials.get();
  for (const auto& [name, value] : r.items()) {
    // Skipped names are filled in below. A setting that only the device has is dropped unless a
    // later step names it.
    if (name == "account" || is_set(name) || collection_named(kSupplemented, name)) continue;
    for_device[name] = value;
    for_server[name] = value;
  }
  for (const Collection& c : kSupplemented) {
    json missing[2];
    const json& mine = collection_of(l, c.name, c.id_member, missing[0]);
    const json& theirs = collection_of(r, c.name, c.id_member, missing[1]);
    // The two sides also serve as the bases: a supplementing merge only indexes those, so they
    // must be well formed but do not affect the result.
    auto merged = merge_collection(mine, theirs, mine, theirs, c.id_member, true);
    if (!merged) return core::fail(std::move(merged.error()));
    for_device[std::string(c.name)] = std::move(merged->device);
    for_server[std::string(c.name)] = std::move(merged->server);
  }
  // A server without its own assistant or knowledge settings takes the device's, so that
  // signing in does not replace them with nothing.
  for (const char* name : {"ai", "norvash", "managed_ai_examples"}) {
    const json* theirs = member_of(r, name);
    const json* mine = member_of(l, name);
    // The server's value stands unless it is absent or null. False, zero or an empty object counts
    // as a value and is kept.
    if ((theirs && !theirs->is_null()) || !mine) continue;
    for_device[name] = *mine;
    for_server[name] = *mine;
  }
  // Both sets are written even when neither side has them, then as empty arrays.
  for (std::string_view name : kSets) {
    json united = united_strings(member_of(l, name), member_of(r, name));
    for_device[std::string(name)] = united;
    for_server[std::string(name)] = std::move(united);
  }

  const json& mine = device.calendar.get();
  const json& theirs = server.calendar.get();
  auto events = merge_collection(mine, theirs, mine, theirs, "id", true);
  if (!events) return core::fail(std::move(events.error()));
  out.device.calendar = core::json::Value(std::move(events->device));
  out.server.calendar = core::json::Value(std::move(events->server));

  select_account(out.device, device);
  select_account(out.server, server);
  return out;
}

// Only mailboxes, calendar connections, contacts and events are checked. Differences in other
// members do not refuse the merge and are settled by the sign-in merge's rules.
core::Result<Merged> merge_without_base(const cloud::Snapshot& device, const cloud::Snapshot& server) {
  // Static because the lambda returns a reference to it. A missing collection reads as null and is
  // refused by the indexing, where the sign-in merge would take it as empty.
  static const json kNull;
  const auto member = [](const cloud::Snapshot& s, std::string_view name) -> const json& {
    const json* found = member_of(s.credentials.get(), name);
    return found ? *found : kNull;
  };
  struct Pairing {
    const json* device;
    const json* server;
    Id id_member;
  };
  const Pairing pairings[] = {
      {&member(device, "accounts"), &member(server, "accounts"), std::nullopt},
      {&member(device, "calendars"), &member(server, "calendars"), "id"},
      {&member(device, "address_book"), &member(server, "address_book"), "id"},
      {&device.calendar.get(), &server.calendar.get(), "id"},
  };
  std::vector<std::pair<Refs, Refs>> indexed;
  // All pairs are indexed before any entry is compared, so a malformed list is reported ahead of
  // differing versions.
  for (const Pairing& p : pairings) {
    auto mine = index_refs(*p.device, p.id_member);
    if (!mine) return core::fail(std::move(mine.error()));
    auto theirs = index_refs(*p.server, p.id_member);
    if (!theirs) return core::fail(std::move(theirs.error()));
    indexed.emplace_back(std::move(*mine), std::move(*theirs));
  }
  for (const auto& [mine, theirs] : indexed)
    for (const auto& [key, entry] : mine) {
      const json* other = find_in(theirs, key);
      // An entry on one side only is no obstacle, since supplementing adds it to the other. Only a
      // shared key with unequal entries would need a base to decide.
      if (other && !same(*entry, *other)) return core::fail(kNoBase);
    }
  return merge_snapshots(device, server);
}

bool same_profile(const cloud::Snapshot& a, const cloud::Snapshot& b) {
  if (a.version != b.version || !same(a.calendar.get(), b.calendar.get())) return false;
  const json& x = a.credentials.get();
  const json& y = b.credentials.get();
  if (!x.is_object() || !y.is_object()) return same(x, y);
  // Leaves `account` out of the count, so {account, ai} and {ai} both count 1 and can be equal. A
  // member holding null still counts and differs from an absent one.
  const auto counted = [](const json& o) { return o.size() - (o.contains("account") ? 1 : 0); };
  if (counted(x) != counted(y)) return false;
  for (const auto& [name, value] : x.items()) {
    if (name == "account") continue;
    const json* other = member_of(y, name);
    if (!other || !same(value, *other)) return false;
  }
  return true;
}

bool same_snapshot(const cloud::Snapshot& a, const cloud::Snapshot& b) {
  if (!same_profile(a, b)) return false;
  const json& x = a.credentials.get();
  const json& y = b.credentials.get();
  if (!x.is_object() || !y.is_object()) return true;  // compared whole above
  const json* mine = member_of(x, "account");
  const json* theirs = member_of(y, "account");
  // The pointer comparison covers both being absent, which the value comparison would call
  // different; an `account` on one side only gives false.
  return mine == theirs || same(mine, theirs);
}

}  // namespace cloud_merge
