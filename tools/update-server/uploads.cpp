/*
 * Keeps an in-memory deque of the stored uploads, oldest in front, in step with the files on disk.
 * scan fills it from the folder and should run once, before the first store, because it appends
 * without looking for entries already present. Both then call prune, which drops entries from the
 * front until the file count and the byte total fit. One mutex guards the deque, the total and the
 * last number given out.
 */
#include "tools/update-server/uploads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace updsrv {

namespace {

// The number of a stored upload's name, or 0 for any other name.
std::uint32_t uploadNumber(const std::string& name) {
    // Six to nine digits are accepted, so stoul cannot throw and the value fits 32 bits:
    // "upload-000042.dat" gives 42, while "upload-42.dat" and "upload-000042.tmp" give 0.
    constexpr std::string_view prefix = "upload-";
    constexpr std::string_view suffix = ".dat";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() < 6 || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(digits));
}

// %06u pads but does not cut: 42 gives "upload-000042.dat" and 1234567 gives "upload-1234567.dat",
// which uploadNumber still accepts.
std::string uploadName(std::uint32_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "upload-%06u.dat", number);
    return name;
}

}  // namespace

UploadStore::UploadStore(std::filesystem::path folder, UploadLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

std::vector<std::string> UploadStore::scan() {
    std::vector<Entry> found;
    // With an error code the iterator starts out empty when the folder cannot be opened, so scan
    // then finds nothing instead of throwing.
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder_, ec)) {
        const std::uint32_t number = uploadNumber(item.path().filename().string());
        std::error_code sizeError;
        if (number == 0 || !item.is_regular_file(sizeError)) continue;
        const auto size = item.file_size(sizeError);
        found.push_back({number, item.path(), sizeError ? 0 : static_cast<std::uint64_t>(size)});
    }
    // A directory is read in no particular order, while prune relies on the front entry being the
    // oldest.
    std::sort(found.begin(), found.end(),
              [](const Entry& a, const Entry& b) { return a.number < b.number; });

    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> removed;
    for (auto& entry : found) {
        lastNumber_ = std::max(lastNumber_, entry.number);
        total_ += entry.size;
        entries_.push_back(std::move(entry));
    }
    // False lets even the last file go: with a limit of 100 bytes, a single leftover of 150 is
    // removed here, whereas store would keep it.
    prune(removed, false);
    return removed;
}

bool UploadStore::store(const std::filesystem::path& temporary, std::uint64_t size,
                        std::filesystem::path& stored, std::vector<std::string>& removed,
                        std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // link() never replaces a file: a name taken by someone else is skipped.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The number is used up even when the attempt fails, so each retry tries a new name and
        // entries_ stays in ascending order.
        const std::uint32_t number = ++lastNumber_;
        const auto target = folder_ / uploadName(number);
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            ::unlink(temporary.c_str());
            entries_.push_back({number, target, size});
            total_ += size;
            stored = target;
            prune(removed, true);
            return true;
        }
        // Only a taken name is worth another number; other failures would repeat.
        if (errno != EEXIST) break;
    }
    error = std::error_code(errno, std::generic_category()).message();
    return false;
}

void UploadStore::prune(std::vector<std::string>& removed, bool keepNewest) {
    // The new upload sits at the back, so stopping at one entry spares exactly that one.
    const std::size_t keep = keepNewest ? 1 : 0;
    while (entries_.size() > keep &&
           (entries_.size() > limits_.maxFiles || total_ > limits_.maxTotalBytes)) {
        // This refers into the deque, so the name and size must be read before pop_front destroys
        // the entry.
        const Entry& oldest = entries_.front();
        // Gone already (removed by hand) counts as removed.
        ::unlink(oldest.path.c_str());
        removed.push_back(oldest.path.filename().string());
        total_ -= oldest.size;
        entries_.pop_front();
    }
}

std::size_t UploadStore::count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::uint64_t UploadStore::totalBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

}  // namespace updsrv
