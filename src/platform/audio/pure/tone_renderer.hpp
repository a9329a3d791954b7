#pragma once
// The tone's samples, shared between the program's main thread, which asks
// for a tone to start at an instant, and an audio callback on a real-time
// thread, which renders each buffer. The callback never allocates, locks or
// waits; every shared value is a lock-free atomic, and a request is one
// atomic step, so a buffer sees either the whole of a request or none of it.
// Instants are nanoseconds on the monotonic clock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/time/monotonic.hpp"

namespace platform {

// The length of `frames` frames at `rate` frames a second.
Nanoseconds frames_to_nanoseconds(std::uint64_t frames, unsigned rate);

class ToneRenderer {
public:
    static constexpr float amplitude = 0.15F;  // a square wave is loud; this is comfortable

    // Main thread. A square wave at `hz` (0: silence) from the first frame
    // heard at or after `start`; what played before goes on until then.
    // Returns the request's number, for onset().
    std::uint32_t request(unsigned hz, Nanoseconds start);

    // Silence from the next buffer on. Async-signal-safe.
    void silence();

    // When the first frame of tone `number` is heard, once a buffer has
    // placed it; nothing before, or for a request since replaced.
    [[nodiscard]] std::optional<Nanoseconds> onset(std::uint32_t number) const;

    // The first callbacks of a starting stream fill the device's queue back
    // to back and report output times from before the device plays; a
    // stream is settled after this many at the device's own pace.
    static constexpr std::uint32_t settling_callbacks = 2;

    // The latest buffer: when its callback ran, how far ahead of that its
    // end is heard, and its length (0 where the output reported its reach).
    struct Progress {
        Nanoseconds callback_at = 0;
        Nanoseconds lead = 0;
        Nanoseconds period = 0;
        // Callbacks, since the latest stream_starting(), that came at least
        // half a buffer after the one before: the stream keeps the device's
        // pace rather than filling its queue.
        std::uint32_t paced = 0;
        // When the stream's first callback and its first paced one ran.
        Nanoseconds first_callback_at = 0;
        Nanoseconds first_paced_at = 0;

        // The stream keeps its device's pace, and has for as long as it was
        // held back at its start: a sink still playing out what it rendered
        // ahead before the stream came takes the first buffers and then none
        // for as long, and the output times reported until the stream has
        // kept pace as long again are late by up to that much.
        [[nodiscard]] bool settled(Nanoseconds now, std::uint32_t paced_callbacks = settling_callbacks) const
        {
            return paced >= paced_callbacks && now - first_paced_at >= first_paced_at - first_callback_at;
        }

        // The earliest onset a request made at `now` can be given. A stream
        // whose callbacks keep pace renders next the buffer heard from the
        // latest one's end, a period after the latest callback: a request
        // that lands `margin` before that callback starts there, else a
        // period later for each callback it may miss. An output that
        // reported its reach honours any instant `lead` and `margin` ahead.
        [[nodiscard]] Nanoseconds earliest_onset(Nanoseconds now, Nanoseconds margin) const;
    };
    [[nodiscard]] Progress progress() const;

    // Before a stream starts: its first callback has no pace to be judged by.
    void stream_starting();

    // For an output that writes each request over what it has queued, from
    // just ahead of what the device plays (the PulseAudio one), and places
    // its frames from the server's timing reports rather than from its
    // callbacks' pace: the stream is ready, and a request is in time when it
    // lies `lead` ahead of `now`. Until the next stream_starting(), render()
    // then leaves the lead and the pace to these reports.
    void set_reach(Nanoseconds lead, Nanoseconds now);

    // Each request and silence() from now on also calls `wake` (none by
    // default), to wake such an output; the main thread or a signal handler
    // may be the caller, so it must be async-signal-safe.
    using Wake = void (*)();
    void set_wake(Wake wake) { wake_.store(wake); }

    // Audio callback: fills `frames` mono samples at `rate` frames a second,
    // the first heard at `first_heard`; `now` is when the callback runs.
    // Without `take_requests` a new request is left for a later call: an
    // output that writes requests over its queue tops the queue up so.
    void render(float* samples, std::size_t frames, unsigned rate, Nanoseconds first_heard, Nanoseconds now,
                bool take_requests = true) noexcept;

private:
    static constexpr std::uint64_t pack(std::uint32_t number, unsigned hz)
    {
        return (static_cast<std::uint64_t>(number) << 32U) | hz;
    }
    std::uint32_t replace(unsigned hz);

    // Written by the main thread: the start instant before the request.
    std::atomic<Nanoseconds> start_{0};
    std::atomic<std::uint64_t> request_{0};  // number << 32 | hz
    // Written by the callback: the onset before the number it belongs to.
    std::atomic<Nanoseconds> onset_{0};
    std::atomic<std::uint32_t> placed_{0};
    std::atomic<Nanoseconds> callback_at_{0};
    std::atomic<Nanoseconds> lead_{0};
    std::atomic<Nanoseconds> period_{0};
    std::atomic<std::uint32_t> paced_{0};
    std::atomic<Nanoseconds> first_callback_at_{0};
    std::atomic<Nanoseconds> first_paced_at_{0};
    std::atomic<bool> starting_{true};
    std::atomic<bool> reach_reported_{false};
    std::atomic<Wake> wake_{nullptr};

    // The callback's own.
    std::uint32_t seen_ = 0;
    unsigned playing_hz_ = 0;
    std::uint64_t frames_played_ = 0;
    unsigned pending_hz_ = 0;
    bool pending_ = false;
    Nanoseconds pending_start_ = 0;
    Nanoseconds last_callback_ = 0;
};

}  // namespace platform
