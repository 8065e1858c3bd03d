// The invitation actions end to end: invitations APPENDed to Dovecot, answered through the
// headless host's router, the replies received by the SMTP peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "mail/mail_builder.hpp"
#include "mail/imap.hpp"
#include "records/account.hpp"
#include "support/calendar_server.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/radicale.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/tnef_writer.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;

// One event as its invitation mail describes it. The defaults are a complete, answerable request
// to the test account, so a test changes just the fields its case is about. All text goes into the
// calendar file as it stands: escapes, folds and extra parameters are the test's own work.
struct Invite {
  std::string uid = "planung-1@example.org";
  std::string summary = "Planung";
  int sequence = 0;
  std::string method = "REQUEST";
  // The whole content line, property name included, so that a test can write a malformed value;
  // attendee, in contrast, is the bare address behind mailto:.
  std::string organizer = "ORGANIZER:mailto:chef@example.org";
  std::string attendee = "alice@example.test";
  // Each line needs its own \r\n at the end, because ics() puts END:VEVENT directly behind this
  // text.
  std::string extra;  // further VEVENT lines
  // Wall-clock times. On 1 March Berlin is one hour ahead of UTC, so 09:30 here is 08:30Z; the
  // occurrence test relies on that difference.
  std::string start = "20250301T093000", end = "20250301T103000";  // Europe/Berlin
};

// Writes a calendar with one VEVENT and no VTIMEZONE: the zone is given by its name alone. Nothing
// is escaped or folded here, which lets the title tests pass a folded line or an escaped line
// break through to the host's reader.
std::string ics(const Invite& i) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nMETHOD:" + i.method + "\r\nBEGIN:VEVENT\r\nUID:" +
         i.uid + "\r\nDTSTAMP:20250101T000000Z\r\nSEQUENCE:" + std::to_string(i.sequence) +
         "\r\nDTSTART;TZID=Europe/Berlin:" + i.start + "\r\nDTEND;TZID=Europe/Berlin:" + i.end + "\r\nSUMMARY:" +
         i.summary + "\r\n" + i.organizer + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + i.attendee + "\r\n" +
         i.extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The method stands in the Content-Type header and in the calendar's METHOD line. Both come from
// the same field, so a CANCEL mail agrees with itself.
std::string mail_of(const Invite& i) {
  return inv_test::message(inv_test::leaf(
      "Content-Type: text/calendar; charset=utf-8; method=" + i.method + "\r\n", ics(i)));
}

// Runs a mail server, an SMTP peer and a host with a fresh data directory for each test, so counts
// of deliveries and stored events start at zero. Derived fixtures adjust smtp_options_ and
// extra_flags_ and then call this SetUp.
class InvitationActions : public ::testing::Test {
 protected:
  // The order matters: the servers need the certificate, the account needs both running servers,
  // and the host needs its flags at start. smtp_options_ and extra_flags_ are read here once, so a
  // change made after this call has no effect on the start.
  void SetUp() override {
    cert_ = std::make_unique<qv_test::IssuedCert>(ca_.issue("mail-imap", {}, {"127.0.0.1"}));
    dovecot_ = std::make_unique<qv_test::Dovecot>(qv_test::DovecotOptions{*cert_});
    smtp_ = std::make_unique<qv_test::SmtpPeer>(ca_.ca(), smtp_options_);
    account_ = qv_test::dovecot_account(*dovecot_, "Alice Beispiel", smtp_.get());
    // The servers' certificate is issued by the test's own CA, so the host is told of that CA's
    // certificate file before it connects.
    std::vector<std::string> flags{"--extra-root", ca_.ca().cert_path().string()};
    flags.insert(flags.end(), extra_flags_.begin(), extra_flags_.end());
    host_ = std::make_unique<qv_test::HeadlessHost>(work_ / "data", flags);
    auto connected = host_->call("account_connect", {{"config", mail::account_to_value(account_).get()},
                                                     {"masterPassword", "Tresor-Passwort-1"}});
    // A failed ASSERT leaves only this function, not a derived SetUp that called it; those check
    // HasFatalFailure() before they go on.
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    account_id_ = connected["ok"]["id"];
  }

  // APPENDs the message and answers its id.
  std::string append(const std::string& raw) {
    // Uses an IMAP session of its own, apart from the host's, so the mail arrives in the mailbox
    // as if from outside.
    auto imap = mail::connect_imap(account_);
    EXPECT_TRUE(imap) << (imap ? "" : imap.error());
    EXPECT_TRUE(imap->append("INBOX", {}, raw));
    auto examined = imap->examine("INBOX");
    // The id is UIDVALIDITY:UID. The UID is counted, not read: a fresh INBOX numbers its messages
    // from 1, so the third append ends in ":3". This holds only while every message in INBOX comes
    // through this method.
    const std::string id = std::to_string(*examined->uid_validity) + ":" + std::to_string(++appended_);
    (void)imap->logout();
    return id;
  }

  // Passes the payload on untouched, even when it is no object, which the wrong-type test needs.
  // The answer is an object with either "ok" or "err".
  json act(const json& payload) {
    return host_->request("invitation_action", {{"accountId", account_id_}, {"payload", payload}});
  }
  // Accepts the first item of the mail unless changes says otherwise. A null in changes sets the
  // key to null; it does not remove it. The idempotency key is the same on each call, so a test
  // that expects a second reply has to pass another one: a repeated key gets the first answer
  // again and sends nothing.
  json respond(const std::string& id, const Invite& i, const json& changes = json::object()) {
    json p = {{"operation", "respond"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", i.uid},
              {"response", "ACCEPTED"}, {"idempotencyKey", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
    // Overwrites or adds, so {"operation": "import"} turns the same payload into an import that
    // still carries a response and a key.
    for (const auto& [key, value] : changes.items()) p[key] = value;
    return act(p);
  }
  // Reads the host's file from disk instead of asking the host, so it shows what was really
  // written. A file that does not exist yet, or is empty, reads as [], which is why "nothing
  // stored" is tested as equality with an empty array.
  json calendar() {
    std::ifstream in(work_ / "data" / "calendar.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().empty() ? json::array() : json::parse(text.str());
  }
  // Counts the peer's "mail" events; where a test needs a message's recipients or content it takes
  // deliveries() instead.
  std::size_t mails() const { return smtp_->events("mail").size(); }

  // Members are destroyed in reverse order, so host_ goes before the data directory and the
  // servers it talks to. A derived fixture's calendar server goes even earlier, but the
  // certificate it was given outlives it.
  qv_test::TrustedCa ca_;
  std::unique_ptr<qv_test::IssuedCert> cert_;
  std::unique_ptr<qv_test::Dovecot> dovecot_;
  std::unique_ptr<qv_test::SmtpPeer> smtp_;
  mail::AccountConfig account_;
  qv_test::TempDir work_;
  std::unique_ptr<qv_test::HeadlessHost> host_;
  std::string account_id_;
  // The UID of the last appended message; append() alone changes it.
  int appended_ = 0;
  std::vector<std::string> extra_flags_;
  qv_test::SmtpPeerOptions smtp_options_;
};

// Works on physical lines: a folded continuation is not joined to its line, and the comparison is
// case-sensitive. The whole text is searched, so in a received mail the body counts as well as the
// headers. The prefix "SEQUENCE:" on "SEQUENCE:0\r\n" gives "SEQUENCE:0".
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline cuts at \n only; without dropping the \r every expected value would have to end in
    // one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The reply's calendar text, empty when the received message carries none.
std::string reply_calendar(const std::string& content) {
  // The qv_test:: prefix picks the support function; without it the name would mean this function
  // itself.
  return qv_test::reply_calendar(content).value_or(std::string());
}

// What libical and python3-icalendar read in a reply: libical's complaints (empty LOCATION
// and DESCRIPTION lines aside) and event count, then METHOD, the attendee lines, UID, SEQUENCE
// and RECURRENCE-ID as python3-icalendar sees them.
std::string output_of(const std::string& command) {
  // Only standard output is collected and the exit status is dropped. A command that fails
  // therefore shows up as empty or short text, which then differs from what the test expects. The
  // command passes through a shell, hence the quoted paths in readers_of.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Gives the reply to two independent parsers, so the tests do not depend on string comparison
// alone. Both helper files are written into dir and replaced on the next call.
json readers_of(const std::string& reply, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "reply.ics";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // checker opens it. Binary mode keeps the \r\n line ends as they were sent.
  std::ofstream(file, std::ios::binary) << reply;
  std::string libical = output_of(std::string(QV_LIBICAL_ICS_CHECK) + " '" + file.string() + "'");
  // Cuts out every copy of these two complaints and nothing else. A well-formed reply then leaves
  // exactly "events=1\n", and any other complaint stays in the text and fails the comparison.
  for (const char* empty : {" X-LIC-ERROR:No value for LOCATION property. Removing entire property:",
                            " X-LIC-ERROR:No value for DESCRIPTION property. Removing entire property:"})
    for (std::size_t at; (at = libical.find(empty)) != std::string::npos;) libical.erase(at, std::string_view(empty).size());
  // python3-icalendar gives a single ATTENDEE as one value and several as a list, so a single one
  // is wrapped to make the result a list in both cases. The occurrence is printed as wall-clock
  // time without its zone; a reply for a whole event prints null there.
  const std::string script =
      "import json, sys\n"
      "from icalendar import Calendar\n"
      "cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "ev = [e for e in cal.walk('VEVENT')][0]\n"
      "att = ev.get('ATTENDEE')\n"
      "att = att if isinstance(att, list) else [att]\n"
      "rid = ev.get('RECURRENCE-ID')\n"
      "print(json.dumps({'method': str(cal.get('METHOD')), 'attendees': [str(a) for a in att],\n"
      "  'partstat': [str(a.params.get('PARTSTAT')) for a in att], 'uid': str(ev.get('UID')),\n"
      "  'sequence': int(ev.get('SEQUENCE')), 'organizer': str(ev.get('ORGANIZER')),\n"
      "  'recurrence': rid.dt.strftime('%Y%m%dT%H%M%S') if rid else None}))\n";
  const std::filesystem::path py = dir / "read.py";
  std::ofstream(py) << script;
  const std::string python = output_of("/usr/bin/python3 '" + py.string() + "' '" + file.string() + "'");
  // Parsing without exceptions: when the script printed no JSON, the result is a discarded value,
  // which equals no expected object, so the test fails at its comparison with the reply shown.
  json read = json::parse(python, nullptr, false);
  return {{"libical", libical}, {"python", read}};
}

// With no calendar connected, the local one is the sole entry and is selected at once. "existing"
// is false because no stored event has the uid "x".
TEST_F(InvitationActions, TargetsWithoutConnectionsOfferTheLocalCalendar) {
  const json answer = act({{"operation", "targets"}, {"uid", "x"}});
  const json expected = {{"accountEmail", "alice@example.test"},
                         {"calendars", json::array({{{"id", "local"}, {"name", "Quiravelle-Kalender (ohne CalDAV)"},
                                                     {"mailboxMatch", false}, {"existing", false}}})},
                         {"selectedId", "local"}};
  // The whole answer is compared, so an added key fails the test as much as a changed one.
  EXPECT_EQ(answer, (json{{"ok", expected}}));
}

// Follows one acceptance all the way: the answer, the mail's envelope and subject, the reply's
// calendar lines, two foreign parsers, the stored event, and then the same request once more.
TEST_F(InvitationActions, AcceptedIntoTheLocalCalendarOnceForOneKey) {
  const Invite invite;
  const std::string id = append(mail_of(invite));
  const json expected = {{"ok", {{"saved", true}, {"responded", true}, {"calendar", "local"},
                                 {"calendarName", "Quiravelle-Kalender (ohne CalDAV)"}}}};
  EXPECT_EQ(respond(id, invite), expected);
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  const qv_test::SmtpDelivery delivery = smtp_->deliveries()[0];
  // The envelope recipient is the organizer's address without mailto:, and there is no second one,
  // such as a copy to the attendee.
  EXPECT_EQ(delivery.rcpt_tos, std::vector<std::string>{"chef@example.org"});
  EXPECT_EQ(lines_starting(delivery.content, "Subject:"), std::vector<std::string>{"Subject: Zusage: Planung"});
  const std::string reply = reply_calendar(delivery.content);
  EXPECT_EQ(lines_starting(reply, "METHOD:"), std::vector<std::string>{"METHOD:REPLY"});
  // The reply names just the one who answers: PARTSTAT has changed from NEEDS-ACTION to ACCEPTED
  // and RSVP is off.
  EXPECT_EQ(lines_starting(reply, "ATTENDEE"),
            std::vector<std::string>{"ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:alice@example.test"});
  EXPECT_EQ(lines_starting(reply, "UID:"), std::vector<std::string>{"UID:planung-1@example.org"});
  EXPECT_EQ(lines_starting(reply, "SEQUENCE:"), std::vector<std::string>{"SEQUENCE:0"});
  const json readers = readers_of(reply, work_.path());
  EXPECT_EQ(readers["libical"], "events=1\n") << reply;
  EXPECT_EQ(readers["python"], (json{{"method", "REPLY"}, {"attendees", {"mailto:alice@example.test"}},
                                     {"partstat", {"ACCEPTED"}}, {"uid", "planung-1@example.org"}, {"sequence", 0},
                                     {"organizer", "mailto:chef@example.org"}, {"recurrence", nullptr}}))
      << reply;
  json stored = calendar();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["response"], "ACCEPTED");
  EXPECT_EQ(stored[0]["cancelled"], false);

  // The same key again: the same answer, no second delivery.
  EXPECT_EQ(respond(id, invite), expected);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
}

// Each row differs from a request that would succeed in one respect, so the sentence shows which
// rule refused it. Mail and calendar are checked once after the loop, which covers all rows
// together.
TEST_F(InvitationActions, RefusalsSendNothing) {
  Invite invite;
  const std::string id = append(mail_of(invite));
  Invite two_organizers;
  two_organizers.uid = "zwei@example.org";
  // Two addresses behind one mailto:. The value is refused as a whole; the first address is not
  // picked out and used.
  two_organizers.organizer = "ORGANIZER:mailto:chef@example.org, leak@evil.example";
  const std::string id2 = append(mail_of(two_organizers));
  Invite other;
  other.uid = "andere@example.org";
  // The account's own address is not among the attendees, so there is nobody the reply could speak
  // for.
  other.attendee = "jemand@example.test";
  const std::string id3 = append(mail_of(other));
  Invite range = invite;
  range.uid = "serie@example.org";
  // RANGE=THISANDFUTURE changes every later occurrence too, and is refused both for an answer and
  // for a cancellation.
  range.extra = "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20250308T093000\r\n";
  const std::string id4 = append(mail_of(range));

  // invite points to the event the mail was made from, as respond() takes the uid from it; changes
  // are laid over the payload after that. The index rows show that the type counts as well as the
  // value: 1.0 is "missing", while the integer 1 is read and then found to be past the single
  // item.
  struct Row {
    const char* what;
    std::string id;
    const Invite* invite;
    json changes;
    const char* sentence;
  } rows[] = {
      {"lower-case response", id, &invite, {{"response", "accepted"}}, "Ungültige Antwort."},
      {"no response", id, &invite, {{"response", nullptr}}, "Antwort fehlt."},
      {"index 1.0", id, &invite, {{"index", 1.0}}, "Einladung fehlt."},
      {"index -1", id, &invite, {{"index", -1}}, "Einladung fehlt."},
      {"index \"1\"", id, &invite, {{"index", "1"}}, "Einladung fehlt."},
      {"index past the items", id, &invite, {{"index", 1}}, "Die Einladung hat sich geändert. Bitte neu öffnen."},
      {"another uid", id, &invite, {{"uid", "x"}}, "Die Einladung hat sich geändert. Bitte neu öffnen."},
      {"a uid of another type", id, &invite, {{"uid", 7}}, "Die Einladung hat sich geändert. Bitte neu öffnen."},
      {"two organizer addresses", id2, &two_organizers, json::object(), "Ungültige Organisatoradresse."},
      {"not an attendee", id3, &other, json::object(),
       "Deine Absenderadresse ist nicht als Teilnehmer dieser Einladung eingetragen."},
      {"this and future", id4, &range, json::object(),
       "Änderungen dieser und aller folgenden Wiederholungen bitte beim Organisator als neue Serie anfordern."},
      {"this and future, cancel", id4, &range, {{"operation", "cancel"}},
       "Änderungen dieser und aller folgenden Wiederholungen bitte beim Organisator als neue Serie anfordern."},
      {"cancel of a request", id, &invite, {{"operation", "cancel"}}, "Unbekannte Einladungsaktion."},
      {"no operation", id, &invite, {{"operation", nullptr}}, "Unbekannte Einladungsaktion."},
      {"a calendar not offered", id, &invite, {{"calendarId", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
       "Der gewählte Kalender ist nicht mehr verfügbar oder schreibgeschützt."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(respond(row.id, *row.invite, row.changes), (json{{"err", row.sentence}})) << row.what;
  }
  EXPECT_EQ(mails(), 0u);
  EXPECT_EQ(calendar(), json::array());

  // Without a key the send refuses, and nothing is stored.
  const json keyless = respond(id, invite, {{"idempotencyKey", nullptr}});
  EXPECT_TRUE(keyless.contains("err")) << keyless.dump();
  EXPECT_EQ(calendar(), json::array());
}

// A wrong type in each payload key: the sentence of the step that reads the key, nothing sent
// and nothing stored. A payload that is no object has no keys at all.
TEST_F(InvitationActions, WrongTypesInThePayloadSendAndStoreNothing) {
  // The refusals are all tried against one valid mail, so the payload's types are the only thing
  // that can cause them.
  const Invite invite;
  const std::string id = append(mail_of(invite));
  const json base = {{"operation", "respond"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", invite.uid},
                     {"response", "ACCEPTED"}, {"idempotencyKey", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  // Values of a wrong type for all seven keys. Strings and integers are left out because some keys
  // take them: 7 is wrong for a folder but has the right type for an index. Those are listed with
  // each key instead.
  const json others = json::array({nullptr, true, 7.5, json::array({"x"}), json::object({{"x", 1}})});
  struct Key {
    const char* key;
    json values;  // besides `others`
    const char* sentence;
  } keys[] = {
      {"operation", json::array({7, json::array({"respond"}), json::object({{"respond", true}})}),
       "Unbekannte Einladungsaktion."},
      {"folder", json::array({7, json::array({"INBOX"})}), "Das Feld folder fehlt."},
      {"id", json::array({7, json::array({id})}), "Das Feld id fehlt."},
      {"index", json::array({-7, "0", 0.0, json::array({0})}), "Einladung fehlt."},
      {"uid", json::array({7, json::array({invite.uid}), json::object({{"uid", invite.uid}})}),
       "Die Einladung hat sich geändert. Bitte neu öffnen."},
      {"response", json::array({7, json::array({"ACCEPTED"})}), "Antwort fehlt."},
      {"idempotencyKey", json::array({7, json::array({"0f8fad5b-d9cb-469f-a165-70867728950e"})}),
       "Das Feld idempotencyKey fehlt."},
  };
  // Each key is tried with the five shared values and its own: "operation" with 5 + 3 = 8, "index"
  // with 5 + 4 = 9, and 53 payloads in all.
  for (const Key& key : keys) {
    // A fresh copy for each key, so that one key's own values are not carried over to the next.
    json values = others;
    for (const json& v : key.values) values.push_back(v);
    for (const json& value : values) {
      json payload = base;
      payload[key.key] = value;
      EXPECT_EQ(act(payload), (json{{"err", key.sentence}})) << key.key << " = " << value.dump();
    }
  }
  // Strings that are no code or no key.
  for (const char* response : {"", "ACCEPTED ", "NEEDS-ACTION"}) {
    // These have the right type and so pass the "Antwort fehlt." step, but are no answer: the
    // trailing space is not trimmed, and NEEDS-ACTION is a participation status that answers
    // nothing.
    json payload = base;
    payload["response"] = response;
    EXPECT_EQ(act(payload), (json{{"err", "Ungültige Antwort."}})) << response;
  }
  json payload = base;
  payload["idempotencyKey"] = "kein-schluessel";
  // A string that is no key gets another sentence than a value of a wrong type, which counts as
  // absent.
  EXPECT_EQ(act(payload), (json{{"err", "Ungültige Versandkennung."}}));
  // Although the operation is absent too, the answer names the folder: the folder is asked for
  // before an unknown operation is reported.
  for (const json& whole : {json(nullptr), json(7), json("respond"), json::array({base})})
    EXPECT_EQ(act(whole), (json{{"err", "Das Feld folder fehlt."}})) << whole.dump();
  EXPECT_EQ(mails(), 0u);
  EXPECT_EQ(calendar(), json::array());

  // "targets" reads a uid that is no string as the empty one.
  const json targets = act({{"operation", "targets"}, {"uid", ""}});
  // The answer for the empty uid is the yardstick for the wrong types below.
  ASSERT_TRUE(targets.contains("ok")) << targets.dump();
  for (const json& uid : others) EXPECT_EQ(act({{"operation", "targets"}, {"uid", uid}}), targets) << uid.dump();
  EXPECT_EQ(act({{"operation", "targets"}, {"uid", 7}}), targets);

  // A calendarId that is no string counts as absent: the default target, here the local calendar.
  json import = base;
  import["operation"] = "import";
  import["calendarId"] = 7;
  // The payload still holds a response and a key from base. An import ignores them, and so no mail
  // leaves.
  EXPECT_EQ(act(import)["ok"]["calendar"], "local");
  EXPECT_EQ(calendar().size(), 1u);
  EXPECT_EQ(mails(), 0u);
}

// Covers storing without answering, then two refusals that come before any mail is sent, and last
// a declined answer to the stored event.
TEST_F(InvitationActions, ImportDeclineAndCertainRefusals) {
  Invite newer;
  newer.sequence = 4;
  const std::string id_newer = append(mail_of(newer));
  Invite older = newer;
  older.sequence = 3;
  const std::string id_older = append(mail_of(older));
  // An import needs neither a response nor an idempotency key.
  const json import = {{"operation", "import"}, {"folder", "INBOX"}, {"id", id_newer}, {"index", 0}, {"uid", newer.uid}};
  EXPECT_EQ(act(import)["ok"]["responded"], false);
  ASSERT_EQ(calendar().size(), 1u);

  // A lower sequence than the stored one, and an occurrence without its series: no reply.
  EXPECT_EQ(respond(id_older, older), (json{{"err", "Ein neuerer Terminstand ist bereits gespeichert."}}));
  Invite occurrence;
  occurrence.uid = "ohne-serie@example.org";
  // Names one occurrence of a series whose uid is not in the calendar, so there is no event to
  // attach the change to.
  occurrence.extra = "RECURRENCE-ID;TZID=Europe/Berlin:20250308T093000\r\n";
  const std::string id_occurrence = append(mail_of(occurrence));
  EXPECT_EQ(respond(id_occurrence, occurrence),
            (json{{"err",
                   "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung übernehmen."}}));
  EXPECT_EQ(mails(), 0u);

  // A declined answer hides the event.
  const auto shown = [this] {
    // The window is the day of the event, from midnight to midnight in Berlin; the uid is searched
    // for in the whole answer text.
    const json answer = host_->request("calendar_occurrences", {{"from", "2025-03-01T00:00:00+01:00"},
                                                             {"to", "2025-03-02T00:00:00+01:00"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.dump().find("planung-1@example.org") != std::string::npos;
  };
  // Proves first that this window finds the event. Without it, the same question after the decline
  // could be false for another reason.
  EXPECT_TRUE(shown());
  // The stored event already has sequence 4, as this mail does. An equal sequence is accepted;
  // only a lower one is refused.
  EXPECT_TRUE(respond(id_newer, newer, {{"response", "DECLINED"}}).contains("ok"));
  EXPECT_EQ(mails(), 1u);
  // The declined event stays in the file, marked as cancelled, and is left out when occurrences
  // are listed.
  EXPECT_EQ(calendar()[0]["cancelled"], true);
  EXPECT_EQ(calendar()[0]["response"], "DECLINED");
  EXPECT_FALSE(shown());
}

// A title one byte over the calendar's limit: every answer is refused before anything is sent,
// in the same dialog again and in a newly opened one with a key of its own. The reply of a
// valid invitation afterwards is the barrier: it arrives, and it is the only delivery.
TEST_F(InvitationActions, ATitleTheCalendarRefusesSendsNoReply) {
  Invite long_title;
  long_title.uid = "lang@example.org";
  const std::string title(1001, 'T');
  // The 1001 letters are added in pieces of 70 bytes: 14 full ones and a last one of 21, with 14
  // folds between them. A reader removes each \r\n with the one space behind it, so the folds add
  // nothing to the title.
  for (std::size_t at = 0; at < title.size(); at += 70) {
    if (at > 0) long_title.summary += "\r\n ";  // folded, as a writer keeps lines short
    long_title.summary += title.substr(at, 70);
  }
  const std::string id = append(mail_of(long_title));
  // The second row repeats the first one's key to show that a refusal is given again and does not
  // turn into a stored success; the last two use fresh keys.
  struct Row {
    const char* what;
    const char* response;
    const char* key;
  } rows[] = {
      {"accepted", "ACCEPTED", "1f8fad5b-d9cb-469f-a165-70867728950e"},
      {"the same dialog again", "ACCEPTED", "1f8fad5b-d9cb-469f-a165-70867728950e"},
      {"a new dialog", "ACCEPTED", "2f8fad5b-d9cb-469f-a165-70867728950e"},
      {"declined in another one", "DECLINED", "3f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(respond(id, long_title, {{"response", row.response}, {"idempotencyKey", row.key}}),
              (json{{"err", "Ungültiger Termintitel."}}))
        << row.what;
  }
  EXPECT_EQ(calendar(), json::array());

  const Invite invite;
  const std::string valid = append(mail_of(invite));
  // A key none of the rows used, so this answer cannot come from an earlier request.
  ASSERT_TRUE(respond(valid, invite, {{"idempotencyKey", "4f8fad5b-d9cb-469f-a165-70867728950e"}}).contains("ok"));
  const auto deliveries = smtp_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(lines_starting(deliveries[0].content, "Subject:"), std::vector<std::string>{"Subject: Zusage: Planung"});
  const json stored = calendar();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["uid"], invite.uid);
}

TEST_F(InvitationActions, ATitleCannotAddHeaderLinesAndAnEmptyOneIsTermin) {
  Invite smuggled;
  // In the mail this is a backslash and an n, the iCalendar form of a line break. The host's
  // reader turns it into a real one, which would start a new header line if the title went into
  // the subject unchanged.
  smuggled.summary = "Planung\\nBcc: x@example.org";  // an escaped line break in the text
  const std::string id = append(mail_of(smuggled));
  ASSERT_TRUE(respond(id, smuggled).contains("ok"));
  Invite empty;
  empty.uid = "leer@example.org";
  // Blanks alone count as no title; the placeholder has to appear both in the reply's subject and
  // in the stored event.
  empty.summary = "  ";
  const std::string id2 = append(mail_of(empty));
  ASSERT_TRUE(respond(id2, empty, {{"idempotencyKey", "1f8fad5b-d9cb-469f-a165-70867728950e"}}).contains("ok"));
  const auto deliveries = smtp_->deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  // Header and envelope are checked separately: one Subject line, no Bcc line, and the organizer
  // as the one recipient.
  EXPECT_EQ(lines_starting(deliveries[0].content, "Subject:").size(), 1u);
  EXPECT_TRUE(lines_starting(deliveries[0].content, "Bcc:").empty());
  EXPECT_EQ(deliveries[0].rcpt_tos, std::vector<std::string>{"chef@example.org"});
  EXPECT_EQ(lines_starting(deliveries[1].content, "Subject:"), std::vector<std::string>{"Subject: Zusage: Termin"});
  EXPECT_EQ(calendar()[1]["title"], "Termin");
}

// A series in Berlin; one occurrence named in UTC is answered, and the series is cancelled.
TEST_F(InvitationActions, AnOccurrenceNamedInUtcAndCancellations) {
  Invite series;
  series.uid = "woche@example.org";
  series.sequence = 4;
  // Four weekly occurrences from Saturday 1 March: the 1st, 8th, 15th and 22nd. The one answered
  // below is the second.
  series.extra = "RRULE:FREQ=WEEKLY;COUNT=4\r\n";
  // Has no id yet; each use copies it and adds the id of its own mail.
  const json import = {{"operation", "import"}, {"folder", "INBOX"}, {"index", 0}, {"uid", series.uid}};
  json p = import;
  p["id"] = append(mail_of(series));
  ASSERT_TRUE(act(p).contains("ok"));

  Invite occurrence = series;
  // Replaces the RRULE, so this mail describes one occurrence. 08:30Z on 8 March is 09:30 in
  // Berlin, the regular start of the series that day; the new time, 10:30, is in DTSTART.
  occurrence.extra = "RECURRENCE-ID:20250308T083000Z\r\n";
  occurrence.summary = "Verschoben";
  occurrence.start = "20250308T103000";
  occurrence.end = "20250308T113000";
  const std::string id = append(mail_of(occurrence));
  ASSERT_TRUE(respond(id, occurrence).contains("ok"));
  const json stored = calendar()[0];
  // The override is filed under the occurrence's original start in the series' local time, not
  // under the UTC value of the mail nor the new start.
  ASSERT_TRUE(stored["overrides"].contains("2025-03-08T09:30")) << stored.dump();
  EXPECT_EQ(stored["overrides"]["2025-03-08T09:30"]["title"], "Verschoben");
  EXPECT_EQ(stored["overrides"]["2025-03-08T09:30"]["response"], "ACCEPTED");
  const std::string reply = reply_calendar(smtp_->deliveries().at(0).content);
  const auto instance = lines_starting(reply, "RECURRENCE-ID");
  ASSERT_EQ(instance.size(), 1u) << reply;
  // The reply names the occurrence by its Berlin time too, not in the UTC form in which the
  // invitation gave it.
  EXPECT_NE(instance[0].find("20250308T093000"), std::string::npos) << instance[0];
  const json readers = readers_of(reply, work_.path());
  EXPECT_EQ(readers["libical"], "events=1\n") << reply;
  EXPECT_EQ(readers["python"]["recurrence"], "20250308T093000") << reply;
  EXPECT_EQ(readers["python"]["attendees"].size(), 1u) << reply;
  const json shown = host_->request("calendar_occurrences", {{"from", "2025-03-08T00:00:00+01:00"},
                                                             {"to", "2025-03-09T00:00:00+01:00"}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  // One event on that day: the moved occurrence takes the place of the regular one instead of
  // standing beside it.
  ASSERT_EQ(shown["ok"]["events"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["ok"]["events"][0]["title"], "Verschoben");

  Invite cancel = series;
  cancel.method = "CANCEL";
  // Without RRULE and RECURRENCE-ID the cancellation applies to the series as a whole.
  cancel.extra = "";
  // The stored sequence is 4. A cancellation with 3 is out of date and refused, the one with 5
  // goes through. The refused one has to come first, since the accepted one raises the stored
  // sequence.
  for (const auto& [sequence, expected] : std::vector<std::pair<int, json>>{
           {3, {{"err", "Ein neuerer Terminstand ist bereits gespeichert."}}},
           {5, {{"ok", {{"cancelled", true}, {"calendar", "local"}, {"calendarName", "Quiravelle-Kalender (ohne CalDAV)"}}}}}}) {
    cancel.sequence = sequence;
    p = import;
    p["operation"] = "cancel";
    p["id"] = append(mail_of(cancel));
    EXPECT_EQ(act(p), expected) << sequence;
  }
  EXPECT_EQ(calendar()[0]["cancelled"], true);
  // The cancellation leaves the event in the file and records its own sequence, so that later
  // mails are measured against 5.
  EXPECT_EQ(calendar()[0]["sequence"], 5);
}

// A winmail.dat meeting request carries no organizer address: it can be imported, not answered.
TEST_F(InvitationActions, AnOutlookMeetingRequestImportsButCannotBeAnswered) {
  tnef_writer::Meeting meeting;
  meeting.subject = "Quartalsplanung";
  meeting.sequence = 0;
  // The mail has no text/calendar part, so the invitation can only come from the attachment.
  const std::string id = append(inv_test::message(inv_test::multipart(
      {inv_test::leaf("Content-Type: text/plain; charset=utf-8\r\n", "Einladung im Anhang."),
       inv_test::attachment("application/ms-tnef", "winmail.dat", tnef_writer::meeting_stream(meeting))})));
  const json got = host_->call("mail_request", {{"accountId", account_id_}, {"operation", "get"},
                                                {"payload", {{"folder", "INBOX"}, {"id", id}}}});
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  // The test did not choose this uid, so it takes the one the host gives when it reads the mail;
  // the action compares the payload's uid with that item.
  const json uid = got["ok"]["calendar"]["items"][0]["uid"];
  const json payload = {{"operation", "import"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", uid}};
  EXPECT_EQ(act(payload)["ok"]["calendar"], "local");
  const json stored = calendar();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Quartalsplanung");
  EXPECT_EQ(stored[0]["timezone"], "UTC");
  // The test sets just subject and sequence; the date is the writer's default meeting, stored in
  // UTC.
  EXPECT_EQ(stored[0]["start"], "2024-03-15T09:00");
  json answer = payload;
  answer["operation"] = "respond";
  answer["response"] = "ACCEPTED";
  answer["idempotencyKey"] = "2f8fad5b-d9cb-469f-a165-70867728950e";
  // The import above succeeded with the same mail, index and uid, so the organizer's address is
  // the one thing the answer lacks.
  EXPECT_EQ(act(answer), (json{{"err", "Die Einladung enthält keine Organisatoradresse."}}));
  EXPECT_EQ(mails(), 0u);
}

// A respond whose reply the SMTP peer holds inside DATA keeps the mail lock; "targets" takes
// no mail lock and answers meanwhile.
class InvitationLocking : public InvitationActions {
 protected:
  // The option has to be set first, as the base SetUp builds the peer with it.
  void SetUp() override {
    smtp_options_.hold_data = true;
    InvitationActions::SetUp();
  }
};

TEST_F(InvitationLocking, TargetsAnswerWhileARespondHoldsTheMailLock) {
  const Invite invite;
  const std::string id = append(mail_of(invite));
  const json payload = {{"operation", "respond"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", invite.uid},
                        {"response", "ACCEPTED"}, {"idempotencyKey", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  // send() hands over the request and returns its id without waiting, which leaves the test free
  // to ask a second question. The envelope is written out here because request(), used elsewhere,
  // waits for the answer.
  const int respond_id = host_->send(
      "app_request", {{"operation", "invitation_action"}, {"payload", {{"accountId", account_id_}, {"payload", payload}}}});
  // A guard against a respond that never reaches DATA, far above any healthy run.
  for (int i = 0; i < 1200 && smtp_->events("held").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above ends after at most 1200 × 100 ms, two minutes. This check tells a held reply
  // from an expired wait and shows the host's log.
  ASSERT_EQ(smtp_->events("held").size(), 1u) << host_->log();

  // The respond cannot answer while its DATA is held, so the next answer line is this one.
  const json targets = act({{"operation", "targets"}, {"uid", invite.uid}});
  ASSERT_TRUE(targets.contains("ok")) << targets.dump();
  EXPECT_EQ(targets["ok"]["selectedId"], "local");
  EXPECT_TRUE(smtp_->deliveries().empty());
  // The event is not in the calendar while the reply is still on its way: it is stored once the
  // peer has taken the mail.
  EXPECT_EQ(calendar(), json::array());

  // Must come before next_answer(): until the peer lets go, the respond has no answer to give.
  smtp_->release();
  json answer = host_->next_answer();
  EXPECT_EQ(answer["id"], respond_id);
  // The id was checked on its own and is removed so that the rest can be compared whole.
  answer.erase("id");
  EXPECT_EQ(answer, (json{{"ok", {{"saved", true}, {"responded", true}, {"calendar", "local"},
                                  {"calendarName", "Quiravelle-Kalender (ohne CalDAV)"}}}}));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(calendar().size(), 1u);
}

// Alice's CalDAV calendar in Radicale, connected twice: as alice and as bob, who may only read.
class InvitationRemote : public InvitationActions {
 protected:
  // The ids of the two connections. The first has the same text as respond()'s default idempotency
  // key; they stand in different payload keys and have nothing to do with each other.
  static constexpr const char* kAliceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kBobId = "1f8fad5b-d9cb-469f-a165-70867728950e";

  // The flags are set before the base SetUp, which starts the host with them. Radicale starts
  // afterwards with the certificate made there, and both connections name the same calendar by the
  // same URL, so only the user differs.
  void SetUp() override {
    extra_flags_ = {"--calendar-loopback", "--calendar-timeout", "5000"};
    InvitationActions::SetUp();
    if (HasFatalFailure()) return;
    radicale_ = std::make_unique<qv_test::Radicale>(qv_test::RadicaleOptions{*cert_});
    connect(kAliceId, "Arbeit", qv_test::kRadicaleAlice);
    connect(kBobId, "Arbeit (Bob)", qv_test::kRadicaleBob);
  }
  void connect(const std::string& id, const std::string& name, const qv_test::RadicaleUser& user) {
    const json source = {{"id", id}, {"name", name}, {"url", radicale_->url("alice/work")}, {"kind", "caldav"},
                         {"username", user.name}, {"password", user.password}};
    const json answer = host_->request("calendar_remote", {{"operation", "connect"}, {"payload", {{"source", source}}}});
    ASSERT_EQ(answer, (json{{"ok", {{"connected", true}}}})) << answer.dump();
  }
  // A total since the server started. Connecting may have sent some already, so tests take the
  // count first and compare differences.
  std::size_t propfinds() const { return radicale_->requests("PROPFIND").size(); }

  std::unique_ptr<qv_test::Radicale> radicale_;
};

// Covers which calendars are offered, how long a probe's result is kept, and what a choice of the
// read-only one gets.
TEST_F(InvitationRemote, ProbedTargetsAreCachedAndBobsCalendarIsNeverOffered) {
  const std::size_t before = propfinds();
  const json answer = act({{"operation", "targets"}, {"uid", "x"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& calendars = answer["ok"]["calendars"];
  ASSERT_EQ(calendars.size(), 2u) << answer.dump();
  // Two entries for three calendars: the read-only connection is left out altogether. mailboxMatch
  // is false here; in InvitationProbes, where the user name is the account's own address, it is
  // true.
  EXPECT_EQ(calendars[0], (json{{"id", kAliceId}, {"name", "Arbeit"}, {"mailboxMatch", false}, {"writable", true},
                                {"primary", true}, {"existing", false}}));
  EXPECT_EQ(calendars[1]["id"], "local");
  // Two calendars can take the event and none matches the mailbox, so the choice is left to the
  // user.
  EXPECT_EQ(answer["ok"]["selectedId"], nullptr);
  EXPECT_EQ(propfinds(), before + 2);  // alice and bob, each once

  // Within five minutes the probes are not sent again.
  EXPECT_EQ(act({{"operation", "targets"}, {"uid", "x"}}), answer);
  EXPECT_EQ(propfinds(), before + 2);

  // A changed connection record is probed afresh; the unchanged one is not.
  const json renamed = host_->request("calendar_remote", {{"operation", "rename"}, {"payload", {{"id", kAliceId}, {"name", "Büro"}}}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  const json again = act({{"operation", "targets"}, {"uid", "x"}});
  EXPECT_EQ(again["ok"]["calendars"][0]["name"], "Büro");
  EXPECT_EQ(again["ok"]["calendars"][0]["writable"], true);
  // 2 + 1: the renamed connection was asked again, the other one still has its kept result.
  EXPECT_EQ(propfinds(), before + 3);

  Invite invite;
  const std::string id = append(mail_of(invite));
  EXPECT_EQ(respond(id, invite, {{"calendarId", kBobId}}),
            (json{{"err", "Der gewählte Kalender ist nicht mehr verfügbar oder schreibgeschützt."}}));
  EXPECT_EQ(mails(), 0u);
  // The refusal rests on the result already kept; no further request was needed to know that the
  // calendar is read-only.
  EXPECT_EQ(propfinds(), before + 3);
}

// With two calendars offered and none preselected, a calendarId that is no string, or the empty
// one, counts as absent: no target, nothing sent, nothing written.
TEST_F(InvitationRemote, ACalendarIdOfAnotherTypeChoosesNothing) {
  Invite invite;
  const std::string id = append(mail_of(invite));
  // The precondition of this test: with a calendar preselected, an absent calendarId would fall
  // back to it and the requests below would succeed.
  ASSERT_EQ(act({{"operation", "targets"}, {"uid", invite.uid}})["ok"]["selectedId"], nullptr);
  for (const json& calendar : {json(nullptr), json(""), json(7), json(true), json(7.5), json::array({kAliceId}),
                               json::object({{"id", kAliceId}})}) {
    // Both operations choose their target by the same rule, so each of the seven values is tried
    // twice.
    for (const char* operation : {"respond", "import"})
      EXPECT_EQ(respond(id, invite, {{"operation", operation}, {"calendarId", calendar}}),
                (json{{"err", "Bitte einen Zielkalender für diese Einladung auswählen."}}))
          << operation << " " << calendar.dump();
  }
  EXPECT_EQ(mails(), 0u);
  EXPECT_TRUE(radicale_->requests("PUT").empty());
  // Looks for this uid instead of an empty calendar, so that events of another origin would not
  // disturb the check.
  for (const json& e : calendar()) EXPECT_NE(e.value("uid", ""), invite.uid);
}

// Checks the order on the server, a fresh reading before the write, and then that the written
// event is mirrored in the local file.
TEST_F(InvitationRemote, RespondIntoAlicesCalendarSyncsThenPuts) {
  Invite invite;
  const std::string id = append(mail_of(invite));
  // Counted before the answer, since connecting may already have read the calendar.
  const std::size_t reports = radicale_->requests("REPORT").size();
  const json answer = respond(id, invite, {{"calendarId", kAliceId}});
  EXPECT_EQ(answer, (json{{"ok", {{"saved", true}, {"responded", true}, {"calendar", kAliceId},
                                  {"calendarName", "Arbeit"}}}}));
  EXPECT_EQ(mails(), 1u);
  const std::string log = radicale_->log();
  const std::size_t put = log.find("PUT request for");
  ASSERT_NE(put, std::string::npos) << log;
  EXPECT_GT(radicale_->requests("REPORT").size(), reports);
  // rfind looks backwards from the PUT for the nearest REPORT. If there were none it would give
  // npos, the largest value, and the comparison would fail.
  EXPECT_LT(log.rfind("REPORT request for", put), put);
  // The file name on the server is the SHA-256 of the uid in hex, so whatever characters the uid
  // has, the path is made of plain digits and letters.
  const std::string href = "/alice/work/" + core::crypto::sha256_hex(invite.uid) + ".ics";
  EXPECT_NE(log.find(href, put), std::string::npos) << log;
  json mirrored;
  for (const json& e : calendar())
    if (e.value("uid", "") == invite.uid) mirrored.push_back(e);
  // Exactly one entry: the event that was just written is not stored a second time as a local one.
  ASSERT_EQ(mirrored.size(), 1u) << calendar().dump();
  EXPECT_EQ(mirrored[0]["sourceId"], kAliceId);

  // A local copy of the same uid is another event: importing it locally leaves the remote one.
  const json import = {{"operation", "import"}, {"folder", "INBOX"}, {"id", id}, {"index", 0}, {"uid", invite.uid},
                       {"calendarId", "local"}};
  EXPECT_EQ(act(import)["ok"]["calendar"], "local");
  // The uid alone does not identify a stored event; the calendar it belongs to counts as well, so
  // both copies stand side by side.
  EXPECT_EQ(calendar().size(), 2u);
}

// Scripted CalDAV answers and a feed, probed through the host.
class InvitationProbes : public InvitationActions {
 protected:
  static constexpr const char* kDavId = "2f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kFeedId = "3f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kGoneId = "4f8fad5b-d9cb-469f-a165-70867728950e";
  // A multistatus without any response: the answer of a calendar that holds no events.
  static constexpr const char* kEmpty = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>)";

  void SetUp() override {
    // Kept short because the stalled-server test waits this time-out to its end.
    extra_flags_ = {"--calendar-loopback", "--calendar-timeout", "2000"};
    InvitationActions::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<qv_test::CalendarServer>(*cert_);
    // Both routes are in place before any test connects; a test may replace one later to change
    // how the server behaves.
    server_->route("REPORT", "/dav/", 207, kEmpty);
    server_->route("PROPFIND", "/dav/", 207, writable());
  }
  // A PROPFIND answer that grants the write privilege, which makes the probe report the calendar
  // as writable.
  static std::string writable() {
    return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/</d:href><d:propstat>)"
           R"(<d:prop><d:displayname>Kalender</d:displayname><d:current-user-privilege-set><d:privilege><d:write/>)"
           R"(</d:privilege></d:current-user-privilege-set></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
           R"(</d:response></d:multistatus>)";
  }
  json connect(const json& source) {
    return host_->request("calendar_remote", {{"operation", "connect"}, {"payload", {{"source", source}}}});
  }
  // The user name is the account's own address, which gives mailboxMatch. The id is fixed, so
  // connecting again with another password changes this connection and adds none.
  json dav(const std::string& password) const {
    return {{"id", kDavId}, {"name", "Arbeit"}, {"url", server_->url("/dav/")}, {"kind", "caldav"},
            {"username", "alice@example.test"}, {"password", password}};
  }
  // The requests the server saw after the first `from`.
  std::vector<qv_test::CalendarRequest> since(std::size_t from) const {
    // A copy of the list, cut at from; min() keeps the start within the list when from is larger
    // than its size.
    auto all = server_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  json targets() {
    const json answer = act({{"operation", "targets"}, {"uid", "x"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer["ok"];
  }

  std::unique_ptr<qv_test::CalendarServer> server_;
};

TEST_F(InvitationProbes, AFeedIsNeverAskedAndAChangedPasswordIsProbedAfresh) {
  server_->route("GET", "/feed.ics", 200,
                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:f-1\r\n"
                 "DTSTAMP:20240101T000000Z\r\nDTSTART;VALUE=DATE:20241225\r\nSUMMARY:Feiertag\r\nEND:VEVENT\r\n"
                 "END:VCALENDAR\r\n");
  const json feed = {{"id", kFeedId}, {"name", "Feiertage"}, {"url", server_->url("/feed.ics")}, {"kind", "ical"},
                     {"username", ""}, {"password", ""}};
  ASSERT_EQ(connect(feed), (json{{"ok", {{"connected", true}}}}));
  ASSERT_EQ(connect(dav("eins")), (json{{"ok", {{"connected", true}}}}));

  // Taken after both connects, so their own requests do not count as probes.
  std::size_t seen = server_->requests().size();
  const json first = targets();
  // The connected calendar and the local one; the feed cannot take an event and is not listed.
  ASSERT_EQ(first["calendars"].size(), 2u) << first.dump();
  EXPECT_EQ(first["calendars"][0], (json{{"id", kDavId}, {"name", "Arbeit"}, {"mailboxMatch", true},
                                         {"writable", true}, {"primary", true}, {"existing", false}}));
  EXPECT_EQ(first["calendars"][1]["id"], "local");
  // Writable and the only one that matches the mailbox, so it is preselected although the local
  // calendar is offered too.
  EXPECT_EQ(first["selectedId"], kDavId);
  auto asked = since(seen);
  ASSERT_EQ(asked.size(), 1u);  // the feed got no request
  EXPECT_EQ(asked[0].method, "PROPFIND");
  EXPECT_EQ(asked[0].path, "/dav/");
  // The header carries the password in use, so it shows which version of the connection was
  // probed.
  EXPECT_EQ(asked[0].header("Authorization"), "Basic " + core::crypto::base64_encode("alice@example.test:eins"));

  // Known for five minutes; a new password makes it another connection, asked again.
  seen = server_->requests().size();
  EXPECT_EQ(targets(), first);
  EXPECT_TRUE(since(seen).empty());
  ASSERT_EQ(connect(dav("zwei")), (json{{"ok", {{"connected", true}}}}));
  // Counted anew, since connecting with the new password may itself have sent requests.
  seen = server_->requests().size();
  EXPECT_EQ(targets(), first);
  asked = since(seen);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "PROPFIND");
  EXPECT_EQ(asked[0].header("Authorization"), "Basic " + core::crypto::base64_encode("alice@example.test:zwei"));
}

// A probe that fails leaves a calendar in the list with its state unknown and is repeated next
// time, while a successful one is kept. One server stalls and recovers, the other stays away.
TEST_F(InvitationProbes, ServersThatFailAreNotKept) {
  ASSERT_EQ(connect(dav("eins")), (json{{"ok", {{"connected", true}}}}));
  // A second server, connected and then gone: its port refuses.
  {
    // Lives only to the end of this block. The connection stays stored in the host, and its URL
    // then leads to a closed port.
    qv_test::CalendarServer gone(*cert_);
    gone.route("REPORT", "/dav/", 207, kEmpty);
    json source = dav("eins");
    source["id"] = kGoneId;
    source["name"] = "Weg";
    source["url"] = gone.url("/dav/");
    ASSERT_EQ(connect(source), (json{{"ok", {{"connected", true}}}}));
  }
  // writable is null, not false: nobody knows. Such a calendar is still listed, unlike one that is
  // known to be read-only.
  const json failed = {{"id", kGoneId}, {"name", "Weg"}, {"mailboxMatch", true}, {"writable", nullptr},
                       {"primary", false}, {"existing", false}};
  const json answering = {{"id", kDavId}, {"name", "Arbeit"}, {"mailboxMatch", true}, {"writable", true},
                          {"primary", true}, {"existing", false}};

  // A server that never answers: the probe's time-out ends it, and it is not kept.
  server_->route("PROPFIND", "/dav/", json{{"status", 207}, {"stall", true}});
  json answer = targets();
  ASSERT_EQ(answer["calendars"].size(), 3u) << answer.dump();
  json stalled = answering;
  stalled["writable"] = nullptr;
  stalled["primary"] = false;
  EXPECT_EQ(answer["calendars"][0], stalled);
  EXPECT_EQ(answer["calendars"][1], failed);
  // A mailbox match is not enough: as long as neither matching calendar is known to be writable,
  // none is preselected.
  EXPECT_EQ(answer["selectedId"], nullptr);

  server_->route("PROPFIND", "/dav/", 207, writable());
  std::size_t seen = server_->requests().size();
  answer = targets();
  EXPECT_EQ(answer["calendars"][0], answering);
  EXPECT_EQ(answer["calendars"][1], failed);
  // The other calendar matches the mailbox as well, but its state is still unknown, so the choice
  // is clear again.
  EXPECT_EQ(answer["selectedId"], kDavId);
  EXPECT_EQ(since(seen).size(), 1u);  // the failed answer was not kept
  // The working one is kept now; the gone one is tried again and fails again.
  seen = server_->requests().size();
  EXPECT_EQ(targets(), answer);
  // server_ sees only its own requests: the empty list shows that its result was kept, while
  // attempts at the other server leave no trace here.
  EXPECT_TRUE(since(seen).empty());
}

}  // namespace
