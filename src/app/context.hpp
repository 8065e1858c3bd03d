#pragma once
// The application context: identity, the one window's settings, the content security policy
// and the embedded front-end files, with the answers of the application's own scheme.
// Free of any window toolkit, so the headless host answers asset requests the same way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace app_context {

inline constexpr std::string_view kProductName = "Quiravelle";
inline constexpr std::string_view kVersion = "0.7.19";
struct SemVer {
  int major;
  int minor;
  int patch;
};
inline constexpr SemVer kSemVer{0, 7, 19};

// The application's own scheme and the origin every page file is served from.
inline constexpr std::string_view kScheme = "quiravelle";
inline constexpr std::string_view kOrigin = "quiravelle://app";
inline constexpr std::string_view kStartUri = "quiravelle://app/index.html";

struct Rgba {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  std::uint8_t alpha;
};

struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = kProductName;
  std::string_view uri = kStartUri;
  int width = 1380;
  int height = 900;
  int min_width = 360;
  int min_height = 600;
  // For the window and the web view alike: the area shown before the page paints.
  Rgba background{244, 246, 251, 255};
};

// One embedded file, as the build-time embedder writes it.
struct Asset {
  std::string_view path;    // relative to the front-end directory, with a leading "/"
  std::string_view stream;  // one Brotli stream of the file's bytes
  std::size_t plain_size;   // the file's size before compression
  std::span<const std::string_view> inline_digests;  // HTML files: one per inline script
};

struct AssetTable {
  std::span<const Asset> assets;  // ascending by path, each path once
  std::span<const std::string_view> script_digests;  // "'sha256-<base64>'", one per script file
};

// The table generated at build time from the front-end directory.
const AssetTable& embedded_assets();

struct Directive {
  std::string_view name;
  std::string_view sources;
};

// The configured policy; script-src is extended per answer.
inline constexpr Directive kPolicy[] = {
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob: https:"},
    {"connect-src", "ipc: http://ipc.localhost"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
    {"frame-src", "'none'"},
    {"form-action", "'none'"},
};

struct Header {
  std::string name;
  std::string value;
};

// One answer of the scheme. `headers` holds Content-Type, Access-Control-Allow-Origin and,
// for HTML files, Content-Security-Policy.
struct Answer {
  int status = 200;
  std::string content_type;
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const;  // case-insensitive
};

class Context {
 public:
  // Checks the table (sorted unique paths, an index.html, well-formed digests); the error is
  // one English line for standard error.
  static core::Result<Context> build(const AssetTable& table);

  const WindowSettings& window() const { return window_; }
  const AssetTable& table() const { return table_; }

  // Answers a request path as the web view sends it: "/x/y.css", optionally with query and
  // fragment; a full "quiravelle://app/..." address is accepted too. Never reads the disk.
  Answer answer(std::string_view request) const;

  // The policy header for one HTML file of the table.
  std::string policy_for(const Asset& asset) const;

  // The plain bytes of the file at `path` (exact key, with leading "/"); absent when it is
  // missing or its stream does not decompress.
  std::optional<std::string> plain(std::string_view path) const;

 private:
  explicit Context(const AssetTable& table) : table_(table) {}
  const Asset* find(std::string_view key_without_slash) const;

  WindowSettings window_{};
  AssetTable table_;
};

// Request path normalisation: query and fragment dropped, one trailing "/" dropped, percent
// escapes decoded (invalid UTF-8 becomes U+FFFD), then one leading "/" dropped; "" stays "".
std::string normalize_path(std::string_view request);

// The content type for `path` (normalised, without leading "/") answered with `content`.
std::string content_type(std::string_view path, std::string_view content);

// True for addresses of the application's own scheme and origin.
bool is_app_uri(std::string_view uri);

}  // namespace app_context
