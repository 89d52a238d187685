// A scripted store-and-forward workload over the stores of one buffer directory, as the store
// facade and the output requests drive them (requests of 0 B to 1 MiB to three targets, bodies
// written and synced through the file-system seam, valid marks, deliveries done, a cancel by
// pattern, a change of target, compactions), with a record of what each returned call promised,
// and the checks a later start must pass against that record.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxMatch/Pattern_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSnfTest {

inline std::string Sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// What the workload was told about one request.
struct Promise {
    std::vector<std::set<std::string>> uris;  // acceptable URIs per target, in order
    std::vector<std::set<int>> states;        // acceptable states per target (pending always)
    std::string sha;
    bool bodyWritten = false;
    bool markCalled = false;
    bool acknowledged = false;  // the valid mark returned
    bool finished = false;      // its end was asked for
};

class Workload {
public:
    explicit Workload(bool syncBodies) : syncBodies_(syncBodies) {}

    // Runs the script; every step that throws is noted and the script goes on, as an application
    // would. `report` is told of each returned valid mark (the RID).
    void Run(KaNuvSnf::SnfBufferStores& b, const std::function<void(unsigned int)>& report = {}) {
        static const size_t Sizes[] = {0, 1024, 65536, 1024 * 1024, 10, 300};
        static const char* const Uris[] = {"http://a.example/x", "http://b.example/y", "http://c.example/z"};
        for (int i = 0; i < 6; ++i) {
            std::vector<std::string> uris = {Uris[i % 3]};
            if (i % 2 == 0) uris.push_back(Uris[(i + 1) % 3]);
            Add(b, uris, std::string(Sizes[i], static_cast<char>('a' + i)), report);
        }
        Step([&] { Deliver(b, 1, Uris[0]); });
        Step([&] { Deliver(b, 2, Uris[1]); });
        Step([&] {
            b.Targets().WriteFile();
            b.Requests().WriteFile();
        });
        Step([&] { CancelPattern(b, "http://c.example/*"); });
        Step([&] { ChangeTarget(b, Uris[1], "http://d.example/moved"); });
        for (int i = 0; i < 3; ++i) Add(b, {Uris[i % 2], "http://d.example/moved"}, std::string(200 * i, 'z'), report);
        Step([&] { Deliver(b, 3, Uris[0]); });
        Step([&] {
            b.Targets().WriteFile();
            b.Requests().WriteFile();
        });
        Step([&] { Deliver(b, 7, "http://d.example/moved"); });
    }

    // The checks after a start on what the work left.
    void Check(KaNuvSnf::SnfBufferStores& b, bool strict) const {
        for (unsigned int rid : Rids(b.Requests())) {
            SCOPED_TRACE("request " + std::to_string(rid));
            auto p = promises_.find(rid);
            ASSERT_NE(p, promises_.end()) << "a request nobody buffered";
            ASSERT_TRUE(p->second.markCalled) << "a request whose valid mark was never written";
            KaNuvSnf::SnfRequestStore::RequestData d;
            ASSERT_TRUE(b.Requests().GetRequestData(rid, d));
            ASSERT_EQ(d.targets.size(), p->second.uris.size());
            for (size_t i = 0; i < d.targets.size(); ++i) {
                const int state = static_cast<int>(d.targets[i].status);
                EXPECT_TRUE(p->second.states[i].count(state)) << "target " << i << " state " << state;
                if (state == KaNuvSnf::SnfStatus::SNF_CANCELED) continue;
                KaPaxNet::URI_t uri;
                KaPaxStr::String_t id;
                ASSERT_TRUE(b.Targets().GetURI(d.targets[i].uid, uri, id)) << "target " << i;
                EXPECT_TRUE(p->second.uris[i].count(uri.ToString().Std())) << uri.ToString().Std();
            }
            if (strict) {
                EXPECT_EQ(Sha256(BodyOf(b, d)), p->second.sha) << d.file.Std();
            }
        }
        if (!strict) return;
        const std::vector<unsigned int> present = Rids(b.Requests());
        for (const auto& [rid, p] : promises_) {
            if (!p.acknowledged || p.finished) continue;
            EXPECT_TRUE(std::find(present.begin(), present.end(), rid) != present.end())
                << "acknowledged request " << rid << " lost";
        }
    }

    // The body as the request's writer gave it.
    static std::string BodyOf(KaNuvSnf::SnfBufferStores& b, const KaNuvSnf::SnfRequestStore::RequestData& d) {
        return ReadFile(b.GetBufferPath().Std() + d.file.Std());
    }

    // New requests are taken and found by the next start.
    static unsigned int AddOne(KaNuvSnf::SnfBufferStores& b) {
        return AddRequest(b.Targets(), b.Requests(), {"http://new.example/"}, "new");
    }

    int Failures() const { return failures_; }
    const std::map<unsigned int, Promise>& Promises() const { return promises_; }

private:
    void Step(const std::function<void()>& f) {
        try {
            f();
        } catch (const KaPaxMsg::Exception_t&) {
            ++failures_;
        }
    }

    void WriteBody(const std::string& path, const std::string& bytes) {
        KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
        const int fd = fs.Open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) throw std::runtime_error("body open");
        const bool ok = fs.WriteAll(fd, bytes.data(), bytes.size()) == 0 && (!syncBodies_ || fs.Fsync(fd) == 0);
        fs.Close(fd);
        if (!ok) throw std::runtime_error("body write");
        if (syncBodies_) {
            const std::string dir = path.substr(0, path.rfind('/'));
            if (fs.SyncDirectory(dir.c_str()) != 0 || fs.SyncDirectory(dir.substr(0, dir.rfind('/')).c_str()) != 0)
                throw std::runtime_error("body directory sync");
        }
    }

    void Add(KaNuvSnf::SnfBufferStores& b, const std::vector<std::string>& uris, const std::string& body,
             const std::function<void(unsigned int)>& report) {
        unsigned int rid = 0;
        try {
            KaNuvSnf::SnfRequestStore::RequestData d;
            d.method = KaNuvHttp::HttpMethod("PUT");
            d.timestamp = 1700000000;
            for (const std::string& uri : uris) {
                KaNuvSnf::SnfRequestStore::TargetEntry t;
                t.uid = b.Targets().AddURI(KaPaxNet::URI_t(uri.c_str()), "");
                t.status = KaNuvSnf::SnfStatus::SNF_PENDING;
                d.targets.push_back(t);
            }
            KaPaxStr::String_t full;
            KaPaxStr::String_t relative;
            rid = b.Requests().AddRequest(d, full, relative);
            Promise& p = promises_[rid];
            for (const std::string& uri : uris) {
                p.uris.push_back({uri});
                p.states.push_back({KaNuvSnf::SnfStatus::SNF_PENDING});
            }
            p.sha = Sha256(body);
            WriteBody(full.Std(), body);
            p.bodyWritten = true;
            p.markCalled = true;
            b.Requests().SetValidFlag(rid, &b.Targets());
            p.acknowledged = true;
            if (report) report(rid);
        } catch (const std::exception&) {
            ++failures_;
        }
    }

    // The facade's end of one target: its state, then the request's end once none is pending.
    void Deliver(KaNuvSnf::SnfBufferStores& b, unsigned int rid, const std::string& uri) {
        auto p = promises_.find(rid);
        if (p == promises_.end()) return;
        const unsigned int uid = b.Targets().GetUriID(KaPaxNet::URI_t(uri.c_str()));
        for (size_t i = 0; i < p->second.uris.size(); ++i)
            if (p->second.uris[i].count(uri)) p->second.states[i].insert(KaNuvSnf::SnfStatus::SNF_DELIVERED);
        bool done = false;
        b.Requests().UpdateStatus(rid, uid, KaNuvSnf::SnfStatus::SNF_DELIVERED, done);
        if (done) Finish(b, rid);
        b.Requests().Flush(false);
        b.Targets().Flush();
    }

    // Once asked for, the end may reach the file even when the call then fails.
    void Finish(KaNuvSnf::SnfBufferStores& b, unsigned int rid) {
        promises_[rid].finished = true;
        b.Requests().DeliveryDone(rid, &b.Targets(), true);
    }

    void CancelPattern(KaNuvSnf::SnfBufferStores& b, const char* pattern) {
        KaPaxMatch::Pattern_t match(pattern);
        for (auto& [rid, p] : promises_)
            for (size_t i = 0; i < p.uris.size(); ++i)
                for (const std::string& u : p.uris[i])
                    if (match.Matches(u.c_str())) p.states[i].insert(KaNuvSnf::SnfStatus::SNF_CANCELED);
        KaNuvSnf::UIntList finished = b.Targets().Cancel(pattern, &b.Requests());
        for (finished.Reset(); !finished.IsAtEnd(); finished.Next()) Finish(b, finished.GetCurrent());
        b.Requests().Flush(false);
        b.Targets().Flush();
    }

    void ChangeTarget(KaNuvSnf::SnfBufferStores& b, const std::string& from, const std::string& to) {
        for (auto& [rid, p] : promises_) {
            bool hasTo = false;
            for (const auto& u : p.uris) hasTo = hasTo || u.count(to);
            for (size_t i = 0; i < p.uris.size(); ++i) {
                if (!p.uris[i].count(from)) continue;
                p.uris[i].insert(to);
                if (hasTo) p.states[i].insert(KaNuvSnf::SnfStatus::SNF_CANCELED);
            }
        }
        unsigned int oldUid = 0;
        const unsigned int newUid =
            b.Targets().ChangeUri(KaPaxNet::URI_t(from.c_str()), KaPaxNet::URI_t(to.c_str()), "", false, oldUid);
        if (newUid != oldUid) {
            KaNuvSnf::UIntList finished = b.Requests().ChangeURIIDs(oldUid, newUid);
            for (finished.Reset(); !finished.IsAtEnd(); finished.Next()) Finish(b, finished.GetCurrent());
        }
        b.Requests().Flush(false);
        b.Targets().Flush();
    }

    bool syncBodies_;
    int failures_ = 0;
    std::map<unsigned int, Promise> promises_;
};

}  // namespace KaNuvSnfTest
