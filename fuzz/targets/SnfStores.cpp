// Fuzz target for the readers of the store-and-forward data files. The input's first two bytes
// give the length of "targets.dat"; the rest after it is "requests.dat", and the same bytes lie
// beside it as a kept copy of a damaged "requests.dat" (".corrupt-"), which the start scans for
// the request IDs it holds, damaged records that name their own body included. The stores must
// open on any bytes without a crash or an allocation beyond the files' size; what they load is
// whole (every request has targets, every loaded target a URI), a new request can be added under
// an ID that no loaded request has, and a second start finds the same requests plus the new one.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/UIntList.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzSnfStores_ns {

constexpr size_t MaxInput = 64 * 1024;

// A directory of the process, emptied before each input.
class ScratchDir {
public:
    ScratchDir() : path_("/tmp/kanuv-fuzz-snf.XXXXXX") {
        if (!::mkdtemp(path_.data())) path_.clear();
    }
    ~ScratchDir() {
        Empty();
        ::rmdir(path_.c_str());
    }
    void Empty() const { RemoveBelow(path_); }
    const std::string& Path() const noexcept { return path_; }

private:
    static void RemoveBelow(const std::string& dir) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(dir + "/" + n);
        }
        ::closedir(d);
        for (const std::string& n : names) {
            if (::unlink(n.c_str()) != 0) {
                RemoveBelow(n);
                ::rmdir(n.c_str());
            }
        }
    }
    std::string path_;
};

const ScratchDir& Dir() {
    static const ScratchDir dir;
    return dir;
}

void Write(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

struct Stores {
    explicit Stores(const std::string& dir) {
        requests.Initialize(KaPaxStr::String_t(dir + "/"));
        targets.Initialize(KaPaxStr::String_t(dir + "/"));
        targets.ReadFile();
        requests.ReadFile(&targets, nullptr);
        // The rest of a buffer's start: the bodies no record names, then the IDs the kept copies hold.
        requests.RemoveUnnamedBodies();
        requests.SkipKeptIds();
    }
    KaNuvSnf::SnfTargetStore targets;
    KaNuvSnf::SnfRequestStore requests{nullptr};
};

std::vector<unsigned int> Rids(const KaNuvSnf::SnfRequestStore& requests) {
    std::vector<unsigned int> out;
    const KaNuvSnf::KeyList keys = requests.GetKeyList();
    for (keys.Reset(); !keys.IsAtEnd(); keys.Next()) out.push_back(keys.GetCurrentKey());
    return out;
}

}  // namespace FuzzSnfStores_ns

int FuzzSnfStores(const uint8_t* data, size_t size) {
    using namespace FuzzSnfStores_ns;
    if (size < 2 || size > MaxInput || Dir().Path().empty()) return 0;
    const size_t split = std::min<size_t>(size - 2, (size_t(data[0]) << 8) | data[1]);
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    Dir().Empty();
    Write(Dir().Path() + "/targets.dat", bytes.substr(0, split));
    Write(Dir().Path() + "/requests.dat", bytes.substr(split));
    Write(Dir().Path() + "/requests.dat.corrupt-20260101T000000Z", bytes.substr(split));

    std::vector<unsigned int> before;
    unsigned int added = 0;
    {
        Stores s(Dir().Path());
        before = Rids(s.requests);
        for (unsigned int rid : before) {
            KaNuvSnf::SnfRequestStore::RequestData d;
            KANUV_FUZZ_CHECK(s.requests.GetRequestData(rid, d));
            KANUV_FUZZ_CHECK(!d.targets.empty());
            KANUV_FUZZ_CHECK(d.valid != 0);
        }
        KaNuvSnf::SnfRequestStore::RequestData d;
        d.method = KaNuvHttp::HttpMethod("PUT");
        KaNuvSnf::SnfRequestStore::TargetEntry t;
        t.uid = s.targets.AddURI(KaPaxNet::URI_t("http://fuzz.example/"), "");
        t.status = KaNuvSnf::SnfStatus::SNF_PENDING;
        d.targets.push_back(t);
        KaPaxStr::String_t full;
        KaPaxStr::String_t relative;
        added = s.requests.AddRequest(d, full, relative);
        KANUV_FUZZ_CHECK(added != 0);
        KANUV_FUZZ_CHECK(std::find(before.begin(), before.end(), added) == before.end());
        Write(full.Std(), "body");
        s.requests.SetValidFlag(added, &s.targets);
    }
    Stores again(Dir().Path());
    std::vector<unsigned int> after = Rids(again.requests);
    std::vector<unsigned int> expected = before;
    expected.push_back(added);
    std::sort(expected.begin(), expected.end());
    KANUV_FUZZ_CHECK(after == expected);
    KaNuvSnf::SnfRequestStore::RequestData d;
    KANUV_FUZZ_CHECK(again.requests.GetRequestData(added, d));
    KaPaxNet::URI_t uri;
    KaPaxStr::String_t id;
    KANUV_FUZZ_CHECK(again.targets.GetURI(d.targets.at(0).uid, uri, id));
    KANUV_FUZZ_CHECK(uri.ToString() == "http://fuzz.example/");
    return 0;
}
