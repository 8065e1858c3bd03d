#pragma once
// The Microsoft device-code sign-in in progress.
#include <cstdint>
#include <string>

#include "core/secret.hpp"

namespace outlook_auth {

struct Pending {
  std::string client_id;
  std::string tenant;
  std::string email;
  std::string name;
  bool personal = false;
  core::Secret device_code;
  std::int64_t expires_at_ms = 0;
  std::int64_t interval_ms = 5000;
};

}  // namespace outlook_auth
