// Reader of one old-format settings file (section format or nodeinfo format)
// into a configuration object; files named by INCLUDE get readers of their own.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/DataInputStream_t.h"
#include "KaPaxMsg/Message_t.h"
#include "KaNuvCore/I18NTools.h"

namespace KaNuvCore {

class MigrateConfigImpl {
public:
    // Opens, reads and closes the file; the object holds nothing useful afterwards.
    MigrateConfigImpl(const char* section, const char* file, KaPaxConfig::Configuration_t configuration, bool verbose);

    // Where the agent data directory is read from when "KaAgentDataDir" is not set:
    // the value AgentDataDir= of this file, else DefaultAgentDataDir.
    static constexpr const char* DefaultInstallSettingsFile = "/etc/opt/kavelin/install.conf";
    static constexpr const char* DefaultAgentDataDir = "/var/opt/kavelin/agent";
    // Replaces the installation settings file (tests); null restores the default.
    static void SetInstallSettingsFile(const char* path);
    static KaPaxArray::CharArray_t GetAgentDataDir();

    // Prints a console message (notes on standard output, warnings and errors on
    // standard error) and traces it on "nuv".
    static void Print(const KaPaxMsg::Message_t& message, I18NTools::MsgType type, unsigned traceMask);

    // INCLUDE chains deeper than this are cut, as a file that cannot be opened is.
    static constexpr int MaxIncludeDepth = 16;
    // One reading (a file and all it includes) opens at most this many files; further INCLUDE
    // lines are skipped as a file that cannot be opened is.
    static constexpr int MaxFilesPerReading = 256;
    // ... and reads at most this many bytes; a file that would go beyond fails with
    // KaPaxIo::IOException_t (an INCLUDE file: message 14, and the including file goes on).
    static constexpr long long MaxBytesPerReading = 16LL * 1024 * 1024;

private:
    // What one reading has used so far, shared by the readers of its INCLUDE files.
    struct Budget_t {
        std::vector<std::string> openFiles;  // along the current INCLUDE chain, so that a chain leading back is cut
        int files = 0;
        long long bytes = 0;
    };

    MigrateConfigImpl(const char* section, const char* file, KaPaxConfig::Configuration_t configuration, bool verbose,
                      Budget_t* budget);
    // The whole file, opened without blocking; anything but a regular file is refused.
    static KaPaxArray::CharArray_t ReadInput(const std::string& path, Budget_t& budget);
    // Stores one setting; one the store refuses is skipped with message 17.
    void Take(std::string_view key, std::string_view value);
    // The file a name stands for: "" the default settings file, "nodeinfo" the
    // node's nodeinfo file, anything else itself; backslashes normalised.
    static std::string ResolvePath(const std::string& name);
    void Read();
    // The next line that is neither empty nor a comment, trimmed; false at the end.
    bool NextLine(KaPaxArray::CharArray_t& raw, std::string_view& line, char comment);
    void ReadSections();
    void ReadNodeinfo();
    void Include(const KaPaxArray::CharArray_t& name);

    KaPaxArray::CharArray_t section_;
    KaPaxArray::CharArray_t fileName_;
    KaPaxArray::CharArray_t header_;
    KaPaxConfig::Configuration_t configuration_;
    KaPaxIo::DataInputStream_t input_;
    bool inWanted_ = false;
    bool inDefault_ = true;
    bool verbose_ = false;
    long long lineNumber_ = 0;
    Budget_t* budget_;
};

}  // namespace KaNuvCore
