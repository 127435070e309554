/*
 * Stores timed events in tracks, routes one track of a sequence to a synthesiser and plays it on a
 * separate thread. Start needs a sequence that has both a synthesiser and a routed track; it
 * copies the events and loop settings and hands them to Play with one fixed tempo. From then on
 * the threads share only the atomic rate and the stop flag, which Stop sets under the mutex before
 * joining. The synthesiser is not copied, so it must outlive the playing thread.
 */
#include "platform/audio/ToneSequence.h"

#include "platform/audio/ToneSynth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>

namespace {

bool ValidBeat(double beat)
{
    return std::isfinite(beat) && beat >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Track

int32_t CMusicTrack::Add(const sMusicEvent& e)
{
    // Searching for the first later beat puts a new event behind those of the same beat, so a bend
    // added before a note at beat 0 also plays before it.
    auto at = std::upper_bound(events_.begin(), events_.end(), e.beat,
                               [](double beat, const sMusicEvent& x) { return beat < x.beat; });
    events_.insert(at, e);
    return 0;
}

int32_t CMusicTrack::NewTempoEvent(double beat, double bpm)
{
    // The player divides by the tempo, so zero, negative and NaN values are refused here.
    if (!ValidBeat(beat) || !(bpm > 0) || !std::isfinite(bpm))
        return kToneParamErr;
    sMusicEvent e;
    e.kind = sMusicEvent::kTempo;
    e.beat = beat;
    e.tempo = bpm;
    return Add(e);
}

int32_t CMusicTrack::NewMIDIChannelEvent(double beat, uint8_t status, uint8_t data1, uint8_t data2)
{
    // A MIDI status byte has its top bit set; anything below 0x80 would be a data byte.
    if (!ValidBeat(beat) || status < 0x80)
        return kToneParamErr;
    sMusicEvent e;
    e.kind = sMusicEvent::kChannel;
    e.beat = beat;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    return Add(e);
}

int32_t CMusicTrack::NewMIDINoteEvent(double beat, uint8_t note, uint8_t velocity, uint8_t releaseVelocity,
                                      float duration)
{
    if (!ValidBeat(beat) || !(duration > 0) || !std::isfinite(duration) || note > 127)
        return kToneParamErr;
    sMusicEvent e;
    e.kind = sMusicEvent::kNote;
    e.beat = beat;
    e.note = note;
    e.velocity = velocity;
    e.releaseVelocity = releaseVelocity;
    e.duration = duration;
    return Add(e);
}

int32_t CMusicTrack::Clear(double start, double end)
{
    if (!ValidBeat(start) || std::isnan(end) || end < start)
        return kToneParamErr;
    // Clear(0, 1) removes an event at beat 0.5 but keeps one at beat 1.
    std::erase_if(events_, [&](const sMusicEvent& e) { return e.beat >= start && e.beat < end; });
    return 0;
}

int32_t CMusicTrack::SetLength(double beats)
{
    if (!ValidBeat(beats))
        return kToneParamErr;
    length_ = beats;
    return 0;
}

int32_t CMusicTrack::SetLoopInfo(double loopBeats, int32_t numberOfLoops)
{
    if (!ValidBeat(loopBeats) || numberOfLoops < 0)
        return kToneParamErr;
    loopBeats_ = loopBeats;
    loops_ = numberOfLoops;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sequence

CMusicSequence::CMusicSequence() = default;

CMusicTrack* CMusicSequence::NewTrack()
{
    // Each track has its own allocation, so the returned pointer stays valid while the vector
    // grows, until the track is disposed of or the sequence is destroyed.
    tracks_.push_back(std::make_unique<CMusicTrack>());
    return tracks_.back().get();
}

int32_t CMusicSequence::DisposeTrack(CMusicTrack* track)
{
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [track](const auto& t) { return t.get() == track; });
    if (it == tracks_.end())
        return kToneParamErr;
    // Dropping the route makes a later Start fail instead of reading a deleted track.
    if (routed_ == track)
        routed_ = nullptr;
    tracks_.erase(it);
    return 0;
}

int32_t CMusicSequence::SetSynth(CToneSynth* synth)
{
    if (synth == nullptr)
        return kToneParamErr;
    synth_ = synth;
    return 0;
}

int32_t CMusicSequence::SetTrackDestination(CMusicTrack* track)
{
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [track](const auto& t) { return t.get() == track; });
    if (it == tracks_.end() || synth_ == nullptr)
        return kToneParamErr;
    routed_ = track;
    return 0;
}

double CMusicSequence::GetStartTempo() const
{
    double tempo = 120;
    for (const sMusicEvent& e : tempo_.GetEvents()) {
        // The last event at beat 0 wins: 120 followed by 40 gives 40. Tempo events at later beats
        // are not considered.
        if (e.kind == sMusicEvent::kTempo && e.beat <= 0)
            tempo = e.tempo;
    }
    return tempo;
}

// ---------------------------------------------------------------------------------------
// Player

CMusicPlayer::~CMusicPlayer()
{
    // Destroying a std::thread that is still joinable would terminate the program.
    Stop();
}

int32_t CMusicPlayer::SetSequence(CMusicSequence* sequence)
{
    if (sequence == nullptr)
        return kToneParamErr;
    sequence_ = sequence;
    return 0;
}

int32_t CMusicPlayer::SetPlayRateScalar(double rate)
{
    if (!(rate > 0) || !std::isfinite(rate))
        return kToneParamErr;
    rate_.store(rate);
    return 0;
}

int32_t CMusicPlayer::IsPlaying(bool& playing) const
{
    playing = playing_;
    return 0;
}

int32_t CMusicPlayer::Start()
{
    // These checks come before Stop, so a refused Start leaves the current playback running.
    if (sequence_ == nullptr || sequence_->GetSynth() == nullptr || sequence_->GetRoutedTrack() == nullptr)
        return kToneParamErr;
    Stop();
    const CMusicTrack& track = *sequence_->GetRoutedTrack();
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // The flag may be cleared only after the old thread has been joined, or that thread could
        // miss its stop.
        stop_ = false;
    }
    // The thread plays a copy of the events, so the sequence may be edited once it stops.
    thread_ = std::thread(&CMusicPlayer::Play, this, track.GetEvents(), sequence_->GetStartTempo(), track.GetLoopBeats(),
                          track.GetNumberOfLoops(), sequence_->GetSynth());
    playing_ = true;
    ++starts_;
    return 0;
}

int32_t CMusicPlayer::Stop()
{
    {
        // Setting the flag under the mutex keeps the thread from missing the signal between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
    }
    stopSignal_.notify_all();
    // The join also waits for a note that is being written, because the flag is tested only
    // between events.
    if (thread_.joinable())
        thread_.join();
    playing_ = false;
    return 0;
}

bool CMusicPlayer::Wait(double beats, double tempo)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    if (beats <= 0)
        return !stop_;
    // One beat at tempo 40 and rate 2.5 lasts 60 / 100 = 0.6 s. The rate is read once per wait, so
    // a change takes effect from the next wait.
    double seconds = beats * 60 / (tempo * rate_.load());
    stopSignal_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
    return !stop_;
}

void CMusicPlayer::Play(std::vector<sMusicEvent> events, double tempo, double loopBeats, int32_t loops,
                        CToneSynth* synth)
{
    // Linux limits a thread name to 15 characters plus the terminator; this one has 14.
    pthread_setname_np(pthread_self(), "lg-tone-player");
    using clock = std::chrono::steady_clock;
    for (int32_t pass = 0;; ++pass) {
        double beat = 0;
        for (const sMusicEvent& e : events) {
            // If the previous note overran this beat, the difference is negative and the event
            // plays at once.
            if (!Wait(e.beat - beat, tempo))
                return;
            beat = e.beat;
            if (e.kind == sMusicEvent::kChannel) {
                synth->ChannelEvent(e.status, e.data1, e.data2);
            } else if (e.kind == sMusicEvent::kNote) {
                // The note takes its share of the beat while it is written out.
                auto begin = clock::now();
                synth->Note(e.note, e.velocity, e.duration * 60 / (tempo * rate_.load()));
                double spent = std::chrono::duration<double>(clock::now() - begin).count();
                // Converts seconds spent back to beats: 0.03 s at tempo 40 and rate 1 is 0.02
                // beat, so a one-beat loop still waits 0.98 beat and keeps its period.
                beat += spent * tempo * rate_.load() / 60;
            }
        }
        // A count of 0 loops until stopped, and a count of 3 returns after the third pass; without
        // a loop length the events play once.
        if (loopBeats <= 0 || (loops != 0 && pass + 1 >= loops))
            return;
        if (!Wait(loopBeats - beat, tempo))
            return;
    }
}
