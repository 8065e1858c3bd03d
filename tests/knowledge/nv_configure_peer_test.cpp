// nv_configure through the headless host: the first settings create the vault, an existing or
// unexaminable vault file is never replaced, and the router stores only into an unlocked vault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/headless_host.hpp"
#include "support/norvash_settings.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnlockExisting = "Bitte den bestehenden App-Speicher zuerst entsperren.";
constexpr const char* kShortPassword = "Das App-Passwort braucht mindestens 8 Zeichen.";
// Exactly 8 characters, the shortest password accepted. "Sieben7" below has 7 and is refused.
constexpr const char* kPassword = "Acht8Zei";

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The vault's plaintext as the second implementation reads it, or nothing.
std::optional<json> open_elsewhere(const fs::path& file, std::string_view password) {
  // The password is passed as hex digits, so it needs no quoting whatever it contains. Error
  // output is discarded; a failed script is noticed through its exit status.
  const std::string command = std::string("/usr/bin/python3 '") + QV_SOURCE_DIR +
                              "/tests/vault/envelope_interop.py' open '" + file.string() + "' " + hex(password) +
                              " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  // Invalid JSON yields a discarded value rather than nullopt, hence the is_object() checks at the
  // callers.
  return json::parse(out, nullptr, false);
}

// The seed selects the service key among the settings, so tests can tell by norvash_key(seed)
// whose settings were stored.
json configure_args(unsigned seed, const std::string& password) {
  return {{"config", qv_test::norvash_settings_json(seed)}, {"masterPassword", password}};
}

// symlink_status does not follow links, so even a link that leads nowhere counts as a file. The
// backup and temporary names are included because a refused call must leave none of the three.
bool has_vault_files(const fs::path& data) {
  for (const char* name : {"credentials.json", "credentials.bak", "credentials.tmp"})
    if (fs::exists(fs::symlink_status(data / name))) return true;
  return false;
}

TEST(NvConfigureHost, TheFirstSettingsCreateTheVault) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  {
    // The inner block ends this host before the file is read and before a second host starts on
    // the same directory.
    qv_test::HeadlessHost host(data);
    EXPECT_EQ(host.call("nv_configure", configure_args(1, "Sieben7"))["err"], kShortPassword);
    EXPECT_FALSE(has_vault_files(data));
    const json stored = host.call("nv_configure", configure_args(1, kPassword));
    ASSERT_TRUE(stored.contains("ok")) << stored;
    EXPECT_TRUE(stored["ok"].is_null());
    EXPECT_EQ(host.call("account_status")["ok"]["locked"], false);
    EXPECT_EQ(host.call("ai_preferences")["ok"]["norvash"], true);
    EXPECT_EQ(host.finish(), 0);
  }
  const auto plain = open_elsewhere(data / "credentials.json", kPassword);
  ASSERT_TRUE(plain && plain->is_object());
  // Written as the record's text form: the default flags left out.
  json expected = qv_test::norvash_settings_json(1);
  expected["automaticSummaries"] = true;
  expected["useKnowledge"] = false;
  expected["model"] = "";
  expected["categories"][1]["description"] = "";
  EXPECT_EQ((*plain)["norvash"], expected);

  qv_test::HeadlessHost again(data);
  EXPECT_EQ(again.call("account_status")["ok"],
            json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":true})"));
  // Even the right password does not let new settings into a locked vault. The unlock that follows
  // shows that the old vault is still intact.
  EXPECT_EQ(again.call("nv_configure", configure_args(2, kPassword))["err"], kUnlockExisting);
  EXPECT_TRUE(again.call("account_unlock", {{"masterPassword", kPassword}})["ok"].is_null());
  EXPECT_EQ(again.call("ai_preferences")["ok"]["norvash"], true);
  EXPECT_EQ(again.finish(), 0);
}

TEST(NvConfigureHost, AnExistingOrUnexaminableVaultFileIsNeverReplaced) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  fs::create_directories(data);
  // Three bytes that are no vault, and only under the backup name: its mere presence is enough for
  // the refusal.
  qv_test::write_file(data / "credentials.bak", "alt");
  {
    qv_test::HeadlessHost host(data);
    EXPECT_EQ(host.call("nv_configure", configure_args(1, kPassword))["err"], kUnlockExisting);
    EXPECT_EQ(host.finish(), 0);
  }
  EXPECT_EQ(qv_test::read_file(data / "credentials.bak"), "alt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "credentials.json")));
  // Removed so that the next refusal can come from the link alone.
  fs::remove(data / "credentials.bak");

  // The link points to itself, so following it ends in an error instead of a yes or no. The host
  // must treat that as an existing vault: configured and locked.
  fs::create_symlink("credentials.json", data / "credentials.json");
  {
    qv_test::HeadlessHost host(data);
    EXPECT_EQ(host.call("nv_configure", configure_args(1, kPassword))["err"], kUnlockExisting);
    EXPECT_EQ(host.call("account_status")["ok"],
              json::parse(R"({"account":null,"aiConfigured":false,"configured":true,"locked":true})"));
    EXPECT_EQ(host.request("nv_configure", {{"config", qv_test::norvash_settings_json(1)}})["err"], kUnlockExisting);
    EXPECT_EQ(host.finish(), 0);
  }
  // Still a link, so nothing was renamed over it or written in its place.
  EXPECT_TRUE(fs::is_symlink(data / "credentials.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "credentials.bak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "credentials.tmp")));
}

TEST(NvConfigureHost, WhatANewKeyResetsInTheStoredVault) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  vault::Data seeded;
  seeded.norvash = qv_test::norvash_settings(1);
  // One job and one cursor are planted so that the steps below can show which change of settings
  // clears them.
  seeded.norvash_jobs.emplace_back();
  seeded.norvash_jobs.back().fingerprint = "f";
  seeded.customer_mail_cursors = {{"mailbox-a", {1, 2}}};
  ASSERT_TRUE(vault::save(data / "credentials.json", seeded, kPassword));
  // Decrypts the file anew on each call, so it shows what is on disk while the host is still
  // running. An unreadable file gives a null json.
  auto stored = [&] {
    auto plain = open_elsewhere(data / "credentials.json", kPassword);
    return plain ? *plain : json();
  };

  qv_test::HeadlessHost host(data);
  ASSERT_TRUE(host.call("account_unlock", {{"masterPassword", kPassword}})["ok"].is_null());
  // A key of blanks keeps the stored key, and so the jobs and cursors; any app password is ignored.
  json blank = configure_args(1, "ganz anderes Passwort");
  blank["config"]["apiKey"] = "  \t ";
  blank["config"]["replyStyle"] = "formal";
  ASSERT_TRUE(host.call("nv_configure", blank)["ok"].is_null());
  EXPECT_EQ(stored()["norvash"]["apiKey"], qv_test::norvash_key(1));
  EXPECT_EQ(stored()["norvash"]["replyStyle"], "formal");
  EXPECT_EQ(stored()["norvash_jobs"].size(), 1u);
  EXPECT_EQ(stored()["customer_mail_cursors"].size(), 1u);
  // Customer mail is never handed on without knowledge storage.
  json sync = configure_args(1, kPassword);
  sync["config"]["customerMailSync"] = true;
  ASSERT_TRUE(host.call("nv_configure", sync)["ok"].is_null());
  EXPECT_FALSE(stored()["norvash"].contains("customerMailSync"));
  // The settings were saved again with the same key, so the cursors survive although the sync flag
  // was dropped.
  EXPECT_EQ(stored()["customer_mail_cursors"].size(), 1u);
  // A new key: the jobs and the customer-mail positions belong to the old one.
  ASSERT_TRUE(host.call("nv_configure", configure_args(2, kPassword))["ok"].is_null());
  EXPECT_EQ(stored()["norvash"]["apiKey"], qv_test::norvash_key(2));
  // The lists are emptied, not removed: the file still has an array and an object under these
  // names.
  EXPECT_EQ(stored()["norvash_jobs"], json::array());
  EXPECT_EQ(stored()["customer_mail_cursors"], json::object());
  EXPECT_EQ(host.finish(), 0);
}

TEST(NvConfigureHost, TheRouterStoresOnlyIntoAnUnlockedVault) {
  qv_test::TempDir work;
  const fs::path data = work / "data";
  qv_test::HeadlessHost host(data);
  const json payload{{"config", qv_test::norvash_settings_json(1)}, {"masterPassword", kPassword}};
  // kPassword is long enough, yet the answer is the one for a short password, so the router's
  // operation does not take the password from the payload.
  EXPECT_EQ(host.request("nv_configure", payload)["err"], kShortPassword);  // its password is never used
  EXPECT_FALSE(has_vault_files(data));
  EXPECT_EQ(host.request("nv_configure", json::object())["err"], "Ungültiges Feld: config");

  // This call must come first: it creates the vault and leaves it unlocked, which is why the
  // router's call below succeeds without a password.
  const json by_command = host.call("nv_configure", configure_args(1, kPassword));
  const json by_router = host.request("nv_configure", {{"config", qv_test::norvash_settings_json(2)}});
  ASSERT_TRUE(by_router.contains("ok")) << by_router;
  EXPECT_EQ(by_router, by_command);
  EXPECT_EQ(host.finish(), 0);
  const auto plain = open_elsewhere(data / "credentials.json", kPassword);
  ASSERT_TRUE(plain && plain->is_object());
  EXPECT_EQ((*plain)["norvash"]["apiKey"], qv_test::norvash_key(2));
}

TEST(NvConfigureHost, BadArgumentsAreTheShellsError) {
  qv_test::TempDir work;
  qv_test::HeadlessHost host(work / "data");
  json unknown = configure_args(1, kPassword);
  unknown["config"]["theme"] = "dark";
  const json answer = host.call("nv_configure", unknown);
  ASSERT_TRUE(answer.contains("err")) << answer;
  // Only the field's name is looked for, so the rest of the shell's wording may change.
  EXPECT_NE(answer["err"].get<std::string>().find("config"), std::string::npos);
  // The command requires masterPassword as an argument, whereas the router's operation accepts the
  // same payload without it.
  EXPECT_TRUE(host.call("nv_configure", {{"config", qv_test::norvash_settings_json(1)}}).contains("err"));
  EXPECT_EQ(host.finish(), 0);
  EXPECT_FALSE(has_vault_files(work / "data"));
}

}  // namespace
