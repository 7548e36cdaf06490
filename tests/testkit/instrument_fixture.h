// A fresh simulated instrument per test, and a fixture that brings the service up on it.
//
// Each test gets a temporary root of its own (register bank under ROOT/proc, netlink rendezvous under
// ROOT/netlink), so tests run in parallel without meeting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "instrument.h"

// Tests build their bus messages word by word.
using Message = BusMessage;

// Polls `done` until it holds; false after `timeout_ms`. For states that no event announces.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000);

// The service up on a fresh instrument, with a client endpoint of another processor.
class ServiceTest : public ::testing::Test {
protected:
    static constexpr uint8_t kClientCpu = PARAM_DSP;

    void SetUp() override;
    void TearDown() override;

    // A fresh instrument and the client endpoint, without the service.
    void prepare();

    // Creates the service and waits until it has registered with the bus.
    void startService();
    void stopService();

    // Sends a command from the client and waits until the service has applied it.
    void send(uint32_t code, const std::vector<uint32_t>& payload = {});
    // Sends a message as it stands (any header, any length) and waits until it has been handled.
    void sendRaw(Message& msg);
    // Waits until every message sent so far has been delivered and applied.
    void drain();

    uint32_t reg(const std::string& name) { return instrument->bank.get(name); }
    void setReg(const std::string& name, uint32_t value) { instrument->bank.set(name, value); }

    std::unique_ptr<Instrument> instrument;
    AudioBase* service = nullptr;
    Dispatcher* client = nullptr;
};
