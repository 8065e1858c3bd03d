/*
 * Builds one mail record from the raw bytes of a message and renders it as JSON. read_message
 * parses the bytes, copies header fields and the plain body into a MailMessage, and stops there
 * for the preview form; the full form goes on to attachments, HTML body, calendar data and a hash.
 * The body walks skip whatever is_attachment_like accepts, and collect_attachment_parts gathers by
 * that same test, so a part is not shown both as text and as an attachment. GMime pointers passed
 * between the helpers are borrowed from the parsed message, while the finished record holds its
 * own strings.
 */
#include "mail/message.hpp"

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "invitations/inspect.hpp"
#include "mail/html_text.hpp"
#include "mime/mime.hpp"

namespace mail {

namespace {

using nlohmann::json;

// GMime stops nesting at about a thousand levels; this only keeps our own walks bounded.
constexpr unsigned kMaxDepth = 4096;

bool non_blank(std::string_view text) { return !core::trim_white_space(text).empty(); }

// Zero-pads to at least the given width and never cuts a longer number: 7 at width 2 gives "07",
// 2024 at width 2 stays "2024".
std::string pad(int value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// The sign is taken before dividing, because an offset of -1800 seconds has zero whole hours and
// would otherwise lose its minus. Example: 19800 seconds are 330 minutes, which gives "+05:30".
// Seconds beyond a whole minute are dropped.
std::string offset_text(std::int64_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  std::int64_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return std::string(1, sign) + pad(static_cast<int>(minutes / 60), 2) + ":" + pad(static_cast<int>(minutes % 60), 2);
}

std::string now_text() {
  using namespace std::chrono;
  const std::int64_t ms = core::now_ms();
  const sys_time<milliseconds> now{milliseconds(ms)};
  // Flooring to whole days splits the instant into a calendar date and the time since midnight
  // UTC.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  std::string text = pad(static_cast<int>(date.year()), 4) + "-" + pad(static_cast<int>(unsigned(date.month())), 2) +
                     "-" + pad(static_cast<int>(unsigned(date.day())), 2) + "T" +
                     pad(static_cast<int>(time.hours().count()), 2) + ":" +
                     pad(static_cast<int>(time.minutes().count()), 2) + ":" +
                     pad(static_cast<int>(time.seconds().count()), 2);
  // The fraction appears only when it is not zero, so the length of the text varies: 45 ms adds
  // ".045", an exact second adds nothing.
  if (time.subseconds().count() != 0) text += "." + pad(static_cast<int>(time.subseconds().count()), 3);
  return text + "+00:00";
}

// The sending time in the Date header's own offset, else now in UTC.
std::string date_text(GMimeHeaderList* headers) {
  auto value = mime::header(headers, "Date");
  GDateTime* date = value ? g_mime_utils_header_decode_date(value->c_str()) : nullptr;
  // A missing header and one GMime cannot decode end the same way. Such a message gets a new date
  // each time it is read.
  if (date == nullptr) return now_text();
  // GLib reports the offset in microseconds, and offset_text wants seconds.
  const std::int64_t offset = g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND;
  std::string text = pad(g_date_time_get_year(date), 4) + "-" + pad(g_date_time_get_month(date), 2) + "-" +
                     pad(g_date_time_get_day_of_month(date), 2) + "T" + pad(g_date_time_get_hour(date), 2) + ":" +
                     pad(g_date_time_get_minute(date), 2) + ":" + pad(g_date_time_get_second(date), 2) +
                     offset_text(offset);
  // The decoded date belongs to the caller, so it is released once its fields have been copied
  // into the text.
  g_date_time_unref(date);
  return text;
}

std::string text_or_empty(const char* text) { return text != nullptr ? mime::utf8_or_replacement(text) : std::string(); }

// Walks the headers by position so that the first of several equal names wins; the name is
// compared without regard to ASCII case. A null part or one without headers gives null.
GMimeHeader* first_header(GMimeObject* part, std::string_view name) {
  GMimeHeaderList* headers = part != nullptr ? g_mime_object_get_header_list(part) : nullptr;
  if (headers == nullptr) return nullptr;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = header != nullptr ? g_mime_header_get_name(header) : nullptr;
    if (header_name != nullptr && core::ascii_iequals(header_name, name)) return header;
  }
  return nullptr;
}

// The first Content-Disposition header, parsed; GMime itself keeps the last one.
struct Disposition {
  bool present = false;
  std::string type;                     // lower case
  std::optional<std::string> filename;  // present but empty stays empty
};

Disposition first_disposition(GMimeObject* part) {
  Disposition result;
  GMimeHeader* header = first_header(part, "Content-Disposition");
  if (header == nullptr) return result;
  const char* raw = g_mime_header_get_raw_value(header);
  // Parses the raw text of the chosen header instead of asking the part for its disposition, since
  // the part would answer with its last one. The parsed object is owned here and released below.
  GMimeContentDisposition* parsed = g_mime_content_disposition_parse(mime::parser_options(), raw != nullptr ? raw : "");
  if (parsed == nullptr) return result;
  result.present = true;
  result.type = core::ascii_lower(text_or_empty(g_mime_content_disposition_get_disposition(parsed)));
  // An empty filename parameter still sets the optional. That matters twice: it makes the part
  // attachment-like, and it keeps describe_attachment from looking for another name.
  if (const char* filename = g_mime_content_disposition_get_parameter(parsed, "filename")) {
    result.filename = mime::utf8_or_replacement(filename);
  }
  g_object_unref(parsed);
  return result;
}

std::optional<std::string> content_type_name(GMimeObject* part) {
  const char* name = g_mime_object_get_content_type_parameter(part, "name");
  if (name == nullptr) return std::nullopt;
  return mime::utf8_or_replacement(name);
}

// Gives the direct children as borrowed pointers. Anything that is not a multipart counts as a
// leaf, including an embedded message/rfc822, so the walks built on this do not enter forwarded
// mails.
std::vector<GMimeObject*> subparts(GMimeObject* part) {
  std::vector<GMimeObject*> parts;
  if (part == nullptr || !GMIME_IS_MULTIPART(part)) return parts;
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) parts.push_back(child);
  }
  return parts;
}

// Picks the one part of a multipart/related that carries the content; its siblings are resources
// such as inline images. The start parameter is compared with Content-ID exactly, angle brackets
// included, and without a match the first child is taken.
GMimeObject* related_root(GMimeObject* part) {
  auto children = subparts(part);
  if (children.empty()) return nullptr;
  if (const char* start = g_mime_object_get_content_type_parameter(part, "start")) {
    for (GMimeObject* child : children) {
      GMimeHeader* id = first_header(child, "Content-ID");
      const char* value = id != nullptr ? g_mime_header_get_value(id) : nullptr;
      if (value != nullptr && std::string_view(value) == start) return child;
    }
  }
  return children.front();
}

// Finds the readable text by falling back in steps: the part itself if it is text/plain, then all
// direct text/plain children joined by a blank line, then the first child that yields any text,
// and last HTML converted to text. The result is empty when nothing fits.
std::string plain_body(GMimeObject* part, unsigned depth) {
  if (part == nullptr || depth > kMaxDepth || is_attachment_like(part)) return {};
  const std::string type = mime::media_type(part);
  if (type == "multipart/related") return plain_body(related_root(part), depth + 1);
  if (type == "text/plain") return mime::decoded_text(part).value_or(std::string());
  const auto children = subparts(part);
  std::string joined;
  bool any = false;
  for (GMimeObject* child : children) {
    // Plain children are tried before all others, whatever their order, so an alternative with
    // HTML first still yields its plain version. In a mixed part with plain "A", an image and
    // plain "B" the result is "A", a blank line and "B".
    if (mime::media_type(child) != "text/plain") continue;
    std::string text = plain_body(child, depth + 1);
    // Blank pieces are skipped, and so are attachment-like text files, for which the recursive
    // call returns an empty string.
    if (!non_blank(text)) continue;
    if (any) joined += "\n\n";
    joined += text;
    any = true;
  }
  if (any) return joined;
  // Reached when no direct plain child had text. Here the first child with text wins and nothing
  // is joined, so a nested multipart or an HTML part supplies the whole body.
  for (GMimeObject* child : children) {
    std::string text = plain_body(child, depth + 1);
    if (non_blank(text)) return text;
  }
  // A text/html part has no children, so both loops above did nothing for it. An HTML child gets
  // here through the recursive call.
  if (type == "text/html") {
    auto html = mime::decoded_text(part);
    if (!html) return {};
    return html_text::to_plain(*html).value_or(std::string());
  }
  return {};
}

// Returns the first non-blank text/html in document order, following only the root of a
// multipart/related. A blank HTML part counts as absent, so the search moves on to the next
// sibling.
std::optional<std::string> html_body(GMimeObject* part, unsigned depth) {
  if (part == nullptr || depth > kMaxDepth || is_attachment_like(part)) return std::nullopt;
  const std::string type = mime::media_type(part);
  if (type == "text/html") {
    auto text = mime::decoded_text(part);
    if (!text || !non_blank(*text)) return std::nullopt;
    return text;
  }
  if (!core::starts_with(type, "multipart/")) return std::nullopt;
  if (type == "multipart/related") return html_body(related_root(part), depth + 1);
  for (GMimeObject* child : subparts(part)) {
    if (auto found = html_body(child, depth + 1)) return found;
  }
  return std::nullopt;
}

// Strict standard base64, counted as a stream: white space dropped, canonical padding, no
// stray bits. Absent on the first fault.
class Base64Counter {
 public:
  // The state survives between calls, so the input may be split anywhere, even inside a group of
  // four. Once a fault is found, every later call returns false.
  bool feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && ok_; ++i) step(static_cast<unsigned char>(data[i]));
    return ok_;
  }
  std::optional<std::uint64_t> finish() const {
    // A group left open is a fault: "TWE" without its "=" gives no count, while empty input gives
    // zero.
    if (!ok_ || quantum_ != 0) return std::nullopt;
    return count_;
  }

 private:
  static int value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }
  void step(unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return;
    // Padding that completes a group ends the data. Anything but white space after it is a fault,
    // so two encoded texts in a row are rejected.
    if (ended_) { ok_ = false; return; }
    if (c == '=') {
      // A group needs two data characters to hold a single byte, so "=" in first or second place
      // is a fault.
      if (quantum_ < 2) { ok_ = false; return; }
      if (padding_ == 0) {
        // The last data character may not carry bits beyond the decoded bytes.
        const int spare = quantum_ == 2 ? 0x0F : 0x03;
        // In "TQ==" the Q has the value 16, whose low four bits are zero, so it passes. "TR=="
        // fails because R is 17 and leaves a bit over. With three data characters the low two bits
        // are tested.
        if ((last_ & spare) != 0) { ok_ = false; return; }
        // Runs at the first "=" of a group only: two data characters add one byte, three add two.
        // The second "=" must not add again.
        count_ += static_cast<std::uint64_t>(quantum_ - 1);
      }
      ++padding_;
      if (++quantum_ == 4) { quantum_ = 0; ended_ = true; }
      return;
    }
    const int v = value(c);
    // Rejects characters outside the alphabet and also data after a "=" in the same group, as in
    // "TQ=A".
    if (v < 0 || padding_ > 0) { ok_ = false; return; }
    last_ = v;
    if (++quantum_ == 4) {
      quantum_ = 0;
      count_ += 3;
    }
  }

  std::uint64_t count_ = 0;
  int quantum_ = 0;  // characters of the current group of four
  int padding_ = 0;
  int last_ = 0;
  bool ended_ = false;
  bool ok_ = true;
};

// Decoded bytes written to a null stream; nothing is kept.
std::uint64_t counted(std::int64_t written, GMimeStream* sink) {
  // A failed write counts as size 0, even if part of the content had already reached the stream.
  if (written < 0) return 0;
  return GMIME_STREAM_NULL(sink)->written;
}

// Measures the decoded size without keeping the content. A failure gives 0, which a caller cannot
// tell from an empty attachment.
std::uint64_t attachment_size(GMimeObject* part) {
  // Multiparts and embedded messages have no single encoded content, so their size is that of the
  // content as GMime writes it out.
  if (!GMIME_IS_PART(part)) {
    GMimeStream* sink = g_mime_stream_null_new();
    std::uint64_t size = counted(g_mime_object_write_content_to_stream(part, nullptr, sink), sink);
    g_object_unref(sink);
    return size;
  }
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return 0;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return 0;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  // These encodings are measured by reading the stored stream directly. All but base64 leave the
  // bytes as they are, so their length is already the answer; base64 goes through the strict
  // counter.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_DEFAULT ||
      encoding == GMIME_CONTENT_ENCODING_7BIT || encoding == GMIME_CONTENT_ENCODING_8BIT ||
      encoding == GMIME_CONTENT_ENCODING_BINARY) {
    // The content stream has a shared read position that earlier decoding may have moved. Without
    // the rewind the count could miss the beginning.
    if (g_mime_stream_reset(stream) < 0) return 0;
    char scratch[8192];
    Base64Counter base64;
    std::uint64_t length = 0;
    for (;;) {
      const ssize_t n = g_mime_stream_read(stream, scratch, sizeof scratch);
      if (n < 0) return 0;
      if (n == 0) break;
      length += static_cast<std::uint64_t>(n);
      // Stops at the first base64 fault, so a damaged attachment is reported with size 0 and not
      // with a partial count.
      if (encoding == GMIME_CONTENT_ENCODING_BASE64 && !base64.feed(scratch, static_cast<std::size_t>(n))) return 0;
    }
    if (encoding != GMIME_CONTENT_ENCODING_BASE64) return length;
    return base64.finish().value_or(0);
  }
  // Quoted-printable and uuencode: GMime decodes into a stream that only counts.
  GMimeStream* sink = g_mime_stream_null_new();
  std::uint64_t size = counted(g_mime_data_wrapper_write_to_stream(content, sink), sink);
  g_object_unref(sink);
  return size;
}

// The id counts from 0 and the fallback name from 1, so the first unnamed attachment has id "0"
// and is called "Anhang-1".
MailAttachment describe_attachment(GMimeObject* part, std::size_t index) {
  MailAttachment attachment;
  attachment.id = std::to_string(index);
  // The tests ask whether a name is present, not whether it has characters. An empty filename is
  // therefore kept and hides both the Content-Type name and the numbered fallback.
  if (auto filename = first_disposition(part).filename) attachment.filename = std::move(*filename);
  else if (auto name = content_type_name(part)) attachment.filename = std::move(*name);
  else attachment.filename = "Anhang-" + std::to_string(index + 1);
  attachment.size = attachment_size(part);
  attachment.content_type = mime::media_type(part);
  return attachment;
}

// Reduces a header to its first acceptable id in normalised form. A header that is present but
// holds no such id becomes absent, which ends up as null in the JSON.
std::optional<std::string> first_id(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto ids = conversation::message_ids(*text);
  if (ids.empty()) return std::nullopt;
  return std::move(ids.front());
}

// Joins the values of every header with this name, in order, so ids spread over repeated headers
// are read as one list. The space keeps neighbouring values apart.
std::string all_values(GMimeHeaderList* headers, std::string_view name) {
  std::string joined;
  bool first = true;
  const int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = header != nullptr ? g_mime_header_get_name(header) : nullptr;
    if (header_name == nullptr || !core::ascii_iequals(header_name, name)) continue;
    if (!first) joined += ' ';
    joined += text_or_empty(g_mime_header_get_value(header));
    first = false;
  }
  return joined;
}

// Counts code points, not bytes, so the cut does not split a multi-byte character: "aäb" with a
// limit of 2 keeps three bytes, "aä". Where no code point can be read, the position moves on by
// one byte and that counts as one character.
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    if (!core::next_code_point(text, pos)) ++pos;
  }
  text.resize(pos);
  return text;
}

json address_json(const MailAddress& address) {
  return json{{"address", address.address}, {"name", address.name}};
}

json addresses_json(const std::vector<MailAddress>& addresses) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json list = json::array();
  for (const auto& address : addresses) list.push_back(address_json(address));
  return list;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// Decides for body and attachment list alike, so changing this rule moves parts from one to the
// other. An inline text part with a filename counts as an attachment, and so does one whose name
// is empty.
bool is_attachment_like(GMimeObject* part) {
  if (part == nullptr) return false;
  const Disposition disposition = first_disposition(part);
  if (disposition.type == "attachment" || disposition.filename) return true;
  return content_type_name(part).has_value();
}

std::vector<GMimeObject*> collect_attachment_parts(GMimeObject* part) {
  std::vector<GMimeObject*> found;
  if (part == nullptr) return found;
  // Depth first in document order, without recursion.
  std::vector<GMimeObject*> pending{part};
  while (!pending.empty()) {
    GMimeObject* next = pending.back();
    pending.pop_back();
    if (is_attachment_like(next)) {
      found.push_back(next);
      // The children of a match stay part of that one attachment and get no ids of their own.
      continue;
    }
    auto children = subparts(next);
    // The stack hands out its last entry first, so children are pushed in reverse: for A and B, B
    // goes in before A and A is visited first. Attachment ids depend on this order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
  return found;
}

std::vector<MailAddress> address_list(GMimeHeaderList* headers, std::string_view name) {
  std::vector<MailAddress> result;
  if (headers == nullptr) return result;
  const int count = g_mime_header_list_get_count(headers);
  GMimeHeader* header = nullptr;
  for (int i = 0; i < count && header == nullptr; ++i) {
    GMimeHeader* candidate = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = candidate != nullptr ? g_mime_header_get_name(candidate) : nullptr;
    if (header_name != nullptr && core::ascii_iequals(header_name, name)) header = candidate;
  }
  if (header == nullptr) return result;
  // The raw value: decoding first would let a decoded comma split a display name.
  const char* raw = g_mime_header_get_raw_value(header);
  std::string value;
  for (const char* c = raw != nullptr ? raw : ""; *c != '\0'; ++c) {
    // Dropping the line breaks turns a folded header into one line; the white space that began the
    // continuation line stays as separator.
    if (*c != '\r' && *c != '\n') value += *c;
  }
  InternetAddressList* list = internet_address_list_parse(mime::parser_options(), value.c_str());
  if (list == nullptr) return result;
  // The lambda receives itself as an argument because it cannot name itself while being defined.
  // Depth starts at 0, so groups are opened through eight levels, and a group nested deeper is
  // left out.
  const auto add_mailboxes = [&](InternetAddressList* from, auto& self, unsigned depth) -> void {
    const int length = internet_address_list_length(from);
    for (int i = 0; i < length; ++i) {
      InternetAddress* address = internet_address_list_get_address(from, i);
      if (address == nullptr) continue;
      if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        result.push_back({text_or_empty(internet_address_get_name(address)),
                          text_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
      } else if (INTERNET_ADDRESS_IS_GROUP(address) && depth < 8) {
        if (InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))) {
          self(members, self, depth + 1);
        }
      }
    }
  };
  add_mailboxes(list, add_mailboxes, 0);
  // The entries of the result are copies, so the parsed list can go before returning.
  g_object_unref(list);
  return result;
}

namespace conversation {

std::vector<std::string> message_ids(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t open = text.find('<');
  // The limit counts accepted ids only; rejected candidates do not use it up.
  while (open != std::string_view::npos && ids.size() < kMaxMessageIds) {
    const std::size_t start = open + 1;
    const std::size_t next_open = text.find('<', start);
    // Each "<" starts a new piece that ends before the next "<", so an unclosed id cannot swallow
    // the one after it. From "<a@b <c@d>" the first piece fails because of its space and "<c@d>"
    // is still found. A piece without ">" is judged whole.
    std::string_view piece = text.substr(start, next_open == std::string_view::npos ? std::string_view::npos : next_open - start);
    const std::size_t close = piece.find('>');
    std::string_view candidate = close == std::string_view::npos ? piece : piece.substr(0, close);
    bool accepted = !candidate.empty() && candidate.size() <= 998 && candidate.find('@') != std::string_view::npos;
    for (char c : candidate) {
      const auto byte = static_cast<unsigned char>(c);
      // Only visible ASCII passes, so white space, control characters and non-ASCII bytes each
      // discard the whole candidate.
      if (byte < 33 || byte > 126 || c == '"' || c == '<' || c == '>' || c == '\\') {
        accepted = false;
        break;
      }
    }
    if (accepted) {
      std::string id = "<" + std::string(candidate) + ">";
      bool seen = false;
      // A linear search is enough because the list is capped at kMaxMessageIds.
      for (const auto& known : ids) {
        if (known == id) { seen = true; break; }
      }
      if (!seen) ids.push_back(std::move(id));
    }
    open = next_open;
  }
  return ids;
}

}  // namespace conversation

core::Result<MailMessage> read_message(std::string_view raw, std::string_view id, std::string_view folder,
                                       bool read, bool starred, Form form) {
  auto parsed = mime::Parsed::parse(raw);
  if (!parsed) return core::fail(std::string(kUnreadableMessage));
  // Both pointers belong to the parsed message and are valid only while it lives, which is until
  // this function returns.
  GMimeHeaderList* headers = parsed->headers();
  GMimeObject* root = parsed->root();

  MailMessage message;
  message.id = mime::utf8_or_replacement(id);
  message.folder = mime::utf8_or_replacement(folder);
  message.read = read;
  message.starred = starred;
  message.form = form;
  message.date = date_text(headers);
  auto from = address_list(headers, "From");
  // Only the first sender is kept when From lists several; with none, both texts stay empty.
  if (!from.empty()) message.from = std::move(from.front());
  message.to = address_list(headers, "To");
  message.cc = address_list(headers, "Cc");
  message.reply_to = address_list(headers, "Reply-To");
  message.subject = mime::header(headers, "Subject").value_or(std::string());
  message.message_id = first_id(mime::header(headers, "Message-ID"));
  message.in_reply_to = first_id(mime::header(headers, "In-Reply-To"));
  message.references = conversation::message_ids(all_values(headers, "References"));

  std::string body = plain_body(root, 0);
  message.body = form == Form::Preview ? first_chars(std::move(body), kPreviewBodyChars) : std::move(body);
  // The preview leaves here, before the costly steps. The fields filled below keep their defaults,
  // and to_json relies on the form to leave three of them out.
  if (form == Form::Preview) return message;

  const auto parts = collect_attachment_parts(root);
  message.attachments.reserve(parts.size());
  // The position in this list becomes the attachment id, so whoever looks an attachment up later
  // must collect the parts in the same order.
  for (std::size_t i = 0; i < parts.size(); ++i) message.attachments.push_back(describe_attachment(parts[i], i));
  message.body_html = html_body(root, 0);

  invitations::ScanState scan;
  // The scan collects its findings in the state object, from which they are then moved into the
  // record.
  if (root != nullptr) invitations::inspect_calendar_part(scan, root, invitations::kMailContentSource, 0);
  json items = json::array();
  for (auto& item : scan.items) items.push_back(std::move(item.get()));
  json issues = json::array();
  for (auto& issue : scan.issues) issues.push_back(std::move(issue.get()));
  message.calendar = json{{"issues", std::move(issues)}, {"items", std::move(items)}};

  core::crypto::init();
  // The hash covers the raw bytes alone. Folder, id and the read and starred flags do not affect
  // it, so the same bytes give the same value wherever they are stored.
  message.stable_id = core::crypto::sha256_hex(raw);
  return message;
}

core::json::Value to_json(const MailMessage& message) {
  json attachments = json::array();
  for (const auto& attachment : message.attachments) {
    attachments.push_back(json{{"contentType", attachment.content_type},
                               {"filename", attachment.filename},
                               {"id", attachment.id},
                               {"size", attachment.size}});
  }
  json references = json::array();
  for (const auto& reference : message.references) references.push_back(reference);
  json record = {
      {"attachments", std::move(attachments)},
      {"body", message.body},
      {"cc", addresses_json(message.cc)},
      {"date", message.date},
      {"folder", message.folder},
      {"from", address_json(message.from)},
      {"id", message.id},
      {"inReplyTo", optional_text(message.in_reply_to)},
      {"messageId", optional_text(message.message_id)},
      {"read", message.read},
      {"references", std::move(references)},
      {"replyTo", addresses_json(message.reply_to)},
      {"starred", message.starred},
      {"subject", message.subject},
      {"to", addresses_json(message.to)},
  };
  // The form decides here, not the content: a full record without HTML still has bodyHtml, set to
  // null, while a preview lacks the key.
  if (message.form == Form::Full) {
    record["bodyHtml"] = optional_text(message.body_html);
    // A calendar value that is not an object is replaced by one with two empty lists, so readers
    // of the full form can count on both keys.
    record["calendar"] = message.calendar.get().is_object() ? message.calendar.get()
                                                             : json{{"issues", json::array()}, {"items", json::array()}};
    record["stableId"] = message.stable_id;
  }
  return core::json::Value(std::move(record));
}

core::Result<core::json::Value> message_to_json(std::string_view raw, std::string_view id, std::string_view folder,
                                                bool read, bool starred, bool full) {
  auto message = read_message(raw, id, folder, read, starred, full ? Form::Full : Form::Preview);
  // The error text is passed on unchanged, and no partial record is returned.
  if (!message) return core::fail(std::move(message.error()));
  return to_json(*message);
}

}  // namespace mail
