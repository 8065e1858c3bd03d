// The profile against the fake account server: its own revision digest (written separately,
// floats laid out by hand) agrees with ours on every fixture, and hostile profiles it serves
// end in a sentence without anything being applied.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "cloud_peer.hpp"
#include "core/mailbox_key.hpp"
#include "support/profile_sample.hpp"
#include "support/temp_dir.hpp"
#include "vault/envelope.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

template <class T>
std::string error_of(const core::Result<T>& result) {
  return result ? std::string("accepted") : result.error();
}

class ProfilePeer : public qv_test::CloudPeer {
 protected:
  std::string server_digest(const cloud::Snapshot& snapshot) {
    return server->control({{"op", "digest"}, {"snapshot", cloud::snapshot_to_value(snapshot).get()}})["revision"];
  }
  // GET /api/profile answered with `body`: the server snapshot, or the sentence that ends there.
  core::Result<cloud::Snapshot> served(const std::string& body) {
    server->push("/api/profile", {{"status", 200}, {"body", body}});
    auto exchange = cloud::call(server->base_url(), "/api/profile", "GET", cookie, nullptr);
    if (!exchange) return core::fail(std::move(exchange.error()));
    json& document = exchange->document.get();
    if (!document.is_object() || !document.contains("snapshot")) return core::fail("no snapshot");
    auto snapshot = cloud::read_snapshot(Value(std::move(document["snapshot"])));
    if (!snapshot) return core::fail("unreadable snapshot");
    return snapshot;
  }
};

TEST_F(ProfilePeer, TheServersDigestAgrees) {
  std::vector<cloud::Snapshot> fixtures;
  fixtures.push_back(*profile::to_json(vault::Data{}, Value(json::array())));
  fixtures.push_back(*profile::to_json(qv_test::profile_record(), Value(qv_test::profile_events(3))));
  fixtures.push_back(*profile::to_json(qv_test::profile_record(7, 40, 6), Value(qv_test::profile_events(25))));
  fixtures.push_back(cloud::Snapshot(
      1,
      Value(json::parse(R"({"z":[2.0,0.001,123.45,1e16,1.5e-7,0.0,-0.0,-3,0.00001,0.000001,1e15,1e-5,5e-324,
        1.7976931348623157e308,0.1,18446744073709551615,-9223372036854775808,123456789.125,9007199254740993.0],
        "s":["\u001f\u0000\u007f/","\"\\\b\f\n\r\t","äöü€😀\u2028"],"B":{"ä":1,"a":{"y":null,"x":true}},"":false})")),
      Value(json::parse(R"([{"id":"e","n":-1.25e-10,"m":1e100},-12.5e-3])"))));
  for (const cloud::Snapshot& fixture : fixtures) {
    SCOPED_TRACE(cloud::snapshot_to_value(fixture)->dump().substr(0, 120));
    EXPECT_EQ(server_digest(fixture), profile::digest(fixture));
  }
  EXPECT_EQ(server_digest(fixtures[0]), "51376706c6d912c3fc801b1c13f40f1ce2640e8e006b2a1b46eb4aca69ffb190");
}

TEST_F(ProfilePeer, HostileProfilesAreRefusedAndNeverApplied) {
  ASSERT_TRUE(vault::mutate(state.vault, dir.path(), [](vault::Data& d) -> core::Status {
    vault::Data sample = qv_test::profile_record();
    sample.cloud = d.cloud;
    d = std::move(sample);
    return core::ok();
  }));
  auto local = profile::local_snapshot(state);
  ASSERT_TRUE(local);
  const std::string revision = profile::digest(*local);
  const std::string vault_bytes = qv_test::read_file(vault_file());

  const std::string good = cloud::snapshot_to_value(*local)->dump();
  const auto answer = [](const std::string& snapshot) { return R"({"revision":"r","snapshot":)" + snapshot + "}"; };
  // The local profile with the text `from` replaced by `to` once.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return answer(text);
  };
  const std::string key = core_state::mailbox_key("postfach000@example.de");
  const std::string port = R"("imapPort":993)";
  const std::string first_contact = R"("id":")" + qv_test::contact_id(0) + "\"";

  struct Case {
    const char* name;
    std::string body;
    std::string sentence;
  } cases[] = {
      {"nesting 10,000 deep", answer(R"({"version":1,"credentials":{},"calendar":)" + std::string(10000, '[') +
                                     std::string(10000, ']') + "}"),
       cloud::kNotJson},
      {"a number beyond any float", edited(port, R"("imapPort":1e400)"), cloud::kNotJson},
      {"a lone surrogate", edited(R"("name":"Postfach 0")", R"("name":"\ud800")"), cloud::kNotJson},
      {"version 256", answer(R"({"version":256,"credentials":{},"calendar":[]})"), "unreadable snapshot"},
      {"an extra top-level member", answer(R"({"version":1,"credentials":{},"calendar":[],"extra":1})"),
       "unreadable snapshot"},
      {"a repeated version", answer(R"({"version":1,"version":2,"credentials":{},"calendar":[]})"), profile::kUnknownVersion},
      {"a repeated member", edited(R"("ai_disabled":false)", R"("ai_disabled":false,"ai_disabled":"ja")"), profile::kInvalid},
      {"a port -0", edited(port, R"("imapPort":-0)"), "Bitte prüfe Benutzername, Passwort und Ports."},
      {"a port 993.0", edited(port, R"("imapPort":993.0)"), profile::kInvalid},
      {"an empty contact id", edited(first_contact, R"("id":"")"),
       "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
      {"a numeric contact id", edited(first_contact, R"("id":7)"), profile::kInvalid},
      {"an address with NUL", edited(R"("email":"postfach000@example.de")", R"("email":"postfach000\u0000@example.de")"),
       "Bitte gib eine gültige E-Mail-Adresse an."},
      {"20 MB of display choices",
       edited(R"("ui_preferences":{)", R"("ui_preferences":{"mailKnownSenders":[")" + std::string(20'000'000, 'x') + R"("],)"),
       "Ungültige gemeinsame Einstellung."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = served(c.body);
    if (!snapshot) {
      EXPECT_EQ(snapshot.error(), c.sentence);
      continue;
    }
    EXPECT_EQ(error_of(profile::validate_snapshot(*snapshot)), c.sentence);
    EXPECT_EQ(error_of(profile::apply_snapshot(state, *snapshot, revision)), c.sentence);
    // The merges take it without aborting, whatever they answer.
    (void)cloud_merge::merge_sync(*local, *local, *local, *snapshot, false);
    (void)cloud_merge::merge_without_base(*local, *snapshot);
  }
  // "accounts" as an array.
  auto array = served(edited(R"("accounts":{)", R"("accounts":[],"unused":{)"));
  ASSERT_TRUE(array);
  EXPECT_EQ(error_of(profile::validate_snapshot(*array)), profile::kInvalid);

  EXPECT_EQ(qv_test::read_file(vault_file()), vault_bytes);
  EXPECT_EQ(profile::digest(*profile::local_snapshot(state)), revision);
}

}  // namespace
