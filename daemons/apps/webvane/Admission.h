#pragma once
// Whose place a connection takes when the HTTP connections are at their cap: one rule, a pure
// function over where each open connection stands (choose()), applied by the connection layer
// where a newcomer is accepted and where its header is read (HttpServer.h); what each
// connection is doing, a pure function of its progress (activityOf()); and since when it has
// been silent (silentSince()).
//
// Whom it guards against: a crowd of guests (strangers, clients without a password) that opens
// connections as fast as it can and keeps them silent, busy or unread, so that the operator's
// drive and the administrator's login find no place; one address that opens more than its
// share; and one signed-in session (a leaking client, a stolen password) that holds more than
// its share of the places, idle, busy or logging in again and again.
//
// The rule is stated in the webvane README ("Who keeps a place at the cap") as invariants, and
// is this table: every open connection has a class from what it is doing and where it stands
// (a guest's, a signed-in session's within its share, past its share, the administrator's),
// kRanks in Admission.cpp, one numbering, the lower going first:
//   0 going anyway (a refusal written: the server's own);
//   1 a guest's making no progress (a header begun, a body below the minimum rate);
//   2 a guest's idle;
//   3 a guest's reply whose reader has taken nothing for the stall time;
//   4 past its share (its session's or its address's, the newcomer's own counted), idle, making
//     no progress or its reader silent (a signed-in login waiting for its turn with no place
//     kept counts);
//   5 past its share, busy (a transfer, a header on its way);
//   6 a signed-in session's within its share, idle;
//   7 the administrator's within its share, idle;
//   8 a guest's request being answered (its reply being taken or still to come), or a login
//     waiting for its turn;
//   9 a guest's header on its way;
//   10 a guest's body arriving (at the minimum rate, or pausing above it);
//   11 a signed-in session's within its share, busy;
//   12 a newcomer's header on its way, not heard yet (in a spare place or within the cap, its
//     address within its share);
//   never: a login whose place the throttle keeps (Held, bounded by the throttle), and the
//     administrator's within its share but idle.
// Within a class the connection past its share by the most goes first (in 6 and 7, of the
// session that holds the most); then the longest silent (silentSince()), but among guests'
// headers on their way and in 5 the exchange begun last (a header since its connection began or
// its last request was read, a request since its header was), so that a crowd's newest go for
// each other, not a header the server has yet to read nor an upload far along; in 12 the one
// waiting longest for its header (else a crowd reopening its connections closes every newcomer,
// the administrator's too, before its header is read).
// A guest's request being answered, a header on its way and a body arriving are one axis of
// what a place has cost so far: a crowd being answered goes before a fresh header (the
// operator's drive among them), and a fresh header before an upload far along.
//
// Which classes a newcomer reaches, in order, and what it does when it finds no one:
//   not heard yet (it may be anyone, the administrator too): 0-5, then 8-10, then a spare place
//     while one is left (it waits there for its header, beside those waiting already), then 12,
//     6 and 11 (the last places outside the administrator's own and the kept logins'); else it
//     is closed;
//   heard as a guest or a signed-in session but the administrator: 0-5, 6 where it outranks the
//     session (a higher role, or its session holds fewer places, its own counted: a guest's
//     request holds one), 8-10, 12 (whose connection, not heard yet, moves to the newcomer's
//     spare place: it is not closed); else it is closed. It takes a place within the cap, never a
//     spare one;
//   heard as a login whose place the throttle keeps: 0-5, else it waits over the cap for its
//     check (in the spare place it holds);
//   heard as the administrator: 0-5, 6 and 7 where it outranks the session, else it stays over
//     the cap: it always finds a place.
// A guest newcomer (not heard yet, or heard as a guest) from an address that holds more than
// guestsPerAddress guest connections, itself counted, reaches its own address's guest
// connections alone, never another's: against one client that opens connections as fast as it
// can (not heard yet it may still wait in a spare place: the administrator may be behind it).
// Below the cap an address and a session may hold more (many browsers behind one address).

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

// Since when the connection has been silent: its client's last byte read (a request read whole:
// when it was), or its reader's last byte taken; now where its client's bytes wait unread (the
// server, not the client, is behind).
Time silentSince(const Progress& p);

struct Standing {
    Activity activity = Activity::Stalled;
    int role = 0; // of its last request's session; 0: a guest, or no header yet
    // Signed in: the connections its session holds, this one and a newcomer of its session
    // included; 0 for a guest.
    std::size_t sessionPlaces = 0;
    // The connections of its address of its kind (signed-in ones for a signed-in connection,
    // guests' for a guest's), this one and a newcomer of its kind from the address included.
    std::size_t addressPlaces = 0;
    bool sameAddress = false; // as the newcomer's
    bool spare = false;       // waits over the cap in a spare place
    bool fresh = false;       // not heard yet: no header of it read (it may be anyone)
    Time silentSince = 0;     // silentSince()
    Time begun = 0;           // its exchange began: its request's header read, or its start
};

struct Newcomer {
    bool heard = false;            // its header read: its role and places are known
    int role = 0;                  // of its session; 0 while not heard
    std::size_t sessionPlaces = 0; // heard and signed in: its session's, its own included
    bool keepsPlace = false;       // heard: a login whose place the throttle keeps
    bool spare = false;            // not heard: a spare place is left to wait in
};

struct Shares {
    std::size_t perSession = 32;
    std::size_t perAddress = 64;
    std::size_t guestsPerAddress = 32;
    int topRole = 2; // the administrator's: its requests always find a place
};

enum class Verdict {
    Displace, // the connection standings[displaced] goes, the newcomer takes its place
    OverCap,  // the newcomer stays over the cap: waiting for its header, a kept login waiting
              // for its check, or the administrator's
    Refuse,   // the newcomer is closed
};

struct Choice {
    Verdict verdict = Verdict::Refuse;
    std::size_t displaced = 0; // an index into the standings, for Displace
    bool ownAddress = false;   // the guests-per-address bound decided
    // Displace: the displaced, not heard yet, moves to the heard newcomer's spare place and
    // waits there for its header, instead of going (it may be the administrator).
    bool moves = false;
    bool operator==(const Choice& o) const {
        return verdict == o.verdict && displaced == o.displaced && ownAddress == o.ownAddress &&
               moves == o.moves;
    }
};

// The choice for newcomer among the open connections (the newcomer not among them). A newcomer
// displacing one in a spare place (not heard yet, the only kind that may) takes that spare place.
Choice choose(const Newcomer& newcomer, const std::vector<Standing>& open, const Shares& shares);

} // namespace admission
