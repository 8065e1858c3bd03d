/*
 * Fills a vault record and a list of calendar events with fixed values that depend only on the
 * counts passed in, so repeated calls give the same content. Numbers are padded with zeros in ids
 * and mailbox addresses so that text order matches numeric order. Quotes, line breaks, control
 * characters and umlauts are mixed in to exercise escaping and encoding.
 */
#include "support/profile_sample.hpp"

#include <cstdio>

#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"

namespace qv_test {

std::string contact_id(std::size_t n) {
  // Twelve padded digits fill the last UUID group: contact 12 ends in 000000000012. Without the
  // padding, 10 would sort before 2.
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
  return id;
}

vault::Data profile_record(std::size_t mailboxes, std::size_t contacts, std::size_t connections) {
  vault::Data data;
  data.ui_preferences["compact"] = core::json::Value(true);
  data.ui_preferences["hiddenCalendars"] = core::json::Value(nlohmann::json::array({"local"}));
  for (std::size_t i = 0; i < contacts; ++i) {
    const std::string n = std::to_string(i);
    data.address_book.push_back({contact_id(i), "Kontakt " + n + " Müller", "kontakt" + n + "@example.de",
                                 "+49 30 " + n, "Notiz \"" + n + "\"\n\tzweite Zeile"});
  }
  for (std::size_t i = 0; i < connections; ++i) {
    char id[48];
    // The fourth group is 9000 where contacts have 8000, so a connection never shares an id with a
    // contact.
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012zu", i);
    data.calendars.push_back({id, std::string("Kalender ") + std::to_string(i),
                              std::string("https://dav.example.de/") + id + "/", "caldav", "max",
                              core::Secret("geheim")});
  }
  data.search_key = core::Secret("c2FjvqRuXLniwW==");
  data.mail_cache_key = core::Secret("Y2FjaGUta2V5");
  data.embedding_pending.push_back({"max@example.de", "INBOX", "7:1", std::string(64, 'a')});
  data.managed_ai = true;
  data.managed_ai_examples = {"Viele Grüße\nMax", "Mit freundlichen Grüßen"};
  data.cloud = core::json::Value(nlohmann::json{{"baseUrl", "https://konto.example"}});
  data.customer_mail_cursors["mailbox-x:INBOX"] = {7, 42};
  data.incoming_cursors["mailbox-x"] = {7, 43};
  // Counts down, so mailbox 0 is stored last; the header promises it as the active account. The
  // test comes before the decrement, so the body sees mailboxes-1 down to 0, and a count of zero
  // runs nothing although i is unsigned.
  for (std::size_t i = mailboxes; i-- > 0;) {
    char email[64];
    // Three digits keep the addresses in numeric order up to 1000 mailboxes (000 to 999).
    std::snprintf(email, sizeof email, "postfach%03zu@example.de", i);
    (void)data.set_account(sample_account(email, "Postfach " + std::to_string(i)));
  }
  ai::AiConfig assistant;
  assistant.api_key = core::Secret("sk-test-schluessel");
  assistant.model = "gpt-5-mini";
  assistant.examples = {"Hallo zusammen,"};
  data.ai = std::move(assistant);
  data.norvash = norvash_settings(1);
  data.knowledge_exclusions = {"mailbox-a:1", "mailbox-b:2"};
  data.auto_summary_suppressed = {"mailbox-a:3"};
  return data;
}

nlohmann::json profile_events(std::size_t count) {
  // Starting from an explicit array makes a count of zero give [] and not null.
  nlohmann::json events = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "ev-%05zu", i);
    // The notes end in two control characters, of which JSON requires only the second to be
    // escaped. The weights 0.5, 1.5 and so on are exact in binary, so they can be compared for
    // equality after a round trip.
    events.push_back({{"id", id},
                      {"title", "Besprechung über „Planung“ " + std::to_string(i)},
                      {"start", "2024-05-01T10:00"},
                      {"end", "2024-05-01T11:30"},
                      {"notes", "Raum 2/3\u007f\u001f"},
                      {"weight", 0.5 + static_cast<double>(i)}});
  }
  return events;
}

}  // namespace qv_test
