#pragma once
// CAudioFeedbackMac turns a number into sound so that the user can focus without looking at
// the screen: PulseFeedback maps a sharpness value to the tempo of a looping one-beat pulse,
// FeedBack maps it to the pitch of a single note. The audio objects are built on first use;
// without a sound device the tool stays silent after one log line. It is used from one
// thread; the player plays on a thread of its own.

#include "platform/audio/ToneSequence.h"
#include "platform/audio/ToneSynth.h"

#include <cstdint>
#include <functional>
#include <memory>

class CAudioFeedbackMac {
public:
    using tSynthFactory = std::function<std::unique_ptr<CToneSynth>()>;

    /// Plays to the "default" ALSA PCM.
    CAudioFeedbackMac();
    /// Plays to the synthesiser that the factory makes at set-up.
    explicit CAudioFeedbackMac(tSynthFactory factory);
    CAudioFeedbackMac(const CAudioFeedbackMac&) = delete;
    CAudioFeedbackMac& operator=(const CAudioFeedbackMac&) = delete;
    virtual ~CAudioFeedbackMac();

    /// One note at pitch 40 v + 44 semitones.
    void FeedBack(float v);
    /// The pulse loop at 40 x (1 + 7.5 v) beats per minute, started when not playing.
    void PulseFeedback(float v);
    /// Stops the player when there is one.
    void Stop();

    bool IsReady() const { return ready_; }
    CMusicPlayer* GetPlayer() const { return player_.get(); }
    CMusicSequence* GetSequence() const { return sequence_.get(); }
    CMusicTrack* GetNoteTrack() const { return noteTrack_; }

private:
    void SetUp();

    tSynthFactory factory_;
    std::unique_ptr<CToneSynth> synth_;
    CMusicTrack* tempoTrack_ = nullptr;
    bool ready_ = false;
    // Set once the output could not be opened, so that a missing device is reported once.
    bool noDevice_ = false;
    std::unique_ptr<CMusicPlayer> player_;
    std::unique_ptr<CMusicSequence> sequence_;
    CMusicTrack* noteTrack_ = nullptr;
    uint16_t instrument_ = 4;         // General MIDI program, counted from 0
    uint16_t currentInstrument_ = 1;  // the program FeedBack sent last
};
