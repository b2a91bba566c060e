// CameraRegistry: the process-wide camera table and the binding of threads to camera channels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ZEM_CameraInterface.h"
#include "auto_critical_section.h"

namespace ZEM {

class GenAPICamera;

// The camera table (the index is the camera channel; uninstalling empties a
// slot, installing fills the lowest empty one or appends) and the thread
// table (one binding per thread, in insertion order). A thread without a
// binding uses channel 0.
//
// Threads are identified by a process-unique number given to each thread on
// first use, never by a reusable pthread_t, and a thread's binding is removed
// when it ends: a new thread never inherits a dead thread's camera.
//
// Cameras are held by shared pointers: a call in progress keeps its camera
// alive after an uninstall, and the camera is deleted when the last call
// leaves.
//
// Thread-safe. The registry lock guards both tables and is held only for
// table work, never across a camera operation.
class CameraRegistry {
public:
    static CameraRegistry &Instance();

    // The camera of the calling thread's channel, or null when the channel is
    // out of range or empty.
    std::shared_ptr<GenAPICamera> CameraOfCallingThread();

    // Places camera in the lowest empty slot (or appends) and binds the
    // calling thread to it. When the thread was bound to another camera that
    // no thread can reach any more (no other binding, not channel 0), that
    // camera is taken out of its slot and returned, for the caller to stop
    // and release; else null.
    std::shared_ptr<GenAPICamera> Install(std::shared_ptr<GenAPICamera> camera);

    // Empties the calling thread's slot and removes every binding to it.
    // Returns the camera, or null when the channel is empty.
    std::shared_ptr<GenAPICamera> UninstallCallingThreadsCamera();

    // Removes the binding of an ending thread.
    void ForgetThread(uint64_t thread);

private:
    struct Binding {
        uint64_t thread;
        UINT32 channel;
    };

    CameraRegistry() = default;
    UINT32 ChannelLocked(uint64_t thread) const;

    AutoCriticalSection lock_; // guards cameras_ and bindings_
    std::vector<std::shared_ptr<GenAPICamera>> cameras_;
    std::vector<Binding> bindings_;
};

// The calling thread's process-unique number (1, 2, ...). Ending the thread
// removes its binding and its error text.
uint64_t CallingThreadId();

} // namespace ZEM
