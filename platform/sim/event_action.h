// What an event does when it runs: a callable kept inside the event's own slot, so that
// scheduling one allocates nothing. Every action the machine schedules fits; a larger
// callable is kept on the host heap instead.
#pragma once

#include <cstddef>
#include <cstring>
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
        construct(std::forward<F>(f));
    }

    // Replaces the action with `f`, made in place.
    template <typename F>
    void emplace(F &&f)
    {
        reset();
        construct(std::forward<F>(f));
    }

    EventAction(EventAction &&other) noexcept : ops_(other.ops_)
    {
        if (ops_) {
            relocate(other.storage_, storage_);
            other.ops_ = nullptr;
        }
    }

    EventAction &operator=(EventAction &&other) noexcept
    {
        if (this != &other) {
            reset();
            if (other.ops_) {
                ops_ = other.ops_;
                relocate(other.storage_, storage_);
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
            if (ops_->destroy)
                ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

private:
    template <typename F>
    void construct(F &&f)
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

    // Most actions capture a few pointers and numbers: those are copied as bytes and need
    // no destruction, with no call through the table.
    struct Ops {
        void (*invoke)(void *);
        void (*relocate)(void *from, void *to);  // move-constructs at `to`, destroys `from`; null: bytes
        void (*destroy)(void *);                 // null: nothing to do
    };

    void relocate(void *from, void *to) const
    {
        if (ops_->relocate)
            ops_->relocate(from, to);
        else
            std::memcpy(to, from, kCapacity);
    }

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
    static constexpr void (*kRelocate)(void *, void *) =
        std::is_trivially_copyable_v<T> ? nullptr : +[](void *from, void *to) {
            T *source = static_cast<T *>(from);
            ::new (to) T(std::move(*source));
            source->~T();
        };

    template <typename T>
    static constexpr void (*kDestroy)(void *) =
        std::is_trivially_destructible_v<T> ? nullptr : +[](void *p) { static_cast<T *>(p)->~T(); };

    template <typename T>
    static constexpr Ops kOps{
        [](void *p) { (*static_cast<T *>(p))(); },
        kRelocate<T>,
        kDestroy<T>,
    };

    alignas(std::max_align_t) unsigned char storage_[kCapacity];
    const Ops *ops_ = nullptr;
};

} // namespace sim
