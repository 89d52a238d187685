// Pieces the request- and target-store tests share: a buffer directory per test, the two stores
// opened on it as a start opens them, a request buffered as the store facade buffers one, and the
// data files as bytes.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxNet/URI_t.h"
#include "KaNuvSnf/support/SnfTestSupport.h"

namespace KaNuvSnfTest {

// Bytes from a text of hexadecimal pairs; blanks are skipped.
inline std::string Bytes(const std::string& text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string MakeMemoryDir() {
    std::error_code ignored;
    if (!std::filesystem::is_directory("/dev/shm", ignored)) return MakeTempDir("kanuv-snf-store");
    std::string pattern = "/dev/shm/kanuv-snf-store-XXXXXX";
    if (!mkdtemp(pattern.data())) return MakeTempDir("kanuv-snf-store");
    return pattern;
}

class BufferDir {
public:
    BufferDir() : path((TestRoot(), MakeTempDir("kanuv-snf-store"))) {}
    // In memory when the machine has a memory file system: for the loops of many runs with syncs.
    struct InMemory {};
    explicit BufferDir(InMemory) : path((TestRoot(), MakeMemoryDir())) {}
    ~BufferDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    BufferDir(const BufferDir&) = delete;
    BufferDir& operator=(const BufferDir&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// The two stores of a directory, opened and read as a start does (targets first).
struct Stores {
    explicit Stores(const std::string& dir, bool read = true) {
        requests.Initialize(KaPaxStr::String_t(dir + "/"));
        targets.Initialize(KaPaxStr::String_t(dir + "/"));
        if (read) {
            targets.ReadFile();
            requests.ReadFile(&targets, nullptr);
        }
    }
    KaNuvSnf::SnfTargetStore targets;
    KaNuvSnf::SnfRequestStore requests{nullptr};
};

// Buffers a request to `uris` as the store facade does: targets first, then the record, the body
// file and (unless `markValid` is false) the valid mark.
inline unsigned int AddRequest(KaNuvSnf::SnfTargetStore& targets, KaNuvSnf::SnfRequestStore& requests,
                               const std::vector<std::string>& uris, const std::string& body = "body",
                               bool markValid = true, int prio = 0, bool keep = false) {
    KaNuvSnf::SnfRequestStore::RequestData d;
    d.prio = prio;
    d.keep = keep;
    d.timestamp = 1700000000;
    d.method = KaNuvHttp::HttpMethod("PUT");
    for (const std::string& uri : uris) {
        KaNuvSnf::SnfRequestStore::TargetEntry t;
        t.uid = targets.AddURI(KaPaxNet::URI_t(uri.c_str()), "");
        t.status = KaNuvSnf::SnfStatus::SNF_PENDING;
        d.targets.push_back(t);
    }
    KaPaxStr::String_t full;
    KaPaxStr::String_t relative;
    const unsigned int rid = requests.AddRequest(d, full, relative);
    WriteFile(full.Std(), body);
    if (markValid) requests.SetValidFlag(rid, &targets);
    return rid;
}

inline unsigned int AddRequest(Stores& s, const std::vector<std::string>& uris, const std::string& body = "body",
                               bool markValid = true, int prio = 0, bool keep = false) {
    return AddRequest(s.targets, s.requests, uris, body, markValid, prio, keep);
}

inline unsigned int AddRequestTo(KaNuvSnf::SnfBufferStores& b,
                                 const std::vector<std::string>& uris = {"http://a.example/"},
                                 const std::string& body = "body") {
    return AddRequest(b.Targets(), b.Requests(), uris, body);
}

inline std::vector<unsigned int> Rids(const KaNuvSnf::SnfRequestStore& requests) {
    std::vector<unsigned int> out;
    const KaNuvSnf::KeyList keys = requests.GetKeyList();
    for (keys.Reset(); !keys.IsAtEnd(); keys.Next()) out.push_back(keys.GetCurrentKey());
    return out;
}

inline std::vector<unsigned int> Values(KaNuvSnf::UIntList list) {
    std::vector<unsigned int> out;
    for (list.Reset(); !list.IsAtEnd(); list.Next()) out.push_back(list.GetCurrent());
    return out;
}

}  // namespace KaNuvSnfTest
