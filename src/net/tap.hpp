#pragma once
// A test seam: the plaintext bytes of every IMAP, SMTP and HTTP exchange, handed to one
// observer, so that a test can hold a whole run against a recorded one. Only builds with
// QV_TEST_SEAMS define it, and it stays silent until the headless host's --golden installs
// an observer; without one every call below returns at once and nothing else changes.
#include <cstdint>
#include <functional>
#include <string_view>

#include <curl/curl.h>

namespace net::tap {

enum class Kind { imap, smtp, http };

// `connection` numbers a connection from its first byte on; a number is never given twice.
using Observer = std::function<void(std::uint64_t connection, Kind kind, bool sent, std::string_view bytes)>;

void install(Observer observer);
bool active();

// `connection` is whatever object the connection lives in while it is open.
void record(const void* connection, Kind kind, bool sent, std::string_view bytes);
// Its number is not given out again, even when the address is reused.
void closed(const void* connection);

// Makes a libcurl handle report its heads and bodies (never TLS records or libcurl's own
// notes) to the observer, keyed by the handle. Does nothing while no observer is installed.
void watch(CURL* handle, Kind kind);

}  // namespace net::tap
