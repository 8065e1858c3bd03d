// Answering an invitation through the headless host, against imaplib and smtplib making the same
// mail exchanges (bench/itip_reference.py), interleaved in one run:
//   - respond into the local calendar and into a Radicale calendar, each with the time of its
//     steps measured on their own: the fetch (the same "get" of the message from the server, in
//     this process, since the host's "get" may answer from its mail store), the send (the same
//     "send" of the same reply, in this process, with a send log of its own), and as host
//     requests the probes ("targets"), the sync (calendar_remote "sync") and the store (an "import" of the item, less the fetch, probes and sync
//     before it); beside them the durable write of a small file, as the send log and the
//     calendar file are written;
//   - "targets" over 30 CalDAV connections of which one never answers, with the probe cache
//     empty (a new host each run) and filled (29 kept, the silent one asked again).
// Run from a Release build: bench_invitation_actions [--runs N]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/crypto.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "records/account.hpp"
#include "support/calendar_server.hpp"
#include "support/child_process.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/radicale.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppPassword = "Tresor-Passwort-1";
constexpr const char* kAliceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUid = "planung-1@example.org";
constexpr int kSources = 30;
constexpr int kSilent = 17;             // the connection that never answers
constexpr const char* kTimeout = "2000";  // each calendar request's time-out, ms

// Dovecot's login and mail processes kept and reused, and a Sent folder for the sent copy.
constexpr const char* kServerConfig =
    "service imap-login {\n  service_count = 0\n  process_min_avail = 2\n}\n"
    "service imap {\n  service_count = 0\n  process_min_avail = 2\n}\n"
    "service auth {\n  client_limit = 2000\n}\n"
    "namespace inbox {\n  inbox = yes\n  separator = /\n"
    "  mailbox Gesendet {\n    special_use = \\Sent\n    auto = create\n  }\n}\n";

// Alice's attendee address is the account's own, so she can answer, and the organizer's is the one
// to which the send step and the reference deliver the reply. The calendar text ends with a line
// break, so the closing boundary starts a line of its own.
std::string invitation() {
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//DE\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" +
      std::string(kUid) +
      "\r\nDTSTAMP:20250101T000000Z\r\nSEQUENCE:0\r\nDTSTART;TZID=Europe/Berlin:20250301T093000\r\n"
      "DTEND;TZID=Europe/Berlin:20250301T103000\r\nSUMMARY:Planung\r\nLOCATION:Raum 4\r\n"
      "DESCRIPTION:Quartalsplanung mit allen Teams.\r\nORGANIZER;CN=Chef:mailto:chef@example.org\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:alice@example.test\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return "From: Chef <chef@example.org>\r\nTo: Alice <alice@example.test>\r\nSubject: Einladung: Planung\r\n"
         "Date: Mon, 3 Feb 2025 10:00:00 +0100\r\nMessage-ID: <einladung-1@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nDu bist zur Planung eingeladen.\r\n--b\r\n"
         "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n" +
         ics + "--b--\r\n";
}

using qv_bench::median;
using qv_bench::timed;

// `what` is built by the caller even when `ok` holds. Messages that include an error text
// therefore pick it with a conditional, so that error() is not asked of a result that succeeded.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A warning counts as a failure, since a step that was only partly done would give a misleading
// time. {"ok": true} and {"ok": {"warning": null}} pass; {"ok": {"warning": "x"}} throws with the
// whole answer.
json ok_of(const json& answer, const std::string& what) {
  require(answer.contains("ok") && (!answer["ok"].is_object() || answer["ok"].value("warning", json(nullptr)).is_null()),
          what + ": " + answer.dump());
  return answer["ok"];
}

// Fills the last group with n padded to 12 digits: key(7) ends in 000000000007. The 36 characters
// and the end mark fit into the buffer.
std::string key(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", n);
  return text;
}

// The reply calendar of a delivered message (its base64 "Antwort.ics" part).
std::string reply_calendar(const std::string& content) {
  auto calendar = qv_test::reply_calendar(content);
  require(bool(calendar), calendar ? std::string() : calendar.error());
  return *calendar;
}

// One entry per run in each list that a series uses. `sync` stays empty for the local calendar,
// and the series with the sent copy fills only `respond` and the three reference lists.
struct Steps {
  std::vector<double> respond, fetch, probes, sync, send, import, reference, ref_imap, ref_smtp;
};

void print_steps(const char* what, const Steps& s, double goal) {
  // A median needs values, so a series without syncs counts as 0 ms.
  const double fetch = median(s.fetch), probes = median(s.probes), sync = s.sync.empty() ? 0 : median(s.sync);
  const double ratio = median(s.respond) / median(s.reference);
  std::printf("%s: respond %.1f ms, reference %.1f ms (imaplib %.1f, smtplib %.1f), ratio %.2f", what,
              median(s.respond), median(s.reference), median(s.ref_imap), median(s.ref_smtp), ratio);
  // A goal of 0 stands for none, and no verdict is printed.
  if (goal > 0) std::printf(" (goal %.1f: %s)", goal, ratio <= goal ? "met" : "missed");
  // The store has no measurement of its own. It is what remains of an import: 40 ms less 10 for
  // the fetch, 5 for the probes and 15 for the sync gives 10 ms. As medians of separate
  // measurements are subtracted, noise can push a small value below zero.
  std::printf("\n  steps: fetch %.1f, probes %.1f, sync %.1f, send %.1f, store %.1f (import %.1f less the steps before it)\n",
              fetch, probes, sync, median(s.send), median(s.import) - fetch - probes - sync, median(s.import));
}

// Prepares the servers and one invitation, then measures three respond series against the
// reference (local, local with sent copy, Radicale), and last the "targets" requests on a second
// data directory. A failed step throws and ends the benchmark.
int run(int runs) {
  core::crypto::init();
  qv_test::TrustedCa ca;
  qv_test::TempDir dir;
  const qv_test::IssuedCert cert = ca.issue("bench-invitations", {}, {"127.0.0.1"});
  qv_test::DovecotOptions dovecot_options{cert};
  dovecot_options.extra_config = kServerConfig;
  qv_test::Dovecot dovecot(dovecot_options);
  qv_test::SmtpPeer smtp(ca.ca());
  qv_test::Radicale radicale(qv_test::RadicaleOptions{cert});
  const mail::AccountConfig account = qv_test::dovecot_account(dovecot, "Alice Beispiel", &smtp);

  std::string id;
  {
    auto imap = mail::connect_imap(account);
    require(bool(imap), "IMAP: " + (imap ? std::string() : imap.error()));
    require(bool(imap->append("INBOX", {}, invitation())), "APPEND");
    auto examined = imap->examine("INBOX");
    require(examined && examined->uid_validity, "EXAMINE");
    // The inbox is new, so its first message has UID 1. The message id is the UIDVALIDITY, a colon
    // and the UID, for example 1700000000:1.
    id = std::to_string(*examined->uid_validity) + ":1";
    (void)imap->logout();
  }

  const std::vector<std::string> flags{"--extra-root", ca.ca().cert_path().string(), "--calendar-loopback",
                                       "--calendar-timeout", kTimeout};
  const fs::path data = dir / "data";
  qv_test::HeadlessHost host(data, flags);
  const json connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                       {"masterPassword", kAppPassword}});
  const std::string account_id = ok_of(connected, "account_connect")["id"];
  const auto act = [&](const json& payload) {
    return host.request("invitation_action", {{"accountId", account_id}, {"payload", payload}});
  };
  // Shared by the responses and the sends, so no idempotency key is used twice. A repeated key
  // would mark the request as a retry of an earlier one.
  int keys = 0;
  const auto respond = [&](const char* calendar) {
    return json{{"operation", "respond"}, {"folder", "INBOX"},       {"id", id},
                {"index", 0},             {"uid", kUid},             {"response", "ACCEPTED"},
                {"calendarId", calendar}, {"idempotencyKey", key(++keys)}};
  };
  const auto sent_copy = [&](bool on) {
    // Loads the preferences and changes one field, so that saving does not lose the others.
    json prefs = ok_of(host.request("preferences_load"), "preferences_load");
    prefs["sentCopy"] = on;
    ok_of(host.request("preferences_save", {{"preferences", prefs}}), "preferences_save");
  };

  // Warm-up: the first respond, whose delivery gives the reference and the send step their reply.
  sent_copy(false);
  ok_of(act(respond("local")), "respond");
  const std::vector<qv_test::SmtpDelivery> first = smtp.deliveries();
  // The SMTP server is new, so exactly one delivery shows that the reply went out once. Its
  // content is used from here on.
  require(first.size() == 1, "no delivery");
  const fs::path message = dir / "reply.eml";
  // The raw reply is kept in a file for the Python script, so the reference sends what the host
  // sent.
  qv_test::write_file(message, first[0].content);
  // The same reply as a direct "send": the calendar is decoded from the delivery and encoded again
  // as an attachment. storeSentCopy is off, so this step covers the sending without an IMAP copy.
  const json send = {{"to", "chef@example.org"},
                     {"subject", "Zusage: Planung"},
                     {"body", "Zusage von Alice Beispiel."},
                     {"attachments", json::array({{{"name", "Antwort.ics"},
                                                   {"contentType", "text/calendar; method=REPLY; charset=utf-8"},
                                                   {"base64", core::crypto::base64_encode(reply_calendar(first[0].content))}}})},
                     {"storeSentCopy", false}};
  const fs::path send_dir = dir / "send-log";
  fs::create_directories(send_dir);

  const std::string uid = id.substr(id.find(':') + 1);
  // One Python process serves all runs, so the interpreter's start is in none of the times. It
  // takes one command per line and answers with a line of figures.
  qv_test::ChildProcess reference(qv_test::ChildProcess::Options{
      {"/usr/bin/python3", std::string(QV_BENCH_DIR) + "/itip_reference.py", "--imap-host", dovecot.host(),
       "--imap-port", std::to_string(dovecot.tls_port()), "--smtp-host", smtp.address(), "--smtp-port", "465",
       "--user", account.email, "--password", std::string(account.password.view()), "--smtp-password",
       std::string(account.smtp_password.view()), "--cafile", ca.ca().cert_path().string(), "--uid", uid,
       "--message", message.string(), "--recipient", "chef@example.org"},
      dir / "reference.log", true, true});
  const auto reference_run = [&](const char* what, Steps& steps) {
    // The answer line holds three numbers: total, IMAP and SMTP time. An empty line counts as a
    // failure, and the script's log then goes into the exception.
    require(reference.write(std::string(what) + "\n"), "reference gone");
    const std::string line = reference.read_line(std::chrono::minutes(2));
    require(!line.empty(), "reference failed: " + qv_test::read_file(dir / "reference.log"));
    std::istringstream in(line);
    double total = 0, imap = 0, smtp_ms = 0;
    in >> total >> imap >> smtp_ms;
    steps.reference.push_back(total);
    steps.ref_imap.push_back(imap);
    steps.ref_smtp.push_back(smtp_ms);
  };
  Steps ignored;
  reference_run("respond", ignored);  // its warm-up

  const json get_payload = {{"folder", "INBOX"}, {"id", id}};
  // Runs each step once for the given calendar and appends one time per list. With an even i the
  // respond goes before the reference, with an odd one after it.
  const auto steps_of = [&](const char* calendar, bool remote, Steps& s, int i) {
    // Alternating which side goes first, so that a busy machine slows both alike.
    if (i % 2 == 1) reference_run("respond", s);
    s.respond.push_back(timed([&] { ok_of(act(respond(calendar)), "respond"); }));
    if (i % 2 == 0) reference_run("respond", s);
    s.fetch.push_back(timed([&] {
      // The check for "calendar" makes sure that the fetch brought the invitation itself and not
      // just some answer.
      auto got = mail::request_with_cache(account, "get", core::json::Value(get_payload), dir.path());
      require(got && got->get().contains("calendar"), "get: " + (got ? got->get().dump() : got.error()));
    }));
    s.probes.push_back(timed([&] { ok_of(act({{"operation", "targets"}, {"uid", kUid}}), "targets"); }));
    if (remote)
      s.sync.push_back(timed([&] {
        ok_of(host.request("calendar_remote", {{"operation", "sync"}, {"payload", {{"id", calendar}}}}), "sync");
      }));
    // Copied and given a new key before the clock starts; under an old key the send log could
    // treat the mail as sent already.
    json payload = send;
    payload["idempotencyKey"] = key(++keys);
    s.send.push_back(timed([&] {
      auto sent = mail::request_with_cache(account, "send", core::json::Value(payload), send_dir);
      require(sent && sent->get().value("warning", json(nullptr)).is_null(),
              "send: " + (sent ? sent->get().dump() : sent.error()));
    }));
    // The import goes into the calendar that the respond used. It sends no mail, so print_steps
    // subtracts fetch, probes and sync from it, but not the send.
    s.import.push_back(timed([&] {
      ok_of(act({{"operation", "import"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", kUid},
                 {"calendarId", calendar}}),
            "import");
    }));
  };

  // Into the local calendar, no connections: the reply without and with the sent copy.
  Steps local, local_copy;
  for (int i = 0; i < runs; ++i) steps_of("local", false, local, i);
  // The preference is on for this series alone and off again before the Radicale one, which is
  // compared with the reference without a copy.
  sent_copy(true);
  for (int i = 0; i < runs; ++i) {
    // "copy" has the reference store the sent copy too, so both sides do the same work.
    if (i % 2 == 1) reference_run("copy", local_copy);
    local_copy.respond.push_back(timed([&] { ok_of(act(respond("local")), "respond"); }));
    if (i % 2 == 0) reference_run("copy", local_copy);
  }
  sent_copy(false);

  // Into alice's Radicale calendar.
  const json alice = {{"id", kAliceId}, {"name", "Arbeit"}, {"url", radicale.url("alice/work")}, {"kind", "caldav"},
                      {"username", qv_test::kRadicaleAlice.name}, {"password", qv_test::kRadicaleAlice.password}};
  // The connection's id is also the calendarId that the responses below name.
  ok_of(host.request("calendar_remote", {{"operation", "connect"}, {"payload", {{"source", alice}}}}), "connect");
  ok_of(act(respond(kAliceId)), "remote respond");  // warm-up, and the probe kept
  Steps remote;
  for (int i = 0; i < runs; ++i) steps_of(kAliceId, true, remote, i);
  std::printf("respond, median of %d runs each (ms); the reference: IMAPS login and fetch, SMTPS reply\n", runs);
  print_steps("local calendar, no sent copy", local, 1.3);
  // Printed apart from print_steps, because this series has no step times and a median needs
  // values.
  std::printf("local calendar, sent copy stored: respond %.1f ms, reference with the copy's APPEND %.1f ms, ratio %.2f\n",
              median(local_copy.respond), median(local_copy.reference),
              median(local_copy.respond) / median(local_copy.reference));
  print_steps("Radicale calendar, no sent copy", remote, 0);
  // What the SMTP server sees of one send of ours and one of smtplib's.
  const auto kinds_since = [&](std::size_t from) {
    // Lists the events recorded from index `from` on, joined by blanks. The caller notes the count
    // beforehand, so earlier runs stay out.
    const std::vector<qv_test::SmtpEvent> events = smtp.events();
    std::string out;
    for (std::size_t i = from; i < events.size(); ++i) out += (out.empty() ? "" : " ") + events[i].kind;
    return out;
  };
  std::size_t before = smtp.events().size();
  json payload = send;
  payload["idempotencyKey"] = key(++keys);
  require(bool(mail::request_with_cache(account, "send", core::json::Value(payload), send_dir)), "send");
  const std::string ours = kinds_since(before);
  // The mark moves on, or the list for smtplib would begin with our own commands.
  before = smtp.events().size();
  reference_run("respond", ignored);
  std::printf("SMTP commands seen: ours: %s; smtplib: %s\n", ours.c_str(), kinds_since(before).c_str());
  std::vector<double> durable;
  const std::string small(300, 'x');
  // The same name is written each time, so from the second run on the file exists already.
  for (int i = 0; i < runs; ++i)
    durable.push_back(timed([&] { require(bool(vault::write_durable(dir / "small.json", small)), "write"); }));
  std::printf("durable write of a 300-byte file: %.1f ms\n", median(durable));
  std::fflush(stdout);

  // "targets" over 30 connections to the scripted server, one of which never answers.
  qv_test::CalendarServer server(cert);
  // A REPORT answer without entries: these calendars are empty, so no event data adds to the time.
  const std::string empty = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)";
  // Grants the write privilege, so calendar n can be reported as writable and counted by
  // targets_on.
  const auto writable = [](int n) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c" + std::to_string(n) +
           "/</d:href><d:propstat><d:prop><d:displayname>Kalender " + std::to_string(n) +
           "</d:displayname><d:current-user-privilege-set><d:privilege><d:write/></d:privilege>"
           "</d:current-user-privilege-set></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
           "</d:multistatus>";
  };
  // A data directory of its own keeps the first host's Radicale connection out of these targets.
  // The hosts below all open it, so the 30 connections are made once.
  const fs::path many = dir / "many";
  std::string many_id;
  {
    qv_test::HeadlessHost setup(many, flags);
    many_id = ok_of(setup.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                   {"masterPassword", kAppPassword}}),
                    "account_connect")["id"];
    for (int n = 0; n < kSources; ++n) {
      const std::string path = "/c" + std::to_string(n) + "/";
      // Both routes are set before the connect, so whatever it asks of this path finds an answer.
      server.route("REPORT", path, 207, empty);
      server.route("PROPFIND", path, 207, writable(n));
      char source_id[40];
      std::snprintf(source_id, sizeof source_id, "1f8fad5b-d9cb-469f-a165-%012d", n);
      const json source = {{"id", source_id}, {"name", "Kalender " + std::to_string(n)}, {"url", server.url(path)},
                           {"kind", "caldav"}, {"username", "alice"}, {"password", "Sesam-" + std::to_string(n)}};
      ok_of(setup.request("calendar_remote", {{"operation", "connect"}, {"payload", {{"source", source}}}}),
            "connect " + path);
    }
    // This host ends before another one opens the same directory.
    setup.finish();
  }
  const auto targets_on = [&](qv_test::HeadlessHost& h, std::size_t& answered) {
    const json answer = ok_of(h.request("invitation_action", {{"accountId", many_id}, {"payload", {{"operation", "targets"}, {"uid", kUid}}}}), "targets");
    // Cleared first, so after several calls it holds the count of the last one. A calendar counts
    // only with `writable` true; null or a missing field does not.
    answered = 0;
    for (const json& c : answer["calendars"])
      if (c.value("writable", json(nullptr)) == json(true)) ++answered;
  };
  // A new host each run starts with no probe kept.
  const auto cold = [&](int count, std::size_t& answered) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      // Start, unlocking and shutdown lie outside the time. The connections come from the
      // directory, while the kept probes go with the host.
      qv_test::HeadlessHost h(many, flags);
      ok_of(h.call("account_unlock", {{"masterPassword", kAppPassword}}), "account_unlock");
      times.push_back(timed([&] { targets_on(h, answered); }));
      h.finish();
    }
    return times;
  };
  std::size_t answered_all = 0, answered_cold = 0, answered_warm = 0;
  // The series with all 30 answering has to come first, as the next line makes one route stall for
  // the rest of the benchmark.
  const std::vector<double> all_answer = cold(runs, answered_all);
  server.route("PROPFIND", "/c" + std::to_string(kSilent) + "/", json{{"status", 207}, {"stall", true}});
  const std::vector<double> one_silent = cold(runs, answered_cold);
  std::vector<double> kept;
  {
    qv_test::HeadlessHost h(many, flags);
    ok_of(h.call("account_unlock", {{"masterPassword", kAppPassword}}), "account_unlock");
    // An untimed first call fills the probe cache, so the timed ones wait for just the silent
    // connection.
    targets_on(h, answered_warm);
    for (int i = 0; i < runs; ++i) kept.push_back(timed([&] { targets_on(h, answered_warm); }));
    h.finish(std::chrono::seconds(30));
  }
  std::printf("targets, %d connections, time-out %s ms, median of %d (ms):\n", kSources, kTimeout, runs);
  // The writable counts come from the last run of each series and show how many answers the times
  // belong to.
  std::printf("  all answer, nothing kept: %.1f (%zu writable)\n", median(all_answer), answered_all);
  std::printf("  one never answers, nothing kept: %.1f (%zu writable)\n", median(one_silent), answered_cold);
  std::printf("  one never answers, the others kept: %.1f (%zu writable)\n", median(kept), answered_warm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_runs(argc, argv, 20, run, "bench_invitation_actions: ");
}
