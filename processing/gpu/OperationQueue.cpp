/*
 * Runs queued operations on a fixed set of worker threads, which take them from the front of one
 * shared deque. The queue's mutex guards that deque and the running count, while each operation
 * guards its own finished flag and name. One condition variable, changed_, serves both the workers
 * waiting for work and the callers waiting for an idle queue, so it is signalled with notify_all.
 */
#include "processing/gpu/OperationQueue.h"

#include <pthread.h>

bool COperation::isFinished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void COperation::waitUntilFinished()
{
    std::unique_lock<std::mutex> lock(mutex_);
    finishedChanged_.wait(lock, [this] { return finished_; });
}

void COperation::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string COperation::name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void COperation::markFinished()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
}

COperationQueue::COperationQueue(const std::string& name, unsigned maxConcurrent)
{
    // Linux refuses a thread name of more than 15 characters, so the rest is cut off.
    std::string threadName = name.substr(0, 15);
    for (unsigned i = 0; i < (maxConcurrent == 0 ? 1 : maxConcurrent); ++i) {
        threads_.emplace_back([this, threadName] {
            pthread_setname_np(pthread_self(), threadName.c_str());
            Work();
        });
    }
}

COperationQueue::~COperationQueue()
{
    // Cancelled operations stay queued: the workers still take them off and mark them finished
    // before they quit, so that their waiters wake.
    cancelAllOperations();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void COperationQueue::addOperation(std::shared_ptr<COperation> operation)
{
    if (!operation)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(operation));
    }
    changed_.notify_all();
}

void COperationQueue::cancelAllOperations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& operation : pending_)
        operation->cancel();
}

void COperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() && running_ == 0; });
}

void COperationQueue::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !pending_.empty(); });
        if (pending_.empty())
            return;
        std::shared_ptr<COperation> operation = std::move(pending_.front());
        pending_.pop_front();
        // Raised under the same lock as the pop, so that waitUntilAllOperationsAreFinished can't
        // see an empty deque and a zero count before this operation has run.
        ++running_;
        lock.unlock();
        if (!operation->isCancelled())
            operation->main();
        operation->markFinished();
        operation.reset();
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}
