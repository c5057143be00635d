// What an event does when it runs: a callable kept inside the event's own slot, so that
// scheduling one allocates nothing. Every action the machine schedules fits; a larger
// callable is kept on the host heap instead.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

class EventAction {
public:
    static constexpr std::size_t kCapacity = 48;

    EventAction() = default;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventAction>>>
    EventAction(F &&f)  // NOLINT: a lambda converts where an action is expected
    {
        using T = std::decay_t<F>;
        if constexpr (fitsInPlace<T>()) {
            ::new (static_cast<void *>(storage_)) T(std::forward<F>(f));
            ops_ = &kOps<T>;
        } else {
            using Boxed = Box<T>;
            ::new (static_cast<void *>(storage_)) Boxed{std::make_unique<T>(std::forward<F>(f))};
            ops_ = &kOps<Boxed>;
        }
    }

    EventAction(EventAction &&other) noexcept : ops_(other.ops_)
    {
        if (ops_) {
            ops_->relocate(other.storage_, storage_);
            other.ops_ = nullptr;
        }
    }

    EventAction &operator=(EventAction &&other) noexcept
    {
        if (this != &other) {
            reset();
            if (other.ops_) {
                other.ops_->relocate(other.storage_, storage_);
                ops_ = other.ops_;
                other.ops_ = nullptr;
            }
        }
        return *this;
    }

    EventAction(const EventAction &) = delete;
    EventAction &operator=(const EventAction &) = delete;
    ~EventAction() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->invoke(storage_); }

    void reset()
    {
        if (ops_) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

private:
    struct Ops {
        void (*invoke)(void *);
        void (*relocate)(void *from, void *to);  // move-constructs at `to`, destroys `from`
        void (*destroy)(void *);
    };

    template <typename T>
    struct Box {
        std::unique_ptr<T> callable;
        void operator()() { (*callable)(); }
    };

    template <typename T>
    static constexpr bool fitsInPlace()
    {
        return sizeof(T) <= kCapacity && alignof(T) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<T>;
    }

    template <typename T>
    static constexpr Ops kOps{
        [](void *p) { (*static_cast<T *>(p))(); },
        [](void *from, void *to) {
            T *source = static_cast<T *>(from);
            ::new (to) T(std::move(*source));
            source->~T();
        },
        [](void *p) { static_cast<T *>(p)->~T(); },
    };

    alignas(std::max_align_t) unsigned char storage_[kCapacity];
    const Ops *ops_ = nullptr;
};

} // namespace sim
