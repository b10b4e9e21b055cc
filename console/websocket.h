// The WebSocket side of a console connection (RFC 6455, server role): the
// upgrade request as the web server passes it on, the handshake reply, and
// the frames both ways.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace console {

// The largest upgrade request read; anything longer is refused.
constexpr size_t kMaxRequest = 16 * 1024;
// The largest message a browser may send (a paste, a resize, the token).
constexpr size_t kMaxMessage = 64 * 1024;

struct Upgrade_Request {
    std::string path, query;  // of the request line, split at '?'
    std::string host, origin, cookie, key, forwarded_proto;
    bool websocket = false;  // Upgrade: websocket, version 13, with a key
};

// Parses a whole request head (up to and including the blank line). False
// when it is not a GET request head at all; a missing header just stays
// empty. Repeated Host, Origin or Cookie headers are refused: the checks
// must see what the browser sent, not one of two.
bool Parse_Upgrade_Request(const std::string &head, Upgrade_Request &out);
// The 101 reply accepting the handshake of key.
std::string Handshake_Reply(const std::string &key);
// A plain HTTP refusal (status and one line of text); the connection ends.
std::string Refusal_Reply(int status, const char *reason);

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A frame from the server: never masked.
void Append_Frame(std::string &out, Opcode op, const char *data, size_t size);
// A close frame with a status code and a short reason.
void Append_Close(std::string &out, uint16_t code, const char *reason);

// Whole messages out of the client's byte stream. Client frames must be
// masked; control frames may come between the fragments of a message.
class Frame_Reader {
public:
    struct Message {
        Opcode op;
        std::string data;
    };
    // Consumes what it can of buf (removing it) and appends complete
    // messages. 0 while all is well; otherwise the close code the protocol
    // calls for (1002 a broken frame, 1009 a message too large).
    int Feed(std::string &buf, std::vector<Message> &out);

private:
    std::string partial_;
    Opcode partial_op_ = kContinuation;
    bool in_message_ = false;
};

}  // namespace console
