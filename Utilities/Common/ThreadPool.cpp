#include "Utilities/Common/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/Simd/FloatMode.h"
#include "Utilities/Simd/Simd.h"

namespace KavoImplementation {
namespace {

thread_local bool insideParallelRegion = false;

// How long a worker whose loop ran out of chunks looks for the next loop before it sleeps. The
// loops of one pass follow each other within microseconds, and waking a sleeping thread (an idle
// CPU, on a virtual machine) takes tens of them: longer than a small product's share. It yields
// between looks, so stream and caller threads that share its CPU run first.
constexpr std::chrono::microseconds kLookBeforeSleeping{50};

uint32_t configuredThreadCount() {
    if (const char *text = std::getenv("KAVO_NUM_THREADS")) {
        char *end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && value >= 1 && value <= 1024)
            return static_cast<uint32_t>(value);
    }
    // The CPUs this process may run on (a container or taskset may allow fewer than the machine has).
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// One parallel loop: chunks are claimed by an atomic counter until none is left.
struct Job {
    const std::function<void(uint64_t, uint64_t)> *body;
    uint64_t begin, end, chunkSize, numChunks;
    std::atomic<uint64_t> nextChunk{0};
    std::atomic<uint64_t> finishedChunks{0};
    // Sleeping workers still to wake for this loop, by the first worker that joins it.
    std::atomic<int64_t> wakesLeft{0};
    // Workers holding this record; it is reused for another loop only when none does.
    std::atomic<uint32_t> holders{0};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Runs chunks until none is left.
    void work() {
        while (true) {
            uint64_t chunk = nextChunk.fetch_add(1);
            if (chunk >= numChunks)
                return;
            uint64_t chunkBegin = begin + chunk * chunkSize;
            uint64_t chunkEnd = std::min(end, chunkBegin + chunkSize);
            try {
                (*body)(chunkBegin, chunkEnd);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
            if (finishedChunks.fetch_add(1, std::memory_order_acq_rel) + 1 == numChunks)
                finishedChunks.notify_all();
        }
    }
    bool open() const { return nextChunk.load(std::memory_order_relaxed) < numChunks; }
};

// Loops reach the workers in two ways. One caller at a time publishes its loop in `_published`,
// which looking workers read without the pool's mutex: when a loop is posted, every looking worker
// joins it at once instead of taking the mutex one after another (on 8 threads the last helper
// came ~4 us after the first). Loops posted while another caller's loop holds that slot go on a
// list under the mutex. A worker holds a record (`holders`) while it may touch it; records live as
// long as the pool, so a worker that read the slot just before it changed still finds a record to
// count itself on, and then sees that the slot moved on and lets the record go.
class ThreadPool {
   public:
    explicit ThreadPool(uint32_t threads) : _threadCount(threads) {
        for (uint32_t i = 1; i < threads; ++i)
            _workers.emplace_back([this] { workerLoop(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (std::thread &worker : _workers)
            worker.join();
    }

    uint32_t threadCount() const { return _threadCount; }

    // A free record that no worker holds any more, or a new one. Loops come by the hundred per
    // pass: records are reused, never freed.
    Job *takeJob() {
        std::lock_guard<std::mutex> lock(_mutex);
        for (size_t i = 0; i < _freeJobs.size(); ++i) {
            Job *job = _freeJobs[i];
            // A worker that counts itself on a record no longer posted lets it go untouched, so
            // once none holds it, every worker's use of the last loop happened before.
            if (job->holders.load(std::memory_order_seq_cst) == 0) {
                _freeJobs.erase(_freeJobs.begin() + static_cast<std::ptrdiff_t>(i));
                job->nextChunk.store(0, std::memory_order_relaxed);
                job->finishedChunks.store(0, std::memory_order_relaxed);
                job->wakesLeft.store(0, std::memory_order_relaxed);
                job->error = nullptr;
                return job;
            }
        }
        _allJobs.push_back(std::make_unique<Job>());
        return _allJobs.back().get();
    }
    void freeJob(Job *job) {
        job->body = nullptr;
        std::lock_guard<std::mutex> lock(_mutex);
        _freeJobs.push_back(job);
    }

    void run(Job *job) {
        // Wake no more sleepers than the loop has chunks for the caller to share: a loop of two
        // chunks on a pool of fifteen wakes one thread, not fourteen that would find nothing to do
        // and then look for the next loop on CPUs the caller's next stage needs. Workers still
        // looking for a loop take it without a wake-up. The caller wakes one and the first worker
        // to join wakes the others: a wake-up costs the waking thread several microseconds on a
        // virtual machine, which the caller would otherwise pay once per helper before its own chunks.
        const uint64_t helpers = std::min<uint64_t>(job->numChunks - 1, _workers.size());
        job->wakesLeft.store(static_cast<int64_t>(helpers) - 1, std::memory_order_relaxed);
        Job *expected = nullptr;
        const bool published = _published.compare_exchange_strong(expected, job, std::memory_order_seq_cst);
        if (!published) {
            std::lock_guard<std::mutex> lock(_mutex);
            _jobs.push_back(job);
            _listed.store(static_cast<uint32_t>(_jobs.size()), std::memory_order_relaxed);
        }
        _posted.fetch_add(1, std::memory_order_seq_cst);
        // A worker going to sleep counts itself under the mutex and then looks once more: either
        // it sees this loop, or the caller sees it counted and, taking the mutex, waits until it
        // sleeps, so the wake-up is not lost.
        if (helpers > 0 && _sleepers.load(std::memory_order_seq_cst) > 0) {
            { std::lock_guard<std::mutex> lock(_mutex); }
            _wake.notify_one();
        }
        insideParallelRegion = true;
        {
            ScopedEngineFloatMode floatMode;
            job->work();
        }
        insideParallelRegion = false;
        if (published) {
            _published.store(nullptr, std::memory_order_seq_cst);
        } else {
            std::lock_guard<std::mutex> lock(_mutex);
            _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), job), _jobs.end());
            _listed.store(static_cast<uint32_t>(_jobs.size()), std::memory_order_relaxed);
        }
        // Chunks claimed by workers may still be running.
        uint64_t finished = job->finishedChunks.load(std::memory_order_acquire);
        while (finished < job->numChunks) {
            job->finishedChunks.wait(finished, std::memory_order_acquire);
            finished = job->finishedChunks.load(std::memory_order_acquire);
        }
    }

   private:
    void workerLoop() {
        enterEngineFloatMode();
        insideParallelRegion = true;
        while (true) {
            const uint64_t seen = _posted.load(std::memory_order_seq_cst);
            Job *job = holdPublished();
            if (!job && _listed.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lock(_mutex);
                job = holdListed();
            }
            if (job) {
                help(job);
                continue;
            }
            if (lookForNextJob(seen))
                continue;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _sleepers.fetch_add(1, std::memory_order_seq_cst);
                _wake.wait(lock, [&] { return _stopping || (job = holdPublished()) != nullptr || (job = holdListed()) != nullptr; });
                _sleepers.fetch_sub(1, std::memory_order_relaxed);
                if (_stopping) {
                    if (job)
                        job->holders.fetch_sub(1, std::memory_order_release);
                    return;
                }
            }
            help(job);
        }
    }

    void help(Job *job) {
        wakeOthers(*job);
        job->work();
        job->holders.fetch_sub(1, std::memory_order_release);
    }

    // The published loop, held, if it has chunks no thread has claimed yet; else null.
    Job *holdPublished() {
        Job *job = _published.load(std::memory_order_seq_cst);
        if (!job)
            return nullptr;
        job->holders.fetch_add(1, std::memory_order_seq_cst);
        // Its caller may have withdrawn it, and the record gone to another loop, between the two
        // reads; while held and still published, its fields stay as they are.
        if (_published.load(std::memory_order_seq_cst) == job && job->open())
            return job;
        job->holders.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }

    // A listed loop with chunks no thread has claimed yet, held; else null. Under the mutex.
    Job *holdListed() {
        for (Job *job : _jobs)
            if (job->open()) {
                job->holders.fetch_add(1, std::memory_order_relaxed);
                return job;
            }
        return nullptr;
    }

    // The first worker to join a loop wakes the helpers the caller did not, while chunks are left for them.
    void wakeOthers(Job &job) {
        if (job.wakesLeft.load(std::memory_order_relaxed) <= 0 || job.nextChunk.load(std::memory_order_relaxed) + 1 >= job.numChunks)
            return;
        const int64_t wakes = job.wakesLeft.exchange(0, std::memory_order_relaxed);
        if (wakes <= 0 || _sleepers.load(std::memory_order_relaxed) == 0)
            return;
        if (wakes >= static_cast<int64_t>(_workers.size()) - 1)
            _wake.notify_all();
        else
            for (int64_t i = 0; i < wakes; ++i)
                _wake.notify_one();
    }

    // Whether a loop was posted after `seen` within kLookBeforeSleeping.
    bool lookForNextJob(uint64_t seen) const {
        const auto start = std::chrono::steady_clock::now();
        while (_posted.load(std::memory_order_acquire) == seen) {
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() - start > kLookBeforeSleeping)
                return _posted.load(std::memory_order_acquire) != seen;
        }
        return true;
    }

    uint32_t _threadCount;
    std::vector<std::thread> _workers;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::atomic<Job *> _published{nullptr};
    std::vector<Job *> _jobs;               // loops posted while another held `_published`
    std::atomic<uint32_t> _listed{0};       // _jobs.size(), read without the mutex
    std::vector<std::unique_ptr<Job>> _allJobs;
    std::vector<Job *> _freeJobs;
    std::atomic<uint64_t> _posted{0};       // loops ever posted
    std::atomic<uint32_t> _sleepers{0};     // workers waiting on _wake (changed under the mutex)
    bool _stopping = false;
};

ThreadPool &pool() {
    // A bad KAVO_SIMD fails every parallel kernel with its message rather than running one path silently.
    Simd::ensureConfigured();
    // Deliberately leaked: worker threads must not be joined during static destruction.
    static ThreadPool *instance = new ThreadPool(configuredThreadCount());
    return *instance;
}

}  // namespace

uint32_t getComputeThreadCount() { return pool().threadCount(); }

void parallelFor(uint64_t begin, uint64_t end, uint64_t grainSize, const std::function<void(uint64_t, uint64_t)> &body) {
    if (begin >= end)
        return;
    uint64_t count = end - begin;
    grainSize = std::max<uint64_t>(grainSize, 1);
    ThreadPool &threads = pool();
    if (insideParallelRegion || threads.threadCount() == 1 || count <= grainSize) {
        ScopedEngineFloatMode floatMode;
        body(begin, end);
        return;
    }
    uint64_t maxChunks = static_cast<uint64_t>(threads.threadCount()) * 4;
    uint64_t numChunks = std::min(maxChunks, (count + grainSize - 1) / grainSize);
    Job *job = threads.takeJob();
    job->body = &body;
    job->begin = begin;
    job->end = end;
    job->chunkSize = (count + numChunks - 1) / numChunks;
    job->numChunks = (count + job->chunkSize - 1) / job->chunkSize;
    threads.run(job);
    std::exception_ptr error = std::move(job->error);
    job->error = nullptr;
    threads.freeJob(job);
    if (error)
        std::rethrow_exception(error);
}

}  // namespace KavoImplementation
