// A read-only mapping of a whole file that does not change while it is mapped.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace updsrv {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        if (this != &other) {
            unmap();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~MappedFile() { unmap(); }

    // Maps the first `size` bytes of `fd`; false (and nothing mapped) when the file is shorter
    // or cannot be mapped. A file that is truncated while mapped would fault on reading, so
    // only files nobody rewrites in place are mapped.
    bool map(int fd, std::size_t size) {
        unmap();
        struct stat st {};
        if (size == 0 || ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size)
            return false;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        ::madvise(p, size, MADV_SEQUENTIAL);
        data_ = static_cast<const std::uint8_t*>(p);
        size_ = size;
        return true;
    }

    bool mapped() const { return data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    void unmap() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace updsrv
