// Check of internal-session authentication values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace updsrv {

enum class InternalAuthMode {
    Check,   // the value must match what the provider computes for the key
    Accept,  // any value is accepted
    Refuse,  // internal sessions are never granted
};

// Computes the expected value of a key: with the built-in algorithm, or with the entry point
// SrvAuthProv_getAuthValue of a provider library. Calls may come from several threads; the
// provider's function must be safe for that (the test provider is a pure function).
class AuthProvider {
public:
    static std::unique_ptr<AuthProvider> builtIn();
    static std::unique_ptr<AuthProvider> load(const std::string& path, std::string& error);
    ~AuthProvider();
    AuthProvider(const AuthProvider&) = delete;
    AuthProvider& operator=(const AuthProvider&) = delete;

    bool expectedValue(std::uint32_t key, std::uint32_t& valueBits) const;
    const std::string& description() const { return description_; }

private:
    using EntryPoint = std::uint8_t (*)(std::uint32_t, std::int32_t*, std::uint32_t);
    AuthProvider() = default;

    void* library_ = nullptr;
    EntryPoint entry_ = nullptr;
    std::string description_;
};

}  // namespace updsrv
