#pragma once
// Handing the store key that a request makes ahead (KeyAhead, store/cache_file.hpp) to work the
// request runs on a thread of its own.
#include <functional>

namespace mail_cache {

// Runs `work` on the calling thread as if on the thread that lent it.
using LentKey = std::function<void(const std::function<void()>& work)>;

// The calling thread's key made ahead, for another thread: there the first cache_location inside
// the work takes that key up, as it would have here. Only one thread may use it at a time, and
// the lending thread waits for that work before it needs the store key again or lets its
// KeyAhead go.
LentKey lend_key_ahead();

}  // namespace mail_cache
