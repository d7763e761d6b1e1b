/*
 * Passes an open descriptor between processes as SCM_RIGHTS control data. The sender puts it in
 * one message with a byte of ordinary data; the receiver drains the socket without blocking and
 * picks the first descriptor out. The receiver owns what it gets, while the sender still has its
 * own descriptor to close.
 */
#include "platform/descriptorpass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kv {

namespace {

// Room for the descriptors one message may carry; the system closes those
// that do not fit.
constexpr size_t kMaxDescriptorsPerMessage = 4;

}  // namespace

bool SendDescriptor(int socket, int fd) {
    char byte = 'd';
    iovec data{&byte, 1};
    // CMSG_SPACE counts the padding after the payload and CMSG_LEN does not: with the 16-byte
    // header of 64-bit Linux, one int takes 24 and 20 bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE that could
        // end the process.
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

int ReceiveDescriptor(int socket) {
    int received = -1;
    // Whatever else the program wrote comes first or after: read to the end
    // of what is there, keep the first descriptor and close any other.
    for (;;) {
        char bytes[256];
        iovec data{bytes, sizeof(bytes)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        for (cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // The length includes the header: 24 bytes with a 16-byte header leave 8, which is two
            // descriptors.
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                if (received < 0) {
                    received = fd;
                } else {
                    ::close(fd);
                }
            }
        }
        // Zero means the peer closed its end, a negative count that nothing is waiting or the read
        // failed.
        if (got <= 0) {
            return received;
        }
    }
}

}  // namespace kv
