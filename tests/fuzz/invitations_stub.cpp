// Finds no invitations while src/invitations has no sources of its own (the core keeps its
// placeholder among the application's, which the fuzz build does not compile).
#include "invitations/inspect.hpp"

namespace invitations {

void inspect_calendar_part(ScanState&, GMimeObject*, std::string_view, unsigned) {}

}  // namespace invitations
