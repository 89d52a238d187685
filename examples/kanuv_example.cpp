// A small tour of the core services: version block, configuration store and
// change notification, console formatting and tracing.
//   KANUV_HOME=<dir> (default: a fresh temporary directory) holds the configuration store.
//   KANUV_TRACE=     copies the library's trace points to standard error.
// Usage: kanuv_example [--set NAMESPACE:KEY=VALUE]... [--help]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include "KaNuvCore/I18NTools.h"
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/Utils.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "ExampleOptions.h"
#include "KaPaxRuntime/Dir_t.h"

namespace {

const char* const Usage =
    "usage: kanuv_example [--set NAMESPACE:KEY=VALUE]... [--help]\n"
    "  A tour of the core services: the version block, the configuration store and its change\n"
    "  notification, console formatting and tracing.\n"
    "  --set   sets a configuration value in this process before the tour (applied after the\n"
    "          tour's own DOMAIN, so --set nuv.http:DOMAIN=x shows x as the domain)\n"
    "  KANUV_HOME=DIR holds the configuration store (default: a fresh temporary directory, removed\n"
    "  at the end); KANUV_TRACE= copies the library's trace points to standard error.\n"
    "  Exit 0 at the end of the tour, 1 when the temporary directory cannot be made, 2 for a bad\n"
    "  command line.\n";

// Change handler for the "nuv.http" namespace; it is registered only around the tour's own DOMAIN
// update, so values given with --set are not printed by it.
struct PrintChanges : KaPaxConfig::ConfigChangeHandler_i {
    void Update(const KaPaxConfig::ChangedConfiguration_t& change) override {
        std::printf("changed %s: DOMAIN=%s\n", change.GetNamespace().c_str(), change.GetAttrValue("DOMAIN").c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    KaPaxConfig::ConfigUpdate_t sets;
    bool help = false;
    std::string error;
    bool parsed = true;
    // The loop stops at the first argument that fails, leaving its message in error for
    // CommandLineExit.
    for (int i = 1; i < argc && parsed; ++i) {
        const std::string a = argv[i];
        std::string v;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--set") {
            parsed = ExampleOptions::Value(argc, argv, i, v, error) && ExampleOptions::AddSetting(v, sets, error);
        } else {
            error = "unknown argument " + a;
            parsed = false;
        }
    }
    // A negative result means carry on with the tour; any other value is the exit status to return
    // at once.
    if (const int exit = ExampleOptions::CommandLineExit(parsed, help, "kanuv_example", error, Usage); exit >= 0)
        return exit;

    std::printf("KaNuv %s\n%s\n", KaNuvCore::NuvVersion::Version(), KaNuvCore::NuvVersion::What());

    std::string home;
    bool ownHome = false;
    if (const char* h = std::getenv("KANUV_HOME")) {
        home = h;
    } else {
        // The system's place for temporary files, as every other program takes it.
        const char* tmpdir = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so the parent directory is "/tmp" in that case too.
        const std::string parent = tmpdir && *tmpdir ? tmpdir : "/tmp";
        std::string tmpl = parent + "/kanuv-example-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX of tmpl in place, which is why the writable data()
        // buffer is passed; on failure it returns null and sets errno.
        if (!::mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "kanuv_example: cannot make a temporary directory in %s: %s\n", parent.c_str(),
                         std::strerror(errno));
            return 1;
        }
        home = tmpl;
        ownHome = true;
        // The root is set only for the directory made here; when KANUV_HOME is given, SetRoot is
        // not called.
        KaPaxRuntime::Dir_t::SetRoot(home.c_str());
    }

    KaPaxConfig::ConfigNamespace_t ns("nuv.http");
    PrintChanges handler;
    // Registering before Apply lets the handler see the DOMAIN change; unregistering right after
    // keeps the --set update below from reaching it.
    ns.Register(&handler);
    KaPaxConfig::ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "example.org");
    update.Apply(true);
    ns.Unregister(&handler);
    // Applied after the tour's update, so a --set of nuv.http:DOMAIN overrides example.org in the
    // lookup below.
    if (!sets.IsEmpty()) sets.Apply(false);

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
    // Only a directory this run created is removed; a KANUV_HOME directory is left as it was.
    if (ownHome) {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal still ends with exit status
        // 0.
        std::filesystem::remove_all(home, ec);
    }
    return 0;
}
