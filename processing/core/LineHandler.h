#pragma once
// Line handlers: each turns one rendered line of 16-bit RGB pixels (three samples a pixel,
// changed in place) into the sample format of the output file's colour mode and writes it
// to the output stream: 8-bit or 16-bit RGB (converted to the RGB output profile when the
// correction asks for it), 8-bit CMYK, 8-bit or 16-bit grey, or 1-bit line art. The image
// data chooses the handler for the current correction's mode (CImageData::NewLineHandler).
// A handler may pass each line on to a next handler; the resizing handler resamples lines
// on the way.
//
// PutLine returns the stream's write result (0, or -1 when the write failed), or the next
// handler's when it has one and the class passes lines on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CColorManager;
class CColorWorld;
class CImageCorrection;
class CImageData;
class CScanResize;
class CStream;

class CLineHandler {
public:
    /// Neither the image data nor the stream is owned; the image data may be null.
    CLineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    virtual ~CLineHandler();
    CLineHandler(const CLineHandler&) = delete;
    CLineHandler& operator=(const CLineHandler&) = delete;

    /// Writes the line as width x 6 bytes in host byte order; the next handler's result when
    /// there is one.
    virtual int32_t PutLine(uint16_t* line);
    bool IsActive() const { return fActive; }
    /// Finishes the next handler, if any.
    void Finish();
    /// The handler gets every line after this one.
    void SetNext(std::unique_ptr<CLineHandler> next);

    /// Input samples are multiplied by 4 before anything else (14-bit lines); true at first.
    bool fShiftInput = true;
    /// The RGB handlers convert only when this and the correction's "Convert" are set.
    bool fConvertColor = true;

protected:
    CImageCorrection* GetCorrection() const;
    CColorManager* GetColorManager() const;
    /// Multiplies the line's samples by 4 when fShiftInput is set.
    void ShiftInput(uint16_t* line) const;
    /// The stream's write of count bytes: 0, or -1 without stream or when it failed.
    int32_t Write(const void* bytes, size_t count);
    /// count 16-bit values in the stream's byte order.
    int32_t WriteValues(const uint16_t* values, size_t count);
    /// Builds the colour world from the working (or the correction's input) profile to the
    /// correction's profile of that kind.
    void MakeWorld(int32_t kind);

    CImageData* fImageData;
    CStream* fStream;
    uint32_t fWidth;
    bool fActive = true;
    std::unique_ptr<CColorWorld> fWorld;
    std::unique_ptr<CLineHandler> fNext;
    std::vector<uint8_t> fBytes;
};

class CRGBLineHandler : public CLineHandler {
public:
    CRGBLineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    int32_t PutLine(uint16_t* line) override;
};

class CRGB16LineHandler : public CLineHandler {
public:
    CRGB16LineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    int32_t PutLine(uint16_t* line) override;
};

class CGrayLineHandler : public CLineHandler {
public:
    CGrayLineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    int32_t PutLine(uint16_t* line) override;

protected:
    /// Shift, grey values into the line's first width samples, grey output profile.
    void MakeGray(uint16_t* line);
};

class CGray16LineHandler : public CGrayLineHandler {
public:
    CGray16LineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    int32_t PutLine(uint16_t* line) override;
};

class CLineArtLineHandler : public CLineHandler {
public:
    CLineArtLineHandler(CImageData* imageData, CStream* stream, uint32_t width, uint16_t threshold);
    /// Always shifts the line by 2 bits, whatever fShiftInput says.
    int32_t PutLine(uint16_t* line) override;

private:
    uint16_t fThreshold;
};

class CCMYKLineHandler : public CLineHandler {
public:
    CCMYKLineHandler(CImageData* imageData, CStream* stream, uint32_t width);
    int32_t PutLine(uint16_t* line) override;
};

class CLineHandlerResize : public CLineHandler {
public:
    /// The resizer comes from the geometry layer; without one every line is dropped (logged
    /// once).
    CLineHandlerResize(CStream* stream, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                       uint32_t height);
    ~CLineHandlerResize() override;
    /// At most one output line per call: written (16-bit, stream order) and passed on.
    int32_t PutLine(uint16_t* line) override;

private:
    uint32_t fSourceWidth, fSourceHeight, fDestinationWidth, fDestinationHeight;
    std::unique_ptr<CScanResize> fResize;
    std::vector<uint16_t> fDestination;
};
