// Outlook item files ([MS-OXMSG]): a compound file read with libgsf. The structure checks are
// libgsf's; the property streams, the named-property map and every length in them are read by
// our own code over a bounds-checked cursor.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "invitations/byte_cursor.hpp"
#include "invitations/outlook_calendar.hpp"

namespace outlook_calendar {

namespace {

constexpr const char* kUnreadable = "Outlook-Datei erkannt, aber der MSG-Inhalt ist beschädigt oder nicht lesbar.";
constexpr const char* kPartial = "Die MSG-Datei konnte nur teilweise gelesen werden.";
constexpr const char* kTooDeep = "Weitere verschachtelte Outlook-Dateien vorhanden; die Prüfung wurde begrenzt.";

constexpr std::string_view kPropertiesStream = "__properties_version1.0";
constexpr std::string_view kNameIdStorage = "__nameid_version1.0";
constexpr std::string_view kGuidStream = "__substg1.0_00020102";
constexpr std::string_view kEntryStream = "__substg1.0_00030102";
constexpr std::string_view kAttachmentPrefix = "__attach_version1.0_";
constexpr std::string_view kEmbeddedMessage = "__substg1.0_3701000D";

constexpr std::size_t kMaxPropertyStream = 65'536;
constexpr std::size_t kMaxEntryStream = 32'768;
constexpr std::size_t kMaxAttachments = 256;
constexpr std::size_t kMaxStream = 8'000'000;

void silent(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libgsf reports odd files through GLib's log, partly without a log domain (its generic child
// lookup); nothing in this program writes a log, so those messages go nowhere.
void silence_libgsf() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libgsf", "libgsf:msole", "libgsf:open_pkg", "libgsf:zip", "libgsf:tar"}) {
      g_log_set_handler(domain, levels, silent, nullptr);
    }
    g_log_set_handler(nullptr, levels, silent, nullptr);
  });
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using InputPtr = std::unique_ptr<GsfInput, Unref>;

struct Named {
  std::string guid;
  std::uint32_t lid = 0;
};
using NameMap = std::map<std::uint16_t, Named>;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_storage(GsfInput* input) { return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0; }

// A direct child by name; compound-file names compare without regard to case, and libgsf's own
// lookup does not, so the children are listed and compared in upper case.
InputPtr child(GsfInfile* storage, std::string_view name) {
  const int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; ++i) {
    const char* child_name = gsf_infile_name_by_index(storage, i);
    if (child_name != nullptr && core::ascii_iequals(child_name, name)) {
      return InputPtr(gsf_infile_child_by_index(storage, i));
    }
  }
  return nullptr;
}

// Empty bytes for a missing child or one that is no stream; none for a stream over the cap or
// one that cannot be read.
std::optional<std::string> read_stream(GsfInfile* storage, std::string_view name) {
  InputPtr input = child(storage, name);
  if (!input || is_storage(input.get())) return std::string();
  const gsf_off_t size = gsf_input_size(input.get());
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxStream) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 &&
      gsf_input_read(input.get(), static_cast<size_t>(size), reinterpret_cast<guint8*>(bytes.data())) == nullptr) {
    return std::nullopt;
  }
  return bytes;
}

bool has_stream(GsfInfile* storage, std::string_view name) {
  InputPtr input = child(storage, name);
  return input && !is_storage(input.get());
}

std::string hex_key(char prefix, std::uint32_t number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%04x", prefix, static_cast<unsigned>(number));
  return buffer;
}

std::string substg_name(std::uint16_t id, std::uint16_t type) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "__substg1.0_%04X%04X", static_cast<unsigned>(id), static_cast<unsigned>(type));
  return buffer;
}

// The storage's named-property map; none when it is malformed.
std::optional<NameMap> read_name_map(GsfInfile* storage) {
  NameMap map;
  InputPtr nameid = child(storage, kNameIdStorage);
  if (!nameid || !is_storage(nameid.get())) return map;
  GsfInfile* names = GSF_INFILE(nameid.get());
  const auto guids = read_stream(names, kGuidStream);
  const auto entries = read_stream(names, kEntryStream);
  if (!guids || !entries) return std::nullopt;
  if (entries->size() % 8 != 0 || entries->size() > kMaxEntryStream) return std::nullopt;
  const std::string_view all(*entries);
  for (std::size_t at = 0; at < all.size(); at += 8) {
    const std::string_view entry = all.substr(at, 8);
    const std::uint32_t lid = le32(entry);
    const std::uint16_t index_and_kind = le16(entry.substr(4));
    const std::uint16_t property_index = le16(entry.substr(6));
    const std::size_t guid_index = index_and_kind >> 1;
    if ((index_and_kind & 1) != 0 || guid_index < 3 || guids->size() < (guid_index - 2) * 16) continue;
    if (property_index >= 0x8000) return std::nullopt;
    map[static_cast<std::uint16_t>(0x8000 + property_index)] = Named{guids->substr((guid_index - 3) * 16, 16), lid};
  }
  return map;
}

std::optional<PropertyMap> read_properties(GsfInfile* storage, std::size_t header, const NameMap& names) {
  const auto stream = read_stream(storage, kPropertiesStream);
  if (!stream || stream->size() < header || (stream->size() - header) % 16 != 0 || stream->size() > kMaxPropertyStream) {
    return std::nullopt;
  }
  PropertyMap map;
  const std::string_view all(*stream);
  for (std::size_t at = header; at < all.size(); at += 16) {
    const std::string_view entry = all.substr(at, 16);
    const std::uint16_t type = le16(entry);
    const std::uint16_t id = le16(entry.substr(2));
    std::string key;
    if (id < 0x8000) {
      key = hex_key('p', id);
    } else {
      auto named = names.find(id);
      if (named == names.end()) continue;
      if (named->second.guid == appointment_guid()) {
        key = hex_key('a', named->second.lid);
      } else if (named->second.guid == meeting_guid()) {
        key = hex_key('m', named->second.lid);
      } else {
        continue;
      }
    }
    if (!is_kept_key(key)) continue;
    PropertyValue value{type, {}};
    if (type == kTypeString8 || type == kTypeUnicode || type == kTypeBinary) {
      auto bytes = read_stream(storage, substg_name(id, type));
      if (!bytes) return std::nullopt;
      value.bytes = std::move(*bytes);
    } else {
      value.bytes.assign(entry.substr(8, 8));
    }
    auto existing = map.find(key);
    if (existing != map.end() && existing->second.type == kTypeUnicode && type == kTypeString8) continue;
    map[key] = std::move(value);
  }
  return map;
}

struct AttachmentStorage {
  std::size_t length;  // in characters
  std::string upper_name;
  InputPtr storage;
};

// The attachment storages in directory order; none when the storage cannot be listed.
std::optional<std::vector<AttachmentStorage>> attachments(GsfInfile* storage) {
  const int count = gsf_infile_num_children(storage);
  if (count < 0) return std::nullopt;
  std::vector<AttachmentStorage> found;
  for (int i = 0; i < count; ++i) {
    const char* name = gsf_infile_name_by_index(storage, i);
    if (name == nullptr || std::strlen(name) < kAttachmentPrefix.size() ||
        !core::ascii_iequals(std::string_view(name, kAttachmentPrefix.size()), kAttachmentPrefix)) {
      continue;
    }
    InputPtr input(gsf_infile_child_by_index(storage, i));
    if (!input) return std::nullopt;
    if (is_storage(input.get())) found.push_back({core::count_code_points(name), upper(name), std::move(input)});
  }
  // Compound-file directory order: shorter names first, equal lengths compared in upper case.
  std::sort(found.begin(), found.end(), [](const AttachmentStorage& a, const AttachmentStorage& b) {
    return a.length != b.length ? a.length < b.length : a.upper_name < b.upper_name;
  });
  return found;
}

// One message storage and its attachments; true when a part of it could not be read.
bool read_storage(invitations::ScanState& state, GsfInfile* storage, bool root, const NameMap& parent_names,
                  std::string_view source, unsigned depth) {
  if (depth > invitations::kMaxDepth) {
    invitations::push_warning(state, source, "MSG", kTooDeep);
    return false;
  }
  const auto own_names = read_name_map(storage);
  if (!own_names) return true;
  const NameMap& names = own_names->empty() ? parent_names : *own_names;
  const auto properties = read_properties(storage, root ? 32 : 24, names);
  if (!properties) return true;
  std::uint32_t code_page = number_property(*properties, "p3ffd");
  if (code_page == 0) code_page = 1252;
  meeting_from_msg(state, *properties, "", "", code_page, source, "MSG");

  const auto listed = attachments(storage);
  if (!listed || listed->size() > kMaxAttachments) return true;
  for (const AttachmentStorage& listed_attachment : *listed) {
    GsfInfile* attachment = GSF_INFILE(listed_attachment.storage.get());
    const auto attachment_properties = read_properties(attachment, 8, names);
    if (!attachment_properties) return true;
    std::string file_name = text_property(*attachment_properties, "p3707", code_page);
    if (file_name.empty()) file_name = text_property(*attachment_properties, "p3704", code_page);
    const std::string label = attachment_label(source, file_name);
    InputPtr embedded = child(attachment, kEmbeddedMessage);
    if (embedded && is_storage(embedded.get())) {
      GsfInfile* message = GSF_INFILE(embedded.get());
      // The same storage holds OLE objects (attach method 6); only a message has properties.
      if (number_property(*attachment_properties, "p3705") != 5 && !has_stream(message, kPropertiesStream)) continue;
      if (read_storage(state, message, false, names, label, depth + 1)) return true;
      continue;
    }
    auto data = attachment_properties->find("p3701");
    if (data == attachment_properties->end()) continue;
    invitations::read_calendar_bytes(state, data->second.bytes, invitations::clean_file_name(file_name),
                                     text_property(*attachment_properties, "p370e", code_page), std::nullopt,
                                     std::nullopt, label, depth + 1);
  }
  return false;
}

// libgsf keeps siblings of the root directory entry, which a sound file never has, nowhere and
// never frees them: such a file is refused before libgsf sees it.
bool root_has_siblings(std::string_view bytes) {
  if (bytes.size() < 512) return false;
  const std::uint16_t shift = le16(bytes.substr(0x1E));
  if (shift < 7 || shift > 16) return false;  // libgsf's own checks refuse it
  const std::uint64_t sector = le32(bytes.substr(0x30));
  const std::uint64_t at = (sector + 1) << shift;
  if (at + 0x50 > bytes.size()) return false;
  const std::string_view root = bytes.substr(at, 0x50);
  return le32(root.substr(0x44)) != 0xFFFFFFFF || le32(root.substr(0x48)) != 0xFFFFFFFF;
}

}  // namespace

void read_msg(invitations::ScanState& state, std::string_view bytes, std::string_view source, unsigned depth) {
  silence_libgsf();
  if (bytes.size() < 8 || root_has_siblings(bytes)) {
    invitations::push_warning(state, source, "MSG", kUnreadable);
    return;
  }
  InputPtr input(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                      static_cast<gsf_off_t>(bytes.size()), FALSE));
  GError* error = nullptr;
  GsfInfile* file = input ? gsf_infile_msole_new(input.get(), &error) : nullptr;
  if (error != nullptr) g_error_free(error);
  if (file == nullptr) {
    invitations::push_warning(state, source, "MSG", kUnreadable);
    return;
  }
  std::unique_ptr<GsfInfile, Unref> owner(file);
  if (!has_stream(file, kPropertiesStream)) return;  // a compound file that is no Outlook item
  if (read_storage(state, file, true, NameMap{}, source, depth)) invitations::push_warning(state, source, "MSG", kPartial);
}

}  // namespace outlook_calendar
