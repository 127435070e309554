#pragma once
// COperationQueue: operations run on worker threads of a queue of their own (named after the
// queue), at most maxConcurrent at once, in the order they were added. Cancelling marks an
// operation; one that has not started then never runs. The queue's destructor cancels what
// has not started, waits for what runs and joins its threads.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class COperation : public std::enable_shared_from_this<COperation> {
public:
    virtual ~COperation() = default;
    virtual void main() = 0;

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    bool isFinished() const;
    void waitUntilFinished();
    void setName(const std::string& name);
    std::string name() const;

private:
    friend class COperationQueue;
    void markFinished();

    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;  // guards finished_ and name_
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::string name_;
};

class COperationQueue {
public:
    explicit COperationQueue(const std::string& name, unsigned maxConcurrent = 1);
    ~COperationQueue();
    COperationQueue(const COperationQueue&) = delete;
    COperationQueue& operator=(const COperationQueue&) = delete;

    void addOperation(std::shared_ptr<COperation> operation);
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();

private:
    void Work();

    std::mutex mutex_;  // guards pending_, running_, quit_
    std::condition_variable changed_;
    std::deque<std::shared_ptr<COperation>> pending_;
    unsigned running_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};
