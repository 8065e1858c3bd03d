// The fake account server's own profile rules, which the profile tests lean on: its revision
// is the digest of the canonical text, a new account's profile is the empty one, and a stale
// upload is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "cloud/cloud.hpp"
#include "core/crypto.hpp"
#include "support/fake_account.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

TEST(FakeAccountServer, RevisionIsTheDigestOfTheCanonicalText) {
  qv_test::FakeAccount server;
  // Read as the core reads it: integers stay integers, floats keep their value.
  const json snapshot = json::parse(R"({"calendar":[{"start":1e16,"x":1.5e-7,"y":0.00001,"z":2.0,"n":-0.0}],)"
                                    R"("credentials":{"b":"\"\\\b\t\n\f\r\u0001\u007f/\u00e4","a":[-3,0.001,123.45]},)"
                                    R"("version":1})");
  const std::string canonical =
      R"({"version":1,"credentials":{"a":[-3,0.001,123.45],"b":"\"\\\b\t\n\f\r\u0001)"
      "\x7f/\xc3\xa4"
      R"("},"calendar":[{"n":-0.0,"start":1e+16,"x":1.5e-7,"y":0.00001,"z":2.0}]})";
  EXPECT_EQ(server.control({{"op", "digest"}, {"snapshot", snapshot}})["revision"], core::crypto::sha256_hex(canonical));
}

TEST(FakeAccountServer, ProfilesStartEmptyAndStaleUploadsAreRefused) {
  qv_test::FakeAccount server;
  server.add_account("max@example.de", "Konto-Passwort-1");
  const std::string cookie = server.session("max@example.de");

  auto first = cloud::call(server.base_url(), "/api/profile", "GET", cookie, nullptr);
  ASSERT_TRUE(first) << first.error();
  const json& profile = first->document.get();
  EXPECT_EQ(profile["snapshot"], json::parse(R"({"version":1,"calendar":[],"credentials":{"accounts":{},)"
                                             R"("address_book":[],"calendars":[],"managed_ai_examples":[],)"
                                             R"("norvash_jobs":[],"knowledge_exclusions":[],)"
                                             R"("auto_summary_suppressed":[]}})"));
  const std::string revision = profile["revision"].get<std::string>();

  json changed = profile["snapshot"];
  changed["calendar"] = json::array({{{"id", "e1"}}});
  const Value upload(json{{"expectedRevision", revision}, {"snapshot", changed}});
  auto stored = cloud::call(server.base_url(), "/api/profile", "PUT", cookie, &upload);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->document.get()["revision"], server.control({{"op", "digest"}, {"snapshot", changed}})["revision"]);

  // The same upload again names a revision the server has left behind.
  auto stale = cloud::call(server.base_url(), "/api/profile", "PUT", cookie, &upload);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Das Profil wurde inzwischen auf einem anderen Gerät geändert.");
}

}  // namespace
