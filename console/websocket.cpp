/*
 * Turns the bytes of a console connection into requests and messages, and builds the replies and
 * frames that go back. The request head is parsed first; the key found there feeds the handshake
 * reply, and after that both sides speak in frames. The writing functions only append to or return
 * strings, so sending is left to the caller. Frame_Reader alone keeps state between calls: the
 * unfinished message and its opcode, which ties one reader to one connection.
 */
#include "websocket.h"

#include <openssl/evp.h>
#include <strings.h>

namespace console {

namespace {

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// True when the comma-separated list holds token (any case).
bool Has_Token(const std::string &list, const char *token)
{
    size_t start = 0;
    // The <= lets an empty last item be looked at and still ends. For "keep-alive, Upgrade" (19
    // characters) the items start at 0 and 11, then start becomes 20 and the loop stops.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (strcasecmp(Trim(list.substr(start, end - start)).c_str(), token) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool Parse_Upgrade_Request(const std::string &head, Upgrade_Request &out)
{
    size_t line_end = head.find("\r\n");
    if (line_end == std::string::npos) return false;
    std::string line = head.substr(0, line_end);
    if (line.compare(0, 4, "GET ") != 0) return false;
    size_t sp = line.find(' ', 4);
    if (sp == std::string::npos) return false;
    std::string target = line.substr(4, sp - 4);
    size_t q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target. "/ws?a=1" gives path "/ws" and
    // query "a=1".
    out.path = target.substr(0, q);
    out.query = q == std::string::npos ? "" : target.substr(q + 1);

    std::string upgrade, connection, version;
    // Counted rather than tested for emptiness, so a repeated header is noticed even when its
    // value is empty. Connection may repeat: its values are joined with commas into one list.
    int hosts = 0, origins = 0, cookies = 0;
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string field = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = field.find(':');
        if (colon == std::string::npos) return false;
        std::string name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
        const char *n = name.c_str();
        if (strcasecmp(n, "Host") == 0)
            out.host = value, ++hosts;
        else if (strcasecmp(n, "Origin") == 0)
            out.origin = value, ++origins;
        else if (strcasecmp(n, "Cookie") == 0)
            out.cookie = value, ++cookies;
        else if (strcasecmp(n, "Sec-WebSocket-Key") == 0)
            out.key = value;
        else if (strcasecmp(n, "Sec-WebSocket-Version") == 0)
            version = value;
        else if (strcasecmp(n, "Upgrade") == 0)
            upgrade = value;
        else if (strcasecmp(n, "Connection") == 0)
            connection += "," + value;
        else if (strcasecmp(n, "X-Forwarded-Proto") == 0)
            out.forwarded_proto = value;
    }
    if (hosts > 1 || origins > 1 || cookies > 1) return false;
    // A plain GET still returns true, with websocket false. 24 is the length of a 16-byte nonce in
    // base64; the key is checked for length only, not decoded.
    out.websocket =
        Has_Token(upgrade, "websocket") && Has_Token(connection, "upgrade") && version == "13" && out.key.size() == 24;
    return true;
}

std::string Handshake_Reply(const std::string &key)
{
    // Fixed by RFC 6455. The SHA-1 of key and GUID is 20 bytes, which makes 28 base64 characters
    // and a terminator, well within accept.
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text = key + kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, static_cast<int>(size));
    return std::string(
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: ") +
           reinterpret_cast<char *>(accept) + "\r\n\r\n";
}

std::string Refusal_Reply(int status, const char *reason)
{
    // The line break is part of the body, so Content-Length counts it.
    std::string body = std::string(reason) + "\n";
    const char *title = status == 403 ? "Forbidden" : status == 400 ? "Bad Request" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + title +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Append_Frame(std::string &out, Opcode op, const char *data, size_t size)
{
    // 0x80 marks the final fragment: every message goes out as a single frame, text starting with
    // 0x81.
    out += static_cast<char>(0x80 | op);
    // The shortest length form that fits, high byte first: 125 is one byte, 300 becomes 126, 0x01,
    // 0x2c, and 70000 becomes 127 and eight bytes.
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t{size} >> shift) & 0xff);
    }
    out.append(data, size);
}

void Append_Close(std::string &out, uint16_t code, const char *reason)
{
    std::string body;
    body += static_cast<char>(code >> 8);
    body += static_cast<char>(code & 0xff);
    // A control frame's payload may not exceed 125 bytes; two code bytes and 120 of reason stay
    // below that.
    body += std::string(reason).substr(0, 120);
    Append_Frame(out, kClose, body.data(), body.size());
}

int Frame_Reader::Feed(std::string &buf, std::vector<Message> &out)
{
    // Counts the bytes of frames fully taken. An incomplete frame is left in buf, and its header
    // is parsed again on the next call.
    size_t pos = 0;
    int result = 0;
    while (buf.size() - pos >= 2) {
        auto *p = reinterpret_cast<const unsigned char *>(buf.data() + pos);
        size_t avail = buf.size() - pos;
        bool fin = p[0] & 0x80;
        if (p[0] & 0x70) {
            result = 1002;
            break;
        }  // no extensions were agreed
        auto op = static_cast<Opcode>(p[0] & 0x0f);
        if (!(p[1] & 0x80)) {
            result = 1002;
            break;
        }  // clients must mask
        uint64_t len = p[1] & 0x7f;
        size_t head = 2;
        if (len == 126) {
            if (avail < 4) break;
            len = uint64_t{p[2]} << 8 | p[3];
            head = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
            head = 10;
        }
        // Bit 3 separates control opcodes (8 and up) from data. Control frames may not be
        // fragmented or use the longer length forms.
        bool control = op & 0x8;
        if (control && (len > 125 || !fin)) {
            result = 1002;
            break;
        }
        // Judged from the header, before the payload arrives, so an oversized frame is never
        // buffered to its end. Testing len first also keeps the sums here and below from wrapping.
        if (len > kMaxMessage || (!control && partial_.size() + len > kMaxMessage)) {
            result = 1009;
            break;
        }
        if (avail < head + 4 + len) break;
        const unsigned char *mask = p + head;
        std::string data(reinterpret_cast<const char *>(p + head + 4), static_cast<size_t>(len));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
        pos += head + 4 + static_cast<size_t>(len);
        // Delivered at once without touching partial_, so a ping between two fragments leaves the
        // message intact.
        if (control) {
            out.push_back({op, std::move(data)});
            continue;
        }
        if (op == kContinuation) {
            if (!in_message_) {
                result = 1002;
                break;
            }
        } else if (op == kText || op == kBinary) {
            if (in_message_) {
                result = 1002;
                break;
            }
            in_message_ = true;
            partial_op_ = op;
        } else {
            result = 1002;
            break;
        }
        partial_ += data;
        if (fin) {
            // The opcode is that of the first fragment, since continuations carry 0. A moved-from
            // string has unspecified content, hence the clear that follows.
            out.push_back({partial_op_, std::move(partial_)});
            partial_.clear();
            in_message_ = false;
        }
    }
    // Reached on errors too: messages completed before the broken frame are already in out.
    buf.erase(0, pos);
    return result;
}

}  // namespace console
