// The fixture of the client tests: a private configuration store and name
// service (AddressFixture), and clients made from a configuration of the test.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttpTest {

// Polls `condition` every millisecond for at most `ms`; whether it became true.
template <class F>
bool WaitFor(F condition, int ms = 2000) {
    // steady_clock, so that a change of the system clock can neither cut the wait short nor
    // stretch it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is checked before the deadline, so a condition already true returns true even
    // when ms is 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ClientFixture : public AddressFixture {
protected:
    void SetUp() override {
        AddressFixture::SetUp();
        resolver->localName = "node0.lab";
        resolver->searchDomain = "lab";
        // Reset for each test, so that settings made by an earlier test do not carry over into its
        // clients.
        configuration = KaPaxConfig::Configuration_t();
        configuration.SetAttrValue("RESPONSE_TIMEOUT", "10");
    }
    KaNuvHttp::HttpClient MakeClient(bool nuvServer = false) {
        KaNuvHttp::HttpClient client(configuration);
        client.SetNuvServer(nuvServer);
        return client;
    }
    static std::string ReadAll(KaNuvHttp::HttpInputResponse& response) {
        std::string body;
        char buffer[4096];
        // Read returns a negative count at the end of the body; a count of 0 appends nothing and
        // reading goes on.
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        return body;
    }
    static std::string Get(const KaNuvHttp::HttpClient& client, const std::string& url, int* status = nullptr) {
        KaNuvHttp::HttpOutputRequest request =
            client.CreateRequest(KaNuvHttp::HttpMethod::GET, KaPaxNet::URI_t(url.c_str()));
        KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
        // The status code text becomes an int; atoi yields 0 for text that is not a number.
        if (status) *status = std::atoi(response.GetStatus().GetCode());
        std::string body = ReadAll(response);
        // The response is closed only after its whole body has been read.
        response.Close();
        return body;
    }

    KaPaxConfig::Configuration_t configuration;
};

}  // namespace KaNuvHttpTest
