// Keeps the service-wide singletons alive while another thread uses them: users hold a Use for
// the length of one operation, and every destroyInstance() holds a Release while it deletes.
// The service releases its singletons while the control interface's thread still serves.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace vks {

class InstanceGate {
public:
    static std::shared_mutex& mutex();

    class Use {
    public:
        Use() { mutex().lock_shared(); }
        ~Use() { mutex().unlock_shared(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
    };

    class Release {
    public:
        Release() { mutex().lock(); }
        ~Release() { mutex().unlock(); }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
    };
};

// The life cycle of one gated singleton: made on first use; deleted under a Release; after
// that not made again until allowCreation() (a new run), so that a late caller during
// shut-down gets null instead of bringing back what was just released.
template <class T>
class GatedInstance {
public:
    constexpr GatedInstance() = default;
    GatedInstance(const GatedInstance&) = delete;
    GatedInstance& operator=(const GatedInstance&) = delete;

    // The instance; when there is none and it was not destroyed, made by `create` (which
    // returns a new T and runs under the instance's lock).
    template <class Create>
    T* get(Create&& create) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_instance == nullptr && !m_destroyed) m_instance = create();
        return m_instance;
    }
    // The instance when it exists, without making it.
    T* peek() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_instance;
    }
    // Waits for the users of the gated singletons, then deletes the instance.
    void destroy() {
        InstanceGate::Release gate;
        std::lock_guard<std::mutex> lock(m_mutex);
        delete m_instance;
        m_instance = nullptr;
        m_destroyed = true;
    }
    void allowCreation() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_destroyed = false;
    }

private:
    std::mutex m_mutex;
    T* m_instance = nullptr;
    bool m_destroyed = false;  // guarded by m_mutex
};

}  // namespace vks
