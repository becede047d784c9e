#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

// A bounded hand-off of items from one thread to another where the real-time side never waits on
// the other: it only ever tries the lock. The ordinary side takes the lock as it likes; it holds
// it for a push or a swap of two vectors, never for work on the items.
//
// Real-time consumer (commands toward the control thread): push() from ordinary threads,
// tryTake() on the control thread; a failed try leaves the items for the next one.
// Real-time producer (replies from the control thread): post() on the control thread keeps
// items in its own list until a try of the lock moves them over; take() on the ordinary thread.
//
// At most `capacity` items wait (own list and shared one together); past that an item is dropped
// and counted. Storage is reserved once, so that neither side allocates for the lists (the items
// may).
template <class T> class Handoff {
public:
    explicit Handoff(std::size_t capacity) : _capacity(capacity) {
        _shared.reserve(capacity);
        _own.reserve(capacity);
    }

    // Ordinary producer: waits for the lock. False when the item was dropped.
    bool push(T item) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_shared.size() >= _capacity) {
            _dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        _shared.push_back(std::move(item));
        _sharedSize.store(_shared.size(), std::memory_order_relaxed);
        return true;
    }

    // Ordinary producer: moves every item of *items over (dropping past the bound) and clears it.
    void pushAll(std::vector<T>* items) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (T& item : *items) {
                if (_shared.size() >= _capacity) {
                    _dropped.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                _shared.push_back(std::move(item));
            }
            _sharedSize.store(_shared.size(), std::memory_order_relaxed);
        }
        items->clear();
    }

    // Real-time consumer: swaps the waiting items into *out (cleared first, its storage kept for
    // the next swap). False when the lock was busy; nothing is lost then.
    bool tryTake(std::vector<T>* out) {
        out->clear();
        std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        swapKeepingCapacity(out);
        return true;
    }

    // Real-time producer: keeps the item and tries to hand over everything kept. True when the
    // items were handed over (the consumer may be woken), false when they wait for the next post()
    // or flush(). A dropped item is counted.
    bool post(T item) {
        keep(std::move(item));
        return flush();
    }

    // Real-time producer: keeps the item without handing anything over, so that items kept one
    // after another go over together, at the next post() or flush(). A dropped item is counted.
    void keep(T item) {
        if (_own.size() + _sharedSize.load(std::memory_order_relaxed) >= _capacity)
            _dropped.fetch_add(1, std::memory_order_relaxed);
        else
            _own.push_back(std::move(item));
    }

    // Real-time producer: tries to hand over what post() and keep() kept. True when nothing is kept
    // any more.
    bool flush() {
        if (_own.empty())
            return true;
        std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        for (T& item : _own)
            _shared.push_back(std::move(item));
        _own.clear();
        _sharedSize.store(_shared.size(), std::memory_order_relaxed);
        return true;
    }

    // Ordinary consumer: swaps the handed-over items into *out.
    void take(std::vector<T>* out) {
        out->clear();
        std::lock_guard<std::mutex> lock(_mutex);
        swapKeepingCapacity(out);
    }

    // Items dropped so far (both directions count here).
    std::size_t dropped() const { return _dropped.load(std::memory_order_relaxed); }

private:
    void swapKeepingCapacity(std::vector<T>* out) {
        _shared.swap(*out);
        if (_shared.capacity() < _capacity)
            _shared.reserve(_capacity);
        _sharedSize.store(0, std::memory_order_relaxed);
    }

    const std::size_t _capacity;
    std::mutex _mutex;
    std::vector<T> _shared;                  // guarded by _mutex
    std::vector<T> _own;                     // the real-time producer's own
    std::atomic<std::size_t> _sharedSize{0}; // of _shared, for the producer's bound
    std::atomic<std::size_t> _dropped{0};
};
