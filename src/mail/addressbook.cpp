#include "mail/addressbook.hpp"

#include <nlohmann/json.hpp>

namespace addressbook {

namespace json = core::json;

namespace {

// The array form carries the fields in record order; phone and notes may be left off.
core::Result<Contact> read_contact_array(const json::Node& node) {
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

json::Value contact_to_value(const Contact& contact) {
  return json::Value(nlohmann::json{{"id", contact.id},
                                    {"name", contact.name},
                                    {"email", contact.email},
                                    {"phone", contact.phone},
                                    {"notes", contact.notes}});
}

}  // namespace addressbook
