#pragma once
// The previews a live list may reuse instead of fetching them again, as the store hands them
// over: typed, so that neither side builds a "<validity>:<uid>" text for the other to parse.
#include <cstdint>
#include <map>

#include "core/json.hpp"

namespace mail {

// One message's stored preview record (the preview form's JSON value, as it was sealed) and the
// flags the store keeps beside it, which are the stored ones whatever the record says.
struct StoredPreview {
  core::json::Value record;
  bool read = false;
  bool starred = false;
};

namespace mail_list {

// By UID, within the folder state the lookup was asked for.
using KnownMessages = std::map<std::uint32_t, StoredPreview>;

}  // namespace mail_list

}  // namespace mail
