#pragma once
// The embedding client: short texts become vectors of the one embedding space through the
// knowledge service's embedding endpoint, and the space the index records is named here.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/semantic.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "knowledge/norvash.hpp"
#include "records/norvash_config.hpp"

namespace semantic_service {

inline constexpr std::string_view kEmbeddingModel = "Qwen/Qwen3-Embedding-0.6B";
inline constexpr std::size_t kDimensions = 1024;
inline constexpr std::size_t kMaxBatch = 16;
inline constexpr std::size_t kMaxTextUnits = 4000;  // UTF-16 code units
inline constexpr std::string_view kEmbeddingsPath = "/api/mail/embeddings";
inline constexpr std::string_view kVersionPrefix = "mail-embedding-v1:";

inline constexpr const char* kBadBatch = "Embeddings erlauben 1–16 Texte mit jeweils höchstens 4.000 Zeichen.";
inline constexpr const char* kExchangePrefix = "Norvash-Embeddings: ";
inline constexpr const char* kStored = "Norvash hat die Verarbeitung ohne Speicherung nicht bestätigt.";
inline constexpr const char* kOtherModel = "Norvash hat ein anderes Embedding-Modell geliefert.";
inline constexpr const char* kIncomplete = "Unvollständige Embedding-Antwort.";
inline constexpr const char* kBadOrder = "Ungültige Embedding-Reihenfolge.";
inline constexpr const char* kBadDimensions = "Embedding muss 1.024 Dimensionen haben.";
inline constexpr const char* kBadValue = "Ungültiger Embedding-Wert.";
inline constexpr const char* kEmptyVector = "Embedding-Vektor ist leer.";
inline constexpr const char* kMissing = "Embedding fehlt.";

// One vector per text, in the order of the texts, or one sentence; nothing is stored and no
// shared state is touched. `texts`: 1 to 16, none blank, each at most 4,000 UTF-16 code units.
core::Result<std::vector<semantic::Vector>> embed(const norvash::Config& settings, const std::vector<std::string>& texts);
core::Result<std::vector<semantic::Vector>> embed(const norvash::Transport& transport, const norvash::Config& settings,
                                                  const std::vector<std::string>& texts);

// The vectors of the service's answer for `count` texts, checked in the client's order.
core::Result<std::vector<semantic::Vector>> read_embeddings(const core::json::Value& answer, std::size_t count);
// The same from the answer's text, which must be one JSON value (else "Norvash-Embeddings: "
// and the exchange's sentence for it); the outcome is that of parsing it and reading the value.
core::Result<std::vector<semantic::Vector>> read_embeddings(std::string_view answer, std::size_t count);

// The space of the API key: the model, "mail-embedding-v1:" and the hex SHA-256 of the key,
// 1,024 dimensions.
semantic::Space index_space(std::string_view api_key);

}  // namespace semantic_service
