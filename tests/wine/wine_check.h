// A very small check harness for the test programs of the Windows builds
// (GoogleTest is not available for MinGW here).  Tests register themselves
// with WINE_TEST; CHECK and CHECK_EQ record a failure with file:line and go
// on, REQUIRE and REQUIRE_EQ record it and leave the test.  RunAllTests
// prints one line per test and closes with "N passed, N failed" (tests, not
// checks), and returns non-zero when any test failed.
//
//   WINE_TEST(SomethingWorks) { CHECK_EQ(Twice(2), 4); }
//   int main(int argc, char** argv) { return wine_check::RunAllTests(argc, argv); }
//
// An optional argument runs only the tests whose names contain it.
#pragma once

#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace wine_check {

using TestFunction = void (*)();

struct TestCase {
    const char* name;
    TestFunction function;
};

inline std::vector<TestCase>& Registry() {
    static std::vector<TestCase> tests;
    return tests;
}

struct Registrar {
    Registrar(const char* name, TestFunction function) { Registry().push_back({name, function}); }
};

// Failures of the test that is running.
inline int& CurrentFailures() {
    static int failures = 0;
    return failures;
}

inline void Fail(const char* file, int line, const std::string& message) {
    ++CurrentFailures();
    std::printf("%s:%d: failure: %s\n", file, line, message.c_str());
    std::fflush(stdout);
}

// Printable forms of checked values.  Texts are quoted and their control and
// non-ASCII characters escaped, so that a CR LF or an ANSI byte shows.
inline std::string Describe(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
inline std::string Describe(const char* s) { return s == nullptr ? "(null)" : Describe(std::string(s)); }
inline std::string Describe(char* s) { return Describe(static_cast<const char*>(s)); }
inline std::string Describe(const std::wstring& s) {
    std::string out = "L\"";
    for (wchar_t c : s) {
        const unsigned long u = static_cast<unsigned long>(c);
        if (u >= 0x20 && u < 0x7f && c != L'"' && c != L'\\') {
            out += static_cast<char>(c);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u%04lx", u);
            out += hex;
        }
    }
    return out + "\"";
}
inline std::string Describe(const wchar_t* s) { return s == nullptr ? "(null)" : Describe(std::wstring(s)); }
inline std::string Describe(bool b) { return b ? "true" : "false"; }
template <typename T>
std::string Describe(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

template <typename A, typename B>
bool CheckEqual(const A& actual, const B& expected, const char* actualText, const char* expectedText,
                const char* file, int line) {
    if (actual == expected) return true;
    Fail(file, line,
         std::string(actualText) + " == " + expectedText + "\n    actual:   " + Describe(actual) +
             "\n    expected: " + Describe(expected));
    return false;
}

inline int RunAllTests(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : nullptr;
    int passed = 0;
    int failed = 0;
    for (const TestCase& test : Registry()) {
        if (filter != nullptr && std::strstr(test.name, filter) == nullptr) continue;
        std::printf("[ RUN  ] %s\n", test.name);
        std::fflush(stdout);
        CurrentFailures() = 0;
        try {
            test.function();
        } catch (const std::exception& e) {
            Fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        } catch (...) {
            Fail(__FILE__, __LINE__, "unknown exception");
        }
        const bool ok = CurrentFailures() == 0;
        std::printf("[ %s ] %s\n", ok ? " OK " : "FAIL", test.name);
        if (ok)
            ++passed;
        else
            ++failed;
    }
    if (passed + failed == 0) {
        std::printf("no test matched\n");
        ++failed;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace wine_check

#define WINE_TEST(name)                                                     \
    static void name();                                                     \
    static const ::wine_check::Registrar name##_registrar(#name, &name);    \
    static void name()

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) ::wine_check::Fail(__FILE__, __LINE__, #condition); \
    } while (0)

#define CHECK_EQ(actual, expected) \
    ((void)::wine_check::CheckEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__))

#define REQUIRE(condition)                                                  \
    do {                                                                    \
        if (!(condition)) {                                                 \
            ::wine_check::Fail(__FILE__, __LINE__, #condition);             \
            return;                                                         \
        }                                                                   \
    } while (0)

#define REQUIRE_EQ(actual, expected)                                                              \
    do {                                                                                          \
        if (!::wine_check::CheckEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__)) \
            return;                                                                               \
    } while (0)
