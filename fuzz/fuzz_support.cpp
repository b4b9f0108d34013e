// Sanitizer defaults for every fuzz target, so that a run does not depend on the caller's
// environment: undefined behaviour stops the run like a crash instead of only being printed.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
