/*
 * background.cpp — BackgroundCall: a library call that waits inside the library runs on a
 * helper thread while the calling thread, the one that can see signals, waits for it in
 * short steps and looks for a Ctrl-C between them. Only the calling thread uses the
 * interpreter; the helper hands it the work that needs it and waits for the answer.
 */
#include "zembra/zembra_ext.h"

#include <signal.h>

#include <chrono>
#include <system_error>

namespace zembra {

struct BackgroundCall::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> work;
    const std::function<void()> *task = nullptr; /* waiting to run on the caller */
    bool done = false;
    bool outOfMemory = false;

    void run()
    {
        try {
            work();
        } catch (...) {
            /* The work catches what it expects; anything else can only be memory running
               out in the wrapping itself. */
            outOfMemory = true;
        }
    }
};

BackgroundCall::BackgroundCall() : shared_(std::make_unique<Shared>()) {}

BackgroundCall::~BackgroundCall()
{
    if (thread_.joinable())
        thread_.join();
}

void BackgroundCall::start(std::function<void()> work)
{
    shared_->work = std::move(work);
    /* Signals go to the threads that can act on them, not to the helper: it starts with all
       of them blocked. */
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    try {
        Shared *shared = shared_.get();
        thread_ = std::thread([shared] {
            shared->run();
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->done = true;
            shared->changed.notify_all();
        });
    } catch (const std::system_error &) {
        inline_ = true;
    } catch (const std::bad_alloc &) {
        inline_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (inline_) {
        Unlocked unlocked;
        shared_->run();
        shared_->done = true;
    }
}

void BackgroundCall::onCaller(const std::function<void()> &task)
{
    if (inline_) {
        PyGILState_STATE state = PyGILState_Ensure();
        task();
        PyGILState_Release(state);
        return;
    }
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.task = &task;
    s.changed.notify_all();
    s.changed.wait(lock, [&s] { return s.task == nullptr; });
}

void BackgroundCall::wait(const std::function<void()> &onSignal)
{
    Shared &s = *shared_;
    while (!inline_) {
        const std::function<void()> *task;
        bool done;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait_for(lock, std::chrono::milliseconds(kSignalTick),
                               [&s] { return s.done || s.task != nullptr; });
            done = s.done;
            task = s.task;
        }
        if (task != nullptr) {
            (*task)();
            std::lock_guard<std::mutex> guard(s.mutex);
            s.task = nullptr;
            s.changed.notify_all();
            continue;
        }
        if (done)
            break;
        if (PyErr_CheckSignals() < 0)
            onSignal();
    }
    if (thread_.joinable()) {
        Unlocked unlocked;
        thread_.join();
    }
    if (s.outOfMemory)
        throw std::bad_alloc();
}

} // namespace zembra
