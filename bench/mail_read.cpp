// The refresh of the first page and "get" through the headless host, against imaplib sending
// the same IMAP commands (bench/imaplib_reference.py) on one connection each, on a Dovecot inbox
// of realistic mail: a warm refresh (every preview stored, only flags travel) with the body
// prefetch idle and while it fetches another page's bodies, against imaplib's round and one
// synced SQLite commit of a small row (the one commit a recorded list costs), a cold first page
// on a new account (the store key, the store file and every preview made), and an opened
// message.
// The core's figure ends when the host's answer line has arrived, as imaplib's ends with its
// last command; the same with the driver's reading of that line as JSON is printed beside it.
// Run as root from a Release build: bench_mail_read [--messages N] [--runs R] [--pause S]
// --pause S names each timed phase and the host's process id on stderr and waits S seconds
// before it, so that a profiler can attach to the host for that phase.
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"
#include "net/tls.hpp"
#include "store/cache_file.hpp"
#include "support/child_process.hpp"
#include "vault/envelope.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "Sesam-993";
constexpr const char* kAppPassword = "Tresor-Passwort-1";

// Dovecot's login and mail processes kept and reused: by default every connection starts two
// new processes, which on a busy machine costs more than everything either client does.
constexpr const char* kServerAtItsPace =
    "service imap-login {\n  service_count = 0\n  process_min_avail = 2\n}\n"
    "service imap {\n  service_count = 0\n  process_min_avail = 2\n}\n"
    "service auth {\n  client_limit = 2000\n}\n";

const std::vector<std::string> kWords = {
    "Angebot", "Termin", "Rechnung", "Projekt", "Besprechung", "morgen", "bitte", "danke", "Grüße", "Änderung",
    "Lieferung", "Vertrag", "und", "der", "die", "das", "mit", "für", "über", "wir", "Ihnen", "Anhang", "Frage",
    "Zusammenfassung", "nächste", "Woche", "Kunde", "Bericht", "Zahlen", "Quartal", "schön", "möglich"};

std::string words(std::mt19937& random, std::size_t bytes) {
  std::string text;
  std::size_t line = 0;
  while (text.size() < bytes) {
    const std::string& w = kWords[random() % kWords.size()];
    text += w;
    line += w.size() + 1;
    if (line > 70) {
      text += "\n";
      line = 0;
    } else {
      text += " ";
    }
  }
  return text;
}

// A plain, an alternative (text and HTML) or a mixed message with a base64 attachment.
std::string realistic_message(std::mt19937& random, int n) {
  const int day = 1 + n % 28;
  std::string head = "From: Absender " + std::to_string(n % 97) + " <absender" + std::to_string(n % 97) +
                     "@example.test>\nTo: Alice <alice@example.test>\nSubject: " + words(random, 30) +
                     "\nDate: Mon, " + std::to_string(day) + " Jan 2025 10:00:00 +0100\nMessage-ID: <bench" +
                     std::to_string(n) + "@example.test>\nMIME-Version: 1.0\n";
  const unsigned kind = random() % 10;
  if (kind < 7) {
    return head + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
           words(random, 2'000 + random() % 13'000) + "\n";
  }
  if (kind < 9) {
    std::string text = words(random, 3'000 + random() % 10'000);
    return head + "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
                  "Content-Type: text/plain; charset=utf-8\n\n" + text +
           "\n--alt\nContent-Type: text/html; charset=utf-8\n\n<html><body><p>" + text +
           "</p><table><tr><td>Zeile</td></tr></table></body></html>\n--alt--\n";
  }
  std::string bytes(20'000 + random() % 100'000, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::string encoded = core::crypto::base64_encode(bytes), wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
  return head + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\nContent-Type: text/plain; charset=utf-8\n\n" +
         words(random, 1'500) + "\n--mix\nContent-Type: application/pdf\n"
         "Content-Disposition: attachment; filename=\"bericht.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
         wrapped + "--mix--\n";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

json list_request(const json& id, const json& cursor) {
  json payload = {{"folder", "INBOX"}};
  if (!cursor.is_null()) payload["cursor"] = cursor;
  return {{"accountId", id}, {"operation", "list"}, {"payload", std::move(payload)}};
}

// How many stored messages still wait for their body, read from the host's store file beside
// it: the prefetch is at work while that is not zero.
class BodiesPending {
 public:
  explicit BodiesPending(std::filesystem::path file) : file_(std::move(file)) {}
  ~BodiesPending() { sqlite3_close(db_); }
  BodiesPending(const BodiesPending&) = delete;
  BodiesPending& operator=(const BodiesPending&) = delete;

  std::int64_t count() {
    if (!db_ && sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("store file " + file_.string());
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_stmt* s = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM messages WHERE body IS NULL", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (n < 0) throw std::runtime_error("store file unreadable");
    return n;
  }
  void wait_for_none() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (count() > 0) {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the prefetch never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

template <class F>
double timed(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One request through the host, timed until its answer line has arrived: the reference's own
// timing leaves out what its caller does with the result, so reading that line as JSON, the
// driver's work, is timed apart (`parsed` includes it).
struct Answered {
  json answer;
  double arrived = 0;
  double parsed = 0;
};

Answered timed_call(qv_test::HeadlessHost& host, const std::string& command, const json& args) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  const auto start = Clock::now();
  const int id = host.send(command, args);
  const std::string line = host.next_line();
  const auto arrived = Clock::now();
  json answer = qv_test::HeadlessHost::answer_to(id, line);
  const auto parsed = Clock::now();
  return {std::move(answer), ms(start, arrived), ms(start, parsed)};
}

// Both figures of a series of timed requests.
struct Series {
  std::vector<double> arrived, parsed;
  void add(const Answered& a) {
    arrived.push_back(a.arrived);
    parsed.push_back(a.parsed);
  }
};

int run(int messages, int runs, int pause) {
  core::crypto::init();
  qv_test::TempDir dir;
  auto ca = qv_test::TestCa::create(dir / "ca");
  auto cert = ca.issue("bench-imap", {}, {"127.0.0.1"});
  qv_test::DovecotOptions options{cert};
  options.extra_config = kServerAtItsPace;
  qv_test::Dovecot dovecot(options);
  qv_test::SmtpPeer smtp(ca);
  if (!net::tls::add_extra_root(ca.cert_pem())) throw std::runtime_error("test CA not accepted");

  mail::AccountConfig account;
  account.name = "Alice";
  account.email = kUser;
  account.username = kUser;
  account.password = core::Secret(kPassword);
  account.imap_host = dovecot.host();
  account.imap_port = dovecot.tls_port();
  account.smtp_host = smtp.address();
  account.smtp_port = 465;
  account.smtp_password = core::Secret("Sesam-465");

  // Delivered the usual way, so that Dovecot knows each message's size from its file name.
  std::mt19937 random(2025);
  std::uint64_t total_bytes = 0;
  {
    auto session = mail::connect_imap(account);
    if (!session) throw std::runtime_error(session.error() + "\n" + dovecot.log());
    for (int i = 1; i <= messages; ++i) {
      std::string m;
      for (char c : realistic_message(random, i)) {
        if (c == '\n') m += "\r\n";
        else m.push_back(c);
      }
      total_bytes += m.size();
      const std::vector<std::string> flags = i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
      auto appended = session->append("INBOX", flags, m);
      if (!appended) throw std::runtime_error("APPEND: " + appended.error());
    }
    (void)session->logout();
  }
  std::cerr << "filled " << messages << " messages, " << total_bytes / 1'000'000 << " MB\n";

  const std::vector<std::string> trust{"--extra-root", ca.cert_path().string()};
  const json config = mail::account_to_value(account).get();
  qv_test::HeadlessHost host(dir / "data", trust);
  auto connected = host.call("account_connect", {{"config", config}, {"masterPassword", kAppPassword}});
  if (!connected.contains("ok")) throw std::runtime_error("account_connect: " + connected.dump());
  const std::string id = connected["ok"]["id"];
  BodiesPending pending(dir / "data" / "mail-cache" / (mail_cache::account_digest(account) + ".sqlite3"));

  const json list_args = list_request(id, nullptr);
  auto first = host.call("mail_request", list_args);  // warm-up: Dovecot indexes the folder here
  if (!first.contains("ok")) throw std::runtime_error("list: " + first.dump());
  // A message from the middle of the first page, as the reader would open it.
  const std::string message_id = first["ok"]["messages"][49]["id"];
  const std::uint32_t uid = static_cast<std::uint32_t>(std::stoul(message_id.substr(message_id.find(':') + 1)));
  const json get_args{{"accountId", id}, {"operation", "get"}, {"payload", {{"folder", "INBOX"}, {"id", message_id}}}};
  if (!host.call("mail_request", get_args).contains("ok")) throw std::runtime_error("get failed");

  qv_test::ChildProcess reference(qv_test::ChildProcess::Options{
      {"/usr/bin/python3", std::string(QV_BENCH_DIR) + "/imaplib_reference.py", "--host", dovecot.host(), "--port",
       std::to_string(dovecot.tls_port()), "--user", kUser, "--password", kPassword, "--cafile",
       ca.cert_path().string(), "--uid", std::to_string(uid), "--db", (dir / "reference.sqlite3").string()},
      dir / "reference.log", true, true});
  auto reference_run = [&](const char* what) {
    if (!reference.write(std::string(what) + "\n")) throw std::runtime_error("reference gone");
    const std::string line = reference.read_line(std::chrono::minutes(2));
    if (line.empty()) throw std::runtime_error("reference failed: " + qv_test::read_file(dir / "reference.log"));
    return std::stod(line);
  };
  for (const char* what : {"list", "warm", "get", "commit"}) reference_run(what);  // its warm-up
  // A warm list records its answer in one synced commit: its reference is imaplib's round
  // and one synced commit of a small row, timed apart and added.
  const auto warm_reference = [&](std::vector<double>& into, std::vector<double>& commits) {
    const double imap = reference_run("warm");
    const double commit = reference_run("commit");
    into.push_back(imap + commit);
    commits.push_back(commit);
  };
  const auto checked = [](const json& answer) {
    if (!answer.contains("ok") || answer["ok"].contains("warning")) throw std::runtime_error("list: " + answer.dump());
    return answer;
  };
  const auto list_ok = [&](const json& args) { return checked(host.call("mail_request", args)); };
  const auto timed_list = [&](Series& into) {
    const Answered a = timed_call(host, "mail_request", list_args);
    checked(a.answer);
    into.add(a);
  };
  pending.wait_for_none();
  const auto phase = [&](const char* name) {
    if (pause <= 0) return;
    std::cerr << "phase " << name << " host " << host.pid() << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(pause));
  };

  // Warm refresh with the prefetch idle: the first page's bodies are all stored, so the list
  // schedules nothing. Interleaved, so that a busy machine slows both sides alike.
  Series warm_core;
  std::vector<double> warm_ref, warm_commits;
  phase("warm");
  for (int i = 0; i < runs; ++i) {
    timed_list(warm_core);
    warm_reference(warm_ref, warm_commits);
  }
  if (pending.count() != 0) throw std::runtime_error("the warm refresh scheduled bodies");

  // Warm refresh while the prefetch runs: an untimed list of a deeper page, new to the store,
  // sets the worker on its 100 bodies; both sides then refresh the first page, in turns first.
  Series busy_core;
  std::vector<double> busy_ref, busy_commits;
  int overlapped = 0;
  phase("busy");
  json cursor = first["ok"]["next"];
  const int pages = (messages + 99) / 100;
  const int busy_runs = std::min(runs, pages - 1);
  for (int i = 0; i < busy_runs && !cursor.is_null(); ++i) {
    const json deeper = list_ok(list_request(id, cursor));
    cursor = deeper["ok"]["next"];
    if (pending.count() == 0) throw std::runtime_error("the deeper page scheduled no bodies");
    if (i % 2 == 0) {
      timed_list(busy_core);
      warm_reference(busy_ref, busy_commits);
    } else {
      warm_reference(busy_ref, busy_commits);
      timed_list(busy_core);
    }
    if (pending.count() > 0) ++overlapped;
    pending.wait_for_none();
  }

  // Cold first page on a new account: a new data directory and vault each round, so the list
  // makes the store key (a vault save) and the store file, and fetches every preview. Beside it,
  // in turns, the same on a new account whose store key an untimed view-state read made first,
  // and one vault save alone in this process: together they split the cold round into the key's
  // vault save and everything else.
  Series cold_core, keyed_core;
  std::vector<double> cold_ref, save_alone;
  phase("cold");
  const auto cold_list = [&](const std::string& name, bool key_first) {
    const auto data = dir / name;
    qv_test::HeadlessHost fresh(data, trust);
    auto made = fresh.call("account_connect", {{"config", config}, {"masterPassword", kAppPassword}});
    if (!made.contains("ok")) throw std::runtime_error("account_connect: " + made.dump());
    if (key_first) {
      auto view = fresh.call("app_request", {{"operation", "mail_view"}, {"payload", {{"deviceId", "bench"}}}});
      if (!view.contains("ok")) throw std::runtime_error("mail_view: " + view.dump());
    }
    const json args = list_request(made["ok"]["id"], nullptr);
    const Answered a = timed_call(fresh, "mail_request", args);
    if (!a.answer.contains("ok")) throw std::runtime_error("cold list failed");
    // Its prefetch would run beside the next round: the host goes first.
    fresh.finish();
    std::filesystem::remove_all(data);
    return a;
  };
  vault::Data vault_data;
  vault_data.mail_cache_key = core::Secret(std::string(44, 'A'));
  vault_data.accounts.emplace("bench", account);
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 1) cold_ref.push_back(reference_run("list"));
    cold_core.add(cold_list("cold-" + std::to_string(i), false));
    keyed_core.add(cold_list("keyed-" + std::to_string(i), true));
    if (i % 2 == 0) cold_ref.push_back(reference_run("list"));
    save_alone.push_back(timed([&] {
      if (!vault::save(vault::vault_path(dir / "save-alone"), vault_data, kAppPassword))
        throw std::runtime_error("vault save failed");
    }));
  }

  Series core_get;
  std::vector<double> ref_get;
  for (int i = 0; i < runs; ++i) {
    core_get.add(timed_call(host, "mail_request", get_args));
    ref_get.push_back(reference_run("get"));
  }

  std::printf("messages %d, runs %d (%d with the prefetch running, %d of them still running at the end), get of %s\n",
              messages, runs, busy_runs, overlapped, message_id.c_str());
  // The goal is read on the answer's arrival; the second figure adds the driver's JSON reading.
  const auto line = [](const char* what, const Series& ours, const std::vector<double>& theirs, double goal) {
    const double ratio = median(ours.arrived) / median(theirs);
    std::printf("%-34s core %7.2f ms, imaplib %7.2f ms, ratio %.2f", what, median(ours.arrived), median(theirs),
                ratio);
    if (goal > 0) std::printf(" (goal %.1f: %s)", goal, ratio <= goal ? "met" : "missed");
    std::printf("; answer read as JSON too %7.2f ms, ratio %.2f\n", median(ours.parsed),
                median(ours.parsed) / median(theirs));
  };
  std::printf("warm reference: imaplib's round and one synced commit of a small row (the commit alone: %.2f ms "
              "idle, %.2f ms while the prefetch runs)\n",
              median(warm_commits), median(busy_commits));
  line("warm refresh, prefetch idle:", warm_core, warm_ref, 1.1);
  line("warm refresh, prefetch running:", busy_core, busy_ref, 1.1);
  line("cold first page, new account:", cold_core, cold_ref, 1.5);
  line("cold first page, key made before:", keyed_core, cold_ref, 0);
  const double cold = median(cold_core.arrived), keyed = median(keyed_core.arrived);
  std::printf("%-34s %7.2f ms alone; cold round less key-made round %.2f ms (%.0f %% of the cold round)\n",
              "vault save (store key):", median(save_alone), cold - keyed, 100 * (cold - keyed) / cold);
  line("get:", core_get, ref_get, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 3'000;
  int runs = 25;
  int pause = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::stoi(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    else if (flag == "--pause") pause = std::stoi(argv[i + 1]);
  }
  try {
    return run(messages, runs, pause);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
