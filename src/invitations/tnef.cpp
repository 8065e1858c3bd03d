// Our TNEF reader ([MS-OXTNEF]): the stream's attributes and the MAPI property lists inside
// them, over one bounds-checked cursor. Debian's libytnef stops at unknown property types,
// mangles UTF-16 and trusts counts from the file, so it is not used.
#include <array>
#include <cstdio>
#include <optional>

#include "invitations/byte_cursor.hpp"
#include "invitations/outlook_calendar.hpp"

namespace outlook_calendar {

namespace {

constexpr const char* kUnreadable = "winmail.dat/TNEF erkannt, aber der Inhalt ist beschädigt oder nicht lesbar.";
constexpr const char* kPartial = "Die Outlook-Datei konnte nur teilweise gelesen werden (ungültiges Attribut oder Prüfsumme).";
constexpr const char* kMessagePropsPartial = "Ein Teil der Outlook-Termineigenschaften konnte nicht gelesen werden.";
constexpr const char* kAttachmentPropsPartial = "Ein eingebetteter Anhang konnte nur teilweise gelesen werden.";

constexpr std::uint32_t kSignature = 0x223E9F78;
// Limits the attributes read_tnef asks for; the header attributes that TnefStream::open consumes
// are not counted.
constexpr std::size_t kMaxAttributes = 4097;
// Bounds two different counts taken from the file: the properties in one list and the values of
// one property.
constexpr std::uint32_t kMaxPropertyCount = 4096;

constexpr std::uint8_t kLevelMessage = 0x01;
constexpr std::uint8_t kLevelAttachment = 0x02;

// Attribute ids (the type in the high word, the id in the low word).
constexpr std::uint32_t attMessageClass = 0x00078008;
constexpr std::uint32_t attOriginalMessageClass = 0x00070600;
constexpr std::uint32_t attSubject = 0x00018004;
constexpr std::uint32_t attMsgProps = 0x00069003;
constexpr std::uint32_t attAttachRendData = 0x00069002;
constexpr std::uint32_t attAttachData = 0x0006800F;
constexpr std::uint32_t attAttachTitle = 0x00018010;
constexpr std::uint32_t attAttachTransportFilename = 0x00069001;
constexpr std::uint32_t attAttachment = 0x00069005;
constexpr std::uint32_t attTnefVersion = 0x00089006;
constexpr std::uint32_t attOemCodepage = 0x00069007;

// Every attribute [MS-OXTNEF] defines; anything else ends the walk as an error.
constexpr std::array<std::uint32_t, 32> kKnownAttributes = {
    0x00060000, 0x00060001, 0x00060002, 0x00030006, 0x00030007, 0x00050008, 0x00040009,
    0x00008000, attSubject, 0x00038005, 0x00038006, 0x00068007, attMessageClass, 0x00018009,
    0x0001800A, 0x0001800B, 0x0002800C, 0x0004800D, attAttachData, attAttachTitle, 0x00068011,
    0x00038012, 0x00038013, 0x00038020, attAttachTransportFilename, attAttachRendData, attMsgProps,
    0x00069004, attAttachment, attTnefVersion, attOemCodepage, attOriginalMessageClass};

bool known_attribute(std::uint32_t id) {
  for (std::uint32_t known : kKnownAttributes) {
    if (known == id) return true;
  }
  return false;
}

// The data is a view into the stream's bytes and owns nothing, so those bytes must outlive every
// use of the attribute.
struct Attribute {
  std::uint8_t level = 0;
  std::uint32_t id = 0;
  std::string_view data;
};

// End means the stream stopped exactly between two attributes; a stream that stops inside one is
// an Error.
enum class Next { Attribute, End, Error };

// One attribute: level, id, length, data and the 16-bit sum of the data bytes.
Next read_attribute(ByteCursor& cursor, Attribute& out) {
  if (cursor.at_end()) return Next::End;
  const auto level = cursor.u8();
  const auto id = cursor.u32();
  const auto length = cursor.u32();
  if (!level || !id || !length) return Next::Error;
  // Checked before the length is used, so a cursor that has slipped out of step usually stops here
  // instead of reading a bogus block.
  if ((*level != kLevelMessage && *level != kLevelAttachment) || !known_attribute(*id)) return Next::Error;
  const auto data = cursor.take(*length);
  const auto checksum = cursor.u16();
  if (!data || !checksum) return Next::Error;
  std::uint16_t sum = 0;
  // The cast matters where char is signed: the bytes FF 02 must add up to 0x0101, while a signed
  // FF would count as -1 and give 0x0001. The sum wraps at 16 bits.
  for (char c : *data) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(c));
  if (sum != *checksum) return Next::Error;
  // The caller's attribute is written only after every check has passed, so a failed read leaves
  // its previous contents in place.
  out.level = *level;
  out.id = *id;
  out.data = *data;
  return Next::Attribute;
}

class TnefStream {
 public:
  // Checks the signature, the legacy key and the header attributes (version and OEM code page)
  // that open the stream.
  static std::optional<TnefStream> open(std::string_view bytes) {
    TnefStream stream(bytes);
    const auto signature = stream.cursor_.u32();
    if (!signature || *signature != kSignature || !stream.cursor_.u16()) return std::nullopt;
    // Up to two header attributes are accepted, in either order, and both may be absent.
    for (int i = 0; i < 2 && !stream.cursor_.at_end(); ++i) {
      // Looks at level and id on a copy of the cursor. An attribute that is not a header stays
      // unread, and next() returns it as the first one.
      ByteCursor ahead = stream.cursor_;
      const auto level = ahead.u8();
      const auto id = ahead.u32();
      if (!level || !id) return std::nullopt;  // a header cut off
      if (*id != attTnefVersion && *id != attOemCodepage) break;
      Attribute header;
      if (read_attribute(stream.cursor_, header) != Next::Attribute) return std::nullopt;
      if (header.id == attTnefVersion && header.data.size() != 4) return std::nullopt;
      if (header.id == attOemCodepage) {
        // Only the first four bytes give the code page; longer data is accepted and the rest
        // ignored.
        if (header.data.size() < 4) return std::nullopt;
        stream.code_page_ = le32(header.data);
      }
    }
    return stream;
  }

  std::uint32_t code_page() const { return code_page_; }
  Next next(Attribute& out) { return read_attribute(cursor_, out); }

 private:
  explicit TnefStream(std::string_view bytes) : cursor_(bytes) {}
  ByteCursor cursor_;
  // Stays in force when the stream carries no code page attribute.
  std::uint32_t code_page_ = 1252;
};

// Bytes one value of the type occupies in the stream. Type 0x0001 takes none, which differs from
// nullopt: an unlisted type has no known length, so the start of the next property cannot be found
// and parse_mapi_props gives up.
std::optional<std::size_t> fixed_size(std::uint16_t type) {
  switch (type) {
    case 0x0001:
      return 0;
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x000A:
    case 0x000B:
      return 4;
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040:
      return 8;
    case 0x0048:
      return 16;
    default:
      return std::nullopt;
  }
}

bool variable_size(std::uint16_t type) {
  return type == kTypeObject || type == kTypeString8 || type == kTypeUnicode || type == kTypeBinary;
}

// Bytes needed to reach the next multiple of four: length 5 gives 3, length 8 gives 0. The outer
// remainder turns a full 4 into 0.
std::size_t padding(std::size_t length) { return (4 - length % 4) % 4; }

// Builds the map key, for example 'p' and 0x3701 give "p3701". Four digits are a minimum; the
// longest result, a prefix and eight digits, still fits the buffer.
std::string hex_key(char prefix, std::uint32_t number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%04x", prefix, static_cast<unsigned>(number));
  return buffer;
}

std::string strip_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// Adds to the map without clearing it, replacing entries of the same key. On false, the properties
// read before the fault remain in the map, and read_tnef goes on to use them.
bool parse_mapi_props(std::string_view bytes, PropertyMap& map) {
  ByteCursor cursor(bytes);
  const auto count = cursor.u32();
  if (!count || *count > kMaxPropertyCount) return false;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto tag = cursor.u32();
    if (!tag) return false;
    // The low word of the tag is the type and the high word the id: 0x3701001F splits into id
    // 0x3701 and type 0x001F.
    const auto full_type = static_cast<std::uint16_t>(*tag & 0xFFFF);
    const auto id = static_cast<std::uint16_t>(*tag >> 16);
    // Stays empty for properties nobody asks for. Their bytes must still be consumed, or the next
    // tag would be read from the wrong place.
    std::optional<std::string> key;
    // Ids from 0x8000 up are followed by a GUID and a name. The key is built from those, since
    // such an id is only a number assigned within the file.
    if (id >= 0x8000) {
      const auto guid = cursor.take(16);
      const auto kind = cursor.u32();
      if (!guid || !kind) return false;
      if (*kind == 0) {
        const auto lid = cursor.u32();
        if (!lid) return false;
        if (*guid == meeting_guid()) key = hex_key('m', *lid);
        if (*guid == appointment_guid()) key = hex_key('a', *lid);
      } else if (*kind == 1) {
        // A property named by a string gets no key; its name is skipped together with the padding
        // to four bytes.
        const auto length = cursor.u32();
        if (!length || !cursor.skip(*length) || !cursor.skip(padding(*length))) return false;
      } else {
        return false;
      }
    } else {
      key = hex_key('p', id);
    }
    // Removes the multi-value flag: 0x101F becomes 0x001F, which is also the type stored in the
    // map.
    const auto type = static_cast<std::uint16_t>(full_type & ~0x1000);
    std::optional<std::string_view> first;
    // Variable-size types carry a value count even without the flag; a single fixed-size value
    // follows its tag directly.
    if ((full_type & 0x1000) != 0 || variable_size(type)) {
      const auto values = cursor.u32();
      if (!values || *values > kMaxPropertyCount) return false;
      for (std::uint32_t v = 0; v < *values; ++v) {
        std::optional<std::string_view> value;
        if (variable_size(type)) {
          const auto length = cursor.u32();
          if (!length) return false;
          value = cursor.take(*length);
          if (!value || !cursor.skip(padding(*length))) return false;
        } else {
          const auto size = fixed_size(type);
          if (!size) return false;
          value = cursor.take(*size);
          if (!value) return false;
        }
        // Only the first value is kept, but the loop runs over all of them to move the cursor.
        // With a count of zero, first stays empty and nothing is stored.
        if (v == 0) first = value;
      }
    } else {
      const auto size = fixed_size(type);
      if (!size) return false;
      first = cursor.take(*size);
      if (!first) return false;
    }
    // An unwanted or oversized value is dropped without failing the list. Kept values are copied,
    // so the map does not depend on the input bytes.
    if (key && first && is_kept_key(*key) && first->size() <= kMaxValueBytes) {
      map[*key] = PropertyValue{type, std::string(*first)};
    }
  }
  return true;
}

void read_tnef(invitations::ScanState& state, std::string_view bytes, std::string_view source, unsigned depth) {
  auto stream = TnefStream::open(bytes);
  if (!stream) {
    invitations::push_warning(state, source, "TNEF", kUnreadable);
    return;
  }
  const std::uint32_t code_page = stream->code_page();
  PropertyMap message;
  PropertyMap attachment;
  std::string message_class;
  std::string subject;
  Attribute attribute;
  for (std::size_t n = 0; n < kMaxAttributes; ++n) {
    const Next next = stream->next(attribute);
    if (next == Next::End) break;
    // A damaged attribute ends the walk, but what was collected before it is still handed on after
    // the loop.
    if (next == Next::Error) {
      invitations::push_warning(state, source, "TNEF", kPartial);
      break;
    }
    switch (attribute.id) {
      // Both attributes fill the same variable, so the later one in the stream wins.
      case attMessageClass:
      case attOriginalMessageClass:
        message_class = strip_nuls(decode_code_page(attribute.data, code_page));
        break;
      case attSubject:
        subject = strip_nuls(decode_code_page(attribute.data, code_page));
        break;
      case attMsgProps:
        if (!parse_mapi_props(attribute.data, message)) {
          invitations::push_warning(state, source, "TNEF", kMessagePropsPartial);
        }
        break;
      case attAttachRendData:
        // This attribute starts a new attachment, so the one collected so far is handed over
        // first. Without the clear, the next attachment would inherit its name or data.
        attachment_data(state, attachment, code_page, source, depth);
        attachment.clear();
        break;
      case attAttachData:
        // Uses the key parse_mapi_props would build for id 0x3701, so data from either source
        // lands in one entry.
        attachment["p3701"] = PropertyValue{kTypeBinary, std::string(attribute.data)};
        break;
      case attAttachTitle:
      case attAttachTransportFilename:
        attachment["p3707"] = PropertyValue{kTypeString8, std::string(attribute.data)};
        break;
      case attAttachment:
        if (!parse_mapi_props(attribute.data, attachment)) {
          invitations::push_warning(state, source, "TNEF", kAttachmentPropsPartial);
        }
        break;
      default:
        break;
    }
  }
  // No further start marker follows the last attachment, so it is handed over here.
  attachment_data(state, attachment, code_page, source, depth);
  meeting_from_msg(state, message, message_class, subject, code_page, source, "TNEF");
}

}  // namespace outlook_calendar
