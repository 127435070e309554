#pragma once
// The services the seam corrections and the flat field register with the layers below them,
// once at start-up.

/// Registers the seam corrections' services: the seam correction behind every stitch
/// interface (split or stitch correction, stored recipes or a fresh detection), the stream
/// form of the stitch recipe that capture info records carry (through CStitchInterface's
/// SaveCorrection and ReadCorrection),
/// the custom white as the image correction's "CustomWhite" object, and the custom-white
/// factory as the collector of the raw files' seam strips and the keeper of the copies that
/// raw descriptions and camera images hold.
void RegisterSeamServices();
