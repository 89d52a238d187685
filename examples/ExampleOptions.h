// Command-line pieces the example programs share: the value of an option and
// "--set NAMESPACE:KEY=VALUE", which sets a configuration value in this process.
#pragma once
#include <string>
#include "KaPaxConfig/ConfigUpdate_t.h"

namespace ExampleOptions {

// The argument after the option at argv[i], with i moved onto it; false with `error` set
// when the option is the last argument.
inline bool Value(int argc, char** argv, int& i, std::string& out, std::string& error) {
    if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value";
        return false;
    }
    out = argv[++i];
    return true;
}

// Adds "NAMESPACE:KEY=VALUE" to `sets`; false with `error` set for any other form.
inline bool AddSetting(const std::string& text, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    const size_t colon = text.find(':');
    const size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos) {
        error = "--set takes NAMESPACE:KEY=VALUE";
        return false;
    }
    sets.SetAttr(text.substr(0, colon).c_str(), text.substr(colon + 1, equals - colon - 1).c_str(),
                 text.substr(equals + 1).c_str());
    return true;
}

}  // namespace ExampleOptions
