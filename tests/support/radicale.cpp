/*
 * Runs a real Radicale CalDAV server on a loopback port with its configuration, users, rights, log
 * and collections in one temporary directory. The constructor writes the files, starts the server,
 * waits until it accepts connections and then creates the calendars over HTTPS. Tests afterwards
 * look at the server from outside, through its log and its collection folder. stop ends the
 * process and deletes the directory, so log and items have nothing to read after it.
 */
#include "support/radicale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"
#include "net/http.hpp"
#include "support/dovecot.hpp"
#include "support/temp_dir.hpp"

namespace qv_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
// Applies to each start attempt, so three attempts that all hang take up to 90 seconds.
constexpr auto kStartLimit = std::chrono::seconds(30);

// The port is part of the text, so the file is written anew for each start attempt. The log level
// has to stay at info or lower, because requests() and responses() search the log for the server's
// request lines.
std::string config(const fs::path& dir, const RadicaleOptions& o, std::uint16_t port) {
  const std::string d = dir.string();
  return "[server]\n"
         "hosts = 127.0.0.1:" + std::to_string(port) + "\n"
         "ssl = True\n"
         "certificate = " + o.cert.cert_path.string() + "\n"
         "key = " + o.cert.key_path.string() + "\n"
         "\n[auth]\n"
         "type = htpasswd\n"
         "htpasswd_filename = " + d + "/users\n"
         "htpasswd_encryption = plain\n"
         "delay = 0\n"
         "\n[rights]\n"
         "type = from_file\n"
         "file = " + d + "/rights\n"
         "\n[storage]\n"
         "filesystem_folder = " + d + "/collections\n"
         "\n[logging]\n"
         "level = info\n"
         "\n[web]\n"
         "type = none\n";
}

// First match wins: the root for everyone, each user's own principal and calendars, then bob's
// read access to alice's work calendar.
constexpr const char* kRights =
    "[root]\nuser: .+\ncollection:\npermissions: R\n\n"
    "[principal]\nuser: .+\ncollection: {user}\npermissions: RW\n\n"
    "[calendars]\nuser: .+\ncollection: {user}/[^/]+\npermissions: rw\n\n"
    "[bob-reads-alice-work]\nuser: bob\ncollection: alice/work\npermissions: r\n\n"
    "[bob-reads-alice-work-items]\nuser: bob\ncollection: alice/work/[^/]+\npermissions: r\n";

// A collection whose owner is not among the users fails here, before any request is sent for it.
std::string password_of(const RadicaleOptions& o, const std::string& user) {
  for (const auto& u : o.users)
    if (u.name == user) return u.password;
  throw std::runtime_error("radicale: no user " + user);
}

// Creates the calendar as its owner, since the rights file lets only users themselves write below
// their own name.
void make_calendar(std::uint16_t port, const std::string& collection, const std::string& user,
                   const std::string& password) {
  net::http::Request request;
  request.method = "MKCALENDAR";
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/" + collection + "/";
  request.headers.push_back({"Authorization", "Basic " + core::crypto::base64_encode(user + ":" + password)});
  request.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  request.body.append(
      R"(<?xml version="1.0" encoding="utf-8"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
      R"(<D:set><D:prop><D:displayname>Kalender</D:displayname></D:prop></D:set></C:mkcalendar>)");
  auto answer = net::http::perform(request);
  if (!answer) throw std::runtime_error("radicale: MKCALENDAR " + collection + ": " + answer.error());
  // 201 Created is the only success; an existing collection or a refused login gives another
  // status and throws.
  if (answer->status != 201)
    throw std::runtime_error("radicale: MKCALENDAR " + collection + " answered " + std::to_string(answer->status));
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

Radicale::Radicale(RadicaleOptions options) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qv-radicale-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("radicale: cannot create a directory");
  dir_ = pattern;
  std::string users;
  // The format is one name:password line per user with the password in plain text, as
  // htpasswd_encryption in the configuration says. A colon in a name would shift the split.
  for (const auto& u : options.users) users += u.name + ":" + u.password + "\n";
  write_file(dir_ / "users", users);
  write_file(dir_ / "rights", kRights);

  // A port that was free when chosen can be taken before the server binds it, so each attempt
  // picks a new one. The loop ends once process_ is set.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = free_loopback_port();
    write_file(dir_ / "radicale.conf", config(dir_, options, port_));
    auto process = std::make_unique<ChildProcess>(ChildProcess::Options{
        {kPython, "-m", "radicale", "--config", (dir_ / "radicale.conf").string()}, dir_ / "radicale.log", false,
        false});
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool up = false;
    // Watching the process as well as the clock ends the wait at once when the server exits, for
    // example because its port is taken.
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (loopback_accepts(port_)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only a server that accepted a connection moves into process_, so a null process_ after the
    // loop means that no attempt succeeded.
    if (up) process_ = std::move(process);
  }
  if (!process_) {
    // The log lies in the directory that stop deletes, so it is read first. stop is called by hand
    // because the destructor does not run when a constructor throws.
    std::string why = log();
    stop();
    throw std::runtime_error("radicale did not start:\n" + why);
  }
  try {
    for (const std::string& collection : options.collections) {
      // The part before the first slash is the owner: "alice/work" belongs to alice. Without a
      // slash the whole name is taken as the owner.
      const std::string owner = collection.substr(0, collection.find('/'));
      make_calendar(port_, collection, owner, password_of(options, owner));
    }
  } catch (const std::exception& e) {
    // The same order as above: the message needs the log before stop removes it.
    std::string why = std::string(e.what()) + "\n" + log();
    stop();
    throw std::runtime_error(why);
  }
}

Radicale::~Radicale() { stop(); }

std::string Radicale::url(const std::string& collection) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + collection + "/";
}

std::string Radicale::log() const {
  // The log is read while failures are being reported, so a log that is missing or unreadable
  // gives empty text and does not throw.
  try {
    return read_file(dir_ / "radicale.log");
  } catch (...) {
    return {};
  }
}

std::vector<std::string> Radicale::requests(const std::string& method) const {
  // Gives the matching log lines in the order they were written, over the server's whole life; to
  // look at one step, compare the count before and after it.
  return lines_with(log(), method + " request for ");
}

std::vector<std::string> Radicale::responses(const std::string& method) const {
  return lines_with(log(), method + " response status for ");
}

fs::path Radicale::collection_dir(const std::string& collection) const {
  // Follows the folder layout of Radicale's file storage, which puts collections below
  // collection-root.
  return dir_ / "collections" / "collection-root" / collection;
}

std::vector<std::string> Radicale::items(const std::string& collection) const {
  std::vector<std::string> out;
  const fs::path folder = collection_dir(collection);
  std::error_code ec;
  // With the error code a missing folder gives an empty list and no exception. Radicale's own
  // files, such as .Radicale.props, are left out, so what remains are the calendar items, in no
  // particular order.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".Radicale"))
      out.push_back(entry.path().filename().string());
  return out;
}

// Also serves the constructor's failure paths, where process_ may be null. The server is stopped
// before its directory goes, so it cannot write there during the removal; the error code keeps
// remove_all from throwing out of the destructor.
void Radicale::stop() {
  if (process_) process_->stop();
  process_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace qv_test
