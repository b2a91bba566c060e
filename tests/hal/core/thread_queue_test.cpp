// Tests of ThreadQueue: arrival order, time-outs and the error forms that leave it.
#include "thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "blocked_task.h"
#include "iserialized_functor.h"

namespace KELT_HAL {
namespace {

using namespace std::chrono_literals;

// Runs a callable as the functor's body.
template <typename F> class Functor : public iSerializedFunctor {
public:
    // Wraps any callable as the functor the queue runs; ProcessIt hands the context pointer and
    // both numbers to the callable unchanged.
    explicit Functor(F f) : f_(std::move(f)) {}
    void ProcessIt(void *context, uint64_t a, uint64_t b) override { f_(context, a, b); }

private:
    F f_;
};
// Deduces F from a lambda. The tests keep the result on their own stack and pass its address, so
// it must outlive the QueueThread call that uses it.
template <typename F> Functor<F> MakeFunctor(F f) { return Functor<F>(std::move(f)); }

// A gate the running functor waits at until the test opens it.
class Gate {
public:
    // Setting open_ and notifying under the mutex means a waiter between its check and its sleep
    // cannot miss the opening.
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns at once if the gate is already open. The predicate also absorbs spurious wake-ups.
    void Wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Starts a caller that occupies the queue until the gate opens; returns once it runs.
std::thread OccupyQueue(ThreadQueue &queue, Gate &gate) {
    // The holder writes running only inside its body, before it blocks at the gate, so it is last
    // touched before the polling loop below sees it true.
    std::atomic<bool> running{false};
    std::thread holder([&queue, &gate, &running] {
        auto body = MakeFunctor([&](void *, uint64_t, uint64_t) {
            running = true;
            gate.Wait();
        });
        // The queue is empty, so the body starts at once. It then blocks at the gate, keeping the
        // queue occupied until the test calls Open.
        queue.QueueThread(&body, nullptr, 0, 0, 0xFFFFFFFF);
    });
    // Polling until the body runs guarantees the queue is held before the test sends further
    // callers at it.
    while (!running)
        std::this_thread::sleep_for(1ms);
    return holder;
}

// Gives the message of a runtime_error thrown by QueueThread, or "no error" if the call returns.
// Exceptions of other types pass on to the test.
std::string QueueError(ThreadQueue &queue, iSerializedFunctor *functor, uint32_t timeoutMs) {
    try {
        queue.QueueThread(functor, nullptr, 0, 0, timeoutMs);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

TEST(ThreadQueue, RunsOnTheCallingThreadWithItsArguments) {
    ThreadQueue queue;
    int context = 0;
    std::thread::id ranOn;
    auto body = MakeFunctor([&](void *ctx, uint64_t a, uint64_t b) {
        ranOn = std::this_thread::get_id();
        *static_cast<int *>(ctx) = static_cast<int>(a + b);
    });
    // a = 40 and b = 2 arrive as 42 in the context, which shows both numbers and the context are
    // passed through.
    queue.QueueThread(&body, &context, 40, 2, 0); // time-out 0 on an empty queue runs it
    EXPECT_EQ(context, 42);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ThreadQueue, NullFunctorIsRefused) {
    ThreadQueue queue;
    EXPECT_EQ(QueueError(queue, nullptr, 0), "ThreadQueue: Invalid Functor handle!");
}

TEST(ThreadQueue, ZeroTimeOutFailsAtOnceWhenBusyAndLeavesTheQueueAsItWas) {
    ThreadQueue queue;
    Gate gate;
    std::thread holder = OccupyQueue(queue, gate);
    bool ran = false;
    auto body = MakeFunctor([&](void *, uint64_t, uint64_t) { ran = true; });
    // The queue is held and the time-out is 0, so the call fails without waiting, and the body
    // never runs.
    EXPECT_EQ(QueueError(queue, &body, 0), "ThreadQueue::QueueThread: Queue is not empty");
    EXPECT_FALSE(ran);
    gate.Open();
    holder.join();
    // The refused caller was never queued: the queue is free again.
    queue.QueueThread(&body, nullptr, 0, 0, 0);
    EXPECT_TRUE(ran);
}

TEST(ThreadQueue, CallersRunInArrivalOrderOnTheirOwnThreads) {
    ThreadQueue queue;
    Gate gate;
    std::thread holder = OccupyQueue(queue, gate);

    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread::id> ranOn(4), callers(4);
    // Kernel task IDs of the callers, so BlocksInAFutex can check each one's state from outside
    // the thread.
    std::atomic<pid_t> tasks[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            tasks[i] = test_support::CurrentTask();
            callers[i] = std::this_thread::get_id();
            auto body = MakeFunctor([&, i](void *, uint64_t, uint64_t) {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(i);
                ranOn[i] = std::this_thread::get_id();
            });
            queue.QueueThread(&body, nullptr, 0, 0, 0xFFFFFFFF);
        });
        // Each caller waits for its turn (the only place it blocks) before the next arrives.
        EXPECT_TRUE(test_support::BlocksInAFutex(tasks[i], 10s)) << "caller " << i;
    }
    // The gate opens only after all four callers are blocked in turn, so the expected order is
    // their order of arrival: 0, 1, 2, 3.
    gate.Open();
    holder.join();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Each body ran on the thread that queued it, not on a thread of the queue's own.
    EXPECT_EQ(ranOn, callers);
}

TEST(ThreadQueue, TimedOutWaiterLeavesAndLaterWaitersStillGetTheirTurn) {
    ThreadQueue queue;
    Gate gate;
    std::thread holder = OccupyQueue(queue, gate);

    std::atomic<bool> laterRan{false};
    std::thread later;
    std::string timedOut;
    std::thread impatient([&] {
        auto body = MakeFunctor([](void *, uint64_t, uint64_t) {});
        timedOut = QueueError(queue, &body, 80);
    });
    // This pause makes impatient arrive first, so later queues behind a waiter that gives up after
    // about 80 ms.
    std::this_thread::sleep_for(20ms);
    later = std::thread([&] {
        auto body = MakeFunctor([&](void *, uint64_t, uint64_t) { laterRan = true; });
        queue.QueueThread(&body, nullptr, 0, 0, 5000);
    });
    impatient.join();
    // 110 is ETIMEDOUT on Linux, the result pthread_cond_timedwait gave when the 80 ms ran out.
    EXPECT_EQ(timedOut, "ThreadQueue::QueueThread: pthread_cond_timedwait (Timeout) with (110)");
    EXPECT_FALSE(laterRan) << "the running caller still holds the queue";
    gate.Open();
    holder.join();
    later.join();
    // Later still got its turn after the waiter ahead of it left.
    EXPECT_TRUE(laterRan);
}

TEST(ThreadQueue, FailuresOfTheFunctorLeaveAsRuntimeErrorsAndPassTheTurn) {
    ThreadQueue queue;
    auto systemError = MakeFunctor([](void *, uint64_t, uint64_t) {
        // The queue turns this into a runtime_error carrying the same what() text, so the test
        // builds an identical system_error to compare messages.
        throw std::system_error(62, std::system_category(),
                                "ZolDevice:ReadRegister(): read timeout expired");
    });
    try {
        queue.QueueThread(&systemError, nullptr, 0, 0, 0);
        // system_error derives from runtime_error, so it is caught first. Otherwise a system_error
        // passed through unchanged would go unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error &) {
        ADD_FAILURE() << "the type must not pass through";
    } catch (const std::runtime_error &e) {
        const std::system_error original(62, std::system_category(),
                                         "ZolDevice:ReadRegister(): read timeout expired");
        EXPECT_STREQ(e.what(), original.what());
    }

    // A thrown value that is not a runtime_error leaves the queue as the fixed message
    // "ThreadQueue: failed!".
    auto foreign = MakeFunctor([](void *, uint64_t, uint64_t) { throw 42; });
    EXPECT_EQ(QueueError(queue, &foreign, 0), "ThreadQueue: failed!");

    // Neither failure left the queue busy.
    bool ran = false;
    auto body = MakeFunctor([&](void *, uint64_t, uint64_t) { ran = true; });
    queue.QueueThread(&body, nullptr, 0, 0, 0);
    EXPECT_TRUE(ran);
}

// The turn can be passed before the next caller started to wait; it must not be lost. Many
// short callers with one-millisecond bodies hit that window often.
TEST(ThreadQueue, ManyCallersAreAllServedOneAtATime) {
    ThreadQueue queue;
    std::atomic<int> inside{0};
    std::atomic<int> served{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    // 16 threads of 20 rounds each make 320 bodies. inside counts the bodies running at once.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                auto body = MakeFunctor([&](void *, uint64_t, uint64_t) {
                    // A non-zero count before the increment means another body was still running:
                    // two callers overlapped.
                    if (inside.fetch_add(1) != 0)
                        overlap = true;
                    // The short sleep keeps each body inside long enough for other callers to
                    // queue up behind it.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    inside.fetch_sub(1);
                    served.fetch_add(1);
                });
                queue.QueueThread(&body, nullptr, 0, 0, 0xFFFFFFFF);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    // 320 served shows that no caller lost its turn when the turn was passed before it began to
    // wait.
    EXPECT_EQ(served, 16 * 20);
}

} // namespace
} // namespace KELT_HAL
