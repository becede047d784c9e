#pragma once
// Whose place a connection takes when the HTTP connections are at their cap: one rule, a pure
// function over where each open connection stands, applied by the connection layer at the one
// place where it closes a connection to make room (HttpServer.h).
//
// Whom it guards against: a crowd of guests (strangers, clients without a password) that opens
// connections as fast as it can and keeps them silent, busy or unread, so that the operator's
// drive and the administrator's login find no place; one address that opens more than its
// share; and one signed-in session (a leaking client, a stolen password) that keeps more than
// its share of the places.
//
// The rule, at the cap. A newcomer takes the place of the first connection in this order:
//   1. one going anyway (a refusal written);
//   2. a guest's (role 0, or no header yet) that makes no progress, then one silent between
//      requests;
//   3. an idle one (silent between requests, or making no progress) of a signed-in session that
//      holds more than perSession places, or whose address holds more than perAddress signed-in
//      places: of the session that holds the most first;
//   4. a guest's being answered (its reply taken), then a header on its way for less than the
//      stall time (which may be a signed-in user's), then a guest's body arriving;
//   5. for a newcomer whose header is read (its role and places known) and whose session has a
//      higher role, or the same role and fewer places (the newcomer's own counted): an idle one
//      of a signed-in session, of the session that holds the most first.
// Within a class the longest silent goes first; but among guests being answered or sending a
// body the request begun last (an upload far along is not cut for a crowd's requests just
// begun), and in 3 and 5 the session that holds the most, then one that makes no progress.
// Never: a login held by the throttle or being answered (Held), a signed-in connection doing
// anything but being idle, an idle one of a session within its share but as in 5.
//
// A newcomer whose header has not come may be anyone: it counts as a guest. When it finds no one
// to take the place of, it waits over the cap for its header while a spare place is left (and
// is closed otherwise); once its header is read the rule is applied again with its role and
// places. A request of the highest role (the administrator's) that still finds no one stays over
// the cap: it always finds a place. Any other is closed.
//
// A guest newcomer from an address that holds guestsPerAddress guest connections or more (held
// logins and connections without a header included) takes the place of its own address's guest
// connections alone (in the order above), never another's, and is closed when there is none:
// against one client that opens connections as fast as it can. Below the cap an address and a
// session may hold more (many browsers behind one address).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace admission {

// What a connection is doing, for the choice at the cap.
enum class Activity {
    Closing,   // a refusal written, what follows read and dropped: going anyway
    Stalled,   // no progress: its header, body or reader sent or took nothing for the stall time,
               // or its body comes below the minimum rate
    Idle,      // silent between requests, one completed
    Answered,  // a request being answered, or its reply being taken
    Arriving,  // a header on its way for less than the stall time, or waiting unread; a body none
               // of which is taken yet, that came with its header or that a 100 Continue asked for
    Uploading, // a body arriving, at the minimum rate on average
    Held,      // a login held by the throttle or being answered, in a kept place
};

struct Standing {
    Activity activity = Activity::Stalled;
    int role = 0;                  // of its last request's session; 0: a guest, or no header yet
    std::size_t sessionPlaces = 0; // signed in: connections its session holds, this one included
    std::size_t addressPlaces = 0; // signed in: signed-in connections of its address, this one too
    bool sameAddress = false;      // as the newcomer's
    std::int64_t silentSince = 0;  // its last byte sent or taken (a steady clock's count)
    std::int64_t begun = 0;        // its request's header read
};

struct Newcomer {
    bool heard = false;            // its header read: its role and places are known
    int role = 0;                  // of its session; 0 while not heard
    std::size_t sessionPlaces = 0; // heard and signed in: its session's, its own included
    bool spare = false;            // not heard: a place over the cap is left to wait in
};

struct Shares {
    std::size_t perSession = 32;
    std::size_t perAddress = 64;
    std::size_t guestsPerAddress = 32;
    int topRole = 2; // the administrator's: its requests always find a place
};

enum class Verdict {
    Displace, // the connection standings[displaced] goes, the newcomer takes its place
    OverCap,  // the newcomer stays over the cap: waiting for its header, or the administrator's
    Refuse,   // the newcomer is closed
};

struct Choice {
    Verdict verdict = Verdict::Refuse;
    std::size_t displaced = 0; // an index into the standings, for Displace
    bool ownAddress = false;   // the guests-per-address bound decided
    bool operator==(const Choice& o) const {
        return verdict == o.verdict && displaced == o.displaced && ownAddress == o.ownAddress;
    }
};

// The choice for newcomer among the open connections (the newcomer not among them).
Choice choose(const Newcomer& newcomer, const std::vector<Standing>& open, const Shares& shares);

} // namespace admission
