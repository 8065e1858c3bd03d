#pragma once
// The scheme's answers, each made once. The asset table is fixed for the life of the process,
// so a file is decompressed the first time it is asked for, or earlier, on a thread of its own
// while the window starts, and then served from memory: the main loop, which answers the view's
// requests, never decompresses while the page loads.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "app/context.hpp"

namespace shell {

class AssetCache {
 public:
  explicit AssetCache(const app_context::Context& context);
  // Waits for the warm-up, if one runs.
  ~AssetCache();
  AssetCache(const AssetCache&) = delete;
  AssetCache& operator=(const AssetCache&) = delete;

  // Prepares the answer of every embedded file on a thread of its own.
  void warm_up();

  // The answer for a request address, as Context::answer gives it. Answers for embedded files
  // are kept; the fallback for an unknown path is made anew each time, so no request can make
  // the cache grow.
  std::shared_ptr<const app_context::Answer> answer(std::string_view uri);

 private:
  bool embedded(const std::string& path) const;

  const app_context::Context& context_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const app_context::Answer>> answers_;
  std::thread warm_;
};

}  // namespace shell
