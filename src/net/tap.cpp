/*
 * Numbers connections and passes their plaintext to one installed observer. Bytes arrive through
 * record, either called directly or by libcurl's debug callback after watch; closed forgets a
 * connection, and a mutex guards the shared state.
 */
#include "net/tap.hpp"

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS

#include <atomic>
#include <map>
#include <mutex>

namespace net::tap {

namespace {

struct Taps {
  std::mutex mutex;
  Observer observer;
  std::map<const void*, std::uint64_t> open;
  std::uint64_t next = 1;
};

Taps& taps() {
  // Never freed, so it stays usable while static objects are destroyed at exit.
  static auto* t = new Taps();
  return *t;
}

std::atomic<bool> installed{false};

// libcurl keeps only a pointer to the kind, hence static storage. The order must match Kind, whose
// value is the index.
constexpr Kind kKinds[] = {Kind::imap, Kind::smtp, Kind::http};

int on_debug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* kind) {
  bool sent = false;
  switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
      sent = true;
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      break;
    default:
      return 0;
  }
  record(handle, *static_cast<const Kind*>(kind), sent, std::string_view(data, size));
  return 0;
}

}  // namespace

void install(Observer observer) {
  Taps& t = taps();
  std::lock_guard held(t.mutex);
  t.observer = std::move(observer);
  installed = static_cast<bool>(t.observer);
}

bool active() { return installed.load(); }

void record(const void* connection, Kind kind, bool sent, std::string_view bytes) {
  if (!active() || bytes.empty()) return;
  Taps& t = taps();
  std::lock_guard held(t.mutex);
  // The observer may have been removed between the first test and the lock.
  if (!t.observer) return;
  auto [entry, added] = t.open.try_emplace(connection, t.next);
  if (added) ++t.next;
  // Runs under the mutex, so the observer must not call install, record or closed.
  t.observer(entry->second, kind, sent, bytes);
}

void closed(const void* connection) {
  if (!active()) return;
  Taps& t = taps();
  std::lock_guard held(t.mutex);
  t.open.erase(connection);
}

void watch(CURL* handle, Kind kind) {
  if (!active() || handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, const_cast<Kind*>(&kKinds[static_cast<int>(kind)]));
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace net::tap

#endif
