// The service object's trace log: one process-wide file per weekday
// (mvopos_Mon.log ... mvopos_Sun.log) in the directory named by MVLOGS, else
// LOGFILE, else the default directory; a file left from an earlier week is
// emptied when its weekday comes round again.
#pragma once

#include <string>

enum TraceKind {
    TraceIn = 0,        // "=>" entry into a method called by the control object
    TraceOut = 1,       // "<=" an event handed to the control object
    TraceCall = 2,      // "->" a call into the device-logic library
    TraceCallback = 3,  // "<-" a callback from the device-logic library
    TraceInfo = 4,      // "==" information
    TraceError = 5,     // "!!" an error or a refused request
    TraceBanner = 6,    // "##" banner lines
};

// Writes one line "wWW HH:MM:SS.mmm <mark> text" and flushes it.  Safe to
// call from any thread at any time; a null text writes an empty body; a kind
// outside TraceIn..TraceBanner writes nothing.
void WriteTrace(const char* text, int kind);

// printf-style front of WriteTrace.  The line is formatted into a buffer of
// kTraceLineMax characters; a longer line is cut there.
constexpr std::size_t kTraceLineMax = 1024;
void WriteTracef(int kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Default directory when neither MVLOGS nor LOGFILE is set.
const char* TraceDefaultDirectory();

// For tests and tools: the path of the file currently written ("" when
// none), and a reset that closes it and forgets it, as in a new process.
std::string TraceCurrentPath();
void TraceResetForTests();
// For tests: a directory used in place of the default one (null: the
// default again), so that a test of the fallback writes into a folder of
// its own.  Takes effect when the next file is opened.
void TraceSetDefaultDirectoryForTests(const char* directory);
