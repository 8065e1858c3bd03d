// The address book in the vault: its operations, every contact check and limit, and that a
// refused change leaves the vault file and the held record as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "state/core_state.hpp"
#include "mail/addressbook.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

using addressbook::Contact;
using nlohmann::json;

constexpr const char* kLocked = "Bitte anmelden oder den App-Speicher entsperren.";
constexpr const char* kInvalid = "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.";
constexpr const char* kTooMany = "Das Adressbuch unterstützt höchstens 10.000 Kontakte.";
constexpr const char* kBadContact = "Ungültiger Kontakt.";
constexpr const char* kBadFile = "Ungültige Kontaktdatei.";

constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kId3 = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Gives a distinct, well-formed id for each n that fits in 32 bits: uuid(4) is
// "00000004-0000-4000-8000-000000000000". The 36 characters and the terminating null fit into the
// 40 bytes.
std::string uuid(std::size_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-000000000000", n);
  return text;
}

// Builds the object form without phone and notes, which a contact may leave out; the array form is
// written out where a test needs it.
json contact(const std::string& id, const std::string& name, const std::string& email) {
  return json{{"id", id}, {"name", name}, {"email", email}};
}

class AddressBook : public ::testing::Test, protected qv_test::SampleVault {
 protected:
  // The failure switch lives outside the fixture, so it is reset here even if an assertion ended
  // the test early. Left set, it would break the saves of later tests in the same process.
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  // Tests start locked; nothing is held until this is called with the contacts the vault should
  // begin with.
  void unlock(std::vector<Contact> book = {}) {
    vault::Data data;
    data.address_book = std::move(book);
    SampleVault::unlock(std::move(data));
  }
  // Three views of the same vault: held() is the record in memory, stored() the contacts read back
  // from the file, and file() the raw bytes, which reveal a rewrite even when the contacts are
  // equal.
  std::vector<Contact> held() { return qv_test::held_data(state).address_book; }
  std::vector<Contact> stored() { return from_file().address_book; }
  std::string file() { return qv_test::read_file(vault_file()); }

  core::Result<core::json::Value> run(const std::string& operation, const json& payload = nullptr) {
    return addressbook::command(state, operation, core::json::Value(payload));
  }
  // For calls that must succeed. A refusal is recorded as a test failure with its sentence, and
  // null comes back so that the test can go on.
  json ok(const std::string& operation, const json& payload = nullptr) {
    auto answer = run(operation, payload);
    if (!answer) {
      ADD_FAILURE() << operation << " " << payload.dump() << ": " << answer.error();
      return nullptr;
    }
    return answer->get();
  }
  // The counterpart of ok(): an unexpected success is the failure, and the empty string returned
  // then matches none of the expected sentences.
  std::string err(const std::string& operation, const json& payload = nullptr) {
    auto answer = run(operation, payload);
    if (answer) {
      ADD_FAILURE() << operation << " " << payload.dump() << " answered " << answer->get().dump();
      return {};
    }
    return answer.error();
  }
  // Refused, and nothing changed anywhere.
  void refused(const std::string& operation, const json& payload, const char* sentence) {
    // Both snapshots must be taken before the command runs, since they are compared with memory
    // and file afterwards.
    const auto before_held = held();
    const std::string before_file = file();
    // The payload is cut to 200 characters in the message because some cases carry fields of
    // 10,000.
    EXPECT_EQ(err(operation, payload), sentence) << payload.dump().substr(0, 200);
    EXPECT_EQ(held(), before_held);
    EXPECT_EQ(file(), before_file);
  }

};

TEST_F(AddressBook, LockedAndPoisoned) {
  // unlock() has not run yet, so there is neither a held record nor a file. Reading and changing
  // the book have different sentences for this.
  EXPECT_EQ(err("list"), "Bitte zuerst anmelden oder entsperren.");
  EXPECT_EQ(err("save", {{"contact", contact(kId1, "A", "a@x.de")}}), kLocked);
  EXPECT_EQ(err("gibtsnicht"), kLocked);  // locked is answered before the name
  // A save refused while locked must not create a vault file either.
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials.json"));

  unlock();
  EXPECT_EQ(ok("list"), json::array());
  EXPECT_EQ(err("gibtsnicht"), "Unbekannte Adressbuchaktion.");
  // Operation names are matched with their case.
  EXPECT_EQ(err("List"), "Unbekannte Adressbuchaktion.");

  // The guard is a temporary that is released at the end of this statement, so the commands below
  // meet a poisoned lock and not one that is still held.
  state.vault.lock()->poison();
  EXPECT_EQ(err("list"), "Adressbuch ist beschäftigt.");
  EXPECT_EQ(err("delete", {{"id", kId1}}), "App-Speicher ist gesperrt.");
}

TEST_F(AddressBook, SaveAppendsReplacesAndTrims) {
  unlock();
  ok("save", {{"contact", contact(kId1, "Anna", "anna@x.de")}});
  // The array form goes by position: id, name, email, phone, notes.
  ok("save", {{"contact", json::array({kId2, "Bert", "bert@x.de", "0171", "Notiz"})}});
  // The same id again: replaced and moved to the end; white space around email and name goes.
  const json answer = ok("save", {{"contact", contact(kId1, "\u00a0Anna Neu\t", " \u2003anna@neu.de\n")}});
  // Bert now comes first because Anna was replaced and moved. The no-break space and the em space
  // are gone too, so trimming is not limited to ASCII.
  EXPECT_EQ(answer, json::parse(std::string(R"([{"email":"bert@x.de","id":")") + kId2 +
                                R"(","name":"Bert","notes":"Notiz","phone":"0171"},{"email":"anna@neu.de","id":")" +
                                kId1 + R"(","name":"Anna Neu","notes":"","phone":""}])"));
  EXPECT_EQ(stored(), held());
  EXPECT_EQ(ok("list"), answer);

  // Other id forms are stored as sent; one differing only in case is another contact.
  const std::string upper = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  // The first three spell the same UUID in different ways, and the last differs from Bert's id
  // only in case.
  for (const std::string& id : {std::string("{16fd2706-8baf-433b-82eb-8c7fada847da}"),
                                std::string("urn:uuid:16fd2706-8baf-433b-82eb-8c7fada847da"),
                                std::string("16fd27068baf433b82eb8c7fada847da"), upper}) {
    ok("save", {{"contact", contact(id, "", "x@x.de")}});
  }
  // Two contacts plus four new ones. Ids are compared as text; comparing them as UUID values would
  // have merged some of these.
  ASSERT_EQ(held().size(), 6u);
  EXPECT_EQ(held()[5].id, upper);
  EXPECT_EQ(held()[0].id, kId2);
}

TEST_F(AddressBook, SaveChecks) {
  unlock({{kId1, "Anna", "anna@x.de", "", ""}});
  // 150 umlauts are 300 bytes in UTF-8, exactly the limit for a name. With one more letter it is
  // 301 bytes and refused, though only 151 characters long.
  const std::string umlauts150 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "ä";
    return s;
  }();
  // 64 + 1 + 63 + 1 + 63 + 1 + 58 + 3 = 254 bytes, the longest address accepted here. The refused
  // variant puts one more "l" in front, which makes 255.
  const std::string email254 = std::string(64, 'l') + "@" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(58, 'c') + ".de";
  ASSERT_EQ(email254.size(), 254u);
  struct Case {
    json payload;
    const char* sentence;  // null: accepted
  };
  // Two kinds of refusal: kBadContact answers a wrong form, such as a missing or null field, an
  // unknown key, a wrong type or an array of two or six elements. kInvalid answers a well-formed
  // contact whose values break a rule.
  const Case cases[] = {
      {json::object(), kBadContact},
      {json::array(), kBadContact},
      {{{"contact", nullptr}}, kBadContact},
      {{{"contact", {{"id", kId2}, {"name", "B"}, {"email", "b@x.de"}, {"phone", nullptr}}}}, kBadContact},
      {{{"contact", {{"id", kId2}, {"name", "B"}, {"email", "b@x.de"}, {"fax", "1"}}}}, kBadContact},
      {{{"contact", {{"id", kId2}, {"name", "B"}}}}, kBadContact},
      {{{"contact", {{"id", kId2}, {"name", 5}, {"email", "b@x.de"}}}}, kBadContact},
      {{{"contact", json::array({kId2, "B"})}}, kBadContact},
      {{{"contact", json::array({kId2, "B", "b@x.de", "", "", ""})}}, kBadContact},
      {{{"contact", contact("kein-uuid", "B", "b@x.de")}}, kInvalid},
      {{{"contact", contact(kId2, std::string(301, 'n'), "b@x.de")}}, kInvalid},
      {{{"contact", contact(kId2, umlauts150 + "n", "b@x.de")}}, kInvalid},
      {{{"contact", contact(kId2, "B", "kein-at")}}, kInvalid},
      {{{"contact", contact(kId2, "B", "")}}, kInvalid},
      {{{"contact", contact(kId2, "B", "l" + email254)}}, kInvalid},
      {{{"contact", json::array({kId2, "B", "b@x.de", std::string(101, '1')})}}, kInvalid},
      {{{"contact", json::array({kId2, "B", "b@x.de", "", std::string(10'001, 'n')})}}, kInvalid},
  };
  for (const auto& c : cases) refused("save", c.payload, c.sentence);

  // All fields at their upper limit at once: 300 bytes of name, 254 of address, 100 of phone and
  // 10,000 of notes. The cases above exceed them by one each.
  ok("save", {{"contact", json::array({kId2, umlauts150, email254, std::string(100, '1'), std::string(10'000, 'n')})}});
  EXPECT_EQ(held().size(), 2u);
}

TEST_F(AddressBook, Delete) {
  unlock({{kId1, "Anna", "anna@x.de", "", ""}, {kId2, "Bert", "bert@x.de", "", ""}});
  refused("delete", {{"id", 5}}, "Kontaktkennung fehlt.");
  refused("delete", json::object(), "Kontaktkennung fehlt.");
  refused("delete", "id", "Kontaktkennung fehlt.");

  // An id that matches nothing answers the list and still rewrites the file.
  const std::string before = file();
  // The id only has to be text here; unlike in a save, it need not be a UUID.
  EXPECT_EQ(ok("delete", {{"id", "nicht-da"}}).size(), 2u);
  EXPECT_NE(file(), before);
  const json left = ok("delete", {{"id", std::string(kId1)}});
  // The answer uses the same object form that contact_to_value produces for the remaining contact.
  EXPECT_EQ(left, json::array({addressbook::contact_to_value(held()[0]).get()}));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, kId2);
}

TEST_F(AddressBook, Import) {
  unlock({{kId1, "Anna", "anna@x.de", "", ""}});
  // Of the four entries two are added. Addresses are compared without regard to ASCII case, both
  // with the book and among the imported contacts.
  const json list = json::array({
      contact(kId2, "  Bert  ", "Bert@X.de"),
      contact(kId3, "Bert doppelt", "bert@x.DE"),   // same address in other ASCII case: skipped
      json::array({kId1, "Anna", "ANNA@x.de"}),     // already present
      contact(uuid(4), "Cleo", "cleo@x.de"),
  });
  const json answer = ok("import", {{"contacts", list}});
  const auto book = held();
  // Anna, the first Bert and Cleo.
  ASSERT_EQ(book.size(), 3u);
  // A save would have trimmed this name; an import does not.
  EXPECT_EQ(book[1].name, "  Bert  ");  // stored as sent
  EXPECT_EQ(book[1].email, "Bert@X.de");
  EXPECT_EQ(book[2].email, "cleo@x.de");
  for (std::size_t i = 1; i < book.size(); ++i) {
    // Fresh random version 4 ids, never the imported ones.
    EXPECT_EQ(book[i].id.size(), 36u);
    // In the 8-4-4-4-12 form the version digit stands at index 14 and the variant digit, one of 8,
    // 9, a or b, at index 19.
    EXPECT_EQ(book[i].id[14], '4');
    EXPECT_NE(std::string("89ab").find(book[i].id[19]), std::string::npos);
    EXPECT_NE(book[i].id, kId2);
    EXPECT_EQ(book[i].id, answer[i]["id"]);
  }
  EXPECT_EQ(stored(), book);

  // Nothing new: the unchanged list, the file rewritten.
  const std::string before = file();
  // The entry named "x" has Anna's address, so it is skipped; her name and id stay as they are.
  EXPECT_EQ(ok("import", {{"contacts", json::array({contact(kId1, "x", "anna@x.de")})}}), answer);
  EXPECT_NE(file(), before);
}

TEST_F(AddressBook, ImportRefusals) {
  unlock({{kId1, "Anna", "anna@x.de", "", ""}});
  struct Case {
    json payload;
    const char* sentence;
  };
  // The payload's form is checked first, then the contacts' values. One bad entry refuses the
  // whole import, even after a valid one. In the last case the ids differ, and the space before
  // the address is the reason: an import checks the address as sent.
  const Case cases[] = {
      {nullptr, kBadFile},
      {json::object(), kBadFile},
      {{{"contacts", json::object()}}, kBadFile},
      {{{"contacts", json::array({contact(kId2, "B", "b@x.de"), 5})}}, kBadFile},
      {{{"contacts", json::array({json{{"id", kId2}, {"name", "B"}, {"email", "b@x.de"}, {"phone", nullptr}}})}},
       kBadFile},
      // ids repeated among the imported contacts, though they would be replaced
      {{{"contacts", json::array({contact(kId2, "B", "b@x.de"), contact(kId2, "C", "c@x.de")})}}, kInvalid},
      {{{"contacts", json::array({contact(kId2, "B", "b@x.de"), contact(kId3, "C", " c@x.de")})}}, kInvalid},
  };
  for (const auto& c : cases) refused("import", c.payload, c.sentence);
}

// 10,000 contacts fill the book: one more by import or by save is refused.
TEST_F(AddressBook, TenThousandAtMost) {
  // The book is built in memory and handed to unlock(), which avoids thousands of separate saves.
  std::vector<Contact> full;
  json imported = json::array();
  for (std::size_t i = 0; i < addressbook::kMaxContacts; ++i) {
    full.push_back({uuid(i), "", "k" + std::to_string(i) + "@x.de", "", ""});
  }
  // Exactly kMaxContacts are accepted; the next line but one goes one over.
  EXPECT_TRUE(addressbook::validate_contacts(full));
  full.push_back({uuid(99'999), "", "extra@x.de", "", ""});
  EXPECT_EQ(addressbook::validate_contacts(full).error(), kTooMany);
  EXPECT_TRUE(addressbook::validate_contacts({}));

  // Drops the surplus contact, then sets the last regular one aside, so that the vault starts with
  // room for exactly one more.
  full.pop_back();
  const Contact last = full.back();
  full.pop_back();
  unlock(full);  // 9,999
  // 9,999 + 2 = 10,001. The import is refused as a whole instead of filling the one free place.
  refused("import", {{"contacts", json::array({contact(kId1, "", "n1@x.de"), contact(kId2, "", "n2@x.de")})}}, kTooMany);
  // Brings the book to exactly 10,000, so the next save of a new id is one too many.
  ok("save", {{"contact", addressbook::contact_to_value(last).get()}});
  refused("save", {{"contact", contact(kId1, "", "n1@x.de")}}, kTooMany);
  // Replacing a contact of a full book is fine.
  ok("save", {{"contact", contact(last.id, "Neu", last.email)}});
}

TEST_F(AddressBook, FailedSaveKeepsEverything) {
  unlock({{kId1, "Anna", "anna@x.de", "", ""}});
  // Set after unlock(), so that the starting vault is already in place and only the save below
  // meets the failure.
  vault::testing::set_failure(vault::testing::Fail::commit);
  const auto before = held();
  const std::string before_file = file();
  EXPECT_FALSE(run("save", {{"contact", contact(kId2, "B", "b@x.de")}}));
  // The held record may only change once the file has been committed; otherwise memory would show
  // a contact that is lost at the next unlock.
  EXPECT_EQ(held(), before);
  EXPECT_EQ(file(), before_file);
}

}  // namespace
