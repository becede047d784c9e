#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What goes into the frame of one control tick.
//
// The link writes a frame longer than one piece (kPieceSize bytes on the line) as several, with a
// 100 ms pause after each but the last, on the thread that writes it: the board reads no more at
// once. On the control thread such a pause holds back the next tick and its stop, so every frame
// of a tick fits one piece: the tick's own requests (set-points first, then the readings it asks
// for) always go in; board requests that clients asked for (outputs, relays, resets, PID gains,
// charger and debug requests) go in behind them as far as room allows and otherwise wait for a
// later tick.
//
// Waiting requests are kept as the link keeps its queue: by key, the latest of a key in the place
// of the first, and taken oldest first, so that none waits behind a key that comes again and
// again. Whom the bound guards against: a client that sends board requests under ever new keys
// (a motor debug request for every number): past kMaxWaiting keys its requests are dropped and
// counted. drivecore's own requests pass it (up to kOwnRoom more keys), and the tick's set-points
// and readings never wait at all.
//
// Sizes are those on the line: head, length, body and checksum, with every escaped byte counted
// twice. A plain value without I/O, used by the control thread alone; it allocates nothing after
// construction.

// One request as a frame carries it: its key in the link's queue (a later request with the same
// key replaces the earlier one) and its bytes in the body (id, length, payload).
struct FrameRequest {
    static constexpr int kMaxSize = 2 + 255;
    int id = 0;
    int selector = -1;
    int size = 0;
    unsigned char bytes[kMaxSize] = {};
};

// Body bytes, as far as the frame's size on the line depends on them.
struct BodyBytes {
    int length = 0;
    std::uint32_t sum = 0; // of the bytes, for the checksum
    int escaped = 0;       // bytes sent as two

    static BodyBytes of(const unsigned char* bytes, int size);
    BodyBytes& operator+=(const BodyBytes& more);
    BodyBytes& operator-=(const BodyBytes& less);
};

// The size on the line of the frame with this body: head, then length, body and checksum, escaped.
int lineSize(const BodyBytes& body);

template <class Item> class TickFrame {
public:
    // Bytes the link writes at once, without a pause.
    static constexpr int kPieceSize = 128;
    // Keys of waiting client requests; drivecore's own may add kOwnRoom more.
    static constexpr std::size_t kMaxWaiting = 48;
    static constexpr std::size_t kOwnRoom = 8;
    // Keys the tick's own requests take in one frame (beyond: counted in its size, not by key).
    static constexpr std::size_t kMaxInFrame = 32;

    enum class Hold {
        Waiting,  // a new key, behind those waiting
        Replaced, // took the place of the waiting request with its key
        Dropped,  // past the bound, or longer than a frame can ever carry
    };

    TickFrame() {
        _waiting.reserve(kMaxWaiting + kOwnRoom);
        _inFrame.reserve(kMaxInFrame);
    }

    // A new frame: nothing in it yet (what waits keeps waiting).
    void begin() {
        _inFrame.clear();
        _body = BodyBytes();
    }

    // One of the tick's own requests: in this frame, whatever room is left. A request waiting
    // under its key is dropped: this later one supersedes it.
    void put(const FrameRequest& request) {
        const BodyBytes bytes = BodyBytes::of(request.bytes, request.size);
        for (std::size_t i = 0; i < _waiting.size(); ++i) {
            if (sameKey(_waiting[i].key, request)) {
                _waiting.erase(_waiting.begin() + long(i));
                break;
            }
        }
        for (Entry& entry : _inFrame) {
            if (sameKey(entry, request)) {
                _body -= entry.bytes;
                entry.bytes = bytes;
                _body += bytes;
                return;
            }
        }
        if (_inFrame.size() < kMaxInFrame)
            _inFrame.push_back({request.id, request.selector, bytes});
        _body += bytes;
    }

    // A board request to send when a frame has room for it: item is what the owner needs to
    // send it then. own: drivecore's own request rather than a client's.
    Hold hold(const FrameRequest& request, const Item& item, bool own) {
        const BodyBytes bytes = BodyBytes::of(request.bytes, request.size);
        for (Waiting& waiting : _waiting) {
            if (sameKey(waiting.key, request)) {
                waiting.key.bytes = bytes;
                waiting.item = item;
                return Hold::Replaced;
            }
        }
        const bool fitsAlone = ::lineSize(bytes) <= kPieceSize;
        if (!fitsAlone || _waiting.size() >= (own ? kMaxWaiting + kOwnRoom : kMaxWaiting)) {
            ++_dropped;
            return Hold::Dropped;
        }
        _waiting.push_back({{request.id, request.selector, bytes}, item});
        return Hold::Waiting;
    }

    // Moves the waiting requests that fit into this frame, oldest first, handing each item to
    // send(item); stops at the first that does not fit, so that the order is kept. The number
    // taken.
    template <class Send> int take(Send&& send) {
        std::size_t taken = 0;
        while (taken < _waiting.size()) {
            BodyBytes more = _body;
            more += _waiting[taken].key.bytes;
            if (::lineSize(more) > kPieceSize)
                break;
            _body = more;
            if (_inFrame.size() < kMaxInFrame)
                _inFrame.push_back(_waiting[taken].key);
            send(_waiting[taken].item);
            ++taken;
        }
        _waiting.erase(_waiting.begin(), _waiting.begin() + long(taken));
        return int(taken);
    }

    // Drops the frame and every waiting request (the board reported an error).
    void clear() {
        begin();
        _waiting.clear();
    }

    // The frame's size on the line so far.
    int lineSize() const { return ::lineSize(_body); }
    std::size_t waiting() const { return _waiting.size(); }
    // Requests dropped past the bound so far.
    std::size_t dropped() const { return _dropped; }

private:
    struct Entry {
        int id;
        int selector;
        BodyBytes bytes;
    };
    struct Waiting {
        Entry key;
        Item item;
    };
    static bool sameKey(const Entry& entry, const FrameRequest& request) {
        return entry.id == request.id && entry.selector == request.selector;
    }

    std::vector<Entry> _inFrame;
    BodyBytes _body;
    std::vector<Waiting> _waiting; // in the order in which their keys came
    std::size_t _dropped = 0;
};
