/*
 * Turns contacts into and out of JSON and checks a whole address book. Reading settles only the
 * shape: the expected keys or items, with strings in them. Sizes, the address test and the ids are
 * left to validate_contacts, so a contact that read_contact accepts may still be refused there.
 * write_contact and contact_to_value give the same five members, and book_to_value gathers the
 * latter's objects into an array.
 */
#include "records/contact.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "records/account.hpp"

namespace addressbook {

namespace json = core::json;

namespace {

constexpr const char* kTooMany = "Das Adressbuch unterstützt höchstens 10.000 Kontakte.";
constexpr const char* kInvalidContacts = "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.";

// The limits count bytes, not characters: 151 times "ü" in UTF-8 is 302 bytes and too long for a
// name. An empty name, phone or notes passes.
bool passes(const Contact& c) {
  return c.name.size() <= kMaxNameBytes && c.phone.size() <= kMaxPhoneBytes && c.notes.size() <= kMaxNotesBytes &&
         c.email.size() <= kMaxEmailBytes && mail::is_valid_address(c.email);
}

// The array form carries the fields in record order; phone and notes may be left off.
core::Result<Contact> read_contact_array(const json::Node& node) {
  // The upper bound also keeps the loop inside the five-entry table below. With three items, phone
  // and notes stay empty.
  if (node.items.size() < 3 || node.items.size() > 5) return core::fail("a contact array has three to five strings");
  Contact contact;
  std::string* const fields[] = {&contact.id, &contact.name, &contact.email, &contact.phone, &contact.notes};
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto text = json::as_string(node.items[i]);
    if (!text) return std::unexpected(text.error());
    *fields[i] = std::move(*text);
  }
  return contact;
}

}  // namespace

core::Result<Contact> read_contact(const json::Node& node) {
  if (node.is_array()) return read_contact_array(node);
  // A new key has to go both here and into the slots: missing here it is refused, missing there it
  // is accepted but dropped.
  auto fields = json::Fields::of_closed(node, {"id", "name", "email", "phone", "notes"});
  if (!fields) return std::unexpected(fields.error());
  Contact contact;
  struct Slot {
    std::string_view key;
    std::string* target;
    bool required;
  };
  const Slot slots[] = {{"id", &contact.id, true},
                        {"name", &contact.name, true},
                        {"email", &contact.email, true},
                        {"phone", &contact.phone, false},
                        {"notes", &contact.notes, false}};
  for (const Slot& slot : slots) {
    const json::Node* n = fields->find(slot.key);
    if (!n) {
      if (slot.required) return core::fail("missing key " + std::string(slot.key));
      continue;
    }
    auto text = json::as_string(*n);
    if (!text) return std::unexpected(text.error());
    *slot.target = std::move(*text);
  }
  return contact;
}

void write_contact(json::Writer& out, const Contact& contact) {
  out.begin_object();
  out.key("id").string(contact.id);
  out.key("name").string(contact.name);
  out.key("email").string(contact.email);
  out.key("phone").string(contact.phone);
  out.key("notes").string(contact.notes);
  out.end_object();
}

core::Status validate_contacts(std::span<const Contact> contacts) {
  // Tested before the reserve, so the set is not sized for more than kMaxContacts entries. An
  // empty book passes.
  if (contacts.size() > kMaxContacts) return core::fail(kTooMany);
  std::unordered_set<std::string_view> ids;
  ids.reserve(contacts.size());
  for (const Contact& c : contacts) {
    // insert gives false in .second for an id already in the set, so the second of two equal ids
    // fails the whole book.
    if (!mail::is_uuid(c.id) || !ids.insert(c.id).second || !passes(c)) return core::fail(kInvalidContacts);
  }
  return core::ok();
}

json::Value book_to_value(const std::vector<Contact>& book) {
  nlohmann::json list = nlohmann::json::array();
  for (const Contact& c : book) list.push_back(contact_to_value(c).get());
  return json::Value(std::move(list));
}

json::Value contact_to_value(const Contact& contact) {
  return json::Value(nlohmann::json{{"id", contact.id},
                                    {"name", contact.name},
                                    {"email", contact.email},
                                    {"phone", contact.phone},
                                    {"notes", contact.notes}});
}

}  // namespace addressbook
