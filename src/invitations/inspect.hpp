#pragma once
// Looking through one MIME part of a mail, and everything inside it, for meeting invitations.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.hpp"

typedef struct _GMimeObject GMimeObject;

namespace invitations {

inline constexpr std::string_view kMailContentSource = "Mailinhalt";

// What has been found so far in one message, and how much content was looked at.
struct ScanState {
  std::vector<core::json::Value> items;   // one record per invitation found
  std::vector<core::json::Value> issues;  // {format, message, source}
  std::uint64_t contents_seen = 0;
  std::uint64_t bytes_seen = 0;
};

// Looks at `part` and what it contains; never fails: a problem is noted in `issues`.
void inspect_calendar_part(ScanState& state, GMimeObject* part, std::string_view source, unsigned depth);

}  // namespace invitations
