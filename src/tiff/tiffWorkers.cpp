/*
 * The worker threads (tiffWorkers.h): the package-wide thread and grain
 * settings and the batches of jobs.
 */
#include "tiffWorkers.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

/* 0 until set: the default, worked out when first asked for. */
static std::atomic<unsigned> threadSetting{0};
static std::atomic<uint64_t> grainSetting{kDefaultWorkGrain};

unsigned DefaultWorkerThreads()
{
    unsigned processors = 0;
#if defined(__linux__)
    /* The processors this process may use (taskset, a container's share),
     * which may be fewer than the machine has. */
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    if (processors == 0) processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    return processors < kDefaultThreadCap ? processors : kDefaultThreadCap;
}

unsigned WorkerThreads()
{
    unsigned threads = threadSetting.load(std::memory_order_relaxed);
    return threads != 0 ? threads : DefaultWorkerThreads();
}

void SetWorkerThreads(unsigned threads)
{
    threadSetting.store(threads, std::memory_order_relaxed);
}

uint64_t WorkGrain()
{
    return grainSetting.load(std::memory_order_relaxed);
}

void SetWorkGrain(uint64_t bytes)
{
    grainSetting.store(bytes, std::memory_order_relaxed);
}

namespace {

/* A batch as its threads share it. */
struct Batch {
    WorkerJob job;
    void *context;
    size_t count;
    std::atomic<size_t> next{0};     /* the number of the next job to start */
    std::atomic<size_t> firstFailed; /* the lowest number that failed; count: none */
};

/* Takes jobs until there are none left or one has failed. A job numbered
 * below a failed one still runs: every such job was taken before the failed
 * one, as a run on one thread would have run it. */
void Work(Batch *batch)
{
    for (;;) {
        size_t index = batch->next.fetch_add(1, std::memory_order_relaxed);
        if (index >= batch->count) return;
        if (batch->firstFailed.load(std::memory_order_relaxed) < index) return;
        if (!batch->job(batch->context, index)) {
            size_t failed = batch->firstFailed.load(std::memory_order_relaxed);
            while (index < failed && !batch->firstFailed.compare_exchange_weak(
                                         failed, index, std::memory_order_relaxed)) {}
        }
    }
}

/* Starts up to helpers threads running work, which are joined when the
 * crew goes. A thread that cannot be started leaves its share to the
 * others. */
class Crew {
public:
    template <typename Work>
    Crew(size_t helpers, Work work)
    {
        if (helpers > kMaxThreads - 1) helpers = kMaxThreads - 1;
        for (; started_ < helpers; started_++) {
            try {
                pool_[started_] = std::thread(work);
            } catch (const std::system_error &) {
                break;
            }
        }
    }
    ~Crew()
    {
        for (size_t i = 0; i < started_; i++) pool_[i].join();
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

private:
    std::thread pool_[kMaxThreads - 1];
    size_t started_ = 0;
};

/* The helpers a batch of count jobs takes on threads threads, the calling
 * thread not counted. */
size_t Helpers(size_t count, unsigned threads)
{
    size_t helpers = threads > 1 ? threads - 1 : 0;
    if (helpers + 1 > count) helpers = count > 0 ? count - 1 : 0;
    return helpers;
}

/* A batch taken in order, as its threads share it. */
struct OrderedBatch {
    enum : unsigned char { kRunning, kDone, kFailed };

    WorkerJob job;
    void *context;
    size_t count;
    std::atomic<size_t> next{0};       /* the number of the next job to start */
    std::atomic<bool> stopping{false}; /* a job failed or a drain refused */
    std::mutex mutex;
    std::condition_variable ended;          /* a job ended */
    std::unique_ptr<unsigned char[]> state; /* each job's, under mutex */

    /* Runs the next job, if one is left and nothing has gone wrong; false
     * when there was none to run. */
    bool RunOne()
    {
        if (stopping.load(std::memory_order_relaxed)) return false;
        size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return false;
        bool ok = job(context, index);
        if (!ok) stopping.store(true, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        state[index] = ok ? kDone : kFailed;
        ended.notify_all();
        return true;
    }
};

} // namespace

size_t RunJobsInOrder(size_t count, unsigned threads, WorkerJob job, WorkerJob drain, void *context)
{
    OrderedBatch batch;
    batch.job = job;
    batch.context = context;
    batch.count = count;
    batch.state.reset(new unsigned char[count > 0 ? count : 1]());
    size_t handed = 0;
    {
        Crew crew(Helpers(count, threads), [&batch] {
            while (batch.RunOne()) {}
        });
        while (handed < count) {
            unsigned char state;
            {
                std::lock_guard<std::mutex> lock(batch.mutex);
                state = batch.state[handed];
            }
            if (state == OrderedBatch::kFailed) break;
            if (state == OrderedBatch::kDone) {
                if (!drain(context, handed)) {
                    batch.stopping.store(true, std::memory_order_relaxed);
                    break;
                }
                handed++;
                continue;
            }
            /* The next one is not there yet: work rather than wait, unless
             * every job has been started. */
            if (batch.RunOne()) continue;
            std::unique_lock<std::mutex> lock(batch.mutex);
            batch.ended.wait(lock, [&] { return batch.state[handed] != OrderedBatch::kRunning; });
        }
        /* The crew's joining waits for the jobs still running. */
    }
    return handed;
}

size_t RunJobs(size_t count, unsigned threads, WorkerJob job, void *context)
{
    Batch batch;
    batch.job = job;
    batch.context = context;
    batch.count = count;
    batch.firstFailed.store(count, std::memory_order_relaxed);
    {
        /* Joining publishes each helper's work (and the jobs' records) to
         * this thread. */
        Crew crew(Helpers(count, threads), [&batch] { Work(&batch); });
        Work(&batch);
    }
    return batch.firstFailed.load(std::memory_order_relaxed);
}
