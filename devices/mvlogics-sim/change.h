// Change-making over cassettes with limited counts.
#pragma once

#include <cstdint>

namespace mvsim {

// Chooses pieces worth exactly `amount` from cassettes of the given values
// (ascending) and available counts.  Prefers large pieces: the search takes
// as many of the largest denomination as fit and backs off only when the
// smaller cassettes cannot make up the rest, so an amount that greedy
// selection misses for want of a denomination (60 with 50s and 20s) is still
// found.  On success fills pieces[0..count-1] and returns true; an amount
// that cannot be made (or a negative one) leaves pieces all 0.
bool MakeChange(std::int64_t amount, const std::int32_t* values, const std::int32_t* available, int count,
                std::int32_t* pieces);

}  // namespace mvsim
