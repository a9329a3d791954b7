/* Preloaded into the private PulseAudio of with-card.sh pulse-tsched. Its ALSA
 * sink schedules by timer only on a hardware PCM and outside a virtual
 * machine; the card is a plugin, and the test machines are often virtual,
 * though on the desktops people have the sink runs by timer. The server asks
 * these two functions, so they are made to answer "hardware, not virtual". */
#include <stdbool.h>

typedef struct _snd_pcm snd_pcm_t;

bool pa_running_in_vm(void);
bool pa_alsa_pcm_is_hw(snd_pcm_t* pcm);

bool pa_running_in_vm(void)
{
    return false;
}

bool pa_alsa_pcm_is_hw(snd_pcm_t* pcm)
{
    (void)pcm;
    return true;
}
