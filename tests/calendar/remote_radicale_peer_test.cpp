// Remote calendars against a real CalDAV server (Radicale) and the scripted calendar server,
// through the headless host's router.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/calendar_server.hpp"
#include "support/headless_host.hpp"
#include "support/radicale.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/envelope.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The same password seals the vault in SetUp and unlocks the account through the host, so the two
// uses must stay equal or every test of the fixture fails at the unlock.
constexpr const char* kAppPassword = "Kalender-App-1";
// Most tests connect their source under this id. Connecting again with it replaces the stored
// source instead of adding one, and mirrored events carry it as sourceId and as the prefix of
// their own id.
constexpr const char* kWorkId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Expected in two situations: a save with a stale entity tag, and a new event whose resource
// already exists on the server with other content.
constexpr const char* kChanged = "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.";

// The id is the SHA-256 hex of the uid, the same digest the client uses for the file name of a new
// resource, so tests can work out the href from the uid alone. Keys in changes overwrite the
// defaults or are added, for example remoteHref and etag for an event that claims to be on the
// server.
json event(const std::string& uid, const std::string& title, const json& changes = json::object()) {
  json e = {{"id", core::crypto::sha256_hex(uid)},
            {"uid", uid},
            {"title", title},
            {"start", "2024-05-01T10:00"},
            {"end", "2024-05-01T11:00"},
            {"timezone", "Europe/Berlin"}};
  for (const auto& [key, value] : changes.items()) e[key] = value;
  return e;
}

// A non-empty extra takes the place of the DTSTART parameters and must bring its own semicolon:
// ";TZID=Mars/Olympus" gives "DTSTART;TZID=Mars/Olympus:20240501T100000". DTEND keeps
// Europe/Berlin in either case. Summary and uid go in unescaped, so they must not contain
// characters that iCalendar or a surrounding XML body treats specially.
std::string ics(const std::string& uid, const std::string& summary, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART" + (extra.empty() ? ";TZID=Europe/Berlin" : extra) +
         ":20240501T100000\r\nDTEND;TZID=Europe/Berlin:20240501T110000\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The certificate authority, the certificate and the scripted server live for the whole suite; the
// temporary directory, Radicale and the host are new for each test. Tests drive the host through
// remote() and then check three places: the answer, calendar.json on disk, and the request logs of
// the two servers.
class RemoteCalendars : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new qv_test::TrustedCa();
    cert_ = new qv_test::IssuedCert(ca_->issue("calendar-peers", {}, {"127.0.0.1"}));
    server_ = new qv_test::CalendarServer(*cert_);
  }
  // Reverse order of creation, so the server goes before the certificate it was given and the
  // certificate before its issuer.
  static void TearDownTestSuite() {
    delete server_;
    delete cert_;
    delete ca_;
  }

  // Starts from an empty vault with no calendar file. The vault has to exist before the host is
  // asked to unlock it. Failures are thrown, because a helper cannot go on without a working host;
  // googletest reports the exception as a failure of the test.
  void SetUp() override {
    radicale_ = std::make_unique<qv_test::Radicale>(qv_test::RadicaleOptions{*cert_});
    // The scripted server is shared by the suite, so routes left by an earlier test must go before
    // this one sets its own.
    server_->clear();
    fs::create_directories(data_);
    if (auto saved = vault::save(data_ / "credentials.json", vault::Data{}, kAppPassword); !saved)
      throw std::runtime_error(saved.error());
    // The host is a separate peer with its own settings: it must be told to accept the test
    // authority and to allow calendars on loopback addresses. The timeout bounds how long a
    // request may hang, which the stalled PUT test depends on.
    host_ = std::make_unique<qv_test::HeadlessHost>(
        data_, std::vector<std::string>{"--extra-root", ca_->ca().cert_path().string(), "--calendar-loopback",
                                        "--calendar-timeout", "5000"});
    const json unlocked = host_->call("account_unlock", {{"masterPassword", kAppPassword}});
    if (!unlocked.contains("ok")) throw std::runtime_error("unlock: " + unlocked.dump());
  }

  // The defaults describe a CalDAV source with alice's login. Feeds pass "ical" with empty user
  // and password. The password is part of the connect payload only; the answer of list is expected
  // without it.
  json source(const std::string& id, const std::string& url, const std::string& kind = "caldav",
              const std::string& user = "alice", const std::string& password = qv_test::kRadicaleAlice.password) {
    return {{"id", id}, {"name", "Arbeit"}, {"url", url}, {"kind", kind}, {"username", user}, {"password", password}};
  }
  json work(const std::string& user = "alice", const std::string& password = qv_test::kRadicaleAlice.password) {
    return source(kWorkId, radicale_->url("alice/work"), "caldav", user, password);
  }
  // The answer of calendar_remote, or its sentence as a JSON string.
  json remote(const std::string& operation, const json& payload) {
    // Success and failure both come back as json, so a single EXPECT_EQ can compare with an object
    // such as {"connected": true} or directly with a German sentence, and a mismatch prints
    // whatever the host really said.
    const json answer = host_->request("calendar_remote", {{"operation", operation}, {"payload", payload}});
    return answer.contains("ok") ? answer["ok"] : answer["err"];
  }
  json calendar() const {
    // A missing file counts as an empty calendar. Tests that must prove that nothing was written
    // therefore check fs::exists themselves.
    if (!fs::exists(data_ / "calendar.json")) return json::array();
    return json::parse(qv_test::read_file(data_ / "calendar.json"));
  }
  // Local events have no sourceId; they read as an empty string here and so do not match a real
  // source id.
  json mirrored(const std::string& source_id) const {
    json out = json::array();
    for (const json& e : calendar())
      if (e.value("sourceId", "") == source_id) out.push_back(e);
    return out;
  }
  // PUT straight to Radicale as alice.
  void put_directly(const std::string& path, const std::string& text) {
    // Plain concatenation: path is a bare file name such as "a.ics", which ends up as the resource
    // /alice/work/a.ics.
    net_put(radicale_->url("alice/work") + path, text);
  }
  // Only declared here; the definition follows further down, after the HTTP header it needs has
  // been included.
  static void net_put(const std::string& url, const std::string& text);

  qv_test::TempDir work_;
  // Members are initialised in the order of declaration, so work_ must stay above data_.
  // Destruction runs the other way: the host ends first, then Radicale, and the directory goes
  // last, when neither uses it any more.
  fs::path data_ = work_ / "data";
  std::unique_ptr<qv_test::Radicale> radicale_;
  std::unique_ptr<qv_test::HeadlessHost> host_;
  // Raw pointers with explicit new and delete tie these three to the suite's set-up and tear-down
  // rather than to static initialisation and program exit.
  static inline qv_test::TrustedCa* ca_ = nullptr;
  static inline qv_test::IssuedCert* cert_ = nullptr;
  static inline qv_test::CalendarServer* server_ = nullptr;
};

}  // namespace

#include "net/http.hpp"

namespace {

// Goes past the host on purpose: the resource appears on the server without the client knowing of
// it, so a later mirrored copy can only have come from a connect or a sync.
void RemoteCalendars::net_put(const std::string& url, const std::string& text) {
  net::http::Request request;
  request.method = "PUT";
  request.url = url;
  request.headers.push_back(
      {"Authorization", "Basic " + core::crypto::base64_encode("alice:" + qv_test::kRadicaleAlice.password)});
  request.headers.push_back({"Content-Type", "text/calendar; charset=utf-8"});
  request.body.append(text);
  auto answer = net::http::perform(request);
  // Integer division keeps the class of the status: 201 and 204 both give 2, 403 gives 4. A failed
  // upload throws, since the test's later expectations would mean nothing without the resource.
  if (!answer || answer->status / 100 != 2) throw std::runtime_error("direct PUT failed");
}

// The event is uploaded before the connect and no sync is requested, so finding it in the calendar
// file shows that connect itself fetches the events.
TEST_F(RemoteCalendars, ConnectListAndTheMirroredEvents) {
  put_directly("a.ics", ics("u-a", "Planung"));
  EXPECT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  EXPECT_EQ(remote("list", json::object()),
            json::array({{{"id", kWorkId}, {"name", "Arbeit"}, {"url", radicale_->url("alice/work")},
                          {"kind", "caldav"}, {"username", "alice"}}}));
  const json events = mirrored(kWorkId);
  ASSERT_EQ(events.size(), 1u) << calendar().dump();
  // The id joins the source id and the digest of the UID with a colon. The same UID in two sources
  // thus gives two different ids.
  EXPECT_EQ(events[0]["id"], std::string(kWorkId) + ":" + core::crypto::sha256_hex("u-a"));
  EXPECT_EQ(events[0]["remoteHref"], "/alice/work/a.ics");
  const std::string etag = events[0]["etag"];
  // The quotes belong to an entity tag and must be stored with it, since the tag is sent back
  // later as it stands. More than two characters means that something lies between the quotes.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(events[0]["readOnly"], false);
  EXPECT_EQ(events[0]["sourceName"], "Arbeit");
}

// Everything Radicale keeps below its root (collections and their items), its own caches left
// out.
std::vector<std::string> stored_paths(const qv_test::Radicale& radicale) {
  // Sorted because the order of a directory iteration is unspecified, and the callers compare two
  // snapshots with ==.
  std::vector<std::string> out;
  const fs::path root = radicale.collection_dir("");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (relative.find(".Radicale") == std::string::npos) out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The principal and the server root answer the calendar query with an empty multistatus, and a
// save there fails or makes a stray collection: the connect refuses them, with nothing stored in
// the vault, the calendar file or on the server; the calendar's own address connects.
TEST_F(RemoteCalendars, AnAddressThatIsNoCalendarIsRefusedAtConnect) {
  const std::string refused = "Diese Adresse ist kein Kalender. Bitte die Adresse des Kalenders selbst angeben.";
  const std::string root = "https://127.0.0.1:" + std::to_string(radicale_->port()) + "/";
  struct Row {
    const char* what;
    std::string url;
  } rows[] = {
      {"alice's principal", radicale_->url("alice")},
      {"the server root", root},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> before = stored_paths(*radicale_);
    // Guards the comparison at the end of the loop: two empty snapshots would be equal even if the
    // helper looked in the wrong place.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(remote("connect", {{"source", source(kWorkId, row.url)}}), refused) << row.what;
    EXPECT_EQ(remote("list", json::object()), json::array()) << row.what;
    EXPECT_FALSE(fs::exists(data_ / "calendar.json")) << row.what;
    // The save uses the id of the refused connect. "Not found" confirms that no source was kept
    // under it, and the following snapshot confirms that no stray collection arose on the server.
    EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", event("n-1", "Verirrt")}}), "Kalender nicht gefunden.")
        << row.what;
    EXPECT_EQ(stored_paths(*radicale_), before) << row.what;
  }
  // Radicale is new for this test, so empty logs cover both refused addresses: the refusal came
  // before any calendar query and before any upload.
  EXPECT_TRUE(radicale_->requests("REPORT").empty());
  EXPECT_TRUE(radicale_->requests("PUT").empty());

  // The counterpart: the same id and the same event succeed with the calendar's own address, so
  // the refusals above were due to the address alone.
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  ASSERT_EQ(remote("save", {{"id", kWorkId}, {"event", event("n-1", "Angekommen")}}), (json{{"updated", true}}));
  EXPECT_EQ(radicale_->items("alice/work"), std::vector<std::string>{core::crypto::sha256_hex("n-1") + ".ics"});
}

// Follows one event through its life: created, refused as a duplicate, refused with a stale tag,
// refused without a usable tag, and finally deleted with the tag it had after the first save. The
// steps build on each other, so their order matters.
TEST_F(RemoteCalendars, SaveNewStaleAndDelete) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  ASSERT_EQ(remote("save", {{"id", kWorkId}, {"event", event("u-1", "Erster Titel")}}), (json{{"updated", true}}));
  const std::string href = "/alice/work/" + core::crypto::sha256_hex("u-1") + ".ics";
  const auto puts = radicale_->responses("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].find("201"), std::string::npos) << puts[0];
  EXPECT_NE(puts[0].find(href), std::string::npos) << puts[0];
  json stored = mirrored(kWorkId);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["remoteHref"], href);

  // The same UID again as a new event meets If-None-Match on the existing resource; the GET
  // comparison sees the server's other title.
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", event("u-1", "Zweiter Titel")}}), kChanged);
  ASSERT_EQ(remote("sync", {{"id", kWorkId}}), (json{{"updated", true}}));
  EXPECT_EQ(mirrored(kWorkId)[0]["title"], "Erster Titel");

  // A stale entity tag: refused by the server, nothing written locally.
  json edited = mirrored(kWorkId)[0];
  // Kept for the delete at the end. None of the refused saves in between changes the resource, so
  // this tag is still the current one by then.
  const std::string current = edited["etag"];
  edited["etag"] = "\"stale\"";
  edited["title"] = "Geändert";
  // The whole file is compared as text, so even a changed title or tag inside the entry would
  // show.
  const std::string before = qv_test::read_file(data_ / "calendar.json");
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", edited}}), kChanged);
  EXPECT_EQ(qv_test::read_file(data_ / "calendar.json"), before);

  // Decision on header safety: a tag with a line break never leaves.
  const auto puts_before = radicale_->requests("PUT").size();
  edited["etag"] = "\"1\"\r\nX-Injected: 1";
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", edited}}), "Die Serverversion fehlt. Bitte zuerst synchronisieren.");
  edited["etag"] = "";
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", edited}}), "Die Serverversion fehlt. Bitte zuerst synchronisieren.");
  EXPECT_EQ(radicale_->requests("PUT").size(), puts_before);

  // Delete: never saved, moved with localId, then with the current tag.
  EXPECT_EQ(remote("delete", {{"id", kWorkId}, {"event", event("u-9", "Nie gespeichert")}}),
            "Termin ist nicht auf dem Server gespeichert.");
  const auto deletes_before = radicale_->requests("DELETE").size();
  // With a valid tag in place, the next refusal can only be due to localId, which a delete does
  // not accept. The same event without localId then goes through.
  edited["etag"] = current;
  EXPECT_EQ(remote("delete", {{"id", kWorkId}, {"event", edited}, {"localId", "x"}}),
            "Ungültige Übertragung eines Quiravelle-Termins.");
  EXPECT_EQ(radicale_->requests("DELETE").size(), deletes_before);
  EXPECT_EQ(remote("delete", {{"id", kWorkId}, {"event", edited}}), (json{{"updated", true}}));
  const auto deletes = radicale_->responses("DELETE");
  ASSERT_FALSE(deletes.empty());
  EXPECT_NE(deletes.back().find("200"), std::string::npos) << deletes.back();
  EXPECT_TRUE(mirrored(kWorkId).empty());
}

// A localId marks the save as a move: after the upload the mirrored copy replaces the local event,
// so the file holds one entry and not two.
TEST_F(RemoteCalendars, SaveMovesALocalEventUnlessItChangedMeanwhile) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  const json local = event("l-1", "Lokal");
  ASSERT_TRUE(host_->request("calendar_save", {{"events", json::array({local})}}).contains("ok"));
  ASSERT_EQ(remote("save", {{"id", kWorkId}, {"event", local}, {"localId", local["id"]}}), (json{{"updated", true}}));
  json file = calendar();
  ASSERT_EQ(file.size(), 1u) << file.dump();
  EXPECT_EQ(file[0]["sourceId"], kWorkId);

  // The original is looked up by localId. If it has disappeared, the move is refused, as there is
  // nothing left to replace.
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", local}, {"localId", "missing"}}),
            "Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen.");
  // A localId says the event is not yet on the server, a remoteHref says that it is. Both together
  // contradict each other and are refused.
  json with_href = local;
  with_href["remoteHref"] = "/alice/work/x.ics";
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", with_href}, {"localId", local["id"]}}),
            "Ungültige Übertragung eines Quiravelle-Termins.");
}

// Bob logs in to alice's calendar. Reading works, so the connect succeeds and mirrors the event;
// the server alone refuses the PUT, and its status ends up in the sentence.
TEST_F(RemoteCalendars, BobMayOnlyRead) {
  put_directly("a.ics", ics("u-a", "Planung"));
  ASSERT_EQ(remote("connect", {{"source", work("bob", qv_test::kRadicaleBob.password)}}), (json{{"connected", true}}));
  EXPECT_EQ(mirrored(kWorkId).size(), 1u);
  EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", event("u-b", "Von Bob")}}),
            "Kalenderanfrage fehlgeschlagen (HTTP 403).");
}

TEST_F(RemoteCalendars, RenameDisconnectAndUnknownOperations) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  put_directly("a.ics", ics("u-a", "Planung"));
  ASSERT_EQ(remote("sync", {{"id", kWorkId}}), (json{{"updated", true}}));
  // White space at both ends is trimmed, so "  Privat \n" becomes "Privat". A tab inside the name
  // is not trimmed but refused, and a name that is not a string gets the same sentence.
  EXPECT_EQ(remote("rename", {{"id", kWorkId}, {"name", "  Privat \n"}}), (json{{"updated", true}}));
  EXPECT_EQ(remote("list", json::object())[0]["name"], "Privat");
  EXPECT_EQ(remote("rename", {{"id", kWorkId}, {"name", "Pri\tvat"}}),
            "Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.");
  EXPECT_EQ(remote("rename", {{"id", kWorkId}, {"name", 5}}),
            "Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.");
  // The id is checked before the operation name: without an id even an unknown operation is
  // answered with the missing id, and only with one does the unknown name come to light.
  EXPECT_EQ(remote("frobnicate", json::object()), "Kalenderkennung fehlt.");
  EXPECT_EQ(remote("frobnicate", {{"id", kWorkId}}), "Unbekannte Kalenderaktion.");
  EXPECT_EQ(remote("sync", {{"id", "2f8fad5b-d9cb-469f-a165-70867728950e"}}), "Kalender nicht gefunden.");

  // The calendar now has a local event beside the source. Disconnecting must remove what came from
  // the source and leave exactly this event, unchanged.
  const json local = event("l-1", "Lokal");
  ASSERT_TRUE(host_->request("calendar_save", {{"events", json::array({local})}}).contains("ok"));
  EXPECT_EQ(remote("disconnect", {{"id", kWorkId}}), (json{{"updated", true}}));
  EXPECT_EQ(remote("list", json::object()), json::array());
  EXPECT_EQ(calendar(), json::array({local}));
}

// One source succeeds and one fails in the same run. The failure is listed under the source's
// display name, while the overall answer still says updated.
TEST_F(RemoteCalendars, SyncAllReportsEachFailureByName) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  server_->route("GET", "/feed.ics", 200, ics("f-1", "Feiertag"));
  const std::string feed_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  json feed = source(feed_id, server_->url("/feed.ics"), "ical", "", "");
  feed["name"] = "Feiertage";
  ASSERT_EQ(remote("connect", {{"source", feed}}), (json{{"connected", true}}));
  // Uploaded after the connect, so only sync_all can bring it in; the feed then turns to 500 after
  // it has been mirrored once.
  put_directly("a.ics", ics("u-a", "Planung"));
  server_->route("GET", "/feed.ics", 500, "");
  const json answer = remote("sync_all", json::object());
  EXPECT_EQ(answer, (json{{"updated", true},
                          {"failures", json::array({{{"name", "Feiertage"},
                                                     {"error", "Kalenderanfrage fehlgeschlagen (HTTP 500)."}}})}}));
  EXPECT_EQ(mirrored(kWorkId).size(), 1u);
  // The failed feed keeps the event from its last good fetch.
  EXPECT_EQ(mirrored(feed_id).size(), 1u);
}

TEST_F(RemoteCalendars, ThirtySourcesAtMost) {
  for (int i = 0; i < 30; ++i) {
    // 36 characters of the id and the terminating zero. "%012d" pads the counter to the last
    // group, so i = 3 gives ...-000000000003.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ASSERT_EQ(remote("connect", {{"source", source(id, radicale_->url("alice/work"))}}), (json{{"connected", true}}))
        << i;
  }
  // The limit counts ids and not addresses: all thirty share one URL, and the next new id is
  // refused.
  EXPECT_EQ(remote("connect", {{"source", work()}}), "Höchstens 30 externe Kalender.");
  EXPECT_EQ(remote("list", json::object()).size(), 30u);
  const std::string third = "00000000-0000-4000-8000-000000000003";
  // An id that is already stored may connect even when the list is full, because it replaces its
  // entry. The entry moves to the end, while the number stays at 30.
  ASSERT_EQ(remote("connect", {{"source", source(third, radicale_->url("alice/work"))}}), (json{{"connected", true}}));
  EXPECT_EQ(remote("list", json::object()).back()["id"], third);
}

TEST_F(RemoteCalendars, AStoredPasswordGoesOnlyToItsServer) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  // Same id, empty password, the same server and user: the stored password serves.
  EXPECT_EQ(remote("connect", {{"source", work("alice", "")}}), (json{{"connected", true}}));
  // Same id and user, another host: no stored password goes there.
  server_->route("REPORT", "/alice/work/", 207, R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)");
  EXPECT_EQ(remote("connect", {{"source", source(kWorkId, server_->url("/alice/work/"), "caldav", "alice", "")}}),
            (json{{"connected", true}}));
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // "alice:" with nothing after the colon: the user name is sent, but the password stored for the
  // other host is not filled in. value_or turns a missing header into an ordinary mismatch.
  EXPECT_EQ(requests.back().header("Authorization").value_or(""),
            "Basic " + core::crypto::base64_encode("alice:"));
  // An empty user name sends no Authorization header, even with a stored password.
  EXPECT_EQ(remote("connect", {{"source", source(kWorkId, server_->url("/alice/work/"), "caldav", "", "geheim")}}),
            (json{{"connected", true}}));
  requests = server_->requests();
  EXPECT_FALSE(requests.back().header("Authorization"));
}

TEST_F(RemoteCalendars, TargetsOutsideTheCollectionNeverReachTheServer) {
  ASSERT_EQ(remote("connect", {{"source", work()}}), (json{{"connected", true}}));
  const auto before = radicale_->requests("PUT").size() + radicale_->requests("DELETE").size();
  // Four ways out of /alice/work/: an encoded "..", a ".." with an encoded slash, another host and
  // port, and a sibling whose name merely begins with "work". The last would pass a plain prefix
  // comparison without the closing slash.
  for (const std::string href : {"/alice/work/%2e%2e/other/x.ics", "/alice/work/..%2Fother/x.ics",
                                 "https://localhost:1/alice/work/x.ics", "/alice/workshop/x.ics"}) {
    // The tag is well formed, so the refusal must come from the address and not from the check for
    // a missing server version.
    json e = event("o-1", "Ausbruch", {{"remoteHref", href}, {"etag", "\"1\""}});
    EXPECT_EQ(remote("save", {{"id", kWorkId}, {"event", e}}),
              "Kalenderressource liegt außerhalb des verbundenen Kalenders.")
        << href;
    EXPECT_EQ(remote("delete", {{"id", kWorkId}, {"event", e}}),
              "Kalenderressource liegt außerhalb des verbundenen Kalenders.")
        << href;
  }
  EXPECT_EQ(radicale_->requests("PUT").size() + radicale_->requests("DELETE").size(), before);
  EXPECT_TRUE(radicale_->items("alice/other").empty());
}

// One resource with a zone outside the IANA database makes the whole source unreadable (Radicale
// itself refuses such a resource, so the scripted server serves it).
TEST_F(RemoteCalendars, AZoneOutsideTheDatabaseMakesTheWholeSourceUnreadable) {
  const std::string id = "3f8fad5b-d9cb-469f-a165-70867728950e";
  // Wraps each text as one resource, numbered from 1: the first becomes /mars/1.ics with the tag
  // "1" in quotes. The text goes into the XML unescaped, which works because ics() yields none of
  // the characters XML reserves here.
  auto answer_with = [](const std::vector<std::string>& texts) {
    std::string body = "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">";
    int n = 0;
    for (const std::string& text : texts) {
      const std::string number = std::to_string(++n);
      body += "<d:response><d:href>/mars/" + number + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + number +
              "\"</d:getetag><c:calendar-data>" + text + "</c:calendar-data></d:prop></d:propstat></d:response>";
    }
    return body + "</d:multistatus>";
  };
  server_->route("REPORT", "/mars/", 207, answer_with({ics("u-a", "Planung")}));
  ASSERT_EQ(remote("connect", {{"source", source(id, server_->url("/mars/"), "caldav", "", "")}}),
            (json{{"connected", true}}));
  const std::string before = qv_test::read_file(data_ / "calendar.json");
  // The first resource is the same as before and still readable. The sync must fail as a whole all
  // the same and leave the file untouched, instead of taking over the good half.
  server_->route("REPORT", "/mars/", 207, answer_with({ics("u-a", "Planung"), ics("u-m", "Mars", ";TZID=Mars/Olympus")}));
  const json answer = remote("sync", {{"id", id}});
  // Checked first because get<std::string>() throws on anything but a string, for instance on the
  // object of a successful sync.
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_TRUE(answer.get<std::string>().starts_with("Unbekannte Zeitzone.")) << answer;
  EXPECT_EQ(qv_test::read_file(data_ / "calendar.json"), before);
}

// A feed has no resources of its own to write to, so href and tag stay empty, and a save is
// refused by the client because of the kind of source.
TEST_F(RemoteCalendars, FeedsAreReadOnly) {
  const std::string feed_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  server_->route("GET", "/feed.ics", 200, ics("f-1", "Feiertag"));
  ASSERT_EQ(remote("connect", {{"source", source(feed_id, server_->url("/feed.ics"), "ical", "", "")}}),
            (json{{"connected", true}}));
  const json events = mirrored(feed_id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["readOnly"], true);
  EXPECT_EQ(events[0]["remoteHref"], "");
  EXPECT_EQ(events[0]["etag"], "");
  EXPECT_EQ(remote("save", {{"id", feed_id}, {"event", events[0]}}), "Dieser abonnierte Kalender ist schreibgeschützt.");
  // Well-formed iCalendar without a single VEVENT is treated as an error and not as an empty
  // calendar.
  server_->route("GET", "/empty.ics", 200, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(remote("connect", {{"source", source(feed_id, server_->url("/empty.ics"), "ical", "", "")}}),
            "Die Datei enthält keine Termine.");
}

// Each block gives the scripted server one unusual answer and checks the sentence the user gets.
// All use the same source id, so whatever connects last replaces what was there before.
TEST_F(RemoteCalendars, ScriptedAnswers) {
  const std::string id = "3f8fad5b-d9cb-469f-a165-70867728950e";
  auto caldav = [&](const std::string& path) { return source(id, server_->url(path), "caldav", "", ""); };
  auto feed = [&](const std::string& path) { return source(id, server_->url(path), "ical", "", ""); };
  server_->route("REPORT", "/moved/", json{{"status", 301}, {"headers", {{"Location", radicale_->url("alice/work")}}}});
  // A moved collection redirects every method: the check of the new connection meets it first.
  server_->resource_type("/moved/", json{{"status", 301}, {"headers", {{"Location", radicale_->url("alice/work")}}}});
  const auto before = server_->requests().size();
  EXPECT_EQ(remote("connect", {{"source", caldav("/moved/")}}), "Kalenderanfrage fehlgeschlagen (HTTP 301).");
  // Exactly one request arrived here and none at Radicale. The redirect points at a real calendar,
  // so following it would have shown up in Radicale's log.
  EXPECT_EQ(server_->requests().size(), before + 1);
  EXPECT_TRUE(radicale_->requests("REPORT").empty());

  server_->route("REPORT", "/doctype/", 207, "<!DOCTYPE x><x/>");
  EXPECT_EQ(remote("connect", {{"source", caldav("/doctype/")}}),
            "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition.");
  // The root element is left open, so the body is not well-formed XML.
  server_->route("REPORT", "/broken/", 207, "<d:multistatus xmlns:d=\"DAV:\">");
  EXPECT_EQ(remote("connect", {{"source", caldav("/broken/")}}), "Ungültige CalDAV-Antwort.");
  // 0xE4 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the "<" after it
  // cannot continue one.
  server_->route("REPORT", "/latin1/", 207, "<x>\xe4</x>");
  EXPECT_EQ(remote("connect", {{"source", caldav("/latin1/")}}), "Kalenderantwort ist kein UTF-8.");
  server_->route("REPORT", "/no-etag/", 207,
                 "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response>"
                 "<d:href>/no-etag/a.ics</d:href><c:calendar-data>" + ics("n-1", "X") +
                     "</c:calendar-data></d:response></d:multistatus>");
  EXPECT_EQ(remote("connect", {{"source", caldav("/no-etag/")}}), "CalDAV-Antwort ohne Ressource oder ETag.");

  // Bodies at the limit and one byte over.
  const std::string text = ics("b-1", "Gross");
  // The padding fills the body up to exactly 10,000,000 bytes, whatever the length of the text.
  // Only the size sentence is ruled out here; one byte more must bring it.
  server_->route("GET", "/big.ics", json{{"status", 200}, {"body", text}, {"pad", 10'000'000 - text.size()}});
  EXPECT_NE(remote("connect", {{"source", feed("/big.ics")}}), "Kalenderantwort überschreitet 10 MB.");
  server_->route("GET", "/big.ics", json{{"status", 200}, {"body", text}, {"pad", 10'000'001 - text.size()}});
  EXPECT_EQ(remote("connect", {{"source", feed("/big.ics")}}), "Kalenderantwort überschreitet 10 MB.");

  // A pretty-printed answer: the href keeps its white space, the tag loses it.
  server_->route("REPORT", "/pretty/", 207,
                 "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n <d:response>\n  "
                 "<d:href>\n   /pretty/p.ics\n  </d:href>\n  <d:propstat><d:prop><d:getetag>\n   \"7\"\n  "
                 "</d:getetag><c:calendar-data><![CDATA[" + ics("p-1", "Schoen") +
                     "]]></c:calendar-data></d:prop></d:propstat>\n </d:response>\n <d:response><d:href>/pretty/"
                     "gone.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>\n</d:multistatus>\n");
  ASSERT_EQ(remote("connect", {{"source", caldav("/pretty/")}}), (json{{"connected", true}}));
  const json events = mirrored(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["remoteHref"], "\n   /pretty/p.ics\n  ");
  EXPECT_EQ(events[0]["etag"], "\"7\"");
}

// The check of a new connection is one PROPFIND at the address, before the calendar query: its
// failures answer the client's sentences and leave nothing stored, and the query is never sent.
TEST_F(RemoteCalendars, TheCheckOfANewConnectionComesFirst) {
  const std::string id = "3f8fad5b-d9cb-469f-a165-70867728950e";
  auto caldav = [&](const std::string& path) { return source(id, server_->url(path), "caldav", "carol", "geheim"); };
  struct Row {
    const char* what;
    json answer;
    const char* sentence;
  } rows[] = {
      {"no WebDAV", {{"status", 405}, {"body", ""}}, "Kalenderanfrage fehlgeschlagen (HTTP 405)."},
      {"a sign-on page",
       {{"status", 200}, {"body", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>Anmelden</body></html>"}},
       "Ungültige CalDAV-Antwort."},
      {"a declaration", {{"status", 207}, {"body", "<!DOCTYPE x><x/>"}},
       "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition."},
      {"a principal",
       {{"status", 207},
        {"body", "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/check/</d:href><d:propstat><d:prop>"
                 "<d:resourcetype><d:collection/><d:principal/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK"
                 "</d:status></d:propstat></d:response></d:multistatus>"}},
       "Diese Adresse ist kein Kalender. Bitte die Adresse des Kalenders selbst angeben."},
  };
  // The query would succeed with an empty answer, so each failure in the table can only come from
  // the check before it.
  server_->route("REPORT", "/check/", 207, R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)");
  for (const Row& row : rows) {
    server_->resource_type("/check/", row.answer);
    const auto before = server_->requests().size();
    EXPECT_EQ(remote("connect", {{"source", caldav("/check/")}}), row.sentence) << row.what;
    const auto requests = server_->requests();
    // One request more than before is the check alone; a second would be the query, which must not
    // be sent once the check has failed.
    ASSERT_EQ(requests.size(), before + 1) << row.what;
    const qv_test::CalendarRequest& check = requests.back();
    EXPECT_EQ(check.method, "PROPFIND") << row.what;
    EXPECT_EQ(check.path, "/check/") << row.what;
    // Depth 0 asks about the address itself and not its members. The login is sent with this first
    // request already.
    EXPECT_EQ(check.header("Depth"), "0") << row.what;
    EXPECT_EQ(check.header("Authorization"), "Basic " + core::crypto::base64_encode("carol:geheim")) << row.what;
    EXPECT_NE(check.body.find("resourcetype"), std::string::npos) << row.what;
    EXPECT_EQ(remote("list", json::object()), json::array()) << row.what;
    EXPECT_FALSE(fs::exists(data_ / "calendar.json")) << row.what;
  }

  // A calendar: the query follows, and its redirect is not followed either.
  server_->clear();
  server_->route("REPORT", "/check/", json{{"status", 301}, {"headers", {{"Location", radicale_->url("alice/work")}}}});
  const auto before = server_->requests().size();
  EXPECT_EQ(remote("connect", {{"source", caldav("/check/")}}), "Kalenderanfrage fehlgeschlagen (HTTP 301).");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "PROPFIND");
  EXPECT_EQ(requests[before + 1].method, "REPORT");
  EXPECT_TRUE(radicale_->requests("REPORT").empty());

  // A sync asks no more than the calendar query.
  server_->route("REPORT", "/check/", 207, R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)");
  ASSERT_EQ(remote("connect", {{"source", caldav("/check/")}}), (json{{"connected", true}}));
  const auto synced = server_->requests().size();
  ASSERT_EQ(remote("sync", {{"id", id}}), (json{{"updated", true}}));
  const auto after = server_->requests();
  // Compared with the two requests of a connect, a sync sends one: the check belongs to new
  // connections only.
  ASSERT_EQ(after.size(), synced + 1);
  EXPECT_EQ(after.back().method, "REPORT");
}

// The server stores the body and then stalls instead of answering, so the client sees a failed
// PUT. It must look at what the server holds, find its own text there and report success; a plain
// error would tempt the user to save a second time.
TEST_F(RemoteCalendars, AStalledPutThatStoredCountsThroughTheComparison) {
  const std::string id = "3f8fad5b-d9cb-469f-a165-70867728950e";
  // The query answers from what was stored by PUT, so the event becomes visible to the client as
  // soon as the stalled upload has been kept.
  server_->route("REPORT", "/stall/", json{{"status", 207}, {"from_store", true}});
  ASSERT_EQ(remote("connect", {{"source", source(id, server_->url("/stall/"), "caldav", "", "")}}),
            (json{{"connected", true}}));
  const std::string href = "/stall/" + core::crypto::sha256_hex("s-1") + ".ics";
  server_->route("PUT", href, json{{"store", true}, {"stall", true}});
  EXPECT_EQ(remote("save", {{"id", id}, {"event", event("s-1", "Trotzdem")}}), (json{{"updated", true}}));
  const json events = mirrored(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["title"], "Trotzdem");
}

}  // namespace

#include "calendar/calendar_remote.hpp"
#include "calendar/ics_export.hpp"
#include "calendar/round_trip_events.hpp"

namespace {

// The writer's texts as a CalDAV server keeps them: Radicale answers every PUT with 201 and gives
// each text back re-serialised (LF line ends inside the XML, a VTIMEZONE added, properties in
// its own order), which the comparison still confirms; a summary changed on the server is not.
TEST_F(RemoteCalendars, TheWritersTextsSurviveTheServer) {
  // This test calls the client functions in its own process, where the host's command-line switch
  // has no effect. The setting is process-wide, hence the switch back at the end.
  calendar_remote::testing::allow_loopback(true);
  const calendar_remote::Source source{kWorkId, "Arbeit", radicale_->url("alice/work"), "caldav", "alice",
                                       core::Secret(qv_test::kRadicaleAlice.password)};
  std::map<std::string, std::string> sent;  // href -> text
  // Taken by copy, because the property list is filtered before the event is written out.
  for (json e : qv_test::round_trip_events()) {
    // Radicale's vobject renames a property with "_" in its name (X-LOTUS-CHILD_UID comes back
    // as X-LOTUS-CHILD-UID): such a copy is rightly not confirmed, so the table leaves it out.
    json kept = json::array();
    for (const json& p : e["icalProperties"])
      if (p["name"].get<std::string>().find('_') == std::string::npos) kept.push_back(p);
    e["icalProperties"] = kept;
    auto text = calendar_engine::series_to_ics(e);
    ASSERT_TRUE(text) << text.error();
    const std::string href = calendar_remote::new_event_href(source, e["uid"].get<std::string>());
    auto put = calendar_remote::send(source, "PUT", std::string_view(href), std::string_view(*text),
                                     std::string_view("*"));
    ASSERT_TRUE(put) << put.error() << "\n" << *text;
    sent[href] = *text;
  }
  const auto puts = radicale_->responses("PUT");
  // sent is keyed by href, so equal counts also show that no two events were given the same
  // address.
  ASSERT_EQ(puts.size(), sent.size());
  for (const std::string& line : puts) EXPECT_NE(line.find("201 Created"), std::string::npos) << line;

  const std::string query =
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
      R"(<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
      R"(<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>)";
  auto answer = calendar_remote::send(source, "REPORT", std::nullopt, std::string_view(query), std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  auto resources = calendar_remote::read_multistatus(*answer);
  ASSERT_TRUE(resources) << resources.error();
  ASSERT_EQ(resources->size(), sent.size());
  const core::json::Value payload(json::object());
  for (const auto& resource : *resources) {
    ASSERT_TRUE(sent.contains(resource.href)) << resource.href;
    const std::string& ours = sent[resource.href];
    EXPECT_EQ(resource.data.find('\r'), std::string::npos);
    // Rules out an empty proof: if the server returned the text unchanged, the comparison below
    // would hold without having to see past any re-serialisation.
    EXPECT_NE(ours, resource.data);
    EXPECT_TRUE(calendar_remote::confirmed_by_server(resource.data, ours, payload)) << ours << "\n----\n"
                                                                                   << resource.data;
  }
  int zones = 0;
  // The comparison adds 0 or 1, giving the number of resources with a time zone block. At least
  // one is needed for the round trip to have covered that case.
  for (const auto& resource : *resources) zones += resource.data.find("BEGIN:VTIMEZONE") != std::string::npos;
  EXPECT_GT(zones, 0);
  std::string changed = resources->front().data;
  // The line feed in the pattern ties the match to the start of a line. The pattern is 9
  // characters long, so the insertion lands right after the colon and "SUMMARY:X" becomes
  // "SUMMARY:Anders X".
  const auto at = changed.find("\nSUMMARY:");
  ASSERT_NE(at, std::string::npos);
  changed.insert(at + 9, "Anders ");
  EXPECT_FALSE(calendar_remote::confirmed_by_server(changed, sent[resources->front().href], payload));
  calendar_remote::testing::allow_loopback(false);
}

// 9,999 local events and two from the server make 10,001. The connect reports the size, yet the
// source stays listed. Neither remote event is taken over, not even the one that would have
// brought the total to 10,000, and the local events remain as they were.
TEST_F(RemoteCalendars, AConnectBeyondTheCalendarsLimitKeepsTheSourceWithoutEvents) {
  json local = json::array();
  for (int i = 0; i < 9'999; ++i) local.push_back(event("l-" + std::to_string(i), "Lokal"));
  // Written straight to disk to reach the size in one step, without sending thousands of events
  // through calendar_save.
  qv_test::write_file(data_ / "calendar.json", local.dump());
  put_directly("a.ics", ics("u-a", "Planung"));
  put_directly("b.ics", ics("u-b", "Planung"));
  EXPECT_EQ(remote("connect", {{"source", work()}}), "Kalender ist zu groß.");
  EXPECT_EQ(remote("list", json::object()).size(), 1u);
  EXPECT_TRUE(mirrored(kWorkId).empty());
  EXPECT_EQ(calendar().size(), 9'999u);
}

}  // namespace
