#pragma once
// HTML to plain text for message bodies: gumbo's HTML5 tree, rendered without decoration
// (no markers for emphasis, links, lists or quotes) and without line wrapping.
#include <optional>
#include <string>
#include <string_view>

namespace mail::html_text {

// Paragraphs and headings are separated by a blank line, other blocks, list items, table rows
// and <br> start a new line, table cells are separated by a blank; scripts, styles and the head
// give nothing; SVG and MathML markup is ignored (its text stays). Absent when the document
// cannot be parsed.
std::optional<std::string> to_plain(std::string_view html);

}  // namespace mail::html_text
