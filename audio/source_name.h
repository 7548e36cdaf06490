// The name of a source file without its directories, as the service prints it.
#pragma once

constexpr const char* source_basename(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

#define SOURCE_FILE_NAME source_basename(__FILE__)
