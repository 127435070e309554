#pragma once
// The camera's calibration builder, filled by the raw correction's QF calibration engine.

namespace CameraControl {

/// Registers the builder that makes the camera's calibration objects from calibration
/// streams over the raw correction's engine. Called by start-up and by tests.
void RegisterCalibrationEngine();

}  // namespace CameraControl
