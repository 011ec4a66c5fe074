#pragma once

#include <unistd.h>

#include <utility>

namespace wexa {

// Owns one file descriptor and closes it when dropped, on every way out of a scope. Release()
// hands the descriptor on to a new owner (an Asio socket, say). Not thread-safe.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fdNum) : fd{fdNum} {}
    UniqueFd(UniqueFd&& other) noexcept : fd{std::exchange(other.fd, -1)} {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    // Closes the descriptor held (if any) and holds newFd instead.
    void Reset(int newFd = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = newFd;
    }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

}  // namespace wexa
