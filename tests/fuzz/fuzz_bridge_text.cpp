// Fuzz target: the bridge's text and amount routines and its DirectIO event
// handler, which reads texts and numbers that the device sends.
//
// Input layout: byte 0 chooses the routine (its value modulo 6), the rest
// feeds it through FuzzedDataProvider:
//   0 ReplaceAll     all flag, old, new (short texts), then the text
//   1 ExtractField   separator, field number, then the text
//   2 AmountText     hundredths, separator
//   3 ToHundredths   a four-decimal amount
//   4 ReadsAsInteger the text
//   5 DirectIO event latch before, event number, data, then the text as
//                    16-bit characters, against a small control object
//
// Besides crashes and sanitizer reports, the target stops on a broken rule,
// checked against the routines' definitions (not their code): a replacement
// leaves no occurrence when it shrinks the text, fields split and join back,
// amount texts read back to their amount, the rounding is exact, the integer
// reader agrees with a plain one, and a DirectIO event moves the latch, the
// status, the dialog and the host callback exactly as the handler's rules say.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bridge/changer.h"
#include "bridge/handlers.h"
#include "bridge/lrvmintvault.h"
#include "bridge/state.h"
#include "bridge/text.h"
#include "platform/dialog.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Counts what the handler does with the control object.
class CountingChanger : public bridge::ChangerControl {
public:
    // dataEventsEnabled counts only SetBool(kDataEventEnabled, true). Every other control-object
    // call, including any other SetBool, goes to otherCalls.
    int dataEventsEnabled = 0;
    int otherCalls = 0;
    void HookEvents() override {}
    void UnhookEvents() override {}
    std::int32_t Open(const std::wstring&) override { return Other(); }
    std::int32_t ClaimDevice(std::int32_t) override { return Other(); }
    std::int32_t DirectIO(std::int32_t, std::int32_t*, std::wstring*) override { return Other(); }
    std::int32_t ReleaseDevice() override { return Other(); }
    std::int32_t Close() override { return Other(); }
    std::int32_t BeginDeposit() override { return Other(); }
    std::int32_t FixDeposit() override { return Other(); }
    std::int32_t EndDeposit(std::int32_t) override { return Other(); }
    std::int32_t DispenseChange(std::int32_t) override { return Other(); }
    std::int32_t GetNumber(bridge::ChangerProperty) override { return Other(); }
    bool GetBool(bridge::ChangerProperty) override { return Other() != 0; }
    void SetBool(bridge::ChangerProperty property, bool value) override {
        if (property == bridge::kDataEventEnabled && value)
            ++dataEventsEnabled;
        else
            ++otherCalls;
    }

private:
    // Returns 0 for every call it counts, so GetBool through it always reads false.
    std::int32_t Other() {
        ++otherCalls;
        return 0;
    }
};

// What the handler sends out during one input: each dialog text, the number of host callbacks, and
// whether every callback text was null. nullText is true when there were no callbacks.
struct Seen {
    std::vector<std::wstring> dialogs;
    int callbacks = 0;
    bool nullText = true;
} g_seen;

void RecordDialog(const std::wstring& text, platform::MessageIcon, void*) { g_seen.dialogs.push_back(text); }

// Each call is folded into nullText with AND, so one non-null text makes it false for the rest of
// the input.
void MV_STDCALL RecordCallback(BSTR text) {
    ++g_seen.callbacks;
    g_seen.nullText = g_seen.nullText && text == nullptr;
}

std::size_t Count(const std::string& text, char c) {
    std::size_t n = 0;
    for (char x : text) n += x == c;
    return n;
}

// The old and new texts are at most 8 characters and the text at most 1024. The checks go by case.
// An empty or absent old text changes nothing, and a single replacement splices the first
// occurrence. An all-replacement that shrinks the text leaves no occurrence. Otherwise only the
// growth in length is checked.
void FuzzReplaceAll(FuzzedDataProvider& in) {
    const bool all = in.ConsumeBool();
    const std::string oldText = in.ConsumeRandomLengthString(8);
    const std::string newText = in.ConsumeRandomLengthString(8);
    std::string text = in.ConsumeRandomLengthString(1024);
    const std::string before = text;
    bridge::ReplaceAll(oldText, text, newText, all);
    const std::size_t first = before.find(oldText);
    if (oldText.empty() || first == std::string::npos) {
        FUZZ_CHECK(text == before, "nothing to replace leaves the text alone");
    } else if (!all) {
        FUZZ_CHECK(text == before.substr(0, first) + newText + before.substr(first + oldText.size()),
                   "one replacement replaces the first occurrence");
    } else if (newText.size() < oldText.size()) {
        FUZZ_CHECK(text.find(oldText) == std::string::npos, "a shrinking replacement leaves no occurrence");
    } else {
        // Each round replaces one occurrence; a replacement that does not
        // shrink the text stops after length + 1 rounds.
        const std::size_t grow = newText.size() - oldText.size();
        // Take old "a", new "ab" and before "aa": grow is 1. A result 5 characters long then
        // counts as 3 whole rounds, which is within the limit of before.size() + 1 = 3. The size
        // test before the modulo guards against the unsigned difference wrapping.
        const std::size_t added = text.size() - before.size();
        FUZZ_CHECK(text.size() >= before.size() && (grow == 0 || added % grow == 0), "whole replacements only");
        FUZZ_CHECK(grow == 0 || added / grow <= before.size() + 1, "at most length + 1 rounds");
    }
}

// The field number runs from -2 to 40, so numbers below 1 and numbers past the last field are both
// reached.
void FuzzExtractField(FuzzedDataProvider& in) {
    const char separator = in.ConsumeIntegral<char>();
    const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(-2, 40);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string field = bridge::ExtractField(text, n, separator);
    FUZZ_CHECK(field.find(separator) == std::string::npos, "a field holds no separator");
    // Take the text "a,b" with ',': it has 2 fields. Field 3 must come back empty, and fields 1
    // and 2 joined with ',' must give "a,b" again.
    const std::size_t fields = Count(text, separator) + 1;
    if (n < 1 || static_cast<std::size_t>(n) > fields) {
        FUZZ_CHECK(field.empty(), "a field that is not there is empty");
        return;
    }
    std::string joined;
    for (std::size_t i = 1; i <= fields; ++i) {
        if (i > 1) joined += separator;
        joined += bridge::ExtractField(text, static_cast<std::int32_t>(i), separator);
    }
    FUZZ_CHECK(joined == text, "the fields join back to the text");
}

void FuzzAmountText(FuzzedDataProvider& in) {
    const std::int32_t hundredths = in.ConsumeIntegral<std::int32_t>();
    char separator = in.ConsumeIntegral<char>();
    // A digit or minus as the separator would make the text ambiguous to read back, so it is
    // replaced by a comma.
    if (separator == '-' || (separator >= '0' && separator <= '9')) separator = ',';
    const std::string text = bridge::AmountText(hundredths, separator);
    // Read it back: sign, whole part, optional separator and one or two digits.
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    std::int64_t whole = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) whole = whole * 10 + (text[i] - '0');
    // A leading zero is allowed only when the whole part is one digit, as in "0,5".
    FUZZ_CHECK(digits > 0 && (digits == 1 || text[negative ? 1 : 0] != '0'), "a whole part without leading zeros");
    std::int64_t fraction = 0;
    if (i < text.size()) {
        FUZZ_CHECK(text[i] == separator, "the separator follows the whole part");
        const std::string rest = text.substr(i + 1);
        FUZZ_CHECK(rest.size() == 1 || rest.size() == 2, "one or two decimals");
        FUZZ_CHECK(rest.back() != '0', "no trailing zero in the fraction");
        // For example, "12,5" reads as fraction 50 and value 1250, and "12,05" as 5 and 1205.
        fraction = (rest[0] - '0') * 10 + (rest.size() == 2 ? rest[1] - '0' : 0);
    }
    // The whole part is built in 64 bits, so the int32 minimum reads back without overflow.
    const std::int64_t value = whole * 100 + fraction;
    FUZZ_CHECK((negative ? -value : value) == hundredths, "the text reads back to its amount");
    FUZZ_CHECK(!(negative && value == 0), "no negative zero");
}

void FuzzToHundredths(FuzzedDataProvider& in) {
    const std::int64_t amount = in.ConsumeIntegral<std::int64_t>();
    // 77 is a sentinel that must survive a refused conversion unchanged.
    std::int32_t hundredths = 77;
    const bool fits = bridge::ToHundredths(amount, &hundredths);
    // Half away from zero, worked out in 128 bits.
    const __int128 a = amount;
    // Amount 150 gives (150 + 50) / 100 = 2, and amount -149 gives -(199 / 100) = -1. The 128-bit
    // type keeps the magnitude of the int64 minimum plus 50 from overflowing.
    const __int128 magnitude = ((a < 0 ? -a : a) + 50) / 100;
    const __int128 expected = a < 0 ? -magnitude : magnitude;
    const bool expectedFits = expected >= std::numeric_limits<std::int32_t>::min() &&
                              expected <= std::numeric_limits<std::int32_t>::max();
    FUZZ_CHECK(fits == expectedFits, "refused exactly when it does not fit");
    FUZZ_CHECK(fits ? hundredths == expected : hundredths == 77, "the rounded amount, or nothing written");
}

void FuzzReadsAsInteger(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRandomLengthString(24);
    // 5 is a sentinel that a rejected text must leave in place.
    std::int32_t value = 5;
    const bool integer = bridge::ReadsAsInteger(text, &value);
    // A text is plain when it is non-empty, has an optional sign followed by at least one digit,
    // and has only digits after that; a lone sign is not plain.
    bool plain = !text.empty();
    std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    plain = plain && start < text.size();
    for (std::size_t i = start; plain && i < text.size(); ++i) plain = text[i] >= '0' && text[i] <= '9';
    if (plain) {
        errno = 0;
        char* end = nullptr;
        // strtoll saturates and sets errno on overflow. errno together with the range test
        // therefore rejects any value outside 32 bits.
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        plain = errno == 0 && parsed >= std::numeric_limits<std::int32_t>::min() &&
                parsed <= std::numeric_limits<std::int32_t>::max();
        if (plain) FUZZ_CHECK(!integer || value == parsed, "the value as strtoll reads it");
    }
    FUZZ_CHECK(integer == plain, "digits with an optional sign that fit 32 bits");
    if (!integer) FUZZ_CHECK(value == 5, "nothing written for a non-integer");
}

void FuzzDirectIOEvent(FuzzedDataProvider& in) {
    // A one-time setup routes message boxes and the host callback to the recorders for every later
    // input. Each input then gets a fresh control object and a cleared Seen.
    static const bool ready = [] {
        platform::SetMessageBoxHandler(&RecordDialog, nullptr);
        GetCallBack(&RecordCallback);
        return true;
    }();
    (void)ready;
    auto changer = std::make_shared<CountingChanger>();
    bridge::Changer = changer;
    g_seen = Seen();

    const bool latched = in.ConsumeBool();
    // Half the time the event number is limited to 0..4, so those numbers come up often. data is 0
    // half the time, so event 3 is reached both with and without a nonzero code.
    const std::int32_t number = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 4)
                                                 : in.ConsumeIntegral<std::int32_t>();
    std::int32_t data = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::int32_t>();
    const bool nullText = in.ConsumeBool();
    std::wstring wide;
    while (in.remaining_bytes() >= 2 && wide.size() < 600) wide += static_cast<wchar_t>(in.ConsumeIntegral<std::uint16_t>());
    BSTR text = nullText ? nullptr : SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    const BSTR textBefore = text;

    bridge::ErrorLatched = latched ? 1 : 0;
    // LastStatus starts at 99 so that any change the handler makes shows.
    bridge::LastStatus = 99;
    bridge::TTronaDIOEvent::HandleDirectIOEvent(number, &data, &text);

    FUZZ_CHECK(text == textBefore, "the by-reference text is not replaced");
    FUZZ_CHECK(changer->otherCalls == 0, "no other control-object call");
    if (latched) {
        FUZZ_CHECK(bridge::ErrorLatched == 1 && bridge::LastStatus == 99 && g_seen.callbacks == 0 &&
                       g_seen.dialogs.empty() && changer->dataEventsEnabled == 0,
                   "a latched error drops the event");
    } else {
        // The expected outcome is rebuilt from the same text routines. Event 1 gives status 11 or
        // 12 when the first space-separated field reads as an integer, by whether that count is
        // zero. Event 2 gives 21 or 22 by whether the field contains block. Otherwise the status
        // stays 99.
        const std::string narrow = platform::WideToAnsi(wide);
        const std::string field = bridge::ExtractField(nullText ? std::string() : narrow, 1, ' ');
        std::int32_t count = 0;
        std::int32_t status = 99;
        // For example, event 1 with the text "0 notes" gives field "0", count 0 and status 11.
        // With "x 1" the field is no integer, so the status stays 99.
        if (number == 1 && bridge::ReadsAsInteger(field, &count)) status = count == 0 ? 11 : 12;
        if (number == 2) status = bridge::ContainsIgnoringCase(field, "block") ? 21 : 22;
        FUZZ_CHECK(bridge::LastStatus == status, "the level status as the first field says");
        // Only event 3 with nonzero data counts as a device error. It must latch and raise exactly
        // one dialog.
        const bool error = number == 3 && data != 0;
        FUZZ_CHECK(bridge::ErrorLatched == (error ? 1 : 0), "latched exactly by a device error");
        FUZZ_CHECK(g_seen.dialogs.size() == (error ? 1u : 0u), "one box per device error");
        if (error) {
            // The dialog must begin with the code and a carriage return, such as "Felkod: 7\r" for
            // data 7.
            const std::wstring head = L"Felkod: " + std::to_wstring(data) + L"\r";
            FUZZ_CHECK(g_seen.dialogs[0].compare(0, head.size(), head) == 0, "the box starts with the code");
        }
        FUZZ_CHECK(g_seen.callbacks == 1 && g_seen.nullText, "the host hears of it once, with the empty text");
        FUZZ_CHECK(changer->dataEventsEnabled == 1, "data events are enabled again");
    }
    // SysFreeString accepts null, so the null-text case needs no branch of its own.
    SysFreeString(text);
    // Resetting the shared pointer drops this input's control object before the next one.
    bridge::Changer.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input is skipped. Byte 0 selects the routine and is not passed on, so each routine
    // sees only the bytes after it.
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    // Values modulo 6 run 0 to 5, so the default branch is taken only for 5.
    switch (data[0] % 6) {
        case 0: FuzzReplaceAll(in); break;
        case 1: FuzzExtractField(in); break;
        case 2: FuzzAmountText(in); break;
        case 3: FuzzToHundredths(in); break;
        case 4: FuzzReadsAsInteger(in); break;
        default: FuzzDirectIOEvent(in); break;
    }
    return 0;
}
