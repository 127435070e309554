/*
 * Plays a value either as one note whose pitch follows it or as a looping pulse whose rate follows
 * it. Both entry points build the synthesiser, sequence and player through SetUp when that has not
 * succeeded yet, and do nothing if it fails. A single note stops the player, rewrites the note
 * track and starts again; the pulse only changes the play rate while the player counts as playing.
 * The player's thread calls the synthesiser through a plain pointer, so the player has to be
 * stopped before the synthesiser goes.
 */
#include "platform/audio/AudioFeedbackMac.h"

#include "core/foundation/DebugManager.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

// Every failing step writes one line and processing goes on.
void Check(int32_t status, const char* tag)
{
    // The status is printed as unsigned hexadecimal, so -50 appears as ffffffce.
    if (status != 0)
        std::fprintf(stderr, "%s OSErr value: %x\n", tag, static_cast<unsigned>(status));
}

// Registered parameter 0, the pitch-bend range, set to one semitone; 0 or the first error.
int32_t AddBendRange(CMusicTrack& track, const char* tag100 = nullptr, const char* tag101 = nullptr,
                     const char* tag6 = nullptr)
{
    int32_t first = 0;
    const struct {
        uint8_t control, value;
        const char* tag;
    } events[] = {{100, 0, tag100}, {101, 0, tag101}, {6, 1, tag6}};
    // The order matters: 100 and 101 select the parameter that 6 then sets, and the track keeps
    // insertion order within a beat.
    for (const auto& e : events) {
        int32_t status = track.NewMIDIChannelEvent(0, 0xB0, e.control, e.value);
        if (e.tag != nullptr)
            Check(status, e.tag);
        if (first == 0)
            first = status;
    }
    return first;
}

}  // namespace

CAudioFeedbackMac::CAudioFeedbackMac() : CAudioFeedbackMac([] { return CreateAlsaToneSynth("default"); }) {}

CAudioFeedbackMac::CAudioFeedbackMac(tSynthFactory factory) : factory_(std::move(factory)) {}

CAudioFeedbackMac::~CAudioFeedbackMac()
{
    // Stopping joins the thread that still uses the synthesiser; the track is disposed of while
    // its sequence exists.
    if (player_)
        player_->Stop();
    player_.reset();
    if (noteTrack_ != nullptr && sequence_)
        sequence_->DisposeTrack(noteTrack_);
    noteTrack_ = nullptr;
    sequence_.reset();
    synth_.reset();
}

void CAudioFeedbackMac::SetUp()
{
    if (noDevice_)
        return;
    synth_ = factory_ ? factory_() : nullptr;
    if (!synth_) {
        Check(-1, "CAudioFeedbackMac 1");
        return;
    }
    int32_t opened = synth_->Open();
    if (opened != 0) {
        Check(opened, "CAudioFeedbackMac 6");
        DebugLog("CAudioFeedbackMac: no sound device (error %d); audio feedback stays silent", opened);
        synth_.reset();
        // A failed open is remembered, so later calls return at the top; a factory that returns
        // nothing is asked again next time.
        noDevice_ = true;
        return;
    }
    int32_t parameter = synth_->SetGlobalParameter(2, -20.0f);
    ready_ = true;

    player_ = std::make_unique<CMusicPlayer>();
    sequence_ = std::make_unique<CMusicSequence>();
    tempoTrack_ = &sequence_->GetTempoTrack();
    Check(tempoTrack_->NewTempoEvent(0, 120), "CAudioFeedbackMac 13");
    noteTrack_ = sequence_->NewTrack();
    Check(noteTrack_ == nullptr ? -1 : 0, "CAudioFeedbackMac 14");
    Check(noteTrack_->NewMIDIChannelEvent(0, 0xC0, static_cast<uint8_t>(instrument_), 0), "CAudioFeedbackMac 15");
    AddBendRange(*noteTrack_, "CAudioFeedbackMac 16", "CAudioFeedbackMac 17", "CAudioFeedbackMac 18");
    // The synthesiser must be attached before the track is routed, since routing is refused
    // without one.
    Check(sequence_->SetSynth(synth_.get()), "CAudioFeedbackMac 19");
    Check(sequence_->SetTrackDestination(noteTrack_), "CAudioFeedbackMac 19+");
    Check(player_->SetSequence(sequence_.get()), "CAudioFeedbackMac 20");
    // This is the note the pulse repeats until FeedBack replaces it.
    int32_t note = noteTrack_->NewMIDINoteEvent(0, 70, 120, 0, 0.1f);
    if (note != 0) {
        Check(note, "CAudioFeedbackMac 21");
        std::fprintf(stderr, "Audio setup error %d\n", note);
    }
    if (parameter != 0)
        std::fprintf(stderr, "Audio setup error %d\n", parameter);
}

void CAudioFeedbackMac::FeedBack(float v)
{
    if (!ready_)
        SetUp();
    if (!ready_)
        return;
    // Stop returns only after the playing thread has ended, which makes it possible to edit the
    // track.
    player_->Stop();
    noteTrack_->Clear(0, DBL_MAX);
    if (instrument_ != currentInstrument_) {
        // The platform does not check the program change either.
        noteTrack_->NewMIDIChannelEvent(0, 0xC0, static_cast<uint8_t>(instrument_), 0);
        currentInstrument_ = instrument_;
    }
    // The clear also took the set-up's pitch-bend range: without it the bend would sound at
    // the synthesiser's default range of two semitones, twice the intended offset.
    Check(AddBendRange(*noteTrack_), "CAudioFeedbackMac::FeedBack 1");
    // For example, v = 0.5 gives pitch 64; the limits 0 and 127 are reached at v = -1.1 and v =
    // 2.075.
    float p = 40 * v + 44;
    // Notes run from 0 to 127; a value beyond them (or none at all) plays the nearest end.
    if (!(p >= 0))
        p = 0;
    if (p > 127)
        p = 127;
    int note = static_cast<int>(p);
    // Pitch 64.5 gives note 64 and bend 4095, sent as 127 and 64 + 31 = 95. Scaling by 8191 keeps
    // the upper byte at 127 or below.
    int bend = static_cast<int>((p - static_cast<float>(note)) * 8191);
    // With the one-semitone range, 8192 + bend sounds at p semitones.
    Check(noteTrack_->NewMIDIChannelEvent(0, 0xE0, static_cast<uint8_t>(bend % 128), static_cast<uint8_t>(64 + bend / 128)),
          "CAudioFeedbackMac::FeedBack 1");
    Check(noteTrack_->NewMIDINoteEvent(0, static_cast<uint8_t>(note), 120, 0, 0.1f), "CAudioFeedbackMac::FeedBack 2");
    Check(sequence_->SetSynth(synth_.get()), "CAudioFeedbackMac::FeedBack 3");
    Check(sequence_->SetTrackDestination(noteTrack_), "CAudioFeedbackMac::FeedBack 4");
    Check(player_->SetSequence(sequence_.get()), "CAudioFeedbackMac::FeedBack 5");
    Check(player_->Start(), "CAudioFeedbackMac::FeedBack 6");
}

void CAudioFeedbackMac::PulseFeedback(float v)
{
    if (!ready_)
        SetUp();
    if (!ready_)
        return;
    // At the base tempo of 40, v = 0.2 gives rate 2.5, or 100 beats per minute. A rate of 0 or
    // less is refused by the player, which keeps its previous one.
    player_->SetPlayRateScalar((300 * v + 40) / 40);
    bool playing = false;
    Check(player_->IsPlaying(playing), "CAudioFeedbackMac::PulseFeedback New tempo event");
    if (playing)
        return;
    // Clearing first keeps tempo events from piling up at beat 0 with each start.
    Check(tempoTrack_->Clear(0, 1), "CAudioFeedbackMac::PulseFeedback clear");
    Check(tempoTrack_->NewTempoEvent(0, 40), "CAudioFeedbackMac::PulseFeedback New tempo event");
    Check(noteTrack_->SetLength(1), "CAudioFeedbackMac::PulseFeedback Set Property Length");
    Check(noteTrack_->SetLoopInfo(1, 0), "CAudioFeedbackMac::PulseFeedback Set Property Loop");
    Check(player_->Start(), "CAudioFeedbackMac::PulseFeedback Start");
}

void CAudioFeedbackMac::Stop()
{
    if (player_)
        player_->Stop();
}
