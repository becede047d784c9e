#pragma once
// Helpers of the link tests: a thread-safe list of texts.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

constexpr int waitMs = 20000; // generous: the tests run in parallel and under the sanitizers

class Texts {
public:
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(_mutex);
        _texts.push_back(text);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _texts;
    }
    std::string joined() const {
        std::string out;
        for (const auto& t : all()) {
            out += t + "\n";
        }
        return out;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& t : all()) {
            n += t == text;
        }
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _texts.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _texts;
};

} // namespace linktest
