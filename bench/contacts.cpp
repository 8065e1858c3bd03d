// Contact search: what the search itself costs for 1,000 header blocks of 20 folders with the
// server's answers already in memory (processor time of this thread, so the machine's other load
// does not count), then contact searches through the headless host on a Dovecot account of 20
// folders of 1,000 messages each, beside the same IMAP commands sent without reading the answers.
// Run as root from a Release build: bench_contacts [--runs R] [--local-only]
#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/mailbox_key.hpp"
#include "records/account.hpp"
#include "mail/contacts.hpp"
#include "mail/imap.hpp"
#include "mail/mailbox_peer.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/sample_account.hpp"
#include "support/scripted_imap.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
using qv_test::Exchange;

constexpr const char* kAppPassword = "Tresor-Passwort-1";
constexpr int kFolders = 20;

// Sorts its own copy, so callers keep their order. An even count averages the two middle values:
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The list must hold at least one value, since n = 0 would
// index before its start.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Counts processor time of the calling thread alone: waiting adds nothing, and neither does work
// done on another thread. A single reading has no meaning; local_cost subtracts two.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms(const std::function<void()>& run) {
  const auto begin = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// The scripted server's answers: LIST, then per folder EXAMINE, UID SEARCH and one FETCH.
std::vector<Exchange> thousand_headers() {
  std::string listed;
  for (int f = 0; f < kFolders; ++f) listed += "* LIST () \"/\" \"Ordner" + std::to_string(f) + "\"\r\n";
  // One entry for LIST and three per folder, 1 + 20 * 3 = 61. They stand in the order in which the
  // search sends its commands, so a change to that order needs the same change here.
  std::vector<Exchange> server{{listed}};
  for (int f = 0; f < kFolders; ++f) {
    server.push_back({"* OK [UIDVALIDITY 7] v\r\n", "OK [READ-ONLY] done"});
    std::string uids;
    for (int i = 50; i >= 1; --i) uids += " " + std::to_string(i);
    server.push_back({"* SEARCH" + uids + "\r\n"});
    std::string fetched;
    // The sequence number counts up while the UID counts down: 1 goes with UID 50, 50 with UID 1.
    std::uint32_t n = 1;
    for (std::uint32_t uid = 50; uid >= 1; --uid) {
      // The numbers run from 1 to 1000, so 700 different people appear, 300 of them twice: UID 1
      // of folder 0 and UID 1 of folder 14 (14 * 50 + 1 = 701) are both Person1. The search thus
      // meets repeated addresses as well as new ones.
      const std::string who = "Person" + std::to_string((f * 50 + uid) % 700);
      const std::string header = "Date: Mon, 06 Jan 2025 10:00:00 +0000\r\nFrom: " + who + " <" + who +
                                 "@beispiel.de>\r\nTo: Alice <alice@example.test>\r\n"
                                 "Cc: =?utf-8?q?J=C3=B6rg?= <joerg@x.de>, Team <team@x.de>\r\n\r\n";
      // The number in braces announces a literal of exactly that many bytes. It is taken from the
      // finished header, because a wrong length would shift where the reader looks for the closing
      // parenthesis.
      fetched += "* " + std::to_string(n++) + " FETCH (UID " + std::to_string(uid) +
                 " BODY[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0> {" + std::to_string(header.size()) + "}\r\n" +
                 header + ")\r\n";
    }
    server.push_back({fetched});
  }
  return server;
}

void local_cost(int runs) {
  const auto server = thousand_headers();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // Each round gets a new scripted session, built before the clock is read, so its setup is not
    // part of the time.
    qv_test::ScriptedImap imap(server);
    const double begin = thread_cpu_ms();
    auto answer = mail::contacts::search(imap.session(), qv_test::kDefaultDovecotUser.name, "pe");
    times.push_back(thread_cpu_ms() - begin);
    // A search that stopped early would look fast; the count of 20 * 50 headers shows that the
    // round did the whole work. Both checks come after the time is taken.
    if (!answer) throw std::runtime_error("scripted search: " + answer.error());
    if (answer->get()["scanned"] != 1000) throw std::runtime_error("scripted search scanned " + answer->get()["scanned"].dump());
  }
  std::sort(times.begin(), times.end());
  std::printf("1000 header blocks: median %.2f ms of processor time, min %.2f ms, max %.2f ms over %d runs\n",
              median(times), times.front(), times.back(), runs);
}

std::string message(const std::string& from, const std::string& to, const std::string& date) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: Hallo\r\nDate: " + date + "\r\n\r\nText\r\n";
}

mail::ImapSession session(const mail::AccountConfig& account, const qv_test::Dovecot& dovecot) {
  auto s = mail::connect_imap(account);
  if (!s) throw std::runtime_error(s.error() + "\n" + dovecot.log());
  return std::move(*s);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Fills the server, writes a vault, starts the host on the same directory and unlocks it, then
// times the queries. Afterwards one search runs in this process, to split its time between search
// and server.
void through_the_host(int rounds) {
  qv_test::TrustedCa ca;
  qv_test::DovecotOptions options{ca.issue("imap-server", {}, {"127.0.0.1"})};
  options.extra_config = qv_test::kPeerFolders;
  qv_test::Dovecot dovecot(options);
  const mail::AccountConfig account = qv_test::dovecot_account(dovecot);

  // Folder 0 is the INBOX, which exists already; the loop below therefore sends CREATE from folder
  // 1 on.
  const auto folder_name = [](int f) { return f == 0 ? std::string("INBOX") : "Ordner" + std::to_string(f); };
  {
    auto s = session(account, dovecot);
    for (int f = 0; f < kFolders; ++f) {
      if (f > 0) check(s.command("CREATE " + folder_name(f)).has_value(), "CREATE " + folder_name(f));
      for (int i = 0; i < 1000; ++i) {
        const std::string who = "Person" + std::to_string((f * 1000 + i) % 700);
        auto appended = s.append(folder_name(f), {},
                                 message(who + " <" + who + "@beispiel" + std::to_string(i % 13) + ".de>",
                                         "Alice <alice@example.test>", "Mon, 6 Jan 2025 09:00:00 +0100"));
        check(appended.has_value(), "APPEND to " + folder_name(f));
      }
    }
    (void)s.logout();
  }
  std::cerr << "filled " << kFolders << " folders of 1000 messages\n";

  qv_test::TempDir work;
  vault::Data data;
  data.account = account;
  data.accounts.emplace(core_state::mailbox_key(account.email), account);
  check(vault::save(work / "credentials.json", data, kAppPassword).has_value(), "vault not written");
  qv_test::HeadlessHost host(work.path(), {"--extra-root", ca.ca().cert_path().string()});
  check(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"), "account_unlock failed");

  std::vector<double> times;
  // The mix covers the start of a name, the middle of a word, a domain, and text such as "zz" that
  // occurs in none of the generated senders.
  for (const char* query : {"pe", "person1", "beispiel3", "son12", "zz", "person", "erson6", "beis", "xy", "n12"}) {
    double slowest = 0;
    json answer;
    for (int round = 0; round < rounds; ++round) {
      times.push_back(wall_ms([&] {
        answer = host.call("mail_request", {{"accountId", core_state::mailbox_key(account.email)},
                                            {"operation", "contacts"},
                                            {"payload", {{"query", query}}}});
      }));
      slowest = std::max(slowest, times.back());
    }
    check(answer.contains("ok"), std::string("contacts ") + query + ": " + answer.dump());
    std::printf("%-10s scanned %s, slowest %.1f ms\n", query, answer["ok"]["scanned"].dump().c_str(), slowest);
  }

  // The same search in process, and the server's share alone: the same commands without reading.
  {
    auto s = session(account, dovecot);
    core::Result<core::json::Value> answer = core::fail(std::string());
    const double whole = wall_ms([&] { answer = mail::contacts::search(s, account.email, "pe"); });
    check(answer.has_value(), "search in process: " + answer.error());
    const double raw = wall_ms([&] {
      check(s.list("", "*").has_value(), "LIST");
      // The budget of headers over all folders. With 200 or more hits in each folder it falls
      // 1000, 800, 600, 400, 200, 0, and the loop ends after five folders.
      std::size_t left = 1000;
      for (int f = 0; f < kFolders && left > 0; ++f) {
        check(s.examine(folder_name(f)).has_value(), "EXAMINE " + folder_name(f));
        auto uids = s.uid_search(mail::contacts::criteria(false, "\"pe\"", "\"alice@example.test\""));
        check(uids.has_value(), "UID SEARCH");
        // Descending order first, so that the cut keeps the highest UIDs. The minimum includes the
        // list's own size, so resize can only shrink, and `left`, so the subtraction below cannot
        // wrap.
        std::sort(uids->begin(), uids->end(), std::greater<>());
        uids->resize(std::min<std::size_t>({uids->size(), 200, left}));
        for (std::size_t i = 0; i < uids->size(); i += 50) {
          std::string set;
          for (std::size_t j = i; j < std::min(i + 50, uids->size()); ++j) {
            if (!set.empty()) set += ',';
            set += std::to_string((*uids)[j]);
          }
          // PEEK leaves the messages unread, and <0.16384> asks for no more than the first 16384
          // bytes of the fields.
          check(s.uid_fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.16384>)").has_value(),
                "UID FETCH");
        }
        left -= uids->size();
      }
    });
    std::printf("in process: search %.1f ms, its commands alone %.1f ms\n", whole, raw);
    (void)s.logout();
  }
  std::sort(times.begin(), times.end());
  std::printf("contact search through the host: median %.1f ms, min %.1f ms, max %.1f ms over %zu calls\n",
              median(times), times.front(), times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool local_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (flag == "--local-only") local_only = true;
  }
  try {
    core::crypto::init();
    // With --runs 3 the local search still gets 25 rounds, while the host gets 3 for each query.
    local_cost(std::max(runs, 25));
    if (!local_only) through_the_host(runs);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
