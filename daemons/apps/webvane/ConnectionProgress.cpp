/*
 * Turns the connection layer's Snapshot into the admission::Progress that activityOf() and
 * silentSince() read. stepOf folds the phases into steps, with Held, Busy and Replying all
 * becoming Answer. asksOf decides which kernel counters count at that step, and progressOf copies
 * the snapshot while zeroing the counters that do not count.
 */
#include "ConnectionProgress.h"

namespace connection {

namespace {
admission::Step stepOf(Phase phase) {
    switch (phase) {
    case Phase::Waiting:
        return admission::Step::Header;
    case Phase::Idle:
        return admission::Step::Idle;
    case Phase::Body:
        return admission::Step::Body;
    case Phase::Held:
    case Phase::Busy:
    case Phase::Replying:
        return admission::Step::Answer;
    case Phase::Closing:
        return admission::Step::Closing;
    }
    // Reached only for a value outside the listed phases, which is treated as Closing.
    return admission::Step::Closing;
}
} // namespace

Asks asksOf(Phase phase, std::uint64_t ownQueued) {
    const admission::Step step = stepOf(phase);
    Asks asks;
    // The client's unread bytes count only while a header or body is being read.
    asks.unread = step == admission::Step::Header || step == admission::Step::Body;
    // The send queue counts outside Body and only once the server's own queue is empty. For
    // example, Replying with ownQueued 100 reports sendQueued as 0.
    asks.sendQueued = step != admission::Step::Body && ownQueued == 0;
    return asks;
}

admission::Progress progressOf(const Snapshot& s) {
    const Asks asks = asksOf(s.phase, s.ownQueued);
    admission::Progress p;
    p.step = stepOf(s.phase);
    p.held = s.phase == Phase::Held;
    p.keepsPlace = s.keepsPlace;
    p.now = s.now;
    p.stallTime = s.stallTime;
    p.heard = s.heard;
    p.unread = asks.unread ? s.unread : 0;
    p.bodyRead = s.bodyRead;
    // Either a body buffered with its header or one invited by 100 Continue counts as awaited.
    p.bodyAwaited = s.bodyBuffered || s.bodyInvited;
    p.bodyHeard = s.bodyHeard;
    p.bodyBegan = s.bodyBegan;
    p.minBodyRate = s.minBodyRate;
    p.sendQueued = asks.sendQueued ? s.sendQueued : 0;
    p.ownQueued = s.ownQueued;
    p.replyHeard = s.replyHeard;
    return p;
}

} // namespace connection
