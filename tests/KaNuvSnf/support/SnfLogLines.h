// The application log's lines while a LogLines lives, for tests that check what the store reported.
#pragma once
#include <string>
#include <vector>
#include "KaPaxLog/Log_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnfTest {

class LogLines {
public:
    LogLines() {
        KaPaxLog::GetApplicationLog().SetSink([this](const KaPaxStr::String_t& line) { lines.push_back(line.Std()); });
    }
    ~LogLines() { KaPaxLog::GetApplicationLog().SetSink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // Lines of `level` ("ERROR", "WARNING", ...) that hold `text`.
    size_t Count(const std::string& level, const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines)
            if (l.find(level) != std::string::npos && l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool HasError(const std::string& text) const { return Count("ERROR", text) > 0; }
    std::string All() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
    std::vector<std::string> lines;
};

}  // namespace KaNuvSnfTest
