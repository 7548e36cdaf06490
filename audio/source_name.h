// The name of a source file without its directories, as the service prints it.
#pragma once

// A literal of the bare name, so that no directory of the build machine stands in the library: the
// compiler's own __FILE_NAME__ where it has one, else the name cut from __FILE__ (which the build maps
// to a path relative to the source tree).
constexpr const char* source_basename(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

#ifdef __FILE_NAME__
#define SOURCE_FILE_NAME __FILE_NAME__
#else
#define SOURCE_FILE_NAME source_basename(__FILE__)
#endif
