#pragma once
// How far a connection has got, in plain values, and its progress as the choice at the
// connection cap reads it (Admission.h): one pure function (progressOf()) from what the
// connection's I/O thread and the kernel last saw, so that what a connection counts as doing at
// the cap follows from a table, not from the connection's code.
//
// The kernel is asked only where its answer counts (asksOf()), as a choice at the cap looks at
// every connection: the client's bytes waiting unread while a header or a body is read (they show
// a request on its way that the server has yet to read), and a reply's bytes in the send queue
// once it has been handed over whole (a reply is in progress until its reader has taken them). A
// body being read is judged by the body alone: a reply before it still in the kernel does not
// make it a reply on its way.

#include "Admission.h"

#include <cstdint>

namespace connection {

// Where a connection's I/O thread has got to.
enum class Phase {
    Waiting,  // for a header: none has come yet, or it is not complete
    Idle,     // between requests, one completed
    Body,     // reading a request's body
    Held,     // an answer held back by its route until its turn
    Busy,     // a request being answered
    Replying, // its reply being written
    Closing,  // a refusal written, what follows read and dropped
};

// Which of the kernel's counts are asked for a connection.
struct Asks {
    bool unread = false;     // the client's bytes received, not read yet (FIONREAD)
    bool sendQueued = false; // the reply's bytes the reader has not taken (SIOCOUTQ)
};
Asks asksOf(Phase phase, std::uint64_t ownQueued);

// What a connection's I/O thread and the kernel last saw (times on admission's clock).
struct Snapshot {
    Phase phase = Phase::Waiting;
    bool keepsPlace = false; // a place kept for its request (KeptPlace.h)
    admission::Time now = 0;
    admission::Time stallTime = 0;
    admission::Time heard = 0; // the client's last byte read, or the connection's start
    // The body: bytes read, whether some came with its header or a 100 Continue asked for it,
    // its last byte (or its head, or the 100 Continue), when it was admitted, the minimum rate.
    std::uint64_t bodyRead = 0;
    bool bodyBuffered = false;
    bool bodyInvited = false;
    admission::Time bodyHeard = 0;
    admission::Time bodyBegan = 0;
    std::uint64_t minBodyRate = 0;
    // The reply: its bytes not handed to the kernel yet, and its reader's last byte (or start).
    std::uint64_t ownQueued = 0;
    admission::Time replyHeard = 0;
    // The kernel's counts, read only where asksOf() asks for them.
    std::uint64_t unread = 0;
    std::uint64_t sendQueued = 0;
};

admission::Progress progressOf(const Snapshot& s);

} // namespace connection
