#pragma once
// Least-squares 3 x 3 colour matrices between two lists of colour triples: A holds the camera
// colours and B the reference colours of the same patches, both in column form with the same
// count; the fitted M maps A's triples onto B's.

#include "core/foundation/Matrix3x.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/ResultCode.h"

/// M = B Aᵀ (A Aᵀ)⁻¹, solved by QR. The identity, logged, when A and B are not column lists of one count
/// or A Aᵀ cannot be inverted (the triples of A do not span the colour space).
CMatrix3x3 FitMatrix(const CMatrix3x& a, const CMatrix3x& b);

/// The least-squares M with M A close to B whose rows sum to the components of `white`, so
/// that M (1, 1, 1) = white exactly. kVarOK; kErrorCalculatingColorMatrix with M = diag(white)
/// when the reduced system cannot be solved (A of rank 1, or lists of other shapes).
ResultCode FitMatrixKeepingWhite(const CMatrix3x& a, CMatrix3x3& m, const CMatrix3x& b, const double* white);
