/*
 * Runs image kernels on OpenCL devices through classes that carry Metal names. Kernel sources are
 * registered as text and scanned for kernel names; a device compiles a source the first time one
 * of its kernels is asked for and keeps the program. A caller then obtains an encoder, sets its
 * arguments, dispatches it and copies the output texture back, steps that runSampleKernel()
 * performs in one call. Samples travel four to an RGBA texel, so widths and offsets are converted
 * between samples and texels along the way. A shared pool times the devices once and leases each
 * to one holder at a time, which matters because a device's own maps have no lock.
 */
#include "processing/gpu/MetalDevice.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>

namespace {

constexpr uint32_t kMaxTextureSize = 65535;
// Side of the square work group; dispatchEncoder() rounds both dimensions up to a multiple of it.
constexpr uint32_t kGroupSize = 16;

// Gives the OpenCL channel order and data type of a format. The return after the switch covers a
// value outside the enum.
cl_image_format ClFormat(eMetalPixelFormat format)
{
    switch (format) {
    case eMetalPixelFormat::kRGBA16Uint: return {CL_RGBA, CL_UNSIGNED_INT16};
    case eMetalPixelFormat::kR16Uint: return {CL_R, CL_UNSIGNED_INT16};
    case eMetalPixelFormat::kR16Unorm: return {CL_R, CL_UNORM_INT16};
    case eMetalPixelFormat::kR32Float: return {CL_R, CL_FLOAT};
    case eMetalPixelFormat::kRGBA32Float: return {CL_RGBA, CL_FLOAT};
    case eMetalPixelFormat::kRGBA16Sint: return {CL_RGBA, CL_SIGNED_INT16};
    case eMetalPixelFormat::kRGBA16Float: return {CL_RGBA, CL_HALF_FLOAT};
    }
    return {CL_RGBA, CL_FLOAT};
}

// The formats a device must support to be accepted at all. Others, such as the signed and
// half-float ones, are asked for individually through supportsFormat().
constexpr eMetalPixelFormat kAllFormats[] = {eMetalPixelFormat::kRGBA16Uint, eMetalPixelFormat::kR16Uint,
                                             eMetalPixelFormat::kR16Unorm, eMetalPixelFormat::kR32Float,
                                             eMetalPixelFormat::kRGBA32Float};

std::string DeviceString(cl_device_id device, cl_device_info what)
{
    size_t size = 0;
    if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string text(size, '\0');
    if (clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS)
        return {};
    // OpenCL counts the terminating zero in the size, so the text is cut at the first zero to keep
    // it out of the string.
    text.resize(strnlen(text.c_str(), size));
    return text;
}

// True when each wanted format appears in the context's list of read-write 2D images. The list is
// fetched in two calls, first its length and then its contents, and a failure of either counts as
// not supported.
bool SupportsFormats(cl_context context, const eMetalPixelFormat* wantedBegin, const eMetalPixelFormat* wantedEnd)
{
    cl_uint count = 0;
    if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &count) !=
            CL_SUCCESS ||
        count == 0)
        return false;
    std::vector<cl_image_format> formats(count);
    if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, count, formats.data(),
                                   nullptr) != CL_SUCCESS)
        return false;
    for (const eMetalPixelFormat* wanted = wantedBegin; wanted != wantedEnd; ++wanted) {
        cl_image_format f = ClFormat(*wanted);
        bool found = false;
        for (const cl_image_format& have : formats)
            found = found || (have.image_channel_order == f.image_channel_order &&
                              have.image_channel_data_type == f.image_channel_data_type);
        if (!found)
            return false;
    }
    return true;
}

// The library: OpenCL C sources by name, and the source that defines each kernel.
struct sLibrary {
    // Guards both maps, as sources may be registered while a device on another thread looks up a
    // kernel.
    std::mutex mutex;
    std::map<std::string, std::string> sources;
    std::map<std::string, std::string> kernelSource;
};

sLibrary& Library()
{
    static sLibrary* library = new sLibrary;  // lives until exit: devices may build late
    return *library;
}

}  // namespace

// Channels times bytes per channel, so four 16-bit channels make 8. textureOnMemory() uses it to
// check that a caller's rows are long enough.
size_t MetalBytesPerTexel(eMetalPixelFormat format)
{
    switch (format) {
    case eMetalPixelFormat::kRGBA16Uint:
    case eMetalPixelFormat::kRGBA16Sint:
    case eMetalPixelFormat::kRGBA16Float: return 8;
    case eMetalPixelFormat::kR16Uint:
    case eMetalPixelFormat::kR16Unorm: return 2;
    case eMetalPixelFormat::kR32Float: return 4;
    case eMetalPixelFormat::kRGBA32Float: return 16;
    }
    return 16;
}

// Rounds up without computing n + 15, which could overflow: 800 gives 50 groups and 801 gives 51.
// Zero still gives one group, so a dispatch never has an empty range.
uint32_t MetalThreadGroups(uint32_t n)
{
    uint32_t groups = n / kGroupSize + (n % kGroupSize != 0 ? 1 : 0);
    return groups == 0 ? 1 : groups;
}

// Converts a crop given in samples into the texels that hold it. Comparisons with NaN are false,
// so NaN, negative and oversized values all become 0 instead of going through an undefined
// conversion.
sMetalCopyRegion MetalCopyRegion(const double crop[4])
{
    sMetalCopyRegion r;
    double w = std::round(crop[2]);
    double h = crop[3];
    r.width = w > 0 && w < 4.0 * kMaxTextureSize ? static_cast<uint32_t>(w) : 0;
    r.height = h > 0 && h <= kMaxTextureSize ? static_cast<uint32_t>(h) : 0;
    r.texelX = crop[0] > 0 && crop[0] < 4.0 * kMaxTextureSize ? static_cast<uint32_t>(crop[0]) / 4 : 0;
    r.y = crop[1] > 0 && crop[1] <= kMaxTextureSize ? static_cast<uint32_t>(crop[1]) : 0;
    // A width of whole texels can be copied straight out; any other is read up to the next full
    // texel. 728 samples are 182 texels and direct, while 730 are read as 732 samples, or 183
    // texels.
    r.direct = r.width % 4 == 0;
    r.readWidth = r.direct ? r.width : (r.width / 4 + 1) * 4;
    r.texelWidth = r.readWidth / 4;
    return r;
}

// Takes over the caller's reference to mem, which the destructor releases; the caller must not
// release it as well.
MetalTexture::MetalTexture(cl_mem mem, eMetalPixelFormat format, uint32_t width, uint32_t height)
    : mem_(mem), format_(format), width_(width), height_(height)
{
}

MetalTexture::~MetalTexture()
{
    if (mem_)
        clReleaseMemObject(mem_);
}

MetalBuffer::~MetalBuffer()
{
    if (mem_)
        clReleaseMemObject(mem_);
}

// Gives back the reference that stateWithName() took for this pipeline, so the program outlives
// whichever of device and pipeline goes first.
sMetalPipeline::~sMetalPipeline()
{
    if (program)
        clReleaseProgram(program);
}

// Flushing hands the queued commands to the device without waiting for them to run.
bool MetalCommandBuffer::commit()
{
    return queue_ && clFlush(queue_) == CL_SUCCESS;
}

// Waits for everything in the queue, including commands enqueued by others, and not just the last
// dispatch.
bool MetalCommandBuffer::waitUntilCompleted()
{
    return queue_ && clFinish(queue_) == CL_SUCCESS;
}

// The encoder owns its kernel object but only borrows the queue, so the device has to outlive it.
MetalComputeEncoder::~MetalComputeEncoder()
{
    if (kernel_)
        clReleaseKernel(kernel_);
}

bool MetalComputeEncoder::setTexture(uint32_t index, const MetalTexture& texture)
{
    // OpenCL expects a pointer to the handle, not the handle itself, hence the local copy whose
    // address is passed on.
    cl_mem mem = texture.mem();
    return setBytes(index, &mem, sizeof(mem));
}

bool MetalComputeEncoder::setBuffer(uint32_t index, const MetalBuffer& buffer)
{
    cl_mem mem = buffer.mem();
    return setBytes(index, &mem, sizeof(mem));
}

bool MetalComputeEncoder::setBytes(uint32_t index, const void* bytes, size_t length)
{
    cl_int err = clSetKernelArg(kernel_, index, length, bytes);
    if (err != CL_SUCCESS) {
        DebugLog("Error! MetalComputeEncoder::setBytes() argument %u (%zu bytes): error %d", index, length, err);
        // The failure is remembered, and dispatchEncoder() then refuses to run. Callers can
        // therefore set a series of arguments without testing each result.
        ok_ = false;
    }
    return err == CL_SUCCESS;
}

// Finds the kernels a source defines, so that a kernel can be requested by name alone. It reads
// plain text and does not evaluate preprocessor conditions, so a name may be listed that a given
// build leaves out.
std::vector<std::string> MetalKernelNames(const std::string& text)
{
    // "__kernel void name(" or "kernel void name(", in text order; comments are skipped.
    std::vector<std::string> names;
    size_t i = 0;
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            // Stops at the newline, which the next round skips as an ordinary character. A comment
            // that runs to the end of the text ends the scan.
            i = text.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            i += 2;
            continue;
        }
        if (!isWord(text[i])) {
            ++i;
            continue;
        }
        // Takes the whole word before comparing, so an identifier that merely contains "kernel" is
        // not mistaken for the keyword.
        size_t start = i;
        while (i < text.size() && isWord(text[i]))
            ++i;
        std::string word = text.substr(start, i - start);
        if (word != "__kernel" && word != "kernel")
            continue;
        size_t j = i;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        // Only white space may stand between the keyword and void. With anything else there, such
        // as an attribute, the definition is not listed and scanning resumes after the keyword.
        if (text.compare(j, 4, "void") != 0)
            continue;
        j += 4;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        size_t nameStart = j;
        while (j < text.size() && isWord(text[j]))
            ++j;
        if (j > nameStart)
            names.push_back(text.substr(nameStart, j - nameStart));
        i = j;
    }
    return names;
}

// Holds the noise reduction function that calculateBenchMark() times. While the slot is empty,
// devices score 0.
CServiceSlot<MetalDevice::DenoiseEntry>& MetalDevice::denoiseSlot()
{
    static CServiceSlot<DenoiseEntry> slot;
    return slot;
}

// Registering a name again replaces its text, and a kernel defined in two sources belongs to the
// one registered last. A program that a device has already built is looked up by source name, so
// new text does not reach that device.
void MetalDevice::registerLibrarySource(const std::string& name, const std::string& text)
{
    sLibrary& library = Library();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.sources[name] = text;
    for (const std::string& kernel : MetalKernelNames(text))
        library.kernelSource[kernel] = name;
}

// Builds a device with a name and power class but no context or queue.
std::shared_ptr<MetalDevice> MetalDevice::unboundDevice(const std::string& name, bool lowPower)
{
    std::shared_ptr<MetalDevice> device(new MetalDevice);
    device->name_ = name;
    device->lowPower_ = lowPower;
    return device;
}

std::shared_ptr<MetalDevice> MetalDevice::initWithDevice(cl_device_id clDevice)
{
    // Held in a shared pointer from the start, so each early return below runs the destructor and
    // releases whatever has been created so far.
    std::shared_ptr<MetalDevice> device(new MetalDevice);
    device->name_ = DeviceString(clDevice, CL_DEVICE_NAME);
    cl_device_type type = 0;
    clGetDeviceInfo(clDevice, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
    // CPU devices are turned away unless the debug key allows them.
    if ((type & CL_DEVICE_TYPE_CPU) != 0 && !IsDebugKeySet("gpuAllowCpuDevice")) {
        DebugLog("MetalDevice::initWithDevice() %s is a CPU device: not used", device->name_.c_str());
        return nullptr;
    }
    cl_bool images = CL_FALSE;
    clGetDeviceInfo(clDevice, CL_DEVICE_IMAGE_SUPPORT, sizeof(images), &images, nullptr);
    cl_bool unified = CL_FALSE;
    clGetDeviceInfo(clDevice, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof(unified), &unified, nullptr);
    // A GPU that shares memory with the host is taken to be an integrated one; benchScore() halves
    // its result.
    device->lowPower_ = (type & CL_DEVICE_TYPE_GPU) != 0 && unified == CL_TRUE;
    clGetDeviceInfo(clDevice, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(device->maxGroupSize_), &device->maxGroupSize_,
                    nullptr);
    cl_int err = CL_SUCCESS;
    // Without image support no context is made, so the single test below covers both that case and
    // a failed creation.
    if (images == CL_TRUE)
        device->context_ = clCreateContext(nullptr, 1, &clDevice, nullptr, nullptr, &err);
    if (!device->context_) {
        DebugLog("Warning! MetalDevice::initWithDevice() %s: no context (images %d, error %d)", device->name_.c_str(),
                 images, err);
        return nullptr;
    }
    device->device_ = clDevice;
    if (!SupportsFormats(device->context_, std::begin(kAllFormats), std::end(kAllFormats))) {
        DebugLog("Warning! MetalDevice::initWithDevice() %s lacks the texture formats", device->name_.c_str());
        return nullptr;
    }
    // No properties are set, so the queue runs its commands in order. runSampleKernel() depends on
    // this to have the pre-pass finished before the main kernel reads the scratch buffer.
    device->queue_ = clCreateCommandQueue(device->context_, clDevice, 0, &err);
    if (!device->queue_) {
        DebugLog("Warning! MetalDevice::initWithDevice() %s: no command queue (error %d)", device->name_.c_str(), err);
        return nullptr;
    }
    return device;
}

// Drops what was made from the context before the context itself: cached textures, pipelines,
// programs, then the queue. programs_ may hold null entries for failed builds, hence the test.
MetalDevice::~MetalDevice()
{
    cache_.reset();
    kernels_.clear();
    for (auto& [key, program] : programs_)
        if (program)
            clReleaseProgram(program);
    if (queue_)
        clReleaseCommandQueue(queue_);
    if (context_)
        clReleaseContext(context_);
}

// Halving makes a discrete device win unless the integrated one is more than twice as fast: 20
// against 12 becomes 10 against 12.
double MetalDevice::benchScore() const
{
    return lowPower_ ? benchMark() / 2 : benchMark();
}

// Times one noise reduction run on a fixed 800 x 800 frame and stores its inverse, so higher is
// better. The input must hold 640000 samples, as benchmarkInput() provides. A missing function, an
// unbound device or a failed run scores 0.
void MetalDevice::calculateBenchMark(const uint16_t* input)
{
    DenoiseEntry denoise = denoiseSlot().Get();
    if (!denoise || !isBound()) {
        benchMark_.store(0);
        DebugLog("MetalDevice::calculateBenchMark() %s: no GPU noise reduction, score 0", name_.c_str());
        return;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint16_t> output(1280000 / 2, 0);
    // Leaves a border of 36 samples on each side: 800 - 2 * 36 = 728.
    const double crop[4] = {36, 36, 728, 728};
    uint8_t params[20];
    const uint32_t first = 256;
    const float rest[4] = {0.5f, -1.0f, 0.5f, 0.5f};
    // Packs one integer and four floats into the 20 bytes without padding; memcpy avoids any
    // alignment demand on the byte array.
    memcpy(params, &first, 4);
    memcpy(params + 4, rest, 16);
    int result = denoise(*this, input, output.data(), 800, 800, crop, params, 32);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A run of 0.05 seconds scores 20. An elapsed time of zero counts as a failure, which also
    // avoids dividing by it.
    benchMark_.store(result == 0 && seconds > 0 ? 1.0 / seconds : 0.0);
    DebugLog("Metal device %s benchmark: %f", name_.c_str(), benchMark());
}

// Finds the source that defines the kernel, builds it for these constants or reuses an earlier
// build, and wraps the program in a pipeline. It returns null when the device is unbound, the name
// is unknown or the build fails.
std::shared_ptr<sMetalPipeline> MetalDevice::stateWithName(const std::string& name,
                                                           const std::vector<int32_t>& constants)
{
    if (!isBound())
        return nullptr;
    std::string sourceName;
    std::string text;
    {
        sLibrary& library = Library();
        std::lock_guard<std::mutex> lock(library.mutex);
        auto it = library.kernelSource.find(name);
        if (it == library.kernelSource.end()) {
            DebugLog("Error! MetalDevice::stateWithName() no kernel %s in the library", name.c_str());
            return nullptr;
        }
        sourceName = it->second;
        // The text is copied while the lock is held, so the build below can take its time without
        // blocking other threads.
        text = library.sources[sourceName];
    }
    std::string options = "-cl-std=CL1.2";
    // Each constant becomes a macro numbered by its position: {3, 1} adds -DLG_FC0=3 -DLG_FC1=1.
    // The order of the vector is therefore part of the contract with the kernel source.
    for (size_t i = 0; i < constants.size(); ++i)
        options += " -DLG_FC" + std::to_string(i) + "=" + std::to_string(constants[i]);
    // The key names the source and not the kernel, so kernels from one source with equal constants
    // share a single build.
    std::string key = sourceName + "|" + options;
    // An entry that exists but holds null marks an earlier failed build. The map is read and
    // changed without a lock, so one thread at a time may use a device.
    auto found = programs_.find(key);
    cl_program program = found != programs_.end() ? found->second : nullptr;
    if (found == programs_.end()) {
        const char* src = text.c_str();
        size_t length = text.size();
        cl_int err = CL_SUCCESS;
        program = clCreateProgramWithSource(context_, 1, &src, &length, &err);
        // Counts attempts, so failed builds are included.
        ++buildCount_;
        if (program && clBuildProgram(program, 1, &device_, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
            size_t logSize = 0;
            clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
            std::string log(logSize, '\0');
            if (logSize > 0)
                clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
            DebugLog("Error! MetalDevice::stateWithName() %s (%s) did not build on %s:\n%s", sourceName.c_str(),
                     options.c_str(), name_.c_str(), log.c_str());
            clReleaseProgram(program);
            program = nullptr;
        }
        programs_[key] = program;  // a failed build is not retried on this device
    }
    if (!program)
        return nullptr;
    cl_int err = CL_SUCCESS;
    // Creates the kernel once just to prove that the program contains it, since the name came from
    // a text scan. A failure then shows up here and not when an encoder is made.
    cl_kernel probe = clCreateKernel(program, name.c_str(), &err);
    if (!probe) {
        DebugLog("Error! MetalDevice::stateWithName() %s: no kernel %s (error %d)", sourceName.c_str(), name.c_str(),
                 err);
        return nullptr;
    }
    clReleaseKernel(probe);
    auto pipeline = std::make_shared<sMetalPipeline>();
    // The pipeline needs its own reference, because its destructor releases one and programs_
    // keeps another.
    clRetainProgram(program);
    pipeline->program = program;
    pipeline->name = name;
    return pipeline;
}

// Caches pipelines under the name followed by the constants, for example blur_3_1. A null result
// is not stored here; the failed build behind it is already remembered in programs_, so asking
// again does not compile again.
std::shared_ptr<sMetalPipeline> MetalDevice::kernelWithName(const std::string& name,
                                                            const std::vector<int32_t>& constants)
{
    std::string key = name;
    for (int32_t c : constants) {
        key += '_';
        key += std::to_string(c);
    }
    auto it = kernels_.find(key);
    if (it != kernels_.end())
        return it->second;
    auto pipeline = stateWithName(name, constants);
    if (pipeline)
        kernels_[key] = pipeline;
    return pipeline;
}

std::unique_ptr<MetalComputeEncoder> MetalDevice::makeComputeEncoder(const std::string& kernelName,
                                                                     const std::vector<int32_t>& constants)
{
    auto pipeline = kernelWithName(kernelName, constants);
    if (!pipeline)
        return nullptr;
    cl_int err = CL_SUCCESS;
    // OpenCL stores argument values in the kernel object, so each encoder gets a fresh one and
    // cannot disturb the arguments of another.
    cl_kernel kernel = clCreateKernel(pipeline->program, kernelName.c_str(), &err);
    if (!kernel) {
        DebugLog("Error! MetalDevice::makeComputeEncoder() %s on %s: error %d", kernelName.c_str(), name_.c_str(), err);
        return nullptr;
    }
    return std::make_unique<MetalComputeEncoder>(kernel, queue_);
}

// Enqueues the kernel and returns without waiting. The range is rounded up to whole groups, so 182
// x 728 runs as 192 x 736 work items, and a kernel has to skip positions beyond the real size
// itself.
bool MetalDevice::dispatchEncoder(MetalComputeEncoder& encoder, uint32_t width, uint32_t height)
{
    if (!encoder.ok())
        return false;
    size_t global[2] = {size_t{MetalThreadGroups(width)} * kGroupSize, size_t{MetalThreadGroups(height)} * kGroupSize};
    size_t local[2] = {kGroupSize, kGroupSize};
    // A device that cannot run 256 items in a group is given no local size and lets the driver
    // choose; the rounded range stays the same.
    bool groups = maxGroupSize_ >= kGroupSize * kGroupSize;
    cl_int err = clEnqueueNDRangeKernel(encoder.queue(), encoder.kernel(), 2, nullptr, global,
                                        groups ? local : nullptr, 0, nullptr, nullptr);
    if (err != CL_SUCCESS)
        DebugLog("Error! MetalDevice::dispatchEncoder() %u x %u on %s: error %d", width, height, name_.c_str(), err);
    return err == CL_SUCCESS;
}

// Flushes after the dispatch so that the work starts even when the caller does not wait. Without
// waitForIt, true means the work was submitted, not that it has finished.
bool MetalDevice::dispatchAndSync(MetalComputeEncoder& encoder, uint32_t width, uint32_t height, bool waitForIt)
{
    if (!dispatchEncoder(encoder, width, height))
        return false;
    MetalCommandBuffer buffer = createCommandBuffer();
    return buffer.commit() && (!waitForIt || buffer.waitUntilCompleted());
}

std::shared_ptr<MetalBuffer> MetalDevice::scratchBufferWithLength(size_t length)
{
    if (length == 0 || !isBound()) {
        DebugLog("Error! MetalDevice::scratchBufferWithLength() %zu bytes on %s refused", length, name_.c_str());
        return nullptr;
    }
    cl_int err = CL_SUCCESS;
    // The host may neither read nor map this buffer; it serves to pass data between kernels.
    cl_mem mem = clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_HOST_NO_ACCESS, length, nullptr, &err);
    if (err != CL_SUCCESS || mem == nullptr) {
        DebugLog("Error! MetalDevice::scratchBufferWithLength() %zu bytes on %s: error %d", length, name_.c_str(),
                 err);
        if (mem)
            clReleaseMemObject(mem);
        return nullptr;
    }
    return std::make_shared<MetalBuffer>(mem, length);
}

// Common path of the texture makers. With CL_MEM_USE_HOST_PTR in extra the image lives on the
// caller's memory, which must outlast the texture; otherwise bytes, when given, are copied in
// before the call returns.
std::shared_ptr<MetalTexture> MetalDevice::makeTexture(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                       unsigned usage, cl_mem_flags extra, const void* bytes,
                                                       size_t bytesPerRow)
{
    if (width == 0 || height == 0 || width > kMaxTextureSize || height > kMaxTextureSize) {
        DebugLog("Error! MetalDevice::makeTexture() refused size %u x %u", width, height);
        return nullptr;
    }
    if (!isBound())
        return nullptr;
    cl_mem_flags flags = extra;
    // A request for neither reading nor writing ends up as read-write, like a request for both.
    if ((usage & kMetalUsageReadWrite) == kMetalUsageRead)
        flags |= CL_MEM_READ_ONLY;
    else if ((usage & kMetalUsageReadWrite) == kMetalUsageWrite)
        flags |= CL_MEM_WRITE_ONLY;
    else
        flags |= CL_MEM_READ_WRITE;
    cl_image_format clFormat = ClFormat(format);
    cl_int err = CL_SUCCESS;
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    // In place: the image is the caller's rows, so nothing is copied now or when a kernel reads it.
    const bool inPlace = (extra & CL_MEM_USE_HOST_PTR) != 0;
    // OpenCL accepts a row pitch only along with a host pointer, so it stays 0 for the other
    // cases.
    if (inPlace)
        desc.image_row_pitch = bytesPerRow;
    // The cast is needed because the OpenCL call takes a non-const pointer.
    cl_mem mem = clCreateImage(context_, flags, &clFormat, &desc, inPlace ? const_cast<void*>(bytes) : nullptr, &err);
    if (!mem) {
        DebugLog("Error! MetalDevice::makeTexture() %u x %u on %s: error %d", width, height, name_.c_str(), err);
        return nullptr;
    }
    // The texture owns the image from here on, so the return after a failed upload releases it.
    auto texture = std::make_shared<MetalTexture>(mem, format, width, height);
    if (bytes && bytesPerRow != 0 && !inPlace) {
        size_t origin[3] = {0, 0, 0};
        size_t region[3] = {width, height, 1};
        // A blocking write, so the caller may reuse or free its rows as soon as this returns.
        err = clEnqueueWriteImage(queue_, mem, CL_TRUE, origin, region, bytesPerRow, 0, bytes, 0, nullptr, nullptr);
        if (err != CL_SUCCESS) {
            DebugLog("Error! MetalDevice::makeTexture() filling %u x %u: error %d", width, height, err);
            return nullptr;
        }
    }
    return texture;
}

// Allocates without filling: the contents are undefined until a kernel or an upload writes them.
std::shared_ptr<MetalTexture> MetalDevice::textureWithFormat(eMetalPixelFormat format, uint32_t width,
                                                             uint32_t height, unsigned usage)
{
    return makeTexture(format, width, height, usage, 0, nullptr, 0);
}

// Such a texture cannot be passed to readTexture(), syncTexture() or copyFromOutTexture(), since
// OpenCL refuses host reads and maps on it.
std::shared_ptr<MetalTexture> MetalDevice::gpuOnlyTextureWithFormat(eMetalPixelFormat format, uint32_t width,
                                                                    uint32_t height, unsigned usage)
{
    return makeTexture(format, width, height, usage, CL_MEM_HOST_NO_ACCESS, nullptr, 0);
}

std::shared_ptr<MetalTexture> MetalDevice::textureWithBytes(eMetalPixelFormat format, uint32_t width,
                                                            uint32_t height, unsigned usage, const void* bytes,
                                                            size_t bytesPerRow)
{
    return makeTexture(format, width, height, usage, 0, bytes, bytesPerRow);
}

// Created on first use, so a device that caches nothing has no cache object; its maximum count is
// 50.
MetalTextureCache& MetalDevice::ensureCache()
{
    if (!cache_)
        cache_ = MetalTextureCache::cacheWithMaxCount(50);
    return *cache_;
}

// Makes a new, unfilled texture each time and records it in the cache without looking for an
// existing one. bytes is passed along to the cache entry and is not uploaded.
std::shared_ptr<MetalTexture> MetalDevice::cacheTextureWithFormat(eMetalPixelFormat format, uint32_t width,
                                                                  uint32_t height, unsigned usage, const void* bytes,
                                                                  uint64_t imageId, uint32_t itemId,
                                                                  int32_t centerVal)
{
    auto texture = textureWithFormat(format, width, height, usage);
    if (texture)
        ensureCache().addItemWithTexture(texture, bytes, imageId, itemId, centerVal);
    return texture;
}

std::shared_ptr<MetalTexture> MetalDevice::cacheTextureWithBytes(eMetalPixelFormat format, uint32_t width,
                                                                 uint32_t height, unsigned usage, const void* bytes,
                                                                 size_t bytesPerRow, uint64_t imageId,
                                                                 uint32_t itemId, int32_t centerVal)
{
    MetalTextureCache& cache = ensureCache();
    // An image id of 0 skips the lookup, so its texture is uploaded anew on each call.
    if (imageId != 0) {
        if (auto hit = cache.findItemWithId(imageId, itemId, centerVal))
            return hit;
    }
    auto texture = textureWithBytes(format, width, height, usage, bytes, bytesPerRow);
    if (texture)
        cache.addItemWithTexture(texture, bytes, imageId, itemId, centerVal);
    return texture;
}

// Tests cache_ first, so that asking does not create the cache.
bool MetalDevice::isCached(uint64_t imageId, uint32_t itemId, int32_t centerVal)
{
    return cache_ && cache_->findItemWithId(imageId, itemId, centerVal) != nullptr;
}

// The base formats need no query, because initWithDevice() rejects a device that lacks one of
// them.
bool MetalDevice::supportsFormat(eMetalPixelFormat format) const
{
    for (eMetalPixelFormat base : kAllFormats)
        if (base == format)
            return true;
    // Treats the single format as a range of one.
    return isBound() && SupportsFormats(context_, &format, &format + 1);
}

// Wraps the caller's memory without taking ownership, so it must stay valid for the life of the
// texture. After a kernel has written to the texture, syncTexture() has to run before the host
// reads that memory.
std::shared_ptr<MetalTexture> MetalDevice::textureOnMemory(eMetalPixelFormat format, uint32_t width, uint32_t height,
                                                           unsigned usage, void* bytes, size_t bytesPerRow)
{
    // A row of 100 RGBA16Uint texels needs at least 800 bytes; a shorter pitch would make rows
    // overlap.
    if (bytes == nullptr || bytesPerRow < size_t(width) * MetalBytesPerTexel(format))
        return nullptr;
    return makeTexture(format, width, height, usage, CL_MEM_USE_HOST_PTR, bytes, bytesPerRow);
}

bool MetalDevice::syncTexture(const MetalTexture& texture)
{
    // Mapping an image made on host memory makes the device's writes visible there.
    size_t origin[3] = {0, 0, 0};
    size_t region[3] = {texture.width(), texture.height(), 1};
    size_t rowPitch = 0;
    cl_int err = CL_SUCCESS;
    void* p = clEnqueueMapImage(queue_, texture.mem(), CL_TRUE, CL_MAP_READ, origin, region, &rowPitch, nullptr, 0,
                                nullptr, nullptr, &err);
    if (p == nullptr || err != CL_SUCCESS) {
        DebugLog("Error! MetalDevice::syncTexture() %u x %u: error %d", texture.width(), texture.height(), err);
        return false;
    }
    err = clEnqueueUnmapMemObject(queue_, texture.mem(), p, 0, nullptr, nullptr);
    // The unmap is only queued by the call above; finishing the queue makes sure it is done before
    // the caller touches the memory.
    return err == CL_SUCCESS && clFinish(queue_) == CL_SUCCESS;
}

// Blocking read of the whole texture. The caller's memory must hold height rows of bytesPerRow
// bytes.
bool MetalDevice::readTexture(const MetalTexture& texture, void* bytes, size_t bytesPerRow)
{
    size_t origin[3] = {0, 0, 0};
    size_t region[3] = {texture.width(), texture.height(), 1};
    cl_int err = clEnqueueReadImage(queue_, texture.mem(), CL_TRUE, origin, region, bytesPerRow, 0, bytes, 0,
                                    nullptr, nullptr);
    if (err != CL_SUCCESS)
        DebugLog("Error! MetalDevice::readTexture() %u x %u: error %d", texture.width(), texture.height(), err);
    return err == CL_SUCCESS;
}

bool MetalDevice::copyFromOutTexture(const MetalTexture& texture, uint16_t* buffer, const double crop[4])
{
    const double width = std::round(crop[2]);
    // Packs the rows tightly, with the rounded crop width as stride. A width that is not positive
    // becomes 0 here and is refused by the other overload.
    return copyFromOutTexture(texture, buffer, crop, width > 0 ? static_cast<size_t>(width) : 0);
}

// Copies a crop measured in samples out of a texture that holds four samples per texel. buffer
// must have room for the crop's height in rows of bufferStride samples, and samples between the
// crop width and the stride are left untouched.
bool MetalDevice::copyFromOutTexture(const MetalTexture& texture, uint16_t* buffer, const double crop[4],
                                     size_t bufferStride)
{
    const double x = std::floor(crop[0]), y = std::floor(crop[1]);
    const double w = std::round(crop[2]), h = std::round(crop[3]);
    // Written as negated comparisons so that a NaN in the crop is refused too; after this test the
    // conversions to size_t are in range.
    if (!buffer || texture.format() != eMetalPixelFormat::kRGBA16Uint || !(x >= 0) || !(y >= 0) || !(w > 0) ||
        !(h > 0) || x + w > 4.0 * texture.width() || y + h > texture.height() || double(bufferStride) < w) {
        DebugLog("Error! MetalDevice::copyFromOutTexture() crop %g,%g %gx%g outside the %u x %u texture", crop[0],
                 crop[1], crop[2], crop[3], texture.width(), texture.height());
        return false;
    }
    const size_t sx = size_t(x), sy = size_t(y), sw = size_t(w), sh = size_t(h);
    // Maps the whole texels that enclose the crop. With x = 37 and w = 728 that is texel 9 up to
    // but not including 192, or 183 texels.
    const size_t firstTexel = sx / 4, endTexel = (sx + sw + 3) / 4;
    size_t origin[3] = {firstTexel, sy, 0};
    size_t region[3] = {endTexel - firstTexel, sh, 1};
    // Mapped, the texels are copied once, straight into the buffer (on a device that shares host
    // memory the map copies nothing); the buffer is written only once the map has worked.
    size_t rowPitch = 0;
    cl_int err = CL_SUCCESS;
    void* mapped = clEnqueueMapImage(queue_, texture.mem(), CL_TRUE, CL_MAP_READ, origin, region, &rowPitch, nullptr,
                                     0, nullptr, nullptr, &err);
    if (!mapped || err != CL_SUCCESS) {
        DebugLog("Error! MetalDevice::copyFromOutTexture() map: error %d", err);
        return false;
    }
    // The mapping starts at a texel border, so the samples before the crop are skipped: 37 - 9 * 4
    // = 1 sample, or 2 bytes.
    const uint8_t* rows = static_cast<const uint8_t*>(mapped) + (sx - firstTexel * 4) * 2;
    // Source and destination have separate strides, as the driver chooses the pitch of the mapped
    // rows.
    for (size_t row = 0; row < sh; ++row)
        memcpy(buffer + row * bufferStride, rows + row * rowPitch, sw * 2);
    // The buffer holds the crop now: a failed unmap is logged but does not undo the copy.
    err = clEnqueueUnmapMemObject(queue_, texture.mem(), mapped, 0, nullptr, nullptr);
    if (err == CL_SUCCESS)
        err = clFinish(queue_);
    if (err != CL_SUCCESS)
        DebugLog("Error! MetalDevice::copyFromOutTexture() unmap: error %d", err);
    return true;
}

// Puts rows of single samples into RGBA texels, by one of three ways: in place, by a direct
// upload, or by an upload of padded rows. For the in-place way the samples must stay valid and
// unchanged until the kernels reading them have finished.
std::shared_ptr<MetalTexture> MetalDevice::textureWithSamples(const uint16_t* samples, uint32_t width,
                                                              uint32_t height, size_t stride, unsigned usage)
{
    if (!samples || width == 0 || height == 0 || stride < width) {
        DebugLog("Error! MetalDevice::textureWithSamples() %u x %u samples at stride %zu refused", width, height,
                 stride);
        return nullptr;
    }
    // Rounded up, so 730 samples take 183 texels.
    const uint32_t texels = (width + 3) / 4;
    // Rows of whole texels, whole texels apart, that no kernel writes: the texture reads them in
    // place (no upload copy on a device that shares host memory; a discrete one copies them in).
    if (width % 4 == 0 && stride % 4 == 0 && usage == kMetalUsageRead)
        return makeTexture(eMetalPixelFormat::kRGBA16Uint, texels, height, usage, CL_MEM_USE_HOST_PTR, samples,
                           stride * 2);
    // Whole texels, but with a stride that is not a multiple of four or a usage other than read:
    // the rows are uploaded as they are.
    if (width % 4 == 0)
        return textureWithBytes(eMetalPixelFormat::kRGBA16Uint, texels, height, usage, samples, stride * 2);
    // Whole texels only: each row is widened by repeats of its last sample.
    const size_t padded = size_t{texels} * 4;
    // makeTexture() would refuse this height as well, but only after the padded copy had been
    // allocated and filled.
    if (height > kMaxTextureSize) {
        DebugLog("Error! MetalDevice::textureWithSamples() refused size %u x %u", texels, height);
        return nullptr;
    }
    std::vector<uint16_t> rows(padded * height);
    for (size_t row = 0; row < height; ++row) {
        const uint16_t* in = samples + row * stride;
        uint16_t* out = rows.data() + row * padded;
        memcpy(out, in, size_t{width} * 2);
        // For a width of 730, samples 730 and 731 repeat sample 729, so a kernel reading the last
        // texel meets edge values and not zeros.
        for (size_t i = width; i < padded; ++i)
            out[i] = in[width - 1];
    }
    return textureWithBytes(eMetalPixelFormat::kRGBA16Uint, texels, height, usage, rows.data(), padded * 2);
}

// Carries one job from the caller's samples to the caller's buffer: input texture, optional
// pre-pass, main kernel, copy of the crop. It waits for the device, which it must, since the input
// texture may lie directly on job.src.
bool MetalDevice::runSampleKernel(const sMetalSampleJob& job)
{
    auto start = std::chrono::steady_clock::now();
    if (!isBound() || !job.src || !job.dst || !job.block || job.width == 0 || job.height == 0 ||
        job.srcStride < job.width) {
        DebugLog("Error! MetalDevice::runSampleKernel() %s on %s: bad input %u x %u at stride %zu",
                 job.kernel.c_str(), name_.c_str(), job.width, job.height, job.srcStride);
        return false;
    }
    auto input = textureWithSamples(job.src, job.width, job.height, job.srcStride, kMetalUsageRead);
    if (!input)
        return false;
    // Takes the size of the input texture, so it has the same rounding up to whole texels.
    auto output = textureWithFormat(eMetalPixelFormat::kRGBA16Uint, input->width(), input->height(),
                                    kMetalUsageWrite);
    if (!output)
        return false;
    auto encoder = makeComputeEncoder(job.kernel, job.constants);
    if (!encoder)
        return false;  // logged where the pipeline failed
    // The kernels get the width in samples, because the texture width no longer tells how many
    // samples of the last texel are real.
    const cl_int width = cl_int(job.width), height = cl_int(job.height);
    std::shared_ptr<MetalBuffer> scratch;
    std::unique_ptr<MetalComputeEncoder> prePass;
    if (!job.prePass.empty()) {
        // Both kernels are built with the same constants, so they share one program when they come
        // from the same source.
        prePass = makeComputeEncoder(job.prePass, job.constants);
        if (!prePass)
            return false;
        scratch = scratchBufferWithLength(job.scratchBytes);
        if (!scratch)
            return false;
        // Argument 2 is the scratch buffer for the pre-pass but the output texture for the main
        // kernel, which finds the scratch at 5. The results are not tested because a failed
        // argument makes the dispatch fail.
        prePass->setBytes(0, job.block, job.blockSize);
        prePass->setTexture(1, *input);
        prePass->setBuffer(2, *scratch);
        prePass->setValue(3, width);
        prePass->setValue(4, height);
        encoder->setBuffer(5, *scratch);
    }
    encoder->setBytes(0, job.block, job.blockSize);
    encoder->setTexture(1, *input);
    encoder->setTexture(2, *output);
    encoder->setValue(3, width);
    encoder->setValue(4, height);
    // The queue runs in order: the kernel starts once the pre-pass has filled the scratch.
    const uint32_t preTexels = std::max<uint32_t>(job.prePassTexelsPerThread, 1);
    // Rounds up so that a partial block still gets a thread: 183 texels at 4 per thread make 46.
    // The maximum above turns a setting of 0 into 1.
    if (prePass && !dispatchEncoder(*prePass, (input->width() + preTexels - 1) / preTexels, job.height))
        return false;
    // One thread per texel, or per block of texels.
    const uint32_t rows = std::max<uint32_t>(job.rowsPerThread, 1);
    const uint32_t texels = std::max<uint32_t>(job.texelsPerThread, 1);
    if (!dispatchAndSync(*encoder, (input->width() + texels - 1) / texels, (job.height + rows - 1) / rows, true)) {
        // The pre-pass may still read the caller's rows: it ends before they are given back.
        if (prePass)
            createCommandBuffer().waitUntilCompleted();
        return false;
    }
    // Checked before the copy-back, which writes the destination only once it can complete.
    const double w = std::round(job.crop[2]), h = std::round(job.crop[3]);
    // The limits are the job's own width and height in samples, so a crop cannot reach into the
    // padding of the last texel.
    if (!(w > 0) || !(h > 0) || !(job.crop[0] >= 0) || !(job.crop[1] >= 0) || job.crop[0] + w > job.width ||
        job.crop[1] + h > job.height || double(job.dstStride) < w) {
        DebugLog("Error! MetalDevice::runSampleKernel() crop %g,%g %gx%g of %u x %u at stride %zu refused",
                 job.crop[0], job.crop[1], w, h, job.width, job.height, job.dstStride);
        return false;
    }
    // Passes the rounded size on, so both functions judge the same crop.
    const double from[4] = {job.crop[0], job.crop[1], w, h};
    if (!copyFromOutTexture(*output, job.dst, from, job.dstStride))
        return false;
    if (IsDebugKeySet("logmetal")) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A megapixel is counted as 1024 * 1024 samples, and the time includes uploads, any kernel
        // build and the copy back.
        DebugLog("%s: %s duration %f mpix/s: %f", name_.c_str(), job.label, seconds,
                 seconds > 0 ? double(job.width) * job.height / (seconds * 1024 * 1024) : 0.0);
    }
    return true;
}

// Pool.

MetalDeviceLease::MetalDeviceLease(MetalDeviceLease&& other) noexcept
    : pool_(other.pool_), device_(std::move(other.device_))
{
    // The emptied lease has no pool left, so releasing it later does not signal a device that now
    // belongs to the new lease.
    other.pool_ = nullptr;
}

MetalDeviceLease& MetalDeviceLease::operator=(MetalDeviceLease&& other) noexcept
{
    if (this != &other) {
        // The device held so far goes back to its pool before the new one is taken over.
        release();
        pool_ = other.pool_;
        device_ = std::move(other.device_);
        other.pool_ = nullptr;
    }
    return *this;
}

// The device is signalled while the lease still holds it, then both members are cleared, so a
// second call does nothing. The pool has to outlive its leases.
void MetalDeviceLease::release()
{
    if (device_ && pool_)
        pool_->signalAvailable(*device_);
    device_.reset();
    pool_ = nullptr;
}

// A fixed seed gives the same frame on each run, so devices are compared on equal work. The
// generator yields 32 bits, and the division leaves 0 to 32, so the samples lie between 4000 and
// 4032.
std::vector<uint16_t> MetalDevicePool::benchmarkInput()
{
    std::vector<uint16_t> input(640000);
    std::mt19937 random(12345);
    for (uint16_t& v : input)
        v = static_cast<uint16_t>(4000 + random() / 131072000u);
    return input;
}

// Scores the devices one after another, marks each as available and remembers the best as
// preferred_. On equal scores the earlier device stays.
MetalDevicePool::MetalDevicePool(std::vector<std::shared_ptr<MetalDevice>> devices, bool runBenchmark)
    : devices_(std::move(devices))
{
    std::vector<uint16_t> input;
    if (runBenchmark && !devices_.empty())
        input = benchmarkInput();
    // Below any score, so even a device that scores 0 can become the preferred one.
    double best = -1.0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (runBenchmark)
            devices_[i]->calculateBenchMark(input.data());
        devices_[i]->available_.store(true);
        if (devices_[i]->benchScore() > best) {
            best = devices_[i]->benchScore();
            preferred_ = static_cast<int>(i);
        }
    }
}

// Blocks until a device is free and returns it as a lease. An empty pool gives an empty lease at
// once, because waiting would never end.
MetalDeviceLease MetalDevicePool::availableInstance(bool preferred)
{
    if (devices_.empty())
        return {};
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<MetalDevice> chosen;
    if (preferred) {
        chosen = devices_[static_cast<size_t>(preferred_)];
        // Waits for the best device even while others are idle.
        freed_.wait(lock, [&] { return chosen->available_.load(); });
    } else {
        // Takes the highest score among the free devices. The search runs again after each wake-up
        // and leaves chosen null, and so keeps waiting, while none is free.
        freed_.wait(lock, [&] {
            double best = -1.0;
            for (const auto& device : devices_) {
                if (device->available_.load() && device->benchScore() > best) {
                    best = device->benchScore();
                    chosen = device;
                }
            }
            return chosen != nullptr;
        });
    }
    // Cleared while the lock is still held, so two callers cannot be given the same device.
    chosen->available_.store(false);
    return MetalDeviceLease(this, chosen);
}

void MetalDevicePool::signalAvailable(MetalDevice& device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a waiting thread cannot test the flag and then miss the
        // notification that follows.
        device.available_.store(true);
    }
    // Wakes all waiters, because they may want different devices; a single wake-up could reach one
    // that waits for another device and be lost.
    freed_.notify_all();
}

namespace {

// Collects the devices of all platforms that initWithDevice() accepts. Finding none is not an
// error: the pool is then empty and isSupported() returns false.
MetalDevicePool* BuildSharedPool()
{
    std::vector<std::shared_ptr<MetalDevice>> devices;
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) {
        DebugLog("MetalDevice: no OpenCL platform, GPU processing is off");
        return new MetalDevicePool({}, false);
    }
    std::vector<cl_platform_id> platforms(platformCount);
    clGetPlatformIDs(platformCount, platforms.data(), nullptr);
    for (cl_platform_id platform : platforms) {
        cl_uint count = 0;
        // A platform without devices reports an error or a count of 0; it is skipped and the
        // others are still tried.
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS || count == 0)
            continue;
        std::vector<cl_device_id> ids(count);
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr);
        for (cl_device_id id : ids)
            if (auto device = MetalDevice::initWithDevice(id))
                devices.push_back(std::move(device));
    }
    if (devices.empty())
        DebugLog("MetalDevice: no usable OpenCL device, GPU processing is off");
    // Runs the benchmark on each device, so the first use of the shared pool takes correspondingly
    // long.
    return new MetalDevicePool(std::move(devices), true);
}

}  // namespace

// The first call builds the pool while other threads wait for the static to be ready. The noise
// reduction function must be in denoiseSlot() by then; otherwise all devices score 0 and the first
// in the list becomes the preferred one.
MetalDevicePool& MetalDevice::sharedPool()
{
    // Built once and kept until exit, like the devices' queues that other threads may hold.
    static MetalDevicePool* pool = BuildSharedPool();
    return *pool;
}

// The first call builds the shared pool, benchmark included; the answer is then kept for the rest
// of the run.
bool MetalDevice::isSupported()
{
    static const bool supported = sharedPool().size() > 0;
    return supported;
}
