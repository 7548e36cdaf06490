// The page's own files, built into the program (page/): nothing else is ever served.
#pragma once

#include <string>

struct PanelFile {
    const char* path; // as requested: "/panel.js"
    const char* type; // its Content-Type
    const char* text; // NUL-terminated
};

// The file served at `path`, or null.
const PanelFile* panel_file(const std::string& path);
