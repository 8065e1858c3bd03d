#pragma once
// Writes Outlook item files (.msg) for the tests with libgsf's compound-file writer: message,
// attachment and embedded-message storages, property streams with their header sizes,
// __substg1.0_ value streams and the __nameid_version1.0 mapping.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msg_writer {

// A compound file's content: streams and storages by name.
struct Storage {
  std::map<std::string, std::string> streams;
  std::map<std::string, Storage> storages;
};
std::string write(const Storage& root);

struct Prop {
  std::uint16_t id = 0;  // 0x8000 and up: named, mapped by Message::names
  std::uint16_t type = 0;
  std::string value;  // 8 bytes (padded) for fixed types; the stream for 0x001E, 0x001F, 0x0102
};
Prop text8(std::uint16_t id, std::string_view bytes);  // as given, with a NUL
Prop unicode(std::uint16_t id, std::string_view utf8);  // UTF-16LE with a NUL
Prop binary(std::uint16_t id, std::string bytes);
Prop long_value(std::uint16_t id, std::uint32_t value);
Prop time_value(std::uint16_t id, std::uint64_t filetime);

struct Named {
  std::uint16_t id = 0;  // 0x8000 + property index
  std::string guid;      // 16 bytes
  std::uint32_t lid = 0;
  bool string_name = false;
};

struct Message;
struct Attachment {
  std::vector<Prop> props;
  std::vector<Message> embedded;  // at most one: an embedded message
  bool ole_storage = false;       // a __substg1.0_3701000D storage holding an OLE object
};
struct Message {
  std::vector<Prop> props;
  std::vector<Named> names;  // written as this storage's __nameid_version1.0 when not empty
  std::vector<Attachment> attachments;
  std::optional<std::string> raw_properties;  // replaces the property stream
};

// The storage of a message; `header` is 32 for the file's root, 24 for an embedded message.
Storage message_storage(const Message& message, std::size_t header);
std::string write_msg(const Message& message);

// A meeting request with start, end, sequence, location and a clean global object id, its
// named properties mapped in its own __nameid_version1.0.
Message meeting(std::string_view message_class, std::string_view subject);

}  // namespace msg_writer
