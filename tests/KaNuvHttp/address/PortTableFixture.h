// The base of the host port table tests (the broker's, the reverse-channel proxy's):
// the addressing fixture's private configuration store and name service with the own
// host "node0.lab" in the domain "lab", configuration keys set in this process for one
// test and removed after it, and the table dropped (`Clear`) before and after each test.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaPaxConfig/ConfigUpdate_t.h"

namespace KaNuvHttpTest {

template <void (*Clear)()>
class PortTableFixture : public AddressFixture {
protected:
    void SetUp() override {
        AddressFixture::SetUp();
        resolver->localName = "node0.lab";
        resolver->searchDomain = "lab";
        resolver->AddHost("localhost", "127.0.0.1");
        Clear();
    }
    void TearDown() override {
        for (const auto& [ns, key] : keys_) {
            KaPaxConfig::ConfigUpdate_t undo;
            undo.RemoveAttr(ns.c_str(), key.c_str());
            undo.Apply(false);
        }
        AddressFixture::TearDown();
        Clear();
    }
    // Sets a key in this process only; the change reaches the table through the store
    // before this returns.
    void Set(const std::string& ns, const std::string& key, const std::string& value) {
        KaPaxConfig::ConfigUpdate_t update;
        update.SetAttr(ns.c_str(), key.c_str(), value.c_str());
        update.Apply(false);
        keys_.emplace_back(ns, key);
    }

private:
    std::vector<std::pair<std::string, std::string>> keys_;
};

}  // namespace KaNuvHttpTest
