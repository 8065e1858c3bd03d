#pragma once
// The calendar scan of one MIME entity and the entities inside it: finds invitation items in mail.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.hpp"

typedef struct _GMimeObject GMimeObject;

namespace invitations {

inline constexpr std::string_view kMailContentSource = "Mailinhalt";

// What one scan has found so far, with its running counters; lives while one record is built.
struct ScanState {
  std::vector<core::json::Value> items;   // InvitationItem records
  std::vector<core::json::Value> issues;  // {format, message, source}
  std::uint64_t contents_seen = 0;
  std::uint64_t bytes_seen = 0;
};

// Examines `part` and, recursively, what it contains; never fails (problems become issues).
void inspect_calendar_part(ScanState& state, GMimeObject* part, std::string_view source, unsigned depth);

}  // namespace invitations
