// The trace writer.  One process-wide TraceFile, created at the first line,
// replaced at each change of date; every line is flushed at once.
#include "serviceobject/trace/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace {

#if defined(_WIN32)
const char kDefaultDirectory[] = "c:\\temp";
#else
const char kDefaultDirectory[] = "/tmp";
#endif

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Set by tests only, under the trace lock; never destroyed, like the lock.
std::string& DefaultDirectoryForTests() {
    static std::string* directory = new std::string;
    return *directory;
}

// Marks by kind, with the spaces around them: "<stamp> => <text>".
const char* const kMarks[] = {" => ", " <= ", " -> ", " <- ", " == ", " !! ", " ## "};
constexpr std::size_t kMarkLength = 4;

struct TraceFile {
    std::FILE* file = nullptr;
    char date[11] = "";     // YYYY-MM-DD of the day the file was opened
    char weekday[4] = "";   // Mon .. Sun
    char prefix[13] = "";   // mvopos
    std::string directory;  // empty when the directory was not usable
    char defaultDirectory[platform::kMaxPath] = "";
    char path[platform::kMaxPath] = "";
};

platform::RecursiveLock& TraceLock() {
    // Never destroyed: a device thread may still write a line while the
    // process or the library is shutting down.
    static platform::RecursiveLock* lock = new platform::RecursiveLock;
    return *lock;
}

std::unique_ptr<TraceFile>& Current() {
    // Never destroyed either: the current file stays open until the process ends.
    static auto* current = new std::unique_ptr<TraceFile>;
    return *current;
}

void FormatDate(const std::tm& tm, char (&out)[11]) {
    if (std::strftime(out, sizeof out, "%Y-%m-%d", &tm) == 0) out[0] = '\0';
}

int WeekOfYear(const std::tm& tm) {
    char week[8];
    if (std::strftime(week, sizeof week, "%W", &tm) == 0) return -1;
    return std::atoi(week);
}

std::unique_ptr<TraceFile> OpenTraceFile(const platform::LocalTime& now) {
    auto tf = std::make_unique<TraceFile>();
    std::snprintf(tf->prefix, sizeof tf->prefix, "%s", "mvopos");
    const std::string& forTests = DefaultDirectoryForTests();
    std::snprintf(tf->defaultDirectory, sizeof tf->defaultDirectory, "%s",
                  forTests.empty() ? kDefaultDirectory : forTests.c_str());

    std::string directory;
    if (!platform::GetEnvironmentText("MVLOGS", &directory) &&
        !platform::GetEnvironmentText("LOGFILE", &directory)) {
        directory = tf->defaultDirectory;
    }
    if (platform::CreateOneDirectory(directory) == platform::CreateDirectoryResult::Failed)
        return tf;  // no directory, no file, no date: the next line tries again

    const int wday = (now.tm.tm_wday >= 0 && now.tm.tm_wday < 7) ? now.tm.tm_wday : 0;
    std::snprintf(tf->weekday, sizeof tf->weekday, "%s", kWeekdays[wday]);

    char fileName[32];
    std::snprintf(fileName, sizeof fileName, "%s_%s", tf->prefix, tf->weekday);

    // Directory, separator unless it already ends in one, name, extension.
    std::string path = directory;
    if (!path.empty() && !platform::IsPathSeparator(path.back())) path += platform::kPathSeparator;
    path += fileName;
    path += ".log";
    if (path.size() >= sizeof tf->path) return tf;  // too long for a path: treated as unusable
    tf->directory = directory;
    std::memcpy(tf->path, path.c_str(), path.size() + 1);

    platform::MakeFileWritable(tf->path);
    std::FILE* file = std::fopen(tf->path, "a+");
    const int week = WeekOfYear(now.tm);
    FormatDate(now.tm, tf->date);
    if (file == nullptr) return tf;  // locked file: no lines until the date changes

    const long position = std::ftell(file);
    std::rewind(file);
    int firstWeek = 0;
    const int scanned = std::fscanf(file, "w%d", &firstWeek);
    if (scanned == 1 && firstWeek != week) {
        // Left from an earlier week: start the file afresh.
        std::fclose(file);
        file = std::fopen(tf->path, "w");
    } else if (file != nullptr) {
        // Empty, same week, or not one of ours: keep it and append.
        std::fseek(file, position, SEEK_SET);
    }
    tf->file = file;
    return tf;
}

void CloseTraceFile(std::unique_ptr<TraceFile>& tf, bool markReadOnly) {
    if (tf && tf->file != nullptr) {
        std::fclose(tf->file);
        tf->file = nullptr;
        if (markReadOnly) platform::MakeFileReadOnly(tf->path);
    }
    tf.reset();
}

// The week number and the date of the day last traced: worked out once a
// day rather than for every line.  Keyed by every field that they are made of.
struct DayTexts {
    int key[5] = {-1, -1, -1, -1, -1};
    char week[8] = "";
    char date[11] = "";
};

const DayTexts& TextsOfDay(const std::tm& tm) {
    static DayTexts day;
    const int key[5] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_yday, tm.tm_wday};
    if (std::memcmp(key, day.key, sizeof key) != 0) {
        if (std::strftime(day.week, sizeof day.week, "%W", &tm) == 0) day.week[0] = '\0';
        FormatDate(tm, day.date);
        std::memcpy(day.key, key, sizeof key);
    }
    return day;
}

// "wWW HH:MM:SS.mmm", digit by digit: a formatted print per line costs more
// than the line's own write.
void FormatStamp(const platform::LocalTime& now, const char* week, char (&stamp)[40]) {
    const int fields[] = {now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec};
    for (int field : fields) {
        if (field < 0 || field > 99 || now.millisecond < 0) {  // not from a clock: print it as it is
            std::snprintf(stamp, sizeof stamp, "w%s %.2d:%.2d:%.2d.%03d", week, now.tm.tm_hour, now.tm.tm_min,
                          now.tm.tm_sec, now.millisecond % 1000);
            return;
        }
    }
    std::size_t n = 0;
    stamp[n++] = 'w';
    for (const char* w = week; *w != '\0' && n < 8; ++w) stamp[n++] = *w;
    const char separators[] = {' ', ':', ':'};
    for (int i = 0; i < 3; ++i) {
        stamp[n++] = separators[i];
        stamp[n++] = static_cast<char>('0' + fields[i] / 10);
        stamp[n++] = static_cast<char>('0' + fields[i] % 10);
    }
    const int millis = now.millisecond % 1000;
    stamp[n++] = '.';
    stamp[n++] = static_cast<char>('0' + millis / 100);
    stamp[n++] = static_cast<char>('0' + millis / 10 % 10);
    stamp[n++] = static_cast<char>('0' + millis % 10);
    stamp[n] = '\0';
}

}  // namespace

const char* TraceDefaultDirectory() { return kDefaultDirectory; }

namespace {

// Stamp, mark, text and newline are put together here and written in one
// go: a formatted print of a line costs more than the write it does.  A text
// too long for the buffer goes in three writes; the flush follows either way.
void PutLine(std::FILE* file, const char* stamp, int kind, const char* text, std::size_t length) {
    char line[64 + kTraceLineMax];
    std::size_t n = std::strlen(stamp);
    std::memcpy(line, stamp, n);
    std::memcpy(line + n, kMarks[kind], kMarkLength);
    n += kMarkLength;
    if (n + length + 1 <= sizeof line) {
        std::memcpy(line + n, text, length);
        n += length;
        line[n++] = '\n';
        std::fwrite(line, 1, n, file);
        return;
    }
    std::fwrite(line, 1, n, file);
    std::fwrite(text, 1, length, file);
    std::fputc('\n', file);
}

void WriteLine(const char* text, std::size_t length, int kind) {
    platform::LockGuard guard(TraceLock());
    const platform::LocalTime now = platform::Now();
    std::unique_ptr<TraceFile>& current = Current();
    if (!current) current = OpenTraceFile(now);

    const DayTexts& day = TextsOfDay(now.tm);
    char stamp[40];
    FormatStamp(now, day.week, stamp);

    const char* today = day.date;
    if (std::strcmp(today, current->date) != 0) {
        CloseTraceFile(current, true);
        current = OpenTraceFile(now);
    }
    if (current->file == nullptr) return;

    if (kind >= TraceIn && kind <= TraceBanner) PutLine(current->file, stamp, kind, text, length);
    std::fflush(current->file);
}

}  // namespace

void WriteTrace(const char* text, int kind) {
    if (text == nullptr) text = "";
    WriteLine(text, std::strlen(text), kind);
}

namespace {

// The trace formats use plain %d and %s only, and vsnprintf's set-up alone
// costs more than such a line needs: those two are put together here, with
// the same result and the same cut.  Anything else (another conversion, a
// flag or width, a null text) returns false and is left to vsnprintf.
bool FormatPlain(char (&line)[kTraceLineMax], std::size_t* length, const char* format, va_list args) {
    const std::size_t room = sizeof line - 1;
    std::size_t n = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            // The literal text up to the next conversion, in one piece.
            const char* end = std::strchr(f, '%');
            const std::size_t run = end != nullptr ? static_cast<std::size_t>(end - f) : std::strlen(f);
            const std::size_t copied = std::min(run, room - n);
            std::memcpy(line + n, f, copied);
            n += copied;
            f += run - 1;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (n < room) line[n++] = '%';
        } else if (*f == 'd') {
            const int value = va_arg(args, int);
            unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
            char digits[16];
            int count = 0;
            do {
                digits[count++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0 && n < room) line[n++] = '-';
            while (count > 0 && n < room) line[n++] = digits[--count];
        } else if (*f == 's') {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) return false;
            while (*text != '\0' && n < room) line[n++] = *text++;
        } else {
            return false;  // also a '%' that ends the format
        }
    }
    line[n] = '\0';
    *length = n;
    return true;
}

}  // namespace

void WriteTracef(int kind, const char* format, ...) {
    if (format == nullptr) {
        WriteTrace("", kind);
        return;
    }
    char line[kTraceLineMax];
    std::size_t length = 0;
    va_list args;
    va_start(args, format);
    va_list plainArgs;
    va_copy(plainArgs, args);
    const bool plain = FormatPlain(line, &length, format, plainArgs);
    va_end(plainArgs);
    if (!plain) {
        if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
        length = std::strlen(line);  // up to a zero the arguments may hold
    }
    va_end(args);
    WriteLine(line, length, kind);
}

std::string TraceCurrentPath() {
    platform::LockGuard guard(TraceLock());
    const std::unique_ptr<TraceFile>& current = Current();
    return current && current->file != nullptr ? std::string(current->path) : std::string();
}

void TraceResetForTests() {
    platform::LockGuard guard(TraceLock());
    CloseTraceFile(Current(), false);
}

void TraceSetDefaultDirectoryForTests(const char* directory) {
    platform::LockGuard guard(TraceLock());
    DefaultDirectoryForTests() = directory != nullptr ? directory : "";
}
