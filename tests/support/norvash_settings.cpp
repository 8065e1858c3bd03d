/*
 * Makes the same test settings twice, as a config record and as JSON, both with the key from
 * norvash_key. The values are written out in each function, so a change to one must be repeated in
 * the other.
 */
#include "support/norvash_settings.hpp"

#include <cstdio>

namespace qv_test {

std::string norvash_key(unsigned seed) {
  char digits[9];
  // Eight digits plus the NUL fill the buffer exactly. Seed 1 gives 00000001, repeated eight times
  // for 64 digits.
  std::snprintf(digits, sizeof digits, "%08X", seed);
  std::string key(norvash::kKeyPrefix);
  for (int i = 0; i < 8; ++i) key += digits;
  return key;
}

norvash::Config norvash_settings(unsigned seed) {
  norvash::Config c;
  c.api_key = core::Secret(norvash_key(seed));
  c.categories = {{"rechnung", "Rechnung", "Rechnungen und Mahnungen"}, {"anfrage", "Anfrage", ""}};
  c.fallback_category_id = "anfrage";
  c.reply_style = "friendly";
  return c;
}

nlohmann::json norvash_settings_json(unsigned seed) {
  // A braced list becomes a JSON object when each element is a pair starting with a string; the
  // extra braces around the two categories therefore make an array of objects.
  return nlohmann::json{{"apiKey", norvash_key(seed)},
                        {"categories",
                         {{{"id", "rechnung"}, {"name", "Rechnung"}, {"description", "Rechnungen und Mahnungen"}},
                          {{"id", "anfrage"}, {"name", "Anfrage"}, {"description", ""}}}},
                        {"fallbackCategoryId", "anfrage"},
                        {"replyStyle", "friendly"}};
}

}  // namespace qv_test
