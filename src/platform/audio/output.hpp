#pragma once
// An output stream on the default audio device, fed by a ToneRenderer from
// the audio library's real-time callback. Each backend converts the time at
// which its buffer's first frame will be heard to the monotonic clock and
// hands it to ToneRenderer::render() with the buffer.
//
// Every call below may block on the sound server for as long as it likes, so
// only the tone engine's control thread makes them (and destroys outputs),
// never the main thread. The engine owns one output at a time.
#include <memory>

#include "platform/audio/pure/tone_renderer.hpp"

namespace platform {

class AudioOutput {
public:
    AudioOutput() = default;
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    virtual ~AudioOutput() = default;  // closes what is open

    // Opens a mono stream on the default output; false when there is none.
    // The renderer outlives the output. After close() it may be opened again.
    virtual bool open(ToneRenderer& renderer) = 0;
    // Starts and stops the callbacks. Stopping drops what is queued, so a
    // tone ends at once.
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Closes the stream: a server that goes away while nothing plays leaves
    // nothing half-connected behind, and the next open() finds it again.
    virtual void close() = 0;
    // False once a started stream has stopped by itself: the device or the
    // server went away.
    [[nodiscard]] virtual bool running() = 0;
    // After the silence that ends a tone has been asked for: how long the
    // stream should go on before it stops, so that the sink has taken that
    // silence. A sink that replays the last it took from a stream that has
    // gone (a combined sink does, when the next stream comes) then replays
    // silence. A new request meanwhile finds the stream still running.
    [[nodiscard]] virtual Nanoseconds linger() { return 0; }
};

// The backends, in the order the engine tries them when it opens a device.
// A factory returns nothing when its library or server is not there.
using AudioOutputFactory = std::unique_ptr<AudioOutput> (*)();
// A native PipeWire stream, where a PipeWire daemon with an audio sink
// answers: its timing reports are exact, where the PulseAudio and ALSA layers
// over PipeWire report the output time milliseconds off.
std::unique_ptr<AudioOutput> make_pipewire_output();
// A native PulseAudio stream, where a PulseAudio server answers: it asks for
// a latency of its own and reads the server's exact timing, which PortAudio
// through ALSA's pulse plugin cannot.
std::unique_ptr<AudioOutput> make_pulseaudio_output();
std::unique_ptr<AudioOutput> make_portaudio_output();

// The first backend that opens the default output, open, or nothing.
std::unique_ptr<AudioOutput> open_default_output(ToneRenderer& renderer);

}  // namespace platform
