/*
 * The worker threads (tiffWorkers.h): the package-wide thread setting and
 * the batches of jobs.
 */
#include "tiffWorkers.h"

#include <atomic>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

/* 0 until set: the default, worked out when first asked for. */
static std::atomic<unsigned> threadSetting{0};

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

namespace {

/* A batch as its threads share it. */
struct Batch {
    WorkerJob job;
    void *context;
    size_t count;
    std::atomic<size_t> next{0};      /* the number of the next job to start */
    std::atomic<size_t> firstFailed;  /* the lowest number that failed; count: none */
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
            while (index < failed &&
                   !batch->firstFailed.compare_exchange_weak(failed, index,
                                                             std::memory_order_relaxed)) {
            }
        }
    }
}

} // namespace

size_t RunJobs(size_t count, unsigned threads, WorkerJob job, void *context)
{
    Batch batch;
    batch.job = job;
    batch.context = context;
    batch.count = count;
    batch.firstFailed.store(count, std::memory_order_relaxed);
    size_t helpers = threads > 1 ? threads - 1 : 0;
    if (helpers > kMaxThreads - 1) helpers = kMaxThreads - 1;
    if (helpers + 1 > count) helpers = count > 0 ? count - 1 : 0;

    /* Joining publishes each helper's work (and the jobs' records) to this
     * thread. */
    std::thread pool[kMaxThreads - 1];
    size_t started = 0;
    for (; started < helpers; started++) {
        try {
            pool[started] = std::thread(Work, &batch);
        } catch (const std::system_error &) {
            break;
        }
    }
    Work(&batch);
    for (size_t i = 0; i < started; i++) pool[i].join();
    return batch.firstFailed.load(std::memory_order_relaxed);
}
