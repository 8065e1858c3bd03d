/*
 * Feeds iCalendar text to ContentReader and parse_content_line and checks the trees, properties
 * and errors that come back. Four tests go through read_all, which calls next with a new tree each
 * time until the end or a syntax error and collects the trees in order. The parameter test calls
 * parse_content_line on single unfolded lines instead and reuses one Property for all of them.
 * Line ends are written out in the inputs because CRLF, LF and folds are part of what is checked.
 */
#include "invitations/content_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using invitations::ComponentTree;
using invitations::ContentReader;
using invitations::Property;
using Step = ContentReader::Step;

// components keeps the trees returned before an error, so a set syntax_error does not mean that it
// is empty.
struct Read {
  std::vector<ComponentTree> components;
  bool syntax_error = false;
};

// Must stop at the first error as well as at End: the error repeats on later calls, so a loop
// waiting for End alone would not finish.
Read read_all(std::string_view text) {
  Read out;
  ContentReader reader(text);
  for (;;) {
    ComponentTree tree;
    const Step step = reader.next(tree);
    if (step == Step::End) break;
    if (step == Step::SyntaxError) {
      out.syntax_error = true;
      // Asking once more makes sure a caller that ignores the error cannot pick up components from
      // behind the damage.
      EXPECT_EQ(reader.next(tree), Step::SyntaxError);  // it stays failed
      break;
    }
    out.components.push_back(std::move(tree));
  }
  return out;
}

// Compares the error flag alone, not the trees. The what text is printed on failure, since the
// loop gives no other hint which row broke.
TEST(ContentLines, SyntaxTable) {
  struct Row {
    const char* what;
    std::string text;
    bool error;
  };
  // The quote and escape rows turn on which colon ends the parameters. In X;A="a:b" the sole colon
  // is quoted, so the line has no value and fails; in X;A=a\;b\:c:v the first two separators are
  // escaped and the bare colon before v counts. An open quote swallows the colon in the same way.
  // A missing last line end is accepted, a missing END is not.
  const Row rows[] = {
      {"plain", "BEGIN:VCALENDAR\r\nX:1\r\nEND:VCALENDAR\r\n", false},
      {"LF only", "BEGIN:VCALENDAR\nX:1\nEND:VCALENDAR\n", false},
      {"no final line end", "BEGIN:VCALENDAR\r\nEND:VCALENDAR", false},
      {"blank lines around", "\r\n\r\n  \r\nBEGIN:VCALENDAR\r\n\r\nEND:VCALENDAR\r\n\r\n\r\n", false},
      {"lower-case names", "begin:vcalendar\r\nsummary:x\r\nend:VCALENDAR\r\n", false},
      {"underscore in a name", "BEGIN:VCALENDAR\r\nX-LOTUS-CHILD_UID:1\r\nEND:VCALENDAR\r\n", false},
      {"empty text", "", false},
      {"line without colon", "BEGIN:VCALENDAR\r\nSUMMARY\r\nEND:VCALENDAR\r\n", true},
      {"colon only inside quotes", "BEGIN:VCALENDAR\r\nX;A=\"a:b\"\r\nEND:VCALENDAR\r\n", true},
      {"colon only escaped", "BEGIN:VCALENDAR\r\nX;A=a\\:b\r\nEND:VCALENDAR\r\n", true},
      {"escaped separators in a parameter", "BEGIN:VCALENDAR\r\nX;A=a\\;b\\:c:v\r\nEND:VCALENDAR\r\n", false},
      {"empty name", "BEGIN:VCALENDAR\r\n:value\r\nEND:VCALENDAR\r\n", true},
      {"name with a dot", "BEGIN:VCALENDAR\r\nX.Y:1\r\nEND:VCALENDAR\r\n", true},
      {"name with a blank", "BEGIN:VCALENDAR\r\nX Y:1\r\nEND:VCALENDAR\r\n", true},
      {"parameter name empty", "BEGIN:VCALENDAR\r\nX;=1:v\r\nEND:VCALENDAR\r\n", true},
      {"unterminated quote", "BEGIN:VCALENDAR\r\nX;CN=\"abc:v\r\nEND:VCALENDAR\r\n", true},
      {"END of another component", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n", true},
      {"END with nothing open", "END:VCALENDAR\r\n", true},
      {"cut off inside a VEVENT", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\n", true},
      {"property before BEGIN:VCALENDAR", "PRODID:x\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", true},
      {"BEGIN without a name", "BEGIN:\r\nEND:\r\n", true},
      {"first line folded onto nothing", " X:1\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_all(row.text).syntax_error, row.error) << row.what;
  }
}

TEST(ContentLines, UnfoldsCrlfAndLfFolds) {
  // A fold is a line end plus exactly one blank or tab. "Eins", line end, two blanks, "zwei" loses
  // one blank and keeps the other; the tab before "drei" goes entirely, hence "Eins zweidrei".
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDESCRIPTION:Eins\r\n  zwei\r\n\tdrei\nX-LF:a\n b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  Read r = read_all(text);
  ASSERT_FALSE(r.syntax_error);
  ASSERT_EQ(r.components.size(), 1u);
  const auto& tree = r.components[0];
  auto events = tree.children(tree.root(), "VEVENT");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]->properties.size(), 2u);
  EXPECT_EQ(events[0]->properties[0].value, "Eins zweidrei");
  EXPECT_EQ(events[0]->properties[1].value, "ab");
}

TEST(ContentLines, ParametersAndRawValues) {
  Property p;
  // The quoted mailto must not be taken for the value, nor the comma in the name for a list
  // separator: the value starts at the first colon outside quotes.
  ASSERT_TRUE(invitations::parse_content_line(
      "ATTENDEE;cn=\"Doe, John\";X-A=\"x:mailto:evil@x\";MEMBER=\"a;b\",plain;ROLE=REQ-PARTICIPANT:mailto:j@x\\;y", p));
  EXPECT_EQ(p.name, "ATTENDEE");
  ASSERT_EQ(p.parameters.size(), 4u);
  EXPECT_EQ(p.parameters[0].name, "CN");  // parameter names are upper case
  EXPECT_EQ(p.parameters[0].values, std::vector<std::string>{"Doe, John"});
  EXPECT_EQ(p.parameters[1].values, std::vector<std::string>{"x:mailto:evil@x"});
  EXPECT_EQ(p.parameters[2].values, (std::vector<std::string>{"a;b", "plain"}));
  EXPECT_EQ(p.parameters[3].values, std::vector<std::string>{"REQ-PARTICIPANT"});
  EXPECT_EQ(p.value, "mailto:j@x\\;y");  // unchanged: no unescaping here
  // The lookup ignores case, and an absent parameter gives an empty string rather than a failure.
  EXPECT_EQ(p.parameter_value("cn"), "Doe, John");
  EXPECT_EQ(p.parameter_value("TZID"), "");

  // p still holds four parameters from the call before, so the empty list also shows that parsing
  // replaces old content.
  ASSERT_TRUE(invitations::parse_content_line("summary:Hallo: Welt", p));
  EXPECT_EQ(p.name, "summary");  // property names as written
  EXPECT_TRUE(p.parameters.empty());
  EXPECT_EQ(p.value, "Hallo: Welt");

  // Unquoted values escape separators and the backslash; other backslashes and quoted text stay.
  ASSERT_TRUE(invitations::parse_content_line(
      "ATTENDEE;CN=Verein\\; 2014\\: Vorstand;X-A=a\\,b,c\\\\d\\e;X-Q=\"q\\;\"r\\:s:mailto:a@b.test", p));
  ASSERT_EQ(p.parameters.size(), 3u);
  EXPECT_EQ(p.parameters[0].values, std::vector<std::string>{"Verein; 2014: Vorstand"});
  // The text is a\,b,c\\d\e. The escaped comma stays in the first value, the bare one splits, the
  // double backslash becomes one, and \e is no escape and keeps its backslash.
  EXPECT_EQ(p.parameters[1].values, (std::vector<std::string>{"a,b", "c\\d\\e"}));
  // One value can mix quoted and bare parts: q\; comes from the quotes unchanged, r\:s after them
  // is unescaped, and the two are joined.
  EXPECT_EQ(p.parameters[2].values, std::vector<std::string>{"q\\;r:s"});
  EXPECT_EQ(p.value, "mailto:a@b.test");

  // vCalendar's bare parameter and an empty value.
  ASSERT_TRUE(invitations::parse_content_line("DESCRIPTION;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:", p));
  ASSERT_EQ(p.parameters.size(), 2u);
  EXPECT_EQ(p.parameters[0].name, "QUOTED-PRINTABLE");
  // A parameter without an equals sign has no values at all, which differs from a list holding one
  // empty string.
  EXPECT_TRUE(p.parameters[0].values.empty());
  EXPECT_EQ(p.value, "");
}

// Each top-level component becomes a tree of its own. children looks one level down, so the alarm
// is asked for under its event, not under the root.
TEST(ContentLines, SeveralCalendarsAndNesting) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\nBEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nBEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  Read r = read_all(text);
  ASSERT_FALSE(r.syntax_error);
  ASSERT_EQ(r.components.size(), 2u);
  const auto& first = r.components[0];
  auto events = first.children(first.root(), "VEVENT");
  ASSERT_EQ(events.size(), 1u);
  auto alarms = first.children(*events[0], "VALARM");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]->properties[0].value, "-PT5M");
  const auto& second = r.components[1];
  EXPECT_EQ(second.children(second.root(), "VEVENT").size(), 1u);
  EXPECT_EQ(second.children(second.root(), "VTODO").size(), 1u);
}

// Depth comes from the input, so one stack frame per level could overflow the stack. The outermost
// name here is X: the reader does not insist on VCALENDAR.
TEST(ContentLines, DeepNestingAndLongLinesAreHeldFlat) {
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += "BEGIN:X\r\n";
  for (int i = 0; i < 100'000; ++i) text += "END:X\r\n";
  Read r = read_all(text);
  ASSERT_FALSE(r.syntax_error);
  ASSERT_EQ(r.components.size(), 1u);
  // The root is counted too, so 100,000 BEGIN lines give 100,000 entries in a single list.
  EXPECT_EQ(r.components[0].components.size(), 100'000u);

  std::string cut;
  for (int i = 0; i < 100'000; ++i) cut += "BEGIN:X\r\n";
  // Here the error appears only at the end of the text, with 100,000 components still open.
  EXPECT_TRUE(read_all(cut).syntax_error);

  std::string long_line = "BEGIN:VCALENDAR\r\nX:" + std::string(2'000'000, 'a') + "\r\nEND:VCALENDAR\r\n";
  Read l = read_all(long_line);
  ASSERT_FALSE(l.syntax_error);
  EXPECT_EQ(l.components[0].root().properties[0].value.size(), 2'000'000u);
}

}  // namespace
