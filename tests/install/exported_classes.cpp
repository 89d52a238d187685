// The exported classes that an application reaches through headers of their own, built against the
// installed library at the compiler's default language level (no -std option: the package's target
// and kanuv.pc carry the level the headers need): the data file of the store-and-forward stores, the
// delivery scheduler and a queue worker, the establishers of reverse channels with a worker of their
// pool, and the engine of a file-transfer server. Also the broker port as a constant byte array and
// a target's valid mark as a call without an answer. Exits 0 only when every step is right.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/FxServerImpl.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/SequentialRACEstablisher.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/DeliveryScheduler.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/QueueWorker.h"
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "exported_classes: %s\n", what.c_str());
    ++failures;
}

// A directory of its own below the temporary directory; empty on failure.
std::string MakeDirectory(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}

void BrokerPortAndValidMark(const std::string& dir) {
    const char* host = "localhost";
    const KaPaxArray::CharArray_t p = KaNuvCb::CBPort(host);
    Check(!p.IsEmpty() && std::atoi(p.c_str()) > 0, "CBPort(host) gives a port as text");
    Check(std::atoi(p.c_str()) == KaNuvCb::CBPortNumber(host), "CBPort(host) and CBPortNumber(host) agree");

    KaNuvSnf::SnfTargetStore targets;
    targets.Initialize(KaPaxStr::String_t((dir + "/").c_str()));
    const unsigned int uid = targets.AddURI(KaPaxNet::URI_t("http://a.example/"), "");
    static_assert(std::is_void<decltype(targets.SetValidFlag(uid))>::value, "SetValidFlag answers nothing");
    targets.SetValidFlag(uid);
    targets.Flush();
    Check(targets.Size() == 1, "the target store holds the target it was given");
}

void DataFile(const std::string& dir) {
    const std::string path = dir + "/data.bin";
    KaNuvSnf::RandomAccessFileImpl* file = new KaNuvSnf::RandomAccessFileImpl(path.c_str(), "rw");
    file->AddRef();
    file->WriteBigEndian(0x0102030405060708ULL, 8);
    file->WriteFramed("framed", 6);
    file->Flush();
    Check(file->Length() == 8 + 2 + 6, "RandomAccessFileImpl wrote 16 bytes");
    file->Seek(0);
    std::uint64_t value = 0;
    Check(file->ReadBigEndian(value, 8) && value == 0x0102030405060708ULL,
          "RandomAccessFileImpl reads back big-endian");
    KaPaxArray::CharArray_t framed;
    Check(file->ReadFramed(framed, false) == 6 && framed == "framed",
          "RandomAccessFileImpl reads back the framed bytes");
    file->Close();
    file->Release();
}

void Delivery(const std::string& dir) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("BUFFER_PATH", dir.c_str());
    config.SetAttrValue("APP_NAME", "consumer");
    KaNuvSnf::SnfStore store(config);
    KaNuvSnf::DeliveryQueueHandler queues(&store, config);
    KaNuvSnf::HttpForwarder forwarder{KaNuvHttp::HttpClient(config)};
    // Neither thread is started: the objects are made, asked and deleted as their owner would.
    KaNuvSnf::DeliveryScheduler* scheduler = new KaNuvSnf::DeliveryScheduler(&store, &forwarder, &queues, 3);
    Check(scheduler->FreeSlots() == 3, "DeliveryScheduler has its three worker slots");
    const KaPaxArray::CharArray_t key("a.example:80");
    Check(!scheduler->IsQueueWorkerPresent(key), "DeliveryScheduler has no worker on a queue");
    KaNuvSnf::QueueWorker* worker = new KaNuvSnf::QueueWorker(&store, &forwarder, &queues, scheduler);
    worker->SetQueueKey(key);
    Check(worker->GetQueueKey() == key, "QueueWorker holds its queue key");
    Check(KaNuvSnf::QueueWorker::IsExpired(1) && !KaNuvSnf::QueueWorker::IsExpired(0),
          "QueueWorker tells an expiry time that has come");
    delete worker;
    delete scheduler;
}

void Establishers() {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("SERVER_PORT", "0");
    config.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    KaNuvHttp::HttpServer server(config, "consumer");
    KaNuvHttp::Dispatcher dispatcher(config, true, false);
    KaNuvRc::SequentialRACEstablisher* sequential = new KaNuvRc::SequentialRACEstablisher(dispatcher, server);
    KaNuvRc::RACEstablisherEx* establisher = sequential;
    Check(establisher->GetState() == KaNuvRc::RACEstablisherEx::State::Created, "a new establisher is Created");
    // A worker of the pool, bound by its constructor and stopped before it ever runs.
    KaNuvRc::RACEstablisherThread* worker = new KaNuvRc::RACEstablisherThread(establisher, dispatcher, server);
    Check(!worker->IsStopRequested(), "a new worker is not stopped");
    worker->Stop();
    Check(worker->IsStopRequested(), "a stopped worker says so");
    worker->Join();
    delete worker;
    // The server has no reverse-channel settings: nothing is started, and the stop returns at once.
    sequential->Establish();
    Check(establisher->GetState() == KaNuvRc::RACEstablisherEx::State::Established, "Establish marks it Established");
    Check(establisher->GetWorkerCount() == 0, "no worker for a server without proxies");
    establisher->Stop();
    Check(establisher->GetState() == KaNuvRc::RACEstablisherEx::State::Stopping, "Stop marks it Stopping");
    delete sequential;
    server.Close();
}

void FileTransferEngine(const std::string& dir) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("FX_BASE_DIRECTORY", dir.c_str());
    config.SetAttrValue("FX_TEMP_DIRECTORY", (dir + "/tmp").c_str());
    KaNuvFx::FxServerImpl* engine = new KaNuvFx::FxServerImpl(config, KaNuvFx::FxServer::Options());
    engine->AddRef();
    Check(std::string(engine->GetBasePath()) == "/nuvfxserver/", "FxServerImpl serves its default base path");
    Check(engine->GetStatus()->GetRequestsInProgress() == 0, "FxServerImpl has no request in progress");
    Check(!engine->IsClosed(), "a new FxServerImpl is open");
    engine->Close();
    Check(engine->IsClosed(), "a closed FxServerImpl says so");
    engine->Release();
}

}  // namespace

int main() {
    const std::string dir = MakeDirectory("kanuv-exported-classes");
    if (dir.empty()) {
        std::fprintf(stderr, "exported_classes: no scratch directory\n");
        return 2;
    }
    const std::string targets = dir + "/targets";
    const std::string buffer = dir + "/buffer";
    const std::string files = dir + "/fx";
    for (const std::string& d : {targets, buffer, files}) mkdir(d.c_str(), 0700);
    try {
        BrokerPortAndValidMark(targets);
        DataFile(dir);
        Delivery(buffer);
        Establishers();
        FileTransferEngine(files);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "exported_classes: %s\n", e.what());
        ++failures;
    }
    const std::string remove = "rm -rf '" + dir + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "exported_classes: %s left behind\n", dir.c_str());
    if (failures == 0) std::printf("exported classes: every step right\n");
    return failures == 0 ? 0 : 1;
}
