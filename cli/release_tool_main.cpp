// QuorvelleRelease: keygen, sign and channel for release engineering.
#include "cli/entry.h"
#include "cli/release_tool.h"

int main(int argc, char** argv) { quorvelle::cli::runOnWorker(quorvelle::cli::runRelease, argc, argv); }
