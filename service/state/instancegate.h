// Keeps the service-wide singletons alive while another thread uses them: users hold a Use for
// the length of one operation, and every destroyInstance() holds a Release while it deletes.
// The service releases its singletons while the control interface's thread still serves.
#pragma once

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

}  // namespace vks
