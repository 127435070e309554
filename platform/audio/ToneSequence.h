#pragma once
// A small music model for audio feedback: a sequence with a tempo track and note tracks of
// timed MIDI events, and a player that plays the sequence's note track to its synthesiser on
// a thread of its own, optionally looping, at a play rate that may change while it plays.
// Operations return 0 or an error code, as the platform's music calls do.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CToneSynth;

inline constexpr int32_t kToneParamErr = -50;

struct sMusicEvent {
    enum eKind { kTempo, kChannel, kNote };
    eKind kind = kChannel;
    double beat = 0;
    double tempo = 0;  // kTempo: beats per minute
    uint8_t status = 0, data1 = 0, data2 = 0;  // kChannel
    uint8_t note = 0, velocity = 0, releaseVelocity = 0;  // kNote
    float duration = 0;  // kNote, in beats
};

class CMusicTrack {
public:
    int32_t NewTempoEvent(double beat, double bpm);
    int32_t NewMIDIChannelEvent(double beat, uint8_t status, uint8_t data1, uint8_t data2);
    int32_t NewMIDINoteEvent(double beat, uint8_t note, uint8_t velocity, uint8_t releaseVelocity, float duration);
    /// Removes the events from start (inclusive) to end (exclusive).
    int32_t Clear(double start, double end);
    int32_t SetLength(double beats);
    /// A loop of the given beats, repeated numberOfLoops times (0: without end).
    int32_t SetLoopInfo(double loopBeats, int32_t numberOfLoops);

    const std::vector<sMusicEvent>& GetEvents() const { return events_; }
    double GetLength() const { return length_; }
    double GetLoopBeats() const { return loopBeats_; }
    int32_t GetNumberOfLoops() const { return loops_; }

private:
    int32_t Add(const sMusicEvent& e);

    std::vector<sMusicEvent> events_;  // in beat order, insertion order within a beat
    double length_ = 0;
    double loopBeats_ = 0;
    int32_t loops_ = 0;
};

class CMusicSequence {
public:
    CMusicSequence();
    CMusicTrack& GetTempoTrack() { return tempo_; }
    CMusicTrack* NewTrack();
    int32_t DisposeTrack(CMusicTrack* track);
    /// Attaches the synthesiser that the note track plays to (not owned).
    int32_t SetSynth(CToneSynth* synth);
    /// Routes a track of the sequence to the synthesiser.
    int32_t SetTrackDestination(CMusicTrack* track);

    CToneSynth* GetSynth() const { return synth_; }
    CMusicTrack* GetRoutedTrack() const { return routed_; }
    /// The tempo in force at beat 0; 120 without tempo events.
    double GetStartTempo() const;
    size_t GetTrackCount() const { return tracks_.size(); }

private:
    CMusicTrack tempo_;
    std::vector<std::unique_ptr<CMusicTrack>> tracks_;
    CToneSynth* synth_ = nullptr;
    CMusicTrack* routed_ = nullptr;
};

class CMusicPlayer {
public:
    CMusicPlayer() = default;
    CMusicPlayer(const CMusicPlayer&) = delete;
    CMusicPlayer& operator=(const CMusicPlayer&) = delete;
    /// Stops and joins the playing thread.
    ~CMusicPlayer();

    /// The sequence to play (not owned); it must not change while the player plays.
    int32_t SetSequence(CMusicSequence* sequence);
    int32_t SetPlayRateScalar(double rate);
    double GetPlayRateScalar() const { return rate_.load(); }
    /// True from Start until Stop, also once a sequence without a loop has played out.
    int32_t IsPlaying(bool& playing) const;
    /// Plays the routed track on the thread "lg-tone-player".
    int32_t Start();
    /// Stops and joins the thread; nothing when not playing.
    int32_t Stop();
    /// How often Start has started the thread.
    uint32_t GetStartCount() const { return starts_; }

private:
    void Play(std::vector<sMusicEvent> events, double tempo, double loopBeats, int32_t loops, CToneSynth* synth);
    // Waits for the given beats at the tempo and the current rate; false once stopped.
    bool Wait(double beats, double tempo);

    CMusicSequence* sequence_ = nullptr;
    std::atomic<double> rate_{1.0};
    bool playing_ = false;
    uint32_t starts_ = 0;
    std::thread thread_;
    std::mutex stopMutex_;  // guards stop_ for the thread's waits
    std::condition_variable stopSignal_;
    bool stop_ = false;
};
