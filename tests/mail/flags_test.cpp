/*
 * Runs the flags and move operations against a scripted IMAP server and pins both the answer
 * returned and the exact commands sent. Each test is a table of cases handed one by one to
 * check(), which puts a SELECT reply in front of the case's own replies, runs the operation and
 * compares the command log. The log is compared whole, so a case that expects no commands proves
 * that nothing followed the SELECT.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mail/executor.hpp"
#include "support/scripted_imap.hpp"

namespace {

using qv_test::Exchange;
using qv_test::ScriptedImap;

// Reply to the SELECT that opens each case. Its UIDVALIDITY 7 is what makes an id like "7:4"
// current, while "6:5" counts as outdated.
const char* kSelected = "* OK [UIDVALIDITY 7] v\r\n";

// Gives a complete JSON array, so it can be pasted into a payload without quotes: ids_of(2)
// returns ["7:1","7:2"].
std::string ids_of(int count) {
  std::string ids = "[";
  for (int i = 1; i <= count; ++i) ids += (i > 1 ? ",\"7:" : "\"7:") + std::to_string(i) + "\"";
  return ids + "]";
}

struct Case {
  const char* label;
  const char* operation;
  std::string payload;
  // Used up in order, one entry per command. A second string in an entry is the tagged completion,
  // as in {"", "NO read-only"}.
  std::vector<Exchange> server;  // after the SELECT
  const char* sentence;          // nullptr: {"ok":true}
  std::vector<std::string> sent;  // after the SELECT
};

// An ASSERT in here leaves only this helper, so the caller's loop goes on to the next case. The
// label in each message tells which one failed.
void check(const Case& c) {
  std::vector<Exchange> server{{kSelected}};
  server.insert(server.end(), c.server.begin(), c.server.end());
  ScriptedImap imap(server);
  auto answer = mail::mail_list::list_with_lookup(c.operation, imap.session(),
                                                  core::json::Value(nlohmann::json::parse(c.payload)), {},
                                                  mail::mail_list::empty_lookup());
  if (c.sentence) {
    ASSERT_FALSE(answer) << c.label;
    EXPECT_EQ(answer.error(), c.sentence) << c.label;
  } else {
    ASSERT_TRUE(answer) << c.label << ": " << answer.error();
    EXPECT_EQ(answer->get(), nlohmann::json({{"ok", true}})) << c.label;
  }
  // The log is checked after failures too, which shows how far an operation got before it gave up.
  auto sent = imap.commands();
  // front() and begin() + 1 below need at least one command.
  ASSERT_FALSE(sent.empty()) << c.label;
  EXPECT_EQ(sent.front(), "SELECT \"INBOX\"") << c.label;
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.sent) << c.label;
}

// Read is stored before starred, each with its own UID STORE, + for true and - for false. A value
// that is not a boolean is passed over without an error, and with neither field the answer is
// still ok. Ids keep their order and their duplicates.
TEST(MailFlags, StoresInOrderAndOnlyForBooleans) {
  const Case cases[] = {
      {"read false, starred true", "flags", R"({"folder":"INBOX","ids":["7:4","7:9"],"read":false,"starred":true})",
       {{""}, {""}}, nullptr,
       {"UID STORE 4,9 -FLAGS.SILENT (\\Seen)", "UID STORE 4,9 +FLAGS.SILENT (\\Flagged)"}},
      {"read yes", "flags", R"({"folder":"INBOX","ids":["7:4"],"read":"yes","starred":false})", {{""}}, nullptr,
       {"UID STORE 4 -FLAGS.SILENT (\\Flagged)"}},
      {"neither", "flags", R"({"folder":"INBOX","ids":["7:4"]})", {}, nullptr, {}},
      {"duplicates", "flags", R"({"folder":"INBOX","ids":["7:4","7:4"],"read":true})", {{""}}, nullptr,
       {"UID STORE 4,4 +FLAGS.SILENT (\\Seen)"}},
      {"failed read skips starred", "flags", R"({"folder":"INBOX","ids":["7:4"],"read":true,"starred":true})",
       {{"", "NO read-only"}},
       "Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.",
       {"UID STORE 4 +FLAGS.SILENT (\\Seen)"}},
      {"500 ids", "flags", R"({"folder":"INBOX","read":true,"ids":)" + ids_of(500) + "}", {{""}}, nullptr,
       {"UID STORE " + [] {
          // Spells out 1,2,3 up to 500, since the set is expected as a plain list and not as the
          // range 1:500.
          std::string set;
          for (int i = 1; i <= 500; ++i) set += (i > 1 ? "," : "") + std::to_string(i);
          return set;
        }() + " +FLAGS.SILENT (\\Seen)"}},
  };
  for (const auto& c : cases) check(c);
}

// An empty array breaks the count rule, while null, a string or an absent key means that nothing
// was selected. One outdated id rejects the whole request: with "7:4" and "6:5" not even message 4
// is stored. The last case also lacks its target, yet the id sentence wins.
TEST(MailFlags, IdChecksComeFirstAndChangeNothing) {
  const char* count = "Bitte 1 bis 500 Nachrichten auswählen.";
  const char* none = "Keine Nachrichten ausgewählt.";
  const Case cases[] = {
      {"501 ids", "flags", R"({"folder":"INBOX","read":true,"ids":)" + ids_of(501) + "}", {}, count, {}},
      {"empty", "move", R"({"folder":"INBOX","ids":[],"target":"Archiv"})", {}, count, {}},
      {"null", "flags", R"({"folder":"INBOX","ids":null,"read":true})", {}, none, {}},
      {"text", "move", R"({"folder":"INBOX","ids":"7:4","target":"Archiv"})", {}, none, {}},
      {"missing", "flags", R"({"folder":"INBOX","read":true})", {}, none, {}},
      {"older validity", "flags", R"({"folder":"INBOX","ids":["7:4","6:5"],"read":true})", {},
       "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.", {}},
      {"bad ids before target", "move", R"({"folder":"INBOX","ids":["7:0"]})", {}, "Ungültige Nachrichten-ID.", {}},
  };
  for (const auto& c : cases) check(c);
}

// CAPABILITY is asked before UID MOVE, and without MOVE in the answer the operation ends there,
// with no copy and delete in its place. MOVEX does not count, so the whole word has to match. A
// missing target or the same folder is settled before CAPABILITY. Folder names are compared with
// their letter case, so "inbox" is not the same as "INBOX" and goes to the server.
TEST(MailFlags, MoveUsesOnlyTheServersMove) {
  const Case cases[] = {
      {"moved", "move", R"({"folder":"INBOX","ids":["7:4","7:2"],"target":"Archiv"})",
       {{"* CAPABILITY IMAP4rev1 UIDPLUS MOVE\r\n"}, {"* OK [COPYUID 3 4,2 8:9] moved\r\n"}}, nullptr,
       {"CAPABILITY", "UID MOVE 4,2 \"Archiv\""}},
      {"other letter case", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"inbox"})",
       {{"* CAPABILITY IMAP4rev1 MOVE\r\n"}, {""}}, nullptr, {"CAPABILITY", "UID MOVE 4 \"inbox\""}},
      {"same folder", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"INBOX"})", {},
       "Die Nachricht liegt bereits in diesem Ordner.", {}},
      {"no target", "move", R"({"folder":"INBOX","ids":["7:4"],"target":3})", {}, "Das Feld target fehlt.", {}},
      {"no MOVE", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"Archiv"})",
       {{"* CAPABILITY IMAP4rev1 UIDPLUS MOVEX\r\n"}},
       "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.", {"CAPABILITY"}},
      {"capability refused", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"Archiv"})", {{"", "BAD"}},
       "Serverfunktionen konnten nicht geprüft werden.", {"CAPABILITY"}},
      {"move refused", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"Nirgends"})",
       {{"* CAPABILITY IMAP4rev1 MOVE\r\n"}, {"", "NO [TRYCREATE] no such mailbox"}},
       "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.",
       {"CAPABILITY", "UID MOVE 4 \"Nirgends\""}},
      {"target with a line break", "move", R"({"folder":"INBOX","ids":["7:4"],"target":"A\r\nB1 DELETE INBOX"})",
       {{"* CAPABILITY IMAP4rev1 MOVE\r\n"}},
       "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.", {"CAPABILITY"}},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
