// A small tour of the core services: version block, configuration store and
// change notification, console formatting and tracing.
//   KANUV_HOME=<dir> (default: a fresh temporary directory) holds the configuration store.
//   KANUV_TRACE=     copies the library's trace points to standard error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "KaNuvCore/I18NTools.h"
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/Utils.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace {

struct PrintChanges : KaPaxConfig::ConfigChangeHandler_i {
    void Update(const KaPaxConfig::ChangedConfiguration_t& change) override {
        std::printf("changed %s: DOMAIN=%s\n", change.GetNamespace().c_str(), change.GetAttrValue("DOMAIN").c_str());
    }
};

}  // namespace

int main() {
    std::printf("KaNuv %s\n%s\n", KaNuvCore::NuvVersion::Version(), KaNuvCore::NuvVersion::What());

    std::string home;
    bool ownHome = false;
    if (const char* h = std::getenv("KANUV_HOME")) {
        home = h;
    } else {
        char tmpl[] = "/tmp/kanuv-example-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        home = tmpl;
        ownHome = true;
        KaPaxRuntime::Dir_t::SetRoot(home.c_str());
    }

    KaPaxConfig::ConfigNamespace_t ns("nuv.http");
    PrintChanges handler;
    ns.Register(&handler);
    KaPaxConfig::ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "example.org");
    update.Apply(true);
    ns.Unregister(&handler);

    std::printf("configuration store: %s\n", KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::ConfigDb).c_str());
    std::printf("domain from the store: %s\n", KaNuvCore::Utils::GetDomainName().c_str());
    std::printf("%s\n", KaNuvCore::I18NTools::FormatStdOutput(
                            "The library is loaded; the text of this note is wrapped at 79 columns with a hanging "
                            "indent of nine, as every console message of the library is.",
                            KaNuvCore::I18NTools::Note)
                            .c_str());
    // Traced on "nuv" (and on standard error when KANUV_TRACE is set).
    std::printf("a and a.example.org similar: %s\n",
                KaNuvCore::Utils::IsSimilarHost("a", "a.example.org") ? "yes" : "no");
    if (ownHome) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return 0;
}
