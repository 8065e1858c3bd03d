// The calendar scan of one message: the walk over the MIME tree, the choice of reader for each
// content, and calendar blocks in plain-text bodies.
#include "invitations/inspect.hpp"

#include <gmime/gmime.h>

#include <atomic>

#include "core/text.hpp"
#include "invitations/calendar_text.hpp"
#include "invitations/outlook_calendar.hpp"
#include "mime/mime.hpp"

namespace invitations {

namespace {

// Null selects mail::mime::decoded_content. The value is atomic, so it can be swapped while
// another thread scans, and each part loads it once.
std::atomic<testing::PartDecoder> g_decoder{nullptr};
std::atomic<bool> g_scan_enabled{true};

// Neither signature holds a zero byte, so the length taken from the literal is complete: 4 bytes
// here, 8 in the next.
constexpr std::string_view kTnefSignature = "\x78\x9F\x3E\x22";
constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::optional<std::string> parameter(GMimeObject* part, const char* name) {
  const char* value = g_mime_object_get_content_type_parameter(part, name);
  if (value == nullptr) return std::nullopt;
  return mail::mime::utf8_or_replacement(value);
}

// The disposition's filename wins over the content type's name parameter, which is asked only when
// the first one is absent. The result is raw; inspect_calendar_part cleans it before use.
std::string file_name(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  const char* name = disposition != nullptr ? g_mime_content_disposition_get_parameter(disposition, "filename") : nullptr;
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(part, "name");
  return name != nullptr ? mail::mime::utf8_or_replacement(name) : std::string();
}

// The body's length before transfer decoding.
std::uint64_t encoded_length(GMimeObject* part) {
  if (!GMIME_IS_PART(part)) return 0;  // an attached message: its serialised form is measured
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* stream = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (stream == nullptr) return 0;
  // A negative length, GMime's answer for an unknown one, counts as 0. Such a part passes the
  // early size check and is measured again once decoded.
  const gint64 length = g_mime_stream_length(stream);
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

// Decides before any decoding, so a rejected part costs neither memory nor a count in the state.
// Octet streams are let in whatever their name, because read_calendar_bytes can still recognise
// them by their first bytes.
bool is_candidate(const std::string& type, const std::string& name) {
  return core::starts_with(type, "text/") || type == "message/rfc822" || type == "application/octet-stream" ||
         is_calendar_type(type, name) || is_tnef_type(type, name) || is_outlook_msg_type(type, name) ||
         core::ends_with(core::ascii_lower(name), ".eml");
}

// Compares with the room left instead of adding first, since the sum could wrap. With total 5
// below UINT64_MAX and amount 10, 10 > 5 gives UINT64_MAX.
void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  total = amount > UINT64_MAX - total ? UINT64_MAX : total + amount;
}

// White space and UTF-8 byte-order marks are skipped in any order and number. i never passes
// text.size(), so substr cannot throw and the subtraction at the end cannot wrap.
bool starts_calendar(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    if (i < text.size() && (text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == ' ')) {
      ++i;
    } else if (text.substr(i, 3) == "\xEF\xBB\xBF") {
      i += 3;
    } else {
      break;
    }
  }
  constexpr std::string_view kBegin = "BEGIN:VCALENDAR";
  return text.size() - i >= kBegin.size() && core::ascii_iequals(text.substr(i, kBegin.size()), kBegin);
}

// BEGIN:VCALENDAR ... END:VCALENDAR blocks written into a plain-text body.
void scan_text_blocks(ScanState& state, std::string_view text, std::string_view source,
                      std::optional<std::string_view> method) {
  // Holds one block at a time. A second BEGIN inside an open block is kept as an ordinary line,
  // and a block still open at the end of the text is dropped.
  std::string block;
  bool collecting = false;
  std::size_t pos = 0;
  // A missing last LF makes lf the text size, so pos becomes size + 1 and the loop ends. For "A\n"
  // the second pass sees one empty line at pos 2 and then stops.
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r' && lf < text.size()) line.remove_suffix(1);
    pos = lf + 1;
    const std::string_view trimmed = core::trim_white_space(line);
    if (!collecting) {
      if (!core::ascii_iequals(trimmed, "BEGIN:VCALENDAR")) continue;
      collecting = true;
      block.clear();
    }
    // The line goes in untrimmed, because a leading space marks a folded continuation. The trimmed
    // form serves only to recognise BEGIN and END.
    block.append(line);
    block += '\n';
    if (core::ascii_iequals(trimmed, "END:VCALENDAR")) {
      collecting = false;
      if (block.size() <= kMaxCalendarBytes) parse_calendar_text(state, block, source, method);
    }
  }
}

}  // namespace

void inspect_calendar_part(ScanState& state, GMimeObject* part, std::string_view source, unsigned depth) {
  if (part == nullptr || !g_scan_enabled.load(std::memory_order_relaxed)) return;
  const std::string name = clean_file_name(file_name(part));
  const std::string label = child_label(source, name);

  if (GMIME_IS_MULTIPART(part)) {
    ++state.contents_seen;
    // The limits are inclusive: depth 8 and the 256th content are still read. Multiparts count as
    // contents although they add no bytes, so a tree of empty containers ends too, and the depth
    // test bounds the recursion.
    if (depth > kMaxDepth || state.contents_seen > kMaxContents || state.bytes_seen > kMaxBytesSeen) {
      push_warning(state, label, "Datei", kLimitMessage);
      return;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      inspect_calendar_part(state, g_mime_multipart_get_part(multipart, i), label, depth + 1);
    }
    return;
  }

  std::string type = mail::mime::media_type(part);
  // A part without a type is treated as plain text, which lets its body reach the search for
  // calendar blocks.
  if (type.empty()) type = "text/plain";
  if (!is_candidate(type, name)) return;
  // Checked on the encoded length, before the decoder allocates anything.
  if (encoded_length(part) > kMaxEncodedBytes) {
    push_warning(state, label, "Datei", kEncodedTooLarge);
    return;
  }
  const testing::PartDecoder decoder = g_decoder.load();
  // An attached message comes back serialised, so that it counts toward the bytes seen.
  std::optional<std::string> content = decoder != nullptr ? decoder(part) : mail::mime::decoded_content(part);
  if (!content) {
    push_warning(state, label, "Datei", kDecodeFailed);
    return;
  }
  // encoded_length gave 0 for an attached message, so its limit is applied here to the serialised
  // form.
  if (GMIME_IS_MESSAGE_PART(part) && content->size() > kMaxEncodedBytes) {
    push_warning(state, label, "Datei", kEncodedTooLarge);
    return;
  }
  // These two strings own the text that the views in the call below point to, so they must live
  // until it returns.
  const auto charset = parameter(part, "charset");
  const auto method = parameter(part, "method");
  read_calendar_bytes(state, *content, name, type, charset ? std::optional<std::string_view>(*charset) : std::nullopt,
                      method ? std::optional<std::string_view>(*method) : std::nullopt, label, depth);
}

void read_calendar_bytes(ScanState& state, std::string_view bytes, std::string_view file_name,
                         std::string_view content_type, std::optional<std::string_view> charset,
                         std::optional<std::string_view> method, std::string_view source, unsigned depth) {
  ++state.contents_seen;
  // Counted before the limits are tested, so refused content uses up the budget too. Once the
  // total is over kMaxBytesSeen, every later content of this message is refused.
  add_saturating(state.bytes_seen, bytes.size());
  if (bytes.size() > kMaxContentBytes || depth > kMaxDepth || state.contents_seen > kMaxContents ||
      state.bytes_seen > kMaxBytesSeen) {
    push_warning(state, source, "Datei", kLimitMessage);
    return;
  }
  // The binary containers are tested first, by type or by leading bytes, so a wrongly labelled one
  // is never decoded as text.
  if (is_tnef_type(content_type, file_name) || core::starts_with(bytes, kTnefSignature)) {
    outlook_calendar::read_tnef(state, bytes, source, depth);
    return;
  }
  if (is_outlook_msg_type(content_type, file_name) || core::starts_with(bytes, kCompoundSignature)) {
    outlook_calendar::read_msg(state, bytes, source, depth);
    return;
  }
  if (content_type == "message/rfc822" || core::ends_with(core::ascii_lower(file_name), ".eml")) {
    // GMime refuses empty input; the wrapper would read it as an empty message.
    auto parsed = bytes.empty() ? std::nullopt : mail::mime::Parsed::parse(bytes);
    if (!parsed) {
      push_warning(state, source, "EML", kAttachedMailUnreadable);
      return;
    }
    // The parsed mail owns the tree and must outlive this call. The same state is passed on, so
    // nested mails share the limits of the outer message.
    inspect_calendar_part(state, parsed->root(), source, depth + 1);
    return;
  }
  // Only 256 bytes are decoded for the test, not the whole content. A character cut at the end
  // does no harm, since just the start is compared; in UTF-16 they still hold 128 code units.
  if (is_calendar_type(content_type, file_name) || starts_calendar(decode_text(bytes.substr(0, 256), charset))) {
    if (bytes.size() > kMaxCalendarBytes) {
      push_warning(state, source, "Kalender", kCalendarTooLarge);
      return;
    }
    parse_calendar_text(state, decode_text(bytes, charset), source, method);
    return;
  }
  // Only text/plain is searched for embedded blocks. Content of another type that matched nothing
  // above ends here without an issue.
  if (content_type == "text/plain") scan_text_blocks(state, decode_text(bytes, charset), source, method);
}

namespace testing {
void set_part_decoder(PartDecoder decoder) { g_decoder.store(decoder); }
// Read only on entry to inspect_calendar_part; a direct call of read_calendar_bytes does not ask
// it.
void set_scan_enabled(bool enabled) { g_scan_enabled.store(enabled); }
}  // namespace testing

}  // namespace invitations
