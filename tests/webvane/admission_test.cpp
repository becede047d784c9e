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
    s.addressPlaces = 1;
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
// kind (shares of 32 places a session, 64 an address), class by class; within a class the one
// past its share by the most, then the longest silent. Signed-in connections used to be kept
// whatever their number, so one session holding every place had every newcomer closed; a
// session past its share kept its transfers, so 262 connections of one session held every place
// from the administrator. A request read whole went before headers still on their way, then
// after them, and the newest of them first: under a crowd being answered the operator's fresh
// drive went. A guest's request found no place among idle connections of sessions within their
// share, and a login heard as a guest's was closed where the throttle kept its place. A newcomer
// not heard yet took the spare place of the newest waiting for its header rather than wait
// beside it, so a crowd reopening its connections closed the administrator's before its header.
TEST(Admission, WhoGoesForWhomAndInWhichOrder) {
    const auto begun = [](Standing s, std::int64_t at) {
        s.begun = at;
        return s;
    };
    const auto fresh = [](Standing s) {
        s.fresh = true;
        return s;
    };
    const std::vector<std::vector<Named>> classes = {
        {{"refusal lingering, the server's own", signedIn(1, Activity::Closing, 1, 7)}},
        {{"guest trickling below the rate", guest(Activity::Lagging, 6)},
         {"guest header stalled", guest(Activity::Stalled, 7)}},
        {{"guest idle, silent longer", guest(Activity::Idle, 3)},
         {"guest idle", guest(Activity::Idle, 4)}},
        {{"guest download, its reader silent longer", guest(Activity::Unread, 1)},
         {"guest download, its reader between bursts", guest(Activity::Unread, 2)}},
        {{"session of 40, a login waiting", signedIn(1, Activity::Queued, 40, 0)},
         {"session of 40, a download paused", signedIn(1, Activity::Unread, 40, 1)},
         {"session of 40 idle", signedIn(1, Activity::Idle, 40, 2)},
         {"session of 40, a header stalled", signedIn(1, Activity::Stalled, 40, 8)},
         {"session of 33 idle", signedIn(1, Activity::Idle, 33, 0)}},
        {{"session of 40, a header arriving", begun(signedIn(1, Activity::Arriving, 40), 9)},
         {"session of 40, a request being answered", begun(signedIn(1, Activity::Answered, 40), 5)},
         {"session of 40, an upload paused", begun(signedIn(1, Activity::Paused, 40), 3)},
         {"session of 40, uploading", begun(signedIn(1, Activity::Uploading, 40), 1)},
         {"session of 33, a request being answered",
          begun(signedIn(1, Activity::Answered, 33), 9)}},
        {{"operator idle, within its share", signedIn(1, Activity::Idle, 2, 0)},
         {"operator login waiting, within its share", signedIn(1, Activity::Queued, 2, 1)}},
        {{"admin idle, its session holding two", signedIn(2, Activity::Idle, 2, 0)}},
        {{"guest request being answered, silent longer", guest(Activity::Answered, 1, 8)},
         {"guest login waiting, no place kept", guest(Activity::Queued, 3, 7)},
         {"guest request being answered", guest(Activity::Answered, 9, 4)}},
        {{"guest header on its way, its connection newest", guest(Activity::Arriving, 9, 10)},
         {"guest header on its way, its connection older", guest(Activity::Arriving, 1, 5)}},
        {{"guest upload paused at the rate", guest(Activity::Paused, 2, 6)},
         {"guest upload far along, its last byte just now", guest(Activity::Uploading, 9, 1)}},
        {{"operator download paused, within its share", signedIn(1, Activity::Unread, 2, 0)},
         {"operator uploading, within its share", signedIn(1, Activity::Uploading, 2, 5)}},
        {{"newcomer waiting longest, within the cap", fresh(guest(Activity::Arriving, 9, 2))},
         {"newcomer just come, within the cap", fresh(guest(Activity::Arriving, 1, 8))}},
        // Stays for each of these newcomers.
        {{"admin idle, its session holding one", signedIn(2, Activity::Idle, 1, 0)},
         {"admin download paused", signedIn(2, Activity::Unread, 1, 0)},
         {"held login", guest(Activity::Held, 0)},
         {"signed-in login being answered", signedIn(1, Activity::Held, 1, 0)}},
    };
    std::vector<Named> open;
    for (const auto& c : classes)
        open.insert(open.end(), c.begin(), c.end());
    Newcomer unheardWithSpare;
    unheardWithSpare.spare = true;
    Newcomer keptLogin = heard(0);
    keptLogin.keepsPlace = true;
    struct Case {
        const char* what;
        Newcomer newcomer;
        std::vector<int> classes; // the classes it reaches, in order
        Verdict last;
    };
    const Case cases[] = {
        {"a newcomer not heard yet, no spare place",
         Newcomer{},
         {0, 1, 2, 3, 4, 5, 8, 9, 10, 12, 6, 11},
         Verdict::Refuse},
        {"a newcomer not heard yet, a spare place",
         unheardWithSpare,
         {0, 1, 2, 3, 4, 5, 8, 9, 10},
         Verdict::OverCap},
        {"a guest's request", heard(0), {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 12}, Verdict::Refuse},
        {"a login the throttle keeps a place for", keptLogin, {0, 1, 2, 3, 4, 5}, Verdict::OverCap},
        {"an operator's, its session holding one place",
         heard(1, 1),
         {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 12},
         Verdict::Refuse},
        {"an operator's, its session holding two",
         heard(1, 2),
         {0, 1, 2, 3, 4, 5, 8, 9, 10, 12},
         Verdict::Refuse},
        {"the administrator's", heard(2, 1), {0, 1, 2, 3, 4, 5, 6, 7}, Verdict::OverCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        for (int k : c.classes) {
            for (const Named& n : classes[std::size_t(k)])
                expected.push_back(n.name);
        }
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
        {"the address at its bound, all its guests held logins: not heard, it may be the "
         "administrator",
         unheard,
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Held), true), at(signedIn(1, Activity::Idle, 9), true)},
         Choice{Verdict::OverCap, 0, true}},
        {"the address at its bound, all its guests held logins, no spare place",
         Newcomer{},
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Held), true)},
         Choice{Verdict::Refuse, 0, true}},
        {"the address at its bound, all its guests held logins, heard as a guest",
         heard(0),
         {at(guest(Activity::Stalled, 0), false), at(guest(Activity::Held), true),
          at(guest(Activity::Held), true)},
         Choice{Verdict::Refuse, 0, true}},
        {"the address at its bound, all its guests held logins, heard as the administrator",
         heard(2),
         {at(guest(Activity::Held), true), at(guest(Activity::Stalled, 0), false),
          at(guest(Activity::Held), true)},
         Choice{Verdict::Displace, 1, false}},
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

// What a connection is doing, from its progress: each row a connection's plain values (now at
// 10 s, a stall time of 250 ms, a minimum body rate of 1,000 bytes a second) and the activity.
// A reply counts as in progress until its reader has taken the kernel's part of it too; a body
// whose bytes wait unread makes progress (the server is behind, not its client): part of a body
// read, the rest waiting for a starved I/O thread, was taken for a stalled one and reset.
TEST(Admission, WhatAConnectionIsDoing) {
    using admission::Progress;
    using admission::Step;
    using admission::Time;
    constexpr Time ms = 1000000;
    constexpr Time at = 10000 * ms;
    const auto progress = [](Step step) {
        Progress p;
        p.step = step;
        p.now = at;
        p.stallTime = 250 * ms;
        p.heard = p.bodyHeard = p.replyHeard = at - 100 * ms; // all within the stall time
        p.bodyBegan = at - 1000 * ms;
        p.minBodyRate = 1000;
        return p;
    };
    const auto with = [](Progress p, auto change) {
        change(p);
        return p;
    };
    const Progress header = progress(Step::Header);
    const Progress idle = progress(Step::Idle);
    const Progress body = with(progress(Step::Body), [](Progress& p) { p.bodyRead = 2000; });
    const Progress answer = progress(Step::Answer);
    const auto silent = [](Progress& p) { p.heard = p.bodyHeard = p.replyHeard = at - 300 * ms; };
    struct Case {
        const char* what;
        Progress progress;
        Activity activity;
    };
    const Case cases[] = {
        {"a refusal lingering, its reply taken", progress(Step::Closing), Activity::Closing},
        {"a refusal lingering, its reply still being written",
         with(progress(Step::Closing), [](Progress& p) { p.ownQueued = 10; }), Activity::Closing},
        {"a refusal lingering, replies before it in the kernel, its reader taking them",
         with(progress(Step::Closing), [](Progress& p) { p.sendQueued = 3000000; }),
         Activity::Answered},
        {"a refusal lingering, replies before it in the kernel, its reader paused",
         with(progress(Step::Closing), [&](Progress& p) { silent(p), p.sendQueued = 3000000; }),
         Activity::Unread},
        {"a login whose place is kept, its reply being written",
         with(answer, [](Progress& p) { p.keepsPlace = true, p.ownQueued = 10; }), Activity::Held},
        {"a login waiting for its turn, no place kept",
         with(answer, [](Progress& p) { p.held = true; }), Activity::Queued},
        {"a request being answered, its reply not begun",
         with(answer, [&](Progress& p) { silent(p); }), Activity::Answered},
        {"a reply being written, its reader taking it",
         with(answer, [](Progress& p) { p.ownQueued = 10; }), Activity::Answered},
        {"a reply being written, its reader silent",
         with(answer, [&](Progress& p) { silent(p), p.ownQueued = 10; }), Activity::Unread},
        {"between requests, nothing left to take", with(idle, silent), Activity::Idle},
        {"between requests, the reply in the kernel, its reader taking it",
         with(idle, [](Progress& p) { p.sendQueued = 3000000; }), Activity::Answered},
        {"between requests, the reply in the kernel, its reader paused",
         with(idle, [&](Progress& p) { silent(p), p.sendQueued = 3000000; }), Activity::Unread},
        {"the next header coming, the last reply in the kernel, its reader paused",
         with(header, [&](Progress& p) { p.replyHeard = at - 300 * ms, p.sendQueued = 10; }),
         Activity::Unread},
        {"a header on its way", header, Activity::Arriving},
        {"a header silent for the stall time", with(header, silent), Activity::Stalled},
        {"a header silent, its bytes waiting unread",
         with(header, [&](Progress& p) { silent(p), p.unread = 40; }), Activity::Arriving},
        {"a body none of which came, asked for by a 100 Continue",
         with(progress(Step::Body), [](Progress& p) { p.bodyAwaited = true; }), Activity::Arriving},
        {"a body none of which came, asked for long ago",
         with(progress(Step::Body), [&](Progress& p) { silent(p), p.bodyAwaited = true; }),
         Activity::Lagging},
        {"a body none of which came unasked", progress(Step::Body), Activity::Lagging},
        {"a body none of which is read, waiting unread",
         with(progress(Step::Body), [&](Progress& p) { silent(p), p.unread = 100; }),
         Activity::Arriving},
        {"a body coming at the rate", body, Activity::Uploading},
        {"a body just begun, below the rate",
         with(body, [](Progress& p) { p.bodyRead = 1, p.bodyBegan = at - 100 * ms; }),
         Activity::Uploading},
        {"a body at the rate, silent for the stall time", with(body, silent), Activity::Paused},
        {"a body below the rate, silent",
         with(body, [&](Progress& p) { silent(p), p.bodyRead = 900; }), Activity::Lagging},
        {"a body silent, the rest waiting unread",
         with(body, [&](Progress& p) { silent(p), p.unread = 50000; }), Activity::Uploading},
        {"a body below the rate", with(body, [](Progress& p) { p.bodyRead = 900; }),
         Activity::Lagging},
        {"a body below the rate but for what waits unread",
         with(body, [](Progress& p) { p.bodyRead = 900, p.unread = 200; }), Activity::Uploading},
        {"a body coming, a 100 Continue not yet acknowledged",
         with(body, [](Progress& p) { p.sendQueued = 25, p.replyHeard = 0; }), Activity::Uploading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(int(admission::activityOf(c.progress)), int(c.activity));
    }
}

// Since when a connection is silent, the time axis of the choice at the cap: its client's last
// byte, or its reader's last take, whichever came last; now where the server is behind. A
// header whose bytes waited unread for a starved I/O thread counted as the longest silent, and
// the operator's fresh drive went first under a crowd.
TEST(Admission, SinceWhenAConnectionIsSilent) {
    using admission::Progress;
    using admission::Step;
    using admission::Time;
    const Time at = 10000;
    const auto progress = [at](Step step, auto change) {
        Progress p;
        p.step = step;
        p.now = at;
        p.heard = 100;
        p.bodyHeard = 50;
        p.replyHeard = 20;
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        Progress progress;
        Time silentSince;
    };
    const Case cases[] = {
        {"a header on its way", progress(Step::Header, [](Progress&) {}), 100},
        {"a header waiting unread", progress(Step::Header, [](Progress& p) { p.unread = 7; }), at},
        {"a body, its last byte", progress(Step::Body, [](Progress& p) { p.bodyHeard = 300; }),
         300},
        {"a request being answered, its reply not begun", progress(Step::Answer, [](Progress&) {}),
         100},
        {"a login waiting for its turn", progress(Step::Answer, [](Progress& p) { p.held = true; }),
         100},
        {"a reply being taken",
         progress(Step::Answer,
                  [](Progress& p) {
                      p.ownQueued = 10;
                      p.replyHeard = 900;
                  }),
         900},
        {"idle, its reply taken long ago", progress(Step::Idle, [](Progress&) {}), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admission::silentSince(c.progress), c.silentSince);
    }
}
