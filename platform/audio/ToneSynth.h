#pragma once
// CToneSynth: the sound output of the tone layer, one MIDI channel wide. It receives the
// channel events and notes that a CMusicPlayer plays, on the player's thread.
// CToneChannelState follows what the events mean for the sounding pitch.

#include <cstdint>
#include <memory>
#include <string>

class CToneSynth {
public:
    CToneSynth() = default;
    CToneSynth(const CToneSynth&) = delete;
    CToneSynth& operator=(const CToneSynth&) = delete;
    virtual ~CToneSynth();

    /// Opens the output: 0, or an error code (a device that is not there gives one).
    virtual int32_t Open() = 0;
    /// Sets a global parameter of the synthesiser (2 is the reverb volume); 0 or an error code.
    virtual int32_t SetGlobalParameter(uint32_t id, float value) = 0;
    /// A program change (0xC0), control change (0xB0) or pitch bend (0xE0) of channel 0.
    virtual void ChannelEvent(uint8_t status, uint8_t data1, uint8_t data2) = 0;
    /// Sounds a note for the given time and returns when it has been handed to the output.
    virtual void Note(uint8_t note, uint8_t velocity, double seconds) = 0;
};

/// The state of one MIDI channel as far as the pitch goes: the program, the registered
/// parameter selected by controls 101 and 100, the pitch-bend range set through control 6,
/// and the bend.
class CToneChannelState {
public:
    void Apply(uint8_t status, uint8_t data1, uint8_t data2);
    /// The pitch in semitones (MIDI note numbers) that a note sounds at.
    double SoundingPitch(uint8_t note) const;
    /// Equal temperament, A4 (note 69) at 440 Hz.
    static double Frequency(double pitch);

    uint8_t program = 0;
    uint16_t bend = 8192;
    uint8_t bendRangeSemitones = 2;

private:
    uint8_t rpnMsb_ = 127;
    uint8_t rpnLsb_ = 127;
};

/// A synthesiser that plays each note as a short sine tone at its sounding pitch on an ALSA
/// PCM ("default", or "null" for tests). A PCM that cannot be opened fails Open.
std::unique_ptr<CToneSynth> CreateAlsaToneSynth(const std::string& pcmName = "default");
