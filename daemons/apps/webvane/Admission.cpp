#include "Admission.h"

#include <optional>
#include <tuple>

namespace admission {

Activity activityOf(const Progress& p) {
    const Time stalled = p.now - p.stallTime;
    // Closing: going anyway, unless replies before it wait in the kernel for their reader (it
    // closes once they are taken).
    if (p.step == Step::Closing && p.sendQueued == 0)
        return Activity::Closing;
    // A login from its complete request until the last byte of its reply is written: a
    // connection closed while its reply is on the way is reset, and the reply lost with it.
    if (p.keepsPlace)
        return Activity::Held;
    // A reply is on its way until its reader has taken all of it, the kernel's part too,
    // whatever the connection does meanwhile (a next header may come). A body being read is
    // judged by the body.
    if (p.step != Step::Body && (p.sendQueued > 0 || p.ownQueued > 0))
        return p.replyHeard > stalled ? Activity::Answered : Activity::Unread;
    switch (p.step) {
    case Step::Idle:
        return Activity::Idle;
    case Step::Answer:
        return p.held ? Activity::Queued : Activity::Answered;
    case Step::Header:
        // A header whose bytes wait unread (the I/O threads behind, in a flood) is on its way.
        return p.heard > stalled || p.unread > 0 ? Activity::Arriving : Activity::Stalled;
    case Step::Body:
        break;
    case Step::Closing:
        return Activity::Closing;
    }
    if (p.bodyRead == 0) {
        // None of it read yet, but some came with the header or waits unread, or a 100 Continue
        // asked for it (its client waits for that before it sends): on its way, as a header is
        // (a login's few bytes wait for a busy I/O thread, not for their sender). Any other body
        // none of which came makes no progress.
        return p.unread > 0 || (p.bodyAwaited && p.bodyHeard > stalled) ? Activity::Arriving
                                                                        : Activity::Lagging;
    }
    // Part of it read: at the minimum rate on average once it is older than the stall time,
    // counting what waits unread (a body trickled a byte at a time to keep its place makes no
    // progress); then a byte within the stall time, or bytes waiting unread (the server, not the
    // client, is behind), else a pause.
    const long double seconds = (long double)(p.now - p.bodyBegan) / 1e9L;
    const bool atRate =
        p.bodyBegan > stalled || p.minBodyRate == 0 ||
        (long double)(p.bodyRead + p.unread) >= (long double)p.minBodyRate * seconds;
    if (!atRate)
        return Activity::Lagging;
    return p.unread > 0 || p.bodyHeard > stalled ? Activity::Uploading : Activity::Paused;
}

namespace {

// How each activity stands at the cap: for a guest's connection its place in the order of
// Admission.h (going anyway 0, making no progress 1, idle 2, a reply its reader is silent on 3, a
// header on its way 4, a request begun 5; none: it stays), and for a signed-in one whether it
// counts as idle, and its order among the idle ones (none: it stays). A transfer of a signed-in
// user is no idle connection.
constexpr int kStays = -1;
constexpr int kGuestArriving = 4;
constexpr int kGuestBegun = 5;
struct RankRow {
    Activity activity;
    int guest;
    int signedIn;
};
constexpr RankRow kRanks[] = {
    {Activity::Closing, 0, 0},                    // the server's own refusal, going anyway
    {Activity::Stalled, 1, 0},                    // a header begun, silent: no request yet
    {Activity::Lagging, 1, kStays},               // a signed-in user's waits out its time-outs
    {Activity::Idle, 2, 1},                       // between requests
    {Activity::Unread, 3, kStays},                // a reader between bursts, or none
    {Activity::Queued, kGuestBegun, 2},           // a signed-in session's login waiting: as idle
    {Activity::Arriving, kGuestArriving, kStays}, // may be anyone's
    {Activity::Answered, kGuestBegun, kStays},    // a request read whole, its reply
    {Activity::Uploading, kGuestBegun, kStays},   // a body coming
    {Activity::Paused, kGuestBegun, kStays},      // an upload pausing, at the minimum rate
    {Activity::Held, kStays, kStays},             // a place kept for it
};

const RankRow& rowOf(Activity activity) {
    for (const RankRow& row : kRanks) {
        if (row.activity == activity)
            return row;
    }
    return kRanks[sizeof kRanks / sizeof kRanks[0] - 1]; // none: it stays
}

// Where a connection stands in the order of Admission.h for this newcomer; none: it stays.
// The lower goes first: the class, then the places of its session (the most first), then its
// activity's order, then a time.
using Rank = std::tuple<int, std::int64_t, int, Time>;

std::optional<Rank> rankOf(const Newcomer& newcomer, const Standing& s, bool ownAddressOnly,
                           const Shares& shares) {
    const RankRow& row = rowOf(s.activity);
    if (ownAddressOnly && (!s.sameAddress || (s.role > 0 && s.activity != Activity::Closing)))
        return std::nullopt;
    if (s.activity == Activity::Closing)
        return Rank{0, 0, 0, s.silentSince};
    if (s.role <= 0) {
        if (row.guest == kStays)
            return std::nullopt;
        if (row.guest < kGuestArriving)
            return Rank{1, 0, row.guest, s.silentSince};
        // A header on its way before any request begun. Among those the one heard last, and the
        // request begun last: under a flood, the crowd's newest go for each other, not a header
        // the server has yet to read or an upload far along.
        return Rank{3, 0, row.guest, row.guest == kGuestBegun ? -s.begun : -s.silentSince};
    }
    if (row.signedIn == kStays)
        return std::nullopt;
    const auto most = -std::int64_t(s.sessionPlaces);
    if (s.sessionPlaces > shares.perSession || s.addressPlaces > shares.perAddress)
        return Rank{2, most, row.signedIn, s.silentSince};
    const bool outranked = newcomer.role > s.role ||
                           (newcomer.role == s.role && newcomer.sessionPlaces < s.sessionPlaces);
    if (newcomer.heard && outranked)
        return Rank{4, most, row.signedIn, s.silentSince};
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
    // Not heard yet, it may be anyone, the administrator too (also behind a guest's address):
    // it waits for its header in a spare place. Heard, the administrator's stays over the cap.
    if (lowest)
        choice.verdict = Verdict::Displace;
    else if (newcomer.heard ? newcomer.role >= shares.topRole && newcomer.role > 0 : newcomer.spare)
        choice.verdict = Verdict::OverCap;
    else
        choice.verdict = Verdict::Refuse;
    if (choice.verdict != Verdict::Displace)
        choice.displaced = 0;
    return choice;
}

} // namespace admission
