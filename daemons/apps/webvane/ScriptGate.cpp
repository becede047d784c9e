/*
 * Runs submitted work on a fixed pool of worker threads fed from a bounded queue, and answers each
 * submission through its Done callback. A submission whose non-empty key matches a job still
 * queued or running joins that job as another waiter, up to a per-job limit, so the work runs once
 * for all of them. Refused submissions and jobs still queued at destruction are answered with an
 * empty ScriptResult. One instance lives in an atomic pointer that init() and done() swap.
 */
#include "ScriptGate.h"

#include "AdminUtil.h"

#include <algorithm>

std::atomic<ScriptGate*> ScriptGate::s_instance{nullptr};

namespace {
// Called outside the mutex, so a callback that submits again does not block on it.
void finish(const std::vector<ScriptGate::Done>& waiters, const ScriptResult& result) {
    for (const ScriptGate::Done& done : waiters) {
        try {
            done(result);
        } catch (...) {
            // One request's failed answer must not keep the others from theirs.
        }
    }
}
} // namespace

ScriptGate::ScriptGate(Limits limits) : m_limits(limits) {
    // At least one worker is started even when limits.workers is 0 or negative, so queued jobs
    // have a thread to run them.
    for (int i = 0; i < std::max(1, limits.workers); ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ScriptGate::~ScriptGate() {
    std::deque<std::shared_ptr<Job>> refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Queued jobs and their keys are removed under the lock; a job already running finishes
        // and answers its waiters in workerLoop before join returns.
        refused.swap(m_queue);
        for (const auto& job : refused)
            m_byKey.erase(job->key);
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    // Jobs that never ran are answered with an empty result, after the join and outside the lock.
    for (const auto& job : refused)
        finish(job->waiters, ScriptResult{});
}

bool ScriptGate::submit(const QString& key, Work work, Done done) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            // An empty key never matches, so each keyless submission gets a job of its own.
            const auto shared = key.isEmpty() ? m_byKey.end() : m_byKey.find(key);
            if (shared != m_byKey.end()) {
                // A full shared job refuses the newcomer rather than starting a second job for the
                // key: with waitersPerJob 4 and four waiting, the fifth is refused.
                if (int(shared->second->waiters.size()) < m_limits.waitersPerJob) {
                    shared->second->waiters.push_back(std::move(done));
                    return true;
                }
            } else if (int(m_queue.size()) < m_limits.queued) {
                auto job = std::make_shared<Job>();
                job->key = key;
                job->work = std::move(work);
                job->waiters.push_back(std::move(done));
                if (!key.isEmpty())
                    m_byKey[key] = job;
                m_queue.push_back(std::move(job));
                m_wake.notify_one();
                return true;
            }
        }
    }
    // Refusal is logged and answered on the caller's thread outside the lock, so done has run
    // before submit returns false.
    limitedLog("Error: script requests refused, too many waiting:", 0,
               "Error: script requests refused, too many waiting: %1", key);
    done(ScriptResult{});
    return false;
}

void ScriptGate::workerLoop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Returns only once the queue is empty and stopping is set, which after the
            // destructor's swap is at the next wake.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        ScriptResult result;
        try {
            result = job->work();
        } catch (...) {
            // A work that throws is answered like a refusal, with an empty result.
            result = ScriptResult{};
        }
        std::vector<Done> waiters;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The identity check passes over keyless jobs, which were never entered, and leaves
            // any other job's entry for the key in place.
            const auto entry = m_byKey.find(job->key);
            if (entry != m_byKey.end() && entry->second == job)
                m_byKey.erase(entry);
            // Taking the waiters in the same locked step as the erase means a submit for this key
            // either joined before and is answered here, or comes after and starts a new job.
            waiters.swap(job->waiters);
        }
        finish(waiters, result);
    }
}

void ScriptGate::init(Limits limits) {
    // The new instance is published before the old one is deleted, whose destructor joins its
    // workers and answers its queued jobs with empty results.
    delete s_instance.exchange(new ScriptGate(limits));
}

void ScriptGate::done() {
    // From here on s_instance reads null until the next init().
    delete s_instance.exchange(nullptr);
}
