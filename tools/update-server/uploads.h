// The folder of finished uploads, kept within a number of files and a number of bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace updsrv {

struct UploadLimits {
    std::uint32_t maxFiles = 100;              // finished uploads kept
    std::uint64_t maxTotalBytes = 1ull << 30;  // their sizes together
};

// Shared by all connections; every member is safe to call from any thread.
class UploadStore {
public:
    UploadStore(std::filesystem::path folder, UploadLimits limits);
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Takes in the uploads a former run left in the folder (upload-NNNNNN.dat), so that they
    // count against the limits and numbering goes on after the highest. Returns the names of
    // the files removed to get within the limits.
    std::vector<std::string> scan();

    // Moves a finished upload (a file in the folder) in as the next upload-NNNNNN.dat, then
    // removes the oldest uploads until the limits hold again; the new one is always kept.
    // `removed` receives the names removed. False with `error` when it cannot be stored (the
    // temporary file is left to the caller then).
    bool store(const std::filesystem::path& temporary, std::uint64_t size,
               std::filesystem::path& stored, std::vector<std::string>& removed,
               std::string& error);

    const std::filesystem::path& folder() const { return folder_; }
    std::size_t count() const;
    std::uint64_t totalBytes() const;

private:
    struct Entry {
        std::uint32_t number;
        std::filesystem::path path;
        std::uint64_t size;
    };

    void prune(std::vector<std::string>& removed, bool keepNewest);

    const std::filesystem::path folder_;
    const UploadLimits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
    std::uint64_t total_ = 0;
    std::uint32_t lastNumber_ = 0;
};

}  // namespace updsrv
