// The data files after damage, through the store as a start opens it: new requests never take the
// name of a body kept after damage, copies of damaged files stay few and go with a clear (with the
// generation "~" before it), a request file that went missing keeps the bodies with an ERROR, and a
// clear that cannot empty a data file fails and names the file.
#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "support/MessageNumber.h"

using namespace KaNuvSnfTest;
namespace fs = std::filesystem;

namespace {

const char* const DeadTarget = "http://127.0.0.1:9/never";

// The bytes of every body file below `buffer`, by path.
std::map<std::string, std::string> Bodies(const std::string& buffer) {
    std::map<std::string, std::string> bodies;
    for (const auto& e : fs::recursive_directory_iterator(buffer))
        if (e.is_regular_file() && e.path().filename().string().starts_with("snf"))
            bodies[e.path().string()] = ReadFile(e.path().string());
    return bodies;
}

// The copies of damaged files of `file` ("requests.dat", "targets.dat") in `buffer`.
std::vector<std::string> Copies(const std::string& buffer, const std::string& file) {
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(buffer)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(file + ".corrupt-") || name.starts_with(file + "~.corrupt-")) copies.push_back(name);
    }
    return copies;
}

// A buffer of `count` requests to a target that is never reached; answers the buffer path.
std::string ThreeRequests(const std::string& dir, std::vector<unsigned int>& rids, int count = 3) {
    KaNuvSnf::SnfStore store(StoreConfig(dir));
    for (int i = 0; i < count; ++i) rids.push_back(Buffer(store, {DeadTarget}, "kept body " + std::to_string(i)));
    return store.GetBufferPath().Std();
}

std::string MessageText(const KaPaxMsg::Exception_t& e) { return e.GetMessageList().Format().Std(); }

struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
};

}  // namespace

// After damage to the last record, or a marker of 0 that moves the file aside, the bodies of the
// requests that were not read are kept: the next requests take IDs above them and leave their bytes.
TEST(SnfDataFileTest, RequestsAfterDamageTakeNewIdsAndOverwriteNoKeptBody) {
    const std::vector<Damage> damages = {
        {"the last record's method is no token", [](std::string& b) { b.back() = '\x01'; }},
        {"the marker says an unfinished rewrite", [](std::string& b) { b[0] = 0; }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        BufferDir dir;
        std::vector<unsigned int> rids;
        const std::string buffer = ThreeRequests(dir.path, rids);
        std::string bytes = ReadFile(buffer + "requests.dat");
        damage.apply(bytes);
        WriteFile(buffer + "requests.dat", bytes);
        fs::remove(buffer + "requests.dat~");
        const std::map<std::string, std::string> kept = Bodies(buffer);
        ASSERT_EQ(kept.size(), 3u);
        {
            LogLines log;
            KaNuvSnf::SnfStore store(StoreConfig(dir.path));
            EXPECT_TRUE(log.HasError("requests.dat")) << log.All();
            for (int i = 0; i < 3; ++i) EXPECT_GT(Buffer(store, {DeadTarget}, "new body"), rids.back());
        }
        const std::map<std::string, std::string> after = Bodies(buffer);
        for (const auto& [path, body] : kept) {
            ASSERT_TRUE(after.count(path)) << path;
            EXPECT_EQ(after.at(path), body) << path;
        }
        EXPECT_EQ(after.size(), 6u);
    }
}

// Forty starts, each of a damaged request file, leave at most MaxDamagedCopies copies: the newest
// (the one the last start named) among them, each older one removed with a WARNING. A clear then
// removes the copies, the generation "~" before the empty one and every body.
TEST(SnfDataFileTest, FortyDamagedStartsLeaveAFewCopiesAndAClearRemovesThem) {
    BufferDir dir;
    std::vector<unsigned int> rids;
    const std::string buffer = ThreeRequests(dir.path, rids);
    std::string damaged = ReadFile(buffer + "requests.dat");
    damaged.back() = '\x01';
    size_t removed = 0;
    std::string lastCopy;
    for (int start = 0; start < 40; ++start) {
        WriteFile(buffer + "requests.dat", damaged);
        LogLines log;
        { KaNuvSnf::SnfStore store(StoreConfig(dir.path)); }
        removed += log.Count("WARNING", "copies are kept beside " + buffer + "requests.dat");
        const size_t at = log.All().find("kept as " + buffer);
        ASSERT_NE(at, std::string::npos) << log.All();
        lastCopy = log.All().substr(at + 8, log.All().find(',', at) - at - 8);
    }
    const std::vector<std::string> copies = Copies(buffer, "requests.dat");
    EXPECT_LE(copies.size(), static_cast<size_t>(KaNuvSnf::SnfDataFile::MaxDamagedCopies));
    EXPECT_EQ(removed, 40u - copies.size());
    EXPECT_TRUE(fs::exists(lastCopy)) << lastCopy;
    EXPECT_TRUE(fs::exists(buffer + "requests.dat~"));
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        store.Clear(-1);
    }
    EXPECT_TRUE(Copies(buffer, "requests.dat").empty());
    EXPECT_FALSE(fs::exists(buffer + "requests.dat~"));
    EXPECT_FALSE(fs::exists(buffer + "targets.dat~"));
    EXPECT_TRUE(Bodies(buffer).empty());
}

// A request file deleted with no "~" copy beside it, while targets.dat counts requests: the start
// reports it and keeps every body, at this start and the next; a clear removes them.
TEST(SnfDataFileTest, ARequestFileDeletedWithoutBackupKeepsTheBodiesWithAnError) {
    BufferDir dir;
    std::vector<unsigned int> rids;
    const std::string buffer = ThreeRequests(dir.path, rids);
    const std::map<std::string, std::string> kept = Bodies(buffer);
    ASSERT_EQ(kept.size(), 3u);
    fs::remove(buffer + "requests.dat");
    fs::remove(buffer + "requests.dat~");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        LogLines log;
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        EXPECT_TRUE(Keys(store).empty());
        // Reported once; the copy made then keeps the bodies at the later starts.
        EXPECT_EQ(log.Count("ERROR", buffer + "requests.dat cannot be used: it is missing"), start == 0 ? 1u : 0u)
            << log.All();
        EXPECT_EQ(Bodies(buffer), kept);
    }
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        store.Clear(-1);
    }
    EXPECT_TRUE(Bodies(buffer).empty());
}

// A fresh buffer, and one whose requests were all delivered, reports nothing at start.
TEST(SnfDataFileTest, AnEmptyStoreIsNoLostFile) {
    BufferDir dir;
    LogLines log;
    { KaNuvSnf::SnfStore store(StoreConfig(dir.path)); }
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        const unsigned int rid = Buffer(store, {DeadTarget}, "x");
        store.Cancel(rid);
    }
    { KaNuvSnf::SnfStore store(StoreConfig(dir.path)); }
    EXPECT_EQ(log.Count("ERROR", ""), 0u) << log.All();
}

// A clear that cannot empty one of the data files (a directory holds the name its rewrite needs)
// throws StoreFailedException with message 171 naming that file; when it is the request file,
// nothing was removed.
TEST(SnfDataFileTest, AClearThatCannotEmptyAFileFailsAndNamesIt) {
    for (const char* name : {"requests.dat.new", "requests.dat~", "targets.dat.new", "targets.dat~"}) {
        SCOPED_TRACE(name);
        BufferDir dir;
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        const std::vector<unsigned int> rids = {Buffer(store, {DeadTarget}, "a"), Buffer(store, {DeadTarget}, "b")};
        const std::string buffer = store.GetBufferPath().Std();
        fs::create_directories(buffer + name + "/held");
        LogLines log;
        try {
            store.Clear(-1);
            ADD_FAILURE() << "the clear reported success";
        } catch (const KaNuvSnf::StoreFailedException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 171);
            EXPECT_NE(MessageText(e).find("'" + buffer + name + "'"), std::string::npos) << MessageText(e);
        }
        EXPECT_TRUE(log.HasError("'" + buffer + name + "'")) << log.All();
        if (std::string(name).starts_with("requests")) {
            EXPECT_EQ(Keys(store), rids);
        }
    }
}
