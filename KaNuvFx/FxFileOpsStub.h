// A stand-in for the file work of the file-transfer server while the real one is built
// elsewhere: the same interface, whole files only, no working files. Removed on merge.
#pragma once
#include <string>
#include <string_view>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

class FxFileOps {
public:
    FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload);
    FxFileOps(const FxFileOps&) = delete;
    FxFileOps& operator=(const FxFileOps&) = delete;

    static bool FindName(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, std::string& name);
    static void SendBadRequest(KaNuvHttp::HttpInputRequest& request);
    KaPaxStr::String_t DownloadPath(std::string_view name) const;
    KaPaxStr::String_t UploadPath(std::string_view name) const;
    void GetFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    void HeadRequest(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    void PutFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);

private:
    KaPaxIo::File_t base_, temp_, upload_;
};

}  // namespace KaNuvFx
