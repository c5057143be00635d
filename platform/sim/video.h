// Video interface: the preferred mode, frame buffers, and the vertical retrace, a
// periodic interrupt at the mode's rate from VIDEO_Init on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "event_queue.h"
#include "framebuffer.h"
#include "korvel.h"

namespace sim {

class Machine;

struct VideoConfig {
    int lines = 480;           // 480: 640 x 480, 60 retraces a second; 528: 640 x 528, 50
    bool progressive = false;  // bit 0 of the preferred mode's viTVMode (the built-in modes have it clear)
};

class Video {
public:
    static constexpr int kWidth = 640;

    // Throws std::invalid_argument for a line count other than 480 or 528.
    Video(Machine &machine, const VideoConfig &config);
    ~Video();
    Video(const Video &) = delete;
    Video &operator=(const Video &) = delete;

    // ---- the platform calls --------------------------------------------------------------
    void init();
    GXRModeObj *preferredMode(GXRModeObj *copy);
    void configure(const GXRModeObj *mode);
    void setNextFramebuffer(void *framebuffer);
    void setBlack(bool black);
    void flush();
    // Runs the machine to the next retrace (one retrace period when the video is not
    // set up: the main thread is not left spinning in zero time).
    void waitVSync();
    void *allocateFramebuffer(const GXRModeObj *mode);

    // ---- bench ----------------------------------------------------------------------------
    bool initialised() const { return initialised_; }
    std::uint64_t retraces() const { return retraces_; }
    Tick retracePeriod() const { return period_; }
    int retracesPerSecond() const { return rate_; }
    // Runs at every retrace, in interrupt context, after the retrace's own work.
    void setRetraceHook(std::function<void()> hook) { hook_ = std::move(hook); }
    const GXRModeObj &mode() const { return mode_; }
    const std::optional<GXRModeObj> &configured() const { return configured_; }
    // What is scanned out: the frame buffer and blanking committed at the retrace after
    // the last VIDEO_Flush.
    void *scannedOut() const { return shown_.framebuffer; }
    bool black() const { return shown_.black; }
    const std::vector<std::unique_ptr<Framebuffer>> &framebuffers() const { return framebuffers_; }
    // The allocated frame buffer that `address` lies in (either view), or null.
    const Framebuffer *framebufferAt(const void *address) const;

private:
    struct Settings {
        void *framebuffer = nullptr;
        bool black = true;
    };

    void retrace();

    Machine &machine_;
    GXRModeObj mode_{};
    int rate_;
    Tick period_;
    bool initialised_ = false;
    std::uint64_t retraces_ = 0;
    Tick nextRetrace_ = 0;
    std::optional<EventQueue::Id> retraceEvent_;
    std::function<void()> hook_;
    std::optional<GXRModeObj> configured_;
    Settings next_;
    Settings shown_;
    bool flushPending_ = false;
    std::vector<std::unique_ptr<Framebuffer>> framebuffers_;
};

} // namespace sim
