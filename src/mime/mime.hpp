#pragma once
// GMime set-up and the few part helpers the message record and the attachment download share.
// GMime's own headers stay in the .cpp files: parts are passed around as borrowed pointers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeHeaderList GMimeHeaderList;
typedef struct _GMimeParserOptions GMimeParserOptions;

namespace mail::mime {

// Initialises GMime once per process (thread-safe, cheap after the first call) and silences its
// log output. Every routine below calls it itself.
void init();

// The options every parse uses: raw 8-bit header text that is not UTF-8 reads as Latin-1.
GMimeParserOptions* parser_options();

// One parsed message; owns the GMime tree. Pointers taken from it live as long as it does.
class Parsed {
 public:
  // Absent when GMime cannot read the bytes as a message. Empty input reads as a message with
  // no headers and no body.
  static std::optional<Parsed> parse(std::string_view raw);

  GMimeMessage* message() const { return message_.get(); }
  GMimeObject* root() const;               // the message itself as a part
  GMimeHeaderList* headers() const;        // the message's top-level headers

 private:
  struct Unref {
    void operator()(GMimeMessage* message) const;
  };
  std::unique_ptr<GMimeMessage, Unref> message_;
};

// The first header of that name (ASCII case ignored), decoded (encoded words, folding); absent
// when there is none. Raw 8-bit values read as UTF-8, else Latin-1.
std::optional<std::string> header(GMimeHeaderList* headers, std::string_view name);

// "type/subtype" of a part in lower case, without parameters; empty when GMime reports none.
std::string media_type(GMimeObject* part);

// A part's content with the transfer encoding undone (no character-set conversion); absent when
// the part has no content or it cannot be read. An attached message gives its own bytes.
std::optional<std::string> decoded_content(GMimeObject* part);

// A text part's content as UTF-8: transfer encoding undone, declared charset converted (unknown
// charsets read as UTF-8); malformed bytes become U+FFFD. Absent when the content cannot be read.
std::optional<std::string> decoded_text(GMimeObject* part);

// Valid UTF-8 for any bytes: malformed sequences become U+FFFD.
std::string utf8_or_replacement(std::string_view bytes);

}  // namespace mail::mime
