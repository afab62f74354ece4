// The library's fatal errors: one line "path:line ERROR : message" on
// standard error, then exit status 1. Paths and lines are fixed constants
// that name the check, not the position of this call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zorlo {

[[noreturn]] __attribute__((format(printf, 3, 4))) inline void fatal(const char* path, int line,
                                                                     const char* format, ...) {
  std::fprintf(stderr, "%s:%d ERROR : ", path, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace zorlo
