/*
 * Records what commands leave behind and renders it as JSON that does not depend on timing. A tap
 * collects network bytes as events, and note() collects strings from arguments and answers; both
 * may run on other threads, so they share a mutex with settle(). settle() waits for quiet, runs
 * pending background work, takes the events and compares the data directory with the previous
 * call. Store files hold digests in place of names, so the collected strings are hashed as
 * candidates, and a match gives the row name needed to open sealed columns. Each settle() becomes
 * the baseline of the next.
 */
#include "golden.hpp"

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS

#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "net/tap.hpp"
#include "store/cache_file.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"
#include "vault/envelope.hpp"

namespace golden {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Inclusive limit for a candidate name: a string of 300 bytes is kept, one of 301 is dropped. Each
// candidate is hashed more than once, so long texts such as message bodies stay out.
constexpr std::size_t kMaxNameBytes = 300;

struct Event {
  std::uint64_t connection = 0;
  net::tap::Kind kind = net::tap::Kind::imap;
  bool sent = false;
  std::string bytes;
};

const char* kind_name(net::tap::Kind kind) {
  switch (kind) {
    case net::tap::Kind::imap:
      return "imap";
    case net::tap::Kind::smtp:
      return "smtp";
    case net::tap::Kind::http:
      return "http";
  }
  return "?";
}

// Dumps on one line, as the host's line protocol needs. Invalid UTF-8 becomes the replacement
// character; the default handler would throw instead.
std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Every short string of a value, and apart those under the member names a store's selection
// is made of.
struct Strings {
  std::set<std::string> all;
  std::set<std::string> folders;  // "folder" and "target" members
  std::set<std::string> queries;  // "query" members
};

// Array items inherit the member name of their array, so {"folder":["A","B"]} adds both A and B to
// the folders. Object members go by their own key, and a bare top-level string has an empty member
// name and lands in `all` alone.
void collect_strings(const json& value, std::string_view member, Strings& into) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxNameBytes) return;
    into.all.insert(text);
    if (member == "folder" || member == "target") into.folders.insert(text);
    if (member == "query") into.queries.insert(text);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) collect_strings(item, key, into);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_strings(item, member, into);
  }
}

// A column's value as JSON: blobs as the store's sealed rows opened where the row's name is
// known, else by size.
json blob_value(std::string_view blob, const std::optional<std::string>& row, const std::string& store_name,
                const std::string& key) {
  constexpr std::size_t kNonce = 12;
  // The blob is a 12-byte nonce followed by the sealed bytes. The store and row names go into the
  // opening too: store "s" and row "folder:INBOX" give "s:folder:INBOX". Without a 32-byte key or
  // a known row name only the size is reported.
  if (row && key.size() == 32 && blob.size() > kNonce) {
    auto plain = core::crypto::open(key, blob.substr(0, kNonce), blob.substr(kNonce), store_name + ":" + *row);
    if (plain) {
      // Parsing without exceptions: a plain text that is not JSON also falls back to the size.
      json parsed = json::parse(plain->view(), nullptr, false);
      if (!parsed.is_discarded()) return json{{"row", *row}, {"plain", std::move(parsed)}};
    }
  }
  return json{{"sealed", blob.size()}};
}

}  // namespace

// The mutex guards `events` and `strings`. The other maps are touched by settle() and store_rows()
// without it, so calls of settle() must not overlap.
struct Recorder::Impl {
  fs::path data_dir;
  std::mutex mutex;
  std::vector<Event> events;
  Strings strings;
  std::map<std::string, std::string> files;  // path -> what was seen last
  std::map<std::string, std::string> raw;    // path -> its mode and bytes then, for files but stores
  // The names tried so far, kept from one recording to the next.
  std::map<std::string, std::string> folders;    // name -> digest
  std::map<std::string, std::string> by_digest;  // digest -> folder name
  std::map<std::string, std::string> by_meta;    // digest -> meta name
  // The JSON text of each [folder, unread, query] combination already hashed, so later recordings
  // hash new ones alone.
  std::set<std::string> selections;
  // The password that opened the vault last: tried first, since each try costs a key
  // derivation and the vault keeps its password most of the time.
  std::string vault_password;
  // The opened text of each vault envelope on disk at the last recording: a save moves the
  // vault file to its backup, which then needs no key derivation of its own.
  std::map<std::string, std::string> opened;

  // The rows of one store file, each table in name order and its rows sorted by their text,
  // so that the order the rows were written in does not count.
  json store_rows(const fs::path& file, const std::string& key) {
    json out = json::object();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it must be closed as well;
      // closing null does nothing.
      sqlite3_close(db);
      return json{{"error", "cannot open"}};
    }
    const std::string store_name = file.stem().string();
    Strings seen;
    {
      // Works on a copy, so the tap and note() are not held up while names are hashed and tables
      // are read.
      std::lock_guard held(mutex);
      seen = strings;
    }
    // INBOX and the empty query are candidates even when no command has named them.
    seen.all.insert("INBOX");
    seen.folders.insert("INBOX");
    seen.queries.insert("");
    for (const std::string& name : seen.all) {
      if (folders.contains(name)) continue;
      // A name is tried in two roles: as the folder digest of message rows, and with "folder:" in
      // front as the name of a meta row.
      folders.emplace(name, mail_cache::hashed_name(name));
      by_digest.emplace(folders[name], name);
      const std::string meta = "folder:" + name;
      by_meta.emplace(mail_cache::hashed_name(meta), meta);
    }
    for (const char* fixed : {"format", "folders"}) by_meta.emplace(mail_cache::hashed_name(fixed), fixed);
    // The null entry stands for a selection without a "folder" member. With folders INBOX and
    // Archive and queries "" and "x" this makes 3 * 2 * 2 = 12 selections.
    std::vector<json> selection_folders{json(nullptr)};
    for (const std::string& name : seen.folders) selection_folders.emplace_back(name);
    for (const json& folder : selection_folders)
      for (bool unread : {false, true})
        for (const std::string& query : seen.queries) {
          if (!selections.insert(json::array({folder, unread, query}).dump()).second) continue;
          json payload = json{{"unreadOnly", unread}, {"query", query}};
          if (!folder.is_null()) payload["folder"] = folder;
          const std::string selection = mail_cache::store::Store::selection_key(payload);
          by_meta.emplace(mail_cache::hashed_name(selection), selection);
        }
    const auto& metas = by_meta;
    const auto& digests = by_digest;

    std::vector<std::string> tables;
    {
      sqlite3_stmt* list = nullptr;
      // If preparing fails, `list` stays null, the loop does not run and finalizing null does
      // nothing. The names are copied because SQLite's text is valid only until the next step.
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &list, nullptr);
      while (list && sqlite3_step(list) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
      sqlite3_finalize(list);
    }
    for (const std::string& table : tables) {
      sqlite3_stmt* select = nullptr;
      const std::string sql = "SELECT * FROM \"" + table + "\"";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
        out[table] = "cannot read";
        sqlite3_finalize(select);
        continue;
      }
      std::vector<std::string> rows;
      while (sqlite3_step(select) == SQLITE_ROW) {
        json row = json::object();
        const int columns = sqlite3_column_count(select);
        // Two passes over the columns: the first fills in the plain values, so that the second
        // finds name, folder, validity and uid whatever the column order.
        for (int c = 0; c < columns; ++c) {
          const std::string name = sqlite3_column_name(select, c);
          switch (sqlite3_column_type(select, c)) {
            case SQLITE_INTEGER:
              row[name] = sqlite3_column_int64(select, c);
              break;
            case SQLITE_NULL:
              row[name] = nullptr;
              break;
            case SQLITE_BLOB:
              // A placeholder, overwritten in the second pass.
              row[name] = std::string("<blob>");
              break;
            default:
              row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, c)));
          }
        }
        // Sealed columns, opened with the name of their row.
        for (int c = 0; c < columns; ++c) {
          if (sqlite3_column_type(select, c) != SQLITE_BLOB) continue;
          const std::string column = sqlite3_column_name(select, c);
          const std::string_view blob(static_cast<const char*>(sqlite3_column_blob(select, c)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(select, c)));
          std::optional<std::string> row_name;
          if (table == "meta" && row.contains("name") && row["name"].is_string()) {
            if (auto found = metas.find(row["name"].get<std::string>()); found != metas.end()) {
              row_name = found->second;
              // The leading # marks a name restored from its digest; a digest without a match
              // stays as stored.
              row["name"] = "#" + found->second;
            }
          } else if ((table == "messages" || table == "attachments") && row.contains("folder") &&
                     row["folder"].is_string()) {
            const auto found = digests.find(row["folder"].get<std::string>());
            if (found != digests.end() && row["validity"].is_number() && row["uid"].is_number()) {
              // The last part of the row name is the column for messages, so each sealed column
              // has its own name, and the part number for attachments: part 2 gives
              // "attachment:2".
              const std::string last =
                  table == "messages" ? column : "attachment:" + std::to_string(row.value("part", 0));
              row_name = mail_cache::store::row_name(found->second, row["validity"].get<std::uint32_t>(),
                                                     row["uid"].get<std::uint32_t>(), last);
            }
          }
          row[column] = blob_value(blob, row_name, store_name, key);
        }
        // Runs after the sealed columns, since each of them looks up the folder by its digest,
        // which this replaces.
        for (const char* digest_column : {"folder"}) {
          if (row.contains(digest_column) && row[digest_column].is_string()) {
            if (auto found = digests.find(row[digest_column].get<std::string>()); found != digests.end())
              row[digest_column] = "#" + found->second;
          }
        }
        rows.push_back(text_of(row));
      }
      sqlite3_finalize(select);
      std::sort(rows.begin(), rows.end());
      json listed = json::array();
      for (const std::string& row : rows) listed.push_back(json::parse(row));
      out[table] = std::move(listed);
    }
    sqlite3_close(db);
    return out;
  }
};

Recorder::Recorder(fs::path data_dir) : impl_(std::make_unique<Impl>()) {
  impl_->data_dir = std::move(data_dir);
  Impl* impl = impl_.get();
  // The tap keeps a plain pointer to Impl, whose address stays the same because it lives on the
  // heap. The bytes are copied, as the view need not outlast the call.
  net::tap::install([impl](std::uint64_t connection, net::tap::Kind kind, bool sent, std::string_view bytes) {
    std::lock_guard held(impl->mutex);
    impl->events.push_back(Event{connection, kind, sent, std::string(bytes)});
  });
}

// Replaces the tap before impl_ goes: members are destroyed after the destructor's body, so the
// old callback's pointer is still valid here.
Recorder::~Recorder() { net::tap::install({}); }

void Recorder::note(std::string_view json_text, bool arguments) {
  json value = json::parse(json_text, nullptr, false);
  // Text that is not JSON, such as empty arguments, adds nothing.
  if (value.is_discarded()) return;
  Strings found;
  collect_strings(value, {}, found);
  // An answer's strings name folders and rows at most, never a selection of the page.
  if (!arguments) {
    found.folders.clear();
    found.queries.clear();
  }
  std::lock_guard held(impl_->mutex);
  impl_->strings.all.merge(found.all);
  impl_->strings.folders.merge(found.folders);
  impl_->strings.queries.merge(found.queries);
}

// Runs on the caller's thread and does not wait for commands still owed an answer, so a request
// should follow the answers it wants recorded. Network events are taken before the files are read.
std::string Recorder::settle(const core_state::AppState& state, std::string_view request_text) {
  const json request = json::parse(request_text, nullptr, false);
  std::vector<std::string> passwords;
  if (request.is_object() && request.contains("passwords") && request["passwords"].is_array())
    for (const json& item : request["passwords"])
      if (item.is_string()) passwords.push_back(item.get<std::string>());

  const fs::path caches = impl_->data_dir / mail_cache::kCacheDirectory;
  const auto stores = [&] {
    std::vector<fs::path> found;
    std::error_code error;
    // The error_code forms keep a missing cache directory from throwing; it counts as no stores.
    for (fs::directory_iterator it(caches, error), end; !error && it != end; it.increment(error))
      if (it->path().extension() == ".sqlite3") found.push_back(it->path());
    return found;
  };
  // Quiet: no body prefetch pending or running for any store.
  const auto prefetch_quiet = [&] {
    for (const fs::path& store : stores()) {
      const fs::path key = fs::path(store).replace_extension(".cache");
      // A store's prefetch entry goes by its path with .cache in place of .sqlite3. Both an entry
      // and running work count as busy, and the wait has no time limit.
      while (mail_cache::prefetch::testing::has_entry(key) ||
             !mail_cache::prefetch::testing::wait_until_idle(key, std::chrono::milliseconds(100)))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  prefetch_quiet();
  if (app::background_has_work(state)) {
    app::background_step()(state);
    // The step can itself set off a prefetch, whose traffic and rows belong to this recording.
    prefetch_quiet();
  }

  json exchanges = json::array();
  {
    std::vector<Event> taken;
    {
      std::lock_guard held(impl_->mutex);
      // The swap keeps the lock short; events that arrive later go to the next recording.
      taken.swap(impl_->events);
    }
    // Keeps connections in the order of their first event; the map alone would sort them by
    // number.
    std::vector<std::uint64_t> order;
    std::map<std::uint64_t, json> by_connection;
    for (Event& event : taken) {
      auto [entry, added] = by_connection.try_emplace(event.connection);
      if (added) {
        order.push_back(event.connection);
        entry->second = json{{"kind", kind_name(event.kind)}, {"events", json::array()}};
      }
      json& list = entry->second["events"];
      // The pieces the bytes came in depend on timing; only the direction changes count.
      if (!list.empty() && list.back()["sent"].get<bool>() == event.sent) {
        // Sent "A", sent "B", received "C" becomes two entries, "AB" and "C".
        list.back()["bytes"].get_ref<std::string&>() += event.bytes;
      } else {
        list.push_back(json{{"sent", event.sent}, {"bytes", std::move(event.bytes)}});
      }
    }
    for (std::uint64_t connection : order) {
      json& item = by_connection[connection];
      // Encoded only once the pieces are joined, since base64 of separate pieces does not
      // concatenate. The raw bytes need not be UTF-8, which a JSON dump expects.
      for (json& event : item["events"])
        event["bytes"] = core::crypto::base64_encode(event["bytes"].get_ref<const std::string&>());
      item["connection"] = connection;
      exchanges.push_back(std::move(item));
    }
  }

  std::string store_key;
  {
    // The vault is locked only while the key is copied, not during the file walk. A closed vault
    // leaves the key empty, and sealed columns then show as sizes.
    auto guard = state.vault.lock();
    if (guard && **guard) store_key = std::string((**guard)->data.mail_cache_key.view());
  }
  if (auto key = core::crypto::base64_decode(store_key)) store_key = *key;
  else store_key.clear();

  std::map<std::string, std::string> now;
  // `now` has the text of every file seen, `described` only those rendered in this call. A file
  // skipped as unchanged has equal text in `files`, so its missing description is never asked for.
  std::map<std::string, json> described;
  std::error_code error;
  for (fs::recursive_directory_iterator it(impl_->data_dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // SQLite's own side files come and go with its connections; the lock file holds nothing.
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
    const std::string relative = fs::relative(path, impl_->data_dir).string();
    if (relative == app::kLockFile) continue;
    json item = json{{"path", relative}};
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      char mode[8];
      // Keeps the permission bits and drops the file type: 0100600 gives "0600".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      item["mode"] = mode;
    }
    std::string seen;
    if (path.extension() == ".sqlite3") {
      // Read anew each time: recent rows can sit in the -wal file while the store file's own bytes
      // stay the same.
      item["rows"] = impl_->store_rows(path, store_key);
      seen = text_of(item);
    } else {
      const auto bytes = read_all(path);
      if (!bytes) continue;
      // Opening the vault costs a key derivation: an unchanged file is not opened again.
      const std::string stamp = item.value("mode", std::string()) + "\n" + *bytes;
      // The check of `files` matters for a file that was removed and came back with the same
      // bytes: it must be described again to be reported as added.
      if (auto before = impl_->raw.find(relative); before != impl_->raw.end() && before->second == stamp &&
          impl_->files.contains(relative)) {
        now.emplace(relative, impl_->files[relative]);
        continue;
      }
      impl_->raw[relative] = stamp;
      item["size"] = bytes->size();
      if (core::is_valid_utf8(*bytes)) item["text"] = *bytes;
      else item["base64"] = core::crypto::base64_encode(*bytes);
      if (name == vault::kVaultFile || name == "credentials.bak") {
        if (auto known = impl_->opened.find(*bytes); known != impl_->opened.end()) {
          item["plain"] = known->second;
        } else {
          // Points into `passwords`, which does not change meanwhile. With "a" and "b" given and
          // "b" the last that worked, "b" is tried first.
          std::vector<const std::string*> order;
          for (const std::string& password : passwords)
            if (password == impl_->vault_password) order.insert(order.begin(), &password);
            else order.push_back(&password);
          for (const std::string* password : order) {
            // If no password fits, the file is still reported, just without "plain".
            auto plain = vault::open_envelope(*bytes, *password);
            if (plain) {
              item["plain"] = std::string(plain->view());
              impl_->vault_password = *password;
              impl_->opened.emplace(*bytes, std::string(plain->view()));
              break;
            }
          }
        }
      }
      seen = text_of(item);
    }
    now.emplace(relative, seen);
    described.emplace(relative, std::move(item));
  }
  json files = json::array();
  // The union of old and new paths, sorted, so the answer does not depend on the order in which
  // the directory lists its files.
  std::set<std::string> paths;
  for (const auto& [path, seen] : now) paths.insert(path);
  for (const auto& [path, seen] : impl_->files) paths.insert(path);
  for (const std::string& path : paths) {
    const auto before = impl_->files.find(path);
    const auto after = now.find(path);
    if (after == now.end()) {
      files.push_back(json{{"path", path}, {"change", "removed"}});
    } else if (before == impl_->files.end() || before->second != after->second) {
      json item = std::move(described[path]);
      item["change"] = before == impl_->files.end() ? "added" : "changed";
      files.push_back(std::move(item));
    }
  }
  // The new baseline. It starts out empty, so the first recording reports every file it finds as
  // added.
  impl_->files = std::move(now);
  // Only the envelopes still on disk stay opened.
  std::set<std::string> on_disk;
  // `raw` also keeps entries of files since removed, hence the check against `files`.
  for (const auto& [relative, stamp] : impl_->raw) {
    const std::string name = fs::path(relative).filename().string();
    if ((name == vault::kVaultFile || name == "credentials.bak") && impl_->files.contains(relative))
      on_disk.insert(stamp.substr(stamp.find('\n') + 1));
  }
  std::erase_if(impl_->opened, [&](const auto& entry) { return !on_disk.contains(entry.first); });
  return text_of(json{{"exchanges", std::move(exchanges)}, {"files", std::move(files)}});
}

}  // namespace golden

#else

namespace golden {
// Without the test seams nothing is recorded. Impl must still be a complete type where the
// constructor and destructor are defined, because of the unique_ptr.
struct Recorder::Impl {};
Recorder::Recorder(std::filesystem::path) {}
Recorder::~Recorder() = default;
void Recorder::note(std::string_view, bool) {}
// JSON null, so that a line built around the answer stays valid JSON.
std::string Recorder::settle(const core_state::AppState&, std::string_view) { return "null"; }
}  // namespace golden

#endif
