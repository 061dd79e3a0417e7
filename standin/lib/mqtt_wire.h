// Just enough of MQTT 3.1 / 3.1.1 framing for the test publisher and the
// scripted broker: packet types, building packets and reading whole packets
// from a blocking TCP socket. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vxstandin {
namespace mqtt {

enum PacketType : uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

struct Packet {
    uint8_t type = 0;   // high nibble of the first byte
    uint8_t flags = 0;  // low nibble of the first byte
    std::string body;   // everything after the remaining length
};

// Appends a big-endian 16-bit value / a length-prefixed UTF-8 string.
void put_u16(std::string& out, uint16_t value);
void put_string(std::string& out, const std::string& text);
// Fixed header (type, flags, remaining length) followed by the body.
std::string frame(uint8_t type, uint8_t flags, const std::string& body);

// Sequential reader over a packet body; every read past the end fails.
class BodyReader {
public:
    explicit BodyReader(const std::string& body) : body_(body) {}
    bool u8(uint8_t& value);
    bool u16(uint16_t& value);
    bool string(std::string& text);
    bool at_end() const { return pos_ >= body_.size(); }
    std::string rest() const { return body_.substr(pos_ < body_.size() ? pos_ : body_.size()); }

private:
    const std::string& body_;
    size_t pos_ = 0;
};

// Writes every byte (MSG_NOSIGNAL); false on any error.
bool send_all(int fd, const std::string& bytes);
// Reads one whole packet. False on end of stream, error, a malformed length
// or when nothing complete arrived before the timeout.
bool read_packet(int fd, Packet& packet, std::chrono::milliseconds timeout);

// A TCP connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A listening socket on 127.0.0.1:port (0: chosen by the system); -1 on failure.
int listen_loopback(int port, int& bound_port);
// A port that was free a moment ago on 127.0.0.1.
int pick_free_port();

// A loopback port that refuses every connection for as long as this object
// lives: it is bound but never listens, so no other program can take it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }  // 0 when no port could be bound

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace mqtt
}  // namespace vxstandin
