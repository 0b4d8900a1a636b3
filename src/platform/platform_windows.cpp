// Win32 implementation of the platform layer.
// (Filled in alongside the Windows build check.)
