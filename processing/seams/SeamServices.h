#pragma once
// The services the sensor-seam and flat-field code offers to the layers below it, registered
// once at start-up.

/// Registers the custom white as the image correction's "CustomWhite" object.
void RegisterSeamServices();
