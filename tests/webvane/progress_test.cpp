// What a connection counts as doing at the connection cap (ConnectionProgress.h) as a table: where
// its I/O thread has got to and what the kernel holds, to the progress the choice reads, and the
// kernel's counts asked only where they count.

#include "ConnectionProgress.h"

#include <gtest/gtest.h>

namespace {

using admission::Activity;
using admission::Step;
using connection::Phase;
using connection::Snapshot;

constexpr admission::Time kMs = 1000000;
constexpr admission::Time kNow = 60000 * kMs;
constexpr admission::Time kRecent = kNow - 10 * kMs;    // within the stall time
constexpr admission::Time kLongAgo = kNow - 5000 * kMs; // past it

// A connection in phase, its client and reader last heard long ago, nothing in the kernel.
Snapshot in(Phase phase) {
    Snapshot s;
    s.phase = phase;
    s.now = kNow;
    s.stallTime = 250 * kMs;
    s.heard = s.bodyHeard = s.bodyBegan = s.replyHeard = kLongAgo;
    s.minBodyRate = 32 * 1024;
    return s;
}

template <class Change> Snapshot in(Phase phase, Change change) {
    Snapshot s = in(phase);
    change(s);
    return s;
}

} // namespace

// A keep-alive reply whose last byte is in the kernel is in progress, whatever the connection
// does next (a guest reading 4 MiB at 200 KiB/s was reset, counted idle); a body being read is
// judged by the body, not by a reply before it; a header whose bytes wait unread is on its way.
TEST(ConnectionProgress, WhatAConnectionCountsAsDoing) {
    struct Case {
        const char* what;
        Snapshot snapshot;
        Step step;
        bool asksUnread;
        bool asksSendQueued;
        Activity activity;
    };
    const Case cases[] = {
        {"waiting for a header, silent", in(Phase::Waiting), Step::Header, true, true,
         Activity::Stalled},
        {"waiting for a header whose bytes wait unread",
         in(Phase::Waiting, [](Snapshot& s) { s.unread = 40; }), Step::Header, true, true,
         Activity::Arriving},
        {"waiting for a header, a reply before it in the kernel, its reader silent",
         in(Phase::Waiting, [](Snapshot& s) { s.sendQueued = 1 << 20; }), Step::Header, true, true,
         Activity::Unread},
        {"idle, every reply taken", in(Phase::Idle), Step::Idle, false, true, Activity::Idle},
        {"idle, bytes of a next request unread: not asked",
         in(Phase::Idle, [](Snapshot& s) { s.unread = 40; }), Step::Idle, false, true,
         Activity::Idle},
        {"idle, its reply in the kernel, its reader taking it",
         in(Phase::Idle,
            [](Snapshot& s) {
                s.sendQueued = 4 << 20;
                s.replyHeard = kRecent;
            }),
         Step::Idle, false, true, Activity::Answered},
        {"idle, its reply in the kernel, its reader silent",
         in(Phase::Idle, [](Snapshot& s) { s.sendQueued = 4 << 20; }), Step::Idle, false, true,
         Activity::Unread},
        {"a body none of which came, a reply before it in the kernel: not asked",
         in(Phase::Body, [](Snapshot& s) { s.sendQueued = 4 << 20; }), Step::Body, true, false,
         Activity::Lagging},
        {"a body that came with its header",
         in(Phase::Body,
            [](Snapshot& s) {
                s.bodyBuffered = true;
                s.bodyHeard = kRecent;
            }),
         Step::Body, true, false, Activity::Arriving},
        {"a body a 100 Continue just asked for",
         in(Phase::Body,
            [](Snapshot& s) {
                s.bodyInvited = true;
                s.bodyHeard = kRecent;
            }),
         Step::Body, true, false, Activity::Arriving},
        {"a body a 100 Continue asked for long ago",
         in(Phase::Body, [](Snapshot& s) { s.bodyInvited = true; }), Step::Body, true, false,
         Activity::Lagging},
        {"a body at the minimum rate, its bytes waiting unread",
         in(Phase::Body,
            [](Snapshot& s) {
                s.bodyRead = 4 << 20;
                s.unread = 1;
            }),
         Step::Body, true, false, Activity::Uploading},
        {"an answer held back by its route", in(Phase::Held), Step::Answer, false, true,
         Activity::Queued},
        {"an answer held back, its place kept",
         in(Phase::Held, [](Snapshot& s) { s.keepsPlace = true; }), Step::Answer, false, true,
         Activity::Held},
        {"a request being answered", in(Phase::Busy), Step::Answer, false, true,
         Activity::Answered},
        {"a reply being written, its reader taking it",
         in(Phase::Replying,
            [](Snapshot& s) {
                s.ownQueued = 1000;
                s.replyHeard = kRecent;
            }),
         Step::Answer, false, false, Activity::Answered},
        {"a reply being written, its reader silent",
         in(Phase::Replying, [](Snapshot& s) { s.ownQueued = 1000; }), Step::Answer, false, false,
         Activity::Unread},
        {"a refusal written, the replies before it taken", in(Phase::Closing), Step::Closing, false,
         true, Activity::Closing},
        {"a refusal written, a reply before it in the kernel",
         in(Phase::Closing,
            [](Snapshot& s) {
                s.sendQueued = 1 << 20;
                s.replyHeard = kRecent;
            }),
         Step::Closing, false, true, Activity::Answered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const connection::Asks asks = connection::asksOf(c.snapshot.phase, c.snapshot.ownQueued);
        EXPECT_EQ(asks.unread, c.asksUnread);
        EXPECT_EQ(asks.sendQueued, c.asksSendQueued);
        const admission::Progress p = connection::progressOf(c.snapshot);
        EXPECT_EQ(p.step, c.step);
        EXPECT_EQ(p.held, c.snapshot.phase == Phase::Held);
        EXPECT_EQ(p.unread, c.asksUnread ? c.snapshot.unread : 0u);
        EXPECT_EQ(p.sendQueued, c.asksSendQueued ? c.snapshot.sendQueued : 0u);
        EXPECT_EQ(p.bodyAwaited, c.snapshot.bodyBuffered || c.snapshot.bodyInvited);
        EXPECT_EQ(admission::activityOf(p), c.activity);
    }
}
