// The request heads the header-reader benchmarks read: the fields a client of this
// library sends, and a source that serves many heads in a row through one buffered
// stream, as a connection does.
#pragma once
#include <cstddef>
#include <string>
#include <utility>

#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"

namespace KaNuvBench {

// Bytes of every head, its empty line included.
constexpr size_t HeadBytes = 600;
// Heads behind one buffered stream before it is replaced.
constexpr int HeadCopies = 1024;

// About fifteen field lines; the target's URI is a field of its own unless a
// request line carries it.
inline std::string FieldLines(bool withTargetUri) {
    return std::string(
               "Host: node17.example.com:383\r\n"
               "User-Agent: KaNuv/1.0 (agent; linux x86_64)\r\n"
               "Accept: text/xml, application/soap+xml, */*\r\n"
               "Accept-Encoding: gzip, deflate\r\n"
               "Connection: keep-alive\r\n"
               "Content-Type: text/xml; charset=utf-8\r\n"
               "Content-Length: 1834\r\n"
               "Expect: 100-continue\r\n"
               "SenderID: 5f0c2a9e-1d4b-11ee-9c3a-0242ac120002\r\n"
               "TargetID: 7b1d3e44-1d4b-11ee-9c3a-0242ac120002\r\n") +
           (withTargetUri ? "TargetURI: /com.qx.ka.nuv.msg/agent/policy/deploy\r\n" : "") +
           "NUVMessageID: 9a8f7e6d-5c4b-3a29-1807-f6e5d4c3b2a1\r\n"
           "Authorization: Basic YWdlbnQ6c2VjcmV0LXBhc3N3b3JkLTEyMzQ1\r\n"
           "Cache-Control: no-cache\r\n"
           "Date: Mon, 07 Mar 2011 14:05:09 GMT\r\n";
}

// `start` and then one filler field that brings the head, with its empty line, to HeadBytes.
inline std::string PaddedHead(const std::string& start) {
    const size_t fill = HeadBytes - 2 - start.size() - 9;
    return start + "X-Pad: " + std::string(fill, 'p') + "\r\n\r\n";
}

// A header block alone, as the reader sees it after the start line.
inline std::string HeaderBlock() { return PaddedHead(FieldLines(true)); }

// A whole request head: the request line, then the block.
inline std::string RequestHead() {
    return PaddedHead("POST /com.qx.ka.nuv.msg/agent/policy/deploy HTTP/1.1\r\n" + FieldLines(false));
}

// A whole response head of twenty fields, as a server of this library answers a client: the
// status line, then the block (676 bytes, not HeadBytes).
inline std::string ResponseHead() {
    return "HTTP/1.1 200 OK\r\n"
           "Server: NUV 1.0; agent 7.2.1\r\n"
           "Date: Mon, 07 Mar 2011 14:05:09 GMT\r\n"
           "Content-Type: text/xml; charset=utf-8\r\n"
           "Content-Length: 1834\r\n"
           "Cache-Control: no-cache\r\n"
           "Connection: keep-alive\r\n"
           "Keep-Alive: timeout=300\r\n"
           "SenderID: 5f0c2a9e-1d4b-11ee-9c3a-0242ac120002\r\n"
           "TargetID: 7b1d3e44-1d4b-11ee-9c3a-0242ac120002\r\n"
           "NUVMessageID: 9a8f7e6d-5c4b-3a29-1807-f6e5d4c3b2a1\r\n"
           "ETag: \"33a64df551425fcc55e4d42a148795d9f25f89d4\"\r\n"
           "Last-Modified: Mon, 07 Mar 2011 13:58:41 GMT\r\n"
           "Vary: Accept-Encoding\r\n"
           "Accept-Ranges: bytes\r\n"
           "Expires: Mon, 07 Mar 2011 14:05:09 GMT\r\n"
           "Pragma: no-cache\r\n"
           "X-Request-Id: 2c1e4f9a-8b7d-4c3e-9f1a-0d2e3c4b5a69\r\n"
           "Content-Language: en\r\n"
           "Via: 1.1 front\r\n"
           "X-Frame-Options: DENY\r\n"
           "\r\n";
}

// HeadCopies of one head in a row through one buffered stream, replaced when used up.
class HeadSource {
public:
    explicit HeadSource(std::string head) : head_(std::move(head)) {
        std::string all;
        for (int i = 0; i < HeadCopies; ++i) all += head_;
        data_ = KaPaxArray::CharArray_t(all);
        Reset();
    }
    const KaPaxIo::InputStream_t& Next() {
        if (++used_ > HeadCopies) Reset();
        return buffered_;
    }
    const std::string& Head() const { return head_; }

private:
    void Reset() {
        buffered_ = KaPaxIo::BufferedInputStream_t(KaPaxIo::CharArrayInputStream_t(data_));
        used_ = 1;
    }
    std::string head_;
    KaPaxArray::CharArray_t data_;
    KaPaxIo::BufferedInputStream_t buffered_;
    int used_ = 0;
};

}  // namespace KaNuvBench
