/*
 * Keeps finished answers in a map that the warm-up thread and the callers of answer() share under
 * one mutex. Both take the same path through answer(), so a file requested before the warm-up
 * reaches it is simply made by the caller.
 */
#include "shell/asset_cache.hpp"

#include <algorithm>

namespace shell {

AssetCache::AssetCache(const app_context::Context& context) : context_(context) {}

AssetCache::~AssetCache() {
  // The thread uses this object's members, so it must end before they are destroyed.
  if (warm_.joinable()) warm_.join();
}

void AssetCache::warm_up() {
  // A finished thread stays joinable until joined, so a second call does nothing.
  if (warm_.joinable()) return;
  warm_ = std::thread([this] {
    for (const app_context::Asset& asset : context_.table().assets) answer(asset.path);
  });
}

bool AssetCache::embedded(const std::string& path) const {
  const auto& assets = context_.table().assets;
  const std::string key = "/" + path;
  // The binary search needs the table sorted by path in ascending byte order.
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const app_context::Asset& asset, const std::string& wanted) { return asset.path < wanted; });
  return it != assets.end() && it->path == key;
}

std::shared_ptr<const app_context::Answer> AssetCache::answer(std::string_view uri) {
  // The answer depends on the normalised path alone.
  const std::string path = app_context::normalize_path(uri);
  const bool keep = embedded(path);
  if (keep) {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(path); it != answers_.end()) return it->second;
  }
  // Made without the lock, so that a slow answer does not hold up others. Two threads may make the
  // same one; try_emplace keeps the first and both return it.
  auto made = std::make_shared<const app_context::Answer>(context_.answer(uri));
  if (!keep || made->status != 200) return made;
  std::lock_guard lock(mutex_);
  return answers_.try_emplace(path, std::move(made)).first->second;
}

}  // namespace shell
