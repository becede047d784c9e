#pragma once
// Whose place a connection takes when the HTTP connections are at their cap: one rule, a pure
// function over where each open connection stands (choose()), applied by the connection layer
// at the one place where it closes a connection to make room (HttpServer.h); and what each
// connection is doing, a pure function of its progress (activityOf()).
//
// Whom it guards against: a crowd of guests (strangers, clients without a password) that opens
// connections as fast as it can and keeps them silent, busy or unread, so that the operator's
// drive and the administrator's login find no place; one address that opens more than its
// share; and one signed-in session (a leaking client, a stolen password) that keeps more than
// its share of the places idle, or logging in again and again. A signed-in user's transfer is
// not what it guards against: a download being read or an upload being received, even slowly or
// with pauses, is bounded by the time-outs and minimum rates alone, never cut for a newcomer.
//
// The rule, at the cap. A newcomer takes the place of the first connection in this order:
//   1. one going anyway (a refusal written: the server's own);
//   2. a guest's (role 0, or no header yet) that makes no progress (a header begun, a body that
//      never came or below the minimum rate), then one idle, then one whose reply's reader has
//      been silent for the stall time (a reader takes its bytes in bursts as its window opens:
//      one at 200 KiB/s takes nothing for about 300 ms at a time, and its transfer is not cut
//      while an idle place is left);
//   3. an idle one of a signed-in session (silent between requests, a header begun that makes no
//      progress, or a login waiting for its turn with no place kept for it) that holds more than
//      perSession places, or whose address holds more than perAddress signed-in places: of the
//      session that holds the most first;
//   4. a guest's header on its way for less than the stall time (which may be a signed-in
//      user's), then a guest's request being answered or its body arriving (pausing too, as long
//      as it keeps the minimum rate);
//   5. for a newcomer whose header is read (its role and places known) and whose session has a
//      higher role, or the same role and fewer places (the newcomer's own counted): an idle one
//      of a signed-in session, of the session that holds the most first.
// Within a class the longest silent goes first; but among guests' headers on their way the one
// heard last, and among guests being answered or sending a body the request begun last (a header
// the server has yet to read, an upload far along or one read whole are not cut for a crowd's
// newest), and in 3 and 5 the session that holds the most, then the activity's
// order (kRanks in Admission.cpp). Never: a login whose place is kept (Held), a signed-in
// connection doing anything but being idle (a transfer, a request being answered, a header on
// its way), an idle one of a session within its share but as in 5.
//
// A newcomer whose header has not come may be anyone: it counts as a guest. When it finds no one
// to take the place of, it waits over the cap for its header while a spare place is left (and
// is closed otherwise); once its header is read the rule is applied again with its role and
// places. A request of the highest role (the administrator's) that still finds no one stays over
// the cap: it always finds a place. Any other is closed.
//
// A guest newcomer from an address that holds guestsPerAddress guest connections or more (held
// logins and connections without a header included) takes the place of its own address's guest
// connections alone (in the order above), never another's: against one client that opens
// connections as fast as it can. Not heard yet and finding none of its own, it may still wait in
// a spare place (the administrator may be behind a guest's address); heard as a guest, it is
// closed. Below the cap an address and a session may hold more (many browsers behind one
// address).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace admission {

// A steady clock's reading, in nanoseconds.
using Time = std::int64_t;

// What a connection is doing, for the choice at the cap (activityOf()).
enum class Activity {
    Closing,   // a refusal written, what follows read and dropped: going anyway
    Stalled,   // a header begun (or awaited) that sent nothing for the stall time
    Idle,      // silent between requests, one completed and its reply taken whole
    Arriving,  // a header on its way for less than the stall time, or waiting unread; a body none
               // of which is read yet, that came with its header or that a 100 Continue asked for
    Answered,  // a request read whole being answered, or its reply being taken
    Uploading, // a body arriving, at the minimum rate on average
    Lagging,   // a body making no progress: none of it came unasked (or long after it was
               // asked for), or it came below the minimum rate on average
    Unread,    // a reply whose reader has taken nothing of it for the stall time: between its
               // bursts, or not reading at all
    Paused,    // a body that has kept the minimum rate on average, silent for the stall time
    Queued,    // an answer its route holds back (a login waiting for its turn), no place kept
    Held,      // a login whose place the throttle keeps, until its reply is written
};

// Where a connection has got to.
enum class Step {
    Header,  // waiting for a request's header: none has come yet, or it is not complete
    Idle,    // between requests, one completed and its reply handed over
    Body,    // reading a request's body
    Answer,  // a request read whole: held back by its route, being answered or its reply written
    Closing, // a refusal written, what follows read and dropped
};

// A connection's progress in plain values, as its I/O thread and the kernel last saw it.
struct Progress {
    Step step = Step::Header;
    bool held = false;       // Answer: held back by its route (a login waiting for its turn)
    bool keepsPlace = false; // a place kept for its request (KeptPlace.h)
    Time now = 0;
    Time stallTime = 0;       // how long without a byte is no progress
    Time heard = 0;           // the client's last byte read, or the connection's start
    std::uint64_t unread = 0; // the client's bytes waiting in the kernel, not read yet
    // Body: the bytes read, whether some came with the header or a 100 Continue asked for it,
    // its last byte read (or its head, or the 100 Continue), when it was admitted, and the
    // minimum rate in bytes a second (0: none).
    std::uint64_t bodyRead = 0;
    bool bodyAwaited = false;
    Time bodyHeard = 0;
    Time bodyBegan = 0;
    std::uint64_t minBodyRate = 0;
    // A reply on its way: its bytes in the kernel's send queue that its reader has not taken,
    // its bytes not handed to the kernel yet (either above 0: the reply is in progress, whatever
    // the step), and when its reader last took a byte (or the reply began).
    std::uint64_t sendQueued = 0;
    std::uint64_t ownQueued = 0;
    Time replyHeard = 0;
};

// What the connection is doing.
Activity activityOf(const Progress& p);

struct Standing {
    Activity activity = Activity::Stalled;
    int role = 0;                  // of its last request's session; 0: a guest, or no header yet
    std::size_t sessionPlaces = 0; // signed in: connections its session holds, this one included
    std::size_t addressPlaces = 0; // signed in: signed-in connections of its address, this one too
    bool sameAddress = false;      // as the newcomer's
    Time silentSince = 0;          // its last byte sent or taken
    Time begun = 0;                // its request's header read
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
