/*
 * Builds an Outlook item as a tree of named streams and storages, then serialises that tree into
 * compound-file bytes in memory. The Prop makers encode values, message_storage lays out
 * properties, name mapping and attachments and calls itself for an embedded message, and write
 * passes the finished tree to libgsf. Property entries and their value streams have to agree, so
 * add_properties makes both in one pass.
 */
#include "support/msg_writer.hpp"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>

#include <cstdio>
#include <stdexcept>

#include "support/tnef_writer.hpp"

namespace msg_writer {

namespace {

// Walks the tree depth first. Each child is closed before its reference is dropped, and a storage
// is closed only after everything inside it has been written.
void write_into(GsfOutfile* out, const Storage& storage) {
  for (const auto& [name, bytes] : storage.streams) {
    GsfOutput* child = gsf_outfile_new_child(out, name.c_str(), FALSE);
    // An empty value skips the write, but the stream itself still exists in the file with length
    // zero.
    if (!bytes.empty()) gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  for (const auto& [name, sub] : storage.storages) {
    GsfOutput* child = gsf_outfile_new_child(out, name.c_str(), TRUE);
    write_into(GSF_OUTFILE(child), sub);
    gsf_output_close(child);
    g_object_unref(child);
  }
}

// The name carries id and type as four upper-case hexadecimal digits each: id 0x0037 with type
// 0x001F gives __substg1.0_0037001F.
std::string substg(std::uint16_t id, std::uint16_t type) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "__substg1.0_%04X%04X", static_cast<unsigned>(id), static_cast<unsigned>(type));
  return buffer;
}

// Types whose value is stored in a stream of its own; the values of other types sit inside the
// property entry.
bool variable(std::uint16_t type) { return type == 0x001E || type == 0x001F || type == 0x0102; }

// The property stream is `header` zero bytes followed by one 16-byte entry per property: type (2),
// id (2), flags (4) and an 8-byte value field. A reader finds the entries by the header size, so
// it must fit the kind of storage.
void add_properties(Storage& storage, const std::vector<Prop>& props, std::size_t header,
                    std::optional<std::string> raw) {
  std::string stream(header, '\0');
  for (const Prop& p : props) {
    stream += tnef_writer::le16(p.type) + tnef_writer::le16(p.id) + tnef_writer::le32(0x06);
    if (variable(p.type)) {
      // The value field holds the stream's byte count and four zero bytes. The count includes the
      // terminator added by text8 or unicode: text8 of "ab" is entered as 3.
      stream += tnef_writer::le32(static_cast<std::uint32_t>(p.value.size())) + tnef_writer::le32(0);
      storage.streams[substg(p.id, p.type)] = p.value;
    } else {
      std::string value = p.value;
      // Padding keeps each entry at 16 bytes: a long_value brings 4 bytes and gets 4 zeros. A
      // value longer than 8 bytes would be cut.
      value.resize(8, '\0');
      stream += value;
    }
  }
  // raw replaces only this stream; the value streams written in the loop stay as they are.
  storage.streams["__properties_version1.0"] = raw ? *raw : stream;
}

}  // namespace

std::string write(const Storage& root) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* file = gsf_outfile_msole_new(memory);
  write_into(file, root);
  // Closing the outfile completes the compound file in the memory output, so the bytes may be
  // fetched only after this.
  gsf_output_close(GSF_OUTPUT(file));
  g_object_unref(file);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  const gsf_off_t size = gsf_output_size(memory);
  // The bytes belong to the memory object, so they are copied before it is released.
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  g_object_unref(memory);  // closed with the file
  // A compound file begins with a 512-byte header, so anything shorter cannot be a finished file.
  if (out.size() < 512) throw std::runtime_error("msg_writer: compound file not written");
  return out;
}

Prop text8(std::uint16_t id, std::string_view bytes) { return Prop{id, 0x001E, std::string(bytes) + std::string(1, '\0')}; }
Prop unicode(std::uint16_t id, std::string_view utf8) {
  return Prop{id, 0x001F, tnef_writer::utf16le(utf8) + std::string(2, '\0')};
}
Prop binary(std::uint16_t id, std::string bytes) { return Prop{id, 0x0102, std::move(bytes)}; }
Prop long_value(std::uint16_t id, std::uint32_t value) { return Prop{id, 0x0003, tnef_writer::le32(value)}; }
Prop time_value(std::uint16_t id, std::uint64_t filetime) { return Prop{id, 0x0040, tnef_writer::le64(filetime)}; }

Storage message_storage(const Message& message, std::size_t header) {
  Storage storage;
  add_properties(storage, message.props, header, message.raw_properties);
  if (!message.names.empty()) {
    std::string guids, entries;
    std::vector<std::string> seen;
    for (const Named& n : message.names) {
      // Looks the GUID up among those already stored, so properties of the same set share one
      // 16-byte record in the GUID stream.
      std::size_t index = 0;
      while (index < seen.size() && seen[index] != n.guid) ++index;
      if (index == seen.size()) {
        seen.push_back(n.guid);
        guids += n.guid;
      }
      // Indexes below 3 are reserved by the format, so the first GUID in the stream is number 3,
      // the second 4.
      const auto guid_index = static_cast<std::uint16_t>(index + 3);
      // The GUID index sits above the lowest bit, which marks a string name: index 3 is written as
      // 6, or as 7 with string_name. The last field is the property's offset from 0x8000, so
      // 0x8003 gives 3; ids below 0x8000 do not belong in this list.
      entries += tnef_writer::le32(n.lid) +
                 tnef_writer::le16(static_cast<std::uint16_t>((guid_index << 1) | (n.string_name ? 1 : 0))) +
                 tnef_writer::le16(static_cast<std::uint16_t>(n.id - 0x8000));
    }
    Storage names;
    names.streams["__substg1.0_00020102"] = guids;
    names.streams["__substg1.0_00030102"] = entries;
    names.streams["__substg1.0_00040102"] = "";
    storage.storages["__nameid_version1.0"] = names;
  }
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    Storage att;
    add_properties(att, a.props, 8, std::nullopt);
    // Only the first embedded message is written. It goes through message_storage again, so it can
    // have attachments and names of its own.
    if (!a.embedded.empty()) att.storages["__substg1.0_3701000D"] = message_storage(a.embedded.front(), 24);
    // This uses the same storage name as an embedded message, so with both set the OLE object
    // replaces the message.
    if (a.ole_storage) {
      Storage ole;
      // The hexadecimal escape ends before the O, which is no hexadecimal digit, so the stream
      // name is the byte 1 followed by "Ole".
      ole.streams["\x01Ole"] = std::string(20, '\0');
      ole.streams["CONTENTS"] = "not a message";
      att.storages["__substg1.0_3701000D"] = ole;
    }
    char name[40];
    // Attachments are numbered from 0 in eight upper-case hexadecimal digits, so the eleventh ends
    // in #0000000A.
    std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", static_cast<unsigned>(i));
    storage.storages[name] = att;
  }
  return storage;
}

std::string write_msg(const Message& message) { return write(message_storage(message, 32)); }

Message meeting(std::string_view message_class, std::string_view subject) {
  Message m;
  m.props.push_back(unicode(0x001A, message_class));
  m.props.push_back(unicode(0x0037, subject));
  m.props.push_back(time_value(0x8000, tnef_writer::filetime(2024, 3, 15, 9, 0)));
  m.props.push_back(time_value(0x8001, tnef_writer::filetime(2024, 3, 15, 10, 0)));
  m.props.push_back(long_value(0x8002, 1));
  m.props.push_back(unicode(0x8003, "Raum 4"));
  m.props.push_back(binary(0x8004, std::string(16, '\x04') + std::string(40, '\x22')));
  // Every property from 0x8000 up needs its entry here under the same id, or a reader cannot tell
  // what it means.
  m.names = {Named{0x8000, tnef_writer::appointment_guid(), 0x820D},
             Named{0x8001, tnef_writer::appointment_guid(), 0x820E},
             Named{0x8002, tnef_writer::appointment_guid(), 0x8201},
             Named{0x8003, tnef_writer::appointment_guid(), 0x8208},
             Named{0x8004, tnef_writer::meeting_guid(), 0x0023}};
  return m;
}

}  // namespace msg_writer
