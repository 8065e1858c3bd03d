#pragma once
// The contact of the address book: the one form of a contact wherever it is read or written,
// and the check of a whole book.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace addressbook {

inline constexpr std::size_t kMaxContacts = 10'000;
inline constexpr std::size_t kMaxNameBytes = 300;
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPhoneBytes = 100;
inline constexpr std::size_t kMaxNotesBytes = 10'000;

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

// The one test of a whole address book (also of a received cloud profile's): at most
// kMaxContacts, every id a UUID and unique (exact text), the byte limits, the address check.
//   "Das Adressbuch unterstützt höchstens 10.000 Kontakte."
//   "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."
core::Status validate_contacts(std::span<const Contact> contacts);

// The address book as the page sees it: an array of contact objects in stored order.
core::json::Value book_to_value(const std::vector<Contact>& book);

}  // namespace addressbook
