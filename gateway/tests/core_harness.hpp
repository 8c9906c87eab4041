// The core on its own loop, for tests: a configuration to fill in, the
// state database in a folder of the test's own, and every event told kept.
#ifndef ORVANE_GATEWAY_TESTS_CORE_HARNESS_HPP
#define ORVANE_GATEWAY_TESTS_CORE_HARNESS_HPP

#include "core/events.hpp"
#include "core/gateway.hpp"
#include "store/store_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orvaned::test {

class CoreHarness {
public:
    explicit CoreHarness(const std::string& kind)
        : dir(std::filesystem::temp_directory_path() /
              ("orvaned-" + kind + "-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::create_directories(dir);
    }
    CoreHarness(const CoreHarness&) = delete;
    CoreHarness& operator=(const CoreHarness&) = delete;

    ~CoreHarness() {
        close_gateway();
        std::filesystem::remove_all(dir);
    }

    // Ends the gateway and the store: a derived class calls it before its
    // own lines go, so that no port writes to a line already closed.
    void close_gateway() {
        subscription = Subscription();
        gateway.reset();
        writer.reset();
    }

    std::filesystem::path dir;
    Config config;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
    std::unique_ptr<StoreWriter> writer;
    std::unique_ptr<Gateway> gateway;
    std::vector<GatewayEvent> events;
    Subscription subscription;

    // A frame sent six times: one packet on the line.
    static constexpr std::size_t packet_bytes = 30;

    // The usual bench: port "bench" on `path` (power-on leave, latching,
    // queue 8) with card "lights" at address 1; the card to fill in further.
    CardConfig& bench_with_lights(const std::string& path) {
        config.ports.push_back({"bench", path, PowerOn::leave, true, 8});
        CardConfig card;
        card.name = "lights";
        card.port = "bench";
        card.address = 1;
        config.cards.push_back(card);
        return config.cards.back();
    }

    // Opens the store and starts the gateway on `config`; returns once its
    // first port is open.
    void open_gateway() {
        auto opened = StoreWriter::open(
            (dir / "state.db").string(), 1000, [this](std::function<void()> f) { boost::asio::post(io, std::move(f)); },
            {});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StoreWriter>>(opened)) << std::get<std::string>(opened);
        writer = std::move(std::get<std::unique_ptr<StoreWriter>>(opened));
        gateway = std::make_unique<Gateway>(io, config, *writer);
        subscription = gateway->subscribe([this](const GatewayEvent& e) { events.push_back(e); });
        gateway->start();
        ASSERT_TRUE(run_until([this] { return gateway->port_at(0).online; })) << "the port never opened";
    }

    // Runs the loop until `done` (false after a bound that only a hang reaches).
    bool run_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

}  // namespace orvaned::test

#endif
