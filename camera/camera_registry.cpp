// CameraRegistry: the process-wide camera table and the binding of threads to camera channels.
#include "camera_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "genapi_camera.h"
#include "thread_error_texts.h"

namespace ZEM {

namespace {

std::atomic<uint64_t> nextThreadId{1};

// Gives a thread its number on first use and removes what the thread left
// in the tables when it ends.
struct ThreadIdentity {
    const uint64_t id = nextThreadId.fetch_add(1);

    ~ThreadIdentity() {
        CameraRegistry::Instance().ForgetThread(id);
        ThreadErrorTexts::Instance().Forget(id);
    }
};

} // namespace

uint64_t CallingThreadId() {
    thread_local ThreadIdentity identity;
    return identity.id;
}

CameraRegistry &CameraRegistry::Instance() {
    // Never destroyed: threads may still call in while the process exits, and
    // installed cameras are left alone at exit.
    static CameraRegistry *const registry = new CameraRegistry;
    return *registry;
}

UINT32 CameraRegistry::ChannelLocked(uint64_t thread) const {
    for (const Binding &binding : bindings_)
        if (binding.thread == thread)
            return binding.channel;
    return 0;
}

std::shared_ptr<GenAPICamera> CameraRegistry::CameraOfCallingThread() {
    const uint64_t thread = CallingThreadId();
    std::lock_guard<AutoCriticalSection> guard(lock_);
    const UINT32 channel = ChannelLocked(thread);
    if (channel >= cameras_.size())
        return nullptr;
    return cameras_[channel];
}

std::shared_ptr<GenAPICamera> CameraRegistry::Install(std::shared_ptr<GenAPICamera> camera) {
    const uint64_t thread = CallingThreadId();
    std::lock_guard<AutoCriticalSection> guard(lock_);
    // Reserve first, so that nothing below can fail half-way.
    bindings_.reserve(bindings_.size() + 1);
    const auto empty = std::find(cameras_.begin(), cameras_.end(), nullptr);
    UINT32 slot;
    if (empty != cameras_.end()) {
        slot = UINT32(empty - cameras_.begin());
        *empty = std::move(camera);
    } else {
        slot = UINT32(cameras_.size());
        cameras_.push_back(std::move(camera));
    }

    const auto bound =
        std::find_if(bindings_.begin(), bindings_.end(),
                     [thread](const Binding &binding) { return binding.thread == thread; });
    if (bound == bindings_.end()) {
        bindings_.push_back({thread, slot});
        return nullptr;
    }
    const UINT32 previous = bound->channel;
    bound->channel = slot;

    // A camera outside channel 0 that no thread is bound to can never be
    // reached again.
    const bool stillBound =
        std::any_of(bindings_.begin(), bindings_.end(),
                    [previous](const Binding &binding) { return binding.channel == previous; });
    if (previous == 0 || previous == slot || stillBound || previous >= cameras_.size())
        return nullptr;
    return std::move(cameras_[previous]);
}

std::shared_ptr<GenAPICamera> CameraRegistry::UninstallCallingThreadsCamera() {
    const uint64_t thread = CallingThreadId();
    std::lock_guard<AutoCriticalSection> guard(lock_);
    const UINT32 channel = ChannelLocked(thread);
    if (channel >= cameras_.size() || !cameras_[channel])
        return nullptr;
    std::shared_ptr<GenAPICamera> camera = std::move(cameras_[channel]);
    bindings_.erase(
        std::remove_if(bindings_.begin(), bindings_.end(),
                       [channel](const Binding &binding) { return binding.channel == channel; }),
        bindings_.end());
    return camera;
}

void CameraRegistry::ForgetThread(uint64_t thread) {
    try {
        std::lock_guard<AutoCriticalSection> guard(lock_);
        bindings_.erase(
            std::remove_if(bindings_.begin(), bindings_.end(),
                           [thread](const Binding &binding) { return binding.thread == thread; }),
            bindings_.end());
    } catch (...) {
        // An ending thread cannot report; its binding stays, unreachable.
    }
}

} // namespace ZEM
