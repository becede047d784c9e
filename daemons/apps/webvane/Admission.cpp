#include "Admission.h"

#include <optional>
#include <tuple>

namespace admission {
namespace {

// Where a connection stands in the order of Admission.h for this newcomer; none: it stays.
// The lower goes first: the class, then the places of its session (the most first), then its
// activity, then a time.
using Rank = std::tuple<int, std::int64_t, int, std::int64_t>;

bool idle(Activity a) {
    return a == Activity::Stalled || a == Activity::Idle;
}

std::optional<Rank> rankOf(const Newcomer& newcomer, const Standing& s, bool ownAddressOnly,
                           const Shares& shares) {
    const int activity = int(s.activity);
    if (s.activity == Activity::Held)
        return std::nullopt;
    if (ownAddressOnly && (!s.sameAddress || (s.role > 0 && s.activity != Activity::Closing)))
        return std::nullopt;
    if (s.activity == Activity::Closing)
        return Rank{0, 0, activity, s.silentSince};
    if (s.role <= 0) {
        switch (s.activity) {
        case Activity::Stalled:
        case Activity::Idle:
            return Rank{1, 0, activity, s.silentSince};
        case Activity::Answered:
        case Activity::Uploading:
            return Rank{3, 0, activity, -s.begun}; // the request begun last first
        default:                                   // Arriving
            return Rank{3, 0, activity, s.silentSince};
        }
    }
    if (!idle(s.activity))
        return std::nullopt;
    const auto most = -std::int64_t(s.sessionPlaces);
    if (s.sessionPlaces > shares.perSession || s.addressPlaces > shares.perAddress)
        return Rank{2, most, activity, s.silentSince};
    const bool outranked = newcomer.role > s.role ||
                           (newcomer.role == s.role && newcomer.sessionPlaces < s.sessionPlaces);
    if (newcomer.heard && outranked)
        return Rank{4, most, activity, s.silentSince};
    return std::nullopt;
}

} // namespace

Choice choose(const Newcomer& newcomer, const std::vector<Standing>& open, const Shares& shares) {
    std::size_t guestsOfAddress = 0;
    for (const Standing& s : open) {
        if (s.sameAddress && s.role <= 0 && s.activity != Activity::Closing)
            ++guestsOfAddress;
    }
    Choice choice;
    choice.ownAddress = newcomer.role <= 0 && guestsOfAddress >= shares.guestsPerAddress;
    std::optional<Rank> lowest;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const std::optional<Rank> rank = rankOf(newcomer, open[i], choice.ownAddress, shares);
        if (rank && (!lowest || *rank < *lowest)) {
            lowest = rank;
            choice.displaced = i;
        }
    }
    if (lowest)
        choice.verdict = Verdict::Displace;
    else if (!choice.ownAddress &&
             (newcomer.heard ? newcomer.role >= shares.topRole && newcomer.role > 0
                             : newcomer.spare))
        choice.verdict = Verdict::OverCap;
    else
        choice.verdict = Verdict::Refuse;
    if (choice.verdict != Verdict::Displace)
        choice.displaced = 0;
    return choice;
}

} // namespace admission
