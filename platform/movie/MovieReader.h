#pragma once
// Movies the platform plays, read through FFmpeg: the size of the first video stream and one
// decoded frame. Movie files come from cards and folders: every failure (no such file, no
// video stream, a decoder error, a size above the image cap) gives a clear false result and
// a log line; FFmpeg's own messages are silenced.

#include "platform/imageio/RGB8Image.h"

#include <cstdint>
#include <string>

namespace movie {

struct sMovieVideo {
    /// The first video stream's size; 0 x 0 without one.
    uint32_t width = 0;
    uint32_t height = 0;
    /// The movie's length in seconds; 0 when unknown.
    double duration = 0;
};

/// Reads the first video stream's size; false when the file does not open as a movie or
/// holds no video stream.
bool ReadMovieVideo(const std::string& path, sMovieVideo& video);

/// The first video stream's frame shown at `seconds` (the first frame whose time is not
/// before it), as 8-bit RGB; false for a movie shorter than that or one that does not decode.
bool ReadMovieFrame(const std::string& path, double seconds, sRGB8Image& frame);

}  // namespace movie
