// A meeting request in a winmail.dat, end to end: APPENDed to Dovecot, opened through the
// headless host's mail_request "get", and shown as the message's first calendar item.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/mail_builder.hpp"
#include "records/account.hpp"
#include "mail/imap.hpp"
#include "support/dovecot.hpp"
#include "support/headless_host.hpp"
#include "support/sample_account.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/tnef_writer.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;
namespace tw = tnef_writer;

// The message is stored over a direct IMAP session, then read back through the host process, which
// signs in for itself. That way the parsing and the JSON shape are checked together.
TEST(InvitationsPeer, WinmailMeetingRequestThroughMailRequestGet) {
  qv_test::TrustedCa ca;
  qv_test::IssuedCert cert = ca.issue("mail-imap", {}, {"127.0.0.1"});
  qv_test::Dovecot dovecot(qv_test::DovecotOptions{cert});
  qv_test::SmtpPeer smtp(ca.ca());  // the account check signs in to SMTP too
  const mail::AccountConfig account = qv_test::dovecot_account(dovecot, "Alice Beispiel", &smtp);

  // Start and end are not set here, so the times expected below come from tnef_writer.
  tw::Meeting meeting;
  meeting.subject = "Quartalsplanung";
  meeting.sequence = 0;
  // The named property carries the place: its text comes back as the location of the item.
  meeting.extra = {tw::named_string8(tw::appointment_guid(), 0x8208, "Raum 4")};
  const std::string raw = inv_test::message(inv_test::multipart(
      {inv_test::leaf("Content-Type: text/plain; charset=utf-8\r\n", "Einladung im Anhang."),
       inv_test::attachment("application/ms-tnef", "winmail.dat", tw::meeting_stream(meeting))}));

  auto filler = mail::connect_imap(account);
  ASSERT_TRUE(filler) << filler.error() << dovecot.log();
  ASSERT_TRUE(filler->append("INBOX", {}, raw));
  auto examined = filler->examine("INBOX");
  ASSERT_TRUE(examined && examined->uid_validity);
  // A message id is the UIDVALIDITY, a colon and the UID. UID 1 fits because this is the first
  // message put into the inbox of a newly started server.
  const std::string id = std::to_string(*examined->uid_validity) + ":1";
  (void)filler->logout();

  qv_test::TempDir work;
  // The data directory lies in work, which is declared first and so is removed only after the host
  // has gone.
  qv_test::HeadlessHost host(work / "data", {"--extra-root", ca.ca().cert_path().string()});
  auto connected = host.call("account_connect", {{"config", mail::account_to_value(account).get()},
                                                 {"masterPassword", "Tresor-Passwort-1"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string account_id = connected["ok"]["id"];

  auto record = host.call("mail_request", {{"accountId", account_id},
                                           {"operation", "get"},
                                           {"payload", {{"folder", "INBOX"}, {"id", id}}}});
  ASSERT_TRUE(record.contains("ok")) << record.dump();
  // Refers into record, which therefore has to stay alive and unchanged while the items are
  // checked.
  const json& calendar = record["ok"]["calendar"];
  ASSERT_EQ(calendar["items"].size(), 1u) << calendar.dump();
  const json& item = calendar["items"][0];
  EXPECT_EQ(item["kind"], "request");
  EXPECT_EQ(item["method"], "REQUEST");
  EXPECT_EQ(item["format"], "TNEF");
  EXPECT_EQ(item["source"], "Mailinhalt \u203A winmail.dat");
  EXPECT_EQ(item["title"], "Quartalsplanung");
  EXPECT_EQ(item["location"], "Raum 4");
  EXPECT_EQ(item["start"], (json{{"allDay", false}, {"timezone", "UTC"}, {"value", "2024-03-15T09:00:00Z"}}));
  EXPECT_EQ(item["end"]["value"], "2024-03-15T10:00:00Z");
  // The meeting was given no organizer or attendees. They appear as null and an empty array
  // instead of being left out, and reading a const json with [] needs the key to exist.
  EXPECT_EQ(item["organizer"], nullptr);
  EXPECT_EQ(item["attendees"], json::array());
  EXPECT_EQ(calendar["issues"], json::array());

  // The same message in a list is a preview: no calendar.
  auto list = host.call("mail_request", {{"accountId", account_id},
                                         {"operation", "list"},
                                         {"payload", {{"folder", "INBOX"}}}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  ASSERT_EQ(list["ok"]["messages"].size(), 1u);
  EXPECT_FALSE(list["ok"]["messages"][0].contains("calendar"));
}

}  // namespace
