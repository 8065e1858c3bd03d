/*
 * Splits calendar text into logical lines and builds them into trees of components, one top-level
 * component for each call to ContentReader::next. Each line is unfolded, parsed into name,
 * parameters and value, and then either opens a component, closes one or is stored in the
 * innermost open one. Components lie in a flat vector and refer to their children by index, with
 * the outermost at index 0. The first malformed line ends the reading for good, and later calls
 * report the same error.
 */
#include "invitations/content_lines.hpp"

#include "core/text.hpp"

namespace invitations {

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Empty text is no name, so lines such as ":value" or ";=x:y" are refused.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The characters a backslash stands before in an unquoted parameter value.
bool is_parameter_escape(char c) { return c == ';' || c == ':' || c == ',' || c == '\\'; }

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

const Parameter* Property::parameter(std::string_view wanted) const {
  for (const auto& p : parameters) {
    if (core::ascii_iequals(p.name, wanted)) return &p;
  }
  return nullptr;
}

// An absent parameter, one without values and one with an empty value all give an empty view. The
// view points into this property and must not outlive it.
std::string_view Property::parameter_value(std::string_view wanted) const {
  const Parameter* p = parameter(wanted);
  if (p == nullptr || p->values.empty()) return {};
  return p->values.front();
}

// The pointer aims into the vector and becomes invalid once that grows or is destroyed.
const Property* find_property(const std::vector<Property>& properties, std::string_view name) {
  for (const auto& p : properties) {
    if (core::ascii_iequals(p.name, name)) return &p;
  }
  return nullptr;
}

std::vector<const ComponentTree::Component*> ComponentTree::children(const Component& component,
                                                                      std::string_view name) const {
  std::vector<const Component*> out;
  for (std::size_t index : component.children) {
    // Compared exactly; the reader stores component names in upper case, so callers must ask in
    // upper case.
    if (components[index].name == name) out.push_back(&components[index]);
  }
  return out;
}

// Example: `A;X="a:b",c;Y:v:w` gives X the values "a:b" and "c", Y no values, and "v:w" as the
// value, because only the first separator colon outside quotes ends the parameters. On false,
// `out` may be partly filled.
bool parse_content_line(std::string_view line, Property& out) {
  out.name.clear();
  out.parameters.clear();
  out.value.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && line[i] != ';' && line[i] != ':') ++i;
  if (i == n) return false;
  if (!is_name(line.substr(0, i))) return false;
  out.name.assign(line.substr(0, i));
  // Reading line[i] is in range here: the loops before it return as soon as they reach the end.
  while (line[i] == ';') {
    ++i;
    const std::size_t start = i;
    while (i < n && line[i] != '=' && line[i] != ';' && line[i] != ':') ++i;
    if (i == n) return false;
    if (!is_name(line.substr(start, i - start))) return false;
    Parameter& parameter = out.parameters.emplace_back();
    parameter.name = upper(line.substr(start, i - start));
    if (line[i] != '=') continue;  // a bare name (vCalendar writes ";QUOTED-PRINTABLE")
    ++i;
    for (;;) {
      std::string value;
      if (i < n && line[i] == '"') {
        // Text between quotes is taken as it is, separators and backslashes included. A quote that
        // never closes makes the line invalid.
        const std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        value.assign(line.substr(i + 1, close - i - 1));
        i = close + 1;
      }
      // Unquoted text, or what follows a closing quote before the next separator. Writers
      // that never quote escape a separator with a backslash instead ("CN=Verein\; 2014\:
      // Vorstand"), as they do in text values; it stands for itself and separates nothing.
      while (i < n && line[i] != ',' && line[i] != ';' && line[i] != ':') {
        if (line[i] == '\\' && i + 1 < n && is_parameter_escape(line[i + 1])) ++i;
        value.push_back(line[i]);
        ++i;
      }
      if (i == n) return false;
      parameter.values.push_back(std::move(value));
      if (line[i] != ',') break;
      ++i;
    }
  }
  // line[i] is the ':' before the value.
  out.value.assign(line.substr(i + 1));
  return true;
}

// Yields the next logical line that is not blank. The view may point into `unfolded_`, which the
// next call overwrites, so a caller must finish with it first.
bool ContentReader::next_line(std::string_view& line) {
  for (;;) {
    if (pos_ >= text_.size()) return false;
    auto physical = [&](std::size_t& at) {
      const std::size_t lf = text_.find('\n', at);
      const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
      std::string_view piece = text_.substr(at, end - at);
      // A carriage return is removed only as part of CRLF; one at the end of text without a line
      // feed stays.
      if (!piece.empty() && piece.back() == '\r' && lf != std::string_view::npos) piece.remove_suffix(1);
      at = lf == std::string_view::npos ? text_.size() : lf + 1;
      return piece;
    };
    std::string_view first = physical(pos_);
    bool folded = false;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      // The line is copied only when a fold is found; other lines remain views into the text.
      if (!folded) {
        unfolded_.assign(first);
        folded = true;
      }
      ++pos_;  // the blank or tab that marks the fold
      unfolded_.append(physical(pos_));
    }
    line = folded ? std::string_view(unfolded_) : first;
    if (!is_blank(line)) return true;
  }
}

ContentReader::Step ContentReader::next(ComponentTree& out) {
  out.components.clear();
  // After an error the position in the text means nothing, so reading is not resumed.
  if (failed_) return Step::SyntaxError;
  std::vector<std::size_t> open;
  std::string_view line;
  Property property;
  auto fail = [&] {
    failed_ = true;
    out.components.clear();
    return Step::SyntaxError;
  };
  while (next_line(line)) {
    if (!parse_content_line(line, property)) return fail();
    if (core::ascii_iequals(property.name, "BEGIN")) {
      if (!is_name(property.value)) return fail();
      // An index is kept, not a pointer, because adding components can move the vector's elements.
      const std::size_t index = out.components.size();
      out.components.emplace_back().name = upper(property.value);
      if (!open.empty()) out.components[open.back()].children.push_back(index);
      open.push_back(index);
    } else if (core::ascii_iequals(property.name, "END")) {
      // Components must close in the reverse order of opening, so an END for anything but the
      // innermost one is an error.
      if (open.empty() || upper(property.value) != out.components[open.back()].name) return fail();
      open.pop_back();
      // Returns as soon as the outermost component closes, leaving the position behind it, so that
      // the next call continues with a following calendar.
      if (open.empty()) return Step::Component;
    } else {
      if (open.empty()) return fail();
      out.components[open.back()].properties.push_back(std::move(property));
      // Moving leaves the old object in an unspecified state, so it is replaced before the next
      // line is parsed into it.
      property = Property();
    }
  }
  // Text that stops inside a component is an error, not an end, and the partial tree is discarded.
  if (!open.empty()) return fail();
  return Step::End;
}

}  // namespace invitations
