#pragma once
// Reading an operation's payload members, shared by the router and the vault changes.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "records/mail_input.hpp"
#include "records/norvash_config.hpp"

namespace core_api {

using core::json::Value;

// "Ungültiges Feld: <key>".
std::string invalid_field(std::string_view key);
// The member of an object payload; null for any other payload or a missing member.
const nlohmann::json* payload_member(const Value& payload, std::string_view key);

// Payload readers. A payload that is not an object reads every member as null. Every failure
// is "Ungültiges Feld: <key>".
core::Result<std::string> string_arg(const Value& payload, std::string_view key);
// An array of strings; null or absent fails.
core::Result<std::vector<std::string>> string_list_arg(const Value& payload, std::string_view key);
// true or false only.
core::Result<bool> bool_arg(const Value& payload, std::string_view key = "enabled");
// `config` read as an account record.
core::Result<mail::AccountConfig> account_config_arg(const Value& payload);
// `config` read as the knowledge settings; missing reads as null, which fails.
core::Result<norvash::Config> norvash_config_arg(const Value& payload);
// `message` read as the mail of an analysis; missing reads as null, which fails.
core::Result<norvash::MailInput> mail_input_arg(const Value& payload);

}  // namespace core_api
