/*
 * Turns MIDI-style channel events and notes into sine samples and writes them to an ALSA PCM.
 * Channel events only change the stored channel state; a note then reads the bend and its range
 * from that state, so they must arrive before the note they shape. Open has to succeed first,
 * because a note without a PCM returns silently. Nothing here locks, so a synthesiser must be used
 * by one thread at a time.
 */
#include "platform/audio/ToneSynth.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <vector>

CToneSynth::~CToneSynth() = default;

void CToneChannelState::Apply(uint8_t status, uint8_t data1, uint8_t data2)
{
    switch (status & 0xF0) {
    case 0xC0:
        program = data1 & 0x7F;
        break;
    case 0xB0:
        // Controllers 101 and 100 select a registered parameter and controller 6 sets its value,
        // so the value counts only while parameter 0 is selected.
        if (data1 == 101)
            rpnMsb_ = data2;
        else if (data1 == 100)
            rpnLsb_ = data2;
        else if (data1 == 6 && rpnMsb_ == 0 && rpnLsb_ == 0)
            bendRangeSemitones = data2;
        break;
    case 0xE0:
        // Two 7-bit halves form a 14-bit bend centred on 8192: data2 95 and data1 127 give 95 *
        // 128 + 127 = 12287, about half the range upwards.
        bend = static_cast<uint16_t>((data2 & 0x7F) << 7 | (data1 & 0x7F));
        break;
    default:
        break;
    }
}

double CToneChannelState::SoundingPitch(uint8_t note) const
{
    return note + (bend - 8192.0) / 8192.0 * bendRangeSemitones;
}

double CToneChannelState::Frequency(double pitch)
{
    return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0);
}

namespace {

constexpr unsigned kRate = 44100;
constexpr double kPi = 3.141592653589793;

struct sPcmCloser {
    void operator()(snd_pcm_t* pcm) const
    {
        // Dropping discards what is still queued, so closing does not wait for it to sound.
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
};

// ALSA reports every failure on standard error by itself; ours are reported once, by the
// caller, so its own lines are dropped.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

class CAlsaToneSynth : public CToneSynth {
public:
    explicit CAlsaToneSynth(std::string name) : name_(std::move(name)) {}

    int32_t Open() override
    {
        snd_lib_error_set_handler(QuietAlsa);
        snd_pcm_t* pcm = nullptr;
        // Mode 0 opens the PCM in blocking mode, so the writes in Note wait for room in its
        // buffer.
        int err = snd_pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
        if (err < 0)
            return err;
        pcm_.reset(pcm);
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, 100000);
        if (err < 0) {
            pcm_.reset();
            return err;
        }
        return 0;
    }

    int32_t SetGlobalParameter(uint32_t id, float value) override
    {
        // Only the reverb volume is known; a sine tone has no reverb to set.
        if (id != 2 || !std::isfinite(value))
            return -10878;  // invalid parameter
        return 0;
    }

    void ChannelEvent(uint8_t status, uint8_t data1, uint8_t data2) override { state_.Apply(status, data1, data2); }

    void Note(uint8_t note, uint8_t velocity, double seconds) override
    {
        if (!pcm_ || !(seconds > 0))
            return;
        size_t frames = static_cast<size_t>(std::min(seconds, 2.0) * kRate);
        double hz = CToneChannelState::Frequency(state_.SoundingPitch(note));
        double amplitude = 12000.0 * std::min<int>(velocity, 127) / 127.0;
        // A few milliseconds of fade at both ends keep the tone free of clicks.
        size_t fade = std::min<size_t>(frames / 2, kRate / 200);
        samples_.resize(frames);
        // A single frame makes the fade 0; neither branch below is then taken, so nothing divides
        // by zero.
        for (size_t i = 0; i < frames; ++i) {
            double envelope = 1;
            if (i < fade)
                envelope = double(i) / fade;
            else if (frames - i <= fade)
                envelope = double(frames - i) / fade;
            samples_[i] = static_cast<int16_t>(amplitude * envelope * std::sin(2 * kPi * hz * double(i) / kRate));
        }
        const int16_t* p = samples_.data();
        snd_pcm_uframes_t left = frames;
        while (left > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), p, left);
            // Recovery deals with an underrun or an interrupted call, after which the same samples
            // are written again; another error drops the rest of the note.
            if (n < 0) {
                if (snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1) < 0)
                    return;
                continue;
            }
            p += n;
            left -= static_cast<snd_pcm_uframes_t>(n);
        }
    }

private:
    std::string name_;
    std::unique_ptr<snd_pcm_t, sPcmCloser> pcm_;
    CToneChannelState state_;
    std::vector<int16_t> samples_;
};

}  // namespace

std::unique_ptr<CToneSynth> CreateAlsaToneSynth(const std::string& pcmName)
{
    return std::make_unique<CAlsaToneSynth>(pcmName);
}
