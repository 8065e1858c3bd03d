// The account store with many messages in one folder: offline first page, a deep page, a
// stored message, and recording a list page, each beside a plain SQLite query that reads or
// writes the same rows without sealing; then the store's share of a warm refresh of the first
// page in a folder of N messages beside the same in one of 3,000. Run from a Release build:
//   bench_mail_store [--messages N] [--runs R]
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/mail_cache.hpp"
#include "store/prefetch.hpp"
#include "store/store.hpp"
#include "support/store_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The ids built here are this value, a colon and a uid, such as 1700000000:150, and the plain
// queries bind it as ?2, so both sides address the same rows.
constexpr std::uint32_t kValidity = 1'700'000'000;
constexpr const char* kFolder = "INBOX";

// Takes a copy, so the caller's samples keep their order. It needs at least one value; 21 values
// give index 10, the true middle, while an even count gives the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `after` runs untimed after each step (undoing what the step wrote).
double median_ms(int runs, const std::function<void(int)>& step, const std::function<void()>& after = {}) {
  step(-1);  // warm caches
  // The warm-up pass is undone as well, so the first timed step starts from the same rows as the
  // later ones.
  if (after) after();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step(i);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (after) after();
  }
  return median(times);
}

// Turns a failed step into an exception, which main prints before exiting with 1, so a step that
// did not do its work cannot enter the medians as a fast one.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Repeatable filler: the same seed gives the same words, through a generator that wraps at 32 bits
// and picks by its upper bits, since the low ones repeat quickly. Whole words are appended until
// the size is reached, so the result can run over: 40 asked gives 40 to 49 bytes.
std::string text(std::size_t bytes, std::uint32_t seed) {
  static const char* words[] = {"Angebot", "Termin", "Rechnung", "Projekt", "bitte", "danke", "Grüße",
                                "Lieferung", "Vertrag", "und", "für", "über", "nächste", "Woche", "Bericht"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    out += words[(seed >> 16) % 15];
    out += ' ';
  }
  return out;
}

// A list message as the executor answers it.
json preview(std::uint32_t uid) {
  const std::string n = std::to_string(uid);
  // All that varies comes from the uid, so building a message twice gives equal records, which the
  // unchanged-page measurement needs. Uids divisible by 50 are unread, two in any 100 consecutive
  // ones.
  return {{"id", std::to_string(kValidity) + ":" + n},
          {"folder", kFolder},
          {"subject", text(40, uid)},
          {"from", {{"name", "Absender " + std::to_string(uid % 97)}, {"address", "absender@example.test"}}},
          {"to", json::array({{{"name", "Ada"}, {"address", "ada@example.test"}}})},
          {"cc", json::array()},
          {"replyTo", json::array()},
          {"date", "2025-01-05T10:00:00+01:00"},
          {"messageId", "<bench" + n + "@example.test>"},
          {"inReplyTo", nullptr},
          {"references", json::array()},
          {"attachments", json::array()},
          {"body", text(600, uid)},
          {"read", uid % 50 != 0},  // mostly read, as in a real inbox
          {"starred", false}};
}

// The full record "get" answers.
json full(std::uint32_t uid) {
  json m = preview(uid);
  // The seed is the preview's, so this longer body begins with the very text the preview carries.
  m["body"] = text(3'000, uid);
  m["bodyHtml"] = nullptr;
  m["stableId"] = std::string(64, 'a');
  m["calendar"] = {{"items", json::array()}, {"issues", json::array()}};
  return m;
}

// Builds the page newest first, from hi down to hi - count + 1: 50,100 and 100 give 50,100 to
// 50,001. The count must not exceed hi, as the unsigned subtraction would wrap. A null `all`
// leaves the last argument null too, instead of an empty array.
json page_answer(std::uint32_t hi, std::uint32_t count, const json& all) {
  json messages = json::array();
  for (std::uint32_t uid = hi; uid > hi - count; --uid) messages.push_back(preview(uid));
  return qv_test::list_page(kValidity, std::move(messages), nullptr, all, all.is_null() ? json() : json::array());
}

// The plain side: the same file, no key, no unsealing.
class Plain {
 public:
  explicit Plain(const std::filesystem::path& file) : file_(file.string()) { connect(); }
  // SQLite refuses to close a connection that still has open statements, so the query methods
  // finalize theirs before returning.
  ~Plain() { sqlite3_close(db_); }
  // Also called inside a timed step: a new connection starts with an empty page cache and reads
  // the schema again, which is what the "plain with connect" figure adds.
  void connect() {
    if (db_) sqlite3_close(db_);
    // Without the create flag a missing file is an error, not a new empty database, so the store
    // has to have made the file first. NOMUTEX is enough because one thread at a time uses this
    // connection.
    check(sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
          "open");
    // The store opens the same file through its own connections, so a lock is waited for, up to
    // five seconds, before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // This setting belongs to the connection and has to be repeated after each open. It makes a
    // plain commit wait for the disk.
    exec("PRAGMA synchronous=FULL;");
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  // The rows of one page and the folder count, blobs copied out: with the statements the store
  // runs (`literal` false) or with the single statements of the plain description, whose
  // `(?=0 OR is_read=0)` forms walk the key order and read each row's flags behind its body.
  std::size_t page(const std::string& digest, std::int64_t bound, int limit, bool unread = false,
                   bool literal = false) {
    // All three forms take the same four bindings; `?4=?4` is there only to keep the parameter in
    // use where the unread choice is already in the text. INDEXED BY makes preparing fail if that
    // index cannot serve the query, so a slower plan cannot slip in unnoticed.
    const char* walk =
        literal ? "SELECT uid,preview,is_read,starred FROM messages WHERE folder=?1 AND validity=?2 AND uid<?3 "
                  "AND (?4=0 OR is_read=0) ORDER BY uid DESC"
        : unread ? "SELECT uid,preview,is_read,starred FROM messages INDEXED BY unread_messages "
                   "WHERE folder=?1 AND is_read=0 AND uid<?3 AND validity=?2 AND ?4=?4 ORDER BY uid DESC"
                 : "SELECT uid,preview,is_read,starred FROM messages WHERE folder=?1 AND validity=?2 AND uid<?3 "
                   "AND ?4=?4 ORDER BY uid DESC";
    // The unread form counts the folder's unread rows through the index, whatever their validity,
    // then subtracts those of lower and higher validity. The unary plus keeps is_read from being
    // used for an index search. With 50,000 filled messages under one validity that is 1,000 - 0 -
    // 0. `0*?3` only keeps the third binding valid.
    const char* count =
        literal ? "SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity=?2 AND (?3=0 OR is_read=0)"
        : unread ? "SELECT (SELECT COUNT(*) FROM messages INDEXED BY unread_messages WHERE folder=?1 AND is_read=0)"
                   " - (SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity<?2 AND +is_read=0)"
                   " - (SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity>?2 AND +is_read=0) + 0*?3"
                 : "SELECT COUNT(*) FROM messages WHERE folder=?1 AND validity=?2 AND ?3=?3";
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, walk, -1, &s, nullptr) == SQLITE_OK, "prepare walk");
    sqlite3_bind_text(s, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, kValidity);
    sqlite3_bind_int64(s, 3, bound);
    sqlite3_bind_int64(s, 4, unread ? 1 : 0);
    std::size_t bytes = 0;
    // The statements have no LIMIT, so this loop ends the walk. Its bound is inclusive: a limit of
    // 100 reads up to 101 rows, one past the page. Testing n first avoids stepping to a further
    // row.
    for (int n = 0; n <= limit && sqlite3_step(s) == SQLITE_ROW; ++n) {
      // SQLite's blob pointer holds only until the next step or finalize, so the bytes are copied
      // while the row is current, and the copying is part of the measured work.
      std::vector<unsigned char> blob(static_cast<const unsigned char*>(sqlite3_column_blob(s, 1)),
                                      static_cast<const unsigned char*>(sqlite3_column_blob(s, 1)) +
                                          sqlite3_column_bytes(s, 1));
      bytes += blob.size();
    }
    sqlite3_finalize(s);
    check(sqlite3_prepare_v2(db_, count, -1, &s, nullptr) == SQLITE_OK, "prepare count");
    sqlite3_bind_text(s, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, kValidity);
    sqlite3_bind_int64(s, 3, unread ? 1 : 0);
    // A count without GROUP BY yields one row even when it is zero, so anything else is an error.
    // The step itself does the counting; the number is not needed.
    check(sqlite3_step(s) == SQLITE_ROW, "count");
    sqlite3_finalize(s);
    return bytes;
  }
  // Reads one row by its full key. A row whose body is NULL does not match and fails the check, so
  // the message must have been recorded with "get" beforehand.
  std::size_t body(const std::string& digest, std::uint32_t uid) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT body,is_read,starred,saved_at FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3 "
                       "AND body IS NOT NULL",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, kValidity);
    sqlite3_bind_int64(s, 3, uid);
    check(sqlite3_step(s) == SQLITE_ROW, "body");
    std::vector<unsigned char> blob(static_cast<const unsigned char*>(sqlite3_column_blob(s, 0)),
                                    static_cast<const unsigned char*>(sqlite3_column_blob(s, 0)) + sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    return blob.size();
  }
  // 100 rows of the given blob size written in one transaction.
  void insert_page(const std::string& digest, std::uint32_t hi, int count, std::size_t blob_bytes) {
    // The content is arbitrary because the plain side never interprets it; only its size has to
    // match a sealed preview.
    const std::vector<unsigned char> blob(blob_bytes, 0x42);
    // One transaction means one synced commit for the whole page. Without it each row would
    // commit, and wait for the disk, separately.
    exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    // The values are positional and depend on the table's column order. On a conflict only the
    // preview changes, so a stored body and flags survive.
    sqlite3_prepare_v2(db_,
                       "INSERT INTO messages VALUES (?1,?2,?3,?4,NULL,0,0,1) ON CONFLICT(folder,validity,uid) DO UPDATE "
                       "SET preview=excluded.preview",
                       -1, &s, nullptr);
    for (int i = 0; i < count; ++i) {
      // A statement that has been stepped must be reset before it accepts new bindings; on the
      // first round this does nothing.
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, kValidity);
      sqlite3_bind_int64(s, 3, hi - i);
      sqlite3_bind_blob(s, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(s) == SQLITE_DONE, "insert");
    }
    sqlite3_finalize(s);
    exec("COMMIT");
  }
  // Deletes by uid alone, in every folder and validity, so it undoes a recording only if the added
  // messages lie above all those to be kept.
  void remove_above(std::uint32_t uid) {
    const std::string sql = "DELETE FROM messages WHERE uid>" + std::to_string(uid);
    exec(sql.c_str());
  }

 private:
  std::string file_;
  sqlite3* db_ = nullptr;
};

// Previews in pages of 1,000, then every message's full record.
void fill(const qv_test::StoreAccount& account, std::uint32_t messages) {
  auto store = account.open();
  // A single transaction spans both loops and is committed once at the end.
  auto transaction = store.begin();
  check(bool(transaction), "begin");
  // The step is capped at hi because an unsigned hi would otherwise wrap past zero. For 2,500
  // messages hi goes 2,500, 1,500, 500, 0, with pages of 1,000, 1,000 and 500.
  for (std::uint32_t hi = messages; hi > 0; hi -= std::min<std::uint32_t>(hi, 1000)) {
    json answer = page_answer(hi, std::min<std::uint32_t>(hi, 1000), nullptr);
    // page_answer leaves the total null; each page has to state the size of the whole folder, not
    // its own.
    answer["total"] = messages;
    check(bool(store.record("list", {{"folder", kFolder}}, answer)), "record list");
  }
  for (std::uint32_t uid = 1; uid <= messages; ++uid)
    check(bool(store.record("get", {{"folder", kFolder}, {"id", std::to_string(kValidity) + ":" + std::to_string(uid)}},
                            full(uid))),
          "record get");
  check(bool(transaction->commit()), "commit");
}

// The store's share of a warm refresh of a folder's first page, as the request path does it:
// the lookup of the page's stored previews, the recording of the answer the executor builds
// from them (with the folder's complete UID set), and the prefetch's scheduling of the rows the
// recording found without a body.
class Refresh {
 public:
  Refresh(const qv_test::StoreAccount& account, std::uint32_t messages) : account_(account) {
    // The 100 newest uids, such as 50,000 down to 49,901. At least 100 messages are needed, or the
    // unsigned bound wraps.
    for (std::uint32_t uid = messages; uid > messages - 100; --uid) page_.push_back(uid);
    json all = json::array();
    // The complete UID set grows with the folder while the page stays at 100, which is what
    // comparing two folder sizes brings out. It is built here once, outside the timed parts.
    for (std::uint32_t uid = messages; uid >= 1; --uid) all.push_back(uid);
    answer_ = qv_test::list_page(kValidity, json::array(), messages, all, json::array());
  }
  // The whole share and the recording alone, in milliseconds of wall time and of this thread's
  // processor time (which leaves out waiting for the disk's synced commit); building the answer
  // in between is the executor's work and is not counted.
  struct Times {
    double all, record, all_cpu, record_cpu;
  };
  Times once() {
    const auto start = Clock::now();
    const double start_cpu = cpu_ms();
    const auto known = mail_cache::known_messages(account_.state, kFolder, kValidity, page_);
    const auto looked_up = Clock::now();
    const double looked_up_cpu = cpu_ms();
    // A lookup that found fewer messages would leave less to record and make the refresh look
    // faster than it is.
    check(known.size() == page_.size(), "the lookup knew " + std::to_string(known.size()) + " messages");
    json messages = json::array();
    for (const auto& [uid, preview] : known) {
      json row = preview.record.get();
      // The flags come from the lookup's own fields and overwrite those inside the stored record,
      // so the answer carries the flags the store currently holds.
      row["read"] = preview.read;
      row["starred"] = preview.starred;
      messages.push_back(std::move(row));
    }
    // Only the messages are replaced; total and UID set stay as constructed, so repeated calls
    // present the same unchanged folder.
    answer_["messages"] = std::move(messages);
    const auto recording = Clock::now();
    const double recording_cpu = cpu_ms();
    mail_cache::WithoutBody without_body;
    check(bool(mail_cache::record_live(account_.state, account_.account, "list", {{"folder", kFolder}}, answer_,
                                       &without_body)),
          "record_live");
    const auto recorded = Clock::now();
    const double recorded_cpu = cpu_ms();
    // The ids may be used only once record_live has marked them as known; an empty list alone
    // would not tell "none lacking" from "not determined".
    check(without_body.known, "the recording knew no rows without a body");
    mail_cache::prefetch::schedule_without_body(account_.state, account_.account, kFolder, without_body.ids);
    const auto end = Clock::now();
    const double end_cpu = cpu_ms();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The gap between looked_up and recording is left out. With a lookup of 2 ms, a recording of 5
    // and scheduling of 1, `all` is 8 and `record` is 5, so the second is contained in the first.
    return {ms(looked_up - start) + ms(end - recording), ms(recorded - recording),
            (looked_up_cpu - start_cpu) + (end_cpu - recording_cpu), recorded_cpu - recording_cpu};
  }

 private:
  // Counts the calling thread only, so work done on other threads does not appear. 2 s and 500,000
  // ns give 2,000.5 ms.
  static double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  }
 private:
  // Held by reference, so the account has to outlive this object.
  const qv_test::StoreAccount& account_;
  std::vector<std::uint32_t> page_;
  json answer_;
};

int run(std::uint32_t messages, int runs) {
  // Declared first and so destroyed last, after the accounts and connections that use files in it.
  qv_test::TempDir dir;
  qv_test::StoreAccount account(dir / "data");
  // The folder column holds the hashed name, so the plain queries bind this digest in place of
  // "INBOX".
  const std::string digest = mail_cache::hashed_name(kFolder);

  const auto fill_start = Clock::now();
  fill(account, messages);
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();

  Plain plain(account.store_file());
  // Moves the write-ahead log into the main file and empties it. Without this the size taken next
  // could miss rows still in the log.
  plain.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  const auto file_bytes = std::filesystem::file_size(account.store_file());

  // An error, a null or any other non-object answer stops the run, so a miss cannot be timed as a
  // quick read.
  const auto cached = [&](const json& payload) {
    auto answer = mail_cache::cached(account.state, core::json::Value(payload));
    check(answer && answer->get().is_object(), answer ? "cached: null" : answer.error());
  };
  const json first_page = {{"kind", "list"}, {"folder", kFolder}};
  // The cursor corresponds to the plain side's bound of 150, which is exclusive: that page starts
  // at uid 149, near the oldest end of the folder.
  const json deep_page = {{"kind", "list"}, {"folder", kFolder}, {"cursor", std::to_string(kValidity) + ":150"}};
  const std::uint32_t opened = messages / 2;
  const json get = {{"kind", "get"}, {"folder", kFolder}, {"id", std::to_string(kValidity) + ":" + std::to_string(opened)}};

  const double first_store = median_ms(runs, [&](int) { cached(first_page); });
  // 2^32 lies above every 32-bit uid, so the walk starts at the newest message.
  const double first_plain = median_ms(runs, [&](int) { plain.page(digest, std::int64_t{1} << 32, 100); });
  const double first_plain_open = median_ms(runs, [&](int) {
    plain.connect();
    plain.page(digest, std::int64_t{1} << 32, 100);
  });
  // With one message in 50 unread, a page of 100 reaches far down: in a folder of 50,000 it spans
  // uids 50,000 to 45,050.
  const json unread_page = {{"kind", "list"}, {"folder", kFolder}, {"unreadOnly", true}};
  const double unread_store = median_ms(runs, [&](int) { cached(unread_page); });
  const double unread_plain = median_ms(runs, [&](int) { plain.page(digest, std::int64_t{1} << 32, 100, true); });
  const double unread_literal =
      median_ms(runs, [&](int) { plain.page(digest, std::int64_t{1} << 32, 100, true, true); });
  const double first_literal = median_ms(runs, [&](int) { plain.page(digest, std::int64_t{1} << 32, 100, false, true); });
  const double deep_store = median_ms(runs, [&](int) { cached(deep_page); });
  const double deep_plain = median_ms(runs, [&](int) { plain.page(digest, 150, 100); });
  const double get_store = median_ms(runs, [&](int) { cached(get); });
  const double get_plain = median_ms(runs, [&](int) { plain.body(digest, opened); });

  // A warm refresh here and in a folder of 3,000 messages, in turns.
  constexpr std::uint32_t kSmall = 3'000;
  qv_test::StoreAccount small(dir / "small");
  fill(small, kSmall);
  Refresh refresh_large(account, messages), refresh_small(small, kSmall);
  // The fill passed no UID set, so these are the first recordings to carry one. Their times are
  // dropped, leaving the repeated, unchanged refresh to be measured.
  refresh_large.once();
  refresh_small.once();
  std::vector<double> large_all, large_record, small_all, small_record;
  std::vector<double> large_cpu, large_record_cpu, small_cpu, small_record_cpu;
  // Alternating the two folders spreads a slow spell of the machine over both, which keeps the
  // ratio meaningful.
  for (int i = 0; i < runs; ++i) {
    const auto l = refresh_large.once();
    const auto s = refresh_small.once();
    large_all.push_back(l.all);
    large_record.push_back(l.record);
    small_all.push_back(s.all);
    small_record.push_back(s.record);
    large_cpu.push_back(l.all_cpu);
    large_record_cpu.push_back(l.record_cpu);
    small_cpu.push_back(s.all_cpu);
    small_record_cpu.push_back(s.record_cpu);
  }

  // Recording: a page of 100 new messages above the folder's, as Store::record in a transaction
  // and as the whole recording step of a live list (with the folder's complete UID set).
  std::size_t preview_bytes = 0;
  {
    auto store = account.open();
    // One preview is sealed just to learn its stored size, so that insert_page writes blobs as
    // large as the store's.
    auto sealed = store.seal(mail_cache::store::row_name(kFolder, kValidity, 1, "preview"), preview(1));
    check(bool(sealed), "seal");
    preview_bytes = sealed->size();
  }
  const std::uint32_t next_hi = messages + 100;
  // Works because the recorded page takes uids messages + 1 to messages + 100. As the `after` step
  // it stays untimed and makes each run insert new rows instead of updating old ones.
  const auto undo = [&] { plain.remove_above(messages); };
  const double record_store = median_ms(runs, [&](int) {
    auto store = account.open();
    auto transaction = store.begin();
    // The operands run left to right, so the commit comes after the recording and is skipped if
    // that failed.
    check(store.record("list", {{"folder", kFolder}}, page_answer(next_hi, 100, nullptr)) && transaction &&
              transaction->commit(),
          "record page");
  }, undo);
  const double record_plain = median_ms(runs, [&](int) { plain.insert_page(digest, next_hi, 100, preview_bytes); }, undo);
  json all = json::array();
  // Includes the 100 new uids, so the set agrees with the page: 50,100 entries for a folder of
  // 50,000.
  for (std::uint32_t uid = next_hi; uid >= 1; --uid) all.push_back(uid);
  const json live_answer = page_answer(next_hi, 100, all);
  const double record_live_new = median_ms(runs, [&](int) {
    check(bool(mail_cache::record_live(account.state, account.account, "list", {{"folder", kFolder}}, live_answer)),
          "record_live");
  }, undo);
  // The same page again: nothing changed, so nothing is rewritten.
  check(bool(mail_cache::record_live(account.state, account.account, "list", {{"folder", kFolder}}, live_answer)),
        "record_live");
  // No undo here: it would delete the page and turn each run into a new-page recording. The
  // untimed call just before puts back the rows that the last undo removed.
  const double record_live_same = median_ms(runs, [&](int) {
    check(bool(mail_cache::record_live(account.state, account.account, "list", {{"folder", kFolder}}, live_answer)),
          "record_live");
  });

  std::printf("messages %u (previews and bodies), runs %d, fill %.1f s\n", messages, runs, fill_s);
  std::printf("store file %.0f bytes per message (preview blob %zu bytes)\n",
              static_cast<double>(file_bytes) / messages, preview_bytes);
  std::printf("first page:   store %7.2f ms | plain %6.2f ms (ratio %.2f) | plain with connect %6.2f ms (ratio %.2f)\n",
              first_store, first_plain, first_store / first_plain, first_plain_open, first_store / first_plain_open);
  std::printf("unread page:  store %7.2f ms | plain %6.2f ms (ratio %.2f)\n", unread_store, unread_plain,
              unread_store / unread_plain);
  std::printf("plain with the single (?=0 OR is_read=0) statements: first page %.2f ms, unread page %.2f ms\n",
              first_literal, unread_literal);
  std::printf("deep page:    store %7.2f ms | plain %6.2f ms (ratio %.2f)\n", deep_store, deep_plain,
              deep_store / deep_plain);
  std::printf("stored get:   store %7.2f ms | plain %6.2f ms (ratio %.2f)\n", get_store, get_plain, get_store / get_plain);
  std::printf("record page:  store %7.2f ms | plain %6.2f ms (ratio %.2f)\n", record_store, record_plain,
              record_store / record_plain);
  std::printf("record_live with %zu UIDs: new page %7.2f ms, unchanged page %7.2f ms\n", all.size(), record_live_new,
              record_live_same);
  // The goal is judged on the wall time of the whole share, not of the recording alone: 6.3 ms
  // against 6.0 ms is 1.05 and met.
  std::printf("warm refresh, store's share: %u messages %6.2f ms (recording %6.2f ms) | %u messages %6.2f ms "
              "(recording %6.2f ms) | ratio %.2f (recording %.2f; goal 1.10: %s)\n",
              messages, median(large_all), median(large_record), kSmall, median(small_all), median(small_record),
              median(large_all) / median(small_all), median(large_record) / median(small_record),
              median(large_all) / median(small_all) <= 1.10 ? "met" : "missed");
  std::printf("the same in processor time:  %u messages %6.2f ms (recording %6.2f ms) | %u messages %6.2f ms "
              "(recording %6.2f ms) | ratio %.2f (recording %.2f)\n",
              messages, median(large_cpu), median(large_record_cpu), kSmall, median(small_cpu),
              median(small_record_cpu), median(large_cpu) / median(small_cpu),
              median(large_record_cpu) / median(small_record_cpu));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The pages take 100 uids, so a smaller folder does not work, and the medians need at least one
  // run.
  std::uint32_t messages = 50'000;
  int runs = 21;
  // Arguments are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  try {
    return run(messages, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mail_store: %s\n", e.what());
    return 1;
  }
}
