// The precompiled headers of cmake/vx.cmake are built with this empty file.
