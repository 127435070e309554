#pragma once
// MetalDevice: one OpenCL device of the machine (a GPU, or the CPU device when the debug key
// "gpuAllowCpuDevice" is set) with its context, one in-order command queue, the kernels built
// for it from the program's OpenCL C library, and a cache of textures. A process-wide pool
// holds one MetalDevice per usable device, benchmarked once, and lends them out: one holder
// at a time, each lease giving its device back exactly once when it ends.
//
// The life of a GPU job: take a lease (availableInstance), make textures, make an encoder
// for a kernel, bind textures and values, dispatch, commit and wait, read the result back,
// let the lease go. A kernel that cannot be built is logged with its build log; the runner
// then gets no encoder and takes its CPU path.

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "core/foundation/ServiceSlot.h"
#include "processing/gpu/MetalTextureCache.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MetalDevicePool;

/// Texel formats of the device textures.
enum class eMetalPixelFormat { kRGBA16Uint, kR16Uint, kR16Unorm, kR32Float, kRGBA32Float, kRGBA16Sint, kRGBA16Float };
/// How a kernel uses a texture.
enum eMetalTextureUsage : unsigned { kMetalUsageRead = 1, kMetalUsageWrite = 2, kMetalUsageReadWrite = 3 };

/// Bytes of one texel of the format.
size_t MetalBytesPerTexel(eMetalPixelFormat format);
/// Thread groups of 16 along one direction of a dispatch: ceil(n / 16), at least 1.
uint32_t MetalThreadGroups(uint32_t n);

/// The texel region and row lengths of a copy-back of a crop (x, y, width, height, in 16-bit
/// samples) out of a texture of four samples per texel.
struct sMetalCopyRegion {
    uint32_t texelX = 0;
    uint32_t y = 0;
    uint32_t texelWidth = 0;   // W / 4
    uint32_t height = 0;
    uint32_t width = 0;        // w: samples per destination row
    uint32_t readWidth = 0;    // W: samples per row read from the texture (w rounded up to 4)
    bool direct = true;        // w is a multiple of 4: read straight into the destination
};
sMetalCopyRegion MetalCopyRegion(const double crop[4]);
/// The kernel names an OpenCL C text defines, in text order.
std::vector<std::string> MetalKernelNames(const std::string& text);

/// A 2-D device image. Owns its memory object.
class MetalTexture {
public:
    MetalTexture(cl_mem mem, eMetalPixelFormat format, uint32_t width, uint32_t height);
    ~MetalTexture();
    MetalTexture(const MetalTexture&) = delete;
    MetalTexture& operator=(const MetalTexture&) = delete;

    cl_mem mem() const { return mem_; }
    eMetalPixelFormat format() const { return format_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    cl_mem mem_;
    eMetalPixelFormat format_;
    uint32_t width_;
    uint32_t height_;
};

/// A device buffer the host never maps: scratch that one kernel fills and the next reads.
/// Owns its memory object.
class MetalBuffer {
public:
    MetalBuffer(cl_mem mem, size_t length) : mem_(mem), length_(length) {}
    ~MetalBuffer();
    MetalBuffer(const MetalBuffer&) = delete;
    MetalBuffer& operator=(const MetalBuffer&) = delete;

    cl_mem mem() const { return mem_; }
    size_t length() const { return length_; }

private:
    cl_mem mem_;
    size_t length_;
};

/// A built kernel: the program that holds it and its name.
struct sMetalPipeline {
    cl_program program = nullptr;  // retained
    std::string name;
    ~sMetalPipeline();
};

/// Commit and wait on the device's queue.
class MetalCommandBuffer {
public:
    explicit MetalCommandBuffer(cl_command_queue queue) : queue_(queue) {}
    bool commit();
    bool waitUntilCompleted();
    cl_command_queue queue() const { return queue_; }

private:
    cl_command_queue queue_;
};

/// One kernel run being set up: its arguments are bound by index.
class MetalComputeEncoder {
public:
    MetalComputeEncoder(cl_kernel kernel, cl_command_queue queue) : kernel_(kernel), queue_(queue) {}
    ~MetalComputeEncoder();
    MetalComputeEncoder(const MetalComputeEncoder&) = delete;
    MetalComputeEncoder& operator=(const MetalComputeEncoder&) = delete;

    bool setTexture(uint32_t index, const MetalTexture& texture);
    bool setBuffer(uint32_t index, const MetalBuffer& buffer);
    bool setBytes(uint32_t index, const void* bytes, size_t length);
    template <typename T>
    bool setValue(uint32_t index, const T& value) { return setBytes(index, &value, sizeof(T)); }
    cl_kernel kernel() const { return kernel_; }
    cl_command_queue queue() const { return queue_; }
    /// False once an argument could not be bound; the dispatch then does nothing.
    bool ok() const { return ok_; }

private:
    cl_kernel kernel_;
    cl_command_queue queue_;
    bool ok_ = true;
};

/// One kernel run over a mosaic of 16-bit samples (see MetalDevice::runSampleKernel).
struct sMetalSampleJob {
    std::string kernel;                 // kernel name
    std::vector<int32_t> constants;     // build constants (LG_FC0, ...), part of the cache key
    const void* block = nullptr;        // parameter block, bound by value as argument 0
    size_t blockSize = 0;
    const uint16_t* src = nullptr;      // width x height samples, rows srcStride apart
    size_t srcStride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t* dst = nullptr;            // receives the crop, rows dstStride apart
    size_t dstStride = 0;
    double crop[4] = {0, 0, 0, 0};      // x, y, width, height in samples, inside the source
    const char* label = "";             // names the run in the "logmetal" line
    uint32_t rowsPerThread = 1;         // rows of texels each thread of the grid handles
    uint32_t texelsPerThread = 1;       // and texels of each row
    // An optional pass before the kernel, with the same build constants: it runs over a grid
    // of one thread per prePassTexelsPerThread texels of a row, with the arguments (block,
    // input texture, scratch buffer, width, height), and fills a device buffer of
    // scratchBytes that the kernel then reads as its argument 5.
    std::string prePass;
    size_t scratchBytes = 0;
    uint32_t prePassTexelsPerThread = 1;
};

class MetalDevice {
public:
    /// The Bayer noise-reduction entry that the benchmark runs: input, output, width, height,
    /// output crop (x, y, width, height in samples), 20-byte parameter block, kernel size.
    /// Filled by the noise reduction; 0 on success.
    using DenoiseEntry = std::function<int(MetalDevice&, const uint16_t*, uint16_t*, uint32_t, uint32_t,
                                           const double*, const uint8_t*, uint32_t)>;
    static CServiceSlot<DenoiseEntry>& denoiseSlot();

    /// Adds an OpenCL C source to the library every device builds its kernels from. Kernels
    /// are found by their names, in any registered source. A later source of the same name
    /// replaces the earlier one for devices that have not built it yet.
    static void registerLibrarySource(const std::string& name, const std::string& text);

    /// True when the process-wide pool holds at least one usable device; worked out once.
    static bool isSupported();
    /// The process-wide pool, built on first use.
    static MetalDevicePool& sharedPool();

    /// A usable device over the OpenCL device, or null (logged) when it has no context or
    /// queue, lacks the texture formats, or is a CPU device without "gpuAllowCpuDevice".
    static std::shared_ptr<MetalDevice> initWithDevice(cl_device_id device);
    /// A device with no OpenCL device behind it, for pool tests: it takes part in selection
    /// but cannot run kernels.
    static std::shared_ptr<MetalDevice> unboundDevice(const std::string& name, bool lowPower);

    ~MetalDevice();
    MetalDevice(const MetalDevice&) = delete;
    MetalDevice& operator=(const MetalDevice&) = delete;

    const std::string& name() const { return name_; }
    bool lowPower() const { return lowPower_; }
    bool isBound() const { return device_ != nullptr; }
    cl_device_id device() const { return device_; }
    cl_context context() const { return context_; }

    /// Runs the benchmark on the 800 x 800 input and sets benchMark: runs per second, 0 when
    /// no noise reduction is registered or it fails (logged).
    void calculateBenchMark(const uint16_t* input);
    double benchMark() const { return benchMark_.load(); }
    void setBenchMark(double value) { benchMark_.store(value); }
    /// benchMark, halved for a low-power device.
    double benchScore() const;
    bool available() const { return available_.load(); }

    MetalCommandBuffer createCommandBuffer() { return MetalCommandBuffer(queue_); }

    // Pipelines.
    /// Builds the named kernel with the integer constants as "-DLG_FC<i>=<value>"; null when
    /// the kernel is not in the library or the build fails (logged with the build log).
    std::shared_ptr<sMetalPipeline> stateWithName(const std::string& name, const std::vector<int32_t>& constants);
    /// The kernel cached under its name (and "_%d" per constant), built on a miss.
    std::shared_ptr<sMetalPipeline> kernelWithName(const std::string& name,
                                                   const std::vector<int32_t>& constants = {});
    /// Number of program builds this device has run (each source and option set once).
    uint32_t buildCount() const { return buildCount_; }

    // Dispatch.
    /// A new encoder for the kernel, or null when it has no pipeline (the caller's CPU path).
    std::unique_ptr<MetalComputeEncoder> makeComputeEncoder(const std::string& kernelName,
                                                            const std::vector<int32_t>& constants = {});
    /// Runs the encoder over ceil(w/16) x ceil(h/16) groups of 16 x 16 (at least one each);
    /// kernels skip the threads past w and h.
    bool dispatchEncoder(MetalComputeEncoder& encoder, uint32_t width, uint32_t height);
    /// dispatchEncoder, then commit and, when asked, wait.
    bool dispatchAndSync(MetalComputeEncoder& encoder, uint32_t width, uint32_t height, bool waitForIt);

    // Textures. Sizes of 0 or above 65535 are refused (logged, null).
    std::shared_ptr<MetalTexture> textureWithFormat(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                    unsigned usage);
    std::shared_ptr<MetalTexture> gpuOnlyTextureWithFormat(eMetalPixelFormat format, uint32_t width,
                                                           uint32_t height, unsigned usage);
    /// A texture filled from host memory when both the pointer and the row length are given.
    std::shared_ptr<MetalTexture> textureWithBytes(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                   unsigned usage, const void* bytes, size_t bytesPerRow);
    std::shared_ptr<MetalTexture> cacheTextureWithFormat(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                         unsigned usage, const void* bytes, uint64_t imageId,
                                                         uint32_t itemId, int32_t centerVal);
    /// The cached texture when the image id is not 0 and the cache holds it (not refreshed
    /// from the bytes); otherwise a new filled texture, stored in the cache.
    std::shared_ptr<MetalTexture> cacheTextureWithBytes(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                        unsigned usage, const void* bytes, size_t bytesPerRow,
                                                        uint64_t imageId, uint32_t itemId, int32_t centerVal);
    bool isCached(uint64_t imageId, uint32_t itemId, int32_t centerVal);
    /// True when the device makes read-write textures of the format (the five base formats
    /// always; the signed and half-float ones where the device has them).
    bool supportsFormat(eMetalPixelFormat format) const;
    /// A texture whose texels are the caller's memory (rows bytesPerRow apart), written there
    /// by kernels without a copy; null when the device cannot wrap it. The memory must outlive
    /// the texture; after the kernels ran, syncTexture makes their results visible in it.
    std::shared_ptr<MetalTexture> textureOnMemory(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                  unsigned usage, void* bytes, size_t bytesPerRow);
    /// Waits for the queued work and brings a texture made on caller memory up to date there.
    bool syncTexture(const MetalTexture& texture);
    /// A device-only buffer of `length` bytes; null (logged) for 0 bytes or when the device
    /// cannot allocate it.
    std::shared_ptr<MetalBuffer> scratchBufferWithLength(size_t length);
    MetalTextureCache* cache() { return cache_.get(); }

    /// Reads the whole texture into host memory with the given row length (waits).
    bool readTexture(const MetalTexture& texture, void* bytes, size_t bytesPerRow);
    /// Copies a crop of a four-samples-per-texel 16-bit texture into packed rows of `width`
    /// samples (waits).
    bool copyFromOutTexture(const MetalTexture& texture, uint16_t* buffer, const double crop[4]);
    /// The same crop, sample-exact at any x, into rows that start bufferStride samples apart
    /// (at least the crop width). False (logged), the buffer untouched, for a crop outside the
    /// texture or a texture that cannot be mapped.
    bool copyFromOutTexture(const MetalTexture& texture, uint16_t* buffer, const double crop[4], size_t bufferStride);
    /// A four-samples-per-texel 16-bit texture of ceil(width / 4) x height texels, filled from
    /// rows of `width` samples that start `stride` samples apart; when the width is no
    /// multiple of 4 the last texel of a row repeats the row's last sample. Null (logged) when
    /// the stride is below the width or a size is refused. A read-only texture of a width and
    /// stride that are multiples of 4 reads the samples in place: they must outlive the texture
    /// and stay unchanged while kernels read it.
    std::shared_ptr<MetalTexture> textureWithSamples(const uint16_t* samples, uint32_t width, uint32_t height,
                                                     size_t stride, unsigned usage);
    /// Uploads the source, runs the kernel over a grid of one thread per texel, or per
    /// block of texelsPerThread x rowsPerThread texels (kernel arguments: the block, the input
    /// and output textures, width and height in samples),
    /// waits, and copies the crop into the destination (the job's pre-pass, when it names
    /// one, runs first on the same queue). True only when all of it worked; on
    /// any failure (logged where it happens) the destination is untouched. With the debug key
    /// "logmetal" the duration line "<device>: <label> duration %f mpix/s: %f" is logged.
    bool runSampleKernel(const sMetalSampleJob& job);

private:
    friend class MetalDevicePool;
    MetalDevice() = default;
    std::shared_ptr<MetalTexture> makeTexture(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                              unsigned usage, cl_mem_flags extra, const void* bytes,
                                              size_t bytesPerRow);
    MetalTextureCache& ensureCache();

    std::string name_;
    bool lowPower_ = false;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    size_t maxGroupSize_ = 0;
    std::map<std::string, std::shared_ptr<sMetalPipeline>> kernels_;  // holder only
    std::map<std::string, cl_program> programs_;                       // source + options
    uint32_t buildCount_ = 0;
    std::unique_ptr<MetalTextureCache> cache_;
    std::atomic<bool> available_{true};
    std::atomic<double> benchMark_{0.0};
};

/// A device taken from a pool for one holder's exclusive use. Gives the device back exactly
/// once: on release() or when it ends, whichever comes first. Empty when no device exists.
class MetalDeviceLease {
public:
    MetalDeviceLease() = default;
    MetalDeviceLease(MetalDevicePool* pool, std::shared_ptr<MetalDevice> device)
        : pool_(pool), device_(std::move(device)) {}
    MetalDeviceLease(MetalDeviceLease&& other) noexcept;
    MetalDeviceLease& operator=(MetalDeviceLease&& other) noexcept;
    MetalDeviceLease(const MetalDeviceLease&) = delete;
    MetalDeviceLease& operator=(const MetalDeviceLease&) = delete;
    ~MetalDeviceLease() { release(); }

    void release();
    explicit operator bool() const { return device_ != nullptr; }
    MetalDevice* get() const { return device_.get(); }
    MetalDevice* operator->() const { return device_.get(); }
    MetalDevice& operator*() const { return *device_; }

private:
    MetalDevicePool* pool_ = nullptr;
    std::shared_ptr<MetalDevice> device_;
};

/// Devices in listing order, the preferred one (highest benchmark score, the earliest of
/// equal ones), and the lending of them.
class MetalDevicePool {
public:
    /// With runBenchmark each device is benchmarked first; otherwise the scores the devices
    /// carry are used.
    MetalDevicePool(std::vector<std::shared_ptr<MetalDevice>> devices, bool runBenchmark);
    MetalDevicePool(const MetalDevicePool&) = delete;
    MetalDevicePool& operator=(const MetalDevicePool&) = delete;

    /// preferred: waits for the preferred device; otherwise the free device with the highest
    /// score (the earliest of equal ones), waiting while all are held. Empty for an empty pool.
    MetalDeviceLease availableInstance(bool preferred);
    size_t size() const { return devices_.size(); }
    int preferredIndex() const { return preferred_; }
    const std::shared_ptr<MetalDevice>& deviceAt(size_t i) const { return devices_[i]; }

    /// The 640 000 samples of the benchmark input, each 4000..4032.
    static std::vector<uint16_t> benchmarkInput();

private:
    friend class MetalDeviceLease;
    void signalAvailable(MetalDevice& device);

    std::vector<std::shared_ptr<MetalDevice>> devices_;
    int preferred_ = 0;
    std::mutex mutex_;  // guards the devices' available flags for taking and giving back
    std::condition_variable freed_;
};
