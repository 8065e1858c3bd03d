/*
 * Saves the user's settings and works out the ones a single use of the service runs with.
 * configure holds the knowledge lock while one vault change resolves the key, validates the
 * settings and resets what depended on the old ones. capabilities copies the stored settings under
 * the vault lock, releases it, and then decides the knowledge permission from the cache or by
 * asking the service. Cache ages are measured with a steady clock that tests can replace.
 */
#include "knowledge/norvash_service.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "vault/envelope.hpp"

namespace norvash_service {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<Instant()>& clock_override() {
  static std::function<Instant()> clock;
  return clock;
}

// The replacement clock runs while the mutex is held, so it must not call set_clock itself.
Instant now() {
  std::lock_guard<std::mutex> held(clock_mutex());
  return clock_override() ? clock_override()() : std::chrono::steady_clock::now();
}

// Whole seconds from `then` to `at`; none when `then` lies after `at`.
std::chrono::seconds age(Instant then, Instant at) {
  if (then >= at) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(at - then);
}

// Permission needs every part of the answer to fit: apiVersion must be the string "1" (the number
// 1 does not match), kind must be "personal" and knowledgeAllowed a real true. A failed exchange
// counts as a refusal.
bool grants_knowledge(const core::Result<norvash::Answer>& answer) {
  if (!answer) return false;
  const nlohmann::json& v = answer->value.get();
  if (!v.is_object()) return false;
  const auto version = v.find("apiVersion");
  const auto kind = v.find("kind");
  const auto allowed = v.find("knowledgeAllowed");
  return version != v.end() && *version == "1" && kind != v.end() && *kind == "personal" && allowed != v.end() &&
         allowed->is_boolean() && allowed->get<bool>();
}

// The copy without permission: nothing it builds may ask for the knowledge store.
norvash::Config without_knowledge(norvash::Config settings) {
  settings.knowledge_allowed = false;
  settings.use_knowledge = false;
  return settings;
}

}  // namespace

CapabilityCache& capability_cache() {
  static CapabilityCache cache;
  return cache;
}

namespace testing {
void set_clock(std::function<Instant()> clock) {
  std::lock_guard<std::mutex> held(clock_mutex());
  clock_override() = std::move(clock);
}
}  // namespace testing

core::Status configure(norvash::Config settings, std::string_view password, const core_state::AppState& state) {
  auto knowledge = state.norvash_lock.lock();
  if (!knowledge) return core::fail(kBusy);
  // Permission is not taken from the caller; capabilities decides it anew for each use.
  settings.knowledge_allowed = false;

  const vault::FirstVault first{password, kUnlockExisting};
  vault::MutationText text;
  text.poisoned = kVaultBusy;
  return vault::mutate_or_create(state.vault, state.data_dir, first, [&](vault::Data& data) -> core::Status {
    const std::optional<norvash::Config>& stored = data.norvash;
    const std::string_view trimmed = core::trim_white_space(settings.api_key.view());
    if (trimmed.empty()) {
      if (!stored) return core::fail(kNoKey);
      settings.api_key = stored->api_key;
    } else if (trimmed.size() != settings.api_key.size()) {
      // `trimmed` points into the key being replaced, so the new secret is built from it first and
      // assigned afterwards.
      settings.api_key = core::Secret(trimmed);
    }
    // Runs once the key is settled, so a stored key taken over for a blank one is checked too, and
    // before anything in the vault data changes.
    if (auto valid = settings.validate(); !valid) return valid;

    const bool new_key = stored && stored->api_key != settings.api_key;
    // Fingerprints include the key, so a start under the new key could not find these jobs again.
    if (new_key) data.norvash_jobs.clear();
    // Must precede the comparison below. If sync was stored as on and storage is now switched off,
    // sync turns false here, differs from the stored value and so clears the cursors.
    if (!settings.knowledge_storage) settings.customer_mail_sync = false;
    if (!stored || new_key || stored->customer_mail_sync != settings.customer_mail_sync)
      data.customer_mail_cursors.clear();
    data.norvash = std::move(settings);
    return core::ok();
  }, text);
}

core::Result<norvash::Config> capabilities(const core_state::AppState& state) {
  return capabilities(state, norvash::Transport());
}

core::Result<norvash::Config> capabilities(const core_state::AppState& state, const norvash::Transport& transport) {
  norvash::Config settings;
  {
    auto guard = state.vault.lock();
    if (!guard) return core::fail(kVaultBusy);
    const std::optional<vault::Unlocked>& held = **guard;
    if (!held || !held->data.norvash) return core::fail(kNotSetUp);
    settings = *held->data.norvash;
  }
  settings.knowledge_allowed = false;

  // Only a platform known to lack support counts as unsupported; while that is unknown, the
  // service is still asked.
  const bool supported = !(state.knowledge_storage_known && !state.knowledge_storage_supported);
  if (!supported || !settings.knowledge_storage) return without_knowledge(std::move(settings));

  const std::string key = core::crypto::sha256_hex(settings.api_key.view());
  // A cache lock that cannot be had is treated as a miss: the service is asked instead.
  if (auto cache = capability_cache().lock()) {
    const auto found = (*cache)->find(key);
    // Ages are cut to whole seconds, so an answer 29.9 seconds old counts as 29 and is reused,
    // while one of 30 seconds is not.
    if (found != (*cache)->end() && age(found->second, now()) <= kCapabilityLifetime) {
      settings.knowledge_allowed = true;
      return settings;
    }
  }

  const bool granted = grants_knowledge(norvash::call(transport, settings, "GET", kCapabilitiesPath));

  if (auto cache = capability_cache().lock()) {
    // Timed after the exchange, so a slow answer does not lose part of its lifetime. A refusal is
    // not remembered, and the next use asks again.
    const Instant at = now();
    std::erase_if(**cache, [&](const auto& entry) { return age(entry.second, at) > kCapabilityLifetime; });
    if (granted) (**cache)[key] = at;
  }
  if (!granted) return without_knowledge(std::move(settings));
  settings.knowledge_allowed = true;
  return settings;
}

}  // namespace norvash_service
