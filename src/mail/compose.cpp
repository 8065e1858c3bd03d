/*
 * Builds a complete mail, as bytes with its envelope and Message-ID, from an account and the
 * page's JSON payload. Sender, recipients, reply references, body and attachments are checked
 * first, and a failed check returns an error before any GMime object exists. The payload then
 * decides between a plain message, a text and HTML pair, and a multipart/mixed one with
 * attachments. Headers and parts are put into one GMime message, which is written out with CRLF
 * line ends and, for the mixed form, measured against a size limit. Drafts run through the same
 * path with looser rules for recipients.
 */
#include "mail/compose.hpp"

#include <gmime/gmime.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "mime/media_type.hpp"
#include "mail/message.hpp"
#include "mime/mime.hpp"
#include "mail/recipients.hpp"

namespace mail {

namespace {

constexpr const char* kBadSender = "Ungültiger Absender.";
constexpr const char* kNoRecipient = "Bitte gib mindestens einen Empfänger an.";
constexpr const char* kBadRecipient = "Eine Empfängeradresse ist ungültig.";
constexpr const char* kBodyTooLong = "Die Nachricht ist zu lang.";
constexpr const char* kBadAttachments = "Ungültige Anhänge.";
constexpr const char* kNotBuilt = "Die Nachricht konnte nicht erstellt werden.";
constexpr const char* kHtmlTooLong = "Die formatierte Nachricht ist zu lang.";
constexpr const char* kHtmlNotBuilt = "Die formatierte Nachricht konnte nicht erstellt werden.";
constexpr const char* kTooManyAttachments = "Höchstens 20 Anhänge pro Nachricht.";
constexpr const char* kNoFileName = "Dateiname fehlt.";
constexpr const char* kBadFileName = "Ungültiger Dateiname.";
constexpr const char* kNoAttachmentData = "Anhangdaten fehlen.";
constexpr const char* kAttachmentsTooBig = "Anhänge dürfen zusammen höchstens 18 MB groß sein.";
constexpr const char* kAttachmentDamaged = "Anhang ist beschädigt.";
constexpr const char* kBadFileType = "Ungültiger Dateityp.";
constexpr const char* kMessageTooBig = "Die fertige Nachricht überschreitet 25 MB.";
constexpr const char* kDefaultType = "application/octet-stream";

// Gives back one GObject reference. An Owned pointer must therefore hold a reference of its own,
// not one borrowed from a GMime getter.
template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct FormatOptions {
  FormatOptions() : options(g_mime_format_options_new()) {
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  }
  ~FormatOptions() { g_mime_format_options_free(options); }
  // A copy would free the same options twice.
  FormatOptions(const FormatOptions&) = delete;
  FormatOptions& operator=(const FormatOptions&) = delete;
  GMimeFormatOptions* options;
};

using core::json::member;

// The member's text; a value of another type counts as absent.
std::optional<std::string_view> text_member(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* value = member(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the payload, so it is valid only while the payload lives unchanged.
  return std::string_view(value->get_ref<const std::string&>());
}

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Text parts carry CRLF line ends: a lone CR or LF becomes CRLF.
std::string with_crlf(std::string_view text) {
  std::string out;
  // Leaves room for about one added byte per 32 input bytes: 3200 bytes reserve 3302. Text with
  // more line ends still works, the string just grows.
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of an existing pair, so CRLF stays one line end instead of becoming two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The memory stream copies the bytes, so callers may pass a temporary. The part takes its own
// references to the wrapper and through it the stream, so both local owners can let go on return.
void set_content(GMimePart* part, std::string_view bytes) {
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // The default encoding says that these bytes are not yet encoded; the part's transfer encoding
  // is applied when the message is written.
  Owned<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// A text part from the raw UTF-8 bytes, declared as such: GMime's own text setter would pick a
// "best" charset and re-encode to Latin-1.
Owned<GMimeObject> text_part(const char* subtype, std::string_view utf8) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  set_content(GMIME_PART(part), with_crlf(utf8));
  g_mime_text_part_set_charset(part, "utf-8");
  // Must follow set_content, because GMime scans the content to choose. The 7-bit constraint means
  // that text with non-ASCII bytes is sent encoded.
  g_mime_part_set_content_encoding(GMIME_PART(part),
                                   g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  // Takes over the reference from creation, so nothing has to be released by hand.
  return Owned<GMimeObject>(GMIME_OBJECT(part));
}

// Does nothing when the list or the parameter is missing, so callers need not check.
void utf8_parameter(GMimeParamList* list, const char* name) {
  if (list == nullptr) return;
  if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) g_mime_param_set_charset(param, "utf-8");
}

// An attachment that has passed all checks, with its bytes already decoded from Base64.
struct Attachment {
  std::string name;
  MediaType type;
  std::string bytes;
};

Owned<GMimeObject> attachment_part(const Attachment& attachment) {
  GMimePart* part = g_mime_part_new_with_type(attachment.type.type.c_str(), attachment.type.subtype.c_str());
  GMimeContentType* content_type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  // Carries over parameters such as a charset from the given content type.
  for (const auto& [name, value] : attachment.type.parameters)
    g_mime_content_type_set_parameter(content_type, name.c_str(), value.c_str());
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // GMime writes the name to both the disposition's "filename" and the content type's "name",
  // which is why both lists get a charset below. Coming after the loop, it also replaces a "name"
  // given with the type.
  g_mime_part_set_filename(part, attachment.name.c_str());
  // Non-ASCII names as UTF-8 (RFC 2231), not in the "best" charset.
  utf8_parameter(g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(GMIME_OBJECT(part))),
                 "filename");
  utf8_parameter(g_mime_content_type_get_parameters(content_type), "name");
  set_content(part, attachment.bytes);
  // Base64 keeps the bytes exactly: no line-end conversion can touch them.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return Owned<GMimeObject>(GMIME_OBJECT(part));
}

// The container takes its own reference to each part, so those in the vector can be dropped on
// return. The order of the parts is kept and matters for "alternative".
Owned<GMimeObject> multipart(const char* subtype, std::vector<Owned<GMimeObject>> parts) {
  GMimeMultipart* container = g_mime_multipart_new_with_subtype(subtype);
  for (const auto& part : parts) g_mime_multipart_add(container, part.get());
  return Owned<GMimeObject>(GMIME_OBJECT(container));
}

std::optional<std::string> format(GMimeMessage* message) {
  FormatOptions options;
  Owned<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message), options.options, out.get()) < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return std::nullopt;
  // The array belongs to the stream, which is freed on return, so the bytes are copied out with
  // their length; they need not end in a zero.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// One address header; the list is filled first and handed over at once, since GMime rewrites the
// header on every single change.
void set_addresses(GMimeMessage* message, GMimeAddressType kind, const std::vector<Recipient>& recipients) {
  // No recipients means no header at all, rather than an empty one.
  if (recipients.empty()) return;
  Owned<InternetAddressList> list(internet_address_list_new());
  for (const auto& recipient : recipients) {
    Owned<InternetAddress> mailbox(internet_address_mailbox_new(recipient.name.c_str(), recipient.address.c_str()));
    internet_address_set_charset(mailbox.get(), "utf-8");
    internet_address_list_add(list.get(), mailbox.get());
  }
  // The message owns the list returned by the getter, so it is not wrapped in Owned.
  internet_address_list_append(g_mime_message_get_addresses(message, kind), list.get());
}

// Reads one recipient field into the envelope, in transmitted form.
core::Status recipients_of(std::string_view text, std::vector<Recipient>& out) {
  auto split = split_recipients(text);
  if (!split) return core::fail(kBadRecipient);
  for (auto& recipient : *split) {
    auto transmitted = transmit_address(recipient.address);
    if (!transmitted) return core::fail(kBadRecipient);
    recipient.address = std::move(*transmitted);
  }
  // Assigned last, so out is unchanged when one address of the field fails.
  out = std::move(*split);
  return core::ok();
}

// Refuses path separators of either kind, so the name cannot carry a folder. The limit counts
// bytes, so a name with umlauts may hold fewer characters than the number suggests.
bool valid_file_name(std::string_view name) {
  if (name.size() > kMaxAttachmentNameBytes || blank(name)) return false;
  if (core::has_control_character(name)) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// Checks every attachment in payload order; the first failure answers.
core::Result<std::vector<Attachment>> read_attachments(const nlohmann::json& list) {
  // The count is checked before anything is decoded.
  if (list.size() > kMaxAttachments) return core::fail(kTooManyAttachments);
  std::vector<Attachment> attachments;
  std::size_t total = 0;
  for (const auto& element : list) {
    auto name = text_member(element, "name");
    if (!name) return core::fail(kNoFileName);
    if (!valid_file_name(*name)) return core::fail(kBadFileName);
    auto base64 = text_member(element, "base64");
    if (!base64) return core::fail(kNoAttachmentData);
    // Checked on the encoded text, so an oversized attachment is refused before memory is spent on
    // decoding it.
    if (base64->size() > kMaxAttachmentBase64) return core::fail(kAttachmentsTooBig);
    auto bytes = core::crypto::base64_decode(*base64);
    if (!bytes) return core::fail(kAttachmentDamaged);
    total += bytes->size();
    // The limit is for the sum so far, so a list of small files can fail here at the one that
    // crosses it.
    if (total > kMaxAttachmentBytes) return core::fail(kAttachmentsTooBig);
    // A missing content type, or one that is no string, becomes the default type; a string that
    // does not parse is an error.
    auto type = parse_media_type(text_member(element, "contentType").value_or(kDefaultType));
    if (!type) return core::fail(kBadFileType);
    attachments.push_back({std::string(*name), std::move(*type), std::move(*bytes)});
  }
  return attachments;
}

// Cuts after the last "@", since a quoted local part may contain one too. With no "@" at all,
// rfind's npos plus 1 wraps to 0 and the whole text is returned.
std::string domain_of(std::string_view address) { return std::string(address.substr(address.rfind('@') + 1)); }

}  // namespace

core::Result<ComposedMessage> compose(const AccountConfig& account, MailOp operation,
                                      const core::json::Value& payload_value) {
  core::crypto::init();
  const nlohmann::json& payload = payload_value.get();
  // A draft may lack a recipient, but an address that is given must still be valid.
  const bool draft = operation == MailOp::draft;

  if (!is_valid_address(account.email)) return core::fail(kBadSender);
  auto sender = transmit_address(account.email);
  if (!sender) return core::fail(kBadSender);

  const std::string subject(text_member(payload, "subject").value_or(""));

  const std::string_view to = text_member(payload, "to").value_or("");
  const std::string_view cc = text_member(payload, "cc").value_or("");
  // Tests the To field alone: a message with just a Cc is refused unless it is a draft.
  if (!draft && blank(to)) return core::fail(kNoRecipient);
  std::vector<Recipient> to_list, cc_list;
  if (!blank(to)) {
    if (auto read = recipients_of(to, to_list); !read) return core::fail(read.error());
  }
  if (!blank(cc)) {
    if (auto read = recipients_of(cc, cc_list); !read) return core::fail(read.error());
  }

  std::optional<std::string> in_reply_to;
  if (auto text = text_member(payload, "inReplyTo")) {
    auto ids = conversation::message_ids(*text);
    // Of several ids the first is used; text without a recognisable id leaves the header out.
    if (!ids.empty()) in_reply_to = std::move(ids.front());
  }
  // The strings are joined with spaces and parsed once, so an element may hold several ids.
  // Elements that are no strings are skipped.
  std::string joined;
  if (const nlohmann::json* refs = member(payload, "references"); refs != nullptr && refs->is_array()) {
    for (const auto& element : *refs) {
      if (!element.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += element.get_ref<const std::string&>();
    }
  }
  std::vector<std::string> references = conversation::message_ids(joined);
  // Makes sure that the thread includes the mail being answered: references a, b with a reply to c
  // give a, b, c, while a reply to b leaves them unchanged.
  if (in_reply_to && std::find(references.begin(), references.end(), *in_reply_to) == references.end())
    references.push_back(*in_reply_to);

  const std::string_view body = text_member(payload, "body").value_or("");
  // Measured on the text as given, before line ends are widened to CRLF.
  if (body.size() > kMaxBodyBytes) return core::fail(kBodyTooLong);

  ComposedMessage composed;
  // A draft with no To address gets the account's own address as its single envelope recipient and
  // no envelope sender, so the recipient list is not empty. A Cc still appears in the header.
  if (draft && to_list.empty()) {
    composed.envelope.recipients.push_back(*sender);
  } else {
    composed.envelope.sender = *sender;
    for (const auto& r : to_list) composed.envelope.recipients.push_back(r.address);
    for (const auto& r : cc_list) composed.envelope.recipients.push_back(r.address);
  }

  const nlohmann::json* attachments_value = member(payload, "attachments");
  // Null is treated like a missing member; any other value that is no array is an error, not an
  // empty list.
  if (attachments_value != nullptr && !attachments_value->is_null() && !attachments_value->is_array())
    return core::fail(kBadAttachments);
  const bool has_attachments = attachments_value != nullptr && attachments_value->is_array() && !attachments_value->empty();
  const nlohmann::json* html_value = member(payload, "bodyHtml");
  const bool html_absent = html_value == nullptr || html_value->is_null();
  // A bodyHtml that is neither null nor a string makes both flags false. The form then stays
  // mixed, and the value itself is not used.
  const bool html_text = html_value != nullptr && html_value->is_string();

  enum class Form { plain, alternative, mixed };
  // Plain needs neither attachments nor HTML, alternative needs HTML text without attachments, and
  // whatever remains is mixed. The form also picks the error text and whether the final size is
  // checked.
  Form form = Form::mixed;
  std::vector<Attachment> attachments;
  if (!has_attachments && html_absent) {
    form = Form::plain;
  } else {
    // Comes before the attachments are read, so too much HTML is reported without decoding them.
    if (html_text && html_value->get_ref<const std::string&>().size() > kMaxHtmlBytes) return core::fail(kHtmlTooLong);
    if (!has_attachments && html_text) {
      form = Form::alternative;
    } else {
      auto read = read_attachments(has_attachments ? *attachments_value : nlohmann::json::array());
      if (!read) return core::fail(read.error());
      attachments = std::move(*read);
    }
  }

  // GMime must be set up before its first object is created below.
  mime::init();
  Owned<GMimeMessage> message(g_mime_message_new(FALSE));
  // Uses the transmitted form of the sender, the same one as in the envelope and the Message-ID.
  set_addresses(message.get(), GMIME_ADDRESS_TYPE_FROM, {Recipient{account.name, *sender}});
  g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
  set_addresses(message.get(), GMIME_ADDRESS_TYPE_TO, to_list);
  set_addresses(message.get(), GMIME_ADDRESS_TYPE_CC, cc_list);
  GMimeObject* headers = GMIME_OBJECT(message.get());
  if (in_reply_to) g_mime_object_append_header(headers, "In-Reply-To", in_reply_to->c_str(), nullptr);
  if (!references.empty()) {
    std::string value;
    for (const auto& id : references) value += (value.empty() ? "" : " ") + id;
    g_mime_object_append_header(headers, "References", value.c_str(), nullptr);
  }
  // GLib counts in seconds, hence the division. The local variant gives the Date header this
  // machine's zone offset. The result is null for a time that cannot be represented.
  GDateTime* now = g_date_time_new_from_unix_local(core::now_ms() / 1000);
  if (now == nullptr) return core::fail(form == Form::alternative ? kHtmlNotBuilt : kNotBuilt);
  g_mime_message_set_date(message.get(), now);
  // The message keeps its own reference to the date, so this one is released.
  g_date_time_unref(now);
  std::string uuid;
  try {
    // Throws when no random bytes are available; the exception is turned into an ordinary error
    // here and does not leave compose.
    uuid = core::crypto::random_uuid_v4();
  } catch (const std::exception&) {
    return core::fail(form == Form::alternative ? kHtmlNotBuilt : kNotBuilt);
  }
  // Set here and also returned, so the caller knows the id without parsing the bytes. The random
  // part makes it unique, and the domain is the sender's.
  composed.message_id = "<" + uuid + "@" + domain_of(*sender) + ">";
  g_mime_object_append_header(headers, "Message-ID", composed.message_id.c_str(), nullptr);

  Owned<GMimeObject> body_part = text_part("plain", body);
  if (form == Form::plain) {
    g_mime_message_set_mime_part(message.get(), body_part.get());
  } else {
    // With HTML and attachments the tree is mixed(alternative(plain, html), file, file); without
    // HTML the plain part stands directly in front of the files.
    std::vector<Owned<GMimeObject>> parts;
    if (html_text) {
      std::vector<Owned<GMimeObject>> alternatives;
      // Plain text goes first and HTML last, because mail readers show the last alternative they
      // can display.
      alternatives.push_back(std::move(body_part));
      alternatives.push_back(text_part("html", html_value->get_ref<const std::string&>()));
      parts.push_back(multipart("alternative", std::move(alternatives)));
    } else {
      parts.push_back(std::move(body_part));
    }
    if (form == Form::alternative) {
      // With no attachments the alternative part is itself the root, without a mixed container
      // around it.
      g_mime_message_set_mime_part(message.get(), parts.front().get());
    } else {
      for (const auto& attachment : attachments) parts.push_back(attachment_part(attachment));
      // The parts hold their own copies by now, so the decoded bytes are freed before the message
      // is written into yet another buffer.
      attachments.clear();
      Owned<GMimeObject> mixed = multipart("mixed", std::move(parts));
      g_mime_message_set_mime_part(message.get(), mixed.get());
    }
  }

  auto bytes = format(message.get());
  if (!bytes) return core::fail(form == Form::alternative ? kHtmlNotBuilt : kNotBuilt);
  // Checked on the finished bytes because Base64 adds about a third: 18 MB of files become more
  // than 24 MB. The other forms are bounded by the body and HTML limits alone.
  if (form == Form::mixed && bytes->size() > kMaxMixedMessageBytes) return core::fail(kMessageTooBig);
  composed.bytes = std::move(*bytes);
  return composed;
}

// Accepts the operation by name; whatever read_mail_op does not turn into draft follows the
// stricter rules for sending.
core::Result<ComposedMessage> compose(const AccountConfig& account, std::string_view operation,
                                      const core::json::Value& payload) {
  return compose(account, read_mail_op(operation), payload);
}

}  // namespace mail
