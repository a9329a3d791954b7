#include "platform/audio/pure/tone_renderer.hpp"

#include <algorithm>

namespace platform {
namespace {

// A start further ahead than this is not in this buffer, whatever its rate;
// it also keeps the frame arithmetic below far from overflow.
constexpr Nanoseconds far_ahead = 60 * nanoseconds_per_second;

// The first frame heard at or after `start`, counted from the buffer's first.
std::uint64_t first_frame_at_or_after(Nanoseconds start, Nanoseconds first_heard, unsigned rate)
{
    const Nanoseconds ahead = start - first_heard;
    if (ahead <= 0) {
        return 0;
    }
    const auto scaled = static_cast<std::uint64_t>(std::min(ahead, far_ahead)) * rate;
    const auto per_second = static_cast<std::uint64_t>(nanoseconds_per_second);
    return (scaled + per_second - 1) / per_second;
}

}  // namespace

Nanoseconds frames_to_nanoseconds(std::uint64_t frames, unsigned rate)
{
    return static_cast<Nanoseconds>(frames * static_cast<std::uint64_t>(nanoseconds_per_second) / rate);
}

std::uint32_t ToneRenderer::replace(unsigned hz)
{
    std::uint64_t old = request_.load();
    std::uint32_t number = 0;
    do {
        number = static_cast<std::uint32_t>(old >> 32U) + 1;
    } while (!request_.compare_exchange_weak(old, pack(number, hz)));
    if (const Wake wake = wake_.load()) {
        wake();
    }
    return number;
}

std::uint32_t ToneRenderer::request(unsigned hz, Nanoseconds start)
{
    start_.store(start);
    return replace(hz);
}

void ToneRenderer::silence()
{
    replace(0);
}

std::optional<Nanoseconds> ToneRenderer::onset(std::uint32_t number) const
{
    if (placed_.load() != number) {
        return std::nullopt;
    }
    const Nanoseconds at = onset_.load();
    if (placed_.load() != number) {
        return std::nullopt;
    }
    return at;
}

ToneRenderer::Progress ToneRenderer::progress() const
{
    return {callback_at_.load(),       lead_.load(),          period_.load(), paced_.load(),
            first_callback_at_.load(), first_paced_at_.load()};
}

Nanoseconds ToneRenderer::Progress::earliest_onset(Nanoseconds now, Nanoseconds margin) const
{
    if (period <= 0) {
        return now + std::max<Nanoseconds>(lead, 0) + margin;
    }
    Nanoseconds onset = callback_at + lead;
    const Nanoseconds next_callback = callback_at + period;
    if (now + margin > next_callback) {
        const Nanoseconds missed = (now + margin - next_callback + period - 1) / period;
        onset += missed * period;
    }
    return std::max(onset, now + margin);
}

void ToneRenderer::stream_starting()
{
    reach_reported_.store(false);
    paced_.store(0);
    starting_.store(true);
}

void ToneRenderer::set_reach(Nanoseconds lead, Nanoseconds now)
{
    reach_reported_.store(true);
    first_callback_at_.store(now);
    first_paced_at_.store(now);
    paced_.store(settling_callbacks);
    // The period first: a reader that sees the reported lead sees no period
    // with it, never the callbacks' period, which would place a request
    // from the latest callback rather than from now.
    period_.store(0);
    lead_.store(lead);
    callback_at_.store(now);
}

void ToneRenderer::render(float* samples, std::size_t frames, unsigned rate, Nanoseconds first_heard,
                          Nanoseconds now, bool take_requests) noexcept
{
    const Nanoseconds length = frames_to_nanoseconds(frames, rate);
    const bool reach_reported = reach_reported_.load();
    if (!reach_reported) {
        if (starting_.exchange(false)) {
            first_callback_at_.store(now);
        } else if (now - last_callback_ >= length / 2) {
            if (paced_.fetch_add(1) == 0) {
                first_paced_at_.store(now);
            }
        }
    }
    last_callback_ = now;

    // The start instant is written before the request, so a request read
    // unchanged on both sides of it comes with its own start.
    for (int attempt = 0; take_requests && attempt < 4; ++attempt) {
        const std::uint64_t before = request_.load();
        const Nanoseconds start = start_.load();
        if (request_.load() != before) {
            continue;
        }
        const auto number = static_cast<std::uint32_t>(before >> 32U);
        const auto hz = static_cast<unsigned>(before & 0xFFFF'FFFFU);
        if (number != seen_) {
            seen_ = number;
            if (hz == 0) {
                playing_hz_ = 0;
                pending_ = false;
            } else {
                pending_ = true;
                pending_hz_ = hz;
                pending_start_ = start;
            }
        }
        break;
    }

    std::size_t switch_at = frames;
    if (pending_) {
        switch_at = static_cast<std::size_t>(
            std::min<std::uint64_t>(first_frame_at_or_after(pending_start_, first_heard, rate), frames));
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (i == switch_at) {
            pending_ = false;
            playing_hz_ = pending_hz_;
            frames_played_ = 0;
            onset_.store(first_heard + frames_to_nanoseconds(i, rate));
            placed_.store(seen_);
        }
        if (playing_hz_ == 0) {
            samples[i] = 0.0F;
            continue;
        }
        // Half a period high, half low, counted in whole frames from the
        // onset so the wave never drifts.
        const std::uint64_t half_periods = frames_played_ * playing_hz_ * 2 / rate;
        samples[i] = half_periods % 2 == 0 ? amplitude : -amplitude;
        ++frames_played_;
    }

    if (!reach_reported) {
        callback_at_.store(now);
        lead_.store(first_heard + length - now);
        period_.store(length);
    }
}

}  // namespace platform
