#include "Admission.h"

#include <algorithm>
#include <optional>
#include <utility>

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

Time silentSince(const Progress& p) {
    if (p.unread > 0)
        return p.now;
    return std::max({p.heard, p.bodyHeard, p.replyHeard});
}

namespace {

// Where a connection stands, the columns of kRanks.
enum Column {
    kGuest,     // a guest's (role 0, or no header yet), its address within its share
    kGuestPast, // a guest's, its address past its share of guest connections
    kFresh,  // a newcomer's not heard yet (in a spare place or not), its address within its share
    kWithin, // a signed-in session's within its share and its address's
    kPast,   // a signed-in session's past its share or its address's
    kTop,    // the administrator's within its share
    kColumns
};

// The classes of Admission.h: the lower goes first; kNever stays.
enum Class : int {
    kGoing = 0,
    kGuestNoProgress = 1,
    kGuestIdle = 2,
    kGuestSilentReader = 3,
    kPastIdle = 4,
    kPastBusy = 5,
    kWithinIdle = 6,
    kTopIdle = 7,
    kGuestAnswered = 8,
    kGuestArriving = 9,
    kGuestSending = 10,
    kWithinBusy = 11,
    kFreshArriving = 12,
    kNever = 13,
};

// The whole rule for the open connections: each activity's class in each column.
struct RankRow {
    Activity activity;
    Class of[kColumns];
};
constexpr RankRow kRanks[] = {
    // guest, guest past its share, not heard yet, within its share, past its share, the
    // administrator's
    {Activity::Closing, {kGoing, kGoing, kGoing, kGoing, kGoing, kGoing}},
    {Activity::Stalled,
     {kGuestNoProgress, kGuestNoProgress, kGuestNoProgress, kWithinIdle, kPastIdle, kTopIdle}},
    {Activity::Lagging,
     {kGuestNoProgress, kGuestNoProgress, kGuestNoProgress, kWithinBusy, kPastIdle, kNever}},
    {Activity::Idle, {kGuestIdle, kGuestIdle, kGuestIdle, kWithinIdle, kPastIdle, kTopIdle}},
    {Activity::Unread,
     {kGuestSilentReader, kGuestSilentReader, kGuestSilentReader, kWithinBusy, kPastIdle, kNever}},
    {Activity::Queued,
     {kGuestAnswered, kPastBusy, kGuestAnswered, kWithinIdle, kPastIdle, kTopIdle}},
    {Activity::Answered,
     {kGuestAnswered, kPastBusy, kGuestAnswered, kWithinBusy, kPastBusy, kNever}},
    {Activity::Arriving,
     {kGuestArriving, kPastBusy, kFreshArriving, kWithinBusy, kPastBusy, kNever}},
    {Activity::Uploading,
     {kGuestSending, kPastBusy, kGuestSending, kWithinBusy, kPastBusy, kNever}},
    {Activity::Paused, {kGuestSending, kPastBusy, kGuestSending, kWithinBusy, kPastBusy, kNever}},
    {Activity::Held, {kNever, kNever, kNever, kNever, kNever, kNever}},
};

// The order within each class: past its share by the most first (kPastIdle, kPastBusy), or of
// the session that holds the most first (kWithinIdle, kTopIdle); then the longest silent, but
// among guests' headers on their way and the busy connections past their share the exchange
// begun last (a crowd's newest go for each other, not a header the server has yet to read nor an
// upload far along: a crowd's requests live shorter than an upload's pauses); among newcomers
// not heard yet the one waiting longest for its header (a crowd's reconnects would otherwise
// close each newcomer before its header is read, the administrator's too).
enum Within {
    kSilent,
    kMostPastSilent,
    kMostPastBegunLast,
    kMostPlacesSilent,
    kBegunLast,
    kBegunFirst
};
constexpr Within kWithinOrder[kNever] = {
    kSilent,            // kGoing
    kSilent,            // kGuestNoProgress
    kSilent,            // kGuestIdle
    kSilent,            // kGuestSilentReader
    kMostPastSilent,    // kPastIdle
    kMostPastBegunLast, // kPastBusy
    kMostPlacesSilent,  // kWithinIdle
    kMostPlacesSilent,  // kTopIdle
    kSilent,            // kGuestAnswered
    kBegunLast,         // kGuestArriving
    kSilent,            // kGuestSending
    kSilent,            // kWithinBusy
    kBegunFirst,        // kFreshArriving
};

// Which classes each kind of newcomer reaches, in order; kWait: it waits over the cap here (one
// not heard yet while a spare place is left: it takes no other newcomer's spare place while it
// may wait beside it).
constexpr int kWait = -1;
constexpr int kEnd = -2;
enum Kind { kUnheard, kHeard, kKeptLogin, kAdministrator, kKinds };
constexpr int kReach[kKinds][14] = {
    {kGoing, kGuestNoProgress, kGuestIdle, kGuestSilentReader, kPastIdle, kPastBusy, kGuestAnswered,
     kGuestArriving, kGuestSending, kWait, kFreshArriving, kWithinIdle, kWithinBusy, kEnd},
    {kGoing, kGuestNoProgress, kGuestIdle, kGuestSilentReader, kPastIdle, kPastBusy, kWithinIdle,
     kGuestAnswered, kGuestArriving, kGuestSending, kFreshArriving, kEnd},
    {kGoing, kGuestNoProgress, kGuestIdle, kGuestSilentReader, kPastIdle, kPastBusy, kWait, kEnd},
    {kGoing, kGuestNoProgress, kGuestIdle, kGuestSilentReader, kPastIdle, kPastBusy, kWithinIdle,
     kTopIdle, kWait, kEnd},
};

Kind kindOf(const Newcomer& n, const Shares& shares) {
    if (!n.heard)
        return kUnheard;
    if (n.role > 0 && n.role >= shares.topRole)
        return kAdministrator;
    return n.keepsPlace ? kKeptLogin : kHeard;
}

std::int64_t excess(std::size_t places, std::size_t share) {
    return std::int64_t(places) - std::int64_t(share);
}

Column columnOf(const Standing& s, const Shares& shares) {
    if (s.role <= 0)
        return s.addressPlaces > shares.guestsPerAddress ? kGuestPast : s.fresh ? kFresh : kGuest;
    if (s.sessionPlaces > shares.perSession || s.addressPlaces > shares.perAddress)
        return kPast;
    return s.role >= shares.topRole ? kTop : kWithin;
}

Class classOf(const Standing& s, const Shares& shares) {
    for (const RankRow& row : kRanks) {
        if (row.activity == s.activity)
            return row.of[columnOf(s, shares)];
    }
    return kNever;
}

// Where a connection stands within its class (kWithinOrder); the lower goes first.
std::pair<std::int64_t, Time> orderWithin(Class c, const Standing& s, const Shares& shares) {
    const Within order = kWithinOrder[c];
    std::int64_t most = 0;
    if (order == kMostPastSilent || order == kMostPastBegunLast)
        most = s.role <= 0 ? excess(s.addressPlaces, shares.guestsPerAddress)
                           : std::max(excess(s.sessionPlaces, shares.perSession),
                                      excess(s.addressPlaces, shares.perAddress));
    else if (order == kMostPlacesSilent)
        most = std::int64_t(s.sessionPlaces);
    const bool begunLast = order == kBegunLast || order == kMostPastBegunLast;
    return {-most, begunLast ? -s.begun : order == kBegunFirst ? s.begun : s.silentSince};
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
    const Kind kind = kindOf(newcomer, shares);
    // Whether the newcomer may take the place of s, in s's class c.
    const auto reaches = [&](const Standing& s, Class c) {
        if (newcomer.heard && s.spare)
            return false; // a heard newcomer takes a place within the cap
        if (choice.ownAddress &&
            (!s.sameAddress || (s.role > 0 && s.activity != Activity::Closing)))
            return false;
        // Within its share, an idle connection goes for a newcomer that outranks its session:
        // one of a higher role, or whose session holds fewer places (a guest's request one).
        if ((c == kWithinIdle || c == kTopIdle) && newcomer.heard)
            return newcomer.role > s.role ||
                   std::max<std::size_t>(newcomer.sessionPlaces, 1) < s.sessionPlaces;
        return true;
    };
    std::vector<Class> classes;
    classes.reserve(open.size());
    for (const Standing& s : open)
        classes.push_back(classOf(s, shares));
    for (const int step : kReach[kind]) {
        if (step == kEnd)
            break;
        if (step == kWait) {
            if (kind != kUnheard || newcomer.spare) {
                choice.verdict = Verdict::OverCap;
                return choice;
            }
            continue;
        }
        std::optional<std::pair<std::int64_t, Time>> lowest;
        for (std::size_t i = 0; i < open.size(); ++i) {
            const Class c = classes[i];
            if (c != step || !reaches(open[i], c))
                continue;
            const auto order = orderWithin(c, open[i], shares);
            if (!lowest || order < *lowest) {
                lowest = order;
                choice.displaced = i;
            }
        }
        if (lowest) {
            choice.verdict = Verdict::Displace;
            // A heard newcomer waits over the cap: one not heard yet takes its spare place.
            choice.moves = newcomer.heard && step == kFreshArriving;
            return choice;
        }
    }
    choice.verdict = Verdict::Refuse;
    choice.displaced = 0;
    return choice;
}

} // namespace admission
