// The floor that the benchmarks measure against: trace lines written with
// plain fprintf and fflush to a file in the same directory as the trace, as
// the trace writes each of its lines; and the count of trace lines an
// operation writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_floor {

// Trace lines that `op` appends to the file at `path`, counted over a few
// runs of it.
template <typename Op>
double LinesPerOp(const std::string& path, Op op, int runs = 10) {
    std::error_code error;
    const auto before = std::filesystem::file_size(path, error);
    for (int i = 0; i < runs; ++i) op();
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(error ? 0 : before));
    std::int64_t lines = 0;
    for (char c; in.get(c);) lines += c == '\n';
    return static_cast<double>(lines) / runs;
}

// A file of the trace's mode, empty at the start, taking lines of the
// trace's form: a time stamp, an arrow, a text; alternately `firstArrow`
// `first` and "==" `second`.
class FloorFile {
public:
    FloorFile(const std::string& path, const char* firstArrow, const char* first, const char* second)
        : firstArrow_(firstArrow), first_(first), second_(second) {
        file_ = std::fopen(path.c_str(), "w");  // starts empty each time
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = std::fopen(path.c_str(), "a+");  // the mode of the trace file
        }
    }
    ~FloorFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    FloorFile(const FloorFile&) = delete;
    FloorFile& operator=(const FloorFile&) = delete;

    // `count` lines, each written and flushed on its own as the trace does.
    void Lines(int count) {
        for (int i = 0; i < count; ++i) {
            std::fprintf(file_, "%s %s %s\n", kStamp, i % 2 == 0 ? firstArrow_ : "==", i % 2 == 0 ? first_ : second_);
            std::fflush(file_);
        }
    }

    static constexpr const char* kStamp = "w49 19:02:16.395";

private:
    std::FILE* file_ = nullptr;
    const char* firstArrow_;
    const char* first_;
    const char* second_;
};

}  // namespace bench_floor
