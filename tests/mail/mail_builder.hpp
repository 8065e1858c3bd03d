/*
 * Builds raw mails out of strings from the inside out: encoded bytes and text become leaf parts,
 * parts are joined into a multipart, and a fixed header block goes on top. The result goes to the
 * message reader, whose calendar member is handed back for comparison. Lines end in CRLF
 * throughout, and callers must keep to that in what they pass in.
 */
#pragma once
// Mails built in the tests, and their calendar member as the message record gives it.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "mail/message.hpp"

namespace inv_test {

// Each line holds up to 76 characters: 60 bytes encode to 80, giving lines of 76 and 4. Empty
// input gives an empty string.
inline std::string wrapped_base64(std::string_view bytes) {
  core::crypto::init();
  const std::string flat = core::crypto::base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 38);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += "\r\n";
  }
  return out;
}

// One leaf part: its headers (each ending in CRLF) and its body.
inline std::string leaf(std::string_view headers, std::string_view body) {
  // The added CRLF is the blank line that ends the headers.
  return std::string(headers) + "\r\n" + std::string(body);
}

inline std::string attachment(std::string_view type, std::string_view file_name, std::string_view bytes) {
  std::string headers = "Content-Type: " + std::string(type) + "\r\nContent-Transfer-Encoding: base64\r\n";
  // An empty name leaves the disposition header out.
  if (!file_name.empty()) headers += "Content-Disposition: attachment; filename=\"" + std::string(file_name) + "\"\r\n";
  return leaf(headers, wrapped_base64(bytes));
}

inline std::string multipart(const std::vector<std::string>& parts, std::string_view subtype = "mixed",
                             std::string_view boundary = "b0") {
  std::string out = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + std::string(boundary) +
                    "\"\r\n\r\n";
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  // The two trailing dashes close the multipart. A nested one needs a boundary of its own.
  out += "--" + std::string(boundary) + "--\r\n";
  return out;
}

// No blank line follows the fixed headers, because top starts with headers that continue the
// block.
inline std::string message(std::string_view top) {
  return "From: Erika <erika@example.org>\r\nTo: max@example.com\r\nSubject: Termin\r\n"
         "Date: Fri, 15 Mar 2024 10:00:00 +0100\r\nMessage-ID: <t1@example.org>\r\nMIME-Version: 1.0\r\n" +
         std::string(top);
}

// The `calendar` member of the full message record.
inline nlohmann::json calendar_of(std::string_view raw) {
  auto record = mail::message_to_json(raw, "1:1", "INBOX", false, false, true);
  // The failure comes back as a JSON string, so a comparison shows the reason.
  if (!record) return nlohmann::json("unreadable: " + record.error());
  return record->get().at("calendar");
}

inline std::string vevent(std::string_view uid, std::string_view summary = "Planung") {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTART:20240315T100000Z\r\nSUMMARY:" +
         std::string(summary) + "\r\nEND:VEVENT\r\n";
}

inline std::string ics(std::string_view events, std::string_view method = "REQUEST") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nMETHOD:" + std::string(method) + "\r\n" +
         std::string(events) + "END:VCALENDAR\r\n";
}

}  // namespace inv_test
