// Calling conventions and export markers shared by both libraries, the
// simulated device library and the tools.  On i686 Windows the device-logic
// library's entry points are __stdcall (callee pops) and its callbacks
// __cdecl (caller pops); elsewhere there is only one convention.
#pragma once

#if defined(_WIN32)
#define MV_STDCALL __stdcall
#define MV_CDECL __cdecl
#define MV_EXPORT __declspec(dllexport)
#else
#define MV_STDCALL
#define MV_CDECL
#define MV_EXPORT __attribute__((visibility("default")))
#endif
