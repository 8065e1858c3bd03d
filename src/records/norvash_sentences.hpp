#pragma once
// Sentences of the knowledge-service client that the new-mail monitor names, defined once here,
// below both: the refusals of a start that are about the mail itself (asking again would be
// refused the same way) and the store's limit. The start gives them with their kind, and the
// monitor decides on that.
namespace norvash {

// The mail's place: its folder above 2,000 bytes or its folder id above 100 bytes.
inline constexpr const char* kBadMailRef = "Ungültige Mailzuordnung.";
inline constexpr const char* kNoStableId = "Für diese Mail fehlt eine stabile Kennung. Bitte die Nachricht neu laden.";
inline constexpr const char* kTextLimit = "Norvash benötigt Mailtext mit höchstens 80.000 Zeichen.";
inline constexpr const char* kThreadLimit =
    "Der Mailverlauf überschreitet die Norvash-Grenzen (20 Nachrichten, jeweils 20.000, insgesamt 120.000 Zeichen).";
// A request body that cannot be written as JSON, or whose text is above 262,144 bytes.
inline constexpr const char* kUnwritable = "Die Norvash-Anfrage konnte nicht erstellt werden.";
inline constexpr const char* kRequestTooLarge =
    "Die Norvash-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien kürzen.";
// The service's answers 400 and 413.
inline constexpr const char* kContractBreach = "Norvash: Die Anfrage entspricht nicht dem API-Vertrag (400).";
inline constexpr const char* kServiceTooLarge = "Norvash: Die Anfrage ist zu groß (413).";
// The job store holds 1,000 jobs and the start would add another.
inline constexpr const char* kJobLimit =
    "1.000 Analysen sind gespeichert. Bitte alte Analysedaten in den jeweiligen Mails löschen, bevor weitere "
    "angelegt werden.";

}  // namespace norvash
