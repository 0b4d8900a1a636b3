// <windows.h> for every library's *_windows.cpp files: the lean set of its
// headers, and without the min and max macros that break the standard library.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
