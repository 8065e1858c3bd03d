#include "mail/html_text.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"

namespace mail::html_text {

namespace {

// Gumbo frees its tree recursively, which a deeply nested document would turn into a stack
// overflow. Every block it asks for is kept on one list instead and released here in a loop.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }

  static void* allocate(void* self, size_t size) {
    auto* arena = static_cast<Arena*>(self);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) std::abort();  // as gumbo's own malloc would fail
    block->prev = nullptr;
    block->next = arena->head_;
    if (arena->head_ != nullptr) arena->head_->prev = block;
    arena->head_ = block;
    return block + 1;
  }

  static void release(void* self, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<Arena*>(self);
    Block* block = static_cast<Block*>(ptr) - 1;
    if (block->prev != nullptr) block->prev->next = block->next;
    else arena->head_ = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    std::free(block);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block* head_ = nullptr;
};

enum class Kind { Inline, Skip, Line, Paragraph, Break, Cell, Pre };

Kind kind_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAMESET: case GUMBO_TAG_SELECT: case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_MAP:
      return Kind::Skip;
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_TABLE: case GUMBO_TAG_HR:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIELDSET:
      return Kind::Paragraph;
    case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_LEGEND: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_FORM: case GUMBO_TAG_BODY: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_OPTION: case GUMBO_TAG_TEXTAREA:
      return Kind::Line;
    case GUMBO_TAG_BR:
      return Kind::Break;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH:
      return Kind::Cell;
    case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
      return Kind::Pre;
    default:
      return Kind::Inline;
  }
}

// Collects text with HTML's white-space collapsing; line breaks are asked for and written only
// before the next visible text, so no block leaves empty lines at either end.
class Renderer {
 public:
  void text(std::string_view text) {
    if (pre_ > 0) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
          if (i + 1 < text.size() && text[i + 1] == '\n') continue;
          c = '\n';
        }
        if (c == '\n') {
          flush_breaks();
          out_ += '\n';
          line_empty_ = true;
          started_ = true;
          space_ = false;
        } else {
          put(std::string_view(&c, 1));
        }
      }
      return;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
        ++pos;
        continue;
      }
      if (c == '\xC2' && pos + 1 < text.size() && text[pos + 1] == '\xA0') {  // no-break space
        put(" ");
        pos += 2;
        continue;
      }
      std::size_t end = pos + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80 &&
             static_cast<unsigned char>(text[end]) < 0xC0) {
        ++end;
      }
      put(text.substr(pos, end - pos));
      pos = end;
    }
  }

  void line(int count) {
    if (count > breaks_) breaks_ = count;
    space_ = false;
  }
  void hard_break() {
    breaks_ = breaks_ < 2 ? breaks_ + 1 : 2;
    space_ = false;
  }
  void cell() { space_ = true; }
  void enter_pre() { ++pre_; }
  void leave_pre() { --pre_; }

  std::string finish() {
    // Trailing blanks of every line go, and never more than one empty line in a row.
    std::string result;
    result.reserve(out_.size());
    std::size_t start = 0;
    int empty_run = 0;
    while (start <= out_.size()) {
      std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) end = out_.size();
      std::string_view row(out_.data() + start, end - start);
      while (!row.empty() && (row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
      if (row.empty()) {
        ++empty_run;
      } else {
        if (!result.empty()) result += empty_run > 0 ? "\n\n" : "\n";
        result.append(row);
        empty_run = 0;
      }
      start = end + 1;
    }
    return result;
  }

 private:
  void flush_breaks() {
    if (started_ && breaks_ > 0) {
      out_.append(static_cast<std::size_t>(breaks_), '\n');
      line_empty_ = true;
    }
    breaks_ = 0;
  }
  void put(std::string_view visible) {
    if (breaks_ > 0) {
      flush_breaks();
      space_ = false;
    }
    if (space_ && !line_empty_) out_ += ' ';
    space_ = false;
    out_.append(visible);
    line_empty_ = false;
    started_ = true;
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
  bool line_empty_ = true;
  bool started_ = false;
  int pre_ = 0;
};

void close(Renderer& out, Kind kind) {
  switch (kind) {
    case Kind::Paragraph: out.line(2); break;
    case Kind::Line: out.line(1); break;
    case Kind::Pre: out.leave_pre(); out.line(2); break;
    default: break;
  }
}

// Gumbo checks element scopes by walking its stack of open elements, so a document nested
// thousands deep costs time quadratic in its size. Before parsing, start tags that could open
// an element beyond kMaxOpen are dropped (their text stays).
constexpr std::size_t kMaxOpen = 512;

bool is_void(std::string_view name) {
  for (std::string_view v : {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                             "input", "keygen", "link", "meta", "param", "source", "track", "wbr"}) {
    if (name == v) return true;
  }
  return false;
}

bool is_formatting(std::string_view name) {
  for (std::string_view v : {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                             "tt", "u"}) {
    if (name == v) return true;
  }
  return false;
}

bool is_marker(std::string_view name) {
  return name == "td" || name == "th" || name == "caption" || name == "applet" || name == "object" ||
         name == "marquee" || name == "template";
}

bool is_scope_boundary(std::string_view name) { return is_marker(name) || name == "table" || name == "html"; }

bool is_raw_text(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
         name == "iframe" || name == "noembed" || name == "noframes";
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Elements a list item's start tag looks past when it searches for the item to close.
bool is_phrasing(std::string_view name) {
  for (std::string_view v : {"a", "abbr", "b", "bdi", "bdo", "big", "cite", "code", "data", "del", "dfn", "em",
                             "font", "i", "ins", "kbd", "label", "mark", "nobr", "q", "rp", "rt", "ruby", "s",
                             "samp", "small", "span", "strike", "strong", "sub", "sup", "time", "tt", "u", "var",
                             "address", "div", "p"}) {
    if (name == v) return true;
  }
  return false;
}

// Start tags that close an open paragraph.
bool closes_paragraph(std::string_view name) {
  for (std::string_view v : {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                             "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",
                             "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5",
                             "h6", "pre", "listing", "form", "li", "dd", "dt", "hr", "xmp"}) {
    if (name == v) return true;
  }
  return false;
}

// The elements gumbo may hold open: those on its stack, and formatting elements it has closed
// implicitly but may reopen before the next text. Each rule below closes an element only where
// the HTML parsing algorithm surely closes it too, so the count never falls below gumbo's.
class OpenElements {
 public:
  std::size_t size() const { return weight_ + reopenable_.size(); }

  void start(const std::string& name) {
    close_implied(name);
    Entry entry{name, is_formatting(name), is_marker(name),
                is_scope_boundary(name) || name == "button", name == "table", reopenable_.size()};
    weight_ += entry.table ? 3 : 1;  // a table implies its tbody and tr
    ++counts_[name];
    stack_.push_back(std::move(entry));
  }

  void end(const std::string& name) {
    const std::size_t at = find_in_scope(name);
    if (is_formatting(name)) {
      if (at != npos) {
        remove(at);
      } else {
        for (std::size_t i = reopenable_.size(); i-- > 0;) {
          if (reopenable_[i].name == name) {
            reopenable_.erase(reopenable_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
      }
      return;
    }
    if (at != npos) pop_to(at);
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  struct Entry {
    std::string name;
    bool formatting;
    bool marker;
    bool boundary;
    bool table;
    std::size_t reopenable_mark;  // for a marker: reopenable_.size() when it opened
  };
  struct Closed {
    std::string name;  // tags reach gumbo without attributes, so the name tells equal ones
  };

  void remove(std::size_t at) {
    const Entry& entry = stack_[at];
    weight_ -= entry.table ? 3 : 1;
    if (--counts_[entry.name] == 0) counts_.erase(entry.name);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Closes the element at `at` and everything above it; closed formatting elements stay
  // reopenable unless a table cell (a marker) closes with them.
  void pop_to(std::size_t at) {
    std::vector<Closed> closed;
    while (stack_.size() > at) {
      Entry& top = stack_.back();
      if (top.marker) {
        closed.clear();
        if (reopenable_.size() > top.reopenable_mark) reopenable_.resize(top.reopenable_mark);
      } else if (top.formatting) {
        closed.push_back({top.name});
      }
      remove(stack_.size() - 1);
    }
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) add_reopenable(std::move(*it));
  }

  // At most three equal entries after the last marker (the parser's own rule).
  void add_reopenable(Closed closed) {
    std::size_t mark = 0;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].marker) {
        mark = stack_[i].reopenable_mark;
        break;
      }
    }
    std::size_t equal = 0;
    std::size_t earliest = npos;
    for (std::size_t i = mark; i < reopenable_.size(); ++i) {
      if (reopenable_[i].name != closed.name) continue;
      if (earliest == npos) earliest = i;
      ++equal;
    }
    if (equal >= 3) reopenable_.erase(reopenable_.begin() + static_cast<std::ptrdiff_t>(earliest));
    reopenable_.push_back(std::move(closed));
  }

  bool open(const std::string& name) const { return counts_.contains(name); }

  // Only an element in scope is closed by its end tag; the parser ignores the others.
  std::size_t find_in_scope(const std::string& name) const {
    if (!open(name)) return npos;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name == name) return i;
      if (stack_[i].boundary) return npos;
    }
    return npos;
  }

  void close_implied(const std::string& name) {
    if (stack_.empty()) return;
    if (name == "li" || name == "dt" || name == "dd") {
      const bool item = name == "li";
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const std::string& n = stack_[i].name;
        if (item ? n == "li" : (n == "dt" || n == "dd")) {
          pop_to(i);
          break;
        }
        if (!is_phrasing(n)) break;
      }
    }
    if (closes_paragraph(name)) {
      const std::size_t p = find_in_scope("p");
      if (p != npos) pop_to(p);
    }
    if (name == "option" && stack_.back().name == "option") {
      pop_to(stack_.size() - 1);
      return;
    }
    const bool row = name == "tr";
    if (!(name == "td" || name == "th" || row) || !(open("td") || open("th") || (row && open("tr")))) return;
    // A new cell closes the open cell; a new row closes the open cell and then its row.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Entry& entry = stack_[i];
      if (entry.table || entry.name == "template" || entry.name == "html") return;
      if (entry.name == "td" || entry.name == "th" || (row && entry.name == "tr")) {
        pop_to(i);
        if (row && !stack_.empty() && stack_.back().name == "tr") pop_to(stack_.size() - 1);
        return;
      }
    }
  }

  std::vector<Entry> stack_;
  std::vector<Closed> reopenable_;
  std::unordered_map<std::string, std::size_t> counts_;
  std::size_t weight_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A tag read from its name's end by the tokenizer's attribute rules: a quote opens a value only
// after "=". `closed` when it ends in ">" before the input does.
struct TagEnd {
  std::size_t end = 0;
  bool closed = false;
  std::size_t attributes = 0;
  std::size_t type_begin = std::string_view::npos;  // its first "type" attribute, as written
  std::size_t type_end = std::string_view::npos;
};

TagEnd tag_end(std::string_view html, std::size_t cursor) {
  const std::size_t n = html.size();
  TagEnd tag;
  tag.end = n;
  bool in_type = false;
  auto attribute_ends = [&](std::size_t at) {
    if (in_type) tag.type_end = at;
    in_type = false;
  };
  auto closed_at = [&](std::size_t at) {
    tag.end = at;
    tag.closed = true;
    return tag;
  };
  while (cursor < n) {
    while (cursor < n && (is_space(html[cursor]) || html[cursor] == '/')) ++cursor;
    if (cursor >= n) break;
    if (html[cursor] == '>') return closed_at(cursor + 1);
    const std::size_t name = cursor;
    ++tag.attributes;
    ++cursor;  // the first character of a name may be anything, "=" included
    while (cursor < n && !is_space(html[cursor]) && html[cursor] != '/' && html[cursor] != '>' && html[cursor] != '=') {
      ++cursor;
    }
    if (tag.type_begin == std::string_view::npos && core::ascii_iequals(html.substr(name, cursor - name), "type")) {
      tag.type_begin = name;
      in_type = true;
    }
    const std::size_t name_end = cursor;
    while (cursor < n && is_space(html[cursor])) ++cursor;
    if (cursor >= n || html[cursor] != '=') {
      attribute_ends(name_end);
      continue;
    }
    ++cursor;
    while (cursor < n && is_space(html[cursor])) ++cursor;
    if (cursor >= n) break;
    const char c = html[cursor];
    if (c == '"' || c == '\'') {
      const std::size_t close = html.find(c, cursor + 1);
      if (close == std::string_view::npos) return tag;
      cursor = close + 1;
    } else if (c == '>') {
      attribute_ends(cursor);
      return closed_at(cursor + 1);
    } else {
      while (cursor < n && !is_space(html[cursor]) && html[cursor] != '>') ++cursor;
    }
    attribute_ends(cursor);
  }
  return tag;
}

// More attributes than any mail writes on one tag.
constexpr std::size_t kMaxRawAttributes = 64;

// Raw text goes to gumbo as written, but for runs that look like tags with more than
// kMaxRawAttributes attributes: inside a select or a frameset gumbo ignores the start tag of a
// raw-text element and reads its content as markup after all.
void copy_raw(std::string_view html, std::size_t pos, std::size_t end, std::string& out) {
  const std::string_view region = html.substr(0, end);
  while (pos < end) {
    const std::size_t lt = region.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(region.substr(pos));
      return;
    }
    std::size_t cursor = lt + 1;
    if (cursor < end && region[cursor] == '/') ++cursor;
    if (cursor >= end || !is_letter(region[cursor])) {
      out.append(region.substr(pos, cursor - pos));
      pos = cursor;
      continue;
    }
    while (cursor < end && !is_space(region[cursor]) && region[cursor] != '/' && region[cursor] != '>') ++cursor;
    const TagEnd scanned = tag_end(region, cursor);
    if (scanned.attributes > kMaxRawAttributes) {
      out.append(region.substr(pos, cursor - pos));
      if (scanned.closed) out += '>';
    } else {
      out.append(region.substr(pos, scanned.end - pos));
    }
    pos = scanned.end;
  }
}

// Where a comment that starts at `pos` ("<!--") ends.
std::size_t comment_end(std::string_view html, std::size_t pos) {
  std::size_t body = pos + 4;
  if (body < html.size() && html[body] == '>') return body + 1;                          // <!-->
  if (html.substr(body, 2) == "->") return body + 2;                                     // <!--->
  const std::size_t plain = html.find("-->", body);
  const std::size_t bang = html.find("--!>", body);
  if (plain == std::string_view::npos && bang == std::string_view::npos) return html.size();
  if (bang == std::string_view::npos || (plain != std::string_view::npos && plain < bang)) return plain + 3;
  return bang + 4;
}

// Where the content of a raw-text element ends: at its own end tag, the name and then a blank,
// "/" or ">". In a script the tokenizer's escapes hide some: after "<!--" a "<script" opens a
// part whose "</script" only closes it again, up to the next "-->".
std::size_t raw_text_end(std::string_view html, std::size_t pos, const std::string& name) {
  const std::size_t n = html.size();
  auto named_at = [&](std::size_t at) {
    const std::size_t after = at + name.size();
    return after < n && core::ascii_iequals(html.substr(at, name.size()), name) &&
           (is_space(html[after]) || html[after] == '/' || html[after] == '>');
  };
  if (name != "script") {
    for (std::size_t close = html.find("</", pos); close != std::string_view::npos; close = html.find("</", close + 2)) {
      if (named_at(close + 2)) return close;
    }
    return n;
  }
  enum class State { Data, Escaped, DoubleEscaped } state = State::Data;
  int dashes = 0;
  for (std::size_t i = pos; i < n; ++i) {
    const char c = html[i];
    if (c == '-') {
      ++dashes;
      continue;
    }
    const bool closes_escape = c == '>' && dashes >= 2;
    dashes = 0;
    if (closes_escape) {
      state = State::Data;
    } else if (c == '<') {
      if (state == State::Data && html.substr(i, 4) == "<!--") {
        state = State::Escaped;
        dashes = 2;
        i += 3;
      } else if (i + 1 < n && html[i + 1] == '/' && named_at(i + 2)) {
        if (state != State::DoubleEscaped) return i;
        state = State::Escaped;
      } else if (state == State::Escaped && named_at(i + 1)) {
        state = State::DoubleEscaped;
      }
    }
  }
  return n;
}

std::string bounded_markup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  OpenElements open;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    pos = lt;
    std::string_view rest = html.substr(pos);
    if (core::starts_with(rest, "<!--")) {
      const std::size_t end = comment_end(html, pos);
      out.append(html.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const bool closing = rest.size() > 2 && rest[1] == '/' && is_letter(rest[2]);
    const bool opening = rest.size() > 1 && is_letter(rest[1]);
    if (!closing && !opening) {
      // Doctypes, bogus comments and "</" without a name run to the next ">".
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || (rest[1] == '/' && rest.size() > 2))) {
        std::size_t end = html.find('>', pos);
        end = end == std::string_view::npos ? html.size() : end + 1;
        out.append(html.substr(pos, end - pos));
        pos = end;
      } else {
        out += '<';
        ++pos;
      }
      continue;
    }
    std::size_t cursor = pos + (closing ? 2 : 1);
    std::string name;
    while (cursor < html.size() && !is_space(html[cursor]) && html[cursor] != '/' && html[cursor] != '>') {
      name += html[cursor++];
    }
    name = core::ascii_lower(name);
    // Gumbo compares every attribute of a tag with each earlier one, and those of a formatting
    // element with those of each like one still active; it copies them into every formatting
    // element it opens again, and distinct attributes keep it from capping equal ones at three
    // (500 <b id=N> opened again in each of 4,000 paragraphs took seconds and most of a
    // gigabyte). The text needs none of them: a tag reaches gumbo as its name alone.
    const TagEnd scanned = tag_end(html, cursor);
    std::string tag(html.substr(pos, cursor - pos));
    if (scanned.closed) {
      // An input's type decides where a table puts it and whether a frameset may follow.
      if (!closing && name == "input" && scanned.type_begin != std::string_view::npos) {
        tag.append(" ").append(html.substr(scanned.type_begin, scanned.type_end - scanned.type_begin));
      }
      tag += '>';
    } else if (scanned.end > cursor) {
      tag += ' ';  // unfinished at the input's end: gumbo drops it, as it dropped the whole
    }
    pos = scanned.end;
    // Gumbo aborts on some markup inside SVG and MathML; their elements never reach it.
    if (name == "svg" || name == "math") continue;
    if (closing) {
      open.end(name);
      out.append(tag);
      continue;
    }
    if (name == "plaintext") {
      out.append(tag);
      copy_raw(html, pos, html.size(), out);
      break;
    }
    if (is_raw_text(name)) {
      out.append(tag);
      const std::size_t close = raw_text_end(html, pos, name);
      copy_raw(html, pos, close, out);
      pos = close;
      continue;
    }
    if (is_void(name)) {
      out.append(tag);
      continue;
    }
    if (open.size() >= kMaxOpen) continue;  // dropped
    open.start(name);
    out.append(tag);
  }
  return out;
}

}  // namespace

std::optional<std::string> to_plain(std::string_view html) {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &arena;
  options.max_errors = 0;
  // The arena releases the tree; gumbo_destroy_output would walk it recursively.
  const std::string limited = bounded_markup(html);
  GumboOutput* output = gumbo_parse_with_options(&options, limited.data(), limited.size());
  if (output == nullptr || output->root == nullptr) return std::nullopt;

  Renderer out;
  struct Frame {
    const GumboNode* node;
    unsigned next;
    Kind kind;
  };
  std::vector<Frame> stack;
  stack.push_back({output->root, 0, Kind::Line});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next >= children.length) {
      close(out, top.kind);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.text(child->v.text.text != nullptr ? std::string_view(child->v.text.text) : std::string_view());
        break;
      case GUMBO_NODE_ELEMENT: {
        Kind kind = kind_of(child->v.element.tag);
        if (kind == Kind::Skip) break;
        switch (kind) {
          case Kind::Paragraph: out.line(2); break;
          case Kind::Line: out.line(1); break;
          case Kind::Break: out.hard_break(); break;
          case Kind::Cell: out.cell(); break;
          case Kind::Pre: out.line(2); out.enter_pre(); break;
          default: break;
        }
        if (kind != Kind::Break) stack.push_back({child, 0, kind});
        break;
      }
      default:  // comments, templates, the document node
        break;
    }
  }
  return out.finish();
}

}  // namespace mail::html_text
