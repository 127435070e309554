#include "app/RoduduPipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A non-blocking pipe takes at most its buffer per write: the writer must continue partial
// writes and wait while the reader (a slow thread) catches up.
TEST(WriteAllBytes, WritesEverythingThroughAFullNonBlockingPipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::vector<uint8_t> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> received;
    std::thread reader([&] {
        pthread_setname_np(pthread_self(), "pipe reader");
        uint8_t chunk[3000];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
            received.insert(received.end(), chunk, chunk + n);
    });
    EXPECT_TRUE(WriteAllBytes(fds[1], data));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == data);
}

TEST(WriteAllBytes, ReportsAClosedReader)
{
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    const uint8_t byte = 1;
    errno = 0;
    EXPECT_FALSE(WriteAllBytes(fds[1], std::span(&byte, 1)));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
