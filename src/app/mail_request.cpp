// mail_request: which account, then the operation the router runs too.
#include "app/bodies.hpp"
#include "app/operations.hpp"

namespace app::bodies {

Answer mail_request(AppState state, Args args) {
  auto scoped = state.scoped(args.optional_text("accountId"));
  if (!scoped) return core::fail(scoped.error());
  return operations::mail_request(*scoped, args.text("operation"), args.json("payload"), operations::kCommandMail);
}

}  // namespace app::bodies
