/*
 * Checks the audible feedback by giving it a synthesiser that records events instead of sounding
 * them. Notes are played on the player's own thread, so the record is shared under a mutex, and
 * the tests wait for notes, call Stop and only then take the record out. Each record has to be
 * declared before the feedback object that writes to it, so that it outlives the thread. Further
 * tests run the ALSA backend on a missing device and on the null device, and check the pitch
 * arithmetic of the channel state by itself.
 */
#include "platform/audio/AudioFeedbackMac.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the synthesiser heard, in order.
struct sHeard {
    // True for a played note, false for a channel event. A note stores 0x90 as status, with its
    // number and velocity in the two data bytes.
    bool note;
    uint8_t status, data1, data2;
    double pitch;  // for notes: the pitch they sounded at
};

// Shared between the test and the player's thread; the vector and the open count are touched by
// the synthesiser only under the mutex.
struct sLog {
    std::mutex mutex;
    std::vector<sHeard> heard;
    // Take leaves this alone, so it counts the opens over the whole life of the record.
    int opens = 0;

    std::vector<sHeard> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Empties the record in the same locked step, so no event is lost or seen twice and the
        // next case starts from zero notes.
        return std::exchange(heard, {});
    }
    size_t Notes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const sHeard& h : heard)
            n += h.note;
        return n;
    }
};

// Stands in for the sound device: it returns a chosen result from Open and passes channel events
// through the real CToneChannelState, so that recorded pitches follow the same arithmetic.
class CTestSynth : public CToneSynth {
public:
    CTestSynth(sLog& log, int32_t openResult) : log_(log), openResult_(openResult) {}
    int32_t Open() override
    {
        std::lock_guard<std::mutex> lock(log_.mutex);
        ++log_.opens;
        return openResult_;
    }
    int32_t SetGlobalParameter(uint32_t, float) override { return 0; }
    void ChannelEvent(uint8_t status, uint8_t data1, uint8_t data2) override
    {
        state_.Apply(status, data1, data2);
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.heard.push_back({false, status, data1, data2, 0});
    }
    void Note(uint8_t note, uint8_t velocity, double) override
    {
        std::lock_guard<std::mutex> lock(log_.mutex);
        // The pitch is worked out when the note arrives, so only bends and range changes sent
        // before it count.
        log_.heard.push_back({true, 0x90, note, velocity, state_.SoundingPitch(note)});
    }

private:
    sLog& log_;
    int32_t openResult_;
    CToneChannelState state_;
};

CAudioFeedbackMac::tSynthFactory Factory(sLog& log, int32_t openResult = 0)
{
    // The record is captured by reference and the result by value; the factory may be called
    // later, as long as the record still exists.
    return [&log, openResult] { return std::make_unique<CTestSynth>(log, openResult); };
}

bool WaitForNotes(sLog& log, size_t count)
{
    // Gives up after about 1000 waits of 10 ms, roughly ten seconds, and counts once more for the
    // result.
    for (int i = 0; i < 1000 && log.Notes() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.Notes() >= count;
}

// The threads of this process with the name.
int ThreadsNamed(const std::string& name)
{
    // Linux keeps at most 15 characters of a thread's name, so a longer name would never match
    // here.
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    // If the folder cannot be opened the loop does not run and the count is 0.
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string s;
        // A thread may end between the listing and this read; the read then fails and the thread
        // is not counted.
        if (std::getline(comm, s) && s == name)
            ++n;
    }
    if (dir)
        closedir(dir);
    return n;
}

TEST(AudioFeedback, FeedBackPlaysOneNoteAtThePitch)
{
    sLog log;
    CAudioFeedbackMac feedback(Factory(log));
    // The cases follow 44 + 40 v: 0.5 gives 64 and 0.01 gives 44.4. The fraction goes into the
    // bend, whose centre is 8192 and whose range is one semitone: 8192 + 0.4 x 8192 = 11468.8. The
    // order matters, because all cases share one object and only the first call sends the program.
    struct sCase {
        float v;
        bool programChange;
        uint8_t note;
        int bend;
        double pitch;
    } const cases[] = {
        {0.0f, true, 44, 8192, 44.0},    // the first call sends program 4
        {0.5f, false, 64, 8192, 64.0},   // later calls send none
        {0.01f, false, 44, 11468, 44.4},
    };
    for (const sCase& c : cases) {
        feedback.FeedBack(c.v);
        ASSERT_TRUE(WaitForNotes(log, 1)) << c.v;
        // Stopping before the record is taken keeps a late event from slipping into the next case.
        feedback.Stop();
        std::vector<sHeard> heard = log.Take();
        int programs = 0, bends = 0;
        for (const sHeard& h : heard) {
            if (h.note) {
                EXPECT_EQ(h.data1, c.note) << c.v;
                EXPECT_EQ(h.data2, 120) << c.v;
                EXPECT_NEAR(h.pitch, c.pitch, 2e-3) << c.v;
            } else if (h.status == 0xC0) {
                ++programs;
                EXPECT_EQ(h.data1, 4);
            } else if (h.status == 0xE0) {
                ++bends;
                // A bend is a 14-bit number with its low seven bits in the first data byte, hence
                // the factor 128. One step of rounding is allowed.
                EXPECT_NEAR(h.data2 * 128 + h.data1, c.bend, 1) << c.v;
            }
        }
        EXPECT_EQ(programs, c.programChange ? 1 : 0) << c.v;
        EXPECT_EQ(bends, 1) << c.v;
        // A bend sent after the note would come too late for its pitch.
        EXPECT_TRUE(heard.back().note) << "the note comes last";
    }
    // Values beyond the notes (or none at all) play the nearest end of the range.
    const struct {
        float v;
        uint8_t note;
    } ends[] = {{1e30f, 127}, {-3.0f, 0}, {std::nanf(""), 0}};
    // 1e30 is held at 127, the highest MIDI note. For -3 the rule gives 44 - 120 = -76, which is
    // held at 0, and a NaN also ends at 0.
    for (const auto& e : ends) {
        feedback.FeedBack(e.v);
        ASSERT_TRUE(WaitForNotes(log, 1)) << e.v;
        feedback.Stop();
        std::vector<sHeard> heard = log.Take();
        EXPECT_EQ(heard.back().data1, e.note) << e.v;
    }
    EXPECT_EQ(log.opens, 1) << "set up once";
}

TEST(AudioFeedback, PulseSetsTheRateAndLoopsOneBeat)
{
    sLog log;
    CAudioFeedbackMac feedback(Factory(log));
    feedback.Stop();  // before any feedback: nothing happens
    EXPECT_EQ(feedback.GetPlayer(), nullptr);
    EXPECT_EQ(log.opens, 0);

    feedback.PulseFeedback(0);
    CMusicPlayer* player = feedback.GetPlayer();
    ASSERT_NE(player, nullptr);
    EXPECT_DOUBLE_EQ(player->GetPlayRateScalar(), 1.0);
    bool playing = false;
    player->IsPlaying(playing);
    EXPECT_TRUE(playing);
    // The sequence has one fixed tempo of 40 beats per minute; the pulse is sped up through the
    // play rate alone, so changing it needs no new tempo event.
    const auto& tempo = feedback.GetSequence()->GetTempoTrack().GetEvents();
    ASSERT_EQ(tempo.size(), 1u);
    EXPECT_EQ(tempo[0].tempo, 40);
    EXPECT_EQ(feedback.GetNoteTrack()->GetLength(), 1);
    EXPECT_EQ(feedback.GetNoteTrack()->GetLoopBeats(), 1);
    // A loop count of 0 means repeating without end: the track is one beat long, yet three notes
    // are awaited below.
    EXPECT_EQ(feedback.GetNoteTrack()->GetNumberOfLoops(), 0);

    // A second pulse while playing only changes the rate.
    feedback.PulseFeedback(1);
    // 40 x 8.5 gives 340 beats per minute, or about 176 ms a beat.
    EXPECT_DOUBLE_EQ(player->GetPlayRateScalar(), 8.5);
    // Still one start, so the second pulse did not restart the running player.
    EXPECT_EQ(player->GetStartCount(), 1u);
    EXPECT_EQ(feedback.GetSequence()->GetTempoTrack().GetEvents().size(), 1u);

    // The set-up's note 70 sounds once a beat: at 340 beats per minute, three in about half a second.
    ASSERT_TRUE(WaitForNotes(log, 3));
    EXPECT_EQ(ThreadsNamed("lg-tone-player"), 1);
    feedback.Stop();
    EXPECT_EQ(ThreadsNamed("lg-tone-player"), 0) << "the player's thread is joined";
    size_t after = log.Notes();
    // 300 ms is longer than one beat at this rate, so a player still running would add a note.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Notes(), after) << "nothing sounds after Stop";
    for (const sHeard& h : log.Take()) {
        if (h.note) {
            EXPECT_EQ(h.data1, 70);
            EXPECT_NEAR(h.pitch, 70, 1e-9);
        }
    }
}

TEST(AudioFeedback, WithoutASoundDeviceItStaysSilent)
{
    sLog log;
    {
        // Open fails with -2, which the message prints as the 32-bit hexadecimal fffffffe.
        CAudioFeedbackMac feedback(Factory(log, -2));
        testing::internal::CaptureStderr();
        feedback.PulseFeedback(0.5f);
        feedback.FeedBack(0.5f);
        feedback.PulseFeedback(0.2f);
        // Three calls leave one line: after the first failure the later calls stay quiet and do
        // not try the device again.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "CAudioFeedbackMac 6 OSErr value: fffffffe\n");
        EXPECT_FALSE(feedback.IsReady());
        EXPECT_EQ(log.opens, 1) << "the device is looked for once";
        EXPECT_TRUE(log.Take().empty());
    }
    // The ALSA backend on a PCM that is not there.
    CAudioFeedbackMac alsa([] { return CreateAlsaToneSynth("lg_no_such_pcm"); });
    testing::internal::CaptureStderr();
    alsa.FeedBack(0.3f);
    alsa.PulseFeedback(0.3f);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the number after it comes from the ALSA backend.
    EXPECT_EQ(err.rfind("CAudioFeedbackMac 6 OSErr value: ", 0), 0u) << err;
    // The first line break being the last character shows that the second call added no line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_FALSE(alsa.IsReady());
    EXPECT_TRUE(lgtest::LogContains("CAudioFeedbackMac: no sound device"));
}

TEST(AudioFeedback, AlsaBackendPlaysToTheNullPcm)
{
    // ALSA's null device accepts samples and discards them, so the real backend can run on a
    // machine without sound hardware.
    std::unique_ptr<CToneSynth> synth = CreateAlsaToneSynth("null");
    ASSERT_EQ(synth->Open(), 0);
    EXPECT_EQ(synth->SetGlobalParameter(2, -20), 0);
    // 64 x 128 = 8192 is the centre, so the note is not bent.
    synth->ChannelEvent(0xE0, 0, 64);
    auto begin = std::chrono::steady_clock::now();
    synth->Note(60, 100, 0.05);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

    CAudioFeedbackMac feedback([] { return CreateAlsaToneSynth("null"); });
    // At the highest rate a beat lasts about 176 ms, so the 200 ms wait lets the loop come round
    // before FeedBack is called on the running player.
    feedback.PulseFeedback(1);
    EXPECT_TRUE(feedback.IsReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feedback.FeedBack(0.25f);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feedback.Stop();
}

TEST(AudioFeedback, ChannelStateFollowsTheBendRange)
{
    CToneChannelState s;
    EXPECT_DOUBLE_EQ(s.SoundingPitch(60), 60);
    // (12288 - 8192) / 8192 = 0.5, and half of the default two semitones raises 60 to 61.
    s.Apply(0xE0, 0, 96);  // bend 12288, half way up
    EXPECT_DOUBLE_EQ(s.SoundingPitch(60), 61) << "the default range is two semitones";
    // Controllers 101 and 100 select a registered parameter, here 0, the bend range, and
    // controller 6 then enters its value. With a range of one semitone the bend already held gives
    // 60.5, without being sent again.
    s.Apply(0xB0, 101, 0);
    s.Apply(0xB0, 100, 0);
    s.Apply(0xB0, 6, 1);
    EXPECT_DOUBLE_EQ(s.SoundingPitch(60), 60.5);
    s.Apply(0xB0, 101, 1);  // another parameter: data entry no longer sets the range
    // Had this 12 been taken as the range, the half bend would give 66.
    s.Apply(0xB0, 6, 12);
    EXPECT_DOUBLE_EQ(s.SoundingPitch(60), 60.5);
    s.Apply(0xC0, 4, 0);
    EXPECT_EQ(s.program, 4);
    // Note 69 is the A at 440 Hz; twelve semitones lower the frequency is halved to 220.
    EXPECT_DOUBLE_EQ(CToneChannelState::Frequency(69), 440);
    EXPECT_NEAR(CToneChannelState::Frequency(57), 220, 1e-9);
}

}  // namespace
