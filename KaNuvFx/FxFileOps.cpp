#include "KaNuvFx/FxFileOps.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"

namespace KaNuvFx {

using KaNuvHttp::HttpInputRequest;
using KaNuvHttp::HttpOutputResponse;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

FxFileOps::FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload)
    : base_(base), temp_(temp), upload_(upload) {}

bool FxFileOps::FindName(const HttpInputRequest& request, const URI_t& uri, std::string& name) {
    const char* header = request.GetHeader(KaNuvHttp::HttpHeaderKey("Filename"));
    if (header && *header) return DecodeFileName(header, name);
    name = uri.GetPath().Std();
    return IsSafeFileName(name);
}

void FxFileOps::SendBadRequest(HttpInputRequest& request) {
    HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::BadRequest));
    response.SetConnectionClose();
    response.SetBodyLength(0);
    response.Close();
}

String_t FxFileOps::DownloadPath(std::string_view name) const { return base_.PathOf(name).GetPath(); }

String_t FxFileOps::UploadPath(std::string_view name) const { return upload_.PathOf(name).GetPath(); }

void FxFileOps::GetFile(HttpInputRequest& request, const URI_t&) { SendBadRequest(request); }

void FxFileOps::HeadRequest(HttpInputRequest& request, const URI_t&) { SendBadRequest(request); }

void FxFileOps::PutFile(HttpInputRequest& request, const URI_t&) { SendBadRequest(request); }

}  // namespace KaNuvFx
