// Positioned reads of one exact byte range of an open file, in portions of at
// most 32 MiB, with bounded retries of transient failures. Runs on worker
// threads without the interpreter lock: failures go to a shared error code
// (-1: the file ended early; otherwise the errno value, the last failing
// thread's code winning), and `poll` (called after every portion that read
// something) asks whether the work must stop (a signal handler raised).
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vx::datasetio {

inline constexpr uint64_t read_portion = uint64_t(1) << 25;  // 32 MiB between two polls
inline constexpr unsigned max_eagain_retries = 50;             // sleeping 2, 3, ... 51 ms
inline constexpr unsigned max_eio_retries = 6;                 // sleeping 20, 40, ... 640 ms

inline constexpr int32_t end_of_file = -1;

// Reads the `num_bytes` bytes of the file starting at `file_offset` into
// `buffer`. Returns true when the whole range is in the buffer and no stop
// was asked for.
//
// EINTR is retried at once without limit; EAGAIN up to 50 times per call
// (sleeping 2 ms plus 1 ms per retry already made), EIO up to 6 times per
// call (sleeping 10 ms * 2^count); the two counters are never reset within a
// call. Any other failure, or a read of 0 bytes, fails at once.
template <class Poll>
bool pread_all(int fd, char* buffer, uint64_t num_bytes, uint64_t file_offset, std::atomic<int32_t>& error,
               Poll&& poll) {
    uint64_t done = 0;
    unsigned eagain_retries = 0, eio_retries = 0;
    auto fail = [&](int32_t code) {
        error.exchange(code);
        return false;
    };
    while (done < num_bytes) {
        const uint64_t portion = std::min(num_bytes - done, read_portion);
        const ssize_t r = ::pread(fd, buffer + done, size_t(portion), off_t(file_offset + done));
        if (r < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == EAGAIN) {
                if (eagain_retries >= max_eagain_retries) return fail(code);
                ::usleep(useconds_t(2000 + 1000 * eagain_retries));
                ++eagain_retries;
                continue;
            }
            if (code == EIO) {
                ++eio_retries;
                if (eio_retries > max_eio_retries) return fail(code);
                ::usleep(useconds_t(10000u << eio_retries));
                continue;
            }
            return fail(code);
        }
        if (r == 0) return fail(end_of_file);
        done += uint64_t(r);
        if (poll()) return false;
    }
    return true;
}

}  // namespace vx::datasetio
