// The CalDAV and feed client without a server: the address filter, the confinement of a
// request to the source's collection, the multistatus reader, the resource-type check and the
// confirmation of a copy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "calendar/calendar_remote.hpp"
#include "core/crypto.hpp"
#include "net/url.hpp"

namespace {

using calendar_remote::Source;
using nlohmann::json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The collection path /alice/work/ is the yardstick for the hrefs, the expected names and
// base_path further down, so a change of this URL means changing those too. The members are set by
// position; user name and password stay empty.
Source work() { return {kId, "Arbeit", "https://dav.example/alice/work/", "caldav", "", core::Secret()}; }

template <class T>
std::string sentence(const core::Result<T>& r) {
  // Success becomes the empty string, so comparing with a non-empty error sentence also fails when
  // a call unexpectedly succeeds.
  return r ? std::string() : r.error();
}

TEST(RemoteAddresses, PublicAndNot) {
  struct Row {
    const char* address;
    bool is_public;
  } rows[] = {
      {"93.184.216.34", true},   {"0.1.2.3", false},         {"10.0.0.1", false},        {"100.64.0.1", false},
      {"100.128.0.1", true},     {"127.0.0.1", false},       {"169.254.1.1", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},      {"192.168.1.10", false},    {"192.0.0.8", false},       {"192.0.1.1", true},
      {"198.18.0.1", false},     {"198.19.255.255", false},  {"198.20.0.1", true},       {"224.0.0.1", false},
      {"255.255.255.255", false}, {"223.255.255.255", true},
      {"2001:db8::1", true},     {"2606:4700::1111", true},  {"::", false},              {"::1", false},
      {"fc00::1", false},        {"fd12::1", false},         {"fe80::1", false},         {"febf::1", false},
      {"fec0::1", false},        {"feff::1", false},         {"ff02::1", false},         {"::ffff:93.184.216.34", false},
      {"::ffff:10.0.0.1", false}, {"::93.184.216.34", false}, {"::10.0.0.1", false},
      {"64:ff9b::93.184.216.34", true}, {"64:ff9b::10.0.0.1", false}, {"64:ff9b::127.0.0.1", false},
      {"2002:5db8:d822::1", true}, {"2002:c0a8:010a::1", false}, {"2002:7f00:0001::1", false},
      {"not an address", false},
  };
  // The last row shows that text which is no address counts as not public, so a caller that cannot
  // parse an address refuses it.
  for (const Row& row : rows) EXPECT_EQ(calendar_remote::is_public_address(row.address), row.is_public) << row.address;
}

// Requests that must be refused before any name resolution or connection.
class RemoteConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    calendar_remote::testing::set_resolver([this](const std::string& host, std::uint16_t) {
      // Counted ahead of the host checks, so a lookup of an unknown host shows up in the count as
      // well.
      ++resolved_;
      // One public address in front of a private one: a check that stopped at the first address
      // would let this host through.
      if (host == "mixed.example") return core::Result<std::vector<std::string>>({"93.184.216.34", "192.168.1.10"});
      if (host == "loop.example") return core::Result<std::vector<std::string>>({"127.0.0.1"});
      if (host == "127.0.0.1") return core::Result<std::vector<std::string>>({"127.0.0.1"});
      // A successful lookup with no addresses, which is a different case from the failed lookup
      // below.
      if (host == "none.example") return core::Result<std::vector<std::string>>(std::vector<std::string>{});
      // dav.example, the host of work(), ends here too. A target that passes the confinement
      // therefore fails with the sentence for an unknown server, and the generated hrefs below use
      // that sentence to recognise an accepted target.
      return core::Result<std::vector<std::string>>(std::unexpected(std::string("unknown")));
    });
  }
  // The installed lambda holds this fixture's address. Left in place, it would be called by a
  // later test after the fixture is gone.
  void TearDown() override { calendar_remote::testing::set_resolver(nullptr); }
  std::atomic<int> resolved_{0};
};

TEST_F(RemoteConfinement, TargetsOutsideTheCollectionAreRefusedBeforeResolving) {
  // The rows with this sentence leave the collection in different ways: dot segments written
  // plainly or percent-encoded, encoded slashes and backslashes as separators, another host, port
  // or scheme, and user info in the URL. /alice/workshop/ shares the beginning of the name but not
  // the whole segment, so a prefix test without the closing slash would accept it.
  const char* outside = "Kalenderressource liegt außerhalb des verbundenen Kalenders.";
  // The last row cannot be parsed as a URL at all and gets a sentence of its own, which keeps a
  // malformed reference apart from one that points elsewhere.
  struct Row {
    const char* href;
    const char* sentence;
  } rows[] = {
      {"/alice/work/%2e%2e/other/x.ics", outside},
      {"/alice/work/%2E%2E/other/x.ics", outside},
      {"/alice/work/..%2Fother/x.ics", outside},
      {"/alice/work/..%5cother/x.ics", outside},
      {"/alice/work/.%2e/other/x.ics", outside},
      {"/alice/work/x/%2e%2F/y.ics", outside},
      {"/alice/work/../other/x.ics", outside},
      {"/alice/work\\..\\other\\x.ics", outside},
      {"https://evil.example/alice/work/x.ics", outside},
      {"https://dav.example:8443/alice/work/x.ics", outside},
      {"https://u:p@dav.example/alice/work/x.ics", outside},
      {"//evil.example/alice/work/x.ics", outside},
      {"/alice/workshop/x.ics", outside},
      {"/alice/", outside},
      {"http://dav.example/alice/work/x.ics", outside},
      {"https://[::1", "Ungültige Kalenderressource."},
  };
  for (const Row& row : rows)
    EXPECT_EQ(sentence(calendar_remote::send(work(), "GET", std::string_view(row.href), std::nullopt, std::nullopt)),
              row.sentence)
        << row.href;
  // The sentences alone would not prove the order of the checks. A count of zero shows that no row
  // got as far as a name lookup.
  EXPECT_EQ(resolved_.load(), 0);
}

TEST_F(RemoteConfinement, EveryResolvedAddressMustBePublic) {
  const char* not_public = "Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.";
  // Swaps the host and keeps the path. The requests below pass no href, so the confinement has
  // nothing to refuse and the resolver's answer decides.
  auto on = [](const char* host) {
    Source s = work();
    s.url = std::string("https://") + host + "/alice/work/";
    return s;
  };
  EXPECT_EQ(sentence(calendar_remote::send(on("mixed.example"), "GET", std::nullopt, std::nullopt, std::nullopt)),
            not_public);
  // Loopback counts as public only where a test executable allows it.
  EXPECT_EQ(sentence(calendar_remote::send(on("loop.example"), "GET", std::nullopt, std::nullopt, std::nullopt)),
            not_public);
  // An empty list must be refused explicitly: a plain test that no address is private would hold
  // for it and let the request go on.
  EXPECT_EQ(sentence(calendar_remote::send(on("none.example"), "GET", std::nullopt, std::nullopt, std::nullopt)),
            not_public);
  // A failed lookup has its own sentence, so the user can tell a mistyped host from a refused one.
  EXPECT_EQ(sentence(calendar_remote::send(on("gone.example"), "GET", std::nullopt, std::nullopt, std::nullopt)),
            "Kalenderserver wurde nicht gefunden.");
  // A literal address in the URL is held to the same rule as a name that resolves to it.
  EXPECT_EQ(sentence(calendar_remote::send(on("127.0.0.1"), "GET", std::nullopt, std::nullopt, std::nullopt)),
            not_public);
}

TEST_F(RemoteConfinement, NoAcceptedTargetLeavesTheCollection) {
  // Generated hrefs from pieces that servers decode or resolve differently.
  const std::vector<std::string> pieces = {
      "x.ics", "..", ".", "%2e", "%2E", "%2e%2e", ".%2e", "%2e.", "%2f", "%2F", "%5c", "\\", "/",  "a",
      "%252e", "..;", "%00", "?q", "#f", "https://dav.example/alice/", "https://dav.example/alice/work/",
      "//dav.example/", "https://u@dav.example/alice/work/", "%40", ":", "@",
  };
  // The fixed seed makes a failure repeatable. The standard defines the sequence of mt19937, and
  // plain remainders are used below because the results of the library's distributions may differ
  // between implementations.
  std::mt19937 random(25);
  const std::string base_path = "/alice/work/";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string href;
    // One to five pieces, joined without a separator, so that pieces can merge into new forms:
    // ".." followed by "%2F" and "a" gives "..%2Fa".
    const int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) href += pieces[random() % pieces.size()];
    auto sent = calendar_remote::send(work(), "GET", std::string_view(href), std::nullopt, std::nullopt);
    // Accepted targets reach the resolver, which knows no such host.
    if (sentence(sent) != "Kalenderserver wurde nicht gefunden.") continue;
    // Counted so that the end of the test can tell whether the checks below ran at all.
    ++accepted;
    auto base = net::url::parse(work().url);
    // Resolves the href a second time, apart from send, to see where an accepted reference really
    // points. An absolute or protocol-relative href replaces the host here, which the origin check
    // then compares with the collection's.
    auto target = net::url::parse(href, &*base);
    ASSERT_TRUE(target) << href;
    EXPECT_EQ(target->origin(), base->origin()) << href;
    EXPECT_FALSE(target->has_credentials()) << href;
    // Decoded once (and again, for servers that decode twice), the path stays below the collection.
    std::string decoded = target->pathname();
    for (int pass = 0; pass < 2; ++pass) {
      std::string next;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        // A percent sign is decoded when two hex digits follow within the string; otherwise it is
        // copied as it stands. The cast matters because isxdigit is undefined for negative char
        // values.
        if (decoded[i] == '%' && i + 2 < decoded.size() && std::isxdigit(static_cast<unsigned char>(decoded[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(decoded[i + 2]))) {
          // Both characters are known to be hex digits, so stoi cannot throw. "%2e" gives 0x2e, a
          // dot, while "%252e" gives "%2e" after one pass, because the decoded percent sign is not
          // looked at again in the same pass.
          next.push_back(static_cast<char>(std::stoi(decoded.substr(i + 1, 2), nullptr, 16)));
          // Together with the loop's own step this moves past the three characters of the escape.
          i += 2;
        } else {
          next.push_back(decoded[i]);
        }
      }
      if (pass == 0) {
        // base_path ends in a slash, so a sibling such as /alice/workshop/ does not match.
        EXPECT_TRUE(next.starts_with(base_path)) << href;
        std::string segment;
        // The slash added at the end closes the last segment, which would otherwise go unchecked
        // when the path ends in "..".
        for (char c : next.substr(base_path.size()) + "/") {
          // A backslash ends a segment too, since some servers treat it as a separator: "a\.."
          // must be seen as "a" and "..".
          if (c == '/' || c == '\\') {
            EXPECT_NE(segment, "..") << href;
            EXPECT_NE(segment, ".") << href;
            segment.clear();
          } else {
            segment.push_back(c);
          }
        }
      }
      decoded = next;
    }
  }
  // If send refused every href, the loop would check nothing and the test would still pass. This
  // demands that more than 100 of the 3000 rounds reached the checks.
  EXPECT_GT(accepted, 100);
}

TEST(RemoteClient, BadMethodsAndHeaderBreakingTagsAreRefusedBeforeConnecting) {
  // A public address nobody connects to: both refusals come before the connection.
  calendar_remote::testing::set_resolver([](const std::string&, std::uint16_t) {
    // The address has to pass the filter, or the requests would fail with the sentence for a
    // server that is not public and the two refusals below would go untested.
    return core::Result<std::vector<std::string>>({"192.0.2.1"});
  });
  // The space matters: in a request line it would end the method early and shift the rest.
  EXPECT_EQ(sentence(calendar_remote::send(work(), "BAD METHOD", std::nullopt, std::nullopt, std::nullopt)),
            "Ungültige Kalenderaktion.");
  // The last argument is the ETag. Its CR LF would end the header line and turn the remainder into
  // a header of its own, so the request is refused instead of being sent with a changed tag.
  EXPECT_EQ(sentence(calendar_remote::send(work(), "PUT", std::string_view("x.ics"), "b",
                                           std::string_view("\"1\"\r\nX-Injected: 1"))),
            "Kalenderverbindung nicht verfügbar.");
  // There is no fixture here to clean up. The checks above are EXPECT and not ASSERT, so a failed
  // one does not return early and skip this line.
  calendar_remote::testing::set_resolver(nullptr);
}

// The file name is the hex hash of the UID, so characters such as "@" or "/" in a UID cannot shape
// the path, and the same UID leads to the same href again. The result is a path without the
// origin.
TEST(RemoteClient, NewEventHref) {
  EXPECT_EQ(calendar_remote::new_event_href(work(), "uid-1@example"),
            "/alice/work/" + core::crypto::sha256_hex("uid-1@example") + ".ics");
}

std::string multistatus(const std::string& responses) {
  // The two namespace declarations are attributes of the root and count towards the limit on open
  // elements tested below. They also bind the prefixes d and c that the other helpers write.
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
         responses + "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& etag, const std::string& data) {
  // The parts go in unescaped on purpose: rows pass entities, CDATA sections or broken references
  // through them. There is no status element, and the reader accepts the block without one.
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
         "</d:getetag><c:calendar-data>" + data + "</c:calendar-data></d:prop></d:propstat></d:response>";
}

// A start tag of the element `name` carrying `count` attributes, `pad` bytes of its one value.
std::string tag_with(const std::string& name, int count, std::size_t pad = 0) {
  // The padding goes into the first attribute's value, so it has no effect when count is 0. With a
  // count of 2 and a pad of 3 the tag for x is <x a0="xxx" a1="">.
  std::string tag = "<" + name;
  for (int i = 0; i < count; ++i)
    tag += " a" + std::to_string(i) + "=\"" + (i == 0 ? std::string(pad, 'x') : std::string()) + "\"";
  // The element is left open, and the caller has to add the end tag.
  return tag + ">";
}

TEST(RemoteMultistatus, Reads) {
  // Three spellings in one answer: prefixed and indented with CDATA, a response that carries just
  // a 404 status, and elements without a prefix that use entities.
  const std::string pretty =
      "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <D:response>\n    <D:href>\n      /alice/work/a.ics\n    </D:href>\n    <D:propstat><D:prop>\n"
      "      <D:getetag>\n        \"e-1\"\t\r\n      </D:getetag>\n"
      "      <C:calendar-data><![CDATA[BEGIN:VCALENDAR\r\n<&>]]></C:calendar-data>\n"
      "    </D:prop></D:propstat>\n  </D:response>\n"
      "  <D:response><D:href>/alice/work/gone.ics</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>\n"
      "  <response><href>/alice/work/b&amp;c.ics</href><getetag>&quot;e&#x32;&quot;</getetag>"
      "<calendar-data>A&lt;B&#10;</calendar-data><getetag/></response>\n"
      "</D:multistatus>\n";
  auto read = calendar_remote::read_multistatus(pretty);
  ASSERT_TRUE(read) << read.error();
  // Three responses give two entries. The one for gone.ics has neither ETag nor data and is passed
  // over, where a response with data but no ETag makes the whole answer fail, as the last row of
  // the next test shows.
  ASSERT_EQ(read->size(), 2u);
  // The href comes back with its surrounding white space, unlike the ETag, which is trimmed.
  // Whoever uses the href has to cope with the blanks.
  EXPECT_EQ((*read)[0].href, "\n      /alice/work/a.ics\n    ");
  EXPECT_EQ((*read)[0].etag, "\"e-1\"");
  // The CR LF survives, although XML's line-end rule would turn it into a single LF. Markup
  // characters inside CDATA are plain text.
  EXPECT_EQ((*read)[0].data, "BEGIN:VCALENDAR\r\n<&>");
  EXPECT_EQ((*read)[1].href, "/alice/work/b&c.ics");
  // &#x32; is the digit 2. The empty getetag at the end of that response does not wipe out the
  // value read before it.
  EXPECT_EQ((*read)[1].etag, "\"e2\"");
  EXPECT_EQ((*read)[1].data, "A<B\n");

  // An empty collection is a valid answer and not an error.
  auto empty = calendar_remote::read_multistatus(multistatus(""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(RemoteMultistatus, Refuses) {
  const char* bad = "Ungültige CalDAV-Antwort.";
  const char* bad_text = "Ungültige CalDAV-Textdaten.";
  const char* doctype = "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition.";
  const char* no_resource = "CalDAV-Antwort ohne Ressource oder ETag.";
  // Three kinds of fault follow the doctype rows. Broken structure, including an element after the
  // root, gives the general sentence. A reference that is unknown, empty, unterminated, or stands
  // for NUL or a surrogate gives the sentence for text. A response with data but an empty href or
  // no usable ETag gives the last one; an ETag of blanks counts as empty because it is trimmed
  // first.
  struct Row {
    std::string text;
    const char* sentence;
  } rows[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE multistatus><multistatus xmlns=\"DAV:\"/>", doctype},
      {"<!DOCTYPE multistatus><multistatus xmlns=\"DAV:\"/>", doctype},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x \"y\">]><m>&x;</m>", doctype},
      {multistatus("<d:response>"), bad},
      {multistatus("</d:response>"), bad},
      {"<a><b></a></b>", bad},
      {"", bad},
      {"kein XML", bad},
      {multistatus(response("/a", "\"1\"", "x")) + "<extra/>", bad},
      {multistatus(response("/a", "\"1\"", "&unknown;")), bad_text},
      {multistatus(response("/a", "\"1\"", "&#0;")), bad_text},
      {multistatus(response("/a", "\"1\"", "&#xD800;")), bad_text},
      {multistatus(response("/a", "\"1\"", "&#;")), bad_text},
      {multistatus(response("/a", "\"1\"", "&amp")), bad_text},
      {multistatus(response("", "\"1\"", "x")), no_resource},
      {multistatus(response("/a", "", "x")), no_resource},
      {multistatus(response("/a", " \r\n\t", "x")), no_resource},
      {multistatus("<d:response><d:href>/a</d:href><c:calendar-data>x</c:calendar-data></d:response>"), no_resource},
  };
  for (const Row& row : rows) EXPECT_EQ(sentence(calendar_remote::read_multistatus(row.text)), row.sentence) << row.text;
}

// The root must be a multistatus, by its local name alone.
TEST(RemoteMultistatus, TheRootIsAMultistatusByItsLocalName) {
  const char* bad = "Ungültige CalDAV-Antwort.";
  // One readable resource, so that the accepted rows prove that the content was read and the rows
  // with a foreign root prove that good content inside does not help.
  const std::string one = response("/a", "\"1\"", "x");
  // In the row without a prefix, d and c are bound nowhere, yet the resource is read: this reader
  // goes by local names. The name is compared with its case, and a second colon does not leave
  // "multistatus" as the local name.
  struct Row {
    const char* what;
    std::string text;
    bool read;
  } rows[] = {
      {"no prefix", "<multistatus>" + one + "</multistatus>", true},
      {"another namespace", "<x:multistatus xmlns:x=\"urn:other\">" + one + "</x:multistatus>", true},
      {"a sign-on page", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><form action=\"/login\"/></body></html>",
       false},
      {"an error body", "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:need-privileges/></d:error>", false},
      {"a word", "<ok/>", false},
      {"a second colon", "<d:multistatus:x xmlns:d=\"DAV:\"/>", false},
      {"another case", "<Multistatus/>", false},
      {"a multistatus inside", "<d:error xmlns:d=\"DAV:\"><d:multistatus>" + one + "</d:multistatus></d:error>", false},
  };
  for (const Row& row : rows) {
    auto read = calendar_remote::read_multistatus(row.text);
    if (row.read) {
      // The ASSERT guards the access to the value below; on a refused answer there is none.
      ASSERT_TRUE(read) << row.what << ": " << read.error();
      EXPECT_EQ(read->size(), 1u) << row.what;
    } else {
      EXPECT_EQ(sentence(read), bad) << row.what;
    }
  }
}

// The open elements may carry 256 attributes together (the root has two) and a start tag may be
// 32 KiB long; one more is refused before the XML reader sees it. A row without a sentence reads
// its one resource.
TEST(RemoteMultistatus, TheBoundsOfTheMarkup) {
  const char* bad = "Ungültige CalDAV-Antwort.";
  const std::string rest = "<d:href>/a</d:href><d:getetag>\"1\"</d:getetag><c:calendar-data>x</c:calendar-data>"
                           "</d:response>";
  // Checks the helper before the rows rely on it. Around the padding stand "<d:response" (11
  // bytes), the opening of a0 with its quote (5), the closing quote and ">", together 18, so a pad
  // of 32750 gives exactly 32768 bytes.
  ASSERT_EQ(tag_with("d:response", 1, 32 * 1024 - 18).size(), 32u * 1024);
  // The root's two attributes are part of each sum: 254 + 2 = 256 passes and 255 + 2 = 257 does
  // not. Siblings are not added up, because closing an element gives its attributes back, but
  // nested ones are: 200 + 55 + 2 = 257. Text that looks like tags inside comments or CDATA is not
  // counted. The long declaration exceeds 32 KiB and still gets the doctype sentence, so that
  // check wins.
  struct Row {
    const char* what;
    std::string text;
    const char* sentence;
  } rows[] = {
      {"256 attributes", multistatus(tag_with("d:response", 254) + rest), nullptr},
      {"257 attributes", multistatus(tag_with("d:response", 255) + rest), bad},
      {"256 on each of two siblings",
       multistatus(tag_with("d:response", 254) + "</d:response>" + tag_with("d:response", 254) + rest), nullptr},
      {"257 on two open elements",
       multistatus(tag_with("d:propstat", 200) + tag_with("d:response", 55) + rest + "</d:propstat>"), bad},
      {"a tag of 32 KiB", multistatus(tag_with("d:response", 1, 32 * 1024 - 18) + rest), nullptr},
      {"one byte more", multistatus(tag_with("d:response", 1, 32 * 1024 - 17) + rest), bad},
      {"tags in calendar data and comments",
       multistatus("<!-- " + tag_with("x", 1000) + " -->" +
                   response("/a", "\"1\"", "<![CDATA[" + tag_with("x", 1000) + "]]>")),
       nullptr},
      {"a long declaration", "<!DOCTYPE m [<!ENTITY x \"" + std::string(32 * 1024, ' ') + "\">]><multistatus/>",
       "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition."},
  };
  for (const Row& row : rows) {
    auto read = calendar_remote::read_multistatus(row.text);
    if (row.sentence) {
      EXPECT_EQ(sentence(read), row.sentence) << row.what;
    } else {
      ASSERT_TRUE(read) << row.what << ": " << read.error();
      // This also holds for the two siblings: the first response is empty and adds no entry.
      EXPECT_EQ(read->size(), 1u) << row.what;
    }
  }
}

TEST(RemoteMultistatus, AtMostTenThousandResources) {
  std::string many;
  // Each href is different, so the count cannot be lowered by merging equal ones.
  for (int i = 0; i < 10'000; ++i) many += response("/a/" + std::to_string(i), "\"1\"", "x");
  auto ten_thousand = calendar_remote::read_multistatus(multistatus(many));
  ASSERT_TRUE(ten_thousand) << ten_thousand.error();
  EXPECT_EQ(ten_thousand->size(), 10'000u);
  // One resource too many refuses the whole answer. A shortened list would look complete, and the
  // caller could take the missing events for deleted.
  EXPECT_EQ(sentence(calendar_remote::read_multistatus(multistatus(many + response("/a/x", "\"1\"", "x")))),
            "Zu viele Kalenderressourcen.");
}

// One response of a resource-type answer: its resourcetype in a block of `status`.
std::string typed(const std::string& href, const std::string& types, const std::string& status = "200 OK") {
  // The types go in as raw markup and may bring their own namespace declarations; d and c are
  // bound when multistatus wraps the response.
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" + types +
         "</d:resourcetype></d:prop><d:status>HTTP/1.1 " + status + "</d:status></d:propstat></d:response>";
}

// A calendar collection's resourcetype holds CalDAV's calendar, in a 200 block of the first
// response; the namespace decides, not the prefix.
TEST(RemoteResourceType, OnlyACalendarCollectionIsACalendar) {
  const std::string calendar = "<d:collection/><c:calendar/>";
  // Unlike the multistatus reader above, this check needs the real namespace, so a calendar under
  // an unbound or foreign prefix is a no. The principal followed by its calendar is a no as well:
  // the address asked for is the first response, and a calendar further down does not make it one.
  struct Row {
    const char* what;
    std::string text;
    bool calendar;
  } rows[] = {
      {"a calendar", multistatus(typed("/alice/work/", calendar)), true},
      {"the principal", multistatus(typed("/alice/", "<d:collection/><d:principal/>")), false},
      {"the server root", multistatus(typed("/", "<d:collection/>")), false},
      {"an address book",
       multistatus(typed("/alice/book/", "<d:collection/><k:addressbook xmlns:k=\"urn:ietf:params:xml:ns:carddav\"/>")),
       false},
      {"a plain resource", multistatus(typed("/alice/work/a.ics", "")), false},
      {"calendar in another namespace",
       multistatus(typed("/alice/work/", "<d:collection/><x:calendar xmlns:x=\"http://example.com/ns/\"/>")), false},
      {"calendar of an unbound prefix", multistatus(typed("/alice/work/", "<d:collection/><z:calendar/>")), false},
      {"CalDAV as the default namespace",
       multistatus(typed("/alice/work/", "<d:collection/><calendar xmlns=\"urn:ietf:params:xml:ns:caldav\"/>")), true},
      {"CalDAV under another prefix, written in full",
       multistatus(typed("/alice/work/",
                         "<d:collection/><cal:calendar xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"></cal:calendar>")),
       true},
      {"calendar only in a 404 block", multistatus(typed("/alice/work/", calendar, "404 Not Found")), false},
      {"a 404 block beside the 200 block",
       multistatus("<d:response><d:href>/alice/work/</d:href><d:propstat><d:prop><d:resourcetype>" + calendar +
                   "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop>"
                   "<d:displayname/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>"),
       true},
      {"calendar outside the resourcetype",
       multistatus("<d:response><d:href>/alice/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                   "</d:resourcetype><c:calendar/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                   "</d:response>"),
       false},
      {"a calendar below the principal",
       multistatus(typed("/alice/", "<d:collection/><d:principal/>") + typed("/alice/work/", calendar)), false},
      {"the calendar first", multistatus(typed("/alice/work/", calendar) + typed("/alice/work/a.ics", "")), true},
      {"a status without a block",
       multistatus("<d:response><d:href>/alice/</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"),
       false},
      {"an empty multistatus", multistatus(""), false},
      {"pretty-printed",
       "<?xml version=\"1.0\"?>\n<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n <response>\n"
       "  <href>/alice/work/</href>\n  <propstat>\n   <prop>\n    <resourcetype>\n     <collection />\n"
       "     <C:calendar />\n    </resourcetype>\n   </prop>\n   <status>HTTP/1.1 200 OK</status>\n  </propstat>\n"
       " </response>\n</multistatus>\n",
       true},
  };
  for (const Row& row : rows) {
    auto read = calendar_remote::is_calendar_collection(row.text);
    // The result has two layers. A readable answer that shows no calendar is a success holding
    // false; an error is kept for answers that cannot be read.
    ASSERT_TRUE(read) << row.what << ": " << read.error();
    EXPECT_EQ(*read, row.calendar) << row.what;
  }
}

// An unreadable answer is refused with the multistatus reader's sentences.
TEST(RemoteResourceType, Refuses) {
  const char* bad = "Ungültige CalDAV-Antwort.";
  // A valid calendar response, so that the rows built on it are refused for what surrounds it.
  // Inside an html root it must not count, and an element after the root spoils an answer that
  // already held a yes.
  const std::string calendar = typed("/alice/work/", "<d:collection/><c:calendar/>");
  struct Row {
    std::string text;
    const char* sentence;
  } rows[] = {
      {"<!DOCTYPE multistatus><multistatus xmlns=\"DAV:\"/>", "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition."},
      {multistatus("<d:response>"), bad},
      {multistatus(calendar) + "<extra/>", bad},
      {"", bad},
      {"<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + calendar + "</body></html>", bad},
      {multistatus(typed("/alice/work/&unknown;", "<d:collection/><c:calendar/>")), "Ungültige CalDAV-Textdaten."},
      {multistatus(tag_with("d:response", 255) + "</d:response>" + calendar), bad},
  };
  for (const Row& row : rows)
    EXPECT_EQ(sentence(calendar_remote::is_calendar_collection(row.text)), row.sentence) << row.text;
}

// The confirmation test edits this text by searching for exact pieces, so the wording and order of
// DTSTAMP, SUMMARY, X-ONE and X-TWO must stay in step with it.
constexpr const char* kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:u-1\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20240501T100000\r\nDTEND;TZID=Europe/Berlin:20240501T110000\r\nSUMMARY:Planung\r\n"
    "X-ONE:1\r\nX-TWO:2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(RemoteConfirmation, ServerAdditionsDoNotMatterAChangedSummaryDoes) {
  std::string server = kEvent;
  // Swaps the two X- lines and puts server properties between them. 18 is the length of the
  // replaced text: twice seven characters plus CR LF.
  server.replace(server.find("X-ONE:1\r\nX-TWO:2\r\n"), 18,
                 "X-TWO:2\r\nSEQUENCE:3\r\nLAST-MODIFIED:20240102T000000Z\r\nCREATED:20240102T000000Z\r\nX-ONE:1\r\n");
  // 16 characters cover "DTSTAMP:" and the date; the time behind it stays.
  server.replace(server.find("DTSTAMP:20240101"), 16, "DTSTAMP:20250101");
  const core::json::Value payload(json::object());
  EXPECT_TRUE(calendar_remote::confirmed_by_server(server, kEvent, payload));
  std::string changed = server;
  // Old and new text are both 15 characters long, so the summary is the one difference from the
  // copy confirmed above.
  changed.replace(changed.find("SUMMARY:Planung"), 15, "SUMMARY:Anders!");
  EXPECT_FALSE(calendar_remote::confirmed_by_server(changed, kEvent, payload));
  // A failed download confirms nothing, and neither does a body that is no calendar, as the next
  // check shows. Doubt counts as not confirmed.
  EXPECT_FALSE(calendar_remote::confirmed_by_server(core::Result<std::string>(std::unexpected(std::string("x"))),
                                                    kEvent, payload));
  EXPECT_FALSE(calendar_remote::confirmed_by_server(std::string("kein Kalender"), kEvent, payload));
}

}  // namespace
