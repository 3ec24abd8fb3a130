// Driver-wide state shared by the export groups.
#pragma once

#include "core/core.h"

struct DriverState {
    int16_t start_count;          // XDBInitXbase calls not yet matched by XDBTermXbase
    ModuleHandle language_library;  // held between start and stop, or nullptr
};

extern DriverState Driver;

// Looks for the language resource library of the host's language; returns
// it loaded, or nullptr when there is none.
ModuleHandle drv_find_language_library();

// The version that a language resource library's GetResDllVersion returns.
constexpr int32_t RESOURCE_LIBRARY_VERSION = 0x8000000;
