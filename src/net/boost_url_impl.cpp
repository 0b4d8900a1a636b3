// Boost.URL's compiled part, for builds where no prebuilt library for the
// target exists (the Windows build: see cmake/windows-deps.cmake). The Linux
// build links the system's library instead.
#include <boost/url/src.hpp>
