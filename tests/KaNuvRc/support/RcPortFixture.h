// The fixture of the proxy port table tests: the port table base (own host
// "node0.lab") with setters for "nuv.rcp", "nuv.rc.ports" and "nuv.http".
#pragma once
#include <string>
#include "KaNuvHttp/address/PortTableFixture.h"
#include "KaNuvRc/RCPort.h"

namespace KaNuvRcTest {

class RcPortFixture : public KaNuvHttpTest::PortTableFixture<&KaNuvRc::RCClearPortCache> {
protected:
    void SetRcp(const std::string& key, const std::string& value) { Set("nuv.rcp", key, value); }
    void SetPortsKey(const std::string& key, const std::string& value) { Set("nuv.rc.ports", key, value); }
    void SetPorts(const std::string& value) { SetPortsKey("PORTS", value); }
    void SetHttp(const std::string& key, const std::string& value) { Set("nuv.http", key, value); }
};

}  // namespace KaNuvRcTest
