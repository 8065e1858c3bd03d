#include "mail/html_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(HtmlText, RendersBlocksWithoutDecoration) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Hallo <b>Welt</b></p><p>Zweiter   Absatz</p>", "Hallo Welt\n\nZweiter Absatz"},
      {"eins<br>zwei<br><br>drei", "eins\nzwei\n\ndrei"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"<ul><li>erstens</li><li>zweitens</li></ul><ol><li>x</li></ol>", "erstens\nzweitens\n\nx"},
      {"<a href=\"https://example.org\">Link</a> <i>kursiv</i> <img src=x alt=Bild>", "Link kursiv"},
      {"<head><title>T</title><style>p{}</style></head><script>var a;</script>Text", "Text"},
      {"<table><tr><td>Name</td><td>Wert</td></tr><tr><th>A</th><td>1</td></tr></table>", "Name Wert\nA 1"},
      {"<pre>  zwei  Blanks\n\n  bleiben</pre>danach", "  zwei  Blanks\n\n  bleiben\n\ndanach"},
      {"<blockquote>zitiert</blockquote>antwort", "zitiert\n\nantwort"},
      {"Caf&eacute; &amp; &lt;Tee&gt;&nbsp;&nbsp;x", "Café & <Tee>  x"},
      {"\n\n  <p>\n  umbrochen\n  im Quelltext\n</p>  \n", "umbrochen im Quelltext"},
      {"<h1>Titel</h1><hr><p>Text</p>", "Titel\n\nText"},
      {"<!-- Kommentar -->sichtbar", "sichtbar"},
      {"", ""},
      {"<p>   </p><div>\t</div>", ""},
      {"<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"},
  };
  for (const auto& c : cases) {
    auto text = mail::html_text::to_plain(c.html);
    ASSERT_TRUE(text.has_value()) << c.html;
    EXPECT_EQ(*text, c.text) << c.html;
  }
}

// Markup left open in long lists and tables still gives one line per item and row.
TEST(HtmlText, LongSloppyListsKeepTheirLines) {
  std::string list = "<ul>";
  std::string table = "<table>";
  std::string expected_list;
  std::string expected_table;
  for (int i = 0; i < 2000; ++i) {
    list += "<li><font color=red>Punkt " + std::to_string(i);
    table += "<tr><td><font>a" + std::to_string(i) + "<td>b";
    expected_list += (i ? "\n" : "") + std::string("Punkt ") + std::to_string(i);
    expected_table += (i ? "\n" : "") + std::string("a") + std::to_string(i) + " b";
  }
  EXPECT_EQ(mail::html_text::to_plain(list), expected_list);
  EXPECT_EQ(mail::html_text::to_plain(table), expected_table);
}

TEST(HtmlText, SurvivesDeepNestingAndBrokenMarkup) {
  // Beyond the nesting limit the markup goes, the text stays.
  std::string levels;
  for (int i = 0; i < 1000; ++i) levels += "<div>x";
  auto text = mail::html_text::to_plain(levels);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), 'x'), 1000);

  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "unten";
  EXPECT_EQ(mail::html_text::to_plain(deep), "unten");
  // The two table cases abort gumbo itself when their SVG and MathML markup reaches it.
  for (const char* broken : {"<p<<b>>x</", "<table><td><tr>y", "</p></div>z<", "<\xff\xfe>\xc3", "<svg><text>a</svg>b",
                             "<table><math><select><mi><select><tr>", "<table><svg><select><desc><select><td>"}) {
    EXPECT_TRUE(mail::html_text::to_plain(broken).has_value()) << broken;
  }
}

// The text reader hands gumbo its tags without attributes. Where they end only a reader of the
// tokenizer's rules finds: quotes holding ">", comments, raw text, bogus comments. Each text is
// the one gumbo gives for the markup as written.
TEST(HtmlText, LeavingOutAttributesKeepsTheTextAsWritten) {
  auto many = [](int count) {
    std::string attributes;
    for (int i = 0; i < count; ++i) attributes += " a" + std::to_string(i);
    return attributes;
  };
  const std::string fake = "<b" + many(40) + ">fett?</b>";
  struct Case {
    std::string html;
    std::string text;
  } cases[] = {
      {"<p title=\"1 > 0\" class='a>b'>Eins</p><p data-x=a>b>Zwei</p>", "Eins\n\nb>Zwei"},
      {"<p" + many(100) + " title=\"x>y\">Drei</p>", "Drei"},
      {"<div" + many(100) + " style='a>b' data-q=\"'\"" + many(5) + ">Vier</div>", "Vier"},
      {"<p title=\"<!--\">eins</p><p>zwei</p>", "eins\n\nzwei"},
      {"<img alt=\"a > b\" src=x" + many(50) + ">Bild<br/>neu", "Bild\nneu"},
      {"<!-- a > b <p" + many(100) + ">versteckt</p> -->sichtbar", "sichtbar"},
      {"<!DOCTYPE html><html lang=de><head><title><i" + many(40) + "></title></head><body>Text</body></html>", "Text"},
      {"<script>if (a<b && c>d) x = \"<p" + many(100) + ">\";</script >Nach dem Skript", "Nach dem Skript"},
      {"<script>a</scripts><p" + many(40) + ">b</script>c", "c"},
      {"<style>p > b { color: red }</style><p>Absatz</p>", "Absatz"},
      {"<textarea>" + fake + "</textarea>danach", fake + "\ndanach"},
      {"<xmp>" + fake + "</xmp>", fake},
      {"<p>x</p" + many(100) + ">y", "x\n\ny"},
      {"</ <p" + many(50) + " title=\"q>r\">s", "r\">s"},
      {"<p class=a class=b" + many(60) + ">x</p><plaintext>" + fake, "x\n\n" + fake},
      // A script's escapes: after "<!--" and "<script" the first "</script>" does not end it.
      {"<script><!--<script></script><b title=\"</script>\">fett</b>--></script>danach", "\">fett-->danach"},
      // A hidden input leaves room for a frameset, which ignores text; another input does not.
      {"<input id=a TYPE='Hidden' type=text><frameset>Text", ""},
      {"<input type=text><frameset>Text", "Text"},
      // A tag the input ends in is dropped; a bare end tag's name there is text.
      {"<textarea>Notiz</textarea x", "Notiz"},
      {"<textarea>Notiz</textarea", "Notiz</textarea"},
      {"<p>Absatz<p title=\"x", "Absatz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail::html_text::to_plain(c.html), c.text) << c.html.substr(0, 80);
  }
}

}  // namespace
