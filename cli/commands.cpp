#include "cli/commands.h"

namespace quorvelle::cli {

int run(const Arguments& args) {
  return dispatch(args, "usage: apply | manifest | verify (see main)",
                  {{"apply", apply}, {"manifest", manifest}, {"verify", verify}});
}

}  // namespace quorvelle::cli
