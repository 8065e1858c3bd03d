/*
 * Reads, checks and writes the settings record with its key and its mail categories. Reading and
 * judging are separate: read_config settles keys and types and fills a Config, while validate
 * tests the contents, so a record with replyStyle "casual" reads well and is refused only there.
 * Text and value inputs are both brought to a Node and share one reader. write_config and
 * config_to_value give the same stored members and must be changed together; public_view gives
 * another form, without the key.
 */
#include "records/norvash_config.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace norvash {

namespace json = core::json;
using json::Node;

namespace {

// Passes a failure on where the caller returns a different Result type or a Status. r must have
// tested false before.
template <class T>
std::unexpected<std::string> error_of(const core::Result<T>& r) {
  return std::unexpected(r.error());
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The exact length is tested first, so after the prefix a fixed number of characters remains, and
// each must be a hexadecimal digit in either case.
bool has_key_form(std::string_view key) {
  if (key.size() != kKeyBytes || !key.starts_with(kKeyPrefix)) return false;
  for (char c : key.substr(kKeyPrefix.size()))
    if (!is_hex_digit(c)) return false;
  return true;
}

// Trims only for the test. The stored text keeps its outer white space, so "a" and " a" are two
// different ids to validate.
bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// A member that may be missing; present, it must pass `as`.
template <class T>
core::Status optional_member(const json::Fields& fields, std::string_view key, T& target,
                             core::Result<T> (*as)(const Node&)) {
  // Missing is success with target unchanged, so the default in Config stands. Null is not
  // missing: it goes to `as` like other values.
  const Node* n = fields.find(key);
  if (!n) return core::ok();
  auto value = as(*n);
  if (!value) return error_of(value);
  target = std::move(*value);
  return core::ok();
}

// T is deduced from target and from `as` alike, so the two must agree exactly: a Secret takes
// as_secret, a string as_string. require gives a result holding a pointer, hence the double
// dereference below.
template <class T>
core::Status required_member(const json::Fields& fields, std::string_view key, T& target,
                             core::Result<T> (*as)(const Node&)) {
  auto n = fields.require(key);
  if (!n) return error_of(n);
  auto value = as(**n);
  if (!value) return error_of(value);
  target = std::move(*value);
  return core::ok();
}

// An absent description stays as Category initialises it. Blank ids and names pass here and are
// caught by validate.
core::Result<Category> read_category(const Node& node) {
  auto fields = json::Fields::of_closed(node, {"id", "name", "description"});
  if (!fields) return error_of(fields);
  Category category;
  if (auto r = required_member(*fields, "id", category.id, json::as_string); !r) return std::unexpected(r.error());
  if (auto r = required_member(*fields, "name", category.name, json::as_string); !r)
    return std::unexpected(r.error());
  if (auto r = optional_member(*fields, "description", category.description, json::as_string); !r)
    return std::unexpected(r.error());
  return category;
}

// Takes the shape `required_member` expects of a converter, so the list is read like a single
// member. Order is kept, and an empty array succeeds; the count is tested in validate.
core::Result<std::vector<Category>> read_categories(const Node& node) {
  if (!node.is_array()) return core::fail("categories: not an array");
  std::vector<Category> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto category = read_category(item);
    if (!category) return error_of(category);
    out.push_back(std::move(*category));
  }
  return out;
}

nlohmann::json category_value(const Category& c) {
  return nlohmann::json{{"id", c.id}, {"name", c.name}, {"description", c.description}};
}

}  // namespace

// The tests run in a fixed order and the first failure decides the message: with a bad key and a
// bad reply style, the answer is kBadKey.
core::Status Config::validate() const {
  if (!has_key_form(api_key.view())) return core::fail(kBadKey);
  // Settled before the pairwise comparison below, which keeps that quadratic loop to at most
  // kMaxCategories entries.
  if (categories.size() < kMinCategories || categories.size() > kMaxCategories) return core::fail(kCategoryCount);
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const Category& c = categories[i];
    if (blank(c.id) || blank(c.name)) return core::fail(kBadCategory);
    // Compares with earlier entries only, so a category never meets itself. For ids a, b, a the
    // third entry finds the first and fails. Names may repeat.
    for (std::size_t j = 0; j < i; ++j)
      if (categories[j].id == c.id) return core::fail(kBadCategory);
  }
  // No fallback is allowed. A set one must equal a category id exactly, so "" fails here, as blank
  // ids were refused above.
  if (fallback_category_id) {
    bool found = false;
    for (const Category& c : categories) found = found || c.id == *fallback_category_id;
    if (!found) return core::fail(kBadFallback);
  }
  if (reply_style != "formal" && reply_style != "friendly" && reply_style != "neutral")
    return core::fail(kBadReplyStyle);
  return core::ok();
}

// Writes every flag, whatever its value, so the receiver needs no defaults, unlike the stored
// forms, which leave some out. An absent fallback is null, and of the key only "configured" tells.
json::Value Config::public_view() const {
  nlohmann::json v = nlohmann::json::object();
  v["configured"] = true;
  v["knowledgeStorage"] = knowledge_storage;
  v["customerMailSync"] = customer_mail_sync;
  v["automaticSummaries"] = automatic_summaries;
  v["classifyMail"] = classify_mail;
  v["useKnowledge"] = use_knowledge;
  v["categories"] = std::move(categories_to_value(categories).get());
  v["fallbackCategoryId"] = fallback_category_id ? nlohmann::json(*fallback_category_id) : nlohmann::json();
  v["replyStyle"] = reply_style;
  v["model"] = model;
  return json::Value(std::move(v));
}

core::Result<Config> read_config(const Node& node) {
  auto fields = json::Fields::of_closed(
      node, {"knowledgeStorage", "customerMailSync", "classifyMail", "automaticSummaries", "apiKey", "categories",
             "fallbackCategoryId", "replyStyle", "useKnowledge", "model"});
  if (!fields) return error_of(fields);
  Config c;
  const std::pair<std::string_view, bool*> flags[] = {{"knowledgeStorage", &c.knowledge_storage},
                                                      {"customerMailSync", &c.customer_mail_sync},
                                                      {"classifyMail", &c.classify_mail},
                                                      {"automaticSummaries", &c.automatic_summaries},
                                                      {"useKnowledge", &c.use_knowledge}};
  for (const auto& [key, target] : flags)
    if (auto r = optional_member(*fields, key, *target, json::as_bool); !r) return std::unexpected(r.error());
  if (auto r = required_member(*fields, "apiKey", c.api_key, json::as_secret); !r) return std::unexpected(r.error());
  if (auto r = required_member(*fields, "categories", c.categories, read_categories); !r)
    return std::unexpected(r.error());
  // Handled apart from optional_member because null is accepted here and means the same as a
  // missing key: no fallback.
  if (const Node* fallback = fields->find("fallbackCategoryId"); fallback && !fallback->is_null()) {
    auto id = json::as_string(*fallback);
    if (!id) return error_of(id);
    c.fallback_category_id = std::move(*id);
  }
  if (auto r = required_member(*fields, "replyStyle", c.reply_style, json::as_string); !r)
    return std::unexpected(r.error());
  if (auto r = optional_member(*fields, "model", c.model, json::as_string); !r) return std::unexpected(r.error());
  return c;
}

core::Result<Config> read_config(const json::Value& value) { return read_config(json::from_value(value.get())); }

core::Result<Config> read_config_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return error_of(node);
  return read_config(*node);
}

// The members appear in the order of these calls, as the Writer puts them out directly.
void write_config(json::Writer& out, const Config& c) {
  out.begin_object();
  // Three flags are written only when they differ from the value the condition assumes. Reading a
  // missing key leaves Config's initial value, so these conditions must agree with those initial
  // values, or a record would come back changed.
  if (c.knowledge_storage) out.key("knowledgeStorage").boolean(true);
  if (c.customer_mail_sync) out.key("customerMailSync").boolean(true);
  if (!c.classify_mail) out.key("classifyMail").boolean(false);
  out.key("automaticSummaries").boolean(c.automatic_summaries);
  out.key("apiKey").string(c.api_key.view());
  out.key("categories").begin_array();
  for (const Category& category : c.categories) {
    out.begin_object();
    out.key("id").string(category.id);
    out.key("name").string(category.name);
    out.key("description").string(category.description);
    out.end_object();
  }
  out.end_array();
  // Written as null when absent, which read_config takes as no fallback.
  out.key("fallbackCategoryId");
  if (c.fallback_category_id) out.string(*c.fallback_category_id);
  else out.null();
  out.key("replyStyle").string(c.reply_style);
  out.key("useKnowledge").boolean(c.use_knowledge);
  out.key("model").string(c.model);
  out.end_object();
}

// Carries the key as plain text, so it is for storing; public_view is the form to show.
json::Value config_to_value(const Config& c) {
  nlohmann::json v = nlohmann::json::object();
  // The same three omissions as in write_config; a condition changed in one place only would make
  // the two stored forms differ.
  if (c.knowledge_storage) v["knowledgeStorage"] = true;
  if (c.customer_mail_sync) v["customerMailSync"] = true;
  if (!c.classify_mail) v["classifyMail"] = false;
  v["automaticSummaries"] = c.automatic_summaries;
  v["apiKey"] = std::string(c.api_key.view());
  v["categories"] = std::move(categories_to_value(c.categories).get());
  v["fallbackCategoryId"] = c.fallback_category_id ? nlohmann::json(*c.fallback_category_id) : nlohmann::json();
  v["replyStyle"] = c.reply_style;
  v["useKnowledge"] = c.use_knowledge;
  v["model"] = c.model;
  return json::Value(std::move(v));
}

// Shared by config_to_value and public_view, so both show categories alike. Starting from an array
// makes an empty list [] and not null.
json::Value categories_to_value(const std::vector<Category>& categories) {
  nlohmann::json list = nlohmann::json::array();
  for (const Category& c : categories) list.push_back(category_value(c));
  return json::Value(std::move(list));
}

}  // namespace norvash
