// mail_request "list" (first page) and "get" through the headless host, against imaplib sending
// the same IMAP commands (bench/imaplib_reference.py), on a Dovecot inbox of realistic mail.
// Run as root from a Release build: bench_mail_read [--messages N] [--runs R]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"
#include "net/tls.hpp"
#include "support/child_process.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "Sesam-993";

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

template <class F>
double timed(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int run(int messages, int runs) {
  core::crypto::init();
  qv_test::TempDir dir;
  auto ca = qv_test::TestCa::create(dir / "ca");
  auto cert = ca.issue("bench-imap", {}, {"127.0.0.1"});
  qv_test::Dovecot dovecot({cert});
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

  qv_test::HeadlessHost host(dir / "data", {"--extra-root", ca.cert_path().string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  if (!connected.contains("ok")) throw std::runtime_error("account_connect: " + connected.dump());
  const std::string id = connected["ok"]["id"];

  const json list_args{{"accountId", id}, {"operation", "list"}, {"payload", {{"folder", "INBOX"}}}};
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
       ca.cert_path().string(), "--uid", std::to_string(uid)},
      dir / "reference.log", true, true});
  auto reference_run = [&](const char* what) {
    if (!reference.write(std::string(what) + "\n")) throw std::runtime_error("reference gone");
    const std::string line = reference.read_line(std::chrono::minutes(2));
    if (line.empty()) throw std::runtime_error("reference failed: " + qv_test::read_file(dir / "reference.log"));
    return std::stod(line);
  };
  reference_run("list");  // its warm-up
  reference_run("get");

  // Interleaved, so that a busy machine slows both sides alike.
  std::vector<double> core_list, core_get, ref_list, ref_get;
  for (int i = 0; i < runs; ++i) {
    core_list.push_back(timed([&] { host.call("mail_request", list_args); }));
    ref_list.push_back(reference_run("list"));
    core_get.push_back(timed([&] { host.call("mail_request", get_args); }));
    ref_get.push_back(reference_run("get"));
  }

  std::printf("messages %d, runs %d, get of %s\n", messages, runs, message_id.c_str());
  std::printf("list first page: core %.2f ms, imaplib %.2f ms, ratio %.2f\n", median(core_list), median(ref_list),
              median(core_list) / median(ref_list));
  std::printf("get:             core %.2f ms, imaplib %.2f ms, ratio %.2f\n", median(core_get), median(ref_get),
              median(core_get) / median(ref_get));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10'000;
  int runs = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::stoi(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  try {
    return run(messages, runs);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
