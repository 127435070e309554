/*
 * Renders an image to 8-bit sRGB pixels and compresses them to a JPEG in memory, with the two
 * halves running side by side. Encode checks the extent, then creates a CStripeRenderer, whose
 * threads fill one shared pixel buffer stripe by stripe, while CompressRows on the calling thread
 * asks for rows from the top and waits for those not yet done. A failure on either side ends as an
 * empty result. main() wraps this for the queue: it encodes, drops the result if cancelled, and
 * posts the delivery to the loop. The operation's mutex is held just long enough to copy a field,
 * so setters don't wait for an encode.
 */
#include "processing/gpu/JPEGFromCIOperation.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <memory>

namespace {

sJPEGOptions DefaultOptions()
{
    sJPEGOptions options;
    // The embedded profile has to describe the space the stripes are rendered in, which is also
    // SRGB().
    options.colorSyncProfileData = cimg::ColorSpace::SRGB().iccData();
    return options;
}

}  // namespace

JPEGFromCIOperation::JPEGFromCIOperation(const cimg::Image& image, std::weak_ptr<JPEGReceiver> consumer,
                                         JPEGInfo info, CRunLoop* loop)
    : jpegOptions_(DefaultOptions()), loop_(loop), image_(image), consumer_(std::move(consumer)),
      info_(std::move(info))
{
    setName("JPEGFromCI");
}

cimg::Image JPEGFromCIOperation::image() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

void JPEGFromCIOperation::setImage(const cimg::Image& image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = image;
}

std::weak_ptr<JPEGReceiver> JPEGFromCIOperation::consumer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consumer_;
}

void JPEGFromCIOperation::setConsumer(std::weak_ptr<JPEGReceiver> consumer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    consumer_ = std::move(consumer);
}

void JPEGFromCIOperation::setLock(std::weak_ptr<std::mutex> lock)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept weakly: if the owner has dropped the mutex by the time main() runs, encoding goes ahead
    // without taking turns.
    lock_ = std::move(lock);
}

JPEGInfo JPEGFromCIOperation::info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void JPEGFromCIOperation::setInfo(JPEGInfo info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = std::move(info);
}

namespace {

// Rows of the picture rendered in stripes on threads of their own, each taking the next stripe,
// while the encoder takes the stripes that are done, so that rendering and encoding overlap.
class CStripeRenderer {
public:
    static constexpr int kStripeRows = 16;  // small enough that each stripe renders on one thread

    CStripeRenderer(const cimg::Image& image, const cimg::Rect& r, const sJPEGOptions& options)
        : image_(image), r_(r), w_(int(r.width)), h_(int(r.height)), rgba_(new uint8_t[size_t(w_) * size_t(h_) * 4])
    {
        // The background is fixed here, before the threads start, so they read it without a lock.
        // A component of 0.5 gives 127.5 and rounds to 128.
        for (int c = 0; c < 3; ++c)
            background_[c] =
                uint8_t(std::lround(std::clamp(options.fallbackBackgroundColor[size_t(c)], 0.0f, 1.0f) * 255));
        // Rounded up so that a short last stripe has its flag: 40 rows give (40 + 15) / 16 = 3
        // stripes.
        stripeDone_.assign(size_t((h_ + kStripeRows - 1) / kStripeRows), false);
        // hardware_concurrency() may return 0, hence the lower bound of 1; more threads than
        // stripes would find nothing to do. The height must be at least 1, which Encode checks, or
        // the bounds would cross.
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(stripeDone_.size()));
        for (unsigned t = 0; t < threads; ++t)
            threads_.emplace_back([this] { Run(); });
    }
    ~CStripeRenderer()
    {
        // Lets the threads quit after their current stripe when the encoder gave up early. They
        // must be joined before the buffer and the mutex they use are destroyed.
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    CStripeRenderer(const CStripeRenderer&) = delete;
    CStripeRenderer& operator=(const CStripeRenderer&) = delete;

    int width() const { return w_; }
    int height() const { return h_; }

    // Row y (top first) once it is rendered; null when rendering failed.
    const uint8_t* Row(int y)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A failure in one stripe ends the wait for every row, even a finished one, since the
        // picture can't be completed. Row 37 waits for stripe 37 / 16 = 2.
        ready_.wait(lock, [&] { return stripeDone_[size_t(y / kStripeRows)] || failed_; });
        return failed_ ? nullptr : rgba_.get() + size_t(y) * size_t(w_) * 4;
    }

private:
    void Run()
    {
        cimg::Context context;
        // fetch_add hands each stripe to exactly one thread, so pixel writes never overlap and
        // need no lock. With 40 rows the tops are 0, 16 and 32, and the last stripe has min(16, 40
        // - 32) = 8 rows.
        for (int top = next_.fetch_add(kStripeRows); top < h_ && !stop_; top = next_.fetch_add(kStripeRows)) {
            int rows = std::min(kStripeRows, h_ - top);
            uint8_t* at = rgba_.get() + size_t(top) * size_t(w_) * 4;
            // Working coordinates run upwards: the stripe's top rows lie at the highest y.
            cimg::Rect stripe{r_.x, r_.MaxY() - top - rows, r_.width, double(rows)};
            bool ok = context.render(image_, stripe, at, size_t(w_) * 4, cimg::ePixelFormat::kRGBA8,
                                     &cimg::ColorSpace::SRGB());
            if (ok)
                OverBackground(at, size_t(rows) * size_t(w_));
            // Taken after the pixels are final: setting the flag under the mutex is what makes
            // them visible to the thread waiting in Row.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) {
                failed_ = true;
                ready_.notify_all();
                return;
            }
            stripeDone_[size_t(top / kStripeRows)] = true;
            ready_.notify_all();
        }
    }

    // Premultiplied colour over the background, where anything is not opaque.
    void OverBackground(uint8_t* px, size_t count) const
    {
        // The AND of all alpha bytes stays 255 only if each of them is 255, so an opaque stripe
        // skips the blending.
        uint8_t opaque = 255;
        for (size_t i = 0; i < count; ++i)
            opaque &= px[i * 4 + 3];
        if (opaque == 255)
            return;
        for (size_t i = 0; i < count * 4; i += 4) {
            // The colour is already multiplied by alpha, so only the background is weighted. A
            // value of 100 at alpha 128 over a background of 255 leaves rest 127 and adds (255 *
            // 127 + 127) / 255 = 127, giving 227. Alpha itself stays as it was, since the encoder
            // ignores the fourth byte.
            unsigned rest = 255u - px[i + 3];
            if (rest != 0)
                for (int c = 0; c < 3; ++c)
                    px[i + size_t(c)] = uint8_t(std::min(255u, px[i + size_t(c)] + (background_[c] * rest + 127) / 255));
        }
    }

    cimg::Image image_;
    cimg::Rect r_;
    int w_, h_;
    std::unique_ptr<uint8_t[]> rgba_;
    uint8_t background_[3] = {0, 0, 0};
    std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_, as is failed_: the bits of a vector<bool> share storage, so even
    // different stripes can't be flagged without the lock.
    std::vector<bool> stripeDone_;
    bool failed_ = false;
    std::atomic<int> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct sJpegError {
    // Must stay the first member: JpegErrorExit casts libjpeg's pointer to it back to the whole
    // struct.
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg requires that this handler not return, and its default one ends the process. The jump
// lands at the setjmp in CompressRows, which must still be on the stack.
void JpegErrorExit(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    DebugLog("Error! JPEGFromCIOperation::Encode() %s", message);
    longjmp(reinterpret_cast<sJpegError*>(info->err)->jump, 1);
}

// Replaces the default handler, which would print libjpeg's warnings to stderr.
void JpegSilent(j_common_ptr, int) {}

// Encodes the renderer's rows as they come, 4:2:0 at the quality, with the profile in APP2
// "ICC_PROFILE" segments after the JFIF segment; false when libjpeg fails or rendering does.
// Holds nothing that needs destroying across the jump back from an error.
bool CompressRows(CStripeRenderer& rows, int quality, const std::vector<uint8_t>& profile, unsigned char** jpeg,
                  unsigned long* size)
{
    jpeg_compress_struct info;
    sJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.emit_message = JpegSilent;
    // Set before the compressor is created, because creating it can already raise an error. A jump
    // arrives here with a nonzero value.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, jpeg, size);
    info.image_width = JDIMENSION(rows.width());
    info.image_height = JDIMENSION(rows.height());
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBX;
    // Derives its settings from in_color_space, so that has to be set first; quality comes after,
    // as the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // The profile's markers can only be written between the start of compression and the first
    // scanline.
    if (!profile.empty())
        jpeg_write_icc_profile(&info, profile.data(), unsigned(profile.size()));
    while (info.next_scanline < info.image_height) {
        const uint8_t* row = rows.Row(int(info.next_scanline));
        if (!row) {
            // Destroyed without finishing, since libjpeg treats finishing with scanlines still due
            // as an error.
            jpeg_destroy_compress(&info);
            return false;
        }
        JSAMPROW line = const_cast<JSAMPROW>(row);
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

std::vector<uint8_t> JPEGFromCIOperation::Encode(const cimg::Image& image, const sJPEGOptions& options)
{
    cimg::Rect e = image.extent();
    if (image.isEmpty() || !e.IsFinite())
        return {};
    cimg::Rect r = e.Integral();
    if (r.width < 1 || r.height < 1 || r.width > 65535 || r.height > 65535)
        return {};
    // Rounding matters: 0.29 * 100 is slightly below 29 in doubles and would truncate to 28.
    int quality = std::clamp(int(std::lround(options.compressionFactor * 100)), 1, 100);
    // ICC segments are numbered in one byte, so there are at most 255, each with 65519 profile
    // bytes beside its tag and counters.
    if (options.colorSyncProfileData.size() > size_t{255} * 65519) {
        DebugLog("Error! JPEGFromCIOperation::Encode() a profile of %zu bytes does not fit",
                 options.colorSyncProfileData.size());
        return {};
    }
    // Room for what a JPEG of the picture takes, so that the encoder seldom grows its buffer;
    // when it does, it moves the data into a buffer of its own and leaves this one to us.
    unsigned long room = (unsigned long)(r.width * r.height * 1.5) + options.colorSyncProfileData.size() + 65536;
    auto* first = static_cast<unsigned char*>(malloc(room));
    if (!first)
        return {};
    unsigned char* jpeg = first;
    unsigned long size = room;
    bool ok;
    {
        // Lives outside CompressRows, so libjpeg's jump doesn't skip its destructor. The block's
        // end joins the threads before the output is copied.
        CStripeRenderer rows(image, r, options);
        ok = CompressRows(rows, quality, options.colorSyncProfileData, &jpeg, &size);
    }
    std::vector<uint8_t> out;
    // On success size no longer holds the room but the number of bytes written.
    if (ok && jpeg)
        out.assign(jpeg, jpeg + size);
    if (jpeg != first)
        free(jpeg);
    free(first);
    return out;
}

void JPEGFromCIOperation::main()
{
    std::shared_ptr<std::mutex> shared;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        shared = lock_.lock();
    }
    std::vector<uint8_t> bytes;
    if (shared) {
        std::lock_guard<std::mutex> turn(*shared);
        bytes = Encode(image(), jpegOptions_);
    } else {
        bytes = Encode(image(), jpegOptions_);
    }
    // Cancelling doesn't interrupt an encode under way; it is noticed here and the consumer is not
    // called.
    if (isCancelled())
        return;
    JPEGData jpeg = bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    if (!loop_) {
        DebugLog("Warning! JPEGFromCIOperation::main() no main loop to deliver on");
        return;
    }
    // Keeps the operation alive until the loop has run the delivery, even if the queue has let go
    // of it. The operation must be owned by a shared_ptr for this.
    auto self = std::static_pointer_cast<JPEGFromCIOperation>(shared_from_this());
    loop_->Post([self, jpeg] {
        // Consumer, image and information are read when the loop gets here, so a setter called
        // since the encode takes effect.
        std::shared_ptr<JPEGReceiver> consumer = self->consumer().lock();
        if (!consumer)
            return;  // the consumer is gone: nothing to hand the frame to
        consumer->jpegReady(jpeg, self->image(), self->info());
    });
}
