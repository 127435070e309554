/*
 * Demosaics a Bayer mosaic on the GPU by turning one request into an ordered table of compute
 * passes and running that table on a leased device. Interpolate checks the request, derives the
 * thresholds and holds the lease; RunPasses creates the textures, encodes the table, waits for the
 * GPU and brings the result back. The table is built without a device, and two texture pairs swap
 * their read and write members as it grows, so adding, removing or moving a pass that binds a pair
 * changes what later passes read. Errors inside the run travel as exceptions and become a false
 * return, which tells the caller to use its CPU path.
 */
#include "processing/demosaic_interp/MetalInterpolate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/IIRFilter.h"
#include "processing/demosaic_interp/MetalInterpolatePrivate.h"
#include "processing/gpu/MetalDevice.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

using Tex = eMetalInterpTexture;

/// Appends values to a parameter block in their memory layout.
class BlockWriter {
public:
    // Copies the value's bytes as they lie in host memory and inserts no alignment gap, so the
    // order and the types of the calls have to reproduce the kernel's parameter struct exactly. An
    // int passed where the struct has a short would shift whatever follows it. T has to be
    // trivially copyable.
    template <typename T>
    BlockWriter& add(T v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes_.insert(bytes_.end(), p, p + sizeof(T));
        return *this;
    }
    // The position in the list becomes the index into the kernel's v[] array: ints({0, 0, W, H})
    // makes 16 bytes, and the kernel finds W at v[2] and H at v[3].
    BlockWriter& ints(std::initializer_list<int32_t> values)
    {
        for (int32_t v : values)
            add(v);
        return *this;
    }
    /// Pads to a multiple of four bytes, as the kernels' structures are laid out.
    std::vector<uint8_t> done()
    {
        // Matters for a block that ends in a single 16-bit value: eight ints and the dark level
        // make 34 bytes, padded to 36, the size of the kernel struct with its trailing pad member.
        // Two 16-bit floors after four ints already make 20 bytes and get nothing added.
        while (bytes_.size() % 4 != 0)
            bytes_.push_back(0);
        // Returns a copy, so the block stays valid after the temporary writer of a chained
        // expression is gone.
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

/// A ping-pong pair: binding it gives (read member, write member) and swaps.
struct sPair {
    // While the counter is even, first is read and second is written; while it is odd, the roles
    // are exchanged.
    Tex first, second;
    // Number of bindings so far. Only its parity selects the member, and it must advance once for
    // each pass that reads and writes the pair.
    int counter = 0;
    // The member the next binding will read. A pass that only fills the pair writes to cur()
    // without binding, so the data is already where the next reader looks; a pass that only reads
    // uses cur() and leaves the roles alone.
    Tex cur() const { return counter % 2 == 0 ? first : second; }
    void bind(std::vector<Tex>& textures)
    {
        // The read member goes in before the write member because the kernels declare their source
        // argument ahead of their destination. With A at counter 0 this appends kA0, kA1, and
        // cur() becomes kA1 afterwards.
        textures.push_back(cur());
        textures.push_back(counter % 2 == 0 ? second : first);
        ++counter;
    }
};

int32_t RoundHalfAway(double v) { return int32_t(v < 0 ? v - 0.5 : v + 0.5); }

// Builds the parameter block shared by the row and column filter kernels: eight floats for the
// second-order filter, sixteen for the fourth-order one, then six ints. The kernels convert the
// coefficients to 12-bit fixed point themselves, so plain floats go in here.
std::vector<uint8_t> FilterBlock(int32_t fourthSet, int32_t W, int32_t H)
{
    BlockWriter w;
    // The second-order set is the same in each block; just the fourth-order set follows the filter
    // strength. The kernel takes exactly the first eight floats for this set, so a different count
    // would move the sections behind it.
    for (float c : GetIIRCoefficients(14))
        w.add(c);
    // Read by the kernel as two second-order sections of eight floats each. Forward sweeps run
    // them in this order, backward sweeps in reverse.
    for (float c : CopyIIRCoefficientSet(fourthSet))
        w.add(c);
    // The line filter takes the image size from the third and fourth of these ints, which bound
    // both the number of lines and the samples per line.
    w.ints({0, 0, W, H, W, H});
    return w.done();
}

}  // namespace

// A texel carries four 16-bit samples while a pixel needs three, so rows are packed tightly and
// rounded up. Width 4 gives 15 / 4 = 3 texels, an exact fit; width 5 gives 18 / 4 = 4 texels,
// whose 16 samples hold 15 of picture and one zero.
uint32_t MetalInterpolateOutTexels(const CXRect& clip)
{
    // Widened before subtracting so that extreme coordinates cannot overflow.
    const int64_t w = int64_t(clip.right) - clip.left;
    // An empty or inverted rectangle yields 0 instead of a huge unsigned count.
    return w <= 0 ? 0 : uint32_t((3 * w + 3) / 4);
}

// The results are lower bounds for the limits under which a direction counts as smooth: floor1 for
// the gradients of the high-pass, floor2 for those of the mosaic. A smaller scale raises them and
// so lets more directions take part in the averages.
void MetalInterpolateFloors(double thresholdScale, int16_t& floor1, int16_t& floor2)
{
    // Scale 0 takes the base values and keeps the divisions below from dividing by zero.
    if (thresholdScale == 0) {
        floor1 = 50;
        floor2 = 400;
        return;
    }
    // Scale 0.5 gives 100 and 800. Scale 2 gives 25, raised to 32, and 200: just the first floor
    // has a minimum. Both are limited to 16 bits because the kernels receive them as shorts.
    floor1 = int16_t(std::clamp(std::max(32, RoundHalfAway(50 / thresholdScale)), -32768, 32767));
    floor2 = int16_t(std::clamp(RoundHalfAway(400 / thresholdScale), -32768, 32767));
}

// The order of the vector is the order of execution, and later passes depend on what earlier ones
// wrote. The width must be a multiple of 4, as W / 4 texels have to cover a row of the packed
// textures. No device is touched, so equal setups give equal tables.
std::vector<sMetalInterpPass> MetalInterpolatePasses(const sMetalInterpSetup& s)
{
    // The sizes are signed because the kernels read ints. Several blocks hold the image size less
    // a margin, and the kernel adds the same margin back (W - 2 here, + 2 there) to cover the
    // whole image, so a margin must be changed on both sides together.
    const int32_t W = int32_t(s.width), H = int32_t(s.height);
    // Both pairs start at counter 0, so their first members are filled first.
    sPair A{Tex::kA0, Tex::kA1}, B{Tex::kB0, Tex::kB1};
    std::vector<sMetalInterpPass> passes;
    // The reference points into the vector and is invalidated when the next push_back reallocates.
    // Callers therefore finish a pass's texture list before they add another pass.
    auto pass = [&](const char* kernel, std::vector<uint8_t> block, uint32_t gw, uint32_t gh) -> sMetalInterpPass& {
        passes.push_back({kernel, {}, std::move(block), gw, gh});
        return passes.back();
    };
    const uint32_t w = s.width, h = s.height;
    // White balance, which writes the T1 that later passes read. The shift goes ahead of the three
    // gains, matching v[4] to v[7]; even rows alternate red and green gains, odd rows green and
    // blue, so the mosaic must start on a red site. With gain 8192 and shift 12 a sample of 1000
    // becomes 2000, and a sample of 0 is raised to 1. Four samples share a texel, so threads
    // beyond column W / 4 return at once.
    pass("interpolatePassNeutral",
         BlockWriter()
             .ints({0, 0, W, H, s.multipliers[3], s.multipliers[0], s.multipliers[1], s.multipliers[2]})
             .done(),
         w, h)
        .textures = {Tex::kIn, Tex::kT1};
    // One dispatch fills two textures of different shape: T2 (W / 4 by H) with the smoothed mosaic
    // and F1 (W by H / 2) with the green ratios. The grid therefore spans the full image, and each
    // output has its own bounds test in the kernel. Where one of the three greens involved is
    // below the dark level, the ratio is set to 1, since a quotient of such small values would be
    // mostly noise.
    pass("interpolatePass0A2", BlockWriter().ints({0, 1, W / 4 - 1, H - 1, 0, 1, W, H - 1}).add(s.darkLevel).done(),
         w, h)
        .textures = {Tex::kT1, Tex::kT2, Tex::kF1};
    // Needs the finished F1: the ratio at a red or blue site is the mean of the middle two of its
    // four neighbours' ratios, so one outlier has no pull. From 0.9, 1.0, 1.1 and 2.0 it takes
    // 1.05. This kernel multiplies the third int by 4 to get the width, so W / 4 is passed without
    // a margin.
    pass("interpolatePass0B", BlockWriter().ints({0, 2, W / 4, H - 2}).done(), w, h).textures = {Tex::kF1, Tex::kF2};
    // Centre against diagonals of the smoothed mosaic: with a centre of 100 and four diagonals of
    // 80 the result is (400 - 320) >> 3 = 10. Results can be negative, which is why S1 is a signed
    // texture. Here the kernel adds 1 to the third int before multiplying by 4, unlike the pass
    // above.
    pass("interpolatePass0C", BlockWriter().ints({0, 2, W / 4 - 1, H - 2}).done(), w, h).textures = {Tex::kT2,
                                                                                                     Tex::kS1};
    // Shared by the two passes that choose directions, so green sites and red or blue sites use
    // the same floors. The limit adapts to the spread of the eight gradient sums and the floor
    // takes over in flat areas: high-pass sums from 40 to 200 give 60 - 5 + 20 + 8 = 83, while
    // sums of 0 give 8, replaced by the floor of 50.
    const auto floors = BlockWriter().ints({2, 2, W - 2, H - 2}).add(s.floor1).add(s.floor2).done();
    // Estimates green at the red and blue sites and stores the direction word in the fourth
    // channel: eight direction bits and above them their count, or 0x08FF when no direction
    // qualifies. One thread handles a 2x2 cell, hence the halved grid. The kernel takes its output
    // first, and writing to A.cur() without binding leaves kA0 as the member the next pass reads.
    pass("interpolatePass1", floors, w / 2, h / 2).textures = {A.cur(), Tex::kT1, Tex::kS1, Tex::kF1, Tex::kF2};
    // Adds blue at red sites and red at blue sites from the diagonal neighbours, weighted by how
    // close their green is to the centre's. With green 100 everywhere and neighbours of 200 and
    // 220, one direction yields 210. It has to precede the next pass, whose green sites need both
    // colours in their four direct neighbours.
    A.bind(pass("interpolatePass2", BlockWriter().ints({2, 2, W - 2, H - 2}).done(), w / 2, h / 2).textures);
    {
        // Completes the green sites with red and blue and gives them their own direction word, so
        // from here on each pixel of the pair has three colours.
        sMetalInterpPass& p = pass("interpolatePass3", floors, w / 2, h / 2);
        // The pair must be bound before the other two textures are appended, since the kernel
        // declares source and destination ahead of T1 and S1.
        A.bind(p.textures);
        p.textures.insert(p.textures.end(), {Tex::kT1, Tex::kS1});
    }
    // Changes the meaning of the pair from red, green, blue to luminance and two relative colour
    // differences; the direction word is kept. For 300, 200, 100 the weighted sum is 800, which
    // gives luminance 200 and differences 4090 and -4090. The passes after this one, up to the
    // final conversion, rely on this form.
    A.bind(pass("colorNoisePass0", BlockWriter().ints({0, 0, W, H}).done(), w, h).textures);
    // Limits the luminance to the range of its eight neighbours, which removes single-pixel
    // spikes: 400 among values from 90 to 110 becomes 110. The differences are left as they are.
    A.bind(pass("colorNoisePass1", BlockWriter().ints({8, 8, W - 8, H - 8}).done(), w, h).textures);
    // Reads one pair and writes the other without advancing either counter, so A keeps the
    // unsmoothed values and B.cur() holds the smoothed copy. The next pass needs both side by
    // side.
    pass("colorNoisePass2", BlockWriter().ints({8, 8, W - 8, H - 8}).done(), w, h).textures = {A.cur(), B.cur()};
    {
        // Pulls the colour differences toward their neighbours along the chosen directions, more
        // strongly where the luminance departs from the interpolated one. That departure, averaged
        // over the directions, is the edge weight left in pair B: luminance 110 against 90 gives
        // 20 * 32768 / 200 = 3276, with a cap of 16384. Pair A is bound before B, as the kernel
        // expects.
        sMetalInterpPass& p = pass("colorNoisePass3RGB", BlockWriter().ints({12, 12, W - 12, H - 12}).done(), w, h);
        A.bind(p.textures);
        B.bind(p.textures);
    }
    // At strength 0 the block is skipped, and the final conversion reads the differences straight
    // from the refinement above.
    if (s.colorFilter > 0) {
        // Strength 10 selects set 14; strengths of 40 and more share set 44.
        const auto filter = FilterBlock(std::min(s.colorFilter, 40) + 4, W, H);
        // For passes that read and write just pair B with the common block. It must be called in
        // execution order, because each call swaps the pair.
        auto onB = [&](const char* kernel, uint32_t gw, uint32_t gh) { B.bind(pass(kernel, filter, gw, gh).textures); };
        {
            // Brings both pairs together: half the luminance and the differences come from A, the
            // edge weight from B, and the result goes to B's other member. A recursive filter
            // needs the previous outputs of its line, so one thread walks a whole row and the grid
            // is 1 by h.
            sMetalInterpPass& p = pass("iir2HorizontalPass1_1", filter, 1, h);
            p.textures.push_back(A.cur());
            B.bind(p.textures);
        }
        // Runs the rows backward after the forward sweep, so that the delay of one direction is
        // cancelled by the other. The two sweeps belong together and must keep their order.
        onB("iir2HorizontalPass1_2", 1, h);
        // Columns take one thread each, hence w by 1. The forward sweep starts from a zero state.
        onB("iir2VerticalPass1_1", w, 1);
        // The upward sweep starts with its state set to the last row's samples instead of zero,
        // which avoids a dip at the bottom edge.
        onB("iir2VerticalPass1_2", w, 1);
        {
            // Sets the edge weight to zero where the contrast along the chosen directions is not
            // above 5 % of the smoothed half luminance: at 200 the limit is 10, so a contrast of
            // 11 keeps the weight and 10 clears it. It has to come after the first filter group,
            // which supplies the smoothed luminance. The kernel takes the image size from the
            // texture, so the block stays empty.
            sMetalInterpPass& p = pass("calculateColorNoiseError", {}, w, h);
            p.textures.push_back(A.cur());
            B.bind(p.textures);
        }
        // This group smooths the edge weight alone, so the blend that follows has no hard borders;
        // the other three channels pass through unchanged. It has to run after the test above, or
        // cleared weights would not take part in the smoothing.
        onB("iir2HorizontalPass2_1", 1, h);
        onB("iir2HorizontalPass2_2", 1, h);
        onB("iir2VerticalPass2_1", w, 1);
        onB("iir2VerticalPass2_2", w, 1);
        {
            // Blends the differences in A toward the smoothed ones in B. The weight counts from
            // 100 up to 300: at 100 or less nothing changes, at 200 the factor is about half.
            // Differences no larger than half the smoothed ones also stay as they are.
            sMetalInterpPass& p = pass("colorNoiseFilter", {}, w, h);
            A.bind(p.textures);
            // The filtered texture is the kernel's third argument, so it is appended after the
            // pair. B is only read and its counter stays put.
            p.textures.push_back(B.cur());
        }
        // High strengths smooth the blended differences once more.
        if (s.colorFilter > 34) {
            // The set number restarts low: strength 35 selects set 5, and 74 or more selects set
            // 44. These passes use only the fourth-order part of the block.
            const auto third = FilterBlock(std::min(s.colorFilter - 30, 44), W, H);
            // The last group works on pair A, because that is where the result lives; luminance
            // and direction word ride along. As before, forward and backward sweeps along the rows
            // come ahead of the columns.
            A.bind(pass("iir2HorizontalPass3_1", third, 1, h).textures);
            A.bind(pass("iir2HorizontalPass3_2", third, 1, h).textures);
            A.bind(pass("iir2VerticalPass3_1", third, w, 1).textures);
            A.bind(pass("iir2VerticalPass3_2", third, w, 1).textures);
        }
    }
    // Converts luminance and differences back to packed RGB, scaled by the output factor. One
    // thread turns four pixels into three texels: a clip 5 pixels wide needs two threads, and the
    // second writes only the fourth texel. With factor 1, luminance 200 and differences 4090 and
    // -4090 come back as 299, 200, 100. A.cur() is kA1 without the colour filter and kA0 with it,
    // so the member must not be written out by name.
    pass("rgbaToRgb",
         BlockWriter().ints({s.clip.left, s.clip.top, s.clip.right, s.clip.bottom}).add(s.outputFactor).done(),
         uint32_t((int64_t(s.clip.right) - s.clip.left + 3) / 4), uint32_t(int64_t(s.clip.bottom) - s.clip.top))
        .textures = {A.cur(), Tex::kOut};
    return passes;
}

namespace {

/// A failure inside a run; its message is traced.
struct sMetalInterpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both the address and the length must be whole pages for the memory to qualify for wrapping. With
// 4096-byte pages a length of 8192 passes and 8200 does not. The zero test protects the remainders
// from a division by zero.
bool PageAligned(const void* p, size_t n)
{
    const auto page = size_t(sysconf(_SC_PAGESIZE));
    return page != 0 && reinterpret_cast<uintptr_t>(p) % page == 0 && n % page == 0;
}

// Returns normally only when the destination holds the finished picture; each failure throws and
// is caught by Interpolate. It relies on the caller for a non-empty clip inside the source, a
// width divisible by 4 and non-null pixel pointers.
void RunPasses(MetalDevice& device, const sMetalInterpSetup& setup, const sGGDirImage& source,
               const sGGDirImage& destination)
{
    const uint32_t W = setup.width, H = setup.height;
    const uint32_t clipH = uint32_t(setup.clip.bottom - setup.clip.top);
    const uint32_t K = MetalInterpolateOutTexels(setup.clip);
    // Owns the textures for the whole run. Being declared before the command buffer, it is
    // destroyed after it, also when an exception unwinds the function.
    std::map<Tex, std::shared_ptr<MetalTexture>> tex;
    // Work textures are both read and written by kernels and never seen by the CPU. A failed
    // allocation ends the run here instead of surfacing at a later binding.
    auto gpuOnly = [&](Tex t, eMetalPixelFormat f, uint32_t w, uint32_t h) {
        tex[t] = device.gpuOnlyTextureWithFormat(f, w, h, kMetalUsageReadWrite);
        if (!tex[t])
            throw sMetalInterpError("Could not create work texture");
    };
    // The row stride is passed in 16-bit samples, hence the division by 2.
    tex[Tex::kIn] = device.textureWithSamples(source.data, W, H, size_t(source.rowBytes) / 2, kMetalUsageRead);
    if (!tex[Tex::kIn])
        throw sMetalInterpError("Could not create input texture");
    // The ratios need little precision, so half floats are preferred. The kernels read and write
    // them as floats either way, and the wider format works without a change to the kernels.
    const eMetalPixelFormat half = device.supportsFormat(eMetalPixelFormat::kRGBA16Float)
                                       ? eMetalPixelFormat::kRGBA16Float
                                       : eMetalPixelFormat::kRGBA32Float;
    // T1 and T2 pack four neighbouring samples of a row into one texel, hence the width of W / 4.
    gpuOnly(Tex::kT1, eMetalPixelFormat::kRGBA16Uint, W / 4, H);
    gpuOnly(Tex::kT2, eMetalPixelFormat::kRGBA16Uint, W / 4, H);
    // One texel serves two rows: the row and column ratios of the even row, then those of the odd
    // row below it. That gives full width and half height.
    gpuOnly(Tex::kF1, half, W, H / 2);
    // One ratio per pixel, four to a texel, so it has the shape of T1 and not that of F1.
    gpuOnly(Tex::kF2, half, W / 4, H);
    // S1 holds negative values and has no substitute format, so a device without signed textures
    // is turned down here.
    if (!device.supportsFormat(eMetalPixelFormat::kRGBA16Sint))
        throw sMetalInterpError("Device has no signed 16-bit textures");
    gpuOnly(Tex::kS1, eMetalPixelFormat::kRGBA16Sint, W / 4, H);
    // The pairs store one pixel per texel and therefore need the full width. Both are created even
    // when the colour filter is off, because the refinement of the differences uses pair B as
    // well.
    for (Tex t : {Tex::kA0, Tex::kA1, Tex::kB0, Tex::kB1})
        gpuOnly(t, eMetalPixelFormat::kRGBA16Uint, W, H);

    // A texel is 8 bytes. A clip 5 pixels wide has 4 texels, so a row must provide 32 bytes
    // although its pixels fill only 30.
    if (size_t(destination.rowBytes) < 8 * size_t(K))
        throw sMetalInterpError("Output texture for Metal demosaic is too small");
    // An allocation size of 0 counts as not given, and the size is then worked out from the rows.
    // The value serves just the page test below.
    const size_t destSize = destination.allocatedBytes != 0 ? destination.allocatedBytes
                                                            : size_t(destination.height) * size_t(destination.rowBytes);
    bool direct = false;
    // With suitable stride and memory the GPU writes straight into the caller's buffer, which
    // saves the copy at the end.
    if (destination.rowBytes % 512 == 0 && PageAligned(destination.data, destSize))
        tex[Tex::kOut] = device.textureOnMemory(eMetalPixelFormat::kRGBA16Uint, K, clipH, kMetalUsageWrite,
                                                destination.data, size_t(destination.rowBytes));
    // operator[] inserts a null entry when no attempt was made, so this is false both for
    // unsuitable memory and for a failed wrap. Either way the run goes on with a separate texture.
    direct = tex[Tex::kOut] != nullptr;
    if (!direct)
        tex[Tex::kOut] = device.textureWithFormat(eMetalPixelFormat::kRGBA16Uint, K, clipH, kMetalUsageWrite);
    if (!tex[Tex::kOut])
        throw sMetalInterpError("Could not create output texture");

    // Has to come before the kernel lookups in the loop below, which depend on the registered
    // source.
    RegisterMetalInterpolateKernels();
    MetalCommandBuffer commands = device.createCommandBuffer();
    for (const sMetalInterpPass& p : MetalInterpolatePasses(setup)) {
        // Looked up separately so that the traced message tells a missing kernel from an encoder
        // that could not be made.
        if (!device.kernelWithName(p.kernel))
            throw sMetalInterpError("Could not create compute kernel");
        std::unique_ptr<MetalComputeEncoder> encoder = device.makeComputeEncoder(p.kernel);
        if (!encoder)
            throw sMetalInterpError("Could not initialize encoder");
        // Counts the textures as they are bound, so that the parameter block lands on the argument
        // right behind them: interpolatePass1 has textures at 0 to 4 and its block at 5.
        uint32_t index = 0;
        // The list order is the kernel's argument order. at() throws for a texture that was not
        // created, and Interpolate handles that like the other failures.
        for (Tex t : p.textures)
            encoder->setTexture(index++, *tex.at(t));
        // Two kernels of the colour filter declare no parameter block, and for them no further
        // argument is set.
        if (!p.block.empty())
            encoder->setBytes(index, p.block.data(), p.block.size());
        if (!encoder->ok() || !device.dispatchEncoder(*encoder, p.gridWidth, p.gridHeight))
            throw sMetalInterpError("Could not run " + p.kernel);
    }
    // The wait is needed before the output is touched: until the commands have completed, its
    // contents are not final.
    if (!commands.commit() || !commands.waitUntilCompleted())
        throw sMetalInterpError("Command buffer failed");
    // The result is read while the device is still held: the lease ends with the caller.
    if (direct) {
        // The texture lies on the destination's own memory, so a synchronisation takes the place
        // of a copy.
        if (!device.syncTexture(*tex[Tex::kOut]))
            throw sMetalInterpError("Could not read output texture");
    } else if (!device.readTexture(*tex[Tex::kOut], destination.data, size_t(destination.rowBytes))) {
        throw sMetalInterpError("Could not read output texture");
    }
}

}  // namespace

// After a false return the destination may already be partly overwritten, as the GPU can write
// into it directly, so the CPU path should produce the whole rectangle again.
bool CMetalInterpolate::Interpolate(const CXRect& clip, const int32_t multipliers[4], int32_t colorFilter,
                                    double outputFactor, const sGGDirImage& source, const sGGDirImage& destination)
{
    // The packed textures hold four samples per texel, and a remainder would have no texel: 4002
    // columns leave 2 over and are refused.
    if (source.width % 4 != 0) {
        DebugLog("CMetalInterpolate: Bayer data has unsupported width: %d", source.width);
        return false;
    }
    // The GPU passes always refine: the unrefined planes (a negative strength) are the CPU
    // path's.
    if (colorFilter < 0)
        return false;
    // Works on a copy limited to the mosaic, since the conversion pass adds the clip's corner to
    // its read position and needs coordinates inside the image.
    CXRect c = clip;
    c &= CXRect(0, 0, source.width, source.height);
    // A rectangle that misses the mosaic is empty after the intersection and ends here, along with
    // null pixel data and mosaics too small for the passes. These cases return without a trace.
    if (c.right <= c.left || c.bottom <= c.top || source.data == nullptr || destination.data == nullptr ||
        source.height < 2 || source.width < 8)
        return false;
    sMetalInterpSetup setup;
    setup.width = uint32_t(source.width);
    setup.height = uint32_t(source.height);
    // The level the CPU interpolator works with, so both paths take the same green ratios.
    const double level = fThresholdScale == 0 ? double(fDarkLevel) : RoundHalfAway(fDarkLevel / fThresholdScale);
    // Dark level 30 with scale 0.5 gives 60, and with scale 0.2 it gives 150, limited to 100. At
    // the lower limit of 1 the dark test in the kernel never applies, because white balance keeps
    // samples at 1 or more.
    setup.darkLevel = int16_t(std::clamp(level, 1.0, 100.0));
    MetalInterpolateFloors(fThresholdScale, setup.floor1, setup.floor2);
    // Reads exactly four values, the three gains followed by the shift, so the caller's array must
    // have that length and order.
    std::copy(multipliers, multipliers + 4, setup.multipliers);
    setup.colorFilter = colorFilter;
    // The limited rectangle is the one converted, and its top-left pixel lands on the
    // destination's first sample.
    setup.clip = c;
    // Narrowed because the kernel's block holds a 32-bit float.
    setup.outputFactor = float(outputFactor);

    // The lease lives until this function returns, so the device stays reserved through the final
    // read of the result. Without a device there is nothing to undo and the caller can go on at
    // once.
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(true);
    if (!lease)
        return false;
    // Catching the standard base class covers failed allocations and map lookups as well as the
    // run's own error type, so these do not reach the caller as exceptions.
    try {
        RunPasses(*lease, setup, source, destination);
    } catch (const std::exception& e) {
        DebugLog("Metal interpolate failed with: %s", e.what());
        return false;  // the lease gives the device back
    }
    return true;
}
