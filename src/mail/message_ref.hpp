#pragma once
// One message of a folder state, as the mail floor names it to the store: no "<validity>:<uid>"
// text for the other side to pick apart again.
#include <cstdint>
#include <string>

namespace mail {

struct MessageRef {
  std::string folder;
  std::uint32_t validity = 0;
  std::uint32_t uid = 0;
};

}  // namespace mail
