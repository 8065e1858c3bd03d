#pragma once
// Vault records with something in every member the synchronised profile carries, and the
// device-local members filled too, for the profile's tests and benchmark.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "vault/record.hpp"

namespace qv_test {

// The UUID of contact number `n` (lower case, version 4 form).
std::string contact_id(std::size_t n);

// `mailboxes` password accounts (the first one active), `contacts` contacts and `connections`
// calendar connections, all in ascending key order; assistant and knowledge settings, display
// choices, the two sets, and device-local keys, cursors and session.
vault::Data profile_record(std::size_t mailboxes = 2, std::size_t contacts = 3, std::size_t connections = 2);

// `count` local events in ascending id order, each with a fraction, a non-ASCII title and notes.
nlohmann::json profile_events(std::size_t count = 3);

}  // namespace qv_test
