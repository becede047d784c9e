// Who keeps a place at the connection cap, as properties of admission::choose over random
// populations: roles, sessions, addresses, what each connection is doing, how long it has been
// silent, which wait in spare places, the shares, and the newcomer's kind (not heard yet, with or
// without a spare place left; a guest's request, a login the throttle keeps a place for, an
// operator's or the administrator's). Each property is a sentence of the rule in the webvane
// README ("Who keeps a place at the cap"); a failure shrinks to its smallest population.
#include "Admission.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace {

using admission::Activity;
using admission::Choice;
using admission::Newcomer;
using admission::Shares;
using admission::Standing;
using admission::Verdict;

constexpr int kTop = 2;

const char* const kActivities[] = {"closing",  "stalled",   "idle",    "arriving",
                                   "answered", "uploading", "lagging", "unread",
                                   "paused",   "queued",    "held"};

// An open connection as generated: its session is of its role (0: a guest's, none).
struct Open {
    Activity activity = Activity::Idle;
    int role = 0;
    int session = 0;
    int address = 0;
    admission::Time silentSince = 0;
    admission::Time begun = 0;
    bool spare = false;
    bool fresh = false; // not heard yet: a guest's first header
};

enum class Kind { Unheard, Guest, KeptLogin, Operator, Administrator };

struct Comer {
    Kind kind = Kind::Unheard;
    bool spareLeft = false;
    int session = 0;
    int address = 0;
};

struct Population {
    std::vector<Open> open;
    Comer comer;
    Shares shares;
};

std::ostream& operator<<(std::ostream& os, const Open& o) {
    return os << kActivities[int(o.activity)] << " role " << o.role << " session " << o.session
              << " address " << o.address << " silent since " << o.silentSince << " begun "
              << o.begun << (o.spare ? " spare" : "") << (o.fresh ? " fresh" : "");
}

std::ostream& operator<<(std::ostream& os, const Population& p) {
    static const char* const kinds[] = {"unheard", "guest", "kept login", "operator",
                                        "administrator"};
    os << "newcomer " << kinds[int(p.comer.kind)] << " session " << p.comer.session << " address "
       << p.comer.address << (p.comer.spareLeft ? " spare left" : "") << "; shares "
       << p.shares.perSession << "/" << p.shares.perAddress << "/" << p.shares.guestsPerAddress
       << "\n";
    for (const Open& o : p.open)
        os << "  " << o << "\n";
    return os;
}

rc::Gen<Open> openGen() {
    return rc::gen::exec([] {
        Open o;
        o.activity = Activity(*rc::gen::inRange(0, int(Activity::Held) + 1));
        o.role = *rc::gen::inRange(0, kTop + 1);
        o.session = o.role == 0 ? 0 : o.role * 10 + *rc::gen::inRange(0, 3);
        o.address = *rc::gen::inRange(0, 3);
        o.silentSince = *rc::gen::inRange(0, 50);
        o.begun = *rc::gen::inRange(0, 50);
        // Not heard yet: a guest's first header on its way, stalled or refused. Spare places
        // hold newcomers not heard yet, logins waiting for their check and the administrator's
        // connections alone.
        const bool mayBeFresh =
            o.role == 0 && (o.activity == Activity::Arriving || o.activity == Activity::Stalled ||
                            o.activity == Activity::Closing);
        o.fresh = mayBeFresh && *rc::gen::arbitrary<bool>();
        const bool mayBeSpare =
            o.role == kTop || o.fresh || (o.role == 0 && o.activity == Activity::Held);
        o.spare = mayBeSpare && *rc::gen::arbitrary<bool>();
        return o;
    });
}

rc::Gen<Population> populationGen() {
    return rc::gen::exec([] {
        Population p;
        p.open = *rc::gen::resize(40, rc::gen::container<std::vector<Open>>(openGen()));
        p.comer.kind = Kind(*rc::gen::inRange(0, 5));
        p.comer.spareLeft = *rc::gen::arbitrary<bool>();
        p.comer.address = *rc::gen::inRange(0, 3);
        if (p.comer.kind == Kind::Operator)
            p.comer.session = 10 + *rc::gen::inRange(0, 3);
        if (p.comer.kind == Kind::Administrator)
            p.comer.session = 20 + *rc::gen::inRange(0, 3);
        p.shares.perSession = std::size_t(*rc::gen::inRange(1, 6));
        p.shares.perAddress = std::size_t(*rc::gen::inRange(1, 8));
        p.shares.guestsPerAddress = std::size_t(*rc::gen::inRange(1, 6));
        p.shares.topRole = kTop;
        return p;
    });
}

// The standings and the newcomer as the connection layer counts them.
struct Counted {
    std::vector<Standing> standings;
    Newcomer newcomer;
};

Counted count(const Population& p) {
    const Comer& c = p.comer;
    const bool signedIn = c.kind == Kind::Operator || c.kind == Kind::Administrator;
    Counted out;
    out.newcomer.heard = c.kind != Kind::Unheard;
    out.newcomer.role = c.kind == Kind::Operator ? 1 : c.kind == Kind::Administrator ? kTop : 0;
    out.newcomer.keepsPlace = c.kind == Kind::KeptLogin;
    out.newcomer.spare = c.kind == Kind::Unheard && c.spareLeft;
    out.newcomer.sessionPlaces = 1;
    for (const Open& o : p.open) {
        if (signedIn && o.role > 0 && o.session == c.session)
            ++out.newcomer.sessionPlaces;
    }
    for (const Open& o : p.open) {
        Standing s;
        s.activity = o.activity;
        s.role = o.role;
        s.sameAddress = o.address == c.address;
        s.spare = o.spare;
        s.fresh = o.fresh;
        s.silentSince = o.silentSince;
        s.begun = o.begun;
        if (o.role > 0) {
            s.sessionPlaces = (signedIn && o.session == c.session) ? 1 : 0;
            s.addressPlaces = (signedIn && s.sameAddress) ? 1 : 0;
            for (const Open& other : p.open) {
                if (other.role > 0 && other.session == o.session)
                    ++s.sessionPlaces;
                if (other.role > 0 && other.address == o.address)
                    ++s.addressPlaces;
            }
        } else {
            s.addressPlaces = (!signedIn && s.sameAddress) ? 1 : 0;
            for (const Open& other : p.open) {
                if (other.role == 0 && other.address == o.address &&
                    other.activity != Activity::Closing)
                    ++s.addressPlaces;
            }
        }
        out.standings.push_back(s);
    }
    return out;
}

// The rule's words over one counted population.
struct Words {
    const Counted& c;
    const Shares& shares;

    bool past(const Standing& s) const {
        return s.role <= 0
                   ? s.addressPlaces > shares.guestsPerAddress
                   : s.sessionPlaces > shares.perSession || s.addressPlaces > shares.perAddress;
    }
    bool administratorsOwn(const Standing& s) const {
        return s.role >= kTop && !past(s) && s.activity != Activity::Closing;
    }
    // The guests of the newcomer's address at their bound: a guest newcomer reaches them alone.
    bool ownAddressOnly() const {
        if (c.newcomer.role > 0)
            return false;
        std::size_t guests = 0;
        for (const Standing& s : c.standings)
            guests += s.sameAddress && s.role <= 0 && s.activity != Activity::Closing;
        return guests >= shares.guestsPerAddress;
    }
    // Whether the newcomer may take s's place at all, whatever the order.
    bool allowed(const Standing& s) const {
        if (s.activity == Activity::Held)
            return false;
        if (c.newcomer.heard && s.spare)
            return false;
        return !ownAddressOnly() ||
               (s.sameAddress && (s.role <= 0 || s.activity == Activity::Closing));
    }
    bool outranks(const Standing& s) const {
        return c.newcomer.heard &&
               (c.newcomer.role > s.role || c.newcomer.sessionPlaces < s.sessionPlaces) &&
               (s.role < kTop || c.newcomer.role >= kTop);
    }
    static bool idleActivity(Activity a) {
        return a == Activity::Idle || a == Activity::Stalled || a == Activity::Queued ||
               a == Activity::Lagging;
    }
    // Idle (or making no progress), or past its share, for this newcomer: a guest's, one past
    // its share, the server's own refusal; a signed-in one within its share where the newcomer
    // outranks its session.
    bool yields(const Standing& s) const {
        if (!allowed(s))
            return false;
        if (s.activity == Activity::Closing || past(s))
            return true;
        if (s.role <= 0)
            return s.activity == Activity::Idle || s.activity == Activity::Stalled ||
                   s.activity == Activity::Lagging;
        return s.activity != Activity::Lagging && idleActivity(s.activity) && outranks(s);
    }
    // The server's own refusals, and guests' connections making no progress, idle or whose
    // reader is silent: these go before anyone's past its share.
    bool guestsFirst(const Standing& s) const {
        return s.activity == Activity::Closing ||
               (s.role <= 0 && (s.activity == Activity::Idle || s.activity == Activity::Stalled ||
                                s.activity == Activity::Lagging || s.activity == Activity::Unread));
    }
};

bool atRate(Activity a) {
    return a == Activity::Answered || a == Activity::Uploading || a == Activity::Paused;
}

RC_GTEST_PROP(AdmissionProperty, NobodyIsLockedOutAndNoHonestTransferIsCut, ()) {
    const Population p = *populationGen();
    RC_LOG() << p;
    const Counted c = count(p);
    const Words w{c, p.shares};
    const Choice choice = admission::choose(c.newcomer, c.standings, p.shares);
    const bool displaces = choice.verdict == Verdict::Displace;
    RC_ASSERT(!displaces || choice.displaced < c.standings.size());
    const Standing* gone = displaces ? &c.standings[choice.displaced] : nullptr;

    // A newcomer that is or may be the administrator gets a place while anyone outside the
    // administrator's own connections and the throttle's kept logins holds one (its address at
    // its bound of guests: while one of that address's guests may go).
    if (p.comer.kind == Kind::Administrator || p.comer.kind == Kind::KeptLogin)
        RC_ASSERT(choice.verdict != Verdict::Refuse);
    if (p.comer.kind == Kind::Unheard) {
        if (p.comer.spareLeft)
            RC_ASSERT(choice.verdict != Verdict::Refuse);
        const bool anyOther =
            std::any_of(c.standings.begin(), c.standings.end(),
                        [&](const Standing& s) { return w.allowed(s) && !w.administratorsOwn(s); });
        if (anyOther)
            RC_ASSERT(choice.verdict != Verdict::Refuse);
    }

    // Spare places are for newcomers not yet heard and for the administrator (and a login
    // waiting for its check): any other heard newcomer takes a place within the cap or is closed.
    if (choice.verdict == Verdict::OverCap)
        RC_ASSERT(p.comer.kind == Kind::Administrator || p.comer.kind == Kind::KeptLogin ||
                  (p.comer.kind == Kind::Unheard && p.comer.spareLeft));
    if (gone && c.newcomer.heard)
        RC_ASSERT(!gone->spare);
    // Nor does a heard newcomer close one not heard yet: that one moves to its spare place.
    if (gone)
        RC_ASSERT(choice.moves == (c.newcomer.heard && gone->fresh && gone->role <= 0 &&
                                   gone->activity == Activity::Arriving && !w.past(*gone)));
    // A newcomer not heard yet waits in a spare place while one is left, not in place of
    // another newcomer waiting for its first header.
    const auto waitsForHeader = [&](const Standing& s) {
        return s.fresh && s.role <= 0 && s.activity == Activity::Arriving && !w.past(s);
    };
    if (gone && p.comer.kind == Kind::Unheard && p.comer.spareLeft)
        RC_ASSERT(!waitsForHeader(*gone));

    if (!gone)
        return;
    // What no one may lose: a login whose place is kept, the administrator's within its share
    // (but an idle one, for an administrator's session that holds fewer places).
    RC_ASSERT(gone->activity != Activity::Held);
    if (w.administratorsOwn(*gone))
        RC_ASSERT(p.comer.kind == Kind::Administrator && Words::idleActivity(gone->activity) &&
                  c.newcomer.sessionPlaces < gone->sessionPlaces);
    // A guest newcomer of an address at its bound takes its own address's guests alone.
    RC_ASSERT(w.allowed(*gone));

    // A transfer at or above the minimum rate within its shares goes only when no connection is
    // idle or past its share.
    if (atRate(gone->activity) && !w.past(*gone)) {
        for (const Standing& s : c.standings)
            RC_ASSERT(!w.yields(s));
    }
    // A session or address past its share gives up its own places first (idle ones, then its
    // slowest), after the server's own refusals and guests making no progress or idle.
    const bool anyPast = std::any_of(c.standings.begin(), c.standings.end(),
                                     [&](const Standing& s) { return w.allowed(s) && w.past(s); });
    if (anyPast)
        RC_ASSERT(w.past(*gone) || w.guestsFirst(*gone));
    if (w.past(*gone) && !w.guestsFirst(*gone) &&
        !(gone->role > 0 && Words::idleActivity(gone->activity))) {
        for (const Standing& s : c.standings) {
            const bool pastIdle =
                w.allowed(s) && w.past(s) && s.role > 0 && Words::idleActivity(s.activity);
            RC_ASSERT(!pastIdle);
        }
    }
    // A guest's busy connections within its address's share: a request being answered goes
    // before a next header on its way, a header before a body arriving, and these before a
    // newcomer's first header; among next headers the one begun last, among first headers the
    // one waiting longest, among the others the longest silent.
    const auto busyOrder = [&](const Standing& s) {
        if (s.role > 0 || w.past(s) || w.guestsFirst(s) || s.activity == Activity::Held)
            return -1;
        return waitsForHeader(s)                                                    ? 3
               : s.activity == Activity::Answered || s.activity == Activity::Queued ? 0
               : s.activity == Activity::Arriving                                   ? 1
                                                                                    : 2;
    };
    const int goneOrder = busyOrder(*gone);
    if (goneOrder >= 0) {
        for (const Standing& s : c.standings) {
            const int order = busyOrder(s);
            if (!w.allowed(s) || order < 0)
                continue;
            RC_ASSERT(order >= goneOrder);
            if (order == goneOrder && order == 1)
                RC_ASSERT(s.begun <= gone->begun);
            if (order == goneOrder && order == 3)
                RC_ASSERT(s.begun >= gone->begun);
            if (order == goneOrder && (order == 0 || order == 2))
                RC_ASSERT(s.silentSince >= gone->silentSince);
        }
    }
}

} // namespace
