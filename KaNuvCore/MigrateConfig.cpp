/*
 * Copies one section of a legacy configuration file into the namespaced configuration store.
 * MigrateConfig works out the target namespaces from the section and component, and stops early
 * when the marker namespace already has NUV_MIGRATE_DONE set. It then makes sure the store
 * directory is readable and writable and has a MigrateConfigImpl read the section into a
 * Configuration_t. Fixed key lists choose which values go into one ConfigUpdate_t, which is
 * applied once at the end, and each point where it stops returns its own result code. LoadConfig
 * runs only the reading step and does not touch the store.
 */
#include "KaNuvCore/MigrateConfig.h"
#include <string>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/MigrateConfigImpl.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxRuntime/Dir_t.h"

using KaPaxArray::CharArray_t;

namespace KaNuvCore {

namespace {

// Keys copied into nuv.cb for the broker component; a key whose value is empty or absent is not
// written.
const char* const CbKeys[] = {
    "PROXY",
    "SERVER_PORT",
    "SERVER_BIND_ADDR",
    "BUFFERSIZE_OUTPUT_STREAM",
    "BUFFERSIZE_INPUT_STREAM",
    "REQUEST_TIMEOUT",
    "RESPONSE_TIMEOUT",
    "MAX_CONNECTIONS",
    "MAX_CONNECTIONS_PER_MINUTE",
    "LOG_SERVER_ACCESS",
    "ACCEPT_HOSTS",
    "ACCEPT_KACOREIDS",
    "HTTP_PIPELINE",
    "CONNECTION_TIMEOUT",
    "MAX_REDIRECTS",
    "CHROOT_PATH",
    "SSL_REQUIRED",
    "LOCAL_CONTROL_ONLY",
    "CB_REDIRECT",
};

// Keys copied into the http namespace for every non-broker migration, DEFAULT included.
const char* const HttpKeys[] = {
    "PROXY",
    "CLIENT_PORT",
    "CLIENT_BIND_ADDR",
    "SERVER_PORT",
    "SERVER_BIND_ADDR",
    "SECURE_COMM",
    "SECURE_PROXY_COMM",
    "SSL_PROVIDER_NAME",
    "SSL_CA_CERTIFICATE_FILENAME",
    "SSL_CA_CERTIFICATE_FORMAT",
    "SSL_CA_CERTIFICATE_PASSWORD",
    "SSL_OWN_CERTIFICATE_FILENAME",
    "SSL_PRIVATE_KEY_FILENAME",
    "SSL_PRIVATE_KEY_PASSWORD",
    "SSL_ENCRYPTION_LEVEL",
    "SSL_CLIENT_VERIFICATION_MODE",
    "SSL_KEYSTORE_FILENAME",
    "SSL_KEYSTORE_FORMAT",
    "SSL_KEYSTORE_PASSWORD",
    "SSL_HANDSHAKE_MODE",
    "BUFFERSIZE_OUTPUT_STREAM",
    "BUFFERSIZE_INPUT_STREAM",
    "NONCE_TIMEOUT",
    "REQUEST_TIMEOUT",
    "RESPONSE_TIMEOUT",
    "MAX_CONNECTIONS",
    "MAX_CONNECTIONS_PER_MINUTE",
    "LOG_SERVER_ACCESS",
    "ACCEPT_HOSTS",
    "ACCEPT_KACOREIDS",
    "CONTENT_ENCODING",
    "AUTHENTICATION_TIMEOUT",
    "DISABLE_EXPECT_100",
    "HTTP_PIPELINE",
    "NUV_SERVER",
    "CONNECTION_TIMEOUT",
    "MAX_WWW_AUTH_TRIALS",
    "MAX_PROXY_AUTH_TRIALS",
    "MAX_REDIRECTS",
};

// FxKeys and SnfKeys go to the fx and snf namespaces, next to HttpKeys.
const char* const FxKeys[] = {
    "FX_MAX_RETRIES", "FX_MAX_REQUESTS", "FX_BASE_DIRECTORY", "FX_TEMP_DIRECTORY", "FX_UPLOAD_DIRECTORY",
};

const char* const SnfKeys[] = {
    "KEEP_CONNECTIONS_OPEN", "BUFFER_PATH", "MAX_FILE_BUFFER_SIZE", "PRIORITY_BOUNDARY", "DELIVERY_QUEUING_METHOD",
};

// Section read from the same file for the broker's port table; each pair found there is copied
// into nuv.cb.ports under its own key.
constexpr const char* PortsSection = "com.qx.ka.nuv.cb.ports";

// Passwords never reach the console or a trace in the clear.
bool IsSecret(std::string_view key) { return key.ends_with("_PASSWORD"); }

// For example SSL_KEYSTORE_PASSWORD is shown as asterisks while PROXY is shown with its value;
// only the displayed copy is masked.
CharArray_t Shown(std::string_view key, const CharArray_t& value) {
    return IsSecret(key) ? CharArray_t("********") : value;
}

// Writes one key into the pending update and skips empty values, so keys missing from the file are
// never written. The console line appears only when verbose and the trace line always; both carry
// the masked value, while the store gets the real one. keyAsBytes wraps the key as CharArray_t for
// the trace, which the ports table uses for keys read from the file.
void CopyKey(KaPaxConfig::ConfigUpdate_t& update, const std::string& ns, const char* key, const CharArray_t& value,
             bool verbose, bool keyAsBytes) {
    if (value.IsEmpty()) return;
    const CharArray_t shown = Shown(key, value);
    if (verbose)
        MigrateConfigImpl::Print(Messages::Info(Messages::MigrateParameter) << ns << key << shown, I18NTools::Note, 9);
    if (keyAsBytes) {
        NUV_TRACE(GetNuvTracer, 1,
                  "Migrating parameter to namespace " << ns.c_str() << " : " << CharArray_t(key) << "=" << shown);
    } else {
        NUV_TRACE(GetNuvTracer, 1, "Migrating parameter to namespace " << ns.c_str() << " : " << key << "=" << shown);
    }
    update.SetAttr(ns.c_str(), key, value.c_str());
}

// The array size is a template parameter so each fixed list can be walked directly; every key is
// looked up in read and handed to CopyKey.
template <size_t N>
void CopyKeys(KaPaxConfig::ConfigUpdate_t& update, const std::string& ns, const char* const (&keys)[N],
              const KaPaxConfig::Configuration_t& read, bool verbose) {
    for (const char* key : keys) {
        CopyKey(update, ns, key, CharArray_t(read.GetAttrValue(key).c_str()), verbose, false);
    }
}

void PrintDbError(const KaPaxStr::String_t& dir) {
    MigrateConfigImpl::Print(Messages::Error(Messages::MigrateNoDbAccess) << dir, I18NTools::Error, 1);
}

}  // namespace

// An empty file name makes the reader use the default file under the data directory. It also skips
// the broker's port table, which is read only from an explicitly named file.
int MigrateConfig(const char* section, const char* component, bool verbose) {
    return MigrateConfig(section, component, "", verbose);
}

int MigrateConfig(const char* sectionArg, const char* componentArg, const char* fileArg, bool verbose) {
    const std::string section = sectionArg ? sectionArg : "";
    const std::string component = componentArg ? componentArg : "";
    const char* file = fileArg ? fileArg : "";

    // DEFAULT needs no component and writes the bare namespaces; otherwise an empty component
    // fails, and kanuvcb selects the broker path.
    const bool isDefault = section == "DEFAULT";
    const bool isBroker = !isDefault && component == "kanuvcb";
    if (!isDefault && component.empty()) return MigrateFailed;

    // For component foo the targets become nuv.http.ext.foo, nuv.fx.ext.foo and nuv.snf.ext.foo.
    std::string httpNs = "nuv.http", fxNs = "nuv.fx", snfNs = "nuv.snf";
    if (!isDefault && !isBroker) {
        httpNs += ".ext." + component;
        fxNs += ".ext." + component;
        snfNs += ".ext." + component;
    }
    // The marker is checked before anything is read, so once it is set a later run leaves the
    // store untouched.
    const std::string markerNs = isBroker ? "nuv.cb" : httpNs;
    if (KaPaxConfig::ConfigNamespace_t(markerNs.c_str()).Open().GetBool("NUV_MIGRATE_DONE")) return MigrateAlreadyDone;

    // The store creates its directory on first write; make it so the access check
    // below tests the directory the store will use rather than failing on a fresh install.
    // Made as the store makes it, readable by its owner only: it receives passwords.
    const KaPaxStr::String_t dbDir = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::ConfigDb);
    KaPaxIo::File_t db(dbDir);
    if (!db.Exists()) {
        try {
            KaPaxConfig::ConfigFile_t::MakeDirs(dbDir.Std());
        } catch (const KaPaxIo::IOException_t&) {
            // The access check below reports it.
        }
    }
    if (!(db.CanRead() && db.CanWrite())) {
        if (verbose) PrintDbError(dbDir);
        return MigrateStoreError;
    }

    // read is handed to the reader, whose constructor does all the parsing. A file that cannot be
    // opened, is missing or is a directory gives MigrateFileMissing; every other reading error
    // gives MigrateFailed.
    KaPaxConfig::Configuration_t read;
    try {
        MigrateConfigImpl reader(section.c_str(), file, read, verbose);
    } catch (const KaPaxIo::FileNotFoundException_t&) {
        return MigrateFileMissing;
    } catch (...) {
        return MigrateFailed;
    }

    KaPaxConfig::ConfigUpdate_t update;
    if (isBroker) {
        CopyKeys(update, "nuv.cb", CbKeys, read, verbose);
        // CopyKeys has already copied LOCAL_CONTROL_ONLY under its own name; here its value is
        // written a second time as LOCAL_INFO_ONLY.
        CharArray_t localOnly(read.GetAttrValue("LOCAL_CONTROL_ONLY").c_str());
        if (!localOnly.IsEmpty()) {
            if (verbose)
                MigrateConfigImpl::Print(Messages::Info(Messages::MigrateLocalInfoOnly) << "nuv.cb" << localOnly,
                                         I18NTools::Note, 9);
            update.SetAttr("nuv.cb", "LOCAL_INFO_ONLY", localOnly.c_str());
        }
        if (*file) {
            try {
                KaPaxConfig::Configuration_t ports;
                MigrateConfigImpl portReader(PortsSection, file, ports, verbose);
                KaPaxStr::String_t key, value;
                // GetAttr returns false past the last index, which ends the loop; pairs with an
                // empty key or value are skipped.
                for (int i = 0; ports.GetAttr(i, key, value); ++i) {
                    if (key.IsEmpty() || value.IsEmpty()) continue;
                    CopyKey(update, "nuv.cb.ports", key.c_str(), value.ToCharArray(), verbose, true);
                }
            } catch (...) {
                // The ports table is optional: what was added before stays.
            }
        }
    } else {
        CopyKeys(update, httpNs, HttpKeys, read, verbose);
        CopyKeys(update, fxNs, FxKeys, read, verbose);
        CopyKeys(update, snfNs, SnfKeys, read, verbose);
    }

    // One batch: the namespaces are written all or nothing, also when the process dies
    // meanwhile, so a migration that did not finish can simply be run again.
    try {
        // Only IOException_t becomes MigrateStoreError; any other exception leaves this function.
        update.Apply(true);
    } catch (const KaPaxIo::IOException_t& e) {
        if (verbose) PrintDbError(dbDir);
        NUV_TRACE(GetNuvTracer, 1, "MigrateConfig(): ConfigUpdate_t::Apply() threw IOException: " << e);
        return MigrateStoreError;
    }

    if (verbose) {
        if (isBroker)
            MigrateConfigImpl::Print(Messages::Info(Messages::MigrateAppliedCb), I18NTools::Note, 9);
        else
            MigrateConfigImpl::Print(Messages::Info(Messages::MigrateApplied) << httpNs << fxNs << snfNs,
                                     I18NTools::Note, 9);
    }
    return MigrateDone;
}

// Reads a section into the given configuration without touching the store; a null section or file
// becomes empty, and reading errors propagate to the caller.
void LoadConfig(const char* section, const char* file, KaPaxConfig::Configuration_t configuration, bool verbose) {
    MigrateConfigImpl reader(section ? section : "", file ? file : "", std::move(configuration), verbose);
}

}  // namespace KaNuvCore
