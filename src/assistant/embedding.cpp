/*
 * Turns a batch of texts into embedding vectors with one POST and hands them out only after the
 * whole answer has passed its checks. embed checks the batch, sends it and gives the answer's text
 * to read_embeddings. That tries a single-pass scan first; whatever the scan declines is parsed
 * into a JSON tree and judged again, so the scan itself never reports an error. Both readings
 * apply the same limits and slot rules, and a change to one needs the same change in the other. No
 * state is kept between calls.
 */
#include "assistant/embedding.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json_scan.hpp"
#include "core/text.hpp"

namespace semantic_service {

namespace {

using nlohmann::json;

// Runs before the request is built, so a refused batch costs no exchange. One blank or overlong
// text refuses the whole batch, since the answer must hold exactly one vector per text. Length
// counts UTF-16 units: a character outside the Basic Multilingual Plane uses two of the 4,000.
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
  // The parser gives the unsigned type only to integers written without a sign, fraction or
  // exponent, so -1, 1.0 and "1" name no slot.
  if (index == element.end() || !index->is_number_unsigned()) return std::nullopt;
  const auto value = index->get<std::uint64_t>();
  // Compared in 64 bits before the cast, so a huge value cannot wrap into range where size_t is
  // narrower. With a count of 3, index 2 passes and 3 does not.
  if (value >= count) return std::nullopt;
  return static_cast<std::size_t>(value);
}

core::Result<semantic::Vector> read_vector(const json& element) {
  const json* values = nullptr;
  if (element.is_object()) {
    auto embedding = element.find("embedding");
    if (embedding != element.end() && embedding->is_array()) values = &*embedding;
  }
  // An element that is no object, or has no array under "embedding", leaves the pointer null and
  // gets the same sentence as a wrong length.
  if (!values || values->size() != kDimensions) return core::fail(kBadDimensions);
  constexpr double kLargest = std::numeric_limits<float>::max();
  semantic::Vector vector;
  vector.reserve(kDimensions);
  bool any = false;
  for (const json& value : *values) {
    if (!value.is_number()) return core::fail(kBadValue);
    const double wide = value.get<double>();
    // The range test must precede the cast: converting a double beyond float's range is undefined.
    // 1e39 is a valid double but is refused here.
    if (!std::isfinite(wide) || std::fabs(wide) > kLargest) return core::fail(kBadValue);
    const auto narrow = static_cast<float>(wide);
    // Tested after narrowing, on the value that is kept. A single component above the threshold is
    // enough; 1,024 values of 1e-13 count as an empty vector.
    if (std::fabs(narrow) > 1e-12f) any = true;
    vector.push_back(narrow);
  }
  if (!any) return core::fail(kEmptyVector);
  return vector;
}

using core::json::Scanner;

// Deep enough for any member the service adds beside the vectors; a deeper one goes the long way.
constexpr std::size_t kSkipDepth = 64;

// The 64-bit value nlohmann gives a JSON number, where that is plain: absent for an integer
// beyond 64 bits and for a number from_chars finds out of range.
std::optional<double> wide_value(const Scanner::Number& number) {
  std::string_view text = number.text;
  switch (number.kind) {
    case Scanner::Kind::Unsigned: {
      auto value = core::json::unsigned_value(text);
      if (!value) return std::nullopt;
      return static_cast<double>(*value);
    }
    case Scanner::Kind::Signed: {
      // A negative integer is read as a signed 64-bit one, so "-0" is plain zero.
      auto value = core::json::unsigned_value(text.substr(1));
      // The magnitude may reach 2^63, one more than the largest positive signed value:
      // -9223372036854775808 is converted, -9223372036854775809 is left to the parser.
      if (!value || *value > (std::uint64_t{1} << 63)) return std::nullopt;
      return *value == 0 ? 0.0 : -static_cast<double>(*value);
    }
    case Scanner::Kind::Float: break;
  }
  double wide = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
  // Both tests are needed: from_chars reports 1e400 as out of range, but succeeds on a valid
  // prefix and merely stops at the first character it cannot use.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return wide;
}

// The service's usual answer read in one pass, with no tree: the vectors when the text is one
// JSON object of that shape that the reading below would accept whole. Absent for anything
// else (a repeated key, an unusual number, any refusal), which is then read the long way, so
// that both give the same outcome.
std::optional<std::vector<semantic::Vector>> read_usual(std::string_view text, std::size_t count) {
  Scanner in(text);
  std::string scratch;
  std::string_view key;
  auto next_key = [&](bool first, char close) -> int {  // 1: a key, 0: the end, -1: bad
    if (in.take(close)) return first ? 0 : -1;
    if (!in.string(key, scratch) || !in.take(':')) return -1;
    return 1;
  };
  // After a member: 1 with the next key read, 0 at the end, -1 when bad.
  auto after_member = [&](char close) -> int {
    // After a comma a key must follow, so a trailing comma as in {"a":1,} is bad; only next_key
    // accepts an object that closes at once.
    if (in.take(',')) return in.string(key, scratch) && in.take(':') ? 1 : -1;
    return in.take(close) ? 0 : -1;
  };

  if (!in.take('{')) return std::nullopt;
  bool stored = false, model = false, data = false;
  std::vector<semantic::Vector> read;
  std::vector<std::optional<std::uint64_t>> indices;
  // Each branch must consume exactly its member's value, because after_member expects the comma or
  // the closing brace next.
  for (int state = next_key(true, '}'); state != 0; state = after_member('}')) {
    if (state < 0) return std::nullopt;
    if (key == "stored") {
      // false is the only JSON value that starts with f, so the peek settles which value it is and
      // skip moves past it.
      if (stored || in.peek() != 'f' || !in.skip(1)) return std::nullopt;
      stored = true;
    } else if (key == "model") {
      std::string_view name;
      if (model || in.peek() != '"' || !in.string(name, scratch) || name != kEmbeddingModel) return std::nullopt;
      model = true;
    } else if (key == "data") {
      if (data || !in.take('[')) return std::nullopt;
      data = true;
      if (in.take(']')) return std::nullopt;  // no elements: too few for any count
      do {
        // Checked before the element is read, so an answer with too many elements is given up at
        // the first surplus one.
        if (read.size() == count || !in.take('{')) return std::nullopt;
        std::optional<std::uint64_t> index;
        bool embedding = false;
        semantic::Vector vector;
        bool any = false;
        for (int member = next_key(true, '}'); member != 0; member = after_member('}')) {
          if (member < 0) return std::nullopt;
          if (key == "index") {
            Scanner::Number number;
            if (index || !in.number(number) || number.kind != Scanner::Kind::Unsigned) return std::nullopt;
            index = core::json::unsigned_value(number.text);
            if (!index) return std::nullopt;
          } else if (key == "embedding") {
            if (embedding || !in.take('[')) return std::nullopt;
            embedding = true;
            vector.reserve(kDimensions);
            if (in.take(']')) return std::nullopt;
            do {
              Scanner::Number number;
              if (vector.size() == kDimensions || !in.number(number)) return std::nullopt;
              auto wide = wide_value(number);
              // Same bounds as read_vector, and the same 1e-12 threshold below; if they differed,
              // the outcome would depend on which reading took the answer.
              if (!wide || !std::isfinite(*wide) || std::fabs(*wide) > std::numeric_limits<float>::max())
                return std::nullopt;
              const auto narrow = static_cast<float>(*wide);
              if (std::fabs(narrow) > 1e-12f) any = true;
              vector.push_back(narrow);
            } while (in.take(','));
            if (!in.take(']') || vector.size() != kDimensions) return std::nullopt;
          } else if (!in.skip(kSkipDepth)) {
            return std::nullopt;
          }
        }
        if (!embedding || !any) return std::nullopt;
        read.push_back(std::move(vector));
        // Pushed together with the vector, even when absent, so that indices[i] always belongs to
        // read[i].
        indices.push_back(index);
      } while (in.take(','));
      if (!in.take(']')) return std::nullopt;
    } else if (!in.skip(kSkipDepth)) {
      return std::nullopt;
    }
  }
  // "model" is not required here, since an answer without it is accepted by the tree reading too.
  if (!in.at_end() || !stored || !data || read.size() != count) return std::nullopt;

  bool index_mode = false;
  // One index anywhere puts the whole answer in index mode, and an element without one is then
  // declined.
  for (const auto& index : indices) index_mode = index_mode || index.has_value();
  if (!index_mode) return read;
  std::vector<semantic::Vector> vectors(count);
  std::vector<bool> taken(count, false);
  for (std::size_t position = 0; position < count; ++position) {
    const auto& index = indices[position];
    // There are exactly count elements, so distinct indices below count fill every slot and no gap
    // needs checking. Indices 2, 0, 1 move the vectors read first, second and third to slots 2, 0
    // and 1; with 0, 0, 1 the second 0 is already taken.
    if (!index || *index >= count || taken[*index]) return std::nullopt;
    taken[*index] = true;
    vectors[*index] = std::move(read[position]);
  }
  return vectors;
}

}  // namespace

core::Result<std::vector<semantic::Vector>> read_embeddings(std::string_view text, std::size_t count) {
  if (auto usual = read_usual(text, count)) return std::move(*usual);
  auto answer = norvash::parse_answer(text, norvash::kDefaultRetryAfter);
  if (!answer) return core::fail(kExchangePrefix + answer.error());
  return read_embeddings(answer->value, count);
}

core::Result<std::vector<semantic::Vector>> read_embeddings(const core::json::Value& value, std::size_t count) {
  const json& answer = value.get();
  if (!answer.is_object()) return core::fail(kStored);
  auto stored = answer.find("stored");
  // Only a literal false passes: a missing member, null, 0 or "false" is refused like true. This
  // comes before the model and the data, so it decides the sentence when several things are wrong.
  if (stored == answer.end() || !stored->is_boolean() || stored->get<bool>()) return core::fail(kStored);
  auto model = answer.find("model");
  if (model != answer.end() && (!model->is_string() || model->get_ref<const std::string&>() != kEmbeddingModel))
    return core::fail(kOtherModel);
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->size() != count) return core::fail(kIncomplete);

  bool index_mode = false;
  // The key's presence counts, whatever its value: "index": null also switches the mode, and
  // slot_of then refuses that element.
  for (const json& element : *data)
    if (element.is_object() && element.contains("index")) index_mode = true;

  std::vector<std::optional<semantic::Vector>> slots(count);
  for (std::size_t position = 0; position < data->size(); ++position) {
    const json& element = (*data)[position];
    std::size_t slot = position;
    if (index_mode) {
      auto named = slot_of(element, count);
      // A slot that already holds a vector means a repeated index. The order is judged before the
      // element's vector, so an element wrong in both reports kBadOrder.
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
  // A braced list whose items are all pairs starting with a string becomes a JSON object. The
  // first member is sent with every batch, and the answer must carry "stored": false in return.
  json body = {{"excludeFromKnowledge", true},
               {"input", texts},
               {"inputType", "mail"},
               {"model", std::string(kEmbeddingModel)}};
  // The answer is read from its text: some 16,000 numbers, which a tree would cost more than
  // the exchange.
  auto answer = norvash::call_text(transport, settings, "POST", kEmbeddingsPath, core::json::Value(std::move(body)));
  if (!answer) return core::fail(kExchangePrefix + answer.error());
  return read_embeddings(answer->body.view(), texts.size());
}

core::Result<std::vector<semantic::Vector>> embed(const norvash::Config& settings, const std::vector<std::string>& texts) {
  return embed(norvash::Transport(), settings, texts);
}

// The key's hash is part of the version, so another API key gives a space that compares unequal,
// just as another model does. Index::insert and Index::search then fail with kSpaceChanged on an
// index made under the old one. Changing kVersionPrefix has the same effect on every existing
// index.
semantic::Space index_space(std::string_view api_key) {
  return semantic::Space{std::string(kEmbeddingModel), std::string(kVersionPrefix) + core::crypto::sha256_hex(api_key),
                         kDimensions};
}

}  // namespace semantic_service
