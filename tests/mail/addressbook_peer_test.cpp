// The address book as the page reaches it: app_request "addressbook" in the headless host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "support/headless_host.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;

// One password serves three steps: it writes the vault file, unlocks the host and opens the file
// again at the end.
constexpr const char* kAppPassword = "Tresor-Passwort-1";
constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The payload is sent even when none is given, as an explicit JSON null. The answer carries either
// "ok" or "err"; indexing a missing key of the returned temporary yields null, so a wrong outcome
// fails the comparison instead of throwing.
json book(qv_test::HeadlessHost& host, const std::string& operation, const json& payload = nullptr) {
  return host.request("addressbook", {{"operation", operation}, {"payload", payload}});
}

TEST(AddressBookHost, OperationsThroughAppRequest) {
  qv_test::TempDir work;
  const auto data = work / "data";
  std::filesystem::create_directories(data);
  {
    // The inner scope ends this host before the vault file is written and a second host starts on
    // the same directory.
    qv_test::HeadlessHost locked(data);
    EXPECT_EQ(book(locked, "list")["err"], "Bitte zuerst anmelden oder entsperren.");
    EXPECT_EQ(book(locked, "save", {{"contact", {{"id", kId1}, {"name", "A"}, {"email", "a@x.de"}}}})["err"],
              "Bitte anmelden oder den App-Speicher entsperren.");
  }
  // An empty vault is written directly, because account_unlock needs a file to open.
  ASSERT_TRUE(vault::save(data / "credentials.json", vault::Data{}, kAppPassword));
  qv_test::HeadlessHost host(data);
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kAppPassword}}).contains("ok"));

  EXPECT_EQ(book(host, "list")["ok"], json::array());
  // This goes past book(), which would add the operation whose absence is tested.
  EXPECT_EQ(host.request("addressbook", {{"payload", nullptr}})["err"], "Ungültiges Feld: operation");
  EXPECT_EQ(book(host, "export")["err"], "Unbekannte Adressbuchaktion.");

  const json saved = book(host, "save", {{"contact", {{"id", kId1}, {"name", " Anna "}, {"email", " anna@x.de "}}}});
  // A const object must hold the key before operator[] reads it, hence the hard assertion.
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"], json::parse(std::string(R"([{"email":"anna@x.de","id":")") + kId1 +
                                     R"(","name":"Anna","notes":"","phone":""}])"));
  EXPECT_EQ(book(host, "save", {{"contact", {{"id", kId2}, {"name", std::string(301, 'n')}, {"email", "b@x.de"}}}})["err"],
            "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.");
  EXPECT_EQ(book(host, "delete", {{"id", 5}})["err"], "Kontaktkennung fehlt.");

  // Two addresses that differ only in ASCII case: the first is added.
  const json imported = book(host, "import", {{"contacts", json::array({
                                                  {{"id", kId1}, {"name", "Bert"}, {"email", "Bert@X.de"}},
                                                  {{"id", kId2}, {"name", "Bert 2"}, {"email", "bert@x.DE"}},
                                              })}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  // Anna from the save plus the first Bert. Bert's entry carries Anna's id and is still added.
  ASSERT_EQ(imported["ok"].size(), 2u);
  EXPECT_EQ(imported["ok"][1]["email"], "Bert@X.de");
  EXPECT_EQ(book(host, "import", {{"contacts", "kein Array"}})["err"], "Ungültige Kontaktdatei.");

  // 10,001 contacts in one import.
  json many = json::array();
  // The bound is inclusive, so i runs from 0 to 10,000.
  for (int i = 0; i <= 10'000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    many.push_back(json::array({id, "", "k" + std::to_string(i) + "@x.de"}));
  }
  EXPECT_EQ(book(host, "import", {{"contacts", many}})["err"], "Das Adressbuch unterstützt höchstens 10.000 Kontakte.");

  // One contact remains, so Bert does not share kId1 with Anna.
  EXPECT_EQ(book(host, "delete", {{"id", kId1}})["ok"].size(), 1u);
  // Opening the file separately shows that the changes reached the disk, not just the host's
  // answer.
  const auto stored = vault::open(data / "credentials.json", kAppPassword);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->address_book.size(), 1u);
  EXPECT_EQ(stored->address_book[0].email, "Bert@X.de");
}

}  // namespace
