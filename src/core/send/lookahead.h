// The lookahead cache of a run with several sessions: the MX answers of the domains waiting
// for a session, looked up on threads of their own while the sessions run, and taken over by
// the session that delivers the domain (see TSendJob at "With a lookahead factory").
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "send/sendjob.h"
#include "send/sendroles.h"
#include "util/pump.h"

namespace zp {

// The lookup threads share one state with the engine. It is held by the engine's TLookahead
// and by every lookup thread, so a thread whose resolver does not end at the stop can be left
// to finish on its own: the engine never waits for it longer than a short grace.
class TLookahead {
  public:
    // `threads` resolvers from the factory, asking `server`; the lookups end at `runStop` too.
    TLookahead(const TLookaheadFactory& factory, std::string server, int threads,
               std::stop_token runStop)
        : state_(std::make_shared<State>(std::move(server))),
          runStop_(std::move(runStop), [state = state_] { state->Stop(); }) {
        for (int i = 0; i < threads; ++i) {
            auto resolver = factory();
            if (!resolver) break;
            resolver->SetStopToken(state_->stop.get_token());
            state_->resolvers.push_back(std::move(resolver));
        }
        try {
            for (std::size_t i = 0; i < state_->resolvers.size(); ++i) {
                {
                    std::lock_guard<std::mutex> lock(state_->mutex);
                    ++state_->running;
                }
                try {
                    threads_.emplace_back([state = state_, i] { Main(*state, i); });
                } catch (...) {
                    std::lock_guard<std::mutex> lock(state_->mutex);
                    --state_->running;
                    throw;
                }
            }
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~TLookahead() { Stop(); }
    TLookahead(const TLookahead&) = delete;
    TLookahead& operator=(const TLookahead&) = delete;

    // Engine side: looks `name` (domain `id`) up when a thread is free.
    void Want(std::uint32_t id, std::string name) {
        State& st = *state_;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            if (st.stop.stop_requested() || !st.entries.try_emplace(id, Entry{std::move(name)}).second)
                return;
            st.queue.push_back(id);
        }
        st.work.notify_one();  // only lookup threads wait for work
    }

    // Session side: the answer for domain `id` from `server`. Waits for a lookup under way
    // (pumping, and ending at `stop`); one not yet started is dropped. An answer that ended
    // while the session waited stands for its first query whatever it says; one that ended
    // earlier only when the name server answered (a silence then may be long past).
    bool Take(std::uint32_t id, const std::string& server, TMXAnswer& answer,
              const std::stop_token& stop) {
        State& st = *state_;
        if (server != st.server) return false;
        std::unique_lock<std::mutex> lock(st.mutex);
        auto it = st.entries.find(id);
        if (it == st.entries.end()) return false;
        if (it->second.state == Entry::Queued) {
            const auto queued = std::find(st.queue.begin(), st.queue.end(), id);
            if (queued != st.queue.end()) st.queue.erase(queued);
            st.entries.erase(it);
            return false;
        }
        bool waited = false;
        while (it->second.state == Entry::Running) {
            waited = true;
            st.done.wait_for(lock, stop, std::chrono::milliseconds(20), [&] {
                return it->second.state != Entry::Running || st.stop.stop_requested();
            });
            lock.unlock();
            Pump();
            lock.lock();
            if (stop.stop_requested() || st.stop.stop_requested()) return false;
            it = st.entries.find(id);
            if (it == st.entries.end()) return false;
        }
        if (stop.stop_requested() || st.stop.stop_requested()) return false;
        answer = std::move(it->second.answer);
        st.entries.erase(it);
        return waited || !answer.NoContact;
    }

    // Drops the lookups not started and ends those under way.
    void Cancel() { state_->Stop(); }

  private:
    struct Entry {
        std::string name;
        enum { Queued, Running, Done } state = Queued;
        TMXAnswer answer{};
    };
    struct State {
        explicit State(std::string s) : server(std::move(s)) {}
        void Stop() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.clear();
            }
            stop.request_stop();  // wakes the waits on `work` and `done` that watch it
            work.notify_all();
            done.notify_all();
        }
        const std::string server;
        std::vector<std::unique_ptr<TLookaheadResolver>> resolvers;
        std::stop_source stop;
        std::mutex mutex;
        // Two conditions, so that a notification reaches the kind of waiter it is meant for:
        // lookup threads wait for work, sessions in Take for a lookup to end.
        std::condition_variable_any work;
        std::condition_variable_any done;
        std::condition_variable_any ended;  // a lookup thread ended (`running` fell)
        int running = 0;
        std::deque<std::uint32_t> queue;
        std::unordered_map<std::uint32_t, Entry> entries;
    };

    // The grace the engine gives lookup threads to end after the stop.
    static constexpr std::chrono::milliseconds kStopGrace{100};

    void Stop() {
        State& st = *state_;
        st.Stop();
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(st.mutex);
            ended = st.ended.wait_for(lock, kStopGrace, [&] { return st.running == 0; });
        }
        for (std::thread& t : threads_) {
            if (!t.joinable()) continue;
            // A thread still in a lookup that ignores the stop keeps the state alive and
            // finishes on its own.
            if (ended)
                t.join();
            else
                t.detach();
        }
        threads_.clear();
    }

    static void Main(State& st, std::size_t index) {
        TLookaheadResolver& resolver = *st.resolvers[index];
        // This thread's pump: only the stop to pass on to a resolver that does not watch it.
        SetPumpHook([&st, &resolver] {
            if (!st.stop.stop_requested()) return;
            try {
                resolver.Cancel();
            } catch (...) {
            }
        });
        const std::stop_token stop = st.stop.get_token();
        std::unique_lock<std::mutex> lock(st.mutex);
        for (;;) {
            if (!st.work.wait(lock, stop, [&] { return !st.queue.empty(); })) break;
            const std::uint32_t id = st.queue.front();
            st.queue.pop_front();
            Entry& entry = st.entries.at(id);
            entry.state = Entry::Running;
            const std::string name = entry.name;
            lock.unlock();
            TMXAnswer answer;
            try {
                answer = resolver.LookUp(name, st.server);
            } catch (...) {
                answer = TMXAnswer{};  // no contact: the session asks for itself
            }
            lock.lock();
            // The entry stays until its session takes it (a session waiting drops nothing).
            auto it = st.entries.find(id);
            if (it != st.entries.end()) {
                it->second.answer = std::move(answer);
                it->second.state = Entry::Done;
            }
            st.done.notify_all();
        }
        --st.running;
        st.ended.notify_all();
        lock.unlock();
        SetPumpHook({});
    }

    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> runStop_;
    std::vector<std::thread> threads_;
};

}  // namespace zp
