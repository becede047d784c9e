#pragma once
// Runs the site scripts that HTTP requests ask for on threads of its own, a bounded number at
// once, and hands each request its answer when the job is done. A request waits for that answer
// on the HTTP layer's slow lane, so a script that hangs holds the slow-lane threads of the
// requests that wait for it (until its time limit), never a thread of the other requests; the
// slow lane bounds how many more wait for a thread and refuses the rest at once (HttpServer.h).
//
// A fixed number of workers run at most that many jobs at once; a bounded queue holds the jobs
// waiting for a worker. A job with a key (a read-only resource, keyed by its path) is shared: a
// request that arrives while a job of the same key is queued or running takes that job's result
// instead of running the scripts again. A job without a key is never shared. When the queue is
// full, or a job already has as many waiting requests as allowed, the request is refused at
// once: its completion gets the refusal (ok false, empty body). Every job ends in bounded time
// because each script it runs has a time limit (runProgram).
//
// Threads: submit() from any thread. The work and the completions run on a worker thread; a
// refusal's completion runs inside submit(), without the gate's lock held. The destructor refuses
// the queued jobs, lets the running ones end and joins the workers. init() and done() on the
// main thread only (start-up before the listener opens, shutdown after it has closed).

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct ScriptResult {
    bool ok = false;
    QByteArray body;
};

struct ScriptGateLimits {
    int workers = 4;         // jobs running at once
    int queued = 32;         // jobs waiting for a worker
    int waitersPerJob = 256; // requests sharing one job
};

class ScriptGate {
public:
    using Work = std::function<ScriptResult()>;
    using Done = std::function<void(const ScriptResult&)>;
    using Limits = ScriptGateLimits;

    explicit ScriptGate(Limits limits);
    ~ScriptGate();
    ScriptGate(const ScriptGate&) = delete;
    ScriptGate& operator=(const ScriptGate&) = delete;

    // Runs work for done (or shares the queued or running job of the same non-empty key).
    // False when refused; done has then been called with the refusal.
    bool submit(const QString& key, Work work, Done done);

    static void init(Limits limits = Limits{});
    static void done();
    static ScriptGate* singleton() { return s_instance.load(); }

private:
    struct Job {
        QString key;
        Work work;
        std::vector<Done> waiters;
    };
    void workerLoop();

    const Limits m_limits;
    std::mutex m_mutex; // guards the members below
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::map<QString, std::shared_ptr<Job>> m_byKey; // queued or running jobs with a key
    bool m_stopping = false;
    std::vector<std::thread> m_workers;

    static std::atomic<ScriptGate*> s_instance;
};
