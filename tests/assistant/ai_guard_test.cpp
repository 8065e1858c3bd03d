// The network guard a browser-hosted build would switch on: the address table and the guard
// with a resolver of the test's own. Nothing here opens a connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "assistant/ai.hpp"

namespace {

// Answered for plain HTTP before any lookup takes place.
constexpr const char* kWebHttps =
    "Die Web-App erreicht nur öffentliche KI-Server über HTTPS. Lokale KI-Server kannst du in der installierten App "
    "verwenden.";
constexpr const char* kNotFound = "KI-Server nicht gefunden.";
// Also the answer when the lookup succeeds but returns no address at all.
constexpr const char* kPrivate =
    "Die Web-App darf keine KI-Verbindung in ein privates oder reserviertes Servernetz aufbauen. Nutze dafür die "
    "installierte App.";

TEST(AiGuard, ForbiddenAddresses) {
  const std::vector<std::pair<const char*, bool>> table = {
      {"0.1.2.3", true},         {"10.0.0.1", true},         {"100.64.0.1", true},     {"100.127.255.255", true},
      {"100.128.0.1", false},    {"127.0.0.1", true},        {"169.254.1.1", true},    {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},      {"192.0.0.8", true},      {"192.0.1.1", false},
      {"192.0.2.1", true},       {"192.168.1.1", true},      {"198.18.0.1", true},     {"198.19.255.255", true},
      {"198.20.0.1", false},     {"198.51.100.7", true},     {"203.0.113.9", true},    {"224.0.0.1", true},
      {"240.0.0.1", true},       {"255.255.255.255", true},  {"8.8.8.8", false},       {"93.184.216.34", false},
      {"::1", true},             {"::", true},               {"::ffff:8.8.8.8", true}, {"fe80::1", true},
      {"fd00::1", true},         {"ff02::1", true},          {"2002::1", true},        {"2001::1", true},
      {"2001:db8::1", true},     {"2001:4860::8888", false}, {"2a00:1450::1", false},  {"3fff::1", false},
      {"4000::1", true},         {"not an address", true},   {"", true},               {"fe80::1%eth0", true},
  };
  for (const auto& [address, forbidden] : table) EXPECT_EQ(ai::forbidden_address(address), forbidden) << address;
}

// Dereferences without a check, so it may only be given URLs that parse.
net::url::Url url(const char* text) { return *net::url::parse(text); }

TEST(AiGuard, GuardWithAResolver) {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  // Builds a resolver with a fixed answer. The answer is captured by value because the resolver
  // outlives this call, while asked is shared so that each lookup is recorded in one list.
  auto resolver = [&](std::vector<std::string> addresses, bool fails = false) {
    return ai::Resolver([&asked, addresses, fails](const std::string& host, std::uint16_t port)
                            -> core::Result<std::vector<std::string>> {
      asked.emplace_back(host, port);
      if (fails) return core::fail("no such host");
      return addresses;
    });
  };

  EXPECT_EQ(ai::web_guard(url("http://ki.example/v1/responses"), resolver({"8.8.8.8"})).error(), kWebHttps);
  EXPECT_TRUE(asked.empty()) << "nothing is resolved for plain HTTP";

  // A failed lookup and an empty answer are kept apart: the first is "not found", the second is
  // refused like a private network.
  EXPECT_EQ(ai::web_guard(url("https://ki.example/v1/responses"), resolver({}, true)).error(), kNotFound);
  EXPECT_EQ(ai::web_guard(url("https://ki.example/v1/responses"), resolver({})).error(), kPrivate);
  // One public and one private address: refused, so a second lookup cannot pick the other.
  EXPECT_EQ(ai::web_guard(url("https://ki.example/v1/responses"), resolver({"8.8.8.8", "10.0.0.1"})).error(), kPrivate);
  EXPECT_EQ(ai::web_guard(url("https://ki.example/v1/responses"), resolver({"2001:db8::5"})).error(), kPrivate);

  asked.clear();
  auto pinned = ai::web_guard(url("https://ki.example:8443/v1/responses"), resolver({"93.184.216.34", "8.8.8.8"}));
  ASSERT_TRUE(pinned) << pinned.error();
  // With only public addresses the first one is returned, so the caller can connect to the address
  // that was checked without looking the name up again.
  EXPECT_EQ(*pinned, "93.184.216.34");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::uint16_t>{"ki.example", 8443}));

  asked.clear();
  // The brackets belong to the URL and not to the host, so the resolver is asked without them, and
  // with port 443 because the URL names none.
  EXPECT_EQ(*ai::web_guard(url("https://[2001:4860::8888]/v1/responses"), resolver({"2001:4860::8888"})),
            "2001:4860::8888");
  EXPECT_EQ(asked[0], (std::pair<std::string, std::uint16_t>{"2001:4860::8888", 443}));
}

// With the web flag a request stops at the guard, before anything is sent.
TEST(AiGuard, RequestWithTheWebFlag) {
  ai::AiConfig config;
  config.base_url = "http://127.0.0.1:9/v1";
  config.anonymous = true;
  config.model = "m";
  ai::Transport transport;
  int lookups = 0;
  // Only the lookup is supplied. It answers with a loopback address, so the second request is
  // refused by its address and not by its scheme.
  transport.resolve = [&](const std::string&, std::uint16_t) -> core::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"127.0.0.1"};
  };
  const core::json::Value message;
  EXPECT_EQ(ai::request(config, "summary", message, "", "", true, transport).error(), kWebHttps);
  config.base_url = "https://ki.example/v1";
  EXPECT_EQ(ai::request(config, "summary", message, "", "", true, transport).error(), kPrivate);
  // Two requests but one lookup: the HTTP request was refused before its host was resolved.
  EXPECT_EQ(lookups, 1);
}

}  // namespace
