// PortAudio asks for a JACK server every time it is initialised, and the
// JACK client library, once asked, makes its metadata database in
// /dev/shm/jack_db-UID and leaves it there after the program. PortAudio's
// default output is ALSA's whether or not a JACK server answers, so the
// program answers the probe itself: this definition is exported from the
// program, PortAudio's call binds to it before the JACK library's, and it
// says that no server runs.
#include <jack/jack.h>

extern "C" jack_client_t* jack_client_open(const char* /*client_name*/, jack_options_t /*options*/,
                                           jack_status_t* status, ...)
{
    if (status != nullptr) {
        *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    }
    return nullptr;
}
