/*
 * Sends the update_request command through a dispatcher as JSON text and checks both the answer
 * and the updates.json it leaves in a temporary directory. One test stores settings, reads them
 * back and tries what must be refused; the other starts from a damaged file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "dispatch_support.hpp"
#include "support/temp_dir.hpp"

namespace {

class UpdateRequest : public ::testing::Test {
 protected:
  app::Reply request(const char* args) { return qv_test::answer_of(dispatcher, "update_request", args); }

  qv_test::TempDir dir;
  // Built in declaration order: the state needs the directory's path, the dispatcher needs the
  // state.
  core_state::AppState state{dir.path()};
  app::Dispatcher dispatcher{state};
};

TEST_F(UpdateRequest, SettingsRoundTripAndNothingInstalls) {
  app::Reply r = request(R"({"operation":"configure","payload":{"server":"  https://Updates.Example.org:443/ ","automatic":"false"}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"saved":true})");
  EXPECT_EQ(qv_test::read_file(dir / "updates.json"), R"({"server":"https://updates.example.org","automatic":true})");

  r = request(R"({"operation":"status","payload":{}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"automatic":true,"server":"https://updates.example.org","supported":false,"version":"0.7.19"})");

  // A bare ? still counts as a query. On a refusal r.json holds the plain sentence, not JSON text.
  r = request(R"({"operation":"configure","payload":{"server":"https://updates.example.org/?"}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.");

  // Without a payload too: the page may send null.
  r = request(R"({"operation":"install","payload":null})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "Updates sind hier nicht verfügbar.");
  EXPECT_EQ(qv_test::read_file(dir / "updates.json"), R"({"server":"https://updates.example.org","automatic":true})");
}

TEST_F(UpdateRequest, DamagedSettingsAreItsSentence) {
  // The unknown member beta makes the whole file unreadable, and install reports that before its
  // usual refusal.
  qv_test::write_file(dir / "updates.json", R"({"server":"https://u.example.org","beta":true})");
  for (const char* args : {R"({"operation":"status","payload":{}})", R"({"operation":"install","payload":{}})"}) {
    const app::Reply r = request(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "Update-Einstellungen unlesbar.") << args;
  }
}

}  // namespace
