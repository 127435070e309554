#pragma once
// Recursive (IIR) Butterworth low-pass filters of second and fourth order over 16-bit and
// float images, and the tables of their coefficients.
//
// A filter runs forward and then backward along every row, then down and up every column, so
// the result has no phase shift. Every section applies
//     y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
// with the coefficients of one table entry laid out as (b0, b1, b2, 0, a0 = 1, a1, a2, 0); a
// fourth-order entry is two such sections, applied one after the other. Each row pass starts
// from a zero state, so a constant row of value v begins at b0 v: the filters darken the first
// and last samples of rows and columns.
//
// Entry 0 is the identity; entry n >= 1 is designed by the bilinear transform for a cut-off
// period P of 2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5 pixels (n = 1..9) and n - 4 (n = 10..44).
// Callers that know a period from 6 to 40 use index period + 4.
//
// The tables are built when the program starts; code that runs before main must not read them.

#include <array>
#include <cstdint>
#include <vector>

constexpr int32_t kIIRTableSize = 45;
using tIIR2Coefficients = std::array<float, 8>;
using tIIR4Coefficients = std::array<float, 16>;
using tIIR2Fixed = std::array<int32_t, 8>;
using tIIR4Fixed = std::array<int32_t, 16>;

/// The last two inputs and outputs of one section in one column of a fixed-point filter.
struct sIIRFixedState {
    int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

extern const std::array<tIIR2Coefficients, kIIRTableSize> kIIR2OrderTable;
extern const std::array<tIIR4Coefficients, kIIRTableSize> kIIR4OrderTable;

/// The cut-off period of table entry index (1..44); 0 for the identity entry.
double GetIIRCutoffPeriod(int32_t index);
/// Entry index of the second-order table, each value times 2^shift truncated toward zero. An
/// index outside 0..44 is logged and brought into it.
tIIR2Fixed GetIIRCoefficientsFixed(int32_t index, int32_t shift);
tIIR4Fixed GetIIR4CoefficientsFixed(int32_t index, int32_t shift);
tIIR2Coefficients GetIIRCoefficients(int32_t index);
tIIR4Coefficients CopyIIRCoefficientSet(int32_t index);

/// Second order on signed 16-bit samples with fixed-point coefficients. Every stored result
/// saturates to -32768..32767 and the recursion goes on with the stored value.
class C2DIIRFilter2Order_Short {
public:
    /// A stride of 0 means the width (in samples).
    C2DIIRFilter2Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride = 0);
    virtual ~C2DIIRFilter2Order_Short();
    /// src and dst have the object's size and stride and may be the same; false (logged) for
    /// null buffers or an unusable size.
    bool Filter(const int16_t* src, int16_t* dst, tIIR2Fixed coefficients);

    int32_t fShift;
    int32_t fWidth;
    int32_t fHeight;
    int32_t fStride;

private:
    std::vector<sIIRFixedState> fColumnState;
};

/// Second order on unsigned 16-bit samples: each stored result is clamped to 0..65535 while
/// the recursion keeps the unclamped value.
class C2DIIRFilter2Order_UShort {
public:
    C2DIIRFilter2Order_UShort(int32_t width, int32_t height, int32_t shift, int32_t stride = 0);
    virtual ~C2DIIRFilter2Order_UShort();
    bool Filter(const uint16_t* src, uint16_t* dst, tIIR2Fixed coefficients);

    int32_t fShift;
    int32_t fWidth;
    int32_t fHeight;
    int32_t fStride;

private:
    std::vector<sIIRFixedState> fColumnState;
};

/// Fourth order (two sections) on signed 16-bit samples, saturating like the second order.
class C2DIIRFilter4Order_Short {
public:
    C2DIIRFilter4Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride = 0);
    virtual ~C2DIIRFilter4Order_Short();
    bool Filter(const int16_t* src, int16_t* dst, tIIR4Fixed coefficients);

    int32_t fShift;
    int32_t fWidth;
    int32_t fHeight;
    int32_t fStride;

private:
    std::vector<sIIRFixedState> fColumnState;
    std::vector<sIIRFixedState> fColumnState2;
};

/// Second order on floats. The forward row pass clamps its input to [low, high].
class C2DIIRFilter2Order_Float {
public:
    C2DIIRFilter2Order_Float(int32_t stride, int32_t rows);
    virtual ~C2DIIRFilter2Order_Float();
    /// width samples of height rows spaced by the object's stride; src and dst may be the
    /// same. False (logged) for null buffers or a size beyond the object's.
    virtual bool Filter(const float* src, float* dst, int32_t width, int32_t height, const float* coefficients,
                        float high, float low);

    int32_t fStride;
    int32_t fRows;

protected:
    bool CheckArguments(const char* caller, const float* src, const float* dst, int32_t width, int32_t height,
                        const float* coefficients) const;
    std::vector<float> fColumnState;
};

/// Fourth order on floats. Both forward row passes clamp their input to [low, high].
class C2DIIRFilter4Order_Float {
public:
    C2DIIRFilter4Order_Float(int32_t stride, int32_t rows);
    virtual ~C2DIIRFilter4Order_Float();
    virtual bool Filter(const float* src, float* dst, int32_t width, int32_t height, const float* coefficients,
                        float high, float low);

    int32_t fStride;
    int32_t fRows;

protected:
    bool CheckArguments(const char* caller, const float* src, const float* dst, int32_t width, int32_t height,
                        const float* coefficients) const;
    std::vector<float> fColumnState;
    std::vector<float> fColumnState2;
};

/// The second order with four rows per vector along the rows and four columns per vector down
/// the columns (the last one to three columns by the scalar recursion). Every row pass,
/// forward and backward, clamps its input.
class C2DIIRFilter2Order_FloatSSE2 : public C2DIIRFilter2Order_Float {
public:
    using C2DIIRFilter2Order_Float::C2DIIRFilter2Order_Float;
    bool Filter(const float* src, float* dst, int32_t width, int32_t height, const float* coefficients, float high,
                float low) override;
};

class C2DIIRFilter4Order_FloatSSE2 : public C2DIIRFilter4Order_Float {
public:
    using C2DIIRFilter4Order_Float::C2DIIRFilter4Order_Float;
    bool Filter(const float* src, float* dst, int32_t width, int32_t height, const float* coefficients, float high,
                float low) override;
};
