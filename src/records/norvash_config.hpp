#pragma once
// The knowledge service's settings as the vault and the profile hold them: the record, its
// strict reader, its two written forms, its check and its public view.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace norvash {

// Every mail API key of the service starts with these 8 characters; 64 hexadecimal digits follow.
inline constexpr std::string_view kKeyPrefix = "nv_mail_";
inline constexpr std::size_t kKeyHexDigits = 64;
inline constexpr std::size_t kKeyBytes = 72;
inline constexpr std::size_t kMinCategories = 1;
inline constexpr std::size_t kMaxCategories = 100;

inline constexpr const char* kBadKey =
    "Bitte einen Norvash-Mail-API-Key (nv_mail_…) eingeben; ein persönliches Administrationstoken ist nicht "
    "der gesuchte Schlüssel.";
inline constexpr const char* kCategoryCount = "Bitte 1 bis 100 Kategorien einrichten.";
inline constexpr const char* kBadCategory = "Kategorien brauchen einen Namen und eine eindeutige, nicht leere ID.";
inline constexpr const char* kBadFallback = "Die Auffangkategorie muss in der Kategorienliste vorkommen.";
inline constexpr const char* kBadReplyStyle = "Ungültige Tonlage.";

static_assert(kKeyPrefix.size() + kKeyHexDigits == kKeyBytes);
static_assert(std::string_view(kBadKey).find(kKeyPrefix) != std::string_view::npos);

struct Category {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const Category&, const Category&) = default;
};

struct Config {
  bool knowledge_storage = false;
  bool customer_mail_sync = false;
  bool classify_mail = true;
  bool automatic_summaries = true;
  core::Secret api_key;
  std::vector<Category> categories;
  std::optional<std::string> fallback_category_id;
  std::string reply_style;
  bool use_knowledge = false;
  std::string model;
  // Held in memory only, never read or written: whether the service lets this key hand mail
  // to the knowledge store, as the capability step found for one use.
  bool knowledge_allowed = false;

  friend bool operator==(const Config&, const Config&) = default;

  // Nothing, or the sentence of the first failing rule: key form, number of categories, each
  // category, fallback category, reply style.
  core::Status validate() const;
  // Everything but the key, keys ascending, `configured` true.
  core::json::Value public_view() const;
};

// Reads the record: an object of the ten keys only, each at most once, `apiKey`, `categories`
// and `replyStyle` required, exact JSON types (only `fallbackCategoryId` takes null). Errors
// are the reader's own English text; each caller answers its own sentence.
core::Result<Config> read_config(const core::json::Node& node);
core::Result<Config> read_config(const core::json::Value& value);
// The same from JSON text (one value, nothing but white space after it).
core::Result<Config> read_config_text(std::string_view text);

// Text form, keys in declaration order: `knowledgeStorage` and `customerMailSync` only when
// true, `classifyMail` only when false, every other key always.
void write_config(core::json::Writer& out, const Config& config);
// Value form (profile snapshot): the same keys, ascending.
core::json::Value config_to_value(const Config& config);
// Each category as {id, name, description}.
core::json::Value categories_to_value(const std::vector<Category>& categories);

}  // namespace norvash
