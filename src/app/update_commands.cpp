// update_request: the update settings, one call at a time (the updater keeps its own lock).
#include "app/bodies.hpp"
#include "app/updater.hpp"

namespace app::bodies {

Answer update_request(AppState state, Args args) {
  return updater::command(state.data_dir, args.text("operation"), args.json("payload"));
}

}  // namespace app::bodies
