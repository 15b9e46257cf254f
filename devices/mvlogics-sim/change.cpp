#include "devices/mvlogics-sim/change.h"

#include <unordered_set>
#include <vector>

namespace mvsim {

namespace {

// Failed (level, remaining) states are remembered so that no state is
// searched twice; past this many the search gives up rather than grow.
constexpr std::size_t kMaxRemembered = 200000;

struct Search {
    const std::int32_t* values;
    const std::int32_t* available;
    std::int32_t* pieces;
    std::vector<std::int64_t> valueUpTo;  // value of all cassettes 0..level
    std::unordered_set<std::uint64_t> failed;
    bool gaveUp = false;

    std::int64_t Below(int level) const { return level < 0 ? 0 : valueUpTo[static_cast<std::size_t>(level)]; }

    bool Run(int level, std::int64_t remaining) {
        if (remaining == 0) return true;
        if (level < 0 || remaining > Below(level) || gaveUp) return false;
        const std::uint64_t key = (static_cast<std::uint64_t>(level) << 56) ^ static_cast<std::uint64_t>(remaining);
        if (failed.count(key) != 0) return false;
        const std::int64_t value = values[level];
        std::int64_t take = available[level] > 0 ? remaining / value : 0;
        if (take > available[level]) take = available[level];
        for (; take >= 0; --take) {
            const std::int64_t rest = remaining - take * value;
            // Fewer of this piece only leaves more for the smaller ones.
            if (rest > Below(level - 1)) break;
            pieces[level] = static_cast<std::int32_t>(take);
            if (Run(level - 1, rest)) return true;
        }
        pieces[level] = 0;
        if (failed.size() >= kMaxRemembered)
            gaveUp = true;
        else
            failed.insert(key);
        return false;
    }
};

}  // namespace

bool MakeChange(std::int64_t amount, const std::int32_t* values, const std::int32_t* available, int count,
                std::int32_t* pieces) {
    if (values == nullptr || available == nullptr || pieces == nullptr || count <= 0) return false;
    for (int i = 0; i < count; ++i) pieces[i] = 0;
    if (amount < 0) return false;
    Search search{values, available, pieces, {}, {}, false};
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (values[i] > 0 && available[i] > 0) total += static_cast<std::int64_t>(values[i]) * available[i];
        search.valueUpTo.push_back(total);
    }
    // Every sum of the available pieces is a multiple of their greatest
    // common divisor: an amount that is not (öre, say) fails at once.
    std::int64_t divisor = 0;
    for (int i = 0; i < count; ++i) {
        if (values[i] <= 0) return false;
        if (available[i] <= 0) continue;
        std::int64_t a = values[i];
        std::int64_t b = divisor;
        while (b != 0) {
            const std::int64_t t = a % b;
            a = b;
            b = t;
        }
        divisor = a;
    }
    if (amount == 0) return true;
    if (divisor == 0 || amount % divisor != 0) return false;
    if (search.Run(count - 1, amount)) return true;
    for (int i = 0; i < count; ++i) pieces[i] = 0;
    return false;
}

}  // namespace mvsim
