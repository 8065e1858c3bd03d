/*
 * Answers page requests from a table of Brotli-compressed files held in memory. Context::build
 * checks the table once, and the binary search behind lookups relies on the order proved there. A
 * request is normalised to a key without its leading slash, tried against a few fallback paths,
 * decompressed, and given a content type and headers; for an HTML file these include a policy that
 * lists script digests. The context holds views into the table, so the table's storage must
 * outlive it. Nothing is cached: a file is decompressed anew for every answer.
 */
#include "app/context.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "core/text.hpp"

namespace app_context {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kDigestPrefix = "'sha256-";
// 8 characters of prefix, 44 of base64 and the closing quote: 8 + 44 + 1 = 53.
constexpr std::size_t kDigestLength = 53;
// A corrupt table must not make us allocate without bound.
constexpr std::size_t kMaxPlainSize = 64u * 1024 * 1024;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The length test comes first because the fixed offsets below depend on it. Accepted text is later
// copied unescaped into the policy header, so the narrow alphabet also keeps spaces and semicolons
// out of it.
bool is_digest_source(std::string_view text) {
  if (text.size() != kDigestLength || !text.starts_with(kDigestPrefix) || text.back() != '\'') return false;
  std::string_view b64 = text.substr(kDigestPrefix.size(), 44);
  // 32 bytes take 43 characters and one "=" of padding.
  if (b64[43] != '=') return false;
  return std::all_of(b64.begin(), b64.begin() + 43, is_base64_char);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: "%2541" becomes "%41" and is not decoded again. An escape that is
// cut short or not hexadecimal stays as written, so "100%" and "%zz" pass through unchanged. The
// result may be invalid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (core::next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
      // Wherever the failed call left pos, the scan resumes one byte after start, so the loop
      // advances and a valid sequence right behind a bad byte is still found.
      pos = start + 1;
    }
  }
  return out;
}

// Includes the dot and looks at the last path segment alone: "x/app.min.js" gives ".js", while
// "a.b/c" and ".env" give nothing. The result is a view into path.
std::string_view extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

bool looks_like_html(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::size_t start = content.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  // 16 bytes are enough, since the longer of the two prefixes has 14.
  std::string head = core::ascii_lower(content.substr(start, 16));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// plain_size sizes the buffer and is also the expected result. `decoded` goes in as the capacity
// and comes back as the bytes written: a stream that needs more room makes the decoder fail, and a
// shorter one is caught by the comparison.
std::optional<std::string> decompress(const Asset& asset) {
  if (asset.plain_size > kMaxPlainSize) return std::nullopt;
  std::string plain(asset.plain_size, '\0');
  std::uint8_t spare = 0;  // the decoder wants a buffer even for an empty file
  std::size_t decoded = plain.size();
  auto* out = plain.empty() ? &spare : reinterpret_cast<std::uint8_t*>(plain.data());
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.stream.size(), reinterpret_cast<const std::uint8_t*>(asset.stream.data()),
                              &decoded, out);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) return std::nullopt;
  return plain;
}

}  // namespace

// The pointer refers into headers, so it is good only while this Answer lives and its headers stay
// unchanged.
const std::string* Answer::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (core::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

core::Result<Context> Context::build(const AssetTable& table) {
  bool has_index = false;
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const Asset& asset = table.assets[i];
    if (!asset.path.starts_with("/")) return core::fail("asset path without leading slash: " + std::string(asset.path));
    // Strictly ascending, so a repeated path fails here just like a misplaced one. The order is
    // checked with the leading slash and searched without it, which agrees because the test above
    // makes every path start with "/".
    if (i > 0 && !(table.assets[i - 1].path < asset.path)) {
      return core::fail("asset table not sorted at " + std::string(asset.path));
    }
    if (asset.path == "/index.html") has_index = true;
    for (std::string_view digest : asset.inline_digests) {
      if (!is_digest_source(digest)) return core::fail("malformed inline script digest in " + std::string(asset.path));
    }
  }
  if (!has_index) return core::fail("asset table has no /index.html");
  for (std::string_view digest : table.script_digests) {
    if (!is_digest_source(digest)) return core::fail("malformed script digest: " + std::string(digest));
  }
  return Context(table);
}

// Dropping the first character of a path relies on build having refused paths without a leading
// slash, empty ones included. The result points into the table's storage.
const Asset* Context::find(std::string_view key) const {
  // Table paths carry a leading "/", lookups do not.
  auto it = std::lower_bound(table_.assets.begin(), table_.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.path.substr(1) < k; });
  if (it == table_.assets.end() || it->path.substr(1) != key) return nullptr;
  return &*it;
}

std::optional<std::string> Context::plain(std::string_view path) const {
  if (!path.starts_with("/")) return std::nullopt;
  const Asset* asset = find(path.substr(1));
  if (!asset) return std::nullopt;
  return decompress(*asset);
}

// The digests of the whole table come first, then the inline ones of this file, all appended to
// script-src as further space-separated sources. Directives are joined by "; " with none at the
// end.
std::string Context::policy_for(const Asset& asset) const {
  std::string policy;
  for (const Directive& d : kPolicy) {
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    policy += ' ';
    policy += d.sources;
    if (d.name == "script-src") {
      for (std::string_view digest : table_.script_digests) {
        policy += ' ';
        policy += digest;
      }
      for (std::string_view digest : asset.inline_digests) {
        policy += ' ';
        policy += digest;
      }
    }
  }
  return policy;
}

Answer Context::answer(std::string_view request) const {
  std::string path = normalize_path(request);
  if (path.empty()) path = kIndex;

  const Asset* hit = nullptr;
  std::optional<std::string> body;
  // For "settings" the tries are settings, settings.html, settings/index.html and index.html. An
  // unknown path therefore gets the start page with status 200, and 500 remains for the case where
  // not even index.html decompresses. A candidate with a broken stream is passed over like a
  // missing one.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(kIndex)};
  for (const std::string& candidate : candidates) {
    const Asset* asset = find(candidate);
    if (!asset) continue;
    body = decompress(*asset);
    if (body) {
      hit = asset;
      break;
    }
  }

  Answer answer;
  if (!hit) {
    answer.status = 500;
    answer.content_type = "text/plain";
    answer.body = "Die Seite konnte nicht geladen werden.";
  } else {
    // Judged by the requested path, not by the file that was hit: "settings" has no extension, so
    // settings.html is recognised by its content. This must run before the body is moved out
    // below. The policy header, in contrast, goes by the path of the hit.
    answer.content_type = content_type(path, *body);
    answer.body = std::move(*body);
  }
  answer.headers.push_back({"Content-Type", answer.content_type});
  if (hit && hit->path.ends_with(".html")) {
    answer.headers.push_back({"Content-Security-Policy", policy_for(*hit)});
  }
  answer.headers.push_back({"Access-Control-Allow-Origin", std::string(kOrigin)});
  return answer;
}

std::string normalize_path(std::string_view request) {
  // A full address: drop the scheme and the authority.
  std::string scheme_prefix = std::string(kScheme) + ":";
  if (core::ascii_lower(request.substr(0, scheme_prefix.size())) == scheme_prefix) {
    request.remove_prefix(scheme_prefix.size());
    if (request.starts_with("//")) {
      request.remove_prefix(2);
      std::size_t end = request.find_first_of("/?#");
      request.remove_prefix(end == std::string_view::npos ? request.size() : end);
    }
  }
  std::size_t cut = request.find_first_of("?#");
  if (cut != std::string_view::npos) request = request.substr(0, cut);
  if (request.ends_with("/")) request.remove_suffix(1);
  std::string path = replace_invalid_utf8(percent_decode(request));
  if (path.starts_with("/")) path.erase(0, 1);
  return path;
}

// Content is looked at before the extension, so an index.html answered for a missing "a.css" is
// still text/html. SVG is exempt from that and goes by its extension alone.
std::string content_type(std::string_view path, std::string_view content) {
  std::string_view ext_raw = extension_of(path);
  std::string ext = core::ascii_lower(ext_raw);
  if (ext != ".svg") {
    if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (looks_like_html(content)) return "text/html";
  }
  if (ext.empty()) return "application/octet-stream";
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain";
  if (ext == ".json") return "application/json";
  return "text/html";
}

// The character after the origin must end the authority; otherwise a longer host such as "apple"
// would pass because it begins with "app". A port is refused for the same reason.
bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(kOrigin);
  if (uri.size() < prefix.size() || core::ascii_lower(uri.substr(0, prefix.size())) != prefix) return false;
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace app_context
