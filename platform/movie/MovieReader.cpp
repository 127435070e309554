// Movie reading over libavformat, libavcodec and libswscale.

#include "platform/movie/MovieReader.h"

#include "core/foundation/DebugManager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>
#include <mutex>

namespace movie {

namespace {

// FFmpeg's log level is one setting for the whole process, so it is set once, even when several
// threads open movies at the same time.
void Silence()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct sFormatCloser {
    // avformat_close_input takes the address of the pointer and nulls it; here that is the
    // deleter's own parameter. It closes the file as well as freeing the context.
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct sCodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct sFrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct sPacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct sScaleCloser {
    // Unlike the FFmpeg free functions above, this one takes the pointer itself.
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using tFormat = std::unique_ptr<AVFormatContext, sFormatCloser>;

// Opens the file and picks the first real video stream. A file that opens but has no such stream
// gives a non-null result with streamIndex still -1, so callers must test both.
tFormat OpenMovie(const std::string& path, int& streamIndex)
{
    Silence();
    streamIndex = -1;
    AVFormatContext* raw = nullptr;
    // On failure avformat_open_input leaves nothing to close, so ownership is taken after it
    // succeeds.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    tFormat format(raw);
    // Some containers carry no full stream parameters in their header; this reads ahead to fill in
    // sizes, rates and durations.
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        // Cover art in an audio file is also listed as a video stream, marked as an attached
        // picture. Skipping it keeps a song from passing as a movie.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            streamIndex = int(i);
            break;
        }
    }
    return format;
}

// Prefers the stream's own length, counted in its time base: 90000 ticks of 1/30000 s are 3 s.
// Otherwise the container's length is used, in microseconds: 2500000 gives 2.5 s. An unset
// duration is a negative marker, so the tests for greater than 0 reject it too.
double DurationOf(const AVFormatContext& format, const AVStream& stream)
{
    if (stream.duration > 0 && stream.time_base.den != 0)
        return double(stream.duration) * av_q2d(stream.time_base);
    if (format.duration > 0)
        return double(format.duration) / AV_TIME_BASE;
    return 0;
}

}  // namespace

bool ReadMovieVideo(const std::string& path, sMovieVideo& video)
{
    // Cleared first, so a failed read leaves 0 x 0 and not an earlier movie's values.
    video = sMovieVideo();
    int index = -1;
    tFormat format = OpenMovie(path, index);
    if (format == nullptr || index < 0)
        return false;
    const AVStream& stream = *format->streams[index];
    if (stream.codecpar->width <= 0 || stream.codecpar->height <= 0)
        return false;
    // Widened to 64 bits before multiplying: 65536 x 65536 would overflow an int.
    if (uint64_t(stream.codecpar->width) * uint64_t(stream.codecpar->height) > kMaxImagePixels) {
        DebugLog("Error! movie::ReadMovieVideo() %s: frames of %d x %d pixels", path.c_str(), stream.codecpar->width,
                 stream.codecpar->height);
        return false;
    }
    video.width = uint32_t(stream.codecpar->width);
    video.height = uint32_t(stream.codecpar->height);
    video.duration = DurationOf(*format, stream);
    return true;
}

bool ReadMovieFrame(const std::string& path, double seconds, sRGB8Image& frame)
{
    frame = sRGB8Image();
    int index = -1;
    tFormat format = OpenMovie(path, index);
    if (format == nullptr || index < 0)
        return false;
    AVStream* stream = format->streams[index];
    // Negative sizes are raised to 0 before the unsigned cast, which would otherwise turn -1 into
    // a huge number.
    const uint64_t pixels = uint64_t(std::max(stream->codecpar->width, 0)) * uint64_t(std::max(stream->codecpar->height, 0));
    if (pixels == 0 || pixels > kMaxImagePixels)
        return false;
    const double duration = DurationOf(*format, *stream);
    // An unknown duration is 0 and skips this test; the decode loop then finds out whether the
    // movie reaches that time.
    if (duration > 0 && seconds >= duration) {
        DebugLog("movie::ReadMovieFrame() %s lasts %.3f s, no frame at %.3f s", path.c_str(), duration, seconds);
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr)
        return false;
    std::unique_ptr<AVCodecContext, sCodecCloser> decoder(avcodec_alloc_context3(codec));
    if (decoder == nullptr || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return false;
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return false;
    const double timeBase = av_q2d(stream->time_base);
    // The time base divides the requested time below, so it must be positive.
    if (timeBase <= 0)
        return false;
    // Seconds turned into stream ticks: 2 s at a time base of 1/30000 is 60000.
    const int64_t target = int64_t(std::llround(seconds / timeBase));
    // Lands on a keyframe at or before the target, because later frames decode from it. The result
    // is not checked: the loop drops frames that come too early, so a failed seek costs time
    // instead of being an error.
    if (seconds > 0)
        av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);
    std::unique_ptr<AVPacket, sPacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, sFrameCloser> decoded(av_frame_alloc());
    if (packet == nullptr || decoded == nullptr)
        return false;
    // Frames a little before the target count (half a frame's time), so that a frame whose
    // time is rounded just below it is taken.
    const double frameRate = av_q2d(stream->avg_frame_rate);
    // At 25 frames a second the slack is 0.02 s, so a frame stamped 1.99 s is accepted for a
    // request of 2 s. An unknown rate gives no slack.
    const double slack = frameRate > 0 ? 0.5 / frameRate : 0;
    bool found = false, draining = false;
    // Bounded: a damaged file never keeps the loop going for ever.
    for (int steps = 0; !found && steps < 100000; ++steps) {
        // Frames are taken out before another packet goes in, so the decoder has room for the next
        // packet.
        int result = avcodec_receive_frame(decoder.get(), decoded.get());
        if (result == 0) {
            const int64_t pts = decoded->best_effort_timestamp;
            // A frame without a timestamp cannot be compared with the target, so it is accepted as
            // it comes.
            if (pts == AV_NOPTS_VALUE || double(pts) * timeBase + slack >= seconds)
                found = true;
            continue;
        }
        // EAGAIN means the decoder wants more input; any other failure, or the end of the drained
        // stream, stops the search.
        if (result == AVERROR_EOF || (result != AVERROR(EAGAIN)))
            break;
        if (draining)
            break;
        result = av_read_frame(format.get(), packet.get());
        if (result < 0) {
            draining = true;
            // A null packet starts draining: the decoder gives out the frames it still holds back
            // for reordering, among which the wanted one may be.
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        if (packet->stream_index == index)
            avcodec_send_packet(decoder.get(), packet.get());
        // Releases the packet's data, for other streams' packets too, before the packet is reused.
        av_packet_unref(packet.get());
    }
    if (!found || decoded->width <= 0 || decoded->height <= 0)
        return false;
    // The decoded frame's own size is used from here on, not the one the container states.
    const uint32_t width = uint32_t(decoded->width), height = uint32_t(decoded->height);
    std::unique_ptr<SwsContext, sScaleCloser> scale(sws_getContext(decoded->width, decoded->height,
                                                                   AVPixelFormat(decoded->format), decoded->width,
                                                                   decoded->height, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                                                   nullptr, nullptr, nullptr));
    frame = MakeRGB8Image(width, height);
    if (scale == nullptr || frame.IsEmpty()) {
        frame = sRGB8Image();
        return false;
    }
    uint8_t* planes[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding: a width of 1920 makes a stride of 5760 bytes.
    int strides[4] = {int(width * 3), 0, 0, 0};
    // sws_scale returns the number of rows written; fewer than the full height counts as failure,
    // and the partly filled image is dropped.
    if (sws_scale(scale.get(), decoded->data, decoded->linesize, 0, decoded->height, planes, strides) != int(height)) {
        frame = sRGB8Image();
        return false;
    }
    return true;
}

}  // namespace movie
