// The profile sync between two headless hosts on two data directories through one account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/sync.hpp"
#include "core/mailbox_key.hpp"
#include "cloud_hosts.hpp"
#include "mail/addressbook.hpp"
#include "support/profile_sample.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
using qv_test::kCloudEmail;

class ProfileSync : public qv_test::CloudHosts {
 protected:
  // A and B signed in with the contacts a and b.
  void two_devices() {
    a = signed_in("a");
    save(*a, contact("a", "Anna"));
    save(*a, contact("b", "Bert"));
    ASSERT_EQ(sync(*a), json({{"ok", {{"changed", false}, {"supplemented", false}, {"uploaded", true}}}}));
    b = signed_in("b");
    ASSERT_EQ(names(*b), (std::vector<std::string>{"Anna", "Bert"}));
  }

  std::unique_ptr<qv_test::HeadlessHost> a, b;
};

TEST_F(ProfileSync, ConcurrentEditsMergeThreeWay) {
  two_devices();
  save(*a, contact("a", "Anna A"));
  book(*b, "delete", {{"id", uuid("b")}});
  save(*b, contact("c", "Carl"));

  // A's run also puts its book back in id order.
  EXPECT_EQ(sync(*a)["ok"]["uploaded"], true);
  EXPECT_EQ(sync(*b), json({{"ok", {{"changed", true}, {"supplemented", false}, {"uploaded", true}}}}));
  EXPECT_EQ(sync(*a), json({{"ok", {{"changed", true}, {"supplemented", false}, {"uploaded", false}}}}));
  for (auto* host : {a.get(), b.get()}) EXPECT_EQ(names(*host), (std::vector<std::string>{"Anna A", "Carl"}));

  auto stored = cloud::read_snapshot(core::json::Value(server_snapshot()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(server_revision(), profile::digest(*stored));
  EXPECT_EQ(sync(*b), json({{"ok", {{"changed", false}, {"uploaded", false}}}}));

  // Both edit the same contact: B's run refuses and writes nothing.
  save(*a, contact("a", "Anna von A"));
  ASSERT_TRUE(sync(*a).contains("ok"));
  save(*b, contact("a", "Anna von B"));
  const std::string revision = server_revision();
  const std::string bytes = vault_bytes("b");
  EXPECT_EQ(sync(*b), json({{"err", std::string("Adressbuch: ") + cloud_merge::kEntryConflict}}));
  EXPECT_EQ(server_revision(), revision);
  EXPECT_EQ(vault_bytes("b"), bytes);
}

TEST_F(ProfileSync, UploadAndDownloadOverrideTheOtherSide) {
  two_devices();
  save(*b, contact("b", "Bert B"));
  ASSERT_EQ(sync(*b)["ok"]["uploaded"], true);

  // A sends its own profile over B's change, based on the revision it just read.
  save(*a, contact("a", "Anna A"));
  const std::string fetched = server_revision();
  server->clear();
  EXPECT_EQ(sync(*a, "upload"), json({{"ok", {{"changed", false}, {"uploaded", true}}}}));
  const auto puts = server->requests_to("/api/profile");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(json::parse(puts[1]["body"].get<std::string>())["expectedRevision"], fetched);
  EXPECT_EQ(sync(*a), json({{"ok", {{"changed", false}, {"uploaded", false}}}}));

  // B takes the server's profile over its own unsynced edit, and sends nothing.
  save(*b, contact("c", "Carl"));
  server->clear();
  EXPECT_EQ(sync(*b, "download"), json({{"ok", {{"changed", true}, {"uploaded", false}}}}));
  EXPECT_EQ(exchanges(), std::vector<std::string>{"GET /api/profile"});
  // The server's book as A left it: its edit last.
  EXPECT_EQ(names(*b), (std::vector<std::string>{"Bert", "Anna A"}));
  // Both sides equal now: either direction changes nothing.
  EXPECT_EQ(sync(*b, "upload"), json({{"ok", {{"changed", false}, {"uploaded", false}}}}));
  EXPECT_EQ(sync(*b, "download"), json({{"ok", {{"changed", false}, {"uploaded", false}}}}));

  EXPECT_EQ(sync(*b, "connections"), json({{"ok", {{"changed", false}, {"supplemented", true}, {"uploaded", false}}}}));
  EXPECT_EQ(sync(*b, "Auto"), json({{"err", cloud::kBadDirection}}));
}

TEST_F(ProfileSync, ASignInThatKeptTheDevicesVersionTakesTheServersNext) {
  two_devices();
  // C has its own version of contact a before it signs in.
  std::filesystem::create_directories(dir / "c");
  ASSERT_TRUE(vault::save(vault::vault_path(dir / "c"), vault::Data{}, qv_test::kCloudPassword));
  auto c = host_on("c");
  ASSERT_TRUE(c->call("account_unlock", {{"masterPassword", qv_test::kCloudPassword}}).contains("ok"));
  save(*c, contact("a", "Anna C"));
  ASSERT_TRUE(login(*c).contains("ok"));
  EXPECT_EQ(names(*c), (std::vector<std::string>{"Anna C", "Bert"}));

  EXPECT_EQ(sync(*c), json({{"ok", {{"changed", true}, {"supplemented", false}, {"uploaded", false}}}}));
  EXPECT_EQ(names(*c), (std::vector<std::string>{"Anna", "Bert"}));
}

TEST_F(ProfileSync, AServerProfileThatFailsItsChecksChangesNothing) {
  auto a = signed_in("a");
  save(*a, contact("a", "Anna"));
  ASSERT_TRUE(sync(*a).contains("ok"));
  const json good = server_snapshot();

  json long_address = good;
  long_address["credentials"]["address_book"][0]["email"] = std::string(10'000, 'x') + "@example.de";
  json calendar_object = good;
  calendar_object["calendar"] = json::object();
  json extra = good;
  extra["extra"] = 1;
  // The record holds no more than 50; the 51st is added to its JSON.
  json mailboxes =
      cloud::snapshot_to_value(*profile::to_json(qv_test::profile_record(50, 1, 0), core::json::Value(json::array()))).get();
  json& accounts = mailboxes["credentials"]["accounts"];
  ASSERT_EQ(accounts.size(), 50u);
  accounts["mailbox-extra"] = accounts.begin().value();
  struct Case {
    const char* name;
    json snapshot;
    std::string sentence;
  } cases[] = {
      {"51 mailboxes", mailboxes, profile::kTooManyMailboxes},
      {"a 10,000-character address", long_address, "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
      // The merge meets it before the checks do.
      {"a calendar object", calendar_object, "Termine: Ungültige Profilliste."},
      {"an extra member", extra, cloud::kBadServerProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->control({{"op", "profile"}, {"email", kCloudEmail}, {"snapshot", c.snapshot}});
    const std::string revision = server_revision();
    const std::string bytes = vault_bytes("a");
    const json answer = sync(*a);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"], c.sentence);
    EXPECT_EQ(server_revision(), revision);
    EXPECT_EQ(vault_bytes("a"), bytes);
    EXPECT_EQ(names(*a), std::vector<std::string>{"Anna"});
  }
}

// In one process: a local edit while the server's answer is held.
class HeldSync : public qv_test::CloudPeer {};

TEST_F(HeldSync, ALocalEditDuringTheExchangeOverwritesNothing) {
  const std::string revision = server->control({{"op", "profile"}, {"email", kCloudEmail}})["revision"];
  server->clear();
  server->push("/api/profile", {{"real", true}, {"hold", true}});
  core::Result<core::json::Value> result;
  std::thread run([&] { result = cloud::sync(state, "auto"); });
  ASSERT_TRUE(server->wait_for_requests(1));
  const json added = {{"contact", {{"id", "00000000-0000-4000-8000-00000000000f"}, {"name", "Zoe"}, {"email", "z@example.de"}}}};
  ASSERT_TRUE(addressbook::command(state, "save", core::json::Value(added)));
  server->release();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cloud::kChangedDuringSync);
  EXPECT_EQ(held().address_book.size(), 1u);
  EXPECT_EQ(server->control({{"op", "profile"}, {"email", kCloudEmail}})["revision"], revision);
  EXPECT_TRUE(server->requests_to("/api/profile").size() == 1u);
}

// In one process: the automatic run that finds nothing to do, and runs that only look like one.
class AutoSync : public qv_test::CloudPeer {
 protected:
  void SetUp() override {
    CloudPeer::SetUp();
    ASSERT_TRUE(vault::mutate(state.vault, state.data_dir, [](vault::Data& d) -> core::Status {
      vault::Data sample = qv_test::profile_record();
      sample.cloud = std::move(d.cloud);
      d = std::move(sample);
      return core::ok();
    }));
    ASSERT_TRUE(run().contains("ok"));
  }

  json run() {
    auto answer = cloud::sync(state, "auto");
    return answer ? json{{"ok", answer->get()}} : json{{"err", answer.error()}};
  }
  json server_profile() { return server->control({{"op", "profile"}, {"email", kCloudEmail}}); }
  cloud::Snapshot local() {
    auto snapshot = profile::local_snapshot(state);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : cloud::Snapshot();
  }
  // The server holds `snapshot`, and the session says this device saw it and its own profile
  // as they are now.
  void stored_as_synced(const json& snapshot) {
    const json stored = server->control({{"op", "profile"}, {"email", kCloudEmail}, {"snapshot", snapshot}});
    auto session = cloud::load_session(state);
    ASSERT_TRUE(session) << session.error();
    session->remote_revision = stored["revision"];
    session->remote_base = *cloud::read_snapshot(core::json::Value(snapshot));
    session->local_base = local();
    session->local_revision = profile::digest(*session->local_base);
    ASSERT_TRUE(cloud::save_session(state, *session));
  }
  std::vector<std::string> exchanges() {
    std::vector<std::string> out;
    for (const json& r : server->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

TEST_F(AutoSync, NothingHappensOnlyWhenTheServersProfileIsWhatThisDeviceWouldKeep) {
  const json nothing = {{"ok", {{"changed", false}, {"uploaded", false}}}};
  // The merge brings the mailbox into the map on both sides.
  const json merged = {{"ok", {{"changed", true}, {"supplemented", false}, {"uploaded", true}}}};
  struct Case {
    const char* name;
    std::function<void()> prepare;
    json first;
  } cases[] = {
      {"nothing changed", [] {}, nothing},
      {"the server's copy has members this device does not keep",
       [&] {
         json snapshot = server_profile()["snapshot"];
         snapshot["credentials"]["future_key"] = {1, 2};
         snapshot["credentials"]["search_key"] = "fremd";
         stored_as_synced(snapshot);
       },
       nothing},
      {"the server names another mailbox as the active one",
       [&] {
         json snapshot = server_profile()["snapshot"];
         json& credentials = snapshot["credentials"];
         for (const json& mailbox : credentials["accounts"])
           if (mailbox != credentials["account"]) {
             credentials["account"] = mailbox;
             break;
           }
         ASSERT_NE(credentials["account"], server_profile()["snapshot"]["credentials"]["account"]);
         stored_as_synced(snapshot);
       },
       nothing},
      // The server's profile is this device's to the byte, but this device keeps the active
      // mailbox in `accounts` too.
      {"the local record lacks the active mailbox in its map",
       [&] {
         ASSERT_TRUE(vault::mutate(state.vault, state.data_dir, [](vault::Data& d) -> core::Status {
           d.accounts.erase(core_state::mailbox_key(d.account->email));
           return core::ok();
         }));
         stored_as_synced(cloud::snapshot_to_value(local()).get());
       },
       merged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The first run answers as the case says; after it nothing is left to do, run after run.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      server->clear();
      const std::string bytes = qv_test::read_file(vault_file());
      const json answer = run();
      EXPECT_EQ(answer, i == 0 ? c.first : nothing);
      std::vector<std::string> sent{"GET /api/profile"};
      if (answer["ok"].value("uploaded", false)) sent.push_back("PUT /api/profile");
      EXPECT_EQ(exchanges(), sent);
      if (answer == nothing) {
        EXPECT_EQ(qv_test::read_file(vault_file()), bytes);
      }
    }
  }
  EXPECT_TRUE(held().accounts.contains(core_state::mailbox_key(held().account->email)));
  const json stored = server_profile()["snapshot"]["credentials"];
  EXPECT_TRUE(stored["accounts"].contains(core_state::mailbox_key(stored["account"]["email"].get<std::string>())));
}

}  // namespace
