#pragma once
// Writes winmail.dat (TNEF) streams by hand for the tests: signature, key, attributes with
// their checksums, and the MAPI property lists of attMsgProps and attAttachment. Nothing is
// checked here, so that broken streams can be written as easily as sound ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tnef_writer {

inline constexpr std::uint8_t kMessage = 0x01;
inline constexpr std::uint8_t kAttachment = 0x02;

inline constexpr std::uint32_t attMessageClass = 0x00078008;
inline constexpr std::uint32_t attOriginalMessageClass = 0x00070600;
inline constexpr std::uint32_t attSubject = 0x00018004;
inline constexpr std::uint32_t attMsgProps = 0x00069003;
inline constexpr std::uint32_t attAttachRendData = 0x00069002;
inline constexpr std::uint32_t attAttachData = 0x0006800F;
inline constexpr std::uint32_t attAttachTitle = 0x00018010;
inline constexpr std::uint32_t attAttachTransportFilename = 0x00069001;
inline constexpr std::uint32_t attAttachment = 0x00069005;
inline constexpr std::uint32_t attTnefVersion = 0x00089006;
inline constexpr std::uint32_t attOemCodepage = 0x00069007;
inline constexpr std::uint32_t attPriority = 0x0004800D;

// GUIDs in file byte order.
std::string appointment_guid();
std::string meeting_guid();
std::string other_guid();

// One MAPI property of a list.
struct Property {
  std::uint16_t type = 0;  // with 0x1000 for multi-valued
  std::uint16_t id = 0;    // 0x8000 and up: named (guid, then lid or name)
  std::string guid;
  std::optional<std::uint32_t> lid;  // numeric name; else `name` (UTF-16LE bytes) is a string name
  std::string name;
  std::vector<std::string> values;  // value bytes; padding is added by the writer
};

Property fixed(std::uint16_t id, std::uint16_t type, std::string value);
Property long_prop(std::uint16_t id, std::uint32_t value);
Property string8(std::uint16_t id, std::string_view text);   // 0x001E with its NUL
Property unicode(std::uint16_t id, std::string_view utf8);   // 0x001F, UTF-16LE with its NUL
Property binary(std::uint16_t id, std::string bytes);        // 0x0102
Property object(std::uint16_t id, std::string bytes);        // 0x000D: the 16-byte IID and `bytes`
Property named_long(std::string guid, std::uint32_t lid, std::uint32_t value);
Property named_time(std::string guid, std::uint32_t lid, std::uint64_t filetime);
Property named_binary(std::string guid, std::uint32_t lid, std::string bytes);
Property named_string8(std::string guid, std::uint32_t lid, std::string_view text);
Property string_named_long(std::string guid, std::string_view name, std::uint32_t value);

// The list: count (or `count_override`), then each property.
std::string property_list(const std::vector<Property>& properties, std::optional<std::uint32_t> count_override = {});

struct Attribute {
  std::uint8_t level = kMessage;
  std::uint32_t id = 0;
  std::string data;
  std::optional<std::uint16_t> checksum;  // a wrong one when set
};

Attribute text_attribute(std::uint32_t id, std::string_view text, std::uint8_t level = kMessage);  // with its NUL

// Signature, key, attTnefVersion, attOemCodepage (when `code_page` is set) and the attributes.
std::string stream(const std::vector<Attribute>& attributes, std::optional<std::uint32_t> code_page = 1252);
std::string attribute_bytes(const Attribute& attribute);

// FILETIME of a UTC time.
std::uint64_t filetime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute);
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::string utf16le(std::string_view utf8);

// A meeting as Outlook sends it: class, subject, start, end, sequence, a clean global object id,
// and further message properties and attachments (each a list of attributes of its own).
struct Meeting {
  std::string message_class = "IPM.Schedule.Meeting.Request";
  std::string subject = "Besprechung";
  std::optional<std::uint64_t> start = filetime(2024, 3, 15, 9, 0);
  std::optional<std::uint64_t> end = filetime(2024, 3, 15, 10, 0);
  std::uint32_t sequence = 0;
  std::string global_id = std::string("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16) +
                          std::string(40, '\x11');
  std::vector<Property> extra;
  std::vector<std::vector<Attribute>> attachments;
  std::uint32_t code_page = 1252;
};
std::vector<Attribute> meeting_attributes(const Meeting& meeting);
std::string meeting_stream(const Meeting& meeting);

// The attributes of one attachment: rendering data, title, data.
std::vector<Attribute> file_attachment(std::string_view title, std::string data);

}  // namespace tnef_writer
