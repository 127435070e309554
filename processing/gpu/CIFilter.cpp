/*
 * Stores filter parameters, loads kernel texts, keeps the table of named filter factories and
 * computes the weight tables for resampling kernels. A kernel text travels from a checked name
 * through a bounded file read, and deciphering where needed, to Kernel::kernelsWithString(). The
 * key and folder are process-wide settings and the registry is a process-wide table, each behind
 * its own mutex. Those mutexes are not recursive, so a function must release its lock before
 * calling another that takes the same one.
 */
#include "processing/gpu/CIFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "platform/paths/Paths.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cimg {

void Filter::setValue(const std::string& key, Value value)
{
    values_[key] = std::move(value);
}

Value Filter::valueForKey(const std::string& key) const
{
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

// rfind() from position 0 can only match at the start, so this is a prefix test. The map is
// ordered, so the keys come out sorted. A key set to an empty Value is still listed, although
// valueForKey() returns the same for it as for an unset key.
std::vector<std::string> Filter::inputKeys() const
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_)
        if (key.rfind("input", 0) == 0)
            keys.push_back(key);
    return keys;
}

namespace {

struct sLoaderSettings {
    std::mutex mutex;
    std::optional<std::array<uint8_t, 16>> key;
    // While this is empty, kernelFolder() answers with the default folder.
    std::string folder;
};

sLoaderSettings& LoaderSettings()
{
    static sLoaderSettings settings;
    return settings;
}

bool IsPlainName(const std::string& name)
{
    // Refusing a leading dot rules out "." and ".." as well as hidden files; dots further in are
    // harmless because a slash is refused below.
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    // The cast matters: isalnum() is undefined for negative values, which bytes above 127 are
    // where char is signed.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Reads a text of the kernels folder, bounded; nothing for a name that is not a plain file
// name or a file that resolves outside the folder.
std::optional<std::vector<uint8_t>> ReadKernelFile(const std::string& name, const char* extension)
{
    if (!IsPlainName(name)) {
        DebugLog("Error! cimg::Filter kernel name \"%s\" refused", name.c_str());
        return std::nullopt;
    }
    std::string folder = Filter::kernelFolder();
    char resolvedFolder[PATH_MAX];
    char resolvedFile[PATH_MAX];
    std::string path = folder + "/" + name + "." + extension;
    // realpath() follows links and fails for a missing file. That case returns without a log line,
    // so crlWithFallback() can move on quietly to the plain text.
    if (!realpath(folder.c_str(), resolvedFolder) || !realpath(path.c_str(), resolvedFile))
        return std::nullopt;
    // The closing slash makes the prefix test stop at a folder boundary: without it
    // "/res/kernels2/a.crk" would pass as lying inside "/res/kernels".
    std::string inside = std::string(resolvedFolder) + "/";
    if (std::string(resolvedFile).rfind(inside, 0) != 0) {
        DebugLog("Error! cimg::Filter kernel %s lies outside the kernels folder", name.c_str());
        return std::nullopt;
    }
    int fd = open(resolvedFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::vector<uint8_t> bytes;
    // The size and type are asked of the open descriptor, so they describe the very file that is
    // read below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) <= Filter::kMaxKernelTextSize) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // read() may deliver less than asked for, hence the loop. If the file ends early, the
        // buffer is trimmed to what arrived.
        while (done < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    } else {
        DebugLog("Error! cimg::Filter kernel %s.%s is not a file of at most %zu bytes", name.c_str(), extension,
                 Filter::kMaxKernelTextSize);
        close(fd);
        return std::nullopt;
    }
    close(fd);
    return bytes;
}

}  // namespace

void Filter::setKernelKey(const std::optional<std::array<uint8_t, 16>>& key)
{
    std::lock_guard<std::mutex> lock(LoaderSettings().mutex);
    LoaderSettings().key = key;
}

std::string Filter::kernelFolder()
{
    std::lock_guard<std::mutex> lock(LoaderSettings().mutex);
    if (!LoaderSettings().folder.empty())
        return LoaderSettings().folder;
    return Paths::ResourcesFolder() + "/kernels";
}

void Filter::setKernelFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(LoaderSettings().mutex);
    LoaderSettings().folder = folder;
}

std::vector<std::shared_ptr<Kernel>> Filter::crl(const std::string& name)
{
    std::optional<std::array<uint8_t, 16>> key;
    {
        // The key is copied and the lock dropped at once, because ReadKernelFile() calls
        // kernelFolder(), which locks the same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(LoaderSettings().mutex);
        key = LoaderSettings().key;
    }
    if (!key)
        return {};
    auto bytes = ReadKernelFile(name, "crk");
    if (!bytes)
        return {};
    // Deciphered in one piece; a wrong key or a damaged text fails its padding check.
    CStreamFactoryMac cipher;
    auto plain = cipher.Cipher(false, CDataBlock(std::move(*bytes)), key->data());
    if (!plain) {
        DebugLog("Error! cimg::Filter::crl() %s.crk does not decipher", name.c_str());
        return {};
    }
    std::string text(plain->GetBytes().begin(), plain->GetBytes().end());
    return Kernel::kernelsWithString(text);
}

std::vector<std::shared_ptr<Kernel>> Filter::crlWithFallback(const std::string& enciphered, const std::string& plain)
{
    // An empty result of any cause leads to the plain text: no key, no file, a failed decipher or
    // a text without kernels.
    auto kernels = crl(enciphered);
    if (!kernels.empty())
        return kernels;
    auto bytes = ReadKernelFile(plain, "cikernel");
    if (!bytes)
        return {};
    return Kernel::kernelsWithString(std::string(bytes->begin(), bytes->end()));
}

// Registry.

namespace {

struct sRegistry {
    std::mutex mutex;
    struct sEntry {
        std::string displayName;
        FilterRegistry::Factory factory;
        std::vector<std::string> categories;
    };
    std::map<std::string, sEntry> filters;
};

sRegistry& Registry()
{
    // Built on the first call, so filters can register from static initialisers of other source
    // files whatever order those run in.
    static sRegistry registry;
    return registry;
}

}  // namespace

void FilterRegistry::registerFilter(const std::string& name, const std::string& displayName, Factory factory,
                                    std::vector<std::string> categories)
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    // Assigning the whole entry means a second registration leaves nothing of the first, its
    // categories included.
    Registry().filters[name] = {displayName, std::move(factory), std::move(categories)};
}

std::shared_ptr<Filter> FilterRegistry::filterWithName(const std::string& name)
{
    Factory factory;
    {
        // The factory is copied out and called after the lock is released, so a factory may itself
        // use the registry.
        std::lock_guard<std::mutex> lock(Registry().mutex);
        auto it = Registry().filters.find(name);
        if (it == Registry().filters.end())
            return nullptr;
        factory = it->second.factory;
    }
    return factory ? factory() : nullptr;
}

std::string FilterRegistry::displayName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    auto it = Registry().filters.find(name);
    // An empty string can mean an unknown name or one registered without a display name.
    return it == Registry().filters.end() ? std::string() : it->second.displayName;
}

std::vector<std::string> FilterRegistry::categories(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    auto it = Registry().filters.find(name);
    return it == Registry().filters.end() ? std::vector<std::string>() : it->second.categories;
}

std::vector<std::string> FilterRegistry::filterNames()
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    std::vector<std::string> names;
    for (const auto& [name, entry] : Registry().filters)
        names.push_back(name);
    return names;
}

// Weight samplers.

std::vector<float> ResamplingWeights(int kind)
{
    const float pi = static_cast<float>(M_PI);
    // Weight of a tap at distance x from the sample point. Kind 0 is a piecewise cubic reaching 2
    // taps each way: 1 at distance 0, 0.625 at 0.5, 0 at 1 and -0.125 at 1.5. Another kind n is a
    // windowed sinc that ends at distance n.
    auto weight = [&](float x) -> float {
        float c = std::fabs(x);
        if (kind == 0) {
            if (c < 1)
                return c * c * c - 2 * c * c + 1;
            if (c < 2)
                return -c * c * c + 5 * c * c - 8 * c + 4;
            return 0;
        }
        float n = static_cast<float>(kind);
        // The formula below is 0 / 0 at distance 0, where its limit is 1.
        if (c < 0.000001f)
            return 1;
        if (c > n)
            return 0;
        return n * std::sin(pi * c) * std::sin(pi * c / n) / ((pi * c) * (pi * c));
    };
    std::vector<float> table(512 * 8);
    for (int i = 0; i < 512; ++i) {
        float p = (static_cast<float>(i) + 0.5f) / 512.0f;
        float sum = 0;
        for (int j = 0; j < 8; ++j) {
            // Tap j lies at j + p - 4, so taps 3 and 4 enclose the sample point. In column 0, p is
            // about 0.001 and tap 4 carries nearly all the weight. The cubic fills only taps 2 to
            // 5, Lanczos 3 taps 1 to 6 and Lanczos 4 all eight.
            table[size_t(i * 8 + j)] = weight(static_cast<float>(j) + p - 4.0f);
            sum += table[size_t(i * 8 + j)];
        }
        // A cut-off sinc does not add up to exactly 1; without this division flat areas would
        // change brightness slightly from phase to phase.
        for (int j = 0; j < 8; ++j)
            table[size_t(i * 8 + j)] /= sum;
    }
    return table;
}

namespace {

Sampler* MakeWeightSampler(int kind)
{
    std::vector<float> table = ResamplingWeights(kind);
    std::vector<float> bitmap(512 * 2 * 4);
    // Packs four taps into the channels of one pixel. Tap 5 of column 3 goes to 1 * 2048 + 3 * 4 +
    // 1 = 2061, the green channel of the second row.
    for (int i = 0; i < 512; ++i)
        for (int j = 0; j < 8; ++j)
            bitmap[size_t((j / 4) * 512 * 4 + i * 4 + j % 4)] = table[size_t(i * 8 + j)];
    // The null colour space is essential: a conversion would treat taps 3 and 7 as alpha and alter
    // the weights.
    Image image = Image::FromBitmap(bitmap.data(), 8192, 512, 2, ePixelFormat::kRGBAf, nullptr);
    return new Sampler(image, eFilterMode::kNearest, eWrapMode::kClamp);
}

}  // namespace

const Sampler& CubicWeightSampler()
{
    // Built once on first use and never deleted, so the reference stays valid until the process
    // ends.
    static const Sampler* sampler = MakeWeightSampler(0);
    return *sampler;
}

const Sampler& Lanczos3WeightSampler()
{
    static const Sampler* sampler = MakeWeightSampler(3);
    return *sampler;
}

const Sampler& Lanczos4WeightSampler()
{
    static const Sampler* sampler = MakeWeightSampler(4);
    return *sampler;
}

}  // namespace cimg
