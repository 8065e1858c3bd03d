/*
 * Runs Session against a server whose half of the dialogue is written in advance, then compares
 * the returned values and the exact bytes the client sent. Fixture wires this up: the session owns
 * a ScriptedStream, and test and stream share one Script. As the replies are fixed beforehand,
 * their tags must follow the order of the commands in the test, A1 for the first and A2 for the
 * second. Untagged data that a command does not consume is collected through take_unsolicited. Two
 * outcomes are told apart throughout: a refused command leaves the session usable, a broken stream
 * ends it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "net/imap/session.hpp"

namespace {

using net::imap::Session;

// A server that has already said everything it will say, handed out in small pieces so
// that responses and literals arrive split; every byte the client writes is kept.
struct Script {
  std::string server;
  std::string client;
  // Small enough to cut through tags, literal markers and CRLF pairs. A test may raise it before
  // the first read when splitting does not matter.
  std::size_t chunk = 7;
};

class ScriptedStream final : public net::imap::Stream {
 public:
  // Ownership of the script is shared, so a test can still read the client's bytes although the
  // stream itself has moved into the session.
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  core::Result<std::size_t> read_some(std::span<char> buffer) override {
    std::size_t left = script_->server.size() - pos_;
    // With 20 bytes left and a large buffer, successive reads return 7, 7, 6 and then 0. Bounding
    // by what is left keeps pos_ from passing the end.
    std::size_t n = std::min({left, buffer.size(), script_->chunk});
    std::copy_n(script_->server.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;  // 0 at the end: the server closed
  }
  core::Status write_all(std::string_view bytes) override {
    // Appended without separators, so expected strings must contain each CRLF and the commands in
    // sending order.
    script_->client.append(bytes);
    return core::ok();
  }

 private:
  std::shared_ptr<Script> script_;
  std::size_t pos_ = 0;
};

struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Has to stay declared after script. Members are initialised in declaration order, and the
  // stream built for the session copies that pointer.
  Session session;
  // Reads nothing by itself. Tests that are not about the greeting leave it out of the server text
  // and start straight with a command.
  explicit Fixture(std::string server, net::imap::Limits limits = {})
      : script(std::make_shared<Script>(Script{std::move(server), {}, 7})),
        session(std::make_unique<ScriptedStream>(script), limits) {}
};

TEST(ImapSession, SelectGathersMailboxStatusAndQueuesTheRest) {
  Fixture f(
      "* OK [CAPABILITY IMAP4rev1 MOVE] ready\r\n"
      "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 77] v\r\n* OK [UIDNEXT 12] n\r\n"
      "* XUNKNOWN (((\r\n"
      "A1 OK [READ-WRITE] done\r\n");
  ASSERT_TRUE(f.session.read_greeting());
  EXPECT_EQ(f.session.greeting_capabilities(), (std::vector<std::string>{"IMAP4rev1", "MOVE"}));
  // The UTF-8 bytes of the name go out as they are and just the quotes are escaped, as the sent
  // bytes below show.
  auto status = f.session.select("Entwürfe \"alt\"");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->uid_validity, 77u);
  EXPECT_EQ(status->uid_next, 12u);
  EXPECT_EQ(status->exists, 3u);
  EXPECT_FALSE(status->read_only);
  EXPECT_EQ(f.script->client, "A1 SELECT \"Entwürfe \\\"alt\\\"\"\r\n");
  auto queued = f.session.take_unsolicited();
  // The two counts and the two OK codes are queued as well as gathered into the status. With the
  // unknown line that makes five, and that line comes last with parsed false.
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_FALSE(queued.back().parsed);
  // Taking the queue empties it.
  EXPECT_TRUE(f.session.take_unsolicited().empty());
}

TEST(ImapSession, FetchAcrossSplitLiteralsAndOtherUntaggedData) {
  std::string body(5000, 'x');
  // Plants a line end and a fake literal marker inside the body. Eight bytes are replaced by nine,
  // so the body has 5001 bytes; the marker below is computed from size() for that reason.
  body.replace(100, 8, "\r\n{3}\r\n\r\n");
  Fixture f("* 1 EXISTS\r\n* 1 FETCH (UID 9 FLAGS (\\Seen) BODY[]<0> {" + std::to_string(body.size()) + "}\r\n" +
            body + ")\r\n* 2 FETCH (FLAGS ())\r\nA1 OK fetched\r\n");
  auto records = f.session.uid_fetch("9,10", "(UID FLAGS BODY.PEEK[]<0.5000>)");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].uid, 9u);
  ASSERT_NE((*records)[0].section(""), nullptr);
  EXPECT_EQ((*records)[0].section("")->data, body);
  // A FETCH that reports flags alone is still returned, with no UID. Callers must check uid before
  // using a record.
  EXPECT_FALSE((*records)[1].uid);
  EXPECT_EQ(f.script->client, "A1 UID FETCH 9,10 (UID FLAGS BODY.PEEK[]<0.5000>)\r\n");
  // The EXISTS line was queued; the two FETCH responses went into the records and not into the
  // queue.
  EXPECT_EQ(f.session.take_unsolicited().size(), 1u);
}

TEST(ImapSession, RefusalKeepsTheSessionUsable) {
  // The NO completes A1 normally, so the next command can follow as A2. Its two SEARCH lines are
  // joined in arrival order, giving 4, 2, 8 without sorting.
  Fixture f("A1 NO [TRYCREATE] no such mailbox\r\n* SEARCH 4 2\r\n* SEARCH 8\r\nA2 OK done\r\n");
  auto refused = f.session.examine("Nirgends");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Der IMAP-Server hat den Befehl abgelehnt.");
  EXPECT_TRUE(f.session.usable());
  auto uids = f.session.uid_search("UNDELETED");
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{4, 2, 8}));
  EXPECT_EQ(f.script->client, "A1 EXAMINE \"Nirgends\"\r\nA2 UID SEARCH UNDELETED\r\n");
}

TEST(ImapSession, LineBreaksAndNulInArgumentsAreRefusedBeforeSending) {
  Fixture f("A1 OK never read\r\n");
  // The explicit length keeps the NUL. Built from the bare literal, the string would end after "a"
  // and test nothing.
  const std::string nul("a\0b", 3);
  // The embedded CRLF would end the LOGIN line and start a second command, so the argument is
  // refused, not escaped.
  EXPECT_FALSE(f.session.login("user\r\nA9 DELETE INBOX", "pw"));
  EXPECT_FALSE(f.session.login("user", "pw\n"));
  EXPECT_FALSE(f.session.login("user", nul));
  EXPECT_FALSE(f.session.select("INBOX\r\nA5 LOGOUT"));
  EXPECT_FALSE(f.session.uid_move("1", "Trash\n"));
  EXPECT_FALSE(f.session.status("INBOX", "(UNSEEN)\r\nA7 NOOP"));
  EXPECT_FALSE(f.session.uid_search("ALL\r\nA7 NOOP"));
  EXPECT_FALSE(f.session.uid_fetch("1:*", "FLAGS"));  // only decimal UIDs joined by ","
  EXPECT_FALSE(f.session.uid_store("1,,2", "+FLAGS (\\Seen)"));
  EXPECT_FALSE(f.session.uid_expunge(""));
  // The parenthesis would close the flag list early, so flags are checked more strictly than
  // quoted arguments. The next case has a good flag and fails on the NUL in the message.
  EXPECT_FALSE(f.session.append("Drafts", {"\\Draft)"}, "x"));
  EXPECT_FALSE(f.session.append("Drafts", {"\\Draft"}, nul));
  EXPECT_FALSE(f.session.list("", "*\r\n"));
  EXPECT_FALSE(f.session.command("NOOP\r\nA9 LOGOUT"));
  EXPECT_FALSE(f.session.authenticate("XOAUTH2 dGVzdA==", nullptr));
  // None of the refusals above wrote a byte, not even a tag, which is why the session stays
  // usable.
  EXPECT_EQ(f.script->client, "");
  EXPECT_TRUE(f.session.usable());
}

TEST(ImapSession, LoginQuotesBothArguments) {
  Fixture f("A1 OK [CAPABILITY IMAP4rev1] Logged in\r\n");
  ASSERT_TRUE(f.session.login("max@example.org", "p\"w\\x"));
  // The password p"w\x goes out as "p\"w\\x": quote and backslash each gain a backslash.
  EXPECT_EQ(f.script->client, "A1 LOGIN \"max@example.org\" \"p\\\"w\\\\x\"\r\n");
}

TEST(ImapSession, AppendWaitsForTheContinuationBeforeTheLiteral) {
  Fixture f("+ Ready for literal data\r\nA1 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  // The message counts 10 + 2 + 2 + 5 + 2 = 21 bytes, which gives the {21}. The extra CRLF at the
  // end of the sent bytes closes the command line after the literal.
  auto appended = f.session.append("Drafts", {"\\Draft"}, "Subject: x\r\n\r\nHallo\r\n");
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->uid_validity, 38505u);
  EXPECT_EQ(appended->uid, 3955u);
  EXPECT_EQ(f.script->client, "A1 APPEND \"Drafts\" (\\Draft) {21}\r\nSubject: x\r\n\r\nHallo\r\n\r\n");
}

TEST(ImapSession, AppendRefusedBeforeTheLiteralSendsNoLiteral) {
  Fixture f("A1 NO [OVERQUOTA] Quota exceeded\r\n");
  EXPECT_FALSE(f.session.append("Sent", {"\\Seen"}, "message"));
  // The command line ends at the marker {7} and the seven bytes stay unsent. Sent after the
  // refusal, they would be read as a new command.
  EXPECT_EQ(f.script->client, "A1 APPEND \"Sent\" (\\Seen) {7}\r\n");
  EXPECT_TRUE(f.session.usable());
}

TEST(ImapSession, StatusAnswersAndListEntries) {
  Fixture f(
      "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\HasChildren) \"/\" \"Archiv\"\r\n"
      "A1 OK listed\r\n"
      "* STATUS \"INBOX\" (UNSEEN 4)\r\n* 5 EXISTS\r\nA2 OK status\r\n");
  // LIST answers become the return value. Of the untagged lines in this script, just the EXISTS
  // during STATUS ends up in the queue.
  auto entries = f.session.list("", "*");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "Archiv");
  auto status = f.session.status("INBOX", "(UNSEEN)");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].item("UNSEEN"), 4u);
  EXPECT_EQ(f.script->client, "A1 LIST \"\" \"*\"\r\nA2 STATUS \"INBOX\" (UNSEEN)\r\n");
  EXPECT_EQ(f.session.take_unsolicited().size(), 1u);
}

TEST(ImapSession, CapabilityStoreMoveExpungeAndLogout) {
  Fixture f(
      "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\nA1 OK caps\r\n"
      "A2 OK stored\r\n"
      "* OK [COPYUID 9 3,5 1:2] moved\r\n* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nA3 OK moved\r\n"
      "* 4 EXPUNGE\r\nA4 OK expunged\r\n"
      "* BYE logging out\r\nA5 OK bye\r\n");
  // Takes the list from the untagged CAPABILITY line, as the completion "OK caps" carries no code.
  auto caps = f.session.capability();
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "MOVE", "UIDPLUS"}));
  EXPECT_TRUE(f.session.uid_store("3,5", "+FLAGS.SILENT (\\Seen)"));
  // The COPYUID code and the EXPUNGE lines come before the tagged completion and must not disturb
  // it.
  EXPECT_TRUE(f.session.uid_move("3,5", "Archiv"));
  EXPECT_TRUE(f.session.uid_expunge("7"));
  // BYE arrives before A5 OK. During a logout it is expected and does not count as a broken
  // connection.
  EXPECT_TRUE(f.session.logout());
  EXPECT_EQ(f.script->client,
            "A1 CAPABILITY\r\nA2 UID STORE 3,5 +FLAGS.SILENT (\\Seen)\r\nA3 UID MOVE 3,5 \"Archiv\"\r\n"
            "A4 UID EXPUNGE 7\r\nA5 LOGOUT\r\n");
}

TEST(ImapSession, AuthenticateAnswersEveryContinuationAndSkipsUntagged) {
  Fixture f("+ \r\n* OK still here\r\n+ eyJzdGF0dXMiOiI0MDEifQ==\r\nA1 NO failed\r\n");
  std::vector<std::string> challenges;
  // Called once per continuation line. The untagged OK between the two does not reach it, so two
  // challenges lead to two answer lines.
  auto done = f.session.authenticate("XOAUTH2", [&](std::string_view challenge) -> core::Result<core::SecureBuffer> {
    challenges.emplace_back(challenge);
    return core::SecureBuffer("bGluZQ==");
  });
  EXPECT_FALSE(done);
  // The text after "+ " is handed over as received, without decoding; a bare "+ " gives an empty
  // challenge.
  EXPECT_EQ(challenges, (std::vector<std::string>{"", "eyJzdGF0dXMiOiI0MDEifQ=="}));
  EXPECT_EQ(f.script->client, "A1 AUTHENTICATE XOAUTH2\r\nbGluZQ==\r\nbGluZQ==\r\n");
  EXPECT_TRUE(f.session.usable());
}

TEST(ImapSession, BrokenStreamsEndTheSession) {
  struct Case {
    const char* name;
    std::string server;
    std::string error;
  };
  // Cut-off streams give the interrupted message, protocol violations the invalid one. The 2^40
  // case expects the latter although its stream also ends early: the announced size is refused
  // without waiting for the bytes.
  const Case cases[] = {
      {"closed mid-response", "* 1 FETCH (UID 5 BODY[] {100}\r\nshort", "Die Verbindung zum IMAP-Server wurde unterbrochen."},
      {"closed before the completion", "* 1 EXISTS\r\n", "Die Verbindung zum IMAP-Server wurde unterbrochen."},
      {"another command's tag", "A9 OK not yours\r\n", "Ungültige Antwort des IMAP-Servers."},
      {"unasked continuation", "+ go ahead\r\n", "Ungültige Antwort des IMAP-Servers."},
      {"garbage", "\x16\x03\x01\x02\r\n", "Ungültige Antwort des IMAP-Servers."},
      {"literal of 2^40 bytes", "* 1 FETCH (BODY[] {1099511627776}\r\n", "Ungültige Antwort des IMAP-Servers."},
      {"malformed fetch", "* 1 FETCH (UID)\r\nA1 OK\r\n", "Ungültige Antwort des IMAP-Servers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case, because the failure is permanent for the one that saw it.
    Fixture f(c.server);
    auto records = f.session.uid_fetch("5", "(UID BODY.PEEK[])");
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), c.error);
    EXPECT_FALSE(f.session.usable());
    // Taken after the failure, so the comparison below covers just what the later NOOP might add.
    std::string sent = f.script->client;
    EXPECT_FALSE(f.session.command("NOOP"));
    EXPECT_EQ(f.script->client, sent);  // nothing more is written
  }
}

TEST(ImapSession, GreetingMustBeOkOrPreauth) {
  // BYE, a tagged line and a continuation are no greeting. The empty script stands for a server
  // that closes without a word.
  for (const char* bad : {"* BYE too busy\r\n", "A1 OK hi\r\n", "+ hi\r\n", ""}) {
    Fixture f(bad);
    EXPECT_FALSE(f.session.read_greeting()) << bad;
  }
  Fixture preauth("* PREAUTH welcome\r\n");
  EXPECT_TRUE(preauth.session.read_greeting());
}

TEST(ImapSession, UnsolicitedQueueStaysBounded) {
  std::string server;
  // Five more than fit, followed by a normal completion. The overflow must not fail the command;
  // the surplus is dropped.
  for (std::size_t i = 0; i < Session::kUnsolicitedLimit + 5; ++i) server += "* 1 RECENT\r\n";
  server += "A1 OK\r\n";
  Fixture f(server);
  // Larger pieces just save reads here. The change takes effect because the stream looks at the
  // shared script on each read.
  f.script->chunk = 4096;
  ASSERT_TRUE(f.session.command("NOOP"));
  EXPECT_EQ(f.session.take_unsolicited().size(), Session::kUnsolicitedLimit);
}

}  // namespace
