// The choice at the connection cap (Admission.h) as a table: for each kind of newcomer, the
// order in which the open connections go for it, and who never goes.

#include "Admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using admission::Activity;
using admission::Choice;
using admission::Newcomer;
using admission::Standing;
using admission::Verdict;

struct Named {
    const char* name;
    Standing standing;
};

Standing guest(Activity activity, std::int64_t silentSince = 0, std::int64_t begun = 0) {
    Standing s;
    s.activity = activity;
    s.silentSince = silentSince;
    s.begun = begun;
    return s;
}

Standing signedIn(int role, Activity activity, std::size_t places, std::int64_t silentSince = 0) {
    Standing s = guest(activity, silentSince);
    s.role = role;
    s.sessionPlaces = places;
    s.addressPlaces = places;
    return s;
}

Newcomer heard(int role, std::size_t places = 1) {
    Newcomer n;
    n.heard = true;
    n.role = role;
    n.sessionPlaces = places;
    return n;
}

// The names in the order they go for newcomer, one newcomer after another, and how the last
// one ends (when nobody is left to go).
std::vector<std::string> goingOrder(const Newcomer& newcomer, std::vector<Named> open,
                                    Verdict& last) {
    std::vector<std::string> gone;
    for (;;) {
        std::vector<Standing> standings;
        for (const Named& n : open)
            standings.push_back(n.standing);
        const Choice choice = admission::choose(newcomer, standings, {});
        if (choice.verdict != Verdict::Displace) {
            last = choice.verdict;
            return gone;
        }
        gone.push_back(open[choice.displaced].name);
        open.erase(open.begin() + std::ptrdiff_t(choice.displaced));
    }
}

} // namespace

// Every kind of connection at the cap, and the order in which they go for a newcomer of each
// kind (shares of 32 places a session, 64 an address). Signed-in connections used to be kept
// whatever their number, so one session holding every place had every newcomer closed.
TEST(Admission, WhoGoesForWhomAndInWhichOrder) {
    const std::vector<Named> open = {
        {"upload far along", guest(Activity::Uploading, 9, 1)},
        {"upload just begun", guest(Activity::Uploading, 9, 5)},
        {"header on its way", guest(Activity::Arriving, 9)},
        {"guest answered, begun first", guest(Activity::Answered, 9, 2)},
        {"guest answered, begun last", guest(Activity::Answered, 9, 3)},
        {"operator idle, within its share", signedIn(1, Activity::Idle, 2, 0)},
        {"admin idle", signedIn(2, Activity::Idle, 1, 0)},
        {"admin stalled reader", signedIn(2, Activity::Stalled, 1, 0)},
        {"operator busy, its session past its share", signedIn(1, Activity::Answered, 40, 0)},
        {"operator uploading, its session past its share", signedIn(1, Activity::Uploading, 40)},
        {"session of 33 idle", signedIn(1, Activity::Idle, 33, 0)},
        {"session of 40 idle", signedIn(1, Activity::Idle, 40, 1)},
        {"session of 40 stalled", signedIn(1, Activity::Stalled, 40, 8)},
        {"guest idle", guest(Activity::Idle, 4)},
        {"guest idle, silent longer", guest(Activity::Idle, 3)},
        {"guest trickling below the rate", guest(Activity::Stalled, 6)},
        {"held login", guest(Activity::Held, 0)},
        {"signed-in login being answered", signedIn(1, Activity::Held, 1, 0)},
        {"refusal lingering, the server's own", signedIn(1, Activity::Closing, 1, 7)},
    };
    const std::vector<std::string> guestsAndShares = {
        "refusal lingering, the server's own",
        "guest trickling below the rate",
        "guest idle, silent longer",
        "guest idle",
        "session of 40 stalled",
        "session of 40 idle",
        "session of 33 idle",
        "guest answered, begun last",
        "guest answered, begun first",
        "header on its way",
        "upload just begun",
        "upload far along",
    };
    Newcomer unheardWithSpare;
    unheardWithSpare.spare = true;
    struct Case {
        const char* what;
        Newcomer newcomer;
        std::vector<std::string> after; // go after guestsAndShares
        Verdict last;
    };
    const Case cases[] = {
        {"a newcomer not heard yet, no spare place", Newcomer{}, {}, Verdict::Refuse},
        {"a newcomer not heard yet, a spare place", unheardWithSpare, {}, Verdict::OverCap},
        {"a guest's request", heard(0), {}, Verdict::Refuse},
        {"an operator's, its session holding one place",
         heard(1, 1),
         {"operator idle, within its share"},
         Verdict::Refuse},
        {"an operator's, its session holding two", heard(1, 2), {}, Verdict::Refuse},
        {"the administrator's", heard(2, 1), {"operator idle, within its share"}, Verdict::OverCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected = guestsAndShares;
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        Verdict last = Verdict::Displace;
        EXPECT_EQ(goingOrder(c.newcomer, open, last), expected);
        EXPECT_EQ(last, c.last);
    }
}

// The shares and the bound of guests per address, case by case: a share passed by the session
// or by its address; equal places never go for each other (else two sessions would take turns
// closing each other's); an address at its bound of guests takes its own guests' places alone.
TEST(Admission, SharesAndAddresses) {
    admission::Shares shares;
    shares.perSession = 2;
    shares.perAddress = 3;
    shares.guestsPerAddress = 2;
    const auto at = [](Standing s, bool sameAddress) {
        s.sameAddress = sameAddress;
        return s;
    };
    Standing ofAddress = signedIn(1, Activity::Idle, 1);
    ofAddress.addressPlaces = 4;
    Newcomer unheard;
    unheard.spare = true;
    struct Case {
        const char* what;
        Newcomer newcomer;
        std::vector<Standing> open;
        Choice expected;
    };
    const Case cases[] = {
        {"a session at its share stays",
         unheard,
         {signedIn(1, Activity::Idle, 2)},
         Choice{Verdict::OverCap, 0, false}},
        {"a session past its share gives an idle place",
         unheard,
         {signedIn(1, Activity::Answered, 3), signedIn(1, Activity::Idle, 3)},
         Choice{Verdict::Displace, 1, false}},
        {"an address past its share gives an idle place",
         unheard,
         {signedIn(1, Activity::Idle, 2), ofAddress},
         Choice{Verdict::Displace, 1, false}},
        {"an operator with as many places as the other",
         heard(1, 2),
         {signedIn(1, Activity::Idle, 2)},
         Choice{Verdict::Refuse, 0, false}},
        {"an operator with fewer places than the other",
         heard(1, 1),
         {signedIn(1, Activity::Idle, 2)},
         Choice{Verdict::Displace, 0, false}},
        {"the address at its bound: its own guest goes, not another's",
         unheard,
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Idle, 5), true)},
         Choice{Verdict::Displace, 2, true}},
        {"the address at its bound, all its guests held logins",
         unheard,
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Held), true), at(signedIn(1, Activity::Idle, 9), true)},
         Choice{Verdict::Refuse, 0, true}},
        {"the address at its bound, a guest's request",
         heard(0),
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Arriving), true)},
         Choice{Verdict::Displace, 2, true}},
        {"the address at its bound, an operator's request",
         heard(1, 1),
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Held), true)},
         Choice{Verdict::Displace, 0, false}},
        {"below its bound, another address's guest goes",
         unheard,
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Idle), true)},
         Choice{Verdict::Displace, 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Choice got = admission::choose(c.newcomer, c.open, shares);
        EXPECT_EQ(int(got.verdict), int(c.expected.verdict));
        EXPECT_EQ(got.displaced, c.expected.displaced);
        EXPECT_EQ(got.ownAddress, c.expected.ownAddress);
    }
}
