/*
 * Wraps GMime so that headers, type names and text come out as valid UTF-8, while decoded_content
 * gives raw bytes. A one-time set-up builds the parser options that the parses share. Parsed owns
 * a message tree and lends pointers into it, from which the free functions read. Text passes
 * through up to three stages: transfer decoding into a memory stream, charset conversion with
 * iconv, and a repair pass that replaces malformed bytes.
 */
#include "mime/mime.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <mutex>

#include "core/text.hpp"

namespace mail::mime {

namespace {

void silent(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Null until init() has run, so it is read through parser_options(). It is never freed and stays
// valid for the whole process.
GMimeParserOptions* g_options = nullptr;

// Collects what a GMime stream receives into a string.
class Sink {
 public:
  Sink() : stream_(g_mime_stream_mem_new()) {}
  ~Sink() { g_object_unref(stream_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  GMimeStream* stream() const { return stream_; }
  // Copies the bytes, since the array belongs to the stream and goes with it. The length is passed
  // along because content may contain zero bytes.
  std::string take() const {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream_));
    if (bytes == nullptr || bytes->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }

 private:
  GMimeStream* stream_;
};

bool plain_utf8_charset(std::string_view charset) {
  return core::ascii_iequals(charset, "utf-8") || core::ascii_iequals(charset, "utf8") ||
         core::ascii_iequals(charset, "us-ascii") || core::ascii_iequals(charset, "ascii");
}

// Converts with iconv; a byte it cannot read becomes U+FFFD and the conversion goes on.
std::optional<std::string> convert(std::string_view bytes, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[8192];
  // iconv's signature wants a non-const pointer, but it does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  bool flushing = false;
  // Each round converts at most one buffer and appends it before looking at the error, because
  // iconv may have written good output ahead of the byte it stopped at. Once the input is used up,
  // a last phase with null input makes iconv hand over anything it still holds back.
  for (;;) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                         : iconv(cd, &in, &in_left, &dst, &dst_left);
    int error = rc == static_cast<size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // A full buffer is no failure: in and in_left have already moved past what was converted, so
    // the next round resumes there.
    if (error == E2BIG) continue;
    // Skips a single byte and tries again. The bytes 41 FF 42, in a charset that has no FF, become
    // A, U+FFFD, B.
    if (error == EILSEQ && in_left > 0) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      continue;
    }
    if (error == EINVAL || (error != 0 && !flushing)) {
      // A cut-off sequence at the end (or anything else iconv refuses): one replacement.
      out += "\xEF\xBF\xBD";
      // Gives up the rest of the input so that the flush comes next; otherwise the same bytes
      // would fail again in every round.
      in_left = 0;
    }
    if (flushing) break;
    if (in_left == 0) flushing = true;
  }
  g_mime_iconv_close(cd);
  return out;
}

}  // namespace

void init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until g_options is complete.
  std::call_once(once, [] {
    g_mime_init();
    // GMime reports odd input through GLib's log; nothing here writes a log.
    g_log_set_handler("gmime", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      silent, nullptr);
    g_options = g_mime_parser_options_new();
    // Tried in this order. ISO-8859-1 accepts every byte, so placed first it would keep UTF-8 from
    // ever being chosen.
    const char* fallback[] = {"utf-8", "iso-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_options, fallback);
    g_mime_parser_options_set_address_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_rfc2047_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
  });
}

GMimeParserOptions* parser_options() {
  init();
  return g_options;
}

void Parsed::Unref::operator()(GMimeMessage* message) const { g_object_unref(message); }

std::optional<Parsed> Parsed::parse(std::string_view raw) {
  GMimeParserOptions* options = parser_options();
  // GMime refuses empty input; an empty message is a message without headers or body.
  if (raw.empty()) raw = "\r\n";
  // The stream takes a copy of the bytes, so the tree does not depend on raw after the parse.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, options);
  // The message is a reference of our own and keeps what it needs of the stream, so both helpers
  // can go, also when parsing failed.
  g_object_unref(parser);
  g_object_unref(stream);
  if (message == nullptr) return std::nullopt;
  Parsed parsed;
  parsed.message_.reset(message);
  return parsed;
}

// Borrowed from the message: the top-level part that holds its body.
GMimeObject* Parsed::root() const { return g_mime_message_get_mime_part(message_.get()); }

GMimeHeaderList* Parsed::headers() const { return g_mime_object_get_header_list(GMIME_OBJECT(message_.get())); }

std::optional<std::string> header(GMimeHeaderList* headers, std::string_view name) {
  if (headers == nullptr) return std::nullopt;
  int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = h != nullptr ? g_mime_header_get_name(h) : nullptr;
    if (header_name == nullptr || !core::ascii_iequals(header_name, name)) continue;
    const char* value = g_mime_header_get_value(h);
    // A header without a value gives an empty text, which keeps it distinct from a header that is
    // not there.
    return utf8_or_replacement(value != nullptr ? value : "");
  }
  return std::nullopt;
}

std::string media_type(GMimeObject* part) {
  GMimeContentType* type = part != nullptr ? g_mime_object_get_content_type(part) : nullptr;
  if (type == nullptr) return {};
  const char* media = g_mime_content_type_get_media_type(type);
  const char* sub = g_mime_content_type_get_media_subtype(type);
  if (media == nullptr || *media == '\0') return {};
  std::string text = media;
  // The slash is added even without a subtype, so the result may end in it.
  text += '/';
  if (sub != nullptr) text += sub;
  return utf8_or_replacement(core::ascii_lower(text));
}

std::optional<std::string> decoded_content(GMimeObject* part) {
  if (part == nullptr) return std::nullopt;
  Sink sink;
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    // A part without a content object counts as empty; absent is left for a null part or a failed
    // write.
    if (content == nullptr) return std::string();
    // Writing the wrapper undoes the transfer encoding, so base64 arrives in the sink as the
    // original bytes.
    if (g_mime_data_wrapper_write_to_stream(content, sink.stream()) < 0) return std::nullopt;
    return sink.take();
  }
  // An attached message or a multipart: its body as it stands, without its own headers.
  if (g_mime_object_write_content_to_stream(part, nullptr, sink.stream()) < 0) return std::nullopt;
  return sink.take();
}

std::optional<std::string> decoded_text(GMimeObject* part) {
  auto bytes = decoded_content(part);
  // This also catches a null part, so the charset lookup below never gets one.
  if (!bytes) return std::nullopt;
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  // These labels need no iconv. UTF-8 text wrongly labelled us-ascii therefore keeps its
  // characters instead of losing them to replacements.
  if (charset == nullptr || *charset == '\0' || plain_utf8_charset(charset)) return utf8_or_replacement(*bytes);
  if (auto text = convert(*bytes, charset)) return utf8_or_replacement(*text);
  return utf8_or_replacement(*bytes);  // a charset iconv does not know
}

std::string utf8_or_replacement(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    // On success pos stands after the character. On failure it is set to one byte past start, so
    // the loop always advances and each rejected byte gives one U+FFFD: 61 C3 62 becomes a,
    // U+FFFD, b.
    if (core::next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
      pos = start + 1;
    }
  }
  return out;
}

}  // namespace mail::mime
