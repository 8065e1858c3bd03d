#pragma once
// Valid knowledge settings for tests: a well-formed mail API key and two categories.
#include <nlohmann/json.hpp>

#include <string>

#include "records/norvash_config.hpp"

namespace qv_test {

// The key prefix and 64 hexadecimal digits made from `seed` (different seeds, different keys).
std::string norvash_key(unsigned seed = 1);

// knowledgeStorage off, two categories ("rechnung", "anfrage"), fallback "anfrage", reply style
// "friendly", key norvash_key(seed).
norvash::Config norvash_settings(unsigned seed = 1);

// The same record as the page sends it (the JSON form of the reader).
nlohmann::json norvash_settings_json(unsigned seed = 1);

}  // namespace qv_test
