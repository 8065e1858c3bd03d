/*
 * Checks how a Context answers requests, first with the embedded assets and then with small tables
 * built in memory. A request is reduced to a name, looked up in the table and decompressed; the
 * answer then gets a content type, an access header and, for pages, a policy with script digests.
 * Names that find nothing fall back to the start page, and if that cannot be decoded the answer is
 * status 500. In the fixture tests the order matters: add the files, call table(), change the
 * assets if needed, then build.
 */
#include "app/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app_context::Answer;
using app_context::Asset;
using app_context::AssetTable;
using app_context::Context;

// The tests on embedded assets compare bodies byte for byte with these files, so the table and
// this directory have to hold the same state.
const fs::path kDist = fs::path(QV_SOURCE_DIR) / "dist";

Context embedded() {
  auto context = Context::build(app_context::embedded_assets());
  EXPECT_TRUE(context.has_value()) << context.error();
  return *context;
}

// "name sources" per directive of a policy header.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t pos = 0;
  // The bound includes the end, so an empty policy or a closing semicolon yields one empty part,
  // which has no words and is dropped. "a b c; d" becomes a with b and c, and d with nothing.
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    std::string part = policy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < part.size()) {
      std::size_t s = part.find_first_not_of(' ', w);
      if (s == std::string::npos) break;
      std::size_t e = part.find(' ', s);
      words.push_back(part.substr(s, e == std::string::npos ? std::string::npos : e - s));
      w = e == std::string::npos ? part.size() : e;
    }
    if (!words.empty()) {
      // Browsers go by the first of two directives with the same name, while the assignment below
      // would keep the last, so a repeat has to be noticed here.
      EXPECT_FALSE(out.contains(words[0])) << "directive twice: " << words[0];
      out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    }
    // Without this exit npos + 1 would wrap to 0 and the loop would start over for ever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// Puts a directive name in front so that the configured sources are cut by the same rules as the
// header they are compared with.
std::vector<std::string> split(std::string_view sources) {
  return directives("x " + std::string(sources))["x"];
}

std::vector<fs::path> dist_scripts() {
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") scripts.push_back(entry.path());
  }
  return scripts;
}

TEST(EmbeddedAssets, PageAnswersCarryThePolicyWithOneDigestPerScript) {
  Context context = embedded();
  const std::string page = qv_test::read_file(kDist / "index.html");
  std::set<std::string> expected_digests;
  for (const fs::path& script : dist_scripts()) {
    core::crypto::init();
    expected_digests.insert("'sha256-" + core::crypto::base64_encode(core::crypto::sha256(qv_test::read_file(script))) +
                            "'");
  }
  // With no scripts found, the comparison of digests below could hold without having compared
  // anything.
  ASSERT_FALSE(expected_digests.empty());

  for (std::string_view request :
       {"/", "", "/index.html", "/index.html?lang=de#top", "/?x=1", "#frag", "quiravelle://app/index.html?a#b"}) {
    SCOPED_TRACE(std::string(request));
    Answer answer = context.answer(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html");
    EXPECT_EQ(answer.body, page);
    // The name is in lower case here and in mixed case below, so header() has to ignore case. The
    // null checks are fatal because the pointers are dereferenced next.
    ASSERT_NE(answer.header("content-security-policy"), nullptr);
    ASSERT_NE(answer.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*answer.header("Access-Control-Allow-Origin"), "quiravelle://app");

    auto policy = directives(*answer.header("Content-Security-Policy"));
    EXPECT_EQ(policy.size(), 9u);
    for (const auto& configured : app_context::kPolicy) {
      ASSERT_TRUE(policy.contains(std::string(configured.name))) << configured.name;
      if (configured.name == "script-src") continue;
      EXPECT_EQ(policy[std::string(configured.name)], split(configured.sources)) << configured.name;
    }
    const auto& script_src = policy["script-src"];
    ASSERT_FALSE(script_src.empty());
    EXPECT_EQ(script_src.front(), "'self'");
    std::set<std::string> digests(script_src.begin() + 1, script_src.end());
    EXPECT_EQ(digests.size(), script_src.size() - 1);
    // 53 is 8 characters for the opening quote and sha256-, 44 for the base64 of 32 bytes and 1
    // for the closing quote.
    for (const std::string& digest : digests) EXPECT_EQ(digest.size(), 53u) << digest;
    // Computed from the same bytes the page files hold.
    EXPECT_EQ(digests, expected_digests);
  }
}

TEST(EmbeddedAssets, OtherFilesAreTypedAndCarryNoPolicy) {
  Context context = embedded();
  struct Case {
    const char* request;
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"/styles.css", "styles.css", "text/css"},
                        Case{"/icons/icon.svg", "icons/icon.svg", "image/svg+xml"},
                        Case{"/app.js", "app.js", "text/javascript"},
                        Case{"/robots.txt", "robots.txt", "text/plain"},
                        Case{"/styles.css/", "styles.css", "text/css"},
                        Case{"/icons/%69con.svg", "icons/icon.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(c.request);
    Answer answer = context.answer(c.request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.body, qv_test::read_file(kDist / c.file));
    EXPECT_EQ(answer.header("Content-Security-Policy"), nullptr);
    ASSERT_NE(answer.header("Access-Control-Allow-Origin"), nullptr);
  }
}

// Unknown names, traversal, escapes and broken UTF-8 end in the table, never on the disk.
TEST(EmbeddedAssets, UnknownAndHostilePathsAnswerThePage) {
  Context context = embedded();
  const std::string page = qv_test::read_file(kDist / "index.html");
  for (std::string_view request :
       {"/nothing-here", "/deep/er/path/", "/missing.png", "/../index.html", "/../../../../etc/passwd",
        "/..%2F..%2F..%2Fetc%2Fpasswd", "/%2e%2e/%2e%2e/etc/hostname", "//etc/passwd", "/%FF%FE%FD",
        "/%C3%28.html", "/\xC3\x28", "/icons/../../CMakeLists.txt", "/%00", "/%", "/%4", "/index.html%00.css",
        "quiravelle://other/../../etc/passwd"}) {
    SCOPED_TRACE(std::string(request));
    Answer answer = context.answer(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, page);
    // An unknown name gets the page with status 200 instead of 404, so it needs the policy as much
    // as a direct request does.
    EXPECT_NE(answer.header("Content-Security-Policy"), nullptr);
  }
}

std::string brotli(std::string_view plain) {
  // size goes in as the room available and comes back as the bytes written, which is why out is
  // cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of our own, for the fallbacks, signatures and broken streams.
struct Fixture {
  struct File {
    std::string path;
    std::string plain;
    std::string stream;
    std::size_t plain_size;
    std::vector<std::string_view> inline_digests;
  };
  std::vector<File> files;
  std::vector<Asset> assets;
  std::vector<std::string_view> digests{"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};

  void add(std::string path, std::string plain, std::vector<std::string_view> inline_digests = {}) {
    // The stream and the size are both taken before plain is moved from below.
    std::string stream = brotli(plain);
    std::size_t size = plain.size();
    files.push_back({std::move(path), std::move(plain), std::move(stream), size, std::move(inline_digests)});
  }
  // Sorts by path because build() refuses a table that is out of order. The assets are made anew
  // on each call, so changes to them have to come afterwards. The result refers to this fixture's
  // assets: later changes show through, and the fixture must outlive it.
  AssetTable table() {
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    assets.clear();
    for (const File& f : files) assets.push_back({f.path, f.stream, f.plain_size, f.inline_digests});
    return {assets, digests};
  }
};

constexpr std::string_view kInline = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";

TEST(SchemeAnswers, FallbacksSignaturesAndBrokenStreams) {
  Fixture f;
  f.add("/index.html", "<!DOCTYPE html><title>start</title>");
  f.add("/about.html", "<html><body>about</body></html>", {kInline});
  f.add("/docs/index.html", "  <!doctype HTML><p>docs");
  f.add("/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  f.add("/disguised.css", std::string("\x89PNG\r\n\x1a\n", 8));
  f.add("/drawing.svg", "<html>not really svg</html>");
  f.add("/data", "plain bytes");
  f.add("/notes.xyz", "plain bytes");
  f.add("/readme.txt", "hello");
  f.add("/config.json", "{}");
  f.add("/empty.txt", "");
  f.add("/broken.js", "export {};");
  AssetTable table = f.table();
  for (Asset& a : f.assets) {
    if (a.path == "/broken.js") a.stream = "not brotli at all";
  }
  // The build succeeds in spite of the broken stream, which is noticed only when its file is
  // requested.
  auto context = Context::build(table);
  ASSERT_TRUE(context) << context.error();

  struct Case {
    const char* request;
    const char* body;
    const char* type;
    bool policy;
  };
  // A PNG signature beats the .css extension, but .svg beats content that looks like HTML. No
  // extension gives application/octet-stream, an unknown one text/html. The policy does not follow
  // the type: /notes.xyz is text/html without one, while /missing.svg is typed as SVG and has one,
  // since its body is the start page.
  const Case cases[] = {
      {"/about", "<html><body>about</body></html>", "text/html", true},
      {"/docs", "  <!doctype HTML><p>docs", "text/html", true},
      {"/docs/", "  <!doctype HTML><p>docs", "text/html", true},
      {"/logo.png", nullptr, "image/png", false},
      {"/disguised.css", nullptr, "image/png", false},
      {"/drawing.svg", "<html>not really svg</html>", "image/svg+xml", false},
      {"/data", "plain bytes", "application/octet-stream", false},
      {"/notes.xyz", "plain bytes", "text/html", false},
      {"/readme.txt", "hello", "text/plain", false},
      {"/config.json", "{}", "application/json", false},
      {"/empty.txt", "", "text/plain", false},
      // A stream that does not decompress counts as missing.
      {"/broken.js", "<!DOCTYPE html><title>start</title>", "text/html", true},
      // A miss keeps the requested path's extension where the content has no signature.
      {"/missing.svg", "<!DOCTYPE html><title>start</title>", "image/svg+xml", true},
      {"/missing", "<!DOCTYPE html><title>start</title>", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer answer = context->answer(c.request);
    EXPECT_EQ(answer.status, 200);
    if (c.body) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.header("Content-Security-Policy") != nullptr, c.policy);
  }

  // Page-specific digests join script-src of their own file only.
  auto about = directives(*context->answer("/about.html").header("Content-Security-Policy"))["script-src"];
  // The order counts too: 'self', then the table's digests, then the file's own.
  EXPECT_EQ(about, (std::vector<std::string>{"'self'", std::string(f.digests[0]), std::string(kInline)}));
  auto index = directives(*context->answer("/").header("Content-Security-Policy"))["script-src"];
  EXPECT_EQ(index, (std::vector<std::string>{"'self'", std::string(f.digests[0])}));
}

TEST(SchemeAnswers, BrokenPageAnswersStatus500AsText) {
  Fixture f;
  f.add("/index.html", "<!DOCTYPE html>");
  f.add("/styles.css", "body{}");
  AssetTable table = f.table();
  for (Asset& a : f.assets) {
    // The text has 15 bytes and the table now says 16, so the file is refused although its stream
    // decompresses. With the start page itself unusable, nothing is left to fall back to.
    if (a.path == "/index.html") a.plain_size += 1;  // decodes to fewer bytes than recorded
  }
  auto context = Context::build(table);
  ASSERT_TRUE(context);
  Answer answer = context->answer("/unknown");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_FALSE(answer.body.empty());
  EXPECT_EQ(answer.header("Content-Security-Policy"), nullptr);
  EXPECT_NE(answer.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(context->answer("/styles.css").status, 200);
}

TEST(SchemeAnswers, BuildRefusesBrokenTables) {
  {
    Fixture f;
    f.add("/styles.css", "x");
    EXPECT_FALSE(Context::build(f.table()));  // no index.html
  }
  {
    Fixture f;
    f.add("/index.html", "x");
    f.add("/a.css", "x");
    AssetTable table = f.table();
    // Has to come after table(), which would sort the files again; /index.html now stands before
    // /a.css.
    std::swap(f.assets[0], f.assets[1]);
    EXPECT_FALSE(Context::build(table));  // out of order
  }
  // The first digest is cut short, the second lacks its opening quote and the third holds a *,
  // which base64 does not use.
  for (std::string_view digest : {"'sha256-short='", "sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=''",
                                  "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*A='"}) {
    Fixture f;
    f.add("/index.html", "x");
    f.digests = {digest};
    EXPECT_FALSE(Context::build(f.table())) << digest;
  }
}

TEST(SchemeAnswers, PathNormalisation) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // One slash is taken off at each end, so /a// keeps one. Decoding comes after that, which is why
  // the slash from /%2F stays. An escape without hex digits, such as %zz, is left as it is.
  // Invalid UTF-8 becomes U+FFFD, here one for each of the two bytes of the sequence that breaks
  // off.
  for (const Case& c : {Case{"/", ""}, Case{"", ""}, Case{"/a/b.css?x=/y#z", "a/b.css"}, Case{"/a/", "a"},
                        Case{"/a//", "a/"}, Case{"/%41%62", "Ab"}, Case{"/%2F", "/"}, Case{"/%zz", "%zz"},
                        Case{"/%FF", "\xEF\xBF\xBD"}, Case{"/\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                        Case{"/caf%C3%A9", "caf\xC3\xA9"}, Case{"quiravelle://app/x.js?q", "x.js"},
                        Case{"QUIRAVELLE://app", ""}}) {
    EXPECT_EQ(app_context::normalize_path(c.in), c.out) << c.in;
  }
}

TEST(SchemeAnswers, OwnAddresses) {
  for (std::string_view uri : {"quiravelle://app", "quiravelle://app/", "quiravelle://app/index.html?x#y",
                               "quiravelle://app#x"}) {
    EXPECT_TRUE(app_context::is_app_uri(uri)) << uri;
  }
  // The host is compared whole, so names that merely begin with app are refused, as is the scheme
  // without its two slashes.
  for (std::string_view uri : {"quiravelle://apple/", "quiravelle://app.evil.example/", "https://app/",
                               "quiravelle:app", "about:blank", "", "file:///etc/passwd", "quiravelle://other/"}) {
    EXPECT_FALSE(app_context::is_app_uri(uri)) << uri;
  }
}

TEST(Context, StartAddressAnswersThePage) {
  Context context = embedded();
  // The window's address has to pass the check for own addresses as well as lead to the page, or
  // the two could drift apart.
  EXPECT_TRUE(app_context::is_app_uri(context.window().uri));
  EXPECT_EQ(context.answer(context.window().uri).body, qv_test::read_file(kDist / "index.html"));
}

}  // namespace
