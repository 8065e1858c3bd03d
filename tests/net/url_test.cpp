#include "net/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using net::url::parse;
using net::url::Url;

// The data is JavaScript text: a lone surrogate escape stands for U+FFFD once
// the string is encoded as UTF-8, which is what a caller of ours would see.
std::string replace_lone_surrogates(const std::string& text) {
  const auto surrogate_at = [&](std::size_t i, char first_hex_low, char first_hex_high) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    char e = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    return d == 'd' && e >= first_hex_low && e <= first_hex_high;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += text.substr(i, 2);
      i += 2;
    } else if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out += text.substr(i, 12);
      i += 12;
    } else if (surrogate_at(i, '8', 'f')) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

nlohmann::json load_cases() {
  std::ifstream file(std::string(QV_FIXTURES_DIR) + "/url/urltestdata.json", std::ios::binary);
  EXPECT_TRUE(file.is_open());
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

void check_entry(const nlohmann::json& entry, const std::string& input) {
  const bool has_base = entry.contains("base") && !entry.at("base").is_null();
  const std::string base_text = has_base ? entry.at("base").get<std::string>() : "";
  SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
  auto url = has_base ? parse(input, std::string_view(base_text)) : parse(input);
  if (entry.value("failure", false)) {
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << url.error();
  const auto expect = [&](const char* key, const std::string& actual) {
    EXPECT_EQ(actual, entry.at(key).get<std::string>()) << key;
  };
  expect("href", url->href());
  expect("protocol", url->protocol());
  expect("username", url->username);
  expect("password", url->password);
  expect("host", url->host_text());
  expect("hostname", url->hostname());
  expect("port", url->port_text());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  if (entry.contains("origin")) expect("origin", url->origin());
  // A serialised URL reads back as itself.
  auto again = parse(url->href());
  ASSERT_TRUE(again.has_value()) << url->href();
  EXPECT_EQ(again->href(), url->href());
}

// Every entry runs, whatever its scheme: none is skipped. The data has no
// case where libidn2 and UTS #46 disagree (see the IDNA table below for the
// ones we know of).
TEST(UrlTestData, MatchesWebPlatformTests) {
  const auto cases = load_cases();
  int run = 0;
  for (const auto& entry : cases) {
    if (!entry.is_object()) continue;
    ++run;
    check_entry(entry, entry.at("input").get<std::string>());
  }
  EXPECT_EQ(run, 601);
  std::cout << "urltestdata: " << run << " entries run, 0 skipped\n";
}

TEST(UrlStrip, ReportsWhatTheParserWouldDrop) {
  struct Case {
    std::string text;
    bool strips;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", false},
      {"", false},
      {" https://example.com", true},
      {"https://example.com ", true},
      {std::string("\0https://example.com", 20), true},
      {"\x1fhttps://example.com", true},
      {"https://example.com\x01", true},
      {"https://exa\tmple.com", true},
      {"https://example.com/\n", true},
      {"https://example.com/a\rb", true},
      {"https://example.com/a b", false},       // encoded, not dropped
      {"https://example.com/\x7f", false},      // DEL is no C0 control
      {"\xc2\xa0https://example.com", false},   // nor is U+00A0
      {"https://example.com/\xc2\x85", false},  // nor U+0085
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::url::would_strip(c.text), c.strips) << c.text;
  }
}

// What callers look at beyond the getters: absent versus empty parts, the
// host kind, credentials.
TEST(Url, KeepsTheDistinctionsCallersCheck) {
  auto updates = parse("  https://Updates.Example.org:443/ ");
  ASSERT_TRUE(updates.has_value());
  EXPECT_EQ(updates->href(), "https://updates.example.org/");
  EXPECT_FALSE(updates->port.has_value());
  EXPECT_FALSE(updates->query.has_value());
  EXPECT_FALSE(updates->fragment.has_value());
  EXPECT_EQ(updates->host_kind, net::url::HostKind::Domain);

  auto empty_query = parse("https://updates.example.org/?");
  ASSERT_TRUE(empty_query.has_value());
  EXPECT_EQ(empty_query->query, std::optional<std::string>(""));
  EXPECT_EQ(empty_query->search(), "");
  auto empty_fragment = parse("https://updates.example.org/#");
  ASSERT_TRUE(empty_fragment.has_value());
  EXPECT_EQ(empty_fragment->fragment, std::optional<std::string>(""));

  auto user = parse("https://user@example.com");
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->has_credentials());
  auto password = parse("https://:secret@example.com");
  ASSERT_TRUE(password.has_value());
  EXPECT_TRUE(password->has_credentials());
  EXPECT_EQ(password->href(), "https://:secret@example.com/");

  struct HostCase {
    std::string input;
    std::optional<std::string> host;
    net::url::HostKind kind;
  };
  const HostCase hosts[] = {
      {"https://[0:0::1]:8443/", "[::1]", net::url::HostKind::Ipv6},
      {"https://0x7f.1/", "127.0.0.1", net::url::HostKind::Ipv4},
      {"file:///etc/hosts", "", net::url::HostKind::Empty},
      {"file://localhost/etc/hosts", "", net::url::HostKind::Empty},
      {"sc://Some%20Host/", "Some%20Host", net::url::HostKind::Opaque},
      {"mailto:someone@example.com", std::nullopt, net::url::HostKind::Empty},
  };
  for (const auto& c : hosts) {
    auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
  }
  auto mailto = parse("mailto:someone@example.com");
  ASSERT_TRUE(mailto.has_value());
  EXPECT_EQ(mailto->opaque_path, std::optional<std::string>("someone@example.com"));
  EXPECT_FALSE(mailto->special());
}

// Domains follow UTS #46 (non-transitional, no hyphen or DNS length checks),
// not the stricter IDNA2008 that libidn2 applies by default.
TEST(Url, MapsDomainsToAscii) {
  struct Case {
    std::string input;
    std::optional<std::string> hostname;  // absent: the parse fails
  };
  const Case cases[] = {
      {"https://\xe2\x98\x83.example/", "xn--n3h.example"},         // U+2603: UTS #46 only
      {"https://fa\xc3\x9f.de/", "xn--fa-hia.de"},                   // sharp s is kept
      {"https://XN--N3H.example/", "xn--n3h.example"},
      {"https://\xef\xbc\xa5x\xe3\x80\x82" "com/", "ex.com"},         // full-width E, U+3002
      {"https://ex%41mple.com/", "example.com"},
      {"https://a--b.-x-/", "a--b.-x-"},                             // ASCII hyphens pass
      {"https://" + std::string(70, 'a') + ".com/", std::string(70, 'a') + ".com"},
      {"https://a\xe2\x80\x8d" "b.de/", std::nullopt},               // ZWJ out of context
      {"https://\xd7\x90" "a.de/", std::nullopt},                    // Hebrew then Latin
      {"https://xn--a.de/", std::nullopt},                           // decodes to U+0080
      {"https://xn--/", std::nullopt},
      {"https://ex%00mple.com/", std::nullopt},
      {"https://\xef\xbc\x85" "41.com/", std::nullopt},              // full-width % maps to %
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (!c.hostname) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->hostname(), *c.hostname) << c.input;
  }
}

TEST(Url, RefusesWhatIsNoText) {
  EXPECT_FALSE(parse("https://example.com/\xff").has_value());
  EXPECT_FALSE(parse("https://ex\xc3" "ample.com/").has_value());
  EXPECT_FALSE(parse("a", std::string_view("not a base")).has_value());
  EXPECT_FALSE(parse("/only/a/path").has_value());
}

// A space ending an opaque path is written encoded when a query or fragment
// follows, so the serialised form reads back unchanged.
TEST(Url, KeepsOpaquePathSpacesStable) {
  auto url = parse("sc:a ?x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "sc:a%20?x");
  auto again = parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
  EXPECT_EQ(parse("sc:a b")->href(), "sc:a b");
}

}  // namespace
