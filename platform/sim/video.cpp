/*
 * Keeps the simulated display going with a retrace event that schedules its own successor in the
 * machine's queue. Settings pass through two stages: the setters fill next_, flush() marks it for
 * commit, and the following retrace copies it to shown_. The chain of retraces starts with init(),
 * so settings flushed earlier stay pending until then. Frame buffers come from the machine's heap
 * and are remembered, so that an address can be traced back to the buffer holding it.
 */
#include "video.h"

#include <stdexcept>
#include <string>

#include "machine.h"

namespace sim {

namespace {
// A 480-line interlaced configuration gives a viTVMode of 0; 528 lines with progressive set gives
// 4 | 1 = 5.
GXRModeObj builtInMode(const VideoConfig &config)
{
    GXRModeObj mode{};
    // Bit 0 clear: an interlaced scan; the 528-line mode is told apart by its own code.
    mode.viTVMode = (config.lines == 528 ? 4u : 0u) | (config.progressive ? 1u : 0u);
    mode.fbWidth = Video::kWidth;
    mode.efbHeight = static_cast<u16>(config.lines);
    mode.xfbHeight = static_cast<u16>(config.lines);
    mode.viXOrigin = 40;
    mode.viYOrigin = config.lines == 528 ? 23 : 0;
    mode.viWidth = Video::kWidth;
    mode.viHeight = static_cast<u16>(config.lines);
    return mode;
}
} // namespace

Video::Video(Machine &machine, const VideoConfig &config) : machine_(machine)
{
    if (config.lines != 480 && config.lines != 528)
        throw std::invalid_argument("video mode of " + std::to_string(config.lines) + " lines (480 or 528)");
    mode_ = builtInMode(config);
    rate_ = config.lines == 528 ? 50 : 60;
    period_ = machine_.ticksPerSecond() / Tick(rate_);
}

Video::~Video()
{
    // The event's callback captures this, so it must not outlive the object.
    if (retraceEvent_)
        machine_.cancel(*retraceEvent_);
}

void Video::init()
{
    // A second chain of retrace events would double the retrace rate.
    if (initialised_)
        return;
    initialised_ = true;
    nextRetrace_ = machine_.now() + period_;
    retraceEvent_ = machine_.schedule(nextRetrace_, [this] { retrace(); });
}

void Video::retrace()
{
    ++retraces_;
    if (flushPending_) {
        shown_ = next_;
        flushPending_ = false;
    }
    // Scheduled from the previous retrace's time, not from now, so the cadence is exact.
    nextRetrace_ += period_;
    retraceEvent_ = machine_.schedule(nextRetrace_, [this] { retrace(); });
    // Runs last, so the hook sees the settings just committed and finds the next retrace already
    // scheduled.
    if (hook_)
        hook_();
}

GXRModeObj *Video::preferredMode(GXRModeObj *copy)
{
    if (!copy)
        return &mode_;
    *copy = mode_;
    return copy;
}

void Video::configure(const GXRModeObj *mode)
{
    if (mode)
        configured_ = *mode;
}

void Video::setNextFramebuffer(void *framebuffer) { next_.framebuffer = framebuffer; }

void Video::setBlack(bool black) { next_.black = black; }

void Video::flush() { flushPending_ = true; }

void Video::waitVSync()
{
    machine_.runUntil(initialised_ ? nextRetrace_ : machine_.now() + period_);
}

void *Video::allocateFramebuffer(const GXRModeObj *mode)
{
    if (!mode || mode->fbWidth == 0 || mode->xfbHeight == 0)
        return nullptr;
    // Two bytes a pixel: 640 x 480 takes 614,400 bytes.
    const std::size_t bytes = std::size_t(mode->fbWidth) * mode->xfbHeight * 2;
    void *memory = machine_.heap().allocateFramebuffer(bytes);
    if (!memory)
        return nullptr;
    framebuffers_.push_back(std::make_unique<Framebuffer>(memory, bytes));
    return framebuffers_.back()->cached();
}

const Framebuffer *Video::framebufferAt(const void *address) const
{
    for (const auto &framebuffer : framebuffers_)
        if (framebuffer->contains(address))
            return framebuffer.get();
    return nullptr;
}

} // namespace sim
