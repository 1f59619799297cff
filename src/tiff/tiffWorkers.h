/*
 * Worker threads: the package-wide number of threads an operation may use,
 * and the one way work is spread over them, a batch of independent jobs run
 * to its end inside the call that starts it.
 *
 * The threads exist only for the length of that call: the caller is one of
 * them, the others are started for the batch and joined before it returns,
 * so no worker outlives the operation, holds state between operations or
 * can be caught by a package unload. Jobs run off the interpreter's thread:
 * they call neither Tcl nor Tk nor the TIFF library's message functions
 * (whose handler allocates through Tcl), and keep what went wrong in memory
 * of their own, which the caller reports after the batch.
 */
#ifndef TIFFWORKERS_H
#define TIFFWORKERS_H

#include <cstddef>
#include <cstdint>

/* The most threads an operation uses by default, however many processors
 * the machine has: past that the memory bandwidth of a strip's work, not
 * the processors, sets the pace. */
constexpr unsigned kDefaultThreadCap = 16;
/* The most threads a setting may ask for. */
constexpr unsigned kMaxThreads = 64;

/* The processors this process may run on, at most kDefaultThreadCap; at
 * least 1. */
unsigned DefaultWorkerThreads();

/* The package-wide setting, shared by every interpreter and thread of the
 * process: the threads an operation may use, the calling one included
 * (1: everything on the calling thread). DefaultWorkerThreads() until set. */
unsigned WorkerThreads();

/* Sets it; values outside 1 to kMaxThreads are the caller's to refuse. */
void SetWorkerThreads(unsigned threads);

/* The least work, in bytes of samples, that a worker thread is started
 * for: below it the start and the hand-over cost more than the thread
 * saves. The default is the size the thresholds were tuned at; the setting
 * may lower it (the tests' way of sending small images through the
 * threaded paths) or raise it. */
constexpr uint64_t kDefaultWorkGrain = uint64_t(1) << 20;
constexpr uint64_t kLeastWorkGrain = uint64_t(1) << 10;
constexpr uint64_t kMostWorkGrain = uint64_t(1) << 30;

/* The package-wide grain, shared as the thread setting is: a read's band
 * of strips, a compressed piece, a band of rows packed for a write hold at
 * least about that much. kDefaultWorkGrain until set. */
uint64_t WorkGrain();

/* Sets it; values outside kLeastWorkGrain to kMostWorkGrain are the
 * caller's to refuse. */
void SetWorkGrain(uint64_t bytes);

/* One job of a batch: job number index of the batch's context; false when
 * it failed (having recorded why in the context). */
using WorkerJob = bool (*)(void *context, size_t index);

/*
 * Runs jobs 0 to count - 1 on up to threads threads, the calling thread
 * among them, and returns when every job that started has ended. Jobs start
 * in the order of their numbers. Once a job fails, no job starts that had
 * not; the jobs already running end as they will. Returns the lowest number
 * of a job that failed, which is the job a run on one thread would have
 * stopped at, or count when none failed. A thread that cannot be started
 * leaves its share to the threads that could: the calling thread runs
 * every job if need be.
 */
size_t RunJobs(size_t count, unsigned threads, WorkerJob job, void *context);

/*
 * The same, for jobs whose results the calling thread must take in order:
 * each job that ended well is handed to drain on the calling thread, in the
 * order of the jobs' numbers, as soon as it and every job before it have
 * ended, so the taking overlaps the work. While the next job to hand over
 * is still running, the calling thread runs a job of its own. No job starts
 * once a job has failed or drain has returned false. Returns the lowest
 * number of a job that failed or that drain refused, or count when none
 * did; drain has then had every job.
 */
size_t RunJobsInOrder(size_t count, unsigned threads, WorkerJob job, WorkerJob drain,
                      void *context);

#endif /* TIFFWORKERS_H */
