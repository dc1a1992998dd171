// Shared bits of the fault and load scenarios: sizes that shrink under sanitizers, timing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/proxy_server.h"
#include "tests/support/test_net.h"

namespace faulttest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// A memory bound of mib MiB as seen in this build: the thread sanitizer shadows every byte
// touched four times over, the address sanitizer keeps freed blocks in quarantine.
inline constexpr double MemoryBoundMiB(double mib) {
    if (kThreadSanitized) return mib * 5 + 64;
    if (kAddressSanitized) return mib * 2 + 96;
    return mib + 8;
}

inline double Millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Deactivates the server and returns how long that took.
inline double TimedStop(THTTPProxyServer& server) {
    const auto start = std::chrono::steady_clock::now();
    server.SetActive(false);
    return Millis(std::chrono::steady_clock::now() - start);
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Connects and waits until the server lists the connection; no other connection may come or
// go meanwhile. One at a time: a burst of connects overflows the small accept queue, and the
// system retries those only after a second.
inline testnet::Socket Admitted(THTTPProxyServer& server) {
    const std::size_t before = server.Contexts.Count();
    testnet::Socket client(testnet::Connect(server.Bindings[0].Port));
    if (client.fd < 0 || !testnet::WaitFor([&] { return server.Contexts.Count() > before; }))
        ADD_FAILURE() << "connection not admitted";
    return client;
}

// A one-line HTTP/1.0 request for target, with an empty header block.
inline std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.0\r\n\r\n";
}

}  // namespace faulttest
