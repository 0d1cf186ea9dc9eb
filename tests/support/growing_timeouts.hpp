// For a case that tests a time-out and needs its peer to act before that time-out runs
// out (send the head, take the connection): it tries growing time-outs in turn. The
// first keeps the case quick on an idle machine; the later ones hold where a busy one
// leaves the peer or the client unscheduled for seconds. The case moves on only when the
// peer was too late, so every attempt expects the same outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>

namespace testsupport {

inline constexpr std::chrono::milliseconds kGrowingTimeouts[] = {
    std::chrono::milliseconds(300), std::chrono::seconds(3), std::chrono::seconds(30)};

// attempt(time_out) for each time-out until in_time(outcome) holds; that outcome, or the
// last attempt's.
template <class Attempt, class InTime>
auto with_growing_timeouts(Attempt attempt, InTime in_time) {
    for (std::size_t i = 0;; ++i) {
        auto outcome = attempt(kGrowingTimeouts[i]);
        if (i + 1 == std::size(kGrowingTimeouts) || in_time(outcome)) return outcome;
    }
}

}  // namespace testsupport
