#pragma once
// VKAtomic and the reference-counted shared owner VKSharedPtr. Included through
// base/vkstring.h only.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vks {

// A 32-bit counter changed only with atomic operations.
class VKAtomic {
public:
    explicit VKAtomic(int32_t value = 0) noexcept : m_value(value) {}
    VKAtomic(const VKAtomic&) = delete;
    VKAtomic& operator=(const VKAtomic&) = delete;

    // Both return the new value.
    int32_t increment() noexcept { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int32_t decrement() noexcept { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t get() const noexcept { return m_value.load(std::memory_order_acquire); }
    void set(int32_t value) noexcept { m_value.store(value, std::memory_order_release); }
    // Stores desired when the value equals expected; returns whether it did.
    bool compareExchange(int32_t expected, int32_t desired) noexcept {
        return m_value.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    }

private:
    std::atomic<int32_t> m_value;
};

class VKRefCounterBase {
public:
    VKRefCounterBase() noexcept : m_count(1) {}
    virtual ~VKRefCounterBase() = default;
    VKRefCounterBase(const VKRefCounterBase&) = delete;
    VKRefCounterBase& operator=(const VKRefCounterBase&) = delete;

    void addRef() noexcept { m_count.increment(); }
    // Drops one reference; the last one destroys the owned object, then the counter.
    void release() noexcept {
        if (m_count.decrement() == 0) {
            destroyObject();
            delete this;
        }
    }
    int32_t count() const noexcept { return m_count.get(); }

protected:
    virtual void destroyObject() noexcept = 0;

private:
    VKAtomic m_count;
};

template <class T>
class VKSharedPtrRefCounter : public VKRefCounterBase {
public:
    explicit VKSharedPtrRefCounter(T* object) noexcept : m_object(object) {}

protected:
    void destroyObject() noexcept override { delete m_object; }

private:
    T* m_object;
};

// Shared owner of one object; the last owner deletes it. A null pointer has no counter.
template <class T>
class VKSharedPtr {
public:
    VKSharedPtr() noexcept = default;
    VKSharedPtr(std::nullptr_t) noexcept {}
    // Takes ownership; if the counter cannot be allocated the object is deleted.
    explicit VKSharedPtr(T* object) {
        if (object == nullptr) return;
        try {
            m_counter = new VKSharedPtrRefCounter<T>(object);
        } catch (...) {
            delete object;
            throw;
        }
        m_object = object;
    }
    VKSharedPtr(const VKSharedPtr& other) noexcept
        : m_object(other.m_object), m_counter(other.m_counter) {
        if (m_counter != nullptr) m_counter->addRef();
    }
    VKSharedPtr(VKSharedPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)),
          m_counter(std::exchange(other.m_counter, nullptr)) {}
    // From a shared pointer to a derived type: shares its counter.
    template <class U>
    requires std::is_convertible_v<U*, T*> VKSharedPtr(const VKSharedPtr<U>& other)
    noexcept : m_object(other.m_object), m_counter(other.m_counter) {
        if (m_counter != nullptr) m_counter->addRef();
    }
    ~VKSharedPtr() { reset(); }

    VKSharedPtr& operator=(VKSharedPtr other) noexcept {
        swap(other);
        return *this;
    }

    void reset() noexcept {
        VKRefCounterBase* counter = std::exchange(m_counter, nullptr);
        m_object = nullptr;
        if (counter != nullptr) counter->release();
    }
    void reset(T* object) { VKSharedPtr(object).swap(*this); }
    void swap(VKSharedPtr& other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_counter, other.m_counter);
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    bool isNull() const noexcept { return m_object == nullptr; }
    // Number of owners (0 for a null pointer).
    int32_t useCount() const noexcept { return m_counter != nullptr ? m_counter->count() : 0; }

    friend bool operator==(const VKSharedPtr& a, const VKSharedPtr& b) noexcept {
        return a.m_object == b.m_object;
    }
    friend bool operator==(const VKSharedPtr& a, std::nullptr_t) noexcept {
        return a.m_object == nullptr;
    }

private:
    template <class>
    friend class VKSharedPtr;

    T* m_object = nullptr;
    VKRefCounterBase* m_counter = nullptr;
};

template <class T, class... A>
VKSharedPtr<T> makeShared(A&&... args) {
    return VKSharedPtr<T>(new T(std::forward<A>(args)...));
}

}  // namespace vks
