// The helper tool QuorvelleUpdater: apply, manifest and verify.
#include "cli/commands.h"
#include "cli/entry.h"

int main(int argc, char** argv) { quorvelle::cli::runOnWorker(quorvelle::cli::run, argc, argv); }
