#pragma once
// CLabConverter: 16-bit RGB samples through a 3×3 RGB → XYZ matrix into a linear opponent
// space and back: a luminance Y′ (0..65535) and the two signed differences X′ − Y′ and
// Y′ − Z′ (−32767..32767, stored as int16 in the u16 words). A 16-bit value of 600 stands for
// XYZ 1, so 60000 is the white's Y. Conversions run in one pass, in place or not, without
// allocating.
//
// Beside it, two row-major 3×3 matrix helpers that other colour code uses too.

#include <cstddef>
#include <cstdint>

/// Replaces the nine values by their inverse (the adjugate over the determinant). A matrix
/// whose determinant is not finite or has magnitude <= 1e-12 is left as it is, logged, and
/// false returned.
bool InvertMatrix3x3(double m[9]);
/// out = a · b; out may be a or b.
void MultiplyMatrix3x3(double out[9], const double a[9], const double b[9]);

class CLabConverter {
public:
    /// The default RGB → XYZ matrix: 0.607 0.174 0.2 / 0.299 0.578 0.114 / 0 0.06601 1.111.
    static const double kDefaultMatrix[9];

    explicit CLabConverter(const double* matrix = nullptr);

    /// The matrix (nine doubles, row-major) or the default for null. A matrix whose opponent
    /// form cannot be inverted (or whose normaliser is 0) is refused: the converter keeps its
    /// previous matrix, logs, and returns false.
    bool SetMatrix(const double* matrix = nullptr);
    /// SetMatrix with a · b.
    bool SetMatrixProduct(const double a[9], const double b[9]);
    const double* GetMatrix() const { return fMatrix; }

    /// Interleaved RGB triples to (Y′, X′ − Y′, Y′ − Z′); out may be in.
    void RGB16ToOpponent(uint16_t* out, const uint16_t* in, size_t pixels) const;
    /// The opponent triples back to RGB, each limited to 0..65535; out may be in.
    void OpponentToRGB16(uint16_t* out, const uint16_t* in, size_t pixels) const;

private:
    // The reference white, D65 in percent.
    double fXn = 95.05;
    double fYn = 100.0;
    double fZn = 108.9;
    // The opponent matrix M′ (M with its rows over the white, over the normaliser) and its inverse.
    double fInverse[9];
    double fMatrix[9];
    double fOpponent[9];
};
