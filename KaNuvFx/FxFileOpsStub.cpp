// The stand-in file work (see FxFileOpsStub.h).
#include "KaNuvFx/FxFileOpsStub.h"
#include <fstream>
#include <iterator>
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"

namespace KaNuvFx {

namespace {
// Writes a reply with no body, giving the status and a declared length. The probe passes the
// file's size here, so its Content-Length reports that size. Every other caller passes 0.
void Answer(KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpStatusTable::E status, int length, bool close) {
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(KaNuvHttp::HttpStatus(status));
    response.SetBodyLength(length);
    if (close) response.SetConnectionClose();
    response.Close();
}
}  // namespace

FxFileOps::FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload)
    : base_(base), temp_(temp), upload_(upload) {}

// A Filename header that is present and not empty is base64-decoded into the name; otherwise the
// URI path is used as it stands.
bool FxFileOps::FindName(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, std::string& name) {
    const char* header = request.GetHeader(KaNuvHttp::HttpHeaderKey("Filename"));
    if (header != nullptr && *header != '\0') {
        const KaPaxArray::CharArray_t bytes = KaNuvHttp::Encode::Base64Decode(header);
        name.assign(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
    } else {
        name = uri.GetPath().Std();
    }
    // Framing the name with slashes lets one search find a ".." segment at the start, end or
    // middle: "../a" becomes "/../a/". A NUL byte is refused as well, since decoded bytes may
    // contain one.
    const std::string framed = "/" + name + "/";
    return framed.find("/../") == std::string::npos && name.find('\0') == std::string::npos;
}

void FxFileOps::SendBadRequest(KaNuvHttp::HttpInputRequest& request) {
    Answer(request, KaNuvHttp::HttpStatusTable::BadRequest, 0, true);
}

KaPaxStr::String_t FxFileOps::DownloadPath(std::string_view name) const {
    return KaPaxIo::File_t(base_, KaPaxStr::String_t(std::string(name))).GetPath();
}

KaPaxStr::String_t FxFileOps::UploadPath(std::string_view name) const {
    return KaPaxIo::File_t(upload_, KaPaxStr::String_t(std::string(name))).GetPath();
}

void FxFileOps::GetFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    std::string name;
    FindName(request, uri, name);
    // A file that cannot be opened, whether missing or unreadable, is answered 404 and the
    // connection is closed.
    std::ifstream in(DownloadPath(name).c_str(), std::ios::binary);
    if (!in) return Answer(request, KaNuvHttp::HttpStatusTable::NotFound, 0, true);
    // The whole file is read into memory and written as one piece before the reply is closed.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.Write(bytes.data(), static_cast<int>(bytes.size()));
    response.Close();
}

void FxFileOps::HeadRequest(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    std::string name;
    FindName(request, uri, name);
    // The files are looked at in this order: the partial upload, then the uploaded file, then the
    // base directory's file. The first for which IsFile holds gives the length, so a 1200-byte
    // partial wins over a 5000-byte upload.
    for (const KaPaxIo::File_t& f :
         {KaPaxIo::File_t(temp_, KaPaxStr::String_t(name + ".part")),
          KaPaxIo::File_t(upload_, KaPaxStr::String_t(name)), KaPaxIo::File_t(base_, KaPaxStr::String_t(name))}) {
        if (f.IsFile()) return Answer(request, KaNuvHttp::HttpStatusTable::OK, static_cast<int>(f.Length()), false);
    }
    Answer(request, KaNuvHttp::HttpStatusTable::NotFound, 0, false);
}

void FxFileOps::PutFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    std::string name;
    FindName(request, uri, name);
    // Opening with trunc replaces any existing file of the name. The body is then copied in reads
    // of up to 8192 bytes until Read returns 0 or less.
    std::ofstream out(UploadPath(name).c_str(), std::ios::binary | std::ios::trunc);
    char buffer[8192];
    for (int n; (n = request.Read(buffer, sizeof buffer)) > 0;) out.write(buffer, n);
    out.close();
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.Close();
}

}  // namespace KaNuvFx
