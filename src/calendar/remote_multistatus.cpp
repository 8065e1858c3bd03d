// The WebDAV multistatus reader: libxml2's streaming reader without DTD loading or entity
// substitution, so that a document type declaration, CDATA and empty elements each show as
// nodes of their own.
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <utility>
#include <vector>

#include "calendar/calendar_remote.hpp"
#include "core/text.hpp"

namespace calendar_remote {

namespace {

constexpr const char* kNoResource = "CalDAV-Antwort ohne Ressource oder ETag.";
constexpr const char* kTooManyResources = "Zu viele Kalenderressourcen.";
constexpr std::string_view kCalDavNamespace = "urn:ietf:params:xml:ns:caldav";

// The first error the reader reported; namespace complaints do not count (prefixes are not
// consulted).
struct Errors {
  bool text = false;   // a bad entity or character reference
  bool other = false;  // any other syntax error
};

bool is_reference_error(const xmlError* error) {
  switch (error->code) {
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_CHARREF:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
    case XML_ERR_ENTITYREF_NO_NAME:
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_ENTITY_IS_EXTERNAL:
    case XML_ERR_ENTITY_IS_PARAMETER:
      return true;
    case XML_ERR_INVALID_CHAR:
      return error->message && std::string_view(error->message).find("CharRef") != std::string_view::npos;
    default:
      return false;
  }
}

void on_error(void* context, xmlErrorPtr error) {
  auto* errors = static_cast<Errors*>(context);
  if (!error || error->domain == XML_FROM_NAMESPACE || error->level == XML_ERR_WARNING) return;
  if (errors->text || errors->other) return;
  if (is_reference_error(error)) errors->text = true;
  else errors->other = true;
}

struct ReaderFree {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// The written name's part after its first ":".
std::string_view local_part(const xmlChar* name) {
  if (!name) return {};
  const std::string_view written(reinterpret_cast<const char*>(name));
  const std::size_t colon = written.find(':');
  return colon == std::string_view::npos ? written : written.substr(colon + 1);
}

std::string_view text_of(const xmlChar* value) {
  return value ? std::string_view(reinterpret_cast<const char*>(value)) : std::string_view();
}

// Replaces bytes that are not UTF-8 by U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    if (core::next_code_point(text, pos)) {
      out.append(text.substr(before, pos - before));
    } else {
      out.append("\xEF\xBF\xBD");
      pos = before + 1;
    }
  }
  return out;
}

std::string_view trim_http_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void on_probe_error(void* context, xmlErrorPtr error) {
  if (!error || error->domain == XML_FROM_NAMESPACE || error->level == XML_ERR_WARNING) return;
  *static_cast<bool*>(context) = true;
}

bool in_privilege_set(const std::vector<std::string>& open) {
  for (const std::string& name : open)
    if (name == "current-user-privilege-set") return true;
  return false;
}

// libxml2 compares each attribute of a start tag with the ones before it, and looks each prefix
// up among the namespaces declared on every open element, so one element with a few hundred
// thousand attributes, or deep elements with a few hundred declarations each, hold its reader
// for minutes. No server sends more than a handful, so one pass over the text refuses such
// markup before libxml2 sees any of it: at most kMaxAttributes on the open elements together.
// A declaration's internal subset can hold the same markup in an entity, and attribute
// defaults that every element then carries: it is bounded in length like a start tag.
constexpr std::size_t kMaxAttributes = 256;
constexpr std::size_t kMaxTagBytes = 32 * 1024;

enum class Markup { fine, oversized, long_doctype };

bool starts_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// The position after `end` found from `from`, or the text's end.
std::size_t past(std::string_view text, std::size_t from, std::string_view end) {
  const std::size_t found = text.find(end, from);
  return found == std::string_view::npos ? text.size() : found + end.size();
}

// The position after a document type declaration starting at `at`: literals, comments and
// processing instructions of its internal subset are stepped over whole.
std::size_t doctype_end(std::string_view text, std::size_t at) {
  bool subset = false;
  std::size_t i = at + 2;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = past(text, i + 1, std::string_view(&c, 1));
    } else if (subset && starts_at(text, i, "<!--")) {
      i = past(text, i + 4, "-->");
    } else if (subset && starts_at(text, i, "<?")) {
      i = past(text, i + 2, "?>");
    } else if (c == '>' && !subset) {
      return i + 1;
    } else {
      if (c == '[') subset = true;
      if (c == ']') subset = false;
      ++i;
    }
  }
  return text.size();
}

// Start tags beyond kMaxAttributes (with those of the open elements) or longer than
// kMaxTagBytes, and an over-long document type declaration. Malformed markup passes: the
// reader refuses it.
Markup scan_markup(std::string_view text) {
  std::vector<std::size_t> levels;  // the attributes of each open element
  std::size_t in_scope = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (starts_at(text, i, "<!--")) {
      i = past(text, i + 4, "-->");
    } else if (starts_at(text, i, "<![CDATA[")) {
      i = past(text, i + 9, "]]>");
    } else if (starts_at(text, i, "<?")) {
      i = past(text, i + 2, "?>");
    } else if (starts_at(text, i, "<!DOCTYPE")) {
      const std::size_t end = doctype_end(text, i);
      if (end - i > kMaxTagBytes) return Markup::long_doctype;
      i = end;
    } else if (starts_at(text, i, "</")) {
      if (!levels.empty()) {
        in_scope -= levels.back();
        levels.pop_back();
      }
      i += 2;
    } else if (starts_at(text, i, "<!")) {
      i += 2;
    } else {
      // Every attribute has one "=" outside the quoted values.
      std::size_t attributes = 0;
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (j - i >= kMaxTagBytes) return Markup::oversized;
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (in_scope + ++attributes > kMaxAttributes) return Markup::oversized;
        } else if (c == '>') {
          break;
        }
      }
      if (j < text.size() && text[j - 1] != '/') {
        levels.push_back(attributes);
        in_scope += attributes;
      }
      i = j;
    }
  }
  return Markup::fine;
}

// The root's local name: anything but a multistatus (a sign-on page, an error body) is no
// answer to the request, even when its status was a success.
bool is_multistatus(const xmlChar* name) { return local_part(name) == "multistatus"; }

// A reader over an answer whose markup passed the scan, its errors collected in `errors`.
core::Result<std::unique_ptr<xmlTextReader, ReaderFree>> open_answer(std::string_view text, Errors& errors) {
  switch (scan_markup(text)) {
    case Markup::oversized:
      return core::fail(kBadAnswer);
    case Markup::long_doctype:
      return core::fail(kDoctype);
    case Markup::fine:
      break;
  }
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET));
  if (!reader) return core::fail(kBadAnswer);
  xmlTextReaderSetStructuredErrorHandler(reader.get(), on_error, &errors);
  return reader;
}

}  // namespace

core::Result<std::vector<Resource>> read_multistatus(std::string_view text) {
  Errors errors;
  auto opened = open_answer(text, errors);
  if (!opened) return core::fail(std::move(opened.error()));
  std::unique_ptr<xmlTextReader, ReaderFree> reader = std::move(*opened);

  std::vector<Resource> resources;
  std::string current;
  Resource open;
  bool root = true;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    if (errors.text || errors.other) break;
    xmlTextReader* r = reader.get();
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        if (std::exchange(root, false) && !is_multistatus(xmlTextReaderConstName(r))) return core::fail(kBadAnswer);
        if (xmlTextReaderIsEmptyElement(r)) break;
        current = local_part(xmlTextReaderConstName(r));
        if (current == "response") open = Resource{};
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        if (local_part(xmlTextReaderConstName(r)) == "response" && !open.data.empty()) {
          // Pretty-printed answers wrap the tag in white space; it is never part of it.
          open.etag = std::string(trim_http_space(open.etag));
          if (open.href.empty() || open.etag.empty()) return core::fail(kNoResource);
          if (resources.size() >= kMaxResources) return core::fail(kTooManyResources);
          resources.push_back(std::move(open));
          open = Resource{};
        }
        current.clear();
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const std::string_view value = text_of(xmlTextReaderConstValue(r));
        if (current == "calendar-data") open.data.append(value);
        else if (current == "getetag") open.etag.append(value);
        else if (current == "href") open.href.append(value);
        break;
      }
      case XML_READER_TYPE_CDATA:
        if (current == "calendar-data") open.data.append(valid_utf8(text_of(xmlTextReaderConstValue(r))));
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return core::fail(kDoctype);
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return core::fail(kBadText);
      default:
        break;
    }
  }
  if (errors.text) return core::fail(kBadText);
  if (errors.other || status != 0) return core::fail(kBadAnswer);
  return resources;
}

// Only the first response counts: it is the asked collection itself, and a server that answers
// a principal with its calendars below it (Depth ignored) must not make the principal one.
core::Result<bool> is_calendar_collection(std::string_view text) {
  Errors errors;
  auto opened = open_answer(text, errors);
  if (!opened) return core::fail(std::move(opened.error()));
  std::unique_ptr<xmlTextReader, ReaderFree> reader = std::move(*opened);

  bool calendar = false;
  bool first = true;  // until the first response ends
  bool status_ok = false, names_calendar = false;
  std::vector<std::string> open;
  bool root = true;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    if (errors.text || errors.other) break;
    xmlTextReader* r = reader.get();
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        if (std::exchange(root, false) && !is_multistatus(xmlTextReaderConstName(r))) return core::fail(kBadAnswer);
        const std::string name(local_part(xmlTextReaderConstName(r)));
        if (first && name == "propstat") status_ok = names_calendar = false;
        // Other vendors' resource types may share the local name: only CalDAV's own counts.
        if (first && name == "calendar" && !open.empty() && open.back() == "resourcetype" &&
            text_of(xmlTextReaderConstNamespaceUri(r)) == kCalDavNamespace)
          names_calendar = true;
        if (!xmlTextReaderIsEmptyElement(r)) open.push_back(name);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        const std::string_view name = local_part(xmlTextReaderConstName(r));
        if (first && name == "propstat" && status_ok && names_calendar) calendar = true;
        if (name == "response") first = false;
        if (!open.empty()) open.pop_back();
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (first && !open.empty() && open.back() == "status")
          status_ok = text_of(xmlTextReaderConstValue(r)).find(" 200 ") != std::string_view::npos;
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return core::fail(kDoctype);
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return core::fail(kBadText);
      default:
        break;
    }
  }
  if (errors.text) return core::fail(kBadText);
  if (errors.other || status != 0) return core::fail(kBadAnswer);
  return calendar;
}

// The privilege and display-name reading of a PROPFIND answer (a 200 block decides, the last
// one wins).
std::optional<ProbeResult> read_probe_answer(std::string_view text) {
  if (scan_markup(text) != Markup::fine) return std::nullopt;
  bool broken = false;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET));
  if (!reader) return std::nullopt;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), on_probe_error, &broken);

  std::optional<bool> writable;
  std::string display_name;
  std::string buffer;
  bool status_ok = false, reports_privileges = false, grants_write = false;
  std::vector<std::string> open;
  bool root = true;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    if (broken) break;
    xmlTextReader* r = reader.get();
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        if (std::exchange(root, false) && !is_multistatus(xmlTextReaderConstName(r))) return std::nullopt;
        const std::string name(local_part(xmlTextReaderConstName(r)));
        if (name == "propstat") {
          buffer.clear();
          status_ok = reports_privileges = grants_write = false;
        }
        if (name == "current-user-privilege-set") reports_privileges = true;
        if ((name == "all" || name == "write" || name == "write-content") && in_privilege_set(open))
          grants_write = true;
        if (!xmlTextReaderIsEmptyElement(r)) open.push_back(name);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        if (local_part(xmlTextReaderConstName(r)) == "propstat" && status_ok) {
          if (reports_privileges) writable = grants_write;
          if (!buffer.empty()) display_name = buffer;
        }
        if (!open.empty()) open.pop_back();
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        if (open.empty()) break;
        const std::string_view value = text_of(xmlTextReaderConstValue(r));
        if (open.back() == "status") status_ok = value.find(" 200 ") != std::string_view::npos;
        else if (open.back() == "displayname") buffer.append(value);
        break;
      }
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return std::nullopt;  // an entity the document declared itself
      default:
        break;  // CDATA, comments, declarations, processing instructions
    }
  }
  if (broken || status != 0) return std::nullopt;
  const std::string name = core::lower_case(core::trim_white_space(display_name));
  return ProbeResult{writable, name == "kalender" || name == "calendar"};
}

}  // namespace calendar_remote
