// Build-time embedder: writes a C++ source holding every file below the front-end directory
// as one Brotli stream with its plain size, and the CSP digest source of every script file.
//   qv_embed_assets <front-end directory> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One front-end file on its way through main: plain is read first, stream and the digests are
// computed from it, and the output uses stream plus the size of plain.
struct File {
  std::string key;  // "/" + path relative to the directory, with "/" separators
  std::string plain;
  std::string stream;
  std::vector<std::string> inline_digests;
};

// Sets out only on success. An empty file counts as success: copying nothing sets the fail bit on
// buffer, while the check looks at in.
bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  out = buffer.str();
  return true;
}

std::string digest_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters plus a terminating zero,
  // so 64 is enough. The returned n leaves out that zero.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool compress(const std::string& plain, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = 16;
  out.assign(size, '\0');
  // size goes in as the room available and comes back as the length used, so the buffer is trimmed
  // to it afterwards.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// Changes ASCII letters only and keeps the length, so positions found in the lowered text are also
// valid in the original.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> found;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after_name = pos + 7;
    // The tag name must end here; otherwise a longer name such as <scripting would pass for a
    // script element.
    if (after_name < low.size() && low[after_name] != '>' && low[after_name] != ' ' && low[after_name] != '\t' &&
        low[after_name] != '\n' && low[after_name] != '\r' && low[after_name] != '/') {
      pos = after_name;
      continue;
    }
    std::size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    std::string attributes = low.substr(after_name, tag_end - after_name);
    std::size_t close = low.find("</script", tag_end + 1);
    // Without a closing tag there is no end to cut at, so the search stops and returns what it has
    // found so far.
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t a = attributes.find("src"); a != std::string::npos; a = attributes.find("src", a + 3)) {
      // src counts only at the start of an attribute name. In data-src it follows a hyphen, so
      // that element is still treated as inline.
      bool starts = a == 0 || attributes[a - 1] == ' ' || attributes[a - 1] == '\t' || attributes[a - 1] == '\n' ||
                    attributes[a - 1] == '\r';
      std::size_t e = a + 3;
      while (e < attributes.size() && (attributes[e] == ' ' || attributes[e] == '\t')) ++e;
      if (starts && (e >= attributes.size() || attributes[e] == '=')) has_src = true;
    }
    // Cut from html, not from the lowered copy, because the digest has to cover the exact bytes of
    // the script.
    if (!has_src) found.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return found;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  out << '"';
  std::size_t column = 0;
  // Reading each byte as unsigned keeps the table index between 0 and 15; 0x4f gives 4 and 15,
  // written as \x4f. Since all bytes are escaped, no following character can be taken as part of
  // an escape. The compiler joins the pieces of 32 bytes.
  for (unsigned char c : bytes) {
    if (column == 32) {
      out << "\"\n    \"";
      column = 0;
    }
    out << "\\x" << hex[c >> 4] << hex[c & 15];
    ++column;
  }
  out << '"';
}

// Plain names stay readable in the generated source.
void write_path(std::ostream& out, const std::string& path) {
  // These characters need no escaping in a C++ literal. Any other character sends the whole path
  // through write_bytes.
  bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '-' || c == '_';
  });
  if (plain) {
    out << '"' << path << '"';
  } else {
    write_bytes(out, path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qv_embed_assets <front-end directory> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  std::vector<File> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File file;
    // With the root web, web/js/app.js becomes /js/app.js; generic_string gives forward slashes on
    // Windows too.
    file.key = "/" + fs::relative(it->path(), root).generic_string();
    if (!read_all(it->path(), file.plain)) {
      std::cerr << "qv_embed_assets: cannot read " << it->path() << "\n";
      return 1;
    }
    files.push_back(std::move(file));
  }
  // An error ends the loop just as the last entry does, so this check keeps a partial listing from
  // being embedded.
  if (ec) {
    std::cerr << "qv_embed_assets: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  if (files.empty()) {
    std::cerr << "qv_embed_assets: no files below " << root << "\n";
    return 1;
  }
  // Directory iteration has no defined order; sorting by key gives the same output for the same
  // files.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> script_digests;
  for (File& file : files) {
    // Digests are taken from the plain bytes, before compression. Those of .js files go into one
    // common list, while those of inline scripts stay with their HTML file.
    if (file.key.ends_with(".js")) script_digests.push_back(digest_source(file.plain));
    if (file.key.ends_with(".html")) {
      for (const std::string& script : inline_scripts(file.plain)) file.inline_digests.push_back(digest_source(script));
    }
    if (!compress(file.plain, file.stream)) {
      std::cerr << "qv_embed_assets: cannot compress " << file.key << "\n";
      return 1;
    }
  }

  std::ostringstream out;
  out << "// Generated at build time from the front-end directory; not to be edited.\n"
         "#include \"app/context.hpp\"\n\n"
         "namespace app_context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr char kPath" << i << "[] = ";
    write_path(out, files[i].key);
    out << ";\nconstexpr char kStream" << i << "[] =\n    ";
    write_bytes(out, files[i].stream);
    out << ";\n";
    // C++ has no empty arrays, so a file without inline scripts gets no kInline array and its
    // table row holds {} instead.
    if (!files[i].inline_digests.empty()) {
      out << "constexpr std::string_view kInline" << i << "[] = {\n";
      for (const std::string& d : files[i].inline_digests) out << "    \"" << d << "\",\n";
      out << "};\n";
    }
  }
  out << "\nconstexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Lengths are written out because a compressed stream can contain zero bytes, at which a
    // length taken from the literal as a C string would stop.
    out << "    {{kPath" << i << ", " << files[i].key.size() << "}, {kStream" << i << ", " << files[i].stream.size()
        << "}, " << files[i].plain.size() << ", ";
    if (files[i].inline_digests.empty()) {
      out << "{}";
    } else {
      out << "kInline" << i;
    }
    out << "},\n";
  }
  out << "};\n\nconstexpr std::string_view kScriptDigests[] = {\n";
  for (const std::string& d : script_digests) out << "    \"" << d << "\",\n";
  // The array needs at least one element, so an empty string fills it; the span below still gets
  // the true count of 0 and doesn't show it.
  if (script_digests.empty()) out << "    \"\",\n";
  out << "};\n\n"
      << "constexpr AssetTable kTable{kAssets, std::span<const std::string_view>(kScriptDigests, "
      << script_digests.size() << ")};\n\n"
      << "}  // namespace\n\nconst AssetTable& embedded_assets() { return kTable; }\n\n}  // namespace app_context\n";

  // Written aside and renamed, so a failed run never leaves half a source behind.
  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    // Closing flushes what is still buffered, so the check after it also catches write errors that
    // appear only then, such as a full disk.
    file.close();
    if (!file) {
      std::cerr << "qv_embed_assets: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, output, ec);
  if (ec) {
    std::cerr << "qv_embed_assets: cannot rename to " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
