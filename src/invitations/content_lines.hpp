#pragma once
// Our iCalendar content-line reader (RFC 5545 section 3.1), shared by the calendar text reader
// of mail and the calendar's import. It unfolds lines, splits each into name, parameters and
// value, and nests BEGIN/END into components, keeping every property value exactly as written
// (no unescaping), so that a stored property can be written back unchanged. In an unquoted
// parameter value a backslash before ";", ":", "," or another backslash stands for that
// character, which then separates nothing.
//
// A syntax error is: a non-empty line without ":" outside quotes and escapes; an empty name or
// one outside letters, digits, "-" and "_"; an unterminated quote; an END that does not close
// the open component; a property outside any component; the end of the text inside a component.
// Blank lines are skipped; LF alone ends a line as CRLF does.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace invitations {

struct Parameter {
  std::string name;  // upper case
  // DQUOTEs of quoted values and the escapes of unquoted ones removed; none for a bare name.
  std::vector<std::string> values;
};

struct Property {
  std::string name;  // as written
  std::vector<Parameter> parameters;  // in the order written; empty when the line has none
  std::string value;  // as written, folding undone

  // The first parameter of that name (ASCII case ignored), or null.
  const Parameter* parameter(std::string_view name) const;
  // The first value of that parameter, "" when it is missing or has none.
  std::string_view parameter_value(std::string_view name) const;
};

// One component and everything inside it, held flat: components[0] is the outer one, and
// each component lists its children by index, in the order they begin. Nothing recurses over
// the tree, so any depth is safe to hold and to drop.
struct ComponentTree {
  struct Component {
    std::string name;  // upper case
    std::vector<Property> properties;
    std::vector<std::size_t> children;  // indexes into `components`
  };
  std::vector<Component> components;

  const Component& root() const { return components.front(); }
  // The direct children of `component` named `name` (upper case), in order.
  std::vector<const Component*> children(const Component& component, std::string_view name) const;
};

// The first property of that name (ASCII case ignored), or null.
const Property* find_property(const std::vector<Property>& properties, std::string_view name);

// Reads the top-level components of a text one after another.
class ContentReader {
 public:
  explicit ContentReader(std::string_view text) : text_(text) {}

  enum class Step { Component, End, SyntaxError };
  // The next top-level component into `out`; End when only blank lines are left. After a
  // syntax error every further call answers SyntaxError again.
  Step next(ComponentTree& out);

 private:
  // The next logical (unfolded) line; false at the end of the text.
  bool next_line(std::string_view& line);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string unfolded_;
  bool failed_ = false;
};

// Splits one logical line into `out`; false on a syntax error. Exposed for the readers that
// hold single lines.
bool parse_content_line(std::string_view line, Property& out);

}  // namespace invitations
