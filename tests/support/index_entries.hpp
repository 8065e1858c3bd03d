#pragma once
// Copies of an index's entries in key order, for tests that compare whole entries.
#include <string>
#include <utility>
#include <vector>

#include "assistant/semantic.hpp"

namespace qv_test {

inline std::vector<std::pair<std::string, semantic::Entry>> entries_of(const semantic::Index& index) {
  std::vector<std::pair<std::string, semantic::Entry>> out;
  index.for_each([&](const semantic::EntryView& e) {
    out.emplace_back(e.key, semantic::Entry{e.document, semantic::Vector(e.vector.begin(), e.vector.end())});
  });
  return out;
}

}  // namespace qv_test
