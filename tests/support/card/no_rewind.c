/* Preloaded into the private PulseAudio of with-card.sh pulse-tsched
 * --no-rewind: the card then takes nothing back, as a device whose driver
 * allows no rewinds (the kernel answers such a device's rewind with none
 * done). A sink on it cannot take back what it has written ahead: it can
 * only let it play out. */
typedef struct _snd_pcm snd_pcm_t;
typedef unsigned long snd_pcm_uframes_t;
typedef long snd_pcm_sframes_t;

snd_pcm_sframes_t snd_pcm_rewindable(snd_pcm_t* pcm);
snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames);

snd_pcm_sframes_t snd_pcm_rewindable(snd_pcm_t* pcm)
{
    (void)pcm;
    return 0;
}

snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames)
{
    (void)pcm;
    (void)frames;
    return 0;
}
