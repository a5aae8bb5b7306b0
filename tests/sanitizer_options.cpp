// Linked into every program of a sanitizer build. Reports go to files in one directory, so a
// finding in a launcher or user server that a test started with an environment of its own
// (no *SAN_OPTIONS) is still seen; `make test-asan`/`test-tsan` fail when any file appears.
#ifndef KODARU_SANITIZER_LOG_DIR
#error "KODARU_SANITIZER_LOG_DIR must name the report directory"
#endif

// Traces name functions and lines even for programs started with an empty PATH.
#ifdef KODARU_SYMBOLIZER
#define KODARU_SYMBOLIZER_OPTION ":external_symbolizer_path=" KODARU_SYMBOLIZER
#else
#define KODARU_SYMBOLIZER_OPTION ""
#endif

extern "C" {

const char* __asan_default_options() {
  return "log_path=" KODARU_SANITIZER_LOG_DIR "/asan" KODARU_SYMBOLIZER_OPTION;
}

const char* __ubsan_default_options() {
  return "log_path=" KODARU_SANITIZER_LOG_DIR "/ubsan:print_stacktrace=1" KODARU_SYMBOLIZER_OPTION;
}

const char* __tsan_default_options() {
  return "log_path=" KODARU_SANITIZER_LOG_DIR
         "/tsan:second_deadlock_stack=1" KODARU_SYMBOLIZER_OPTION;
}

}  // extern "C"
