/*
 * Lists, saves, deletes and imports the contacts kept in the vault, and answers each success with
 * the whole book. The operation's name is first turned into a BookOp. A list is read directly
 * under the vault lock, while the other operations run inside vault::mutate, where one helper
 * edits the book in place. Each helper checks its input before it touches the book, and the
 * finished book is validated once more before it is returned.
 */
#include "mail/addressbook.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <unordered_set>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "state/core_state.hpp"
#include "vault/envelope.hpp"

namespace addressbook {

namespace json = core::json;

namespace {

constexpr const char* kListBusy = "Adressbuch ist beschäftigt.";
constexpr const char* kListLocked = "Bitte zuerst anmelden oder entsperren.";
constexpr const char* kUnknownOperation = "Unbekannte Adressbuchaktion.";
constexpr const char* kBadContact = "Ungültiger Kontakt.";
constexpr const char* kNoId = "Kontaktkennung fehlt.";
constexpr const char* kBadFile = "Ungültige Kontaktdatei.";
constexpr const char* kNoRandom = "Die Kontakte konnten nicht importiert werden.";

using Book = std::vector<Contact>;

// The address book's operations, read once from the name.
enum class BookOp : std::uint8_t { unknown, list, save, remove, import_list };

// Names must match exactly, including case; anything else becomes unknown and is refused later, in
// change().
BookOp read_book_op(std::string_view name) {
  constexpr std::array<std::pair<BookOp, std::string_view>, 4> kNames{{
      {BookOp::list, "list"}, {BookOp::save, "save"}, {BookOp::remove, "delete"}, {BookOp::import_list, "import"}}};
  for (const auto& [op, text] : kNames)
    if (text == name) return op;
  return BookOp::unknown;
}

// The payload's member, or null when the payload is no object or lacks it.
json::Node member_node(const json::Value& payload, std::string_view key) {
  const nlohmann::json& body = payload.get();
  if (!body.is_object()) return json::Node{};
  auto found = body.find(key);
  return found == body.end() ? json::Node{} : json::from_value(*found);
}

// Inserts or replaces by id. A replaced contact moves to the end: saving B into A, B, C gives A,
// C, B.
core::Status save_contact(Book& book, const json::Value& payload) {
  auto contact = read_contact(member_node(payload, "contact"));
  if (!contact) return core::fail(kBadContact);
  // Trimmed before validation, so the checks see the text that will be stored.
  contact->email = std::string(core::trim_white_space(contact->email));
  contact->name = std::string(core::trim_white_space(contact->name));
  if (auto valid = validate_contacts(std::span(&*contact, 1)); !valid) return valid;
  // Comes after validation, so a refused contact does not cost the book its old entry.
  std::erase_if(book, [&](const Contact& c) { return c.id == contact->id; });
  book.push_back(std::move(*contact));
  return core::ok();
}

// Deleting an id that is not in the book succeeds and leaves the book as it was.
core::Status delete_contact(Book& book, const json::Value& payload) {
  const nlohmann::json& body = payload.get();
  if (!body.is_object()) return core::fail(kNoId);
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return core::fail(kNoId);
  const std::string& text = id->get_ref<const std::string&>();
  std::erase_if(book, [&](const Contact& c) { return c.id == text; });
  return core::ok();
}

// The whole list is read and validated before the first contact is added, so one bad entry refuses
// the file.
core::Status import_contacts(Book& book, const json::Value& payload) {
  const json::Node list = member_node(payload, "contacts");
  if (!list.is_array()) return core::fail(kBadFile);
  Book imported;
  imported.reserve(list.items.size());
  for (const json::Node& item : list.items) {
    auto contact = read_contact(item);
    if (!contact) return core::fail(kBadFile);
    imported.push_back(std::move(*contact));
  }
  if (auto valid = validate_contacts(imported); !valid) return valid;
  // Addresses compare with ASCII letters folded and nothing else changed.
  std::unordered_set<std::string> present;
  // Seeded with the book's addresses, so existing contacts win over imported ones.
  for (const Contact& c : book) present.insert(core::ascii_lower(c.email));
  for (Contact& contact : imported) {
    // The insert fails for an address already in the book or seen earlier in the file. With "a" in
    // the book, a file with "A", "b" and "B" adds just "b".
    if (!present.insert(core::ascii_lower(contact.email)).second) continue;
    try {
      // The id from the file is replaced, so an imported contact does not take over the id of an
      // existing one.
      contact.id = core::crypto::random_uuid_v4();
    } catch (const std::exception&) {
      // Earlier contacts of this import may already be in the book, so the caller must discard the
      // edited data on this error.
      return core::fail(kNoRandom);
    }
    book.push_back(std::move(contact));
  }
  return core::ok();
}

// The callback's error result is what tells vault::mutate that the edit failed; the helpers
// themselves undo nothing.
core::Result<json::Value> change(const core_state::AppState& state, BookOp operation, const json::Value& payload) {
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> core::Result<json::Value> {
    Book& book = data.address_book;
    core::Status changed = operation == BookOp::save          ? save_contact(book, payload)
                           : operation == BookOp::remove      ? delete_contact(book, payload)
                           : operation == BookOp::import_list ? import_contacts(book, payload)
                                                              : core::fail(kUnknownOperation);
    if (!changed) return core::fail(std::move(changed.error()));
    // The helpers checked the incoming contacts on their own; this checks them together with the
    // ones already there.
    if (auto valid = validate_contacts(book); !valid) return core::fail(std::move(valid.error()));
    return book_to_value(book);
  });
}

}  // namespace

core::Result<json::Value> command(const core_state::AppState& state, std::string_view operation,
                                  const json::Value& payload) {
  const BookOp op = read_book_op(operation);
  // Unknown operations take this path too and get their error inside the callback.
  if (op != BookOp::list) return change(state, op, payload);
  // The guard stays alive until the book has been turned into the answer, since held refers to
  // data under that lock.
  auto guard = state.vault.lock();
  if (!guard) return core::fail(kListBusy);
  const std::optional<vault::Unlocked>& held = **guard;
  if (!held) return core::fail(kListLocked);
  return book_to_value(held->data.address_book);
}

}  // namespace addressbook
