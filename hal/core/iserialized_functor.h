// iSerializedFunctor: a unit of work run under a lock or in a thread queue.
#pragma once

#include <cstdint>

namespace KELT_HAL {

// Work handed to AtomicSerializer or ThreadQueue::QueueThread. Functors are built on the
// caller's stack and carry their own arguments and results; ProcessIt runs on the calling
// thread. There is deliberately no virtual destructor: functors are never deleted through this
// interface.
class iSerializedFunctor {
public:
    virtual void ProcessIt(void *context, uint64_t a, uint64_t b) = 0;

protected:
    ~iSerializedFunctor() = default;
};

} // namespace KELT_HAL
