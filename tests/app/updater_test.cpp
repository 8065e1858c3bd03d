/*
 * Calls the updater's command function directly on a temporary directory and checks the answers
 * together with the bytes left on disk. The fixture's helpers wrap that call: one expects success,
 * one expects a refusal and hands back its sentence, and one stores settings for the tests that
 * need a file to start from. The tests go from defaults through storing and refusing addresses to
 * damaged files, the backup, a failing write and a poisoned lock. A recurring rule is that a
 * refused operation leaves updates.json byte for byte as it was.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/updater.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv_test::read_file;
using qv_test::write_file;

namespace {

// Spelled out here instead of taken from the updater, so a changed wording shows up as a failing
// test.
constexpr const char* kNotBase = "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.";
constexpr const char* kNoUrl = "Ungültige Update-Serveradresse.";
constexpr const char* kUnreadable = "Update-Einstellungen unlesbar.";
constexpr const char* kUnsupported = "Updates sind hier nicht verfügbar.";

class Updater : public ::testing::Test {
 protected:
  // The injected failure is set through a free function and not held by the fixture, so it is
  // cleared here even when a test stops at a failed assertion; otherwise later writes could fail
  // too.
  void TearDown() override { vault::testing::set_failure(vault::testing::Fail::none); }

  core::Result<json> call(std::string_view operation, const json& payload = json::object()) {
    auto r = updater::command(dir.path(), operation, core::json::Value(payload));
    if (!r) return core::fail(r.error());
    return r->get();
  }
  json status() {
    auto r = call("status");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // If the operation succeeds after all, the marker comes back, which equals none of the expected
  // sentences, so the caller's comparison fails as well.
  std::string refused(std::string_view operation, const json& payload = json::object()) {
    auto r = call(operation, payload);
    EXPECT_FALSE(r) << operation << " " << payload.dump();
    return r ? std::string("<answered>") : r.error();
  }
  // ASSERT_TRUE leaves only this helper, not the calling test, which runs on after a failed
  // configure.
  void configure(const json& payload) {
    auto r = call("configure", payload);
    ASSERT_TRUE(r) << payload.dump() << ": " << r.error();
    EXPECT_EQ(*r, json({{"saved", true}}));
  }
  // The version is a literal, so a new version number has to be entered here and in the tests that
  // spell out the status answer.
  json defaults() const {
    return {{"automatic", true}, {"server", std::string(updater::default_server())}, {"supported", false},
            {"version", "0.7.19"}};
  }
  fs::path file() const { return dir / "updates.json"; }

  qv_test::TempDir dir;
};

TEST_F(Updater, FreshDirectoryReportsTheDefaults) {
  EXPECT_EQ(status().dump(), defaults().dump());
  EXPECT_TRUE(updater::default_server().starts_with("https://"));
  EXPECT_FALSE(updater::default_server().ends_with("/"));
  // Asking for the status must not create a settings file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Updater, ConfigureStoresTheNormalisedBaseAddress) {
  // The string "false" is not a JSON boolean, so automatic is stored as true. The address loses
  // its spaces, its capitals, the default port 443 and the final slash.
  configure({{"server", "  https://Updates.Example.org:443/ "}, {"automatic", "false"}});
  EXPECT_EQ(read_file(file()), R"({"server":"https://updates.example.org","automatic":true})");
  EXPECT_EQ(status(), json({{"automatic", true}, {"server", "https://updates.example.org"}, {"supported", false},
                            {"version", "0.7.19"}}));

  const std::string first = read_file(file());
  // A port other than 443 is kept, and a real boolean false is stored as such.
  configure({{"server", "\thttps://updates.example.org:8443/"}, {"automatic", false}});
  EXPECT_EQ(read_file(file()), R"({"server":"https://updates.example.org:8443","automatic":false})");
  // The second write keeps the previous contents as the backup.
  EXPECT_EQ(read_file(dir / "updates.bak"), first);

  // Each address with the form it is stored in; a host with non-ASCII letters becomes its xn--
  // form. That literal is split after \xBC because the c of "cher" is a hex digit and would be
  // read as part of the escape.
  const std::pair<const char*, const char*> stored[] = {
      {"https://updates.example.org", "https://updates.example.org"},
      {"HTTPS://UPDATES.EXAMPLE.ORG/", "https://updates.example.org"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
      {"https://10.0.0.1:444", "https://10.0.0.1:444"},
      {"https://[::1]/", "https://[::1]"},
      {"\xE2\x80\x83https://updates.example.org\xE2\x80\x83", "https://updates.example.org"},  // em spaces
  };
  for (const auto& [given, expected] : stored) {
    // Without automatic in the payload the default true is stored, not the earlier value: the
    // first round replaces the false written above.
    configure({{"server", given}});
    EXPECT_EQ(status()["server"], expected) << given;
    EXPECT_EQ(status()["automatic"], true) << "no partial update";
  }
}

TEST_F(Updater, ConfigureRefusesWhatIsNoHttpsBaseAddress) {
  configure({{"server", "https://updates.example.org"}, {"automatic", false}});
  const std::string before = read_file(file());
  // What is missing, no string or not parseable as an address gets kNoUrl, such as port 99999,
  // which is above 65535. What parses but has another scheme, a path, user data, a query or a
  // fragment gets kNotBase, even if the query or fragment is empty.
  const std::pair<json, const char*> cases[] = {
      {json::object(), kNoUrl},
      {{{"server", nullptr}}, kNoUrl},
      {{{"server", 443}}, kNoUrl},
      {{{"server", ""}}, kNoUrl},
      {{{"server", "   "}}, kNoUrl},
      {{{"server", "updates.example.org"}}, kNoUrl},
      {{{"server", "https://"}}, kNoUrl},
      {{{"server", "https://exa mple.org"}}, kNoUrl},
      {{{"server", "https://updates.example.org:99999"}}, kNoUrl},
      {json("https://updates.example.org"), kNoUrl},
      {json(nullptr), kNoUrl},
      {{{"server", "http://updates.example.org"}}, kNotBase},
      {{{"server", "wss://updates.example.org"}}, kNotBase},
      {{{"server", "mailto:updates@example.org"}}, kNotBase},
      {{{"server", "https://updates.example.org/a"}}, kNotBase},
      {{{"server", "https://updates.example.org/a/"}}, kNotBase},
      {{{"server", "https://updates.example.org//"}}, kNotBase},
      {{{"server", "https://user@updates.example.org"}}, kNotBase},
      {{{"server", "https://:pass@updates.example.org"}}, kNotBase},
      {{{"server", "https://updates.example.org/?"}}, kNotBase},
      {{{"server", "https://updates.example.org?a=1"}}, kNotBase},
      {{{"server", "https://updates.example.org/#"}}, kNotBase},
      {{{"server", "https://updates.example.org#top"}}, kNotBase},
  };
  for (const auto& [payload, sentence] : cases) {
    EXPECT_EQ(refused("configure", payload), sentence) << payload.dump();
    EXPECT_EQ(read_file(file()), before) << payload.dump();
  }
  EXPECT_FALSE(fs::exists(dir / "updates.tmp"));
}

TEST_F(Updater, OperationsOutsideTheTable) {
  // Names match exactly, so a capital or trailing white space is enough for a refusal.
  for (const char* operation : {"install", "check", "Status", "status ", "", "configure\n"})
    EXPECT_EQ(refused(operation), kUnsupported) << operation;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Any file that breaks the reading rules is the answer of every operation; nothing is written.
TEST_F(Updater, DamagedSettingsFile) {
  const std::string good = R"({"server":"https://u.example.org","automatic":false})";
  const std::vector<std::string> damaged = {
      "",
      "{",
      good.substr(0, good.size() - 1),
      good.substr(0, 20),
      R"({"server":"https://u.example.org","automatic":false,"channel":"beta"})",
      R"({"server":"https://a.example.org","server":"https://b.example.org"})",
      R"({"server":null})",
      R"({"server":1})",
      R"({"automatic":"true"})",
      R"({"automatic":1})",
      R"({"automatic":null})",
      R"([])",
      R"("https://u.example.org")",
      good + " x",
      good + "{}",
  };
  for (const std::string& bytes : damaged) {
    write_file(file(), bytes);
    // The payload would be valid for configure, so its refusal shows that a damaged file is not
    // simply overwritten.
    for (const char* operation : {"status", "configure", "install"})
      EXPECT_EQ(refused(operation, {{"server", "https://new.example.org"}}), kUnreadable) << operation << " " << bytes;
    EXPECT_EQ(read_file(file()), bytes);
    EXPECT_FALSE(fs::exists(dir / "updates.bak"));
  }

  // Bit flips: whatever the byte becomes, an answer and an untouched file.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // XOR with 1, 32 and 128: bit 5 turns the s of server into S, an unknown member, and bit 7
    // makes a byte outside ASCII. A flip within the address may still read well, so either outcome
    // is accepted.
    for (int bit : {0, 5, 7}) {
      std::string flipped = good;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      write_file(file(), flipped);
      auto r = call("status");
      if (!r) {
        EXPECT_EQ(r.error(), kUnreadable) << i << " " << bit;
      }
      EXPECT_EQ(read_file(file()), flipped);
    }
  }

  // Readable forms: white space around, members in another order, either member missing.
  const std::pair<std::string, json> readable[] = {
      {" \n{ \"automatic\" : false , \"server\" : \"s\" }\n\t", {{"automatic", false}, {"server", "s"}}},
      {"{}", {{"automatic", true}, {"server", std::string(updater::default_server())}}},
      {R"({"automatic":false})", {{"automatic", false}, {"server", std::string(updater::default_server())}}},
  };
  // The server "s" comes back as it stands: reading does not apply the address rules that
  // configure does.
  for (const auto& [bytes, expected] : readable) {
    write_file(file(), bytes);
    const json s = status();
    EXPECT_EQ(s["automatic"], expected["automatic"]) << bytes;
    EXPECT_EQ(s["server"], expected["server"]) << bytes;
  }
  fs::remove(file());
  EXPECT_EQ(status(), defaults()) << "removing the file restores the defaults";
}

TEST_F(Updater, BackupIsOnlyAFallbackForAnUnreadableFile) {
  // A lone backup does not count, whatever it holds.
  write_file(dir / "updates.bak", R"({"server":"https://bak.example.org","automatic":false})");
  EXPECT_EQ(status(), defaults());
  // A file that exists but cannot be read falls back to the backup.
  fs::create_directory(file());
  // The directory in the file's place exists but cannot be read as a file, which is what brings
  // the backup in.
  EXPECT_EQ(status()["server"], "https://bak.example.org");
  fs::remove(dir / "updates.bak");
  // With no backup either, the sentence is about reading the file, not kUnreadable, which is for
  // bad contents.
  EXPECT_EQ(refused("status"), "Die gespeicherte Datei konnte nicht gelesen werden.");
  EXPECT_EQ(refused("install"), "Die gespeicherte Datei konnte nicht gelesen werden.");
}

TEST_F(Updater, FailedWriteAndBusyLock) {
  configure({{"server", "https://a.example.org"}});
  const std::string before = read_file(file());
  // The write breaks off at the flush, and the old settings must still be there and readable.
  vault::testing::set_failure(vault::testing::Fail::flush);
  EXPECT_EQ(refused("configure", {{"server", "https://b.example.org"}}), "Speichern fehlgeschlagen.");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(status()["server"], "https://a.example.org");

  core::PoisonLock<core::Unit> lock;
  // The guard is a temporary and gone after this statement, so the refusal below comes from the
  // poison mark and not from a lock still held. The lock is the test's own, passed in explicitly.
  lock.lock()->poison();
  auto r = updater::testing::command_under(lock, dir.path(), "status", core::json::Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Updater beschäftigt.");
}

}  // namespace
