/*
 * Serialises TNEF streams for tests from plain property and attribute values. The property helpers
 * encode a value to bytes, property_list packs the properties into the data of one attribute, and
 * attribute_bytes frames an attribute with its level, id, length and checksum. stream() puts the
 * file header before them. meeting_attributes and file_attachment assemble the usual sets. Count
 * and checksum can be overridden, so a test can also write streams that contradict themselves.
 */
#include "support/tnef_writer.hpp"

namespace tnef_writer {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The low half goes first at every width: 0x223E9F78 becomes the bytes 78 9F 3E 22.
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// Decodes UTF-8 by its lead byte without validating it; a sequence cut off at the end uses the
// bytes that are there.
std::string utf16le(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // Code points past 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      c -= 0x10000;
      out += le16(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out += le16(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out += le16(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// The length is passed because the bytes contain zeros, at which a plain C string would end.
std::string appointment_guid() { return std::string("\x02\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16); }
std::string meeting_guid() { return std::string("\x90\xDA\xD8\x6E\x0B\x45\x1B\x10\x98\xDA\x00\xAA\x00\x3F\x13\x05", 16); }
std::string other_guid() { return std::string("\x29\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16); }

// The value must already be encoded in the width of its type, as property_list adds no padding to
// fixed-width types.
Property fixed(std::uint16_t id, std::uint16_t type, std::string value) { return Property{type, id, {}, {}, {}, {std::move(value)}}; }
Property long_prop(std::uint16_t id, std::uint32_t value) { return fixed(id, 0x0003, le32(value)); }
// The terminating zero is part of the value and counts in its written length.
Property string8(std::uint16_t id, std::string_view text) {
  return Property{0x001E, id, {}, {}, {}, {std::string(text) + std::string(1, '\0')}};
}
Property unicode(std::uint16_t id, std::string_view utf8) {
  return Property{0x001F, id, {}, {}, {}, {utf16le(utf8) + std::string(2, '\0')}};
}
Property binary(std::uint16_t id, std::string bytes) { return Property{0x0102, id, {}, {}, {}, {std::move(bytes)}}; }
// Sixteen filler bytes precede the payload and count in its length, so the payload starts at
// offset 16 of the value.
Property object(std::uint16_t id, std::string bytes) {
  return Property{0x000D, id, {}, {}, {}, {std::string(16, '\x07') + std::move(bytes)}};
}
// Ids from 0x8000 up make property_list write the GUID and name as well. Each named helper has one
// fixed id, so a list using the same helper twice needs a new id on one of them.
Property named_long(std::string guid, std::uint32_t lid, std::uint32_t value) {
  return Property{0x0003, 0x8000, std::move(guid), lid, {}, {le32(value)}};
}
Property named_time(std::string guid, std::uint32_t lid, std::uint64_t time) {
  return Property{0x0040, 0x8001, std::move(guid), lid, {}, {le64(time)}};
}
Property named_binary(std::string guid, std::uint32_t lid, std::string bytes) {
  return Property{0x0102, 0x8002, std::move(guid), lid, {}, {std::move(bytes)}};
}
Property named_string8(std::string guid, std::uint32_t lid, std::string_view text) {
  return Property{0x001E, 0x8003, std::move(guid), lid, {}, {std::string(text) + std::string(1, '\0')}};
}
// Without a lid, property_list writes the name as text; its length includes the two zero bytes at
// the end.
Property string_named_long(std::string guid, std::string_view name, std::uint32_t value) {
  return Property{0x0003, 0x8004, std::move(guid), std::nullopt, utf16le(name) + std::string(2, '\0'), {le32(value)}};
}

namespace {
// Fills up to a multiple of four: 5 bytes become 8, while 4 or 0 stay as they are.
std::string padded(std::string bytes) {
  while (bytes.size() % 4 != 0) bytes += '\0';
  return bytes;
}
bool variable(std::uint16_t type) { return type == 0x000D || type == 0x001E || type == 0x001F || type == 0x0102; }
}  // namespace

std::string property_list(const std::vector<Property>& properties, std::optional<std::uint32_t> count_override) {
  std::string out = le32(count_override.value_or(static_cast<std::uint32_t>(properties.size())));
  for (const Property& p : properties) {
    // The type sits in the low half and the id in the high half: type 0x001E with id 0x0037 is
    // written as 1E 00 37 00.
    out += le32(static_cast<std::uint32_t>(p.type) | (static_cast<std::uint32_t>(p.id) << 16));
    if (p.id >= 0x8000) {
      out += p.guid;
      if (p.lid) {
        out += le32(0) + le32(*p.lid);
      } else {
        out += le32(1) + le32(static_cast<std::uint32_t>(p.name.size())) + padded(p.name);
      }
    }
    // 0x1000 marks a multi-valued type. Such types carry a value count, and so do variable-length
    // ones even with a single value.
    const auto base = static_cast<std::uint16_t>(p.type & ~0x1000);
    if ((p.type & 0x1000) != 0 || variable(base)) out += le32(static_cast<std::uint32_t>(p.values.size()));
    for (const std::string& v : p.values) {
      // The length excludes the padding: "Re" with its zero is written as length 3 followed by 4
      // bytes.
      if (variable(base)) out += le32(static_cast<std::uint32_t>(v.size()));
      out += variable(base) ? padded(v) : v;
    }
  }
  return out;
}

Attribute text_attribute(std::uint32_t id, std::string_view text, std::uint8_t level) {
  return Attribute{level, id, std::string(text) + std::string(1, '\0'), {}};
}

std::string attribute_bytes(const Attribute& a) {
  std::uint16_t sum = 0;
  // The checksum covers the data alone, modulo 65536. The cast matters where char is signed, as
  // bytes from 0x80 up would otherwise be subtracted.
  for (char c : a.data) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(c));
  return std::string(1, static_cast<char>(a.level)) + le32(a.id) + le32(static_cast<std::uint32_t>(a.data.size())) +
         a.data + le16(a.checksum.value_or(sum));
}

std::string stream(const std::vector<Attribute>& attributes, std::optional<std::uint32_t> code_page) {
  std::string out = le32(0x223E9F78) + le16(0x1234);
  out += attribute_bytes(Attribute{kMessage, attTnefVersion, le32(0x00010000), {}});
  // The code page goes before the caller's attributes, so a reader knows it before it meets their
  // text.
  if (code_page) out += attribute_bytes(Attribute{kMessage, attOemCodepage, le32(*code_page) + le32(0), {}});
  for (const Attribute& a : attributes) out += attribute_bytes(a);
  return out;
}

std::uint64_t filetime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  // Days since 1970-01-01 (H. Hinnant's days_from_civil).
  const int y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end, and grouped into eras of 400
  // years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 2025-07-01 July counts as month 4, so doy is 122, doe is 9253 and days comes to 20270.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  const long long seconds = days * 86400 + hour * 3600 + minute * 60;
  // Converts to 100-nanosecond steps since 1601. A time before 1970 wraps as unsigned, and adding
  // the offset wraps it back to the right value.
  return static_cast<std::uint64_t>(seconds) * 10'000'000ULL + 116'444'736'000'000'000ULL;
}

std::vector<Attribute> meeting_attributes(const Meeting& m) {
  std::vector<Property> props;
  props.push_back(string8(0x0037, m.subject));
  if (m.start) props.push_back(named_time(appointment_guid(), 0x820D, *m.start));
  if (m.end) {
    // The start time already uses the id 0x8001 of named_time, so the end gets its own; the
    // sequence below is likewise moved off 0x8000, which leaves that id to a named_long in extra.
    Property end = named_time(appointment_guid(), 0x820E, *m.end);
    end.id = 0x8005;
    props.push_back(end);
  }
  Property sequence = named_long(appointment_guid(), 0x8201, m.sequence);
  sequence.id = 0x8006;
  props.push_back(sequence);
  if (!m.global_id.empty()) props.push_back(named_binary(meeting_guid(), 0x0023, m.global_id));
  for (const Property& p : m.extra) props.push_back(p);
  std::vector<Attribute> out;
  out.push_back(text_attribute(attMessageClass, m.message_class));
  out.push_back(text_attribute(attSubject, m.subject));
  out.push_back(Attribute{kMessage, attMsgProps, property_list(props), {}});
  // Attachment attributes follow all message attributes, each attachment's group kept together and
  // in order.
  for (const auto& attachment : m.attachments) out.insert(out.end(), attachment.begin(), attachment.end());
  return out;
}

std::string meeting_stream(const Meeting& m) { return stream(meeting_attributes(m), m.code_page); }

std::vector<Attribute> file_attachment(std::string_view title, std::string data) {
  // The rendering attribute comes first because in TNEF it opens a new attachment; the title and
  // data after it belong to that one. The data gets no terminating zero, unlike the title.
  return {Attribute{kAttachment, attAttachRendData, std::string(14, '\0'), {}},
          text_attribute(attAttachTitle, title, kAttachment),
          Attribute{kAttachment, attAttachData, std::move(data), {}}};
}

}  // namespace tnef_writer
