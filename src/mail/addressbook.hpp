#pragma once
// The address-book contact, the one form of a contact wherever it is read or written.
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace addressbook {

struct Contact {
  std::string id;
  std::string name;
  std::string email;
  std::string phone;
  std::string notes;

  friend bool operator==(const Contact&, const Contact&) = default;
};

// An object with `id`, `name`, `email` and optional `phone` and `notes` (no other key, none
// twice, strings only), or an array of three to five strings in that order. Nothing is changed.
core::Result<Contact> read_contact(const core::json::Node& node);
// All five keys in the order id, name, email, phone, notes.
void write_contact(core::json::Writer& out, const Contact& contact);
core::json::Value contact_to_value(const Contact& contact);

}  // namespace addressbook
