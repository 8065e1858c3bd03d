#include "assistant/embedding.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace semantic_service {

namespace {

using nlohmann::json;

bool acceptable_batch(const std::vector<std::string>& texts) {
  if (texts.empty() || texts.size() > kMaxBatch) return false;
  for (const std::string& text : texts)
    if (core::trim_white_space(text).empty() || core::utf16_units(text) > kMaxTextUnits) return false;
  return true;
}

// The slot an element of an answer in index mode names: an unsigned integer below `count`.
std::optional<std::size_t> slot_of(const json& element, std::size_t count) {
  if (!element.is_object()) return std::nullopt;
  auto index = element.find("index");
  if (index == element.end() || !index->is_number_unsigned()) return std::nullopt;
  const auto value = index->get<std::uint64_t>();
  if (value >= count) return std::nullopt;
  return static_cast<std::size_t>(value);
}

core::Result<semantic::Vector> read_vector(const json& element) {
  const json* values = nullptr;
  if (element.is_object()) {
    auto embedding = element.find("embedding");
    if (embedding != element.end() && embedding->is_array()) values = &*embedding;
  }
  if (!values || values->size() != kDimensions) return core::fail(kBadDimensions);
  constexpr double kLargest = std::numeric_limits<float>::max();
  semantic::Vector vector;
  vector.reserve(kDimensions);
  bool any = false;
  for (const json& value : *values) {
    if (!value.is_number()) return core::fail(kBadValue);
    const double wide = value.get<double>();
    if (!std::isfinite(wide) || std::fabs(wide) > kLargest) return core::fail(kBadValue);
    const auto narrow = static_cast<float>(wide);
    if (std::fabs(narrow) > 1e-12f) any = true;
    vector.push_back(narrow);
  }
  if (!any) return core::fail(kEmptyVector);
  return vector;
}

}  // namespace

core::Result<std::vector<semantic::Vector>> read_embeddings(const core::json::Value& value, std::size_t count) {
  const json& answer = value.get();
  if (!answer.is_object()) return core::fail(kStored);
  auto stored = answer.find("stored");
  if (stored == answer.end() || !stored->is_boolean() || stored->get<bool>()) return core::fail(kStored);
  auto model = answer.find("model");
  if (model != answer.end() && (!model->is_string() || model->get_ref<const std::string&>() != kEmbeddingModel))
    return core::fail(kOtherModel);
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->size() != count) return core::fail(kIncomplete);

  bool index_mode = false;
  for (const json& element : *data)
    if (element.is_object() && element.contains("index")) index_mode = true;

  std::vector<std::optional<semantic::Vector>> slots(count);
  for (std::size_t position = 0; position < data->size(); ++position) {
    const json& element = (*data)[position];
    std::size_t slot = position;
    if (index_mode) {
      auto named = slot_of(element, count);
      if (!named || slots[*named]) return core::fail(kBadOrder);
      slot = *named;
    }
    auto vector = read_vector(element);
    if (!vector) return core::fail(std::move(vector.error()));
    slots[slot] = std::move(*vector);
  }
  std::vector<semantic::Vector> vectors;
  vectors.reserve(count);
  for (auto& slot : slots) {
    if (!slot) return core::fail(kMissing);
    vectors.push_back(std::move(*slot));
  }
  return vectors;
}

core::Result<std::vector<semantic::Vector>> embed(const norvash::Transport& transport, const norvash::Config& settings,
                                                  const std::vector<std::string>& texts) {
  if (!acceptable_batch(texts)) return core::fail(kBadBatch);
  json body = {{"excludeFromKnowledge", true},
               {"input", texts},
               {"inputType", "mail"},
               {"model", std::string(kEmbeddingModel)}};
  auto answer = norvash::call(transport, settings, "POST", kEmbeddingsPath, core::json::Value(std::move(body)));
  if (!answer) return core::fail(kExchangePrefix + answer.error());
  return read_embeddings(answer->value, texts.size());
}

core::Result<std::vector<semantic::Vector>> embed(const norvash::Config& settings, const std::vector<std::string>& texts) {
  return embed(norvash::Transport(), settings, texts);
}

semantic::Space index_space(std::string_view api_key) {
  return semantic::Space{std::string(kEmbeddingModel), std::string(kVersionPrefix) + core::crypto::sha256_hex(api_key),
                         kDimensions};
}

}  // namespace semantic_service
