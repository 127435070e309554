#pragma once
// CTaskCaptureCompressor: the dedicated task thread that compresses a capture while its
// rows are still being read and corrected. The capture path owns the writer; it sends a
// type-4 command (object = the CLosslessJpegWriter, value = R, the rows now ready in the
// writer's sample buffer) and sends the next only after the reply to it arrived.
//
// Replies: type 4 with `object` = the writer's rows done after the step and value = the
// image height; type 2 to the quit command. Other commands get no reply.

#include "core/foundation/Task.h"

class CTaskCaptureCompressor : public CTask {
public:
    CTaskCaptureCompressor();
    ~CTaskCaptureCompressor() override;

    /// The thread body: one command at a time until a type-2 command; returns 0.
    int Run() override;

private:
    bool quit_ = false;
};
