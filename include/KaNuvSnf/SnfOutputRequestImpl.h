// The implementation of an output request (see SnfOutputRequest): the settings, the body in memory
// or in its body file, the direct send and the hand-over to the store. It belongs to the thread
// that writes it and has no lock; the store and the forwarder lock themselves.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "KaNuvSnf/ISnfRequestData.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

class IForward;
class SnfStore;

class SnfOutputRequestImpl : public KaPaxIo::OutputStreamImpl_t, public ISnfRequestData {
public:
    // `client` is kept alive while the request exists; `inputBufferLimit` is the largest body
    // kept in memory.
    SnfOutputRequestImpl(const SnfClient& client, SnfStore* store, IForward* forwarder, int inputBufferLimit,
                         const SnfOutputRequest::Options& options);
    // A request whose body file began and that was never sent leaves the store here.
    ~SnfOutputRequestImpl() override;

    void SetTimeout(int seconds);
    void SetPriority(int priority);
    void SetKeepStatus(bool keep);
    void AddTarget(const KaPaxNet::URI_t& target, const SnfOutputRequest::Options& options);
    unsigned int Send();

    void Write(const char* data, int length) override;
    void Flush() override;
    // Clears the keep-status and ends the request without sending or storing it.
    void Close() override;

    // What the store reads when it buffers the request.
    void GetTargets(StringList& targets, StringList& targetIds) const override;
    int GetPriority() const override { return priority_; }
    int GetTimeout() const override { return timeout_; }
    bool GetKeepStatus() const override { return keepStatus_; }
    uint64_t GetBufferedBytes() const override { return memory_.size(); }

    unsigned int GetRequestID() const noexcept { return rid_; }
    bool IsOpen() const noexcept { return open_; }
    // Whether the body goes to (or is to go to) a body file.
    bool IsFileMode() const noexcept { return fileMode_; }

private:
    // Refuses a setting once the first byte was written (message 165).
    void CheckSettingsOpen(const char* member) const;
    // Buffers the request in the store and opens its body file.
    void StartBodyFile();
    // Writes `length` bytes to the body file and makes room under the buffer limit when the
    // bytes written since the last check pass the room left.
    void WriteToFile(const char* data, int length);
    void CheckRoom();
    // The room left in the buffer for this body: the limit less what the buffer holds now, never
    // below 0; the largest value when no limit is set.
    uint64_t RoomLeft() const;
    // Offers the memory buffer to the first target; true when it was delivered.
    bool SendDirectly();
    // Closes the body file stream, sizes the body and marks the request complete.
    void Complete();
    // The request leaves the store (record, body, index entry): it was dropped after its body
    // file began, or storing it failed.
    void Abandon() noexcept;

    SnfClient client_;
    SnfStore* store_;
    IForward* forwarder_;
    unsigned int rid_ = 0;
    std::vector<KaPaxStr::String_t> targets_;
    std::vector<KaPaxStr::String_t> targetIds_;
    int priority_ = 1;
    int timeout_ = 0;
    bool keepStatus_ = false;
    bool bufferedMode_ = false;
    SnfOutputRequest::Options options_;
    bool open_ = true;
    bool settingsOpen_ = true;
    bool fileMode_ = false;
    // Set once the store holds a complete request: it is no longer abandoned on release.
    bool stored_ = false;
    std::string memory_;
    KaPaxIo::OutputStream_t body_;
    // Bytes written to the body file since it began or since the last limit check.
    uint64_t byteCount_ = 0;
    int inputBufferLimit_;
    KaPaxStr::String_t fullPath_;
    KaPaxStr::String_t relativePath_;
    uint64_t room_ = 0;
};

}  // namespace KaNuvSnf
