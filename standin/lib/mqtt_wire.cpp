/*
 * Implements MQTT fixed-header framing and blocking socket I/O on 127.0.0.1. The builders append
 * big-endian fields and a base-128 remaining-length prefix. read_packet reverses this: it reads
 * the first byte, up to four length digits and then the body, and every poll shares one deadline.
 * BodyReader walks a received body and fails rather than read past its end. The socket helpers
 * open client, listening and bound-but-never-listening sockets.
 */
#include "mqtt_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxstandin {
namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 so that poll returns at once; a negative value would make poll wait without limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, char* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        // Each poll gets only what is left of the shared deadline, so many short reads cannot
        // stretch the total wait.
        int ready = ::poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // r == 0 is an orderly close by the peer and is reported as a failure, the same as an
        // error.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

void put_u16(std::string& out, uint16_t value) {
    // High byte first: 300 (0x012c) becomes 0x01 then 0x2c.
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

void put_string(std::string& out, const std::string& text) {
    put_u16(out, static_cast<uint16_t>(text.size()));
    out += text;
}

std::string frame(uint8_t type, uint8_t flags, const std::string& body) {
    std::string out;
    // The type goes in the high nibble and the flags are masked to the low nibble: PUBLISH (3)
    // with flags 0 gives 0x30.
    out += static_cast<char>((type << 4) | (flags & 0x0f));
    size_t length = body.size();
    // Writes the remaining length in base 128, least significant digit first, with 0x80 marking
    // that another digit follows. 321 gives 0xC1 0x02 (65 + 2*128). An empty body still gets the
    // single digit 0x00.
    do {
        uint8_t digit = length % 128;
        length /= 128;
        if (length > 0) digit |= 0x80;
        out += static_cast<char>(digit);
    } while (length > 0);
    return out + body;
}

bool BodyReader::u8(uint8_t& value) {
    // A read at the end fails without advancing pos_.
    if (pos_ + 1 > body_.size()) return false;
    value = static_cast<uint8_t>(body_[pos_++]);
    return true;
}

bool BodyReader::u16(uint16_t& value) {
    uint8_t hi, lo;
    if (!u8(hi) || !u8(lo)) return false;
    value = static_cast<uint16_t>((hi << 8) | lo);
    return true;
}

bool BodyReader::string(std::string& text) {
    uint16_t length;
    // Checks that the whole string fits before copying it; on failure pos_ has already moved past
    // the two length bytes.
    if (!u16(length) || pos_ + length > body_.size()) return false;
    text = body_.substr(pos_, length);
    pos_ += length;
    return true;
}

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool read_packet(int fd, Packet& packet, std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    char first;
    if (!read_exact(fd, &first, 1, deadline)) return false;
    size_t length = 0;
    size_t multiplier = 1;
    for (int i = 0;; ++i) {
        char digit;
        // At most four length digits are read, because i == 4 fails before a fifth read. This caps
        // the length at 268435455.
        if (i == 4 || !read_exact(fd, &digit, 1, deadline)) return false;
        length += (static_cast<uint8_t>(digit) & 0x7f) * multiplier;
        multiplier *= 128;
        if ((static_cast<uint8_t>(digit) & 0x80) == 0) break;
    }
    packet.type = static_cast<uint8_t>(first) >> 4;
    packet.flags = static_cast<uint8_t>(first) & 0x0f;
    // Sizes the body up front so its bytes are read straight into it; an empty body skips the
    // read.
    packet.body.assign(length, '\0');
    return length == 0 || read_exact(fd, &packet.body[0], length, deadline);
}

int connect_loopback(int port, std::chrono::milliseconds timeout) {
    // The socket is non-blocking only so that connect can be bounded by timeout; blocking mode is
    // restored before the function returns.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A non-blocking connect normally reports EINPROGRESS. The handshake has finished when the
    // socket becomes writable and SO_ERROR is 0; a refused port reports its error through
    // SO_ERROR.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
            rc = 0;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int listen_loopback(int port, int& bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    // getsockname reads back the real port when port 0 let the system choose it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound_port = ntohs(addr.sin_port);
    return fd;
}

int pick_free_port() {
    int port = 0;
    // Binds to port 0 and then closes the socket, keeping only the chosen number; another program
    // may take that port before the caller binds it.
    int fd = listen_loopback(0, port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

RefusingPort::RefusingPort() {
    // On any failure fd_ is -1 and port_ stays 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace mqtt
}  // namespace vxstandin
